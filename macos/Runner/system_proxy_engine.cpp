/*
 * Points the enabled Ethernet and Wi-Fi services at a local port and later gives their settings
 * back. start stages the new settings in a locked session, saves the ownership file, then commits,
 * applies and reads the result back through a second session. restore and recoveryRequired compare
 * the file's records with the current settings to find what is still ours. A file that can't be
 * read or parsed raises StorageFault, while JSON of the wrong shape fails with PROXY_SNAPSHOT.
 */
#include "system_proxy_engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "platform/macos/whole_file.h"

namespace kalvento {

namespace fs = std::filesystem;
using macos::NetworkService;
using macos::SystemProxySession;

// ---- the ownership rule ---------------------------------------------------------

const std::vector<std::vector<std::string>>& KalventoProxyOwnership::groups() {
  // Each key that desired writes must appear here, or a restore would leave it behind. Keys
  // outside the groups, such as FTPPassive, are carried through untouched.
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
  // Works on a copy of the present settings, so unrelated keys survive. The automatic
  // configuration is only switched off below; its URL stays in place.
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
  // Ownership of all groups is settled before anything is changed, because with linked Enable keys
  // one foreign group affects what happens to the others.
  std::vector<bool> owned;
  bool every_enable_owned = true;
  for (const auto& group : groups()) {
    bool mine = true;
    for (const std::string& key : group) {
      const auto c = current.find(key);
      const auto a = applied.find(key);
      // A key missing on both sides counts as unchanged; a key missing on one side only means
      // somebody added or removed it.
      const bool same = (c == current.end() && a == applied.end()) ||
                        (c != current.end() && a != applied.end() && *c == *a);
      mine = mine && same;
    }
    owned.push_back(mine);
    // The ExceptionsList group holds no Enable key, so a change to it does not hold the Enable
    // keys back.
    if (std::any_of(group.begin(), group.end(), IsEnableKey)) every_enable_owned = every_enable_owned && mine;
  }
  ProxyConfig out = current;
  for (size_t i = 0; i < groups().size(); ++i) {
    if (!owned[i]) continue;  // somebody changed it since: theirs now
    for (const std::string& key : groups()[i]) {
      // For example, if SOCKSPort was changed to 1080, HTTPProxy still returns to its old host but
      // HTTPEnable stays 1.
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

[[noreturn]] void Fail(const char* code) { FailProxy(code); }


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

std::optional<std::vector<OwnershipRecord>> SystemProxyEngine::records() {
  const fs::path& path = snapshot_;
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as an existing file and fails
  // at the open below instead of passing for "no records".
  if (!fs::exists(fs::symlink_status(path, ec))) {
    if (ec && ec != std::errc::no_such_file_or_directory) throw StorageFault("ownership file unreadable");
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw StorageFault("ownership file unreadable");
  // One byte more than the limit is asked for: a file of 1048576 bytes passes, while a longer one
  // fills 1048577 and is refused without being read whole.
  std::string text(kOwnershipFileLimit + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // Reaching the end early sets the fail and eof bits, which is normal here; only the bad bit
  // means a real read error.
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
    // Indexing a const JSON object needs the key to exist, which ValidRecord has just made sure
    // of.
    out.push_back({r["id"].get<std::string>(), r["before"], r["applied"]});
  }
  return out;
}

void SystemProxyEngine::save(const std::vector<OwnershipRecord>& records) {
  nlohmann::ordered_json doc;
  doc["version"] = 1;
  doc["services"] = nlohmann::ordered_json::array();
  for (const OwnershipRecord& r : records)
    doc["services"].push_back({{"id", r.id}, {"before", r.before}, {"applied", r.applied}});
  const std::string data = doc.dump();
  // Checked before the disk is touched, so no file is written that records() would later refuse as
  // too large.
  if (data.size() > kOwnershipFileLimit) throw StorageFault("ownership records too large");
  const fs::path& path = snapshot_;
  fs::create_directories(path.parent_path());
  fs::permissions(path.parent_path(), fs::perms::owner_all, fs::perm_options::replace);
  if (!macos::WriteWholeFile(path, data, 0600)) throw StorageFault("cannot write the ownership file");
}

void SystemProxyEngine::removeSnapshot() {
  // Removing a file that is already gone is not an error; ec is set only when the removal itself
  // fails.
  std::error_code ec;
  fs::remove(snapshot_, ec);
  if (ec) throw StorageFault("cannot remove the ownership file");
}

// ---- the switch ---------------------------------------------------------------------

void SystemProxyEngine::authorize() {
  // GNOME's and the file's settings belong to the user: no right to obtain.
  if (store_->needsAuthorization()) Fail("PROXY_AUTHORIZATION");
}

std::unique_ptr<SystemProxySession> SystemProxyEngine::session(const char* name) {
  std::unique_ptr<SystemProxySession> s = store_->open(name);
  if (!s) Fail("PROXY_READ");
  return s;
}

// Sessions unlock when they end, on every way out.
std::unique_ptr<SystemProxySession> SystemProxyEngine::lockedSession() {
  // Authorization is settled before a session is opened, and the lock is taken before the caller
  // reads anything it will base a write on.
  authorize();
  std::unique_ptr<SystemProxySession> s = session(kProxySessionName);
  if (!s->lock()) Fail("PROXY_BUSY");
  return s;
}

ProxyConfig SystemProxyEngine::configuration(SystemProxySession& s, const std::string& id) {
  std::optional<ProxyConfig> c = s.configuration(id);
  // No value means the read failed; a value that is no object is treated as a service with no
  // proxy settings.
  if (!c) Fail("PROXY_READ");
  return c->is_object() ? *c : ProxyConfig::object();
}

namespace {

bool HasService(SystemProxySession& s, const std::string& id) {
  const std::optional<std::vector<NetworkService>> list = s.services();
  // A failed listing must not pass for a missing service, or a restore would skip the service and
  // drop its records.
  if (!list) Fail("PROXY_READ");
  for (const NetworkService& n : *list)
    if (n.id == id) return true;
  return false;
}

}  // namespace

void SystemProxyEngine::verify(const std::vector<OwnershipRecord>& records, bool applied) {
  // Opens a session without locking it, since start and restore still hold their locked one while
  // they check. Whole configurations are compared, keys outside the groups included.
  std::unique_ptr<SystemProxySession> s = session(kProxyCheckSessionName);
  for (const OwnershipRecord& r : records) {
    const ProxyConfig& want = applied ? r.applied : r.before;
    if (!HasService(*s, r.id)) Fail("PROXY_VERIFY");
    if (configuration(*s, r.id) != want) Fail("PROXY_VERIFY");
  }
}

std::vector<OwnershipRecord> SystemProxyEngine::pendingRestorationRecords(
    const std::vector<OwnershipRecord>& records) {
  std::unique_ptr<SystemProxySession> s = session(kProxyCheckSessionName);
  std::vector<OwnershipRecord> pending;
  for (const OwnershipRecord& r : records) {
    if (!HasService(*s, r.id)) continue;  // deleted since: nothing to give back
    const ProxyConfig current = configuration(*s, r.id);
    ProxyConfig target =
        KalventoProxyOwnership::restore(current, r.before, r.applied, store_->enableKeysLinked());
    if (target == current) continue;
    // The fields change meaning here: before is what the service reads now and applied is what the
    // restore will write. That lets restore check, write and verify with the same record type.
    pending.push_back({r.id, current, std::move(target)});
  }
  return pending;
}

void SystemProxyEngine::start(int port, const std::vector<std::string>& bypass) {
  if (const std::optional<std::vector<OwnershipRecord>> existing = records()) {
    // Every recorded service must carry the asked port and the same bypass list in the same order;
    // a list merely reordered counts as a different start.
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
    // A failure up to here throws before the ownership file is written, so none is left behind.
    if (!s.write(n.id, applied)) Fail("PROXY_WRITE");
  }
  if (taken.empty()) Fail("PROXY_NO_SERVICE");
  // Saved before the commit: a crash in between leaves records that turn out to need nothing,
  // whereas the other order could leave switched settings with no way back. A failed commit or
  // check below also keeps the file.
  save(taken);
  if (!s.commit() || !s.apply()) Fail("PROXY_WRITE");
  verify(taken, true);
}

void SystemProxyEngine::restore() {
  const std::optional<std::vector<OwnershipRecord>> recorded = records();
  if (!recorded) return;
  const std::vector<OwnershipRecord> pending = pendingRestorationRecords(*recorded);
  // Nothing reads as ours any more, so the records are dropped without asking for authorization or
  // the lock.
  if (pending.empty()) {
    removeSnapshot();
    return;
  }
  {
    const std::unique_ptr<SystemProxySession> locked = lockedSession();
    SystemProxySession& s = *locked;
    for (const OwnershipRecord& p : pending) {
      if (!HasService(s, p.id)) Fail("PROXY_CONFLICT");
      // pending was worked out without the lock. Settings that moved in the meantime would be
      // overwritten from stale values, so the restore stops before its commit and the file stays.
      if (configuration(s, p.id) != p.before) Fail("PROXY_CONFLICT");
      if (!s.write(p.id, p.applied)) Fail("PROXY_WRITE");
    }
    if (!s.commit() || !s.apply()) Fail("PROXY_WRITE");
    verify(pending, true);  // a failure keeps the file
  }
  // Comes last, after the session has ended and the result was verified; any failure above leaves
  // the records for another try.
  removeSnapshot();
}

bool SystemProxyEngine::validBypass(const std::vector<std::string>& bypass) {
  if (bypass.size() > 256) return false;
  return std::all_of(bypass.begin(), bypass.end(), [](const std::string& s) {
    return !s.empty() && s.size() <= 255 && s.find('\0') == std::string::npos;
  });
}

// Asking has a side effect: once no record has anything left to give back, the file is removed and
// later calls answer false at once.
bool SystemProxyEngine::recoveryRequired() {
  const std::optional<std::vector<OwnershipRecord>> recorded = records();
  if (!recorded) return false;
  if (!pendingRestorationRecords(*recorded).empty()) return true;
  removeSnapshot();
  return false;
}

}  // namespace kalvento
