/*
 * Supplies the real implementations behind the service context: an access API that forwards to the
 * API client, an opener that uses the desktop's URL handler, and the platform's name chosen at
 * compile time. The two make functions just build objects; putting them into the context is left
 * to the caller. The context itself is one shared object, and it creates its delay tester on
 * demand.
 */
#include "views/kalvento/service_context.h"

#include <QDesktopServices>

#include "service/api_client.h"
#include "views/kalvento/delay_tests.h"

namespace kalvento {

namespace {
// Keeps a reference to the client and does not own it, so the client must outlive this object and
// any shared_ptr to it.
class ClientAccessApi final : public KalventoAccessApi {
 public:
  explicit ClientAccessApi(KalventoApiClient& client) : client_(client) {}
  std::optional<int> selectedLoginEndpointNumber() const override { return client_.selectedLoginEndpointNumber(); }
  QCoro::Task<QStringList> getLoginEndpoints() override { return client_.getLoginEndpoints(); }
  void selectLoginEndpoint(std::optional<QString> root) override { client_.selectLoginEndpoint(std::move(root)); }
  QCoro::Task<QJsonObject> getRegistrationConfigPayload() override { return client_.getRegistrationConfigPayload(); }
  QCoro::Task<QJsonObject> requestRegistrationEmailCode(QString email) override {
    return client_.requestRegistrationEmailCode(std::move(email));
  }
  QCoro::Task<QJsonObject> requestPasswordResetEmailCode(QString email) override {
    return client_.requestPasswordResetEmailCode(std::move(email));
  }
  QCoro::Task<QJsonObject> registerAccount(QString confirmation, QString email, QString inviteCode, QString password,
                                           QString verificationCode) override {
    return client_.registerAccount(std::move(confirmation), std::move(email), std::move(inviteCode),
                                   std::move(password), std::move(verificationCode));
  }
  QCoro::Task<QJsonObject> resetPassword(QString confirmation, QString email, QString password,
                                         QString verificationCode) override {
    return client_.resetPassword(std::move(confirmation), std::move(email), std::move(password),
                                 std::move(verificationCode));
  }
  void warmUp() override {
    // Nobody waits for the warming: a QCoro task runs on after its Task object is dropped.
    QCoro::Task<void> warming = client_.warmLoginConnection();
    (void)warming;
  }

 private:
  KalventoApiClient& client_;
};

class DesktopUrlOpener final : public KalventoUrlOpener {
 public:
  bool open(const QUrl& url) override { return QDesktopServices::openUrl(url); }
};
}  // namespace

std::shared_ptr<KalventoAccessApi> makeAccessApi(KalventoApiClient& client) {
  return std::make_shared<ClientAccessApi>(client);
}

std::shared_ptr<KalventoUrlOpener> makeDesktopUrlOpener() { return std::make_shared<DesktopUrlOpener>(); }

PlatformInfo PlatformInfo::current() {
#if defined(Q_OS_MACOS)
  return {QStringLiteral("macOS")};
#elif defined(Q_OS_WIN)
  return {QStringLiteral("Windows")};
#elif defined(Q_OS_ANDROID)
  return {QStringLiteral("Android")};
#elif defined(Q_OS_IOS)
  return {QStringLiteral("iOS")};
#else
  // Every platform not named above reports itself as Linux.
  return {QStringLiteral("Linux")};
#endif
}

// Returns null until a container is set. The tester belongs to delays, and a later call may
// replace it, so callers should ask again rather than keep the pointer.
KalventoDelayTester* KalventoServiceContext::delayTester() {
  if (!container) return nullptr;
  // A new container (tests) or core: a new tester over them.
  if (delays && (&delays->container() != container || delays_core_ != delayCore.get())) delays.reset();
  if (!delays) {
    if (!delayCore) delayCore = makeAppDelayCore();
    delays = std::make_shared<KalventoDelayTester>(*container, delayCore);
    // Recorded after the default core may have been made; otherwise the next call would see a
    // different core and rebuild the tester.
    delays_core_ = delayCore.get();
  }
  return delays.get();
}

// Built on first use and shared by all callers, so a change made through the reference is seen
// everywhere.
KalventoServiceContext& KalventoServiceContext::current() {
  static KalventoServiceContext context;
  return context;
}

}  // namespace kalvento
