#pragma once

// The system-proxy switch itself, without Qt: the host runs it on its proxy
// thread and the launcher runs it as root on its own store. Before a switch,
// every taken service's settings are recorded with what was written, so that
// a restore gives back only the groups of keys that still read as we wrote
// them. The records live in a file that survives a crash.

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/macos/system_proxy_store.h"

namespace kalvento {

using macos::ProxyConfig;

inline constexpr char kAppIdentity[] = "com.kalvento.macos.divid1";
inline constexpr char kProxySessionName[] = "Tellurio网络代理";
inline constexpr char kProxyCheckSessionName[] = "Tellurio网络代理核验";
inline constexpr size_t kOwnershipFileLimit = 1 << 20;

struct KalventoProxyFailure : std::runtime_error {
  explicit KalventoProxyFailure(std::string c) : std::runtime_error(c), code(std::move(c)) {}
  std::string code;
};

[[noreturn]] inline void FailProxy(const char* code) { throw KalventoProxyFailure(code); }

struct OwnershipRecord {
  std::string id;
  ProxyConfig before;
  ProxyConfig applied;
};

namespace KalventoProxyOwnership {
// The six groups of keys, each given back only as a whole.
const std::vector<std::vector<std::string>>& groups();
ProxyConfig desired(const ProxyConfig& configuration, int port, const std::vector<std::string>& bypass);
// What a restore writes: current, with every group that still reads as
// applied set back to before (a key before lacked is removed). With linked
// Enable keys (one setting behind them all), those keys go back only when
// every group holding one is owned.
ProxyConfig restore(const ProxyConfig& current, const ProxyConfig& before, const ProxyConfig& applied,
                    bool linkedEnables = false);
}  // namespace KalventoProxyOwnership

// A fault of the ownership file that is not a bad record: answered "PROXY_STORAGE".
struct StorageFault : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class SystemProxyEngine {
 public:
  SystemProxyEngine(std::shared_ptr<macos::SystemProxyStore> store, std::filesystem::path snapshot)
      : store_(std::move(store)), snapshot_(std::move(snapshot)) {}

  // Throw KalventoProxyFailure; a storage fault throws
  // std::filesystem::filesystem_error or StorageFault.
  void start(int port, const std::vector<std::string>& bypass);
  void restore();
  bool recoveryRequired();
  // At most 256 entries, each 1 to 255 bytes without a NUL.
  static bool validBypass(const std::vector<std::string>& bypass);
  std::optional<std::vector<OwnershipRecord>> records();
  void save(const std::vector<OwnershipRecord>& records);

 private:
  void authorize();
  std::unique_ptr<macos::SystemProxySession> session(const char* name);
  // The authorized session, locked: "PROXY_BUSY" when another writer holds it.
  std::unique_ptr<macos::SystemProxySession> lockedSession();
  ProxyConfig configuration(macos::SystemProxySession& s, const std::string& id);
  void verify(const std::vector<OwnershipRecord>& records, bool applied);
  std::vector<OwnershipRecord> pendingRestorationRecords(const std::vector<OwnershipRecord>& records);
  void removeSnapshot();

  std::shared_ptr<macos::SystemProxyStore> store_;
  std::filesystem::path snapshot_;
};

}  // namespace kalvento
