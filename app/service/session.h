#pragma once

#include <QFuture>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QCoroTask>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "common/credential_store.h"
#include "service/api_client.h"
#include "service/single_flight.h"

namespace kalvento {

// The account stored beside the refresh token, and whether a refresh was
// sent whose answer never came.
struct AccountSnapshot {
  std::optional<QJsonObject> account;
  bool refreshUncertain = false;
};

// The remembered session in the desktop's secret store: the refresh token
// and an account snapshot bound to it by the token's SHA-256. The access
// token is never stored. Anything read back is bounded before it is used.
class KalventoSessionStore {
 public:
  static constexpr qsizetype kMaxTokenBytes = 4 * 1024;
  static constexpr qsizetype kMaxSnapshotBytes = 64 * 1024;
  static inline const QString kTokenItem = QStringLiteral("client-v1-refresh-token");
  static inline const QString kSnapshotItem = QStringLiteral("client-v1-account-snapshot");

  explicit KalventoSessionStore(CredentialStore& store) : store_(store) {}
  QCoro::Task<std::optional<QString>> readRefreshToken();
  QCoro::Task<void> writeRefreshToken(QString token);
  QCoro::Task<std::optional<AccountSnapshot>> readAccountSnapshot(QString refreshToken);
  QCoro::Task<void> writeAccountSnapshot(QString refreshToken, AccountSnapshot snapshot);
  QCoro::Task<void> clear();
  // Both items removed by the last clear, or both found missing when the
  // token was read, and nothing written since: a clear would change nothing.
  bool knownClear() const { return knownClear_; }

 private:
  CredentialStore& store_;
  bool knownClear_ = false;
};

// Keychain operations strictly one after another in call order, whatever
// became of the one before; each bound to the session generation it was
// queued in: a step whose session has gone fails SESSION_CHANGED without
// running, and so does one during which the session moved on.
class KeychainQueue {
 public:
  explicit KeychainQueue(std::function<qint64()> generation) : generation_(std::move(generation)) {}
  QCoro::Task<void> run(qint64 g, std::function<QCoro::Task<void>()> action);

 private:
  std::function<qint64()> generation_;
  QFuture<void> tail_;
};

// The offline verdict on a restore: the service gave no usable answer for a
// remembered session, so the app may go on with the stored account.
class KalventoRestoreUnavailable : public KalventoApiException {
 public:
  KalventoRestoreUnavailable(const KalventoApiException& cause, std::optional<QJsonObject> account, bool canRetry)
      : KalventoApiException(cause.code(), cause.message(), cause.status),
        accountSnapshot(std::move(account)),
        canRetryRestore(canRetry) {}
  std::optional<QJsonObject> accountSnapshot;
  bool canRetryRestore = false;
};

// The session side of the service client: sign-in, the single-flight token
// refresh with its guard against a refresh whose outcome is unknown, restore
// at start and sign-out. Every step is fenced to the session generation it
// started in.
class KalventoSession : public QObject {
  Q_OBJECT

 public:
  // Limits of a pinned-root POST: the race for its root, then the POST.
  static constexpr std::chrono::milliseconds kRaceLimit{12'000};
  static constexpr std::chrono::milliseconds kPostLimit{20'000};

  KalventoSession(KalventoApiClient& api, KalventoSessionStore& store, QObject* parent = nullptr);
  ~KalventoSession() override;

  QCoro::Task<QJsonObject> login(QString email, QString otp, QString password, bool remember);
  QCoro::Task<void> logout();
  QCoro::Task<bool> restoreSession();
  QCoro::Task<QJsonObject> getAccount();
  // The service answers with new tokens, which replace the old ones.
  QCoro::Task<void> changePassword(QString confirmation, QString currentPassword, QString newPassword);
  // A bearer request: refreshes once when there is no access token, and
  // once more (then retries once) when the service answers 401.
  QCoro::Task<QJsonObject> authenticatedJson(QString method, QString path, KalventoApiClient::SendOptions options = {});
  // The same for the text download of the subscription configuration.
  QCoro::Task<KalventoTextResponse> authenticatedText(QString path, KalventoApiClient::SendOptions options,
                                                      QStringList allowedOrigins, qint64 maxBytes);

  // The line's operations: the plan, the subscription metadata and the
  // configuration text (from a subscription root, or the current API root).
  QCoro::Task<QJsonObject> getPlanPayload(std::optional<QString> traceId);
  QCoro::Task<QJsonObject> getSubscriptionPayload(std::optional<QString> traceId);
  QCoro::Task<KalventoTextResponse> getSubscriptionConfig(std::optional<QString> root, std::optional<QString> traceId,
                                                          QStringList allowedOrigins, qint64 maxBytes);

  // Cancels the sign-in and refresh requests in flight (the client goes).
  void close() { cancelSessionRequests(); }

  // The offline verdict for a failure, or none when the failure stands.
  std::optional<KalventoRestoreUnavailable> restoreUnavailable(const KalventoApiException& e) const;

  bool hasAccessToken() const { return access_.has_value(); }
  bool remembered() const { return remembered_; }
  bool refreshUncertain() const { return refreshUncertain_; }
  std::optional<QJsonObject> accountSnapshot() const { return account_; }

 private:
  qint64 beginSession();
  void cancelSessionRequests();
  void fence(qint64 g) const;
  QCoro::Task<void> storage(qint64 g, std::function<QCoro::Task<void>()> action);
  QCoro::Task<void> acceptTokens(QJsonObject session, qint64 g, bool remember);
  QCoro::Task<void> clearForSignIn(qint64 g, std::shared_ptr<Flight<bool>> cleared);
  QCoro::Task<void> saveSnapshot(qint64 g, QString token, bool uncertain);
  QCoro::Task<bool> loadStoredSession(qint64 g);
  QCoro::Task<void> refreshSingleFlight(qint64 g);
  QCoro::Task<void> performRefresh(qint64 g);
  QCoro::Task<QJsonObject> sessionPost(QString path, qint64 g, QJsonObject body,
                                       std::function<QCoro::Task<void>()> beforeSend = {},
                                       std::function<void()> onSent = {});
  QCoro::Task<void> invalidateOnRejection(qint64 g, KalventoApiException e);
  template <class T>
  QCoro::Task<T> authenticated(std::function<QCoro::Task<T>(KalventoApiClient::SendOptions)> send,
                               KalventoApiClient::SendOptions options);

  KalventoApiClient& api_;
  KalventoSessionStore& store_;
  std::optional<QString> access_;
  std::optional<QString> refresh_;
  bool remembered_ = false;
  bool refreshUncertain_ = false;
  std::optional<QJsonObject> account_;
  bool storedPending_ = true;
  std::shared_ptr<Flight<bool>> refreshFlight_;
  KeychainQueue keychain_;
  QList<CancelHandle> sessionRequests_;
};

}  // namespace kalvento
