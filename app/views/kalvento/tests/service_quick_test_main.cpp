// Qt Quick Tests of the service screens: the pages over a fake service whose
// auth state the tests set, on the software renderer with pinned fonts.
#include <QDir>
#include <QJsonObject>
#include <QQmlContext>
#include <QQmlEngine>
#include <QtQuickTest>

#include "l10n/localizations.h"
#include "service/auth_controller.h"
#include "state/app_state.h"
#include "state/settings_cells.h"
#include "views/kalvento/service_context.h"
#include "widgets/theme_singleton.h"

namespace {

using kalvento::KalventoAuthState;
using kalvento::KalventoAuthStatus;

class Repository : public kalvento::KalventoAuthRepository {
 public:
  QCoro::Task<std::optional<QJsonObject>> restoreSession() override {
    ++restores;
    co_return std::nullopt;
  }
  QCoro::Task<QJsonObject> getAccount() override { co_return QJsonObject{}; }
  QCoro::Task<QJsonObject> login(QString, QString, QString, bool) override {
    ++logins;
    throw kalvento::KalventoApiException("AUTH_INVALID_CREDENTIALS", "Wrong e-mail or password", 401, {}, true);
  }
  QCoro::Task<void> logout() override {
    ++logouts;
    co_return;
  }
  QCoro::Task<void> changePassword(QString, QString, QString) override { co_return; }
  int restores = 0, logins = 0, logouts = 0;
};

class Api : public kalvento::KalventoAccessApi {
 public:
  std::optional<int> selectedLoginEndpointNumber() const override { return pinned; }
  QCoro::Task<QStringList> getLoginEndpoints() override { co_return QStringList{"https://a.test", "https://b.test"}; }
  void selectLoginEndpoint(std::optional<QString> root) override {
    pinned = root ? std::optional<int>(*root == "https://a.test" ? 1 : 2) : std::nullopt;
  }
  QCoro::Task<QJsonObject> getRegistrationConfigPayload() override {
    co_return QJsonObject{{"enabled", true}, {"email_verification_required", true}, {"min_password_length", 8}};
  }
  QCoro::Task<QJsonObject> requestRegistrationEmailCode(QString) override { co_return QJsonObject{{"retry_after", 60}}; }
  QCoro::Task<QJsonObject> requestPasswordResetEmailCode(QString) override { co_return QJsonObject{{"retry_after", 60}}; }
  QCoro::Task<QJsonObject> registerAccount(QString, QString, QString, QString, QString) override {
    co_return QJsonObject{{"registered", true}};
  }
  QCoro::Task<QJsonObject> resetPassword(QString, QString, QString, QString) override {
    co_return QJsonObject{{"password_reset", true}};
  }
  std::optional<int> pinned;
};

// The auth state and counters as the tests see them.
class FakeService : public QObject {
  Q_OBJECT
 public:
  explicit FakeService(QObject* parent) : QObject(parent) {
    container_.notifier(kalvento::state::kalventoAuthRepositoryProvider)->setState(repo_);
    auto& ctx = kalvento::KalventoServiceContext::current();
    ctx.container = &container_;
    ctx.api = api_;
  }
  Q_INVOKABLE void setAuth(const QString& status, const QString& code = {}, const QString& message = {},
                           bool account = false, bool canRetry = false, bool retrying = false) {
    KalventoAuthState s;
    for (int i = 0; i < 9; ++i)
      if (kalvento::EnumInfo<KalventoAuthStatus>::kNames[i] == status.toStdString())
        s.status = static_cast<KalventoAuthStatus>(i);
    if (!code.isEmpty()) s.errorCode = code;
    if (!message.isEmpty()) s.errorMessage = message;
    if (account) s.account = QJsonObject{{"id", 1}, {"email", "u@example.test"}};
    s.canRetryRestore = canRetry;
    s.retryingRestore = retrying;
    container_.notifier(kalvento::state::kalventoAuthControllerProvider)->setState(s);
  }
  Q_INVOKABLE int restores() const { return repo_->restores; }
  Q_INVOKABLE int logouts() const { return repo_->logouts; }
  Q_INVOKABLE int logins() const { return repo_->logins; }
  // The theme as "mode,pureBlack,primaryColor"; pureBlack and the colour set apart.
  Q_INVOKABLE QString theme() const {
    const kalvento::ThemeProps t = container_.read(kalvento::state::themeSettingProvider);
    return kalvento::name(t.themeMode) + "," + (t.pureBlack ? "true" : "false") + "," +
           (t.primaryColor ? QString::number(*t.primaryColor, 16) : QStringLiteral("none"));
  }
  Q_INVOKABLE void setThemeExtras() {
    kalvento::ThemeProps t = container_.read(kalvento::state::themeSettingProvider);
    t.pureBlack = true;
    t.primaryColor = 0xFF112233u;
    container_.notifier(kalvento::state::themeSettingProvider)->setState(t);
  }
  Q_INVOKABLE void setCore(const QString& status) {
    const auto s = kalvento::enumByName<kalvento::CoreStatus>(status.toStdString());
    if (s) container_.notifier(kalvento::state::coreStatusProvider)->setState(*s);
  }
  Q_INVOKABLE void pin(int n) { api_->pinned = n > 0 ? std::optional<int>(n) : std::nullopt; }

 private:
  mutable kalvento::cells::Container container_;
  std::shared_ptr<Repository> repo_ = std::make_shared<Repository>();
  std::shared_ptr<Api> api_ = std::make_shared<Api>();
};

}  // namespace

class Setup : public QObject {
  Q_OBJECT
 public slots:
  void applicationAvailable() { kalvento::widgets::Theme::setDefaultMotionScale(0); }
  void qmlEngineAvailable(QQmlEngine* engine) {
    kalvento::AppLocalizationDelegate::install(engine);
    engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
    engine->rootContext()->setContextProperty(QStringLiteral("FakeService"), new FakeService(engine));
    const QString screens = qEnvironmentVariable("KALVENTO_SCREENS_DIR");
    if (!screens.isEmpty()) QDir().mkpath(screens);
    engine->rootContext()->setContextProperty(QStringLiteral("ScreensDir"), screens);
  }
};

QUICK_TEST_MAIN_WITH_SETUP(service, Setup)

#include "service_quick_test_main.moc"
