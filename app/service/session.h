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

 private:
  CredentialStore& store_;
};

// The session side of the service client: sign-in, the single-flight token
// refresh with its guard against a refresh whose outcome is unknown, restore
// at start and sign-out. Every step is fenced to the session generation it
// started in.
class KalventoSession : public QObject {
  Q_OBJECT

 public:
  KalventoSession(KalventoApiClient& api, KalventoSessionStore& store, QObject* parent = nullptr);
  ~KalventoSession() override;

  QCoro::Task<QJsonObject> login(QString email, QString otp, QString password, bool remember);
  QCoro::Task<void> logout();
  QCoro::Task<bool> restoreSession();
  QCoro::Task<QJsonObject> getAccount();
  // A bearer request: refreshes once when there is no access token, and
  // once more (then retries once) when the service answers 401.
  QCoro::Task<QJsonObject> authenticatedJson(QString method, QString path, KalventoApiClient::SendOptions options = {});

  bool hasAccessToken() const { return access_.has_value(); }
  bool remembered() const { return remembered_; }
  bool refreshUncertain() const { return refreshUncertain_; }
  std::optional<QJsonObject> accountSnapshot() const { return account_; }

 private:
  struct Flight;
  qint64 beginSession();
  void fence(qint64 g) const;
  QCoro::Task<void> storage(qint64 g, std::function<QCoro::Task<void>()> action);
  QCoro::Task<void> acceptTokens(QJsonObject session, qint64 g, bool remember);
  QCoro::Task<void> saveSnapshot(qint64 g, QString token, bool uncertain);
  QCoro::Task<bool> loadStoredSession(qint64 g);
  QCoro::Task<void> refreshSingleFlight(qint64 g);
  QCoro::Task<void> performRefresh(qint64 g);
  QCoro::Task<QJsonObject> sessionPost(QString path, qint64 g, QJsonObject body,
                                       std::function<QCoro::Task<void>()> beforeSend = {},
                                       std::function<void()> onSent = {});
  QCoro::Task<void> invalidateOnRejection(qint64 g, KalventoApiException e);

  KalventoApiClient& api_;
  KalventoSessionStore& store_;
  std::optional<QString> access_;
  std::optional<QString> refresh_;
  bool remembered_ = false;
  bool refreshUncertain_ = false;
  std::optional<QJsonObject> account_;
  bool storedPending_ = true;
  std::shared_ptr<Flight> refreshFlight_;
  QFuture<void> storageTail_;
};

}  // namespace kalvento
