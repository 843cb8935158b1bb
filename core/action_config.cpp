// The handlers of the configuration: setupConfig, updateConfig,
// validateConfig and getConfig, and of the listeners and TUN built from it.

#include "action.h"
#include "action_data.h"

#include <malloc.h>
#include <sys/stat.h>

#include <cerrno>
#include <sstream>
#include <stdexcept>

#include "common/async/offload.h"
#include "common/async/parallel.h"
#include "common/async/spawn.h"
#include "common/structure/value_json.h"
#include "common/utils/file.h"
#include "component/dialer/dialer.h"
#include "component/process/process.h"
#include "component/resolver/resolver.h"
#include "constant/path/caller.h"
#include "constant/path/path.h"
#include "hub/executor/executor.h"
#include "tunnel/tunnel.h"

namespace kalvento::core {

namespace {

// Reads a whole file; errno-style texts for failures.
drovane::Result<std::string> ReadFileText(const std::string& path) {
  // The read error carries the failed operation and its errno, which ErrnoText turns into one
  // message with the path.
  auto read = drovane::utils::ReadWholeFile(path);
  if (!read) {
    const std::string text = ErrnoText(read.error().op, path, read.error().err);
    // Only a failed "stat" gives an Error that still holds the errno next to its text; failures of
    // other operations carry the text alone.
    return drovane::Fail(std::string_view(read.error().op) == "stat" ? Error::FromErrno(read.error().err, text)
                                                                     : Error::New(text));
  }
  return std::move(*read);
}

}  // namespace

// Up to 2048 proxies are written as one tree. Above that, raw.Proxy is emptied and refilled while
// the rest is dumped, so raw must not be in use elsewhere during the call, and it is whole again
// on return or throw.
std::string RawConfigText(config::RawConfig& raw) {
  constexpr std::size_t kPiece = 2048;
  if (raw.Proxy.size() <= kPiece) return DumpText(config::RawConfigJSON(raw));
  // A line's proxies are most of the text: written in pieces on several
  // threads, each as the tree of them all would write it; the rest as one
  // tree, where the first proxy keeps their place. For the rest's tree the
  // proxies are set aside, not copied, and put back.
  std::vector<drovane::structure::Value> proxies = std::move(raw.Proxy);
  Json j;
  try {
    // The list has more than kPiece entries here, so front() exists. This single copy makes the
    // tree contain a "proxies" member whose position the pieces later take over.
    raw.Proxy.assign(1, proxies.front());
    j = config::RawConfigJSON(raw);
  } catch (...) {
    // Without this a throw from the tree building would leave the caller's document with at most
    // one proxy.
    raw.Proxy = std::move(proxies);
    throw;
  }
  raw.Proxy = std::move(proxies);
  const auto at = j.is_object() ? j.find("proxies") : j.end();
  // The pieces can only stand in for an array of exactly one element. When the tree has another
  // shape, everything is written again as one tree, now with the full proxy list back in raw.
  if (at == j.end() || !at->is_array() || at->size() != 1) return DumpText(config::RawConfigJSON(raw));
  // The division rounds up: 5000 proxies give (5000 + 2047) / 2048 = 3 pieces, covering 0 to 2047,
  // 2048 to 4095 and 4096 to 4999.
  std::vector<std::string> pieces((raw.Proxy.size() + kPiece - 1) / kPiece);
  // Each call writes only its own pieces[k] and merely reads raw.Proxy, so the threads need no
  // lock between them.
  drovane::ParallelFor(pieces.size(), 3, [&](std::size_t k) {
    std::string& out = pieces[k];
    for (std::size_t i = k * kPiece; i < std::min(raw.Proxy.size(), (k + 1) * kPiece); ++i) {
      // The test is on the index in the whole list, not in the piece: piece 1 starts at proxy 2048
      // and so begins with a comma. That is why the pieces can be joined below without a
      // separator.
      if (i != 0) out += ',';
      drovane::structure::AppendJSON(out, raw.Proxy[i]);
    }
  });
  std::vector<std::pair<std::string, std::string>> members;
  // Counts the bytes for one reserve: 2 for the outer braces, 2 per member for its colon and
  // comma, and the 2 added at the reserve for the brackets around the proxies.
  std::size_t size = 2;
  for (const auto& [key, value] : j.items()) {
    // The key is stored already quoted, so the comparison further down has to include the quotes.
    // The one-proxy value is not dumped, since the pieces replace it.
    members.emplace_back(DumpText(Json(key)), key == "proxies" ? std::string() : DumpText(value));
    size += members.back().first.size() + members.back().second.size() + 2;
  }
  for (const auto& p : pieces) size += p.size();
  std::string text;
  text.reserve(size + 2);
  text += '{';
  for (auto& [key, value] : members) {
    // A length above 1 means that a member already follows the opening brace.
    if (text.size() > 1) text += ',';
    text += key;
    text += ':';
    if (key != "\"proxies\"") {
      text += value;
      continue;
    }
    text += '[';
    for (auto& p : pieces) {
      text += p;
      p = std::string();
    }
    text += ']';
  }
  text += '}';
  return text;
}

void Core::ApplyBasics(const config::ConfigPtr& cfg) {
  drovane::tunnel::SetMode(cfg->General.Mode);
  drovane::tunnel::SetFindProcessMode(cfg->General.FindProcessMode);
  log::SetLevel(cfg->General.LogLevel);
  drovane::tunnel::UpdateProxies(cfg->Proxies, cfg->Providers);
  config::SetProxyNameList(cfg->ProxyNames);
}

// Does nothing until startListener has set running_ and a configuration exists, so setupConfig and
// updateConfig can call it unconditionally. Callers hold lock_, which keeps running_ and current_
// steady.
void Core::UpdateListeners() {
  if (!running_ || !current_) return;
  if (seams_.UpdateListeners) seams_.UpdateListeners(current_);
}

// Faulty parameters do not stop the setup: the configuration file is still loaded and applied,
// with no selections and the default test URL, and the decode error is reported at the end.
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
      // A missing or null selected-map counts as no selections; another type than an object is an
      // error.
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
      // This handler has to come before the general one, because Json::parse_error also derives
      // from std::exception.
      decode_err = fmt::format("invalid JSON at byte {}", e.byte);
    } catch (const std::exception& e) {
      decode_err = e.what();
    }
    if (!decode_err.empty()) {
      logError("unmarshalRawConfig error {}", decode_err);
      // Entries read before the fault are dropped too: with {"A": "x", "B": 5}, A is already
      // stored when B throws. The selections therefore count as a whole or not at all.
      selected.clear();
      test_url = std::string(kDefaultTestURL);
    }
  }

  // Taken after the decoding and held across the awaits below, so other handlers that need lock_
  // wait until this parse and apply are through.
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
  // An empty cfg stands for a failed parse from here on. parse_err is kept apart, so it still
  // reaches the reply when the defaults take the place of the document.
  config::ConfigPtr cfg = parsed ? *parsed : config::ConfigPtr();
  Error parse_err = parsed ? Error() : parsed.error();
  // The defaults are a last resort: with a configuration in force, a failed parse leaves that one
  // untouched.
  if (!cfg && !current_) {
    // Nothing runs yet: the defaults, so that the core still serves.
    std::function<void()> fallback_job = [&cfg, &pctx] {
      auto raw = config::ParseRawConfig(config::DefaultRawConfig(), pctx);
      if (raw) cfg = *raw;
    };
    // The job refers to cfg and pctx in this coroutine's frame, which is sound because the
    // coroutine waits here until the job has ended.
    co_await drovane::executor::RunLocked(std::move(fallback_job));
  }
  if (!cfg) logError("setupConfig error: {}; the configuration in force stays", parse_err.text());
  Error apply_err;
  // What the new document replaces, a line's tens of thousands of proxies
  // in the old configuration and the engine's old tables, is freed on the
  // pool after the apply, not on the way to the reply.
  config::ConfigPtr replaced;
  drovane::tunnel::TablesPtr replaced_tables;
  if (cfg) {
    replaced = std::move(current_);
    // Has to be taken before the apply; afterwards the snapshot would hold the new tables, and the
    // old ones would not be kept for the pool.
    replaced_tables = drovane::tunnel::Snapshot();
    // The new configuration is current from before the apply and stays so when the apply reports
    // an error; that error only goes to the log and the reply.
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
    // Runs after the apply so that the names are looked up in the new tables. A selected name that
    // is not among them is passed over, and the outcome of a switch is not reported.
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
  // Nothing below touches the state under lock_, so the next waiter may go on before the reply is
  // sent.
  permit.Release();
  // Both are empty when no configuration was applied, and then no job is posted.
  if (replaced || replaced_tables) {
    boost::asio::post(drovane::blocking_pool(),
                      [replaced = std::move(replaced), tables = std::move(replaced_tables)]() mutable {
                        // Both references go before the trim, so that memory they free can be
                        // handed back to the system by it.
                        replaced.reset();
                        tables.reset();
                        ::malloc_trim(0);
                      });
  }
  // One error is reported, the earliest stage first: decode, then parse, then apply. All of these
  // replies carry code 0, so a caller tells success by the empty text.
  if (!decode_err.empty()) {
    Reply(r, decode_err);
  } else if (parse_err) {
    Reply(r, parse_err.text());
  } else {
    // A document that parsed but did not fully apply is no success either.
    Reply(r, apply_err ? apply_err.text() : std::string());
  }
}

// Patches a copy of the current configuration: the request is decoded and checked into the copy,
// then the live setters run, then the copy becomes current_. A member that is missing or null
// keeps its value.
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
  // The configuration in force may be held by others through its shared pointer, so it is never
  // edited in place. On an error the copy is simply dropped.
  auto cfg = std::make_shared<config::Config>(*current_);
  config::General& g = cfg->General;
  // Decode and check everything before anything changes.
  auto member = [&](const char* key) -> const Json* {
    auto it = p.find(key);
    return it == p.end() || it->is_null() ? nullptr : &*it;
  };
  // Returns null for an absent member and throws for a wrong type, so each line below changes its
  // field only after the check. For "mode": 3 the error names the key, the kind found and "a
  // text".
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
      // Set parses the text into the copy's field; its error is turned into an exception to join
      // the common exit below.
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
      // Members inside tun are not checked by want: a wrong type makes get throw, which the same
      // catch turns into the reply. Null leaves dns-hijack and route-address as they are, while
      // for the other three it is an error.
      if (auto e = v->find("enable"); e != v->end()) t.Enable = e->get<bool>();
      if (auto e = v->find("device"); e != v->end()) t.Device = e->get<std::string>();
      if (auto e = v->find("auto-route"); e != v->end()) t.AutoRoute = e->get<bool>();
      if (auto e = v->find("dns-hijack"); e != v->end() && !e->is_null())
        t.DNSHijack = e->get<std::vector<std::string>>();
      if (auto e = v->find("stack"); e != v->end()) {
        if (Error se = drovane::constant::UnmarshalText(t.Stack, e->get<std::string>())) throw std::invalid_argument(se.text());
      }
      if (auto e = v->find("route-address"); e != v->end() && !e->is_null()) {
        // Collected aside and moved in once all prefixes have parsed. The list replaces the
        // earlier routes and does not add to them, so an empty array clears them.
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
  // No live setting has been touched yet, so a single bad member rejects the whole patch.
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
  // The setter's sense is reversed: "ipv6": true calls it with false.
  if (member("ipv6")) drovane::resolver::SetDisableIPv6(!g.IPv6);
  // Must precede the calls below, since UpdateListeners builds from current_.
  current_ = cfg;
  if (seams_.PatchConfig) seams_.PatchConfig(p, current_);
  UpdateListeners();
  if (seams_.GeoUpdater) seams_.GeoUpdater(g.GeoAutoUpdate);
  Reply(r, "");
}

Task<void> Core::handleValidateConfig(Action& a, ActionResult& r) {
  const std::string& path = TextData(a);
  struct Verdict {
    std::string text;
    bool kept = false;
  };
  // The job runs on the pool, so it takes its own copy of the path. It reaches validated_ through
  // a pointer, while ExpireValidated uses the same object from ex_; access to it is therefore not
  // confined to one thread.
  auto job = [path, held = &validated_]() -> Verdict {
    drovane::Result<std::string> content;
    {
      // The path check and the read share this one scope, and it ends before the parse. A failed
      // status ends the job before the path is looked at.
      drovane::constant::AsCaller as;
      if (auto st = as.status(); !st) return {st.error().text()};
      auto safe = SafeReadPath(path);
      if (!safe) return {safe.error().text()};
      content = ReadFileText(*safe);
    }
    if (!content) {
      // A file that cannot be read is judged as an empty document, so the reply is the parser's
      // verdict on that and not the read error.
      auto raw = config::UnmarshalRawConfig(std::string());
      return {raw ? std::string() : raw.error().text()};
    }
    std::string key = ValidatedDocument::Key(*content);
    // Read once, before the parse, so the time the parse takes counts towards the hold.
    const auto now = ValidatedDocument::Clock::now();
    // The same bytes were accepted before and are still held, so they are not parsed again. kept
    // stays false and no watch is started.
    if (held->Holds(key, now)) return {};
    auto raw = config::UnmarshalRawConfig(*content);
    if (!raw) return {raw.error().text()};
    // What it replaces is freed here, on the pool.
    held->Keep(std::move(key), std::make_shared<config::RawConfig>(std::move(*raw)), now);
    return {std::string(), true};
  };
  Verdict verdict = co_await drovane::offload(std::move(job));
  // Called here and not in the job, because the timer and validated_watched_ have no lock and must
  // not be touched from the pool.
  if (verdict.kept) WatchValidated();
  Reply(r, std::move(verdict.text));
}

Task<void> Core::handleGetConfig(Action& a, ActionResult& r) {
  const std::string& path = TextData(a);
  // A line's map is megabytes of text: the reply is written on the pool.
  auto job = [path, held = &validated_, id = r.id, method = r.method]() -> drovane::Result<Channel::Prepared> {
    drovane::Result<std::string> content;
    {
      drovane::constant::AsCaller as;
      if (auto st = as.status(); !st) return drovane::Fail(st.error());
      auto safe = SafeReadPath(path);
      if (!safe) return drovane::Fail(safe.error());
      content = ReadFileText(*safe);
    }
    if (!content) return drovane::Fail(content.error());
    // The bytes validateConfig has just read are not read again.
    ValidatedDocument::RawPtr raw = held->Take(ValidatedDocument::Key(*content), ValidatedDocument::Clock::now());
    if (!raw) {
      auto parsed = config::UnmarshalRawConfig(*content);
      if (!parsed) return drovane::Fail(parsed.error());
      raw = std::make_shared<config::RawConfig>(std::move(*parsed));
    }
    // The reply text is complete before raw is moved into the posted job, so it does not depend on
    // the parse any more.
    Channel::Prepared reply = Channel::Prepare(id, method, EncodeWithDataText(id, method, RawConfigText(*raw), 0));
    // A line's parse takes a while to free: not before the reply leaves.
    // Its memory stays with the process: setupConfig's parse of the app's
    // profile is about to take as much again (the apply's own trim returns
    // what is left).
    boost::asio::post(drovane::blocking_pool(), [raw = std::move(raw)]() mutable { raw.reset(); });
    return reply;
  };
  auto out = co_await drovane::offload(std::move(job));
  if (!out) {
    Reply(r, out.error().text(), -1);
  } else {
    channel_.SendPrepared(std::move(*out));
  }
}

void Core::WatchValidated() {
  // A watch already waiting looks again: the new hold may end sooner.
  if (validated_watched_) {
    validated_timer_.cancel();
    return;
  }
  // Set before the spawn and cleared when ExpireValidated ends, so that at most one watch runs at
  // a time.
  validated_watched_ = true;
  drovane::spawn(ex_, ExpireValidated(), "validated document hold");
}

Task<void> Core::ExpireValidated() {
  // Starting with the present moment makes the first wait end at once; Expire then supplies the
  // real time to wait for.
  std::optional<ValidatedDocument::Clock::time_point> due = ValidatedDocument::Clock::now();
  while (due) {
    validated_timer_.expires_at(*due);
    // The result is not examined: a cancel from WatchValidated and a timer that ran out lead to
    // the same step, where Expire decides by the clock. An empty due ends the loop.
    co_await validated_timer_.async_wait(drovane::kAwaitTuple);
    ValidatedDocument::RawPtr expired;
    due = validated_.Expire(ValidatedDocument::Clock::now(), &expired);
    // A large parse takes a while to free: on the pool.
    if (expired) {
      auto release = [expired = std::move(expired)]() mutable {
        expired.reset();
        ::malloc_trim(0);
      };
      co_await drovane::offload(std::move(release));
    }
  }
  validated_watched_ = false;
}

Task<void> Core::handleStartListener(Action&, ActionResult& r) {
  auto permit = co_await lock_.Acquire();
  // Must be set first, as UpdateListeners returns early without it. With no configuration yet, the
  // listeners come with the next setupConfig that applies one.
  running_ = true;
  UpdateListeners();
  drovane::resolver::ResetConnection();
  Reply(r, true);
}

Task<void> Core::handleStopListener(Action&, ActionResult& r) {
  auto permit = co_await lock_.Acquire();
  // From here on setupConfig and updateConfig leave the listeners alone. current_ is kept, so a
  // later startListener can build them from it.
  running_ = false;
  if (seams_.StopListeners) seams_.StopListeners();
  drovane::resolver::ResetConnection();
  Reply(r, true);
}

Task<void> Core::handleTunStatus(Action&, ActionResult& r) {
  // Waits for a setup or patch in progress, so the answer does not mix old and new state.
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
  // The data of the reply is a text holding JSON, not a JSON object.
  Reply(r, DumpText(j));
}
}  // namespace kalvento::core
