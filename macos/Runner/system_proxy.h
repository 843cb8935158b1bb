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
#include "system_proxy_engine.h"

namespace kalvento {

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

  // The work itself, on any one thread at a time (see SystemProxyEngine).
  Json call(const std::string& identity, const std::string& method, const Json& arguments);
  void start(int port, const std::vector<std::string>& bypass) { engine_.start(port, bypass); }
  void restore() { engine_.restore(); }
  bool recoveryRequired() { return engine_.recoveryRequired(); }
  std::optional<std::vector<OwnershipRecord>> records() { return engine_.records(); }
  void save(const std::vector<OwnershipRecord>& records) { engine_.save(records); }
  // The ownership file's default place: <data home>/com.kalvento.macos.divid1/.
  static std::filesystem::path defaultSnapshotPath();

 private:
  Options options_;
  SystemProxyEngine engine_;
  QThreadPool queue_;
};

}  // namespace kalvento
