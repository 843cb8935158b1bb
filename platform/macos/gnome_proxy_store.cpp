/*
 * Presents GNOME's proxy settings as one network service whose configuration is an object of
 * Enable, host, port and exception keys. GnomeProxyStore::open checks for the schema and makes a
 * GnomeSession, which reads the keys through configuration. Its write compares the wanted object
 * with the current one and puts only the differences into delayed GSettings objects; commit then
 * applies them and waits for the sync. Five Enable keys share GNOME's single mode key, so enables
 * and writeMode translate between the two.
 */
#include <algorithm>
#include <array>
#include <charconv>

#include "platform/macos/glib_calls.h"
#include "platform/macos/lock_file.h"
#include "platform/macos/system_proxy_store.h"

namespace kalvento::macos {

namespace {

constexpr char kSchema[] = "org.gnome.system.proxy";
// The order matters: enables and writeMode address these by index, 0 to 2 for the servers, 3 for
// the configuration URL and 4 for discovery.
constexpr std::array<const char*, 5> kEnableKeys = {"HTTPEnable", "HTTPSEnable", "SOCKSEnable",
                                                    "ProxyAutoConfigEnable", "ProxyAutoDiscoveryEnable"};

// A host and port key pair of one child schema ("http", "https", "socks").
struct ServerKeys {
  const char* child;
  const char* host_key;  // "HTTPProxy"
  const char* port_key;  // "HTTPPort"
};
// The session's children_ runs parallel to this array: children_[i] is the child schema of
// kServers[i].
constexpr std::array<ServerKeys, 3> kServers = {{{"http", "HTTPProxy", "HTTPPort"},
                                                 {"https", "HTTPSProxy", "HTTPSPort"},
                                                 {"socks", "SOCKSProxy", "SOCKSPort"}}};

std::optional<int> Octet(std::string_view s) {
  int v = -1;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character that is no digit, so the end must be reached too:
  // "10a" is refused, as are "256", "0010" and an empty part.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty() || s.size() > 3 || v > 255) return std::nullopt;
  return v;
}

// Empty parts are kept ("10..1" gives three), and an empty text gives one empty part. The parts
// are views into s, which must outlive them.
std::vector<std::string_view> Split(std::string_view s, char c) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  // Runs one step past the last character, so the part after the last separator is added as well.
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == c) {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// GNOME matches addresses by CIDR only: "10.*" becomes "10.0.0.0/8".
std::string ToIgnoreHost(const std::string& entry) {
  const auto parts = Split(entry, '.');
  // Host names, full addresses and a lone "*" pass through unchanged.
  if (parts.size() < 2 || parts.size() > 4 || parts.back() != "*") return entry;
  std::string net;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (!Octet(parts[i])) return entry;
    net += std::string(parts[i]) + ".";
  }
  for (size_t i = parts.size() - 1; i < 4; ++i) net += i == 3 ? "0" : "0.";
  return net + "/" + std::to_string(8 * (parts.size() - 1));
}

// And back, so that what was written reads back as written.
std::string FromIgnoreHost(const std::string& entry) {
  const auto slash = entry.find('/');
  if (slash == std::string::npos) return entry;
  const std::string_view bits = std::string_view(entry).substr(slash + 1);
  const auto parts = Split(std::string_view(entry).substr(0, slash), '.');
  if (parts.size() != 4) return entry;
  // Only whole-octet prefixes have a "*" form; a "/12" stays as it is.
  size_t kept = bits == "8" ? 1 : bits == "16" ? 2 : bits == "24" ? 3 : 0;
  if (kept == 0) return entry;
  std::string out;
  for (size_t i = 0; i < 4; ++i) {
    const auto v = Octet(parts[i]);
    if (!v || (i >= kept && *v != 0)) return entry;
    if (i < kept) out += std::string(parts[i]) + ".";
  }
  return out + "*";
}

class GnomeSession : public SystemProxySession {
 public:
  // The schema must be installed before this runs. Root and children are separate GSettings
  // objects, so each is delayed, applied and released on its own.
  GnomeSession(const GioCalls& gio, std::filesystem::path lockFile) : gio_(gio), lock_file_(std::move(lockFile)) {
    root_ = gio_.settings_new(kSchema);
    gio_.settings_delay(root_);
    for (size_t i = 0; i < kServers.size(); ++i) {
      children_[i] = gio_.settings_get_child(root_, kServers[i].child);
      gio_.settings_delay(children_[i]);
    }
  }
  ~GnomeSession() override {
    // Unapplied changes are dropped with the objects.
    for (GSettings* c : children_) gio_.object_unref(c);
    gio_.object_unref(root_);
  }

  bool lock() override { return lock_.tryLock(lock_file_); }
  void unlock() override { lock_.unlock(); }

  std::optional<std::vector<NetworkService>> services() override {
    return std::vector<NetworkService>{{GnomeProxyStore::kServiceId, true, kInterfaceEthernet}};
  }

  // Holds only keys the user has set; one at its default is left out. That lets write tell an
  // unset key from one set to the default value, and reset it when the wanted object lacks it.
  std::optional<ProxyConfig> configuration(const std::string& id) override {
    if (id != GnomeProxyStore::kServiceId) return std::nullopt;
    ProxyConfig c = ProxyConfig::object();
    if (isSet(root_, "mode")) {
      for (const auto& [key, on] : enables(readString(root_, "mode"))) c[key] = on;
    }
    for (size_t i = 0; i < kServers.size(); ++i) {
      if (isSet(children_[i], "host")) c[kServers[i].host_key] = readString(children_[i], "host");
      if (isSet(children_[i], "port")) c[kServers[i].port_key] = gio_.settings_get_int(children_[i], "port");
    }
    if (isSet(root_, "autoconfig-url")) c["ProxyAutoConfigURLString"] = readString(root_, "autoconfig-url");
    if (isSet(root_, "ignore-hosts")) {
      ProxyConfig list = ProxyConfig::array();
      gchar** hosts = gio_.settings_get_strv(root_, "ignore-hosts");
      // The list ends with a null pointer and is the caller's to free, strings included.
      for (gchar** h = hosts; h && *h; ++h) list.push_back(FromIgnoreHost(*h));
      g_strfreev(hosts);
      c["ExceptionsList"] = std::move(list);
    }
    return c;
  }

  // All comparisons use one snapshot taken before the first change. A failure partway may leave
  // earlier keys pending in the delayed objects; they reach the store only if commit is called.
  bool write(const std::string& id, const ProxyConfig& config) override {
    if (id != GnomeProxyStore::kServiceId || !config.is_object()) return false;
    const std::optional<ProxyConfig> current = configuration(id);
    if (!current) return false;
    for (size_t i = 0; i < kServers.size(); ++i) {
      if (!writeString(children_[i], "host", config, *current, kServers[i].host_key)) return false;
      if (!writePort(children_[i], config, *current, kServers[i].port_key)) return false;
    }
    if (!writeString(root_, "autoconfig-url", config, *current, "ProxyAutoConfigURLString")) return false;
    if (!writeExceptions(config, *current)) return false;
    return writeMode(config, *current);
  }

  bool commit() override {
    // With nothing pending in any of the four objects, the wait for the sync is skipped.
    if (!gio_.settings_get_has_unapplied(root_) && !std::any_of(children_.begin(), children_.end(), [this](GSettings* c) {
          return gio_.settings_get_has_unapplied(c);
        }))
      return true;
    gio_.settings_apply(root_);
    for (GSettings* c : children_) gio_.settings_apply(c);
    // Waits until dconf has taken the writes.
    gio_.settings_sync();
    return true;
  }

  // Nothing is left to do here: commit has already applied the settings.
  bool apply() override { return true; }

 private:
  bool isSet(GSettings* s, const char* key) {
    // The user value is null when the key is at its default; otherwise it is a reference that must
    // be released.
    GVariant* v = gio_.settings_get_user_value(s, key);
    if (!v) return false;
    g_variant_unref(v);
    return true;
  }
  std::string readString(GSettings* s, const char* key) {
    gchar* v = gio_.settings_get_string(s, key);
    std::string out(v ? v : "");
    g_free(v);
    return out;
  }

  // The Enable keys the one mode key stands for.
  std::vector<std::pair<const char*, int>> enables(const std::string& mode) {
    const bool manual = mode == "manual";
    const bool automatic = mode == "auto";
    // "auto" stands for two Enable keys, and the URL decides which: with one set, the fourth is 1
    // and the fifth 0, without one the reverse. Modes other than "manual" and "auto" give five
    // zeros.
    const bool pac = automatic && !readString(root_, "autoconfig-url").empty();
    return {{kEnableKeys[0], manual}, {kEnableKeys[1], manual}, {kEnableKeys[2], manual},
            {kEnableKeys[3], pac}, {kEnableKeys[4], automatic && !pac}};
  }

  static bool unchanged(const ProxyConfig& config, const ProxyConfig& current, const char* key) {
    const auto a = config.find(key);
    const auto b = current.find(key);
    // Absent on both sides counts as unchanged, absent on one side as changed.
    if (a == config.end() || b == current.end()) return (a == config.end()) == (b == current.end());
    return *a == *b;
  }

  bool writeString(GSettings* s, const char* gkey, const ProxyConfig& config, const ProxyConfig& current,
                          const char* key) {
    // Tested before writability, so a key locked by the administrator fails the write only if it
    // would have to change.
    if (unchanged(config, current, key)) return true;
    if (!gio_.settings_is_writable(s, gkey)) return false;
    const auto v = config.find(key);
    if (v == config.end()) {
      gio_.settings_reset(s, gkey);
      return true;
    }
    return v->is_string() && gio_.settings_set_string(s, gkey, v->get<std::string>().c_str());
  }

  bool writePort(GSettings* s, const ProxyConfig& config, const ProxyConfig& current, const char* key) {
    if (unchanged(config, current, key)) return true;
    if (!gio_.settings_is_writable(s, "port")) return false;
    const auto v = config.find(key);
    if (v == config.end()) {
      gio_.settings_reset(s, "port");
      return true;
    }
    // The range is checked on the wide type before narrowing to int: 4294967376 would otherwise
    // turn into port 80.
    if (!v->is_number_integer() || v->get<long long>() < 0 || v->get<long long>() > 65535) return false;
    return gio_.settings_set_int(s, "port", v->get<int>());
  }

  bool writeExceptions(const ProxyConfig& config, const ProxyConfig& current) {
    const char* key = "ExceptionsList";
    if (unchanged(config, current, key)) return true;
    if (!gio_.settings_is_writable(root_, "ignore-hosts")) return false;
    const auto v = config.find(key);
    if (v == config.end()) {
      gio_.settings_reset(root_, "ignore-hosts");
      return true;
    }
    if (!v->is_array()) return false;
    std::vector<std::string> hosts;
    for (const auto& e : *v) {
      if (!e.is_string()) return false;
      hosts.push_back(ToIgnoreHost(e.get<std::string>()));
    }
    // Collected only once hosts is complete: a growing vector may move its strings and leave these
    // pointers dangling. GSettings expects the closing null.
    std::vector<const gchar*> strv;
    for (const auto& h : hosts) strv.push_back(h.c_str());
    strv.push_back(nullptr);
    return gio_.settings_set_strv(root_, "ignore-hosts", strv.data());
  }

  // The mode is written only when the Enable keys agree on one: a mix (some
  // groups given back, some kept as somebody set them) leaves it as it is.
  bool writeMode(const ProxyConfig& config, const ProxyConfig& current) {
    bool same = true, any = false;
    std::array<std::optional<int>, 5> on;
    for (size_t i = 0; i < kEnableKeys.size(); ++i) {
      same = same && unchanged(config, current, kEnableKeys[i]);
      const auto v = config.find(kEnableKeys[i]);
      // Any non-zero integer counts as 1. A value of another type leaves on[i] empty but still
      // counts as present in any.
      if (v != config.end() && v->is_number_integer()) on[i] = v->get<int>() != 0;
      any = any || v != config.end();
    }
    if (same) return true;
    if (!gio_.settings_is_writable(root_, "mode")) return false;
    if (!any) {
      gio_.settings_reset(root_, "mode");
      return true;
    }
    // False for 0 and for 1 alike when the key is absent or no integer, so such a key keeps every
    // mode below from matching.
    const auto is = [&](size_t i, int v) { return on[i] && *on[i] == v; };
    const char* mode = nullptr;
    if (is(0, 1) && is(1, 1) && is(2, 1) && is(3, 0) && is(4, 0))
      mode = "manual";
    else if (is(0, 0) && is(1, 0) && is(2, 0) && is(3, 0) && is(4, 0))
      mode = "none";
    else if (is(0, 0) && is(1, 0) && is(2, 0) && ((is(3, 1) && is(4, 0)) || (is(3, 0) && is(4, 1))))
      mode = "auto";
    // For example, HTTPEnable 1 with HTTPSEnable 0 fits no mode; the write still succeeds and the
    // stored mode stays.
    if (!mode) return true;
    return gio_.settings_set_string(root_, "mode", mode);
  }

  const GioCalls& gio_;
  std::filesystem::path lock_file_;
  GSettings* root_ = nullptr;
  std::array<GSettings*, 3> children_{};
  LockFile lock_;
};

}  // namespace

GnomeProxyStore::GnomeProxyStore(std::filesystem::path lockFile) : lock_file_(std::move(lockFile)) {
  // Without a given path, sessions of the same user share one lock file in that user's runtime
  // directory.
  if (lock_file_.empty())
    lock_file_ = std::filesystem::path(g_get_user_runtime_dir()) / "com.kalvento.macos.divid1.system-proxy.lock";
}

bool GnomeProxyStore::available() {
  const GioCalls* gio = gioCalls();
  if (!gio) return false;
  GSettingsSchemaSource* source = gio->settings_schema_source_get_default();
  if (!source) return false;
  // TRUE also searches the parent sources. The schema found is a reference to release, while the
  // default source is not the caller's to release.
  GSettingsSchema* schema = gio->settings_schema_source_lookup(source, kSchema, TRUE);
  if (!schema) return false;
  gio->settings_schema_unref(schema);
  return true;
}

std::unique_ptr<SystemProxySession> GnomeProxyStore::open(const std::string&) {
  // Without the schema GSettings would abort the process.
  if (!available()) return nullptr;
  // gioCalls cannot be null here: available has just found the table, and the lookup's result does
  // not change.
  return std::make_unique<GnomeSession>(*gioCalls(), lock_file_);
}

}  // namespace kalvento::macos
