#pragma once

// The host's "com.kalvento.macos.divid1/network-service" channel: registers
// the network daemon (its executable, manifest and systemd unit, installed
// after one administrator prompt), reports its registration, and asks the
// running daemon for health and a TUN probe. The host trusts only the daemon
// whose digest was fixed into it at build time, and only a server that runs
// as root; a whole exchange has 3 seconds and gives exactly one answer.

#include <QCoroTask>
#include <QString>
#include <QThreadPool>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "models/record.h"
#include "platform/macos/admin_runner.h"
#include "platform/macos/code_identity.h"

namespace kalvento {

// The registration script: $1 the daemon's directory, $2 the directory above
// it, $3 the bundle's daemon, $4 its digest, $5 the manifest, $6 the unit
// file's path, $7 its text, $8 "start" to enable and start the unit through
// the running systemd, else it is enabled in the tree at $9 (systemctl --root).
extern const char kServiceRegisterScript[];
// The approval: $1 the unit's name, enabled and started ($2 "start") or
// enabled in the tree at $3.
extern const char kServiceApproveScript[];
// $1 the daemon's directory, $2 the unit file, $3 "stop" to stop and disable
// it first, else it is disabled in the tree at $4.
extern const char kServiceUnregisterScript[];

class KalventoNetworkService {
 public:
  struct Options {
    std::filesystem::path bundle;  // holds KalventoNetworkService; empty: beside this executable
    std::string trustedDigest;     // the daemon's digest fixed at build
    std::shared_ptr<macos::AdminRunner> admin;  // none: pkexec
    std::function<std::optional<macos::ClientDigests>()> clientHash;  // unset: this process
    bool startUnit = true;  // tests enable the unit in the test prefix's tree, systemd not running
    std::chrono::milliseconds limit{3000};
  };
  explicit KalventoNetworkService(Options options);
  ~KalventoNetworkService();

  // Throws ChannelError (code only) or ChannelNotImplemented.
  QCoro::Task<Json> perform(QString method);
  // The same, blocking; failures throw KalventoProxyFailure with the code, an
  // unknown method "NOT_IMPLEMENTED".
  Json call(const std::string& method);
  // "missing" (nothing installed; "notFound" when the bundle has no daemon
  // either); once installed "enabled" when systemd has the unit enabled,
  // "approvalRequired" when it does not, "unsupported" when systemctl cannot run.
  std::string registration() const;
  // The daemon in the bundle is the trusted build.
  bool trusted();

 private:
  Json exchange(const std::string& method);
  Options options_;
  QThreadPool queue_;
};

}  // namespace kalvento
