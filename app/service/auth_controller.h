#pragma once

// The app-wide sign-in state and the controller that moves it: restore at
// start, sign-in, sign-out behind the logout safety, account refresh, and
// what a protected request reports about the session. Exposed as cells like
// the rest of the app state.

#include <QJsonObject>
#include <QString>
#include <QCoroTask>
#include <array>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "common/app_error.h"
#include "models/record.h"
#include "service/api_client.h"
#include "service/session.h"
#include "service/single_flight.h"
#include "state/app_state.h"
#include "state/cells.h"

namespace kalvento {

enum class KalventoAuthStatus {
  unknown,
  restoring,
  authenticating,
  active,
  offline,
  signedOut,
  sessionExpired,
  suspended,
  error
};

template <>
struct EnumInfo<KalventoAuthStatus> {
  static constexpr std::string_view kName = "KalventoAuthStatus";
  static constexpr std::array kNames = {
      std::string_view("unknown"),   std::string_view("restoring"),      std::string_view("authenticating"),
      std::string_view("active"),    std::string_view("offline"),        std::string_view("signedOut"),
      std::string_view("sessionExpired"), std::string_view("suspended"), std::string_view("error")};
};

struct KalventoAuthState {
  KalventoAuthStatus status = KalventoAuthStatus::unknown;
  std::optional<QJsonObject> account;
  std::optional<QString> errorCode;
  std::optional<QString> errorMessage;
  bool canRetryRestore = false;  // offline only
  bool retryingRestore = false;  // offline only

  // What copyWith changes; canRetryRestore is always carried over.
  struct Changes {
    std::optional<KalventoAuthStatus> status;
    std::optional<QJsonObject> account;
    bool clearAccount = false;
    std::optional<QString> errorCode;
    std::optional<QString> errorMessage;
    bool clearError = false;
    std::optional<bool> retryingRestore;

    Changes& withStatus(KalventoAuthStatus v) { status = v; return *this; }
    Changes& withAccount(QJsonObject v) { account = std::move(v); return *this; }
    Changes& withoutAccount() { clearAccount = true; return *this; }
    Changes& withError(QString code, QString message) {
      errorCode = std::move(code);
      errorMessage = std::move(message);
      return *this;
    }
    Changes& withoutError() { clearError = true; return *this; }
    Changes& retrying(bool v) { retryingRestore = v; return *this; }
  };
  KalventoAuthState copyWith(const Changes& c) const;
  bool operator==(const KalventoAuthState&) const = default;
};

// The failure of one step of the logout safety: its code and message.
class KalventoLogoutSafetyException : public AppError {
 public:
  using AppError::AppError;
};

// Makes sure a sign-out never leaves the machine routed through a proxy the
// user can no longer control.
class KalventoLogoutSafety {
 public:
  virtual ~KalventoLogoutSafety() = default;
  virtual QCoro::Task<void> prepareForLogout() = 0;
};

// The four steps, supplied by the layers that own the connection, the system
// proxy and the account's line; the first that fails ends it.
class DefaultKalventoLogoutSafety : public KalventoLogoutSafety {
 public:
  struct Steps {
    std::function<QCoro::Task<void>()> stopConnection;
    std::function<bool()> connectionStopped;  // no running time left
    std::function<QCoro::Task<bool>()> restoreSystemProxy;
    std::function<QCoro::Task<void>()> deactivateAccountLine;
  };
  explicit DefaultKalventoLogoutSafety(Steps steps) : steps_(std::move(steps)) {}
  QCoro::Task<void> prepareForLogout() override;

 private:
  Steps steps_;
};

// What the controller asks of the session.
class KalventoAuthRepository {
 public:
  virtual ~KalventoAuthRepository() = default;
  // The account of a usable session, or none when there is none to restore.
  // Throws KalventoRestoreUnavailable when the service could not be reached
  // for a remembered session.
  virtual QCoro::Task<std::optional<QJsonObject>> restoreSession() = 0;
  virtual QCoro::Task<QJsonObject> getAccount() = 0;
  virtual QCoro::Task<QJsonObject> login(QString email, QString otp, QString password, bool remember) = 0;
  virtual QCoro::Task<void> logout() = 0;
  virtual QCoro::Task<void> changePassword(QString confirmation, QString currentPassword, QString newPassword) = 0;
};

class ApiKalventoAuthRepository : public KalventoAuthRepository {
 public:
  explicit ApiKalventoAuthRepository(KalventoSession& session) : session_(session) {}
  QCoro::Task<std::optional<QJsonObject>> restoreSession() override;
  QCoro::Task<QJsonObject> getAccount() override;
  QCoro::Task<QJsonObject> login(QString email, QString otp, QString password, bool remember) override;
  QCoro::Task<void> logout() override;
  QCoro::Task<void> changePassword(QString confirmation, QString currentPassword, QString newPassword) override;

 private:
  KalventoSession& session_;
};

class KalventoAuthController : public cells::Notifier<KalventoAuthState>,
                               public std::enable_shared_from_this<KalventoAuthController> {
 public:
  KalventoAuthState build(cells::Ref& ref) override;

  QCoro::Task<void> restore();
  // True when signed in.
  QCoro::Task<bool> login(QString email, QString otp, QString password, bool remember);
  // True when signed out.
  QCoro::Task<bool> logout();
  // True when the account was replaced.
  QCoro::Task<bool> refreshAccount();
  // Moves on with every sign-in, sign-out and restore; a screen compares it
  // around its own awaits.
  quint64 identityGeneration() const { return identity_; }
  void handleProtectedResourceFailure(const KalventoApiException& e);

 private:
  quint64 beginIdentityOperation();
  bool current(quint64 op) const { return mounted() && identity_ == op; }
  std::shared_ptr<KalventoAuthRepository> repository() const;
  std::shared_ptr<KalventoLogoutSafety> logoutSafety() const;
  QCoro::Task<void> runRestore(quint64 op);
  QCoro::Task<bool> runLogout(quint64 op);
  QCoro::Task<bool> runRefresh(quint64 op);

  quint64 identity_ = 0;
  std::shared_ptr<Flight<bool>> restoring_, refreshing_, signingOut_;
};

// The state of a failed sign-in, restore or protected request.
KalventoAuthState kalventoErrorState(const KalventoApiException& e, bool duringLogin = false);

namespace state {
// Filled by the layer that builds the session and the logout steps; tests
// put their own.
inline const NotifierCell<Slot<std::shared_ptr<KalventoAuthRepository>>> kalventoAuthRepositoryProvider(
    "kalventoAuthRepositoryProvider");
inline const NotifierCell<Slot<std::shared_ptr<KalventoLogoutSafety>>> kalventoLogoutSafetyProvider(
    "kalventoLogoutSafetyProvider");
inline const NotifierCell<KalventoAuthController> kalventoAuthControllerProvider("kalventoAuthControllerProvider");
}  // namespace state

}  // namespace kalvento
