#pragma once

// The host's "com.kalvento.macos.divid1/tun" channel: "status" and
// "authorize" of the privileged installation. The work, file hashing
// included, runs on the channel's own thread, one request at a time; the
// answer comes back on the caller's.

#include <QCoroTask>
#include <QString>
#include <QThreadPool>
#include <memory>

#include "models/record.h"

namespace kalvento {

class KalventoPrivilegedSupport;

class KalventoTunAuthorization {
 public:
  explicit KalventoTunAuthorization(std::shared_ptr<KalventoPrivilegedSupport> support);
  ~KalventoTunAuthorization();
  // Arguments are not used. Throws ChannelError (code only) or ChannelNotImplemented.
  QCoro::Task<Json> perform(QString method);

 private:
  std::shared_ptr<KalventoPrivilegedSupport> support_;
  QThreadPool queue_;
};

}  // namespace kalvento
