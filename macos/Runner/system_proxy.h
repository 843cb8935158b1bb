#pragma once

// Switching the system proxy to the local core and back, with ownership
// records: before a switch, every taken service's settings are recorded with
// what was written, so that a restore gives back only the groups of keys that
// still read as we wrote them. The records live in a file that survives a
// crash; the next start asks whether they still wait.

#include <QString>
#include <QCoroTask>
#include <QThreadPool>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/record.h"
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

// The launcher's route (the privileged support): whether it is installed and
// intact, and one action run through it (its trimmed output; failures throw
// KalventoProxyFailure with the launcher's code).
class PrivilegedProxyRoute {
 public:
  virtual ~PrivilegedProxyRoute() = default;
  virtual bool authorized() = 0;
  virtual std::string run(const std::string& action, const std::vector<std::string>& arguments) = 0;
};

class KalventoSystemProxy {
 public:
  struct Options {
    std::shared_ptr<macos::SystemProxyStore> store;
    std::filesystem::path snapshot;                 // the ownership file
    std::function<QString()> runningIdentity;       // read on the main thread
    std::shared_ptr<PrivilegedProxyRoute> privileged;  // none: always in process
  };
  explicit KalventoSystemProxy(Options options);
  ~KalventoSystemProxy();

  // The channel's entry: the work runs on the proxy's own thread, one call at
  // a time; the reply or the ChannelError comes back on the caller's.
  QCoro::Task<Json> perform(QString method, Json arguments);

  // The work itself, on any one thread at a time. Throws KalventoProxyFailure;
  // a storage fault throws std::filesystem::filesystem_error or StorageFault.
  Json call(const std::string& identity, const std::string& method, const Json& arguments);
  void start(int port, const std::vector<std::string>& bypass);
  void restore();
  bool recoveryRequired();
  std::optional<std::vector<OwnershipRecord>> records();
  void save(const std::vector<OwnershipRecord>& records);
  // The ownership file's default place: <data home>/com.kalvento.macos.divid1/.
  static std::filesystem::path defaultSnapshotPath();

 private:
  void authorize();
  std::unique_ptr<macos::SystemProxySession> session(const char* name);
  // The authorized session, locked: "PROXY_BUSY" when another writer holds it.
  std::unique_ptr<macos::SystemProxySession> lockedSession();
  ProxyConfig configuration(macos::SystemProxySession& s, const std::string& id);
  void verify(const std::vector<OwnershipRecord>& records, bool applied);
  std::vector<OwnershipRecord> pendingRestorationRecords(const std::vector<OwnershipRecord>& records);
  void removeSnapshot();

  Options options_;
  QThreadPool queue_;
};

// A fault of the ownership file that is not a bad record: answered "PROXY_STORAGE".
struct StorageFault : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace kalvento
