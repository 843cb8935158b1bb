#include "action.h"
#include "kernel.h"

#include <cxxabi.h>
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include <boost/asio/this_coro.hpp>

#include "common/async/offload.h"
#include "common/async/spawn.h"
#include "component/dialer/dialer.h"
#include "component/process/process.h"
#include "component/resolver/resolver.h"
#include "constant/path/caller.h"
#include "constant/path/path.h"
#include "context/context.h"
#include "hub/executor/executor.h"
#include "tunnel/statistic/manager.h"
#include "tunnel/tunnel.h"

namespace kalvento::core {

using drovane::Error;
using drovane::Status;
using drovane::Task;
namespace log = drovane::log;

// ---- the async lock ----

Task<AsyncSemaphore::Permit> AsyncSemaphore::Acquire() {
  if (free_ > 0 && waiters_.empty()) {
    --free_;
    co_return Permit(this);
  }
  auto timer = std::make_shared<boost::asio::steady_timer>(ex_, boost::asio::steady_timer::time_point::max());
  waiters_.push_back(timer);
  // Give hands the slot over by cancelling the timer; the slot count stays
  // taken, so nobody overtakes the waiter.
  co_await timer->async_wait(drovane::kAwaitTuple);
  co_return Permit(this);
}

void AsyncSemaphore::Give() {
  if (waiters_.empty()) {
    ++free_;
    return;
  }
  auto next = std::move(waiters_.front());
  waiters_.pop_front();
  next->cancel();
}

// ---- data of requests ----

namespace {

// A fault inside a handler, answered by the failure net.
class HandlerFault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string KindName(const Json& j) { return j.is_null() ? "nothing" : std::string("a JSON ") + j.type_name(); }

// A JSON document held in a request's text; nullopt when it does not parse.
std::optional<Json> ParseText(const std::string& text) {
  try {
    return Json::parse(text);
  } catch (const Json::parse_error&) {
    return std::nullopt;
  }
}

std::string DumpText(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The text of a JSON decoding failure, without the document's content.
std::string DecodeError(const std::string& text) {
  try {
    Json ignored = Json::parse(text);
    (void)ignored;
  } catch (const Json::parse_error& e) {
    return fmt::format("invalid JSON at byte {}", e.byte);
  }
  return "invalid JSON";
}

std::string ErrnoText(const char* op, const std::string& path, int err) {
  std::string msg = std::strerror(err);
  if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  return fmt::format("{} {}: {}", op, path, msg);
}

// Reads a whole file; errno-style texts for failures.
drovane::Result<std::string> ReadFileText(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return drovane::Fail(Error::FromErrno(errno, ErrnoText("stat", path, errno)));
  std::ifstream in(path, std::ios::binary);
  if (!in) return drovane::Fail(Error::New(ErrnoText("open", path, errno ? errno : EACCES)));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return drovane::Fail(Error::New(ErrnoText("read", path, EIO)));
  return ss.str();
}

// The type of the exception being handled, readable (the trace a fault
// leaves; the stack itself is unwound by then).
std::string ExceptionTypeName() {
  auto* t = abi::__cxa_current_exception_type();
  if (!t) return "exception of unknown type";
  int status = 0;
  char* name = abi::__cxa_demangle(t->name(), nullptr, nullptr, &status);
  std::string out = "exception of type " + std::string(status == 0 && name ? name : t->name());
  std::free(name);
  return out;
}

bool IsGroup(drovane::constant::AdapterType t) {
  using drovane::constant::AdapterType;
  return t == AdapterType::Relay || t == AdapterType::Selector || t == AdapterType::Fallback ||
         t == AdapterType::URLTest || t == AdapterType::LoadBalance;
}

}  // namespace

const std::string& TextData(const Action& a) {
  if (!a.data.is_string()) throw HandlerFault("data is " + KindName(a.data) + ", not a text");
  return a.data.get_ref<const std::string&>();
}

bool BoolData(const Action& a) {
  if (!a.data.is_boolean()) throw HandlerFault("data is " + KindName(a.data) + ", not a boolean");
  return a.data.get<bool>();
}

// ---- paths from the app ----

drovane::Result<std::string> SafeReadPath(std::string_view path) {
  auto& paths = drovane::constant::Path();
  std::string resolved = paths.Resolve(path);
  if (!paths.IsSafePath(resolved)) return drovane::Fail(paths.ErrNotSafePath(resolved));
  return resolved;
}

drovane::Result<std::string> SafeDeletePath(std::string_view path) {
  auto& paths = drovane::constant::Path();
  std::string resolved = paths.Resolve(path);
  while (resolved.size() > 1 && resolved.back() == '/') resolved.pop_back();
  const auto slash = resolved.rfind('/');
  const std::string name = resolved.substr(slash + 1);
  std::string parent = slash == 0 ? "/" : resolved.substr(0, slash);
  if (name.empty() || name == "." || name == "..") return drovane::Fail(paths.ErrNotSafePath(resolved));
  // The last component itself is not followed: a link is removed as a link.
  char buf[PATH_MAX];
  if (::realpath(parent.c_str(), buf) != nullptr) parent = buf;
  std::string target = parent == "/" ? "/" + name : parent + "/" + name;
  if (!paths.IsSafePath(parent)) return drovane::Fail(paths.ErrNotSafePath(resolved));
  for (const auto& root : paths.SafePaths()) {
    std::string r = root;
    if (::realpath(root.c_str(), buf) != nullptr) r = buf;
    if (r == target) return drovane::Fail(Error::New(fmt::format("refusing to delete {}: it is an allowed root", resolved)));
  }
  return target;
}

namespace {

// Removes name below the open directory dirfd, never following links.
Status RemoveAt(int dirfd, const std::string& name, const std::string& shown) {
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return drovane::Fail(Error::New(ErrnoText("lstat", shown, errno)));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT)
      return drovane::Fail(Error::New(ErrnoText("remove", shown, errno)));
    return {};
  }
  int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return drovane::Fail(Error::New(ErrnoText("open", shown, errno)));
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return drovane::Fail(Error::New(ErrnoText("open", shown, errno)));
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  Status first;
  for (const auto& n : names) {
    auto s = RemoveAt(::dirfd(dir), n, shown + "/" + n);
    if (!s && first) first = s;
  }
  ::closedir(dir);
  if (!first) return first;
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
    return drovane::Fail(Error::New(ErrnoText("remove", shown, errno)));
  return {};
}

}  // namespace

Status RemoveTree(const std::string& path) {
  // Every directory on the way is opened without following a link: the path
  // was checked in its physical form, so a link found now was swapped in
  // since, and is refused rather than followed.
  std::vector<std::string> parts;
  for (std::size_t i = 0; i < path.size();) {
    std::size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    if (j > i) parts.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  if (parts.empty()) return drovane::Fail(Error::New(ErrnoText("remove", path, EINVAL)));
  const bool absolute = path.front() == '/';
  std::string shown = absolute ? "/" : ".";
  int fd = ::open(shown.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return drovane::Fail(Error::New(ErrnoText("open", shown, errno)));
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    shown = shown == "/" ? "/" + parts[i] : (shown == "." ? parts[i] : shown + "/" + parts[i]);
    const int next = ::openat(fd, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int err = errno;
    ::close(fd);
    if (next < 0) {
      if (err == ENOENT) return {};  // nothing there to remove
      // A link on the way: O_NOFOLLOW with O_DIRECTORY reports it as not a directory.
      return drovane::Fail(Error::New(ErrnoText("open", shown, err)));
    }
    fd = next;
  }
  auto s = RemoveAt(fd, parts.back(), path);
  ::close(fd);
  return s;
}

// ---- log forwarding ----

struct Core::Forwarder {
  std::mutex mu;
  log::Subscription sub;  // under mu: the thread renews it when dropped
  bool stop = false;      // under mu
  std::thread thread;

  log::Subscription Current() {
    std::lock_guard lk(mu);
    return sub;
  }
};

void Core::StartLog() {
  StopLog();
  auto f = std::make_unique<Forwarder>();
  f->sub = log::Subscribe();
  Forwarder* fp = f.get();
  Channel* ch = &channel_;
  // A thread of its own: the subscription is read by blocking, and it must
  // keep draining the log's fan-out however slowly the app reads.
  f->thread = std::thread([fp, ch] {
    for (;;) {
      log::Subscription sub = fp->Current();
      auto ev = sub.Read(std::chrono::milliseconds(500));
      if (!ev) {
        if (!sub.Ended()) continue;
        std::lock_guard lk(fp->mu);
        if (fp->stop) return;
        // Dropped by the fan-out for falling behind: take up the stream again.
        fp->sub = log::Subscribe();
        log::Warnln("[Core] log forwarding fell behind and lost lines");
        continue;
      }
      if (ev->LogLevel < log::Level()) continue;
      Json data = Json::object();
      data["LogLevel"] = std::string(ev->Type());
      data["Payload"] = std::move(ev->Payload);
      ch->SendEvent(Event(kMessageLog, std::move(data)));
    }
  });
  forwarder_ = std::move(f);
}

void Core::StopLog() {
  if (!forwarder_) return;
  {
    std::lock_guard lk(forwarder_->mu);
    forwarder_->stop = true;
  }
  // Its stream ends; the thread sees the end and returns.
  log::UnSubscribe(forwarder_->Current());
  if (forwarder_->thread.joinable()) forwarder_->thread.join();
  forwarder_.reset();
}

// ---- the core ----

Core::Core(drovane::Executor ex, Channel& channel)
    : ex_(ex), channel_(channel), seams_(KernelSeams()), lock_(ex, 1), batch_(ex, 50) {}

Core::~Core() { StopLog(); }

void Core::Unavailable(const ActionResult& r, std::string_view what) {
  Reply(r, fmt::format("{} is not available in this build", what), -1);
}

const std::map<std::string, Core::Handler, std::less<>>& Core::Table() {
  static const std::map<std::string, Handler, std::less<>> table = {
      {"initVantor", &Core::handleInitVantor},
      {"getIsInit", &Core::handleGetIsInit},
      {"forceGc", &Core::handleForceGC},
      {"shutdown", &Core::handleShutdown},
      {"setupConfig", &Core::handleSetupConfig},
      {"updateConfig", &Core::handleUpdateConfig},
      {"validateConfig", &Core::handleValidateConfig},
      {"getConfig", &Core::handleGetConfig},
      {"getProxies", &Core::handleGetProxies},
      {"changeProxy", &Core::handleChangeProxy},
      {"getTraffic", &Core::handleGetTraffic},
      {"getTotalTraffic", &Core::handleGetTotalTraffic},
      {"resetTraffic", &Core::handleResetTraffic},
      {"asyncTestDelay", &Core::handleAsyncTestDelay},
      {"getConnections", &Core::handleGetConnections},
      {"closeConnections", &Core::handleCloseConnections},
      {"resetConnections", &Core::handleResetConnections},
      {"closeConnection", &Core::handleCloseConnection},
      {"getExternalProviders", &Core::handleProviders},
      {"getExternalProvider", &Core::handleProviders},
      {"updateExternalProvider", &Core::handleProviders},
      {"sideLoadExternalProvider", &Core::handleProviders},
      {"updateGeoData", &Core::handleUpdateGeoData},
      {"startLog", &Core::handleStartLog},
      {"stopLog", &Core::handleStopLog},
      {"startListener", &Core::handleStartListener},
      {"stopListener", &Core::handleStopListener},
      {"getCountryCode", &Core::handleGetCountryCode},
      {"getMemory", &Core::handleGetMemory},
      {"getTunStatus", &Core::handleTunStatus},
      {"deleteFile", &Core::handleDelFile},
      {"crash", &Core::handleCrash},
  };
  return table;
}

Task<void> Core::HandleAction(Action action) {
  const auto& table = Table();
  auto it = table.find(action.method);
  if (it == table.end()) co_return;  // unknown: no reply at all
  ActionResult reply{action.id, action.method, "", 0};
  std::string fault, kind;
  try {
    co_await (this->*(it->second))(action, reply);
  } catch (const std::exception& e) {
    fault = e.what();
    kind = ExceptionTypeName();
  } catch (...) {
    fault = "unknown fault";
    kind = ExceptionTypeName();
  }
  if (fault.empty()) co_return;
  logError("panic in handleAction({}): {}\n{}", action.method, fault, kind);
  Reply(reply, fmt::format("internal panic: {}", fault), -1);
}

void Core::ApplyBasics(const config::ConfigPtr& cfg) {
  drovane::tunnel::SetMode(cfg->General.Mode);
  drovane::tunnel::SetFindProcessMode(cfg->General.FindProcessMode);
  log::SetLevel(cfg->General.LogLevel);
  drovane::tunnel::UpdateProxies(cfg->Proxies, cfg->Providers);
  config::SetProxyNameList(cfg->ProxyNames);
}

void Core::UpdateListeners() {
  if (!running_ || !current_) return;
  if (seams_.UpdateListeners) seams_.UpdateListeners(current_);
}

void Core::Shutdown() {
  if (seams_.StopListeners) seams_.StopListeners();
  if (seams_.ExecutorShutdown) seams_.ExecutorShutdown();
  log::Infoln("[APP] request force GC");
  ::malloc_trim(0);
  initialised_ = false;
}

Task<void> Core::handleInitVantor(Action& a, ActionResult& r) {
  const std::string& text = TextData(a);
  auto permit = co_await lock_.Acquire();
  auto j = ParseText(text);
  bool ok = j && j->is_object();
  std::string home;
  std::int64_t version = 0;
  if (ok) {
    if (auto it = j->find("home-dir"); it != j->end() && !it->is_null()) {
      if (it->is_string()) home = it->get<std::string>();
      else ok = false;
    }
    if (auto it = j->find("version"); it != j->end() && !it->is_null()) {
      if (it->is_number_integer()) version = it->get<std::int64_t>();
      else ok = false;
    }
  }
  if (ok && drovane::constant::RunsPrivileged()) {
    // The caller could name any directory: only one of its own is a home.
    if (auto st = drovane::constant::CheckCallerHome(home); !st) {
      logError("initVantor: {}", st.error().text());
      ok = false;
    }
  }
  if (ok) {
    version_ = version;
    drovane::constant::Path().SetHomeDir(home);
    initialised_ = true;
  }
  Reply(r, ok);
}

Task<void> Core::handleGetIsInit(Action&, ActionResult& r) {
  Reply(r, initialised_);
  co_return;
}

Task<void> Core::handleForceGC(Action&, ActionResult& r) {
  log::Infoln("[APP] request force GC");
  ::malloc_trim(0);
  Reply(r, true);
  co_return;
}

Task<void> Core::handleShutdown(Action&, ActionResult& r) {
  Shutdown();
  Reply(r, true);
  co_return;
}

Task<void> Core::handleSetupConfig(Action& a, ActionResult& r) {
  const std::string& text = TextData(a);
  if (!initialised_) {
    Reply(r, "not initialized");
    co_return;
  }
  // The first JSON value of the text; what follows it is ignored.
  std::map<std::string, std::string> selected;
  std::string test_url(kDefaultTestURL);
  std::string decode_err;
  {
    std::istringstream in(text);
    Json j;
    try {
      in >> j;
      if (!j.is_object()) throw std::invalid_argument("setup parameters are " + KindName(j) + ", not an object");
      if (auto it = j.find("selected-map"); it != j.end() && !it->is_null()) {
        if (!it->is_object()) throw std::invalid_argument("selected-map is " + KindName(*it) + ", not an object");
        for (auto& [k, v] : it->items()) {
          if (!v.is_string()) throw std::invalid_argument("selected-map value is " + KindName(v) + ", not a text");
          selected[k] = v.get<std::string>();
        }
      }
      if (auto it = j.find("test-url"); it != j.end() && !it->is_null()) {
        if (!it->is_string()) throw std::invalid_argument("test-url is " + KindName(*it) + ", not a text");
        test_url = it->get<std::string>();
      }
    } catch (const Json::parse_error& e) {
      decode_err = fmt::format("invalid JSON at byte {}", e.byte);
    } catch (const std::exception& e) {
      decode_err = e.what();
    }
    if (!decode_err.empty()) {
      logError("unmarshalRawConfig error {}", decode_err);
      selected.clear();
      test_url = std::string(kDefaultTestURL);
    }
  }

  ::malloc_trim(0);
  auto permit = co_await lock_.Acquire();
  test_url_ = test_url;
  // Before the parse: the groups it builds without a url of their own take
  // this one.
  if (seams_.SetTestURL) seams_.SetTestURL(test_url);
  const std::string path = drovane::constant::Path().Resolve(drovane::constant::Path().Config());
  config::ParseContext pctx = seams_.ParseContext ? seams_.ParseContext() : config::ParseContext{};
  // Geographic rules may download while they parse: off the io threads,
  // and the executor lock is awaited without holding a thread.
  auto parsed = co_await drovane::executor::ParseWithPathAsync(path, pctx);
  config::ConfigPtr cfg = parsed ? *parsed : config::ConfigPtr();
  Error parse_err = parsed ? Error() : parsed.error();
  if (!cfg && !current_) {
    // Nothing runs yet: the defaults, so that the core still serves.
    std::function<void()> fallback_job = [&cfg, &pctx] {
      auto raw = config::ParseRawConfig(config::DefaultRawConfig(), pctx);
      if (raw) cfg = *raw;
    };
    co_await drovane::executor::RunLocked(std::move(fallback_job));
  }
  if (!cfg) logError("setupConfig error: {}; the configuration in force stays", parse_err.text());
  Error apply_err;
  if (cfg) {
    current_ = cfg;
    if (seams_.ApplyConfig) {
      auto applied = co_await seams_.ApplyConfig(cfg);
      if (!applied) {
        apply_err = applied.error();
        logError("apply config error: {}", apply_err.text());
      }
    } else {
      ApplyBasics(cfg);
    }
    if (seams_.SelectProxy && !selected.empty()) {
      const auto all = drovane::tunnel::AllProxies();
      for (const auto& [name, proxy] : all) {
        auto sel = selected.find(name);
        if (sel != selected.end()) (void)co_await seams_.SelectProxy(proxy, sel->second, true);
      }
    }
    UpdateListeners();
    if (seams_.GeoUpdater) seams_.GeoUpdater(cfg->General.GeoAutoUpdate);
  }
  permit.Release();
  if (!decode_err.empty()) {
    Reply(r, decode_err);
  } else if (parse_err) {
    Reply(r, parse_err.text());
  } else {
    // A document that parsed but did not fully apply is no success either.
    Reply(r, apply_err ? apply_err.text() : std::string());
  }
}

Task<void> Core::handleUpdateConfig(Action& a, ActionResult& r) {
  const std::string& text = TextData(a);
  auto parsed = ParseText(text);
  if (!parsed) {
    Reply(r, DecodeError(text));
    co_return;
  }
  if (!parsed->is_object()) {
    Reply(r, "update parameters are " + KindName(*parsed) + ", not an object");
    co_return;
  }
  const Json& p = *parsed;
  auto permit = co_await lock_.Acquire();
  if (!current_) {
    Reply(r, "no configuration", -1);
    co_return;
  }
  auto cfg = std::make_shared<config::Config>(*current_);
  config::General& g = cfg->General;
  // Decode and check everything before anything changes.
  auto member = [&](const char* key) -> const Json* {
    auto it = p.find(key);
    return it == p.end() || it->is_null() ? nullptr : &*it;
  };
  auto want = [&](const char* key, bool (Json::*is)() const noexcept, const char* kind) -> const Json* {
    const Json* v = member(key);
    if (v && !(v->*is)()) throw std::invalid_argument(fmt::format("{} is {}, not {}", key, KindName(*v), kind));
    return v;
  };
  std::string err;
  try {
    if (auto v = want("allow-lan", &Json::is_boolean, "a boolean")) g.Inbound.AllowLan = v->get<bool>();
    if (auto v = want("mixed-port", &Json::is_number_integer, "an integer")) g.Inbound.MixedPort = v->get<int>();
    if (auto v = want("sniffing", &Json::is_boolean, "a boolean")) g.Sniffing = v->get<bool>();
    if (auto v = want("find-process-mode", &Json::is_string, "a text")) {
      if (Error e = drovane::process::Set(g.FindProcessMode, v->get<std::string>())) throw std::invalid_argument(e.text());
    }
    if (auto v = want("tcp-concurrent", &Json::is_boolean, "a boolean")) g.TCPConcurrent = v->get<bool>();
    if (auto v = want("interface-name", &Json::is_string, "a text")) g.Interface = v->get<std::string>();
    if (auto v = want("unified-delay", &Json::is_boolean, "a boolean")) g.UnifiedDelay = v->get<bool>();
    if (auto v = want("mode", &Json::is_string, "a text")) {
      if (Error e = drovane::tunnel::UnmarshalText(g.Mode, v->get<std::string>())) throw std::invalid_argument(e.text());
    }
    if (auto v = want("log-level", &Json::is_string, "a text")) {
      if (Error e = log::UnmarshalText(g.LogLevel, v->get<std::string>())) throw std::invalid_argument(e.text());
    }
    if (auto v = want("ipv6", &Json::is_boolean, "a boolean")) g.IPv6 = v->get<bool>();
    if (auto v = want("external-controller", &Json::is_string, "a text"))
      cfg->Controller.ExternalController = v->get<std::string>();
    if (auto v = want("tun", &Json::is_object, "an object")) {
      auto& t = g.Inbound.Tun;
      if (auto e = v->find("enable"); e != v->end()) t.Enable = e->get<bool>();
      if (auto e = v->find("device"); e != v->end()) t.Device = e->get<std::string>();
      if (auto e = v->find("auto-route"); e != v->end()) t.AutoRoute = e->get<bool>();
      if (auto e = v->find("dns-hijack"); e != v->end() && !e->is_null())
        t.DNSHijack = e->get<std::vector<std::string>>();
      if (auto e = v->find("stack"); e != v->end()) {
        if (Error se = drovane::constant::UnmarshalText(t.Stack, e->get<std::string>())) throw std::invalid_argument(se.text());
      }
      if (auto e = v->find("route-address"); e != v->end() && !e->is_null()) {
        std::vector<drovane::netip::Prefix> routes;
        for (const auto& s : *e) {
          auto pfx = drovane::netip::Prefix::Parse(s.get<std::string>());
          if (!pfx) throw std::invalid_argument(pfx.error().text());
          routes.push_back(*pfx);
        }
        t.RouteAddress = std::move(routes);
      }
    }
    if (auto v = want("geo-auto-update", &Json::is_boolean, "a boolean")) g.GeoAutoUpdate = v->get<bool>();
    if (auto v = want("geo-update-interval", &Json::is_number_integer, "an integer"))
      g.GeoUpdateInterval = v->get<int>();
  } catch (const std::exception& e) {
    err = e.what();
  }
  if (!err.empty()) {
    Reply(r, err);
    co_return;
  }
  // The live settings the landed kernel offers.
  if (member("sniffing")) drovane::tunnel::SetSniffing(g.Sniffing);
  if (member("find-process-mode")) drovane::tunnel::SetFindProcessMode(g.FindProcessMode);
  if (member("tcp-concurrent")) drovane::dialer::SetGlobalConcurrentDial(g.TCPConcurrent);
  if (member("interface-name")) drovane::dialer::SetGlobalInterface(g.Interface);
  if (member("mode")) drovane::tunnel::SetMode(g.Mode);
  if (member("log-level")) log::SetLevel(g.LogLevel);
  if (member("ipv6")) drovane::resolver::SetDisableIPv6(!g.IPv6);
  current_ = cfg;
  if (seams_.PatchConfig) seams_.PatchConfig(p, current_);
  UpdateListeners();
  if (seams_.GeoUpdater) seams_.GeoUpdater(g.GeoAutoUpdate);
  Reply(r, "");
}

Task<void> Core::handleValidateConfig(Action& a, ActionResult& r) {
  const std::string& path = TextData(a);
  auto job = [path]() -> std::string {
    drovane::Result<std::string> content;
    {
      drovane::constant::AsCaller as;
      if (auto st = as.status(); !st) return st.error().text();
      auto safe = SafeReadPath(path);
      if (!safe) return safe.error().text();
      content = ReadFileText(*safe);
    }
    auto raw = config::UnmarshalRawConfig(content ? *content : std::string());
    return raw ? std::string() : raw.error().text();
  };
  Reply(r, co_await drovane::offload(std::move(job)));
}

Task<void> Core::handleGetConfig(Action& a, ActionResult& r) {
  const std::string& path = TextData(a);
  auto job = [path]() -> drovane::Result<Json> {
    drovane::Result<std::string> content;
    {
      drovane::constant::AsCaller as;
      if (auto st = as.status(); !st) return drovane::Fail(st.error());
      auto safe = SafeReadPath(path);
      if (!safe) return drovane::Fail(safe.error());
      content = ReadFileText(*safe);
    }
    if (!content) return drovane::Fail(content.error());
    auto raw = config::UnmarshalRawConfig(*content);
    if (!raw) return drovane::Fail(raw.error());
    return config::RawConfigJSON(*raw);
  };
  auto out = co_await drovane::offload(std::move(job));
  if (!out) {
    Reply(r, out.error().text(), -1);
  } else {
    Reply(r, std::move(*out));
  }
}

Task<void> Core::handleGetProxies(Action&, ActionResult& r) {
  auto permit = co_await lock_.Acquire();
  auto all = drovane::tunnel::AllProxies();
  Json proxies = Json::object();
  for (const auto& [name, proxy] : all) {
    if (!proxy) continue;
    auto text = proxy->MarshalJSON();
    auto j = text ? ParseText(*text) : std::nullopt;
    proxies[name] = j ? std::move(*j) : Json(nullptr);
  }
  Json groups = Json::array();
  bool global_named = false;
  for (const auto& name : config::GetProxyNameList()) {
    if (name == "GLOBAL") global_named = true;
    auto it = all.find(name);
    if (it != all.end() && it->second && IsGroup(it->second->Type())) groups.push_back(name);
  }
  if (!global_named) {
    auto it = all.find("GLOBAL");
    if (it != all.end() && it->second) groups.insert(groups.begin(), "GLOBAL");
  }
  Json data = Json::object();
  data["proxies"] = std::move(proxies);
  data["all"] = std::move(groups);
  Reply(r, std::move(data));
}

Task<void> Core::handleChangeProxy(Action& a, ActionResult& r) {
  std::string params = TextData(a);
  // Taken here, released by the task: a second changeProxy waits on its
  // own request's task.
  auto permit = co_await lock_.Acquire();
  auto work = [this, permit = std::move(permit), params = std::move(params), reply = r]() mutable -> Task<void> {
    co_await ChangeProxyLocked(std::move(permit), std::move(params), std::move(reply));
  };
  drovane::spawn(ex_, std::move(work), "changeProxy");
}

Task<void> Core::ChangeProxyLocked([[maybe_unused]] AsyncSemaphore::Permit permit, std::string params, ActionResult reply) {
  auto j = ParseText(params);
  if (!j || !j->is_object()) {
    Reply(reply, j ? "change parameters are " + KindName(*j) + ", not an object" : DecodeError(params));
    co_return;
  }
  std::string group, proxy, field_err;
  auto text_field = [&](const char* key, std::string& out) {
    auto it = j->find(key);
    if (!field_err.empty() || it == j->end() || it->is_null()) return;
    if (it->is_string()) out = it->get<std::string>();
    else field_err = fmt::format("{} is {}, not a text", key, KindName(*it));
  };
  text_field("group-name", group);
  text_field("proxy-name", proxy);
  if (!field_err.empty()) {
    Reply(reply, field_err);
    co_return;
  }
  auto all = drovane::tunnel::AllProxies();
  auto it = all.find(group);
  if (it == all.end() || !it->second) {
    Reply(reply, "Not found group");
    co_return;
  }
  std::optional<Status> result;
  if (seams_.SelectProxy) result = co_await seams_.SelectProxy(it->second, proxy, proxy.empty());
  if (!result) {
    Reply(reply, "Group is not selectable");
    co_return;
  }
  Reply(reply, *result ? std::string() : result->error().text());
  co_return;
}

namespace {
std::string TrafficText(std::pair<std::int64_t, std::int64_t> up_down) {
  Json j = Json::object();
  j["down"] = up_down.second;
  j["up"] = up_down.first;
  return DumpText(j);
}
}  // namespace

Task<void> Core::handleGetTraffic(Action& a, ActionResult& r) {
  Reply(r, TrafficText(drovane::statistic::DefaultManager()->NowTraffic(BoolData(a))));
  co_return;
}

Task<void> Core::handleGetTotalTraffic(Action& a, ActionResult& r) {
  Reply(r, TrafficText(drovane::statistic::DefaultManager()->TotalTraffic(BoolData(a))));
  co_return;
}

Task<void> Core::handleResetTraffic(Action&, ActionResult& r) {
  drovane::statistic::DefaultManager()->ResetStatistic();
  Reply(r, true);
  co_return;
}

Task<void> Core::handleAsyncTestDelay(Action& a, ActionResult& r) {
  std::string params = TextData(a);
  auto work = [this, params = std::move(params), reply = r]() mutable -> Task<void> {
    co_await TestDelay(std::move(params), std::move(reply));
  };
  drovane::spawn(ex_, std::move(work), "asyncTestDelay");
  co_return;
}

Task<void> Core::TestDelay(std::string params, ActionResult reply) {
  auto permit = co_await batch_.Acquire();
  auto j = ParseText(params);
  if (!j || !j->is_object()) {
    Reply(reply, "");
    co_return;
  }
  std::string name, url;
  std::int64_t timeout = 0;
  try {
    name = j->value("proxy-name", std::string());
    url = j->value("test-url", std::string());
    timeout = j->value("timeout", std::int64_t(0));
  } catch (const std::exception&) {
    Reply(reply, "");
    co_return;
  }
  auto all = drovane::tunnel::AllProxies();
  auto it = all.find(name);
  std::int32_t value = -1;
  std::string used_url;
  if (it != all.end() && it->second) {
    used_url = url.empty() ? test_url_ : url;
    auto ctx = drovane::Context::WithTimeout(drovane::Context::Background(), std::chrono::milliseconds(timeout), ex_);
    auto delay = co_await it->second->URLTest(ctx, used_url, drovane::utils::IntRanges<std::uint16_t>{});
    ctx->Cancel();
    if (delay && *delay != 0) value = *delay;
  }
  Reply(reply, DumpText(DelayJSON(used_url, name, value)));
}

Task<void> Core::handleGetConnections(Action&, ActionResult& r) {
  auto permit = co_await lock_.Acquire();
  nlohmann::ordered_json j;
  std::string text;
  try {
    to_json(j, drovane::statistic::DefaultManager()->Snapshot());
    text = DumpText(j);
  } catch (const std::exception& e) {
    logError("Error: {}", e.what());
  }
  Reply(r, text);
}

Task<void> Core::handleCloseConnections(Action&, ActionResult& r) {
  auto permit = co_await lock_.Acquire();
  drovane::statistic::DefaultManager()->Range([](const drovane::statistic::TrackerPtr& t) {
    return static_cast<bool>(t->Close());
  });
  Reply(r, true);
}

Task<void> Core::handleResetConnections(Action&, ActionResult& r) {
  auto permit = co_await lock_.Acquire();
  drovane::resolver::ResetConnection();
  Reply(r, true);
}

Task<void> Core::handleCloseConnection(Action& a, ActionResult& r) {
  const std::string& id = TextData(a);
  auto permit = co_await lock_.Acquire();
  auto t = drovane::statistic::DefaultManager()->Get(id);
  if (!t) {
    Reply(r, false);
    co_return;
  }
  (void)t->Close();
  Reply(r, true);
}

Task<void> Core::handleProviders(Action& a, ActionResult& r) {
  if (!seams_.Providers) {
    Unavailable(r, "the provider view");
    co_return;
  }
  // A refresh runs unlocked: it may wait for a download.
  AsyncSemaphore::Permit permit;
  if (a.method != "updateExternalProvider") permit = co_await lock_.Acquire();
  Reply(r, co_await seams_.Providers(a.method, a.data));
}

Task<void> Core::handleUpdateGeoData(Action& a, ActionResult& r) {
  std::string kind = TextData(a);
  Reply(r, "");
  if (kind != "ASN" && kind != "MMDB" && kind != "GEOIP" && kind != "GEOSITE") co_return;
  if (!seams_.UpdateGeoData) {
    log::Warnln("[GEO] the geodata updater is not available in this build");
    co_return;
  }
  drovane::spawn(ex_, seams_.UpdateGeoData(std::move(kind)), "updateGeoData");
}

Task<void> Core::handleStartLog(Action&, ActionResult& r) {
  StartLog();
  Reply(r, true);
  co_return;
}

Task<void> Core::handleStopLog(Action&, ActionResult& r) {
  StopLog();
  Reply(r, true);
  co_return;
}

Task<void> Core::handleStartListener(Action&, ActionResult& r) {
  auto permit = co_await lock_.Acquire();
  running_ = true;
  UpdateListeners();
  drovane::resolver::ResetConnection();
  Reply(r, true);
}

Task<void> Core::handleStopListener(Action&, ActionResult& r) {
  auto permit = co_await lock_.Acquire();
  running_ = false;
  if (seams_.StopListeners) seams_.StopListeners();
  drovane::resolver::ResetConnection();
  Reply(r, true);
}

Task<void> Core::handleGetCountryCode(Action& a, ActionResult& r) {
  std::string ip = TextData(a);
  auto work = [this, ip = std::move(ip), reply = r]() mutable -> Task<void> {
    auto permit = co_await lock_.Acquire();
    Reply(reply, seams_.CountryCode ? seams_.CountryCode(ip) : std::string());
  };
  drovane::spawn(ex_, std::move(work), "getCountryCode");
  co_return;
}

Task<void> Core::handleGetMemory(Action&, ActionResult& r) {
  auto work = [this, reply = r]() mutable -> Task<void> {
    auto job = [] { return drovane::statistic::DefaultManager()->Memory(); };
    auto mem = co_await drovane::offload(std::move(job));
    Reply(reply, std::to_string(mem));
  };
  drovane::spawn(ex_, std::move(work), "getMemory");
  co_return;
}

Task<void> Core::handleTunStatus(Action&, ActionResult& r) {
  auto permit = co_await lock_.Acquire();
  Json j;
  if (seams_.TunStatus) {
    j = seams_.TunStatus(running_);
  } else {
    // No TUN layer yet: nothing is ever active.
    j = Json::object();
    j["active"] = false;
    j["device"] = current_ ? current_->General.Inbound.Tun.Device : std::string();
    j["privileged"] = ::geteuid() == 0;
  }
  Reply(r, DumpText(j));
}

Task<void> Core::handleDelFile(Action& a, ActionResult& r) {
  std::string path = TextData(a);
  auto work = [this, path = std::move(path), reply = r]() mutable -> Task<void> {
    auto job = [path]() -> std::string {
      drovane::constant::AsCaller as;
      if (auto st = as.status(); !st) return st.error().text();
      auto safe = SafeDeletePath(path);
      if (!safe) return safe.error().text();
      auto s = RemoveTree(*safe);
      return s ? std::string() : s.error().text();
    };
    Reply(reply, co_await drovane::offload(std::move(job)));
  };
  drovane::spawn(ex_, std::move(work), "deleteFile");
  co_return;
}

Task<void> Core::handleCrash(Action&, ActionResult& r) {
  Reply(r, true);
  throw HandlerFault("handle invoke crash");
  co_return;
}

}  // namespace kalvento::core
