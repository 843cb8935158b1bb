#pragma once

// The session channel: the service session's refresh token and the account
// snapshot as two generic-password items, answered only to this app.

#include <QString>
#include <QCoroTask>
#include <QThreadPool>
#include <chrono>
#include <functional>
#include <memory>

#include <nlohmann/json.hpp>

#include "models/record.h"
#include "platform/macos/keychain.h"

namespace kalvento {

inline constexpr char kSessionChannel[] = "com.kalvento.macos.divid1/session";
inline constexpr char kKeychainService[] = "com.kalvento.macos.divid1.session";
inline constexpr char kRefreshTokenAccount[] = "client-v1-refresh-token";
inline constexpr char kAccountSnapshotAccount[] = "client-v1-account-snapshot";
// Larger stored data is refused, in both directions.
inline constexpr size_t kKeychainDataLimit = 64 * 1024;

class KalventoKeychain {
 public:
  struct Options {
    std::shared_ptr<macos::Keychain> store;
    std::function<QString()> runningIdentity;  // read on the caller's thread
    std::chrono::milliseconds limit{10'000};   // a call still pending then fails
  };
  explicit KalventoKeychain(Options options);
  ~KalventoKeychain();

  // Answers once: the reply, or a ChannelError ("KEYCHAIN_IDENTITY_MISMATCH",
  // "KEYCHAIN_INVALID_DATA", "KEYCHAIN_ERROR" with the store's code as
  // details), or ChannelNotImplemented for an unknown method.
  QCoro::Task<Json> handle(QString method, Json arguments);

 private:
  template <class R, class F>
  QCoro::Task<R> onWorker(F call);

  Options options_;
  QThreadPool worker_;
};

}  // namespace kalvento
