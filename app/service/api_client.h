#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QNetworkReply>
#include <QObject>
#include <QPair>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QCoroTask>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "common/app_error.h"
#include "common/request.h"
#include "common/timing.h"
#include "features/kalvento/logging/diagnostic_events.h"
#include "service/login_endpoints.h"
#include "service/trust_anchors.h"

namespace kalvento {

class ServiceHttpClient;
using HeaderList = QList<QPair<QByteArray, QByteArray>>;

// The subscription configuration as downloaded: its text and the revision
// the service announced for it.
struct KalventoTextResponse {
  QString body;
  std::optional<QString> revision;  // "x-config-revision"
};

// Every failure of the service client: a stable upper-case code, the text a
// user may see, and what the service said about it.
class KalventoApiException : public AppError {
 public:
  KalventoApiException(QString code, const QString& message, std::optional<int> status = std::nullopt,
                       std::optional<int> retryAfterSeconds = std::nullopt, bool isApiError = false)
      : AppError(std::move(code), message), status(status), retryAfter(retryAfterSeconds), isApiError(isApiError) {}
  std::optional<int> status;
  std::optional<int> retryAfter;  // seconds
  bool isApiError = false;

  bool isSessionInvalid() const;
  bool isAccountDisabled() const;
  bool isRestoreUnavailable() const;
};

// A pinned root that the configuration no longer lists.
class LoginEndpointsUnavailable : public KalventoApiException {
 public:
  LoginEndpointsUnavailable();
};

// A probe of the login-root race that the service answered with a refusal:
// it ends the race with the service's own verdict.
class SessionProbeRejected : public std::exception {
 public:
  explicit SessionProbeRejected(KalventoApiException error) : error(std::move(error)) {}
  const char* what() const noexcept override { return error.what(); }
  KalventoApiException error;
};

// An HTTPS origin without a trailing "/", or none when the text is not one
// (another scheme, user info, a query, a fragment, no host).
std::optional<QString> normalizeBaseUrl(const QString& text);
// The same, and the path must be empty or "/".
std::optional<QString> normalizeRootBaseUrl(const QString& text);
// The three date forms of HTTP/1.1 (IMF-fixdate, RFC 850, asctime), in UTC.
std::optional<QDateTime> parseHttpDate(const QString& text);
// Whether the request gate lets the request leave: its origin is one of the
// allowed origins (compared parsed, so case and a default port do not
// matter), the URL is clean and the method and path are on the list.
bool gateAllows(const QString& method, const QUrl& url, const QStringList& allowedOrigins);

// The answers the client reads are bounded before they are trusted.
inline constexpr qint64 kMaxApiBodyBytes = 1024 * 1024;
inline constexpr int kMaxApiJsonDepth = 64;
inline constexpr int kMaxRetryAfterSeconds = 3600;

// The service's HTTPS JSON API: one request frame with request ids, the
// choice of root and failover between roots, and every failure mapped to a
// KalventoApiException.
class KalventoApiClient : public QObject {
  Q_OBJECT

 public:
  // The roots of the remote configuration; forced asks past any cache. No
  // answer leaves the roots as they are.
  using Resolver = std::function<QCoro::Task<std::optional<QStringList>>(bool forced)>;
  using EventSink = std::function<void(const QString& name, const DiagnosticFields& fields)>;

  struct Options {
    QString fallbackRoot;
    Resolver resolve;                          // none: the fallback root alone
    TrustAnchors trustAnchors;                 // test deployments only; added to the system's
    std::chrono::milliseconds connectTimeout{10'000};  // lookup, connect and send
    std::chrono::milliseconds receiveTimeout{20'000};  // idle limit, reset by every read
    std::chrono::milliseconds requestLimit{30'000};    // one request over all its roots
    EventSink onEvent;                         // sees every diagnostic event besides the log
    Scheduler* scheduler = nullptr;            // the clock of every limit and of the login-root race; none: the real one
    QString preferredDomainRoot;               // probed after the fallback root when both are listed
  };

  struct SendOptions {
    std::optional<QString> accessToken;
    std::function<QCoro::Task<void>()> beforeSend;
    bool canRefreshConfiguration = true;
    std::optional<CancelHandle> cancel;
    std::optional<QJsonObject> data;
    QStringList excludedBaseUrls;
    HeaderList extraHeaders;
    std::optional<QString> fixedBaseUrl;
    std::function<void(const HeaderList&)> onResponseHeaders;
    QList<QPair<QString, QString>> queryParameters;
    std::optional<qint64> sessionGeneration;
    std::optional<QString> traceId;
    std::function<void(const QJsonObject&)> validatePayload;  // GET only; throws INVALID_RESPONSE
    std::function<void()> onSent;  // the request reached the connection
    // The accepted answer's bytes, for readers that decode it themselves
    // (numbers keep their written form).
    std::function<void(const QByteArray&)> onBody;
  };

  explicit KalventoApiClient(Options options, QObject* parent = nullptr);
  ~KalventoApiClient() override;

  // The request frame: the data object of the envelope.
  QCoro::Task<QJsonObject> sendJson(QString method, QString path, SendOptions options);

  // The text frame of the subscription configuration download: one GET to
  // the given subscription root (none: the current API root), no failover.
  // allowedOrigins: the origins the request gate admits for it.
  QCoro::Task<KalventoTextResponse> sendText(QString path, SendOptions options, QStringList allowedOrigins,
                                             qint64 maxBytes);

  QCoro::Task<QJsonObject> getRegistrationConfigPayload();
  // Registration and password reset, open to a signed-out user; each answers
  // the data object. E-mail, codes and the invitation code go trimmed, the
  // passwords as typed.
  QCoro::Task<QJsonObject> requestRegistrationEmailCode(QString email);
  QCoro::Task<QJsonObject> registerAccount(QString confirmation, QString email, QString inviteCode, QString password,
                                           QString verificationCode);
  QCoro::Task<QJsonObject> requestPasswordResetEmailCode(QString email);
  QCoro::Task<QJsonObject> resetPassword(QString confirmation, QString email, QString password,
                                         QString verificationCode);
  // The service's clock from the Date header of an open answer; none when
  // it is missing or does not parse.
  QCoro::Task<std::optional<QDateTime>> getServerTime();

  // ---- the login roots ----
  // The configured roots in race order: the fallback root before the
  // preferred domain root.
  QStringList loginRoots() const;
  // The root a sign-in or refresh goes to: the pinned one, or the winner of
  // the race (after one forced configuration refresh when every root failed).
  QCoro::Task<QString> selectSessionEndpoint(qint64 generation, CancelHandle cancel, std::optional<QString> pinned,
                                             std::optional<QString> traceId);
  QCoro::Task<void> probeSessionEndpoint(QString root, CancelHandle cancel, qint64 generation,
                                         std::optional<QString> traceId);
  QCoro::Task<QStringList> getLoginEndpoints();
  // Opens the TLS connection the sign-in's first probe would take, so the
  // press on 登录 finds it standing; nothing is sent on it.
  QCoro::Task<void> warmLoginConnection();
  // Pins sign-in and refresh to a configured root; none: automatic.
  void selectLoginEndpoint(std::optional<QString> root);
  std::optional<int> selectedLoginEndpointNumber() const;
  std::optional<QString> pinnedLoginRoot() const { return pinned_; }
  LoginEndpointSelector& loginEndpointSelector() { return selector_; }
  Scheduler& scheduler() const { return *scheduler_; }

  QStringList apiBaseUrls() const { return roots_; }
  QString currentRoot() const { return current_; }
  bool isConfigured() const { return configured_; }
  qint64 sessionGeneration() const { return generation_; }
  // Moves the session on: requests bound to the old one fail SESSION_CHANGED.
  qint64 beginSession() { return ++generation_; }

  static QJsonObject requiredMap(const QJsonObject& map, const QString& key);

 private:
  struct Attempt;
  QCoro::Task<void> ensureConfigured(bool refresh);
  QCoro::Task<void> resolveConfiguration(bool forced);
  QCoro::Task<Attempt> transfer(QString method, QUrl url, HeaderList headers, QByteArray body,
                                std::shared_ptr<struct Deadline> deadline, std::optional<CancelHandle> cancel,
                                std::function<void()> onSent, std::chrono::milliseconds connectLimit,
                                std::chrono::milliseconds receiveLimit, const QStringList* allowedOrigins = nullptr,
                                qint64 maxBody = kMaxApiBodyBytes, QByteArray accept = "application/json");
  void event(const QString& name, const DiagnosticFields& fields) const;
  void checkGeneration(const SendOptions& o) const;
  void rememberApiHost(const QString& startRoot, const QString& root);

  Options options_;
  Scheduler* scheduler_;
  LoginEndpointSelector selector_;
  std::optional<QString> pinned_;
  ServiceHttpClient* http_;  // over the system's roots and the deployment's anchors; the client owns it
  QStringList roots_;
  QStringList lastAnswer_, lastRoots_;  // the resolver's last usable answer and the roots made of it
  bool configured_ = false;
  bool configurationResolved_ = false;
  QString current_;
  struct Flight;
  std::shared_ptr<Flight> flight_;
  qint64 generation_ = 0;
};

}  // namespace kalvento
