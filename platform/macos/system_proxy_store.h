#pragma once

// The computer's proxy settings per network service, as the switching code
// sees them: services with their enabled flag and interface type, and each
// service's proxies configuration as a map from key to value ("HTTPEnable",
// "HTTPProxy", "HTTPPort", ..., "ExceptionsList"). A session stages writes;
// nothing reaches the system before commit().

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kalvento::macos {

// A proxies configuration: an object of integers, texts and lists of texts.
using ProxyConfig = nlohmann::json;

inline constexpr char kInterfaceEthernet[] = "Ethernet";
inline constexpr char kInterfaceWiFi[] = "IEEE80211";

struct NetworkService {
  std::string id;
  bool enabled = false;
  std::string interface_type;  // empty: no interface
};

class SystemProxySession {
 public:
  virtual ~SystemProxySession() = default;
  // Taken without waiting; false when somebody else holds it. A session
  // ends unlocked.
  virtual bool lock() = 0;
  virtual void unlock() = 0;
  // None when the list cannot be read.
  virtual std::optional<std::vector<NetworkService>> services() = 0;
  // None when the service has no proxies entity (or is gone).
  virtual std::optional<ProxyConfig> configuration(const std::string& serviceId) = 0;
  virtual bool write(const std::string& serviceId, const ProxyConfig& config) = 0;
  virtual bool commit() = 0;
  virtual bool apply() = 0;
};

class SystemProxyStore {
 public:
  virtual ~SystemProxyStore() = default;
  // None when no session can be opened.
  virtual std::unique_ptr<SystemProxySession> open(const std::string& name) = 0;
  // Whether changing the settings needs an administrator right.
  virtual bool needsAuthorization() const = 0;
  // True when one setting stands for every "...Enable" key: they can only be
  // given back together.
  virtual bool enableKeysLinked() const { return false; }
};

// The desktop's proxy settings of GNOME (GSettings "org.gnome.system.proxy",
// dconf underneath) as one enabled Ethernet service. Writes are staged with
// delayed apply and reach dconf at commit; a lock file under the runtime
// directory keeps two writers apart.
class GnomeProxyStore : public SystemProxyStore {
 public:
  static constexpr char kServiceId[] = "org.gnome.system.proxy";
  // lockFile: empty for <runtime dir>/com.kalvento.macos.divid1.system-proxy.lock.
  explicit GnomeProxyStore(std::filesystem::path lockFile = {});
  std::unique_ptr<SystemProxySession> open(const std::string& name) override;
  bool needsAuthorization() const override { return false; }
  bool enableKeysLinked() const override { return true; }  // the one "mode" key
  // Whether the schema is installed at all.
  static bool available();

 private:
  std::filesystem::path lock_file_;
};

// Services and configurations in a JSON file, for tests and for machines
// without a desktop's settings: {"services": [{"id", "enabled", "type",
// "proxies": {...}}]}. Any step can be made to fail.
class FileProxyStore : public SystemProxyStore {
 public:
  enum class Step { open, lock, services, read, write, commit, apply };
  explicit FileProxyStore(std::filesystem::path file) : file_(std::move(file)) {}
  std::unique_ptr<SystemProxySession> open(const std::string& name) override;
  bool needsAuthorization() const override { return false; }

  void fail(Step step, bool failing = true) {
    if (failing)
      failing_.insert(step);
    else
      failing_.erase(step);
  }
  bool failing(Step step) const { return failing_.contains(step); }
  const std::filesystem::path& file() const { return file_; }
  // How many commits changed the file.
  int commits() const { return commits_; }
  void countCommit() { ++commits_; }

 private:
  std::filesystem::path file_;
  std::set<Step> failing_;
  int commits_ = 0;
};

}  // namespace kalvento::macos
