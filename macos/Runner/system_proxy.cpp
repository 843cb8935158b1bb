#include "system_proxy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QStandardPaths>
#include <QtConcurrent/QtConcurrent>
#include <QCoroFuture>
#include <algorithm>
#include <fstream>
#include <sstream>
#include <variant>

#include "actions/native_channels.h"
#include "platform/macos/whole_file.h"

namespace kalvento {

namespace fs = std::filesystem;
using macos::NetworkService;
using macos::SystemProxySession;

// ---- the ownership rule ---------------------------------------------------------

const std::vector<std::vector<std::string>>& KalventoProxyOwnership::groups() {
  static const std::vector<std::vector<std::string>> g = {
      {"HTTPEnable", "HTTPProxy", "HTTPPort"},
      {"HTTPSEnable", "HTTPSProxy", "HTTPSPort"},
      {"SOCKSEnable", "SOCKSProxy", "SOCKSPort"},
      {"ProxyAutoConfigEnable", "ProxyAutoConfigURLString", "ProxyAutoConfigJavaScript"},
      {"ProxyAutoDiscoveryEnable"},
      {"ExceptionsList"},
  };
  return g;
}

ProxyConfig KalventoProxyOwnership::desired(const ProxyConfig& configuration, int port,
                                            const std::vector<std::string>& bypass) {
  ProxyConfig c = configuration.is_object() ? configuration : ProxyConfig::object();
  for (const char* prefix : {"HTTP", "HTTPS", "SOCKS"}) {
    const std::string p(prefix);
    c[p + "Enable"] = 1;
    c[p + "Proxy"] = "127.0.0.1";
    c[p + "Port"] = port;
  }
  c["ProxyAutoConfigEnable"] = 0;
  c["ProxyAutoDiscoveryEnable"] = 0;
  c["ExceptionsList"] = bypass;
  return c;
}

namespace {
bool IsEnableKey(const std::string& key) { return key.ends_with("Enable"); }
}  // namespace

ProxyConfig KalventoProxyOwnership::restore(const ProxyConfig& current, const ProxyConfig& before,
                                            const ProxyConfig& applied, bool linkedEnables) {
  std::vector<bool> owned;
  bool every_enable_owned = true;
  for (const auto& group : groups()) {
    bool mine = true;
    for (const std::string& key : group) {
      const auto c = current.find(key);
      const auto a = applied.find(key);
      const bool same = (c == current.end() && a == applied.end()) ||
                        (c != current.end() && a != applied.end() && *c == *a);
      mine = mine && same;
    }
    owned.push_back(mine);
    if (std::any_of(group.begin(), group.end(), IsEnableKey)) every_enable_owned = every_enable_owned && mine;
  }
  ProxyConfig out = current;
  for (size_t i = 0; i < groups().size(); ++i) {
    if (!owned[i]) continue;  // somebody changed it since: theirs now
    for (const std::string& key : groups()[i]) {
      if (linkedEnables && IsEnableKey(key) && !every_enable_owned) continue;
      const auto b = before.find(key);
      if (b == before.end())
        out.erase(key);
      else
        out[key] = *b;
    }
  }
  return out;
}

// ---- the ownership file -------------------------------------------------------------

namespace {

void Fail(const char* code) { throw KalventoProxyFailure(code); }


bool ValidRecord(const nlohmann::json& r) {
  if (!r.is_object() || r.empty()) return false;
  const auto id = r.find("id");
  const auto before = r.find("before");
  const auto applied = r.find("applied");
  return id != r.end() && id->is_string() && before != r.end() && before->is_object() && applied != r.end() &&
         applied->is_object();
}

bool Integer(const nlohmann::json& v) { return v.is_number_integer(); }

}  // namespace

fs::path KalventoSystemProxy::defaultSnapshotPath() {
  const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
  return fs::path(data.toStdString()) / kAppIdentity / "system-proxy-ownership.json";
}

std::optional<std::vector<OwnershipRecord>> KalventoSystemProxy::records() {
  const fs::path& path = options_.snapshot;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) {
    if (ec && ec != std::errc::no_such_file_or_directory) throw StorageFault("ownership file unreadable");
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw StorageFault("ownership file unreadable");
  std::string text(kOwnershipFileLimit + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) throw StorageFault("ownership file unreadable");
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.size() > kOwnershipFileLimit) throw StorageFault("ownership file too large");
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) throw StorageFault("ownership file is not JSON");
  if (!doc.is_object() || doc.empty()) Fail("PROXY_SNAPSHOT");
  const auto version = doc.find("version");
  const auto services = doc.find("services");
  if (version == doc.end() || !Integer(*version) || *version != 1) Fail("PROXY_SNAPSHOT");
  if (services == doc.end() || !services->is_array() || services->empty()) Fail("PROXY_SNAPSHOT");
  std::vector<OwnershipRecord> out;
  for (const auto& r : *services) {
    if (!ValidRecord(r)) Fail("PROXY_SNAPSHOT");
    out.push_back({r["id"].get<std::string>(), r["before"], r["applied"]});
  }
  return out;
}

void KalventoSystemProxy::save(const std::vector<OwnershipRecord>& records) {
  nlohmann::ordered_json doc;
  doc["version"] = 1;
  doc["services"] = nlohmann::ordered_json::array();
  for (const OwnershipRecord& r : records)
    doc["services"].push_back({{"id", r.id}, {"before", r.before}, {"applied", r.applied}});
  const std::string data = doc.dump();
  if (data.size() > kOwnershipFileLimit) throw StorageFault("ownership records too large");
  const fs::path& path = options_.snapshot;
  fs::create_directories(path.parent_path());
  fs::permissions(path.parent_path(), fs::perms::owner_all, fs::perm_options::replace);
  if (!macos::WriteWholeFile(path, data, 0600)) throw StorageFault("cannot write the ownership file");
}

void KalventoSystemProxy::removeSnapshot() {
  std::error_code ec;
  fs::remove(options_.snapshot, ec);
  if (ec) throw StorageFault("cannot remove the ownership file");
}

// ---- the switch ---------------------------------------------------------------------

KalventoSystemProxy::KalventoSystemProxy(Options options) : options_(std::move(options)) {
  queue_.setMaxThreadCount(1);
  if (options_.snapshot.empty()) options_.snapshot = defaultSnapshotPath();
}

KalventoSystemProxy::~KalventoSystemProxy() { queue_.waitForDone(); }

void KalventoSystemProxy::authorize() {
  // GNOME's and the file's settings belong to the user: no right to obtain.
  if (options_.store->needsAuthorization()) Fail("PROXY_AUTHORIZATION");
}

std::unique_ptr<SystemProxySession> KalventoSystemProxy::session(const char* name) {
  std::unique_ptr<SystemProxySession> s = options_.store->open(name);
  if (!s) Fail("PROXY_READ");
  return s;
}

// Sessions unlock when they end, on every way out.
std::unique_ptr<SystemProxySession> KalventoSystemProxy::lockedSession() {
  authorize();
  std::unique_ptr<SystemProxySession> s = session(kProxySessionName);
  if (!s->lock()) Fail("PROXY_BUSY");
  return s;
}

ProxyConfig KalventoSystemProxy::configuration(SystemProxySession& s, const std::string& id) {
  std::optional<ProxyConfig> c = s.configuration(id);
  if (!c) Fail("PROXY_READ");
  return c->is_object() ? *c : ProxyConfig::object();
}

namespace {

bool HasService(SystemProxySession& s, const std::string& id) {
  const std::optional<std::vector<NetworkService>> list = s.services();
  if (!list) Fail("PROXY_READ");
  for (const NetworkService& n : *list)
    if (n.id == id) return true;
  return false;
}

}  // namespace

void KalventoSystemProxy::verify(const std::vector<OwnershipRecord>& records, bool applied) {
  std::unique_ptr<SystemProxySession> s = session(kProxyCheckSessionName);
  for (const OwnershipRecord& r : records) {
    const ProxyConfig& want = applied ? r.applied : r.before;
    if (!HasService(*s, r.id)) Fail("PROXY_VERIFY");
    if (configuration(*s, r.id) != want) Fail("PROXY_VERIFY");
  }
}

std::vector<OwnershipRecord> KalventoSystemProxy::pendingRestorationRecords(
    const std::vector<OwnershipRecord>& records) {
  std::unique_ptr<SystemProxySession> s = session(kProxyCheckSessionName);
  std::vector<OwnershipRecord> pending;
  for (const OwnershipRecord& r : records) {
    if (!HasService(*s, r.id)) continue;  // deleted since: nothing to give back
    const ProxyConfig current = configuration(*s, r.id);
    ProxyConfig target =
        KalventoProxyOwnership::restore(current, r.before, r.applied, options_.store->enableKeysLinked());
    if (target == current) continue;
    pending.push_back({r.id, current, std::move(target)});
  }
  return pending;
}

void KalventoSystemProxy::start(int port, const std::vector<std::string>& bypass) {
  if (const std::optional<std::vector<OwnershipRecord>> existing = records()) {
    bool same = true;
    for (const OwnershipRecord& r : *existing) {
      const auto p = r.applied.find("HTTPPort");
      const auto e = r.applied.find("ExceptionsList");
      same = same && !r.applied.empty() && p != r.applied.end() && Integer(*p) && *p == port &&
             e != r.applied.end() && e->is_array() && *e == ProxyConfig(bypass);
    }
    if (same) {
      try {
        verify(*existing, true);
        return;  // already in place: nothing is written
      } catch (const KalventoProxyFailure&) {
        // Moved since: given back and switched anew below.
      }
    }
    restore();
  }
  const std::unique_ptr<SystemProxySession> locked = lockedSession();
  SystemProxySession& s = *locked;
  const std::optional<std::vector<NetworkService>> services = s.services();
  if (!services) Fail("PROXY_READ");
  std::vector<OwnershipRecord> taken;
  for (const NetworkService& n : *services) {
    if (!n.enabled || (n.interface_type != macos::kInterfaceEthernet && n.interface_type != macos::kInterfaceWiFi))
      continue;
    const ProxyConfig before = configuration(s, n.id);
    ProxyConfig applied = KalventoProxyOwnership::desired(before, port, bypass);
    if (n.id.empty()) Fail("PROXY_READ");
    taken.push_back({n.id, before, applied});
    if (!s.write(n.id, applied)) Fail("PROXY_WRITE");
  }
  if (taken.empty()) Fail("PROXY_NO_SERVICE");
  save(taken);
  if (!s.commit() || !s.apply()) Fail("PROXY_WRITE");
  verify(taken, true);
}

void KalventoSystemProxy::restore() {
  const std::optional<std::vector<OwnershipRecord>> recorded = records();
  if (!recorded) return;
  const std::vector<OwnershipRecord> pending = pendingRestorationRecords(*recorded);
  if (pending.empty()) {
    removeSnapshot();
    return;
  }
  {
    const std::unique_ptr<SystemProxySession> locked = lockedSession();
    SystemProxySession& s = *locked;
    for (const OwnershipRecord& p : pending) {
      if (!HasService(s, p.id)) Fail("PROXY_CONFLICT");
      if (configuration(s, p.id) != p.before) Fail("PROXY_CONFLICT");
      if (!s.write(p.id, p.applied)) Fail("PROXY_WRITE");
    }
    if (!s.commit() || !s.apply()) Fail("PROXY_WRITE");
    verify(pending, true);  // a failure keeps the file
  }
  removeSnapshot();
}

bool KalventoSystemProxy::recoveryRequired() {
  const std::optional<std::vector<OwnershipRecord>> recorded = records();
  if (!recorded) return false;
  if (!pendingRestorationRecords(*recorded).empty()) return true;
  removeSnapshot();
  return false;
}

// ---- the channel -----------------------------------------------------------------------

namespace {

struct StartArguments {
  int port = 0;
  std::vector<std::string> bypass;
};

StartArguments CheckStart(const Json& args) {
  if (!args.is_object()) Fail("PROXY_ARGUMENTS");
  const auto port = args.find("port");
  const auto bypass = args.find("bypass");
  if (port == args.end() || !port->is_number_integer()) Fail("PROXY_ARGUMENTS");
  // Compared wide: a huge unsigned value must not wrap into range.
  const bool in_range = port->is_number_unsigned()
                            ? port->get<unsigned long long>() >= 1 && port->get<unsigned long long>() <= 65535
                            : port->get<long long>() >= 1 && port->get<long long>() <= 65535;
  if (!in_range) Fail("PROXY_ARGUMENTS");
  if (bypass == args.end() || !bypass->is_array() || bypass->size() > 256) Fail("PROXY_ARGUMENTS");
  StartArguments out{port->get<int>(), {}};
  for (const auto& e : *bypass) {
    if (!e.is_string()) Fail("PROXY_ARGUMENTS");
    const std::string& s = e.get_ref<const std::string&>();
    if (s.empty() || s.size() > 255 || s.find('\0') != std::string::npos) Fail("PROXY_ARGUMENTS");
    out.bypass.push_back(s);
  }
  return out;
}

}  // namespace

Json KalventoSystemProxy::call(const std::string& identity, const std::string& method, const Json& arguments) {
  if (identity != kAppIdentity) Fail("PROXY_IDENTITY");
  PrivilegedProxyRoute* launcher = options_.privileged.get();
  if (method == "start") {
    const StartArguments a = CheckStart(arguments);
    // The launcher's route while it is intact and we keep no file of our own.
    if (launcher && launcher->authorized() && !records()) {
      std::vector<std::string> args{std::to_string(a.port)};
      args.insert(args.end(), a.bypass.begin(), a.bypass.end());
      launcher->run("proxy-start", args);
    } else {
      start(a.port, a.bypass);
    }
    return true;
  }
  if (method == "restore") {
    if (launcher && launcher->authorized() && !records())
      launcher->run("proxy-restore", {});
    else
      restore();
    return true;
  }
  if (method == "recoveryRequired") {
    if (recoveryRequired()) return true;
    if (launcher && launcher->authorized()) return launcher->run("proxy-recovery-required", {}) == "required";
    return false;
  }
  Fail("PROXY_METHOD");
  return nullptr;
}

QCoro::Task<Json> KalventoSystemProxy::perform(QString method, Json arguments) {
  const std::string identity = options_.runningIdentity ? options_.runningIdentity().toStdString() : std::string();
  using Outcome = std::variant<Json, std::string>;  // the reply, or a failure code
  QFuture<Outcome> done = QtConcurrent::run(&queue_, [this, identity, m = method.toStdString(),
                                                       a = std::move(arguments)]() -> Outcome {
    try {
      return call(identity, m, a);
    } catch (const KalventoProxyFailure& f) {
      return f.code;
    } catch (const std::exception&) {
      return std::string("PROXY_STORAGE");
    }
  });
  const Outcome outcome = co_await done;
  if (const auto* code = std::get_if<std::string>(&outcome))
    throw ChannelError(QString::fromStdString(*code), QStringLiteral("System proxy operation failed"));
  co_return std::get<Json>(outcome);
}

}  // namespace kalvento
