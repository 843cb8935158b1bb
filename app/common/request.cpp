#include "common/request.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>
#include <coroutine>

#include "common/app_logger.h"
#include "common/http_overrides.h"
#include "common/timing.h"
#include "common/utils.h"

namespace kalvento {

QList<IpSource> defaultIpSources() {
  return {
      {QUrl(QStringLiteral("https://ipwho.is/")), QStringLiteral("ip"), QStringLiteral("country_code")},
      {QUrl(QStringLiteral("https://api.myip.com/")), QStringLiteral("ip"), QStringLiteral("cc")},
      {QUrl(QStringLiteral("https://ipapi.co/json")), QStringLiteral("ip"), QStringLiteral("country_code")},
      {QUrl(QStringLiteral("https://ident.me/json")), QStringLiteral("ip"), QStringLiteral("cc")},
      {QUrl(QStringLiteral("http://ip-api.com/json")), QStringLiteral("query"), QStringLiteral("countryCode")},
      {QUrl(QStringLiteral("https://api.ip.sb/geoip")), QStringLiteral("ip"), QStringLiteral("country_code")},
      {QUrl(QStringLiteral("https://ipinfo.io/json")), QStringLiteral("ip"), QStringLiteral("country")},
  };
}

IpInfo parseIpInfo(const IpSource& source, const QByteArray& body) {
  const QJsonDocument doc = QJsonDocument::fromJson(body);
  const QJsonValue ip = doc.object().value(source.ipMember);
  const QJsonValue country = doc.object().value(source.countryMember);
  if (!doc.isObject() || !ip.isString() || !country.isString()) {
    throw AppError(QStringLiteral("FORMAT_ERROR"), QStringLiteral("invalid json"));
  }
  return {ip.toString(), country.toString()};
}

struct CancelHandle::State {
  bool cancelled = false;
  QList<std::function<void()>> callbacks;
};

CancelHandle::CancelHandle() : state_(std::make_shared<State>()) {}

void CancelHandle::cancel() {
  if (state_->cancelled) return;
  state_->cancelled = true;
  // A callback may add another; run until none is left.
  while (!state_->callbacks.isEmpty()) state_->callbacks.takeFirst()();
}

bool CancelHandle::cancelled() const { return state_->cancelled; }

void CancelHandle::onCancel(std::function<void()> fn) {
  if (state_->cancelled) {
    fn();
    return;
  }
  state_->callbacks.append(std::move(fn));
}

std::optional<QByteArray> HttpResponse::header(const QByteArray& name) const {
  const QByteArray key = name.toLower();
  for (const auto& [k, v] : headers) {
    if (k == key) return v;
  }
  return std::nullopt;
}

std::optional<QString> HttpResponse::fileName() const {
  const std::optional<QByteArray> v = header("content-disposition");
  if (!v) return std::nullopt;
  return Utils::getFileNameForDisposition(QString::fromUtf8(*v));
}

namespace {

// Resumes the coroutine when the reply has finished.
struct ReplyFinished {
  QNetworkReply* reply;
  bool await_ready() const { return reply->isFinished(); }
  void await_suspend(std::coroutine_handle<> h) {
    QObject::connect(reply, &QNetworkReply::finished, reply, [h] { h.resume(); }, Qt::SingleShotConnection);
  }
  void await_resume() const noexcept {}
};

// Scheme, host and port only: the path and query of a download can hold tokens.
QString UrlOrigin(const QUrl& url) { return url.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo).toString(); }

// The reply's error text with its URL cut to the origin.
QString ReplyErrorText(const QNetworkReply* reply) {
  QString text = reply->errorString();
  text.replace(reply->url().toString(), UrlOrigin(reply->url()));
  text.replace(reply->request().url().toString(), UrlOrigin(reply->request().url()));
  return text;
}

bool Unclassified(QNetworkReply::NetworkError e) {
  switch (e) {
    case QNetworkReply::ProtocolUnknownError:
    case QNetworkReply::ProtocolInvalidOperationError:
    case QNetworkReply::ProtocolFailure:
    case QNetworkReply::UnknownNetworkError:
    case QNetworkReply::UnknownProxyError:
    case QNetworkReply::UnknownContentError:
    case QNetworkReply::UnknownServerError:
      return true;
    default:
      return false;
  }
}

HttpResponse ResponseOf(QNetworkReply* reply) {
  HttpResponse r;
  r.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  for (const auto& [k, v] : reply->rawHeaderPairs()) r.headers.append({k.toLower(), v});
  r.body = reply->readAll();
  return r;
}

// What one check shares among its seven requests, all on the event loop.
struct IpCheck {
  int failures = 0;
  int sources = 0;
  OneShot<IpCheckResult> slot;
  QList<QPointer<QNetworkReply>> replies;
};

void AllFailedTest(IpCheck& check) {
  if (check.failures == check.sources) check.slot.fill(IpCheckResult{true, std::nullopt, QString()});
}

}  // namespace

Request::Request() : Request(Options{}) {}

Request::Request(Options options)
    : options_(std::move(options)),
      general_(std::make_unique<QNetworkAccessManager>()),
      download_(std::make_unique<QNetworkAccessManager>()) {
  if (!options_.userAgent) {
    options_.userAgent = [] { return packageUserAgent(QCoreApplication::applicationVersion()); };
  }
}

Request::~Request() = default;

QCoro::Task<IpCheckResult> Request::checkIp(CancelHandle handle) {
  if (handle.cancelled()) co_return IpCheckResult{false, std::nullopt, QStringLiteral("cancelled")};
  auto check = std::make_shared<IpCheck>();
  check->sources = static_cast<int>(options_.sources.size());
  if (check->sources == 0) co_return IpCheckResult{};
  for (const IpSource& source : options_.sources) {
    QNetworkRequest req(source.url);
    req.setHeader(QNetworkRequest::UserAgentHeader, QString::fromLatin1(kBrowserUserAgent));
    req.setRawHeader("Accept", "application/json");
    QNetworkReply* reply = general_->get(req);
    check->replies.append(reply);
    auto timedOut = std::make_shared<bool>(false);
    auto* limit = new QTimer(reply);
    limit->setSingleShot(true);
    limit->setTimerType(Qt::PreciseTimer);
    QObject::connect(limit, &QTimer::timeout, reply, [reply, timedOut] {
      *timedOut = true;
      reply->abort();
    });
    limit->start(options_.ipTimeLimit);
    const milliseconds limitMs = options_.ipTimeLimit;
    QObject::connect(reply, &QNetworkReply::finished, reply, [check, reply, source, timedOut, handle, limitMs] {
      reply->deleteLater();
      const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
      QString failure;
      if (*timedOut) {
        failure = QStringLiteral("%1: no answer within %2 ms").arg(UrlOrigin(source.url)).arg(limitMs.count());
      } else if (reply->error() == QNetworkReply::OperationCanceledError || handle.cancelled()) {
        ++check->failures;
        check->slot.fill(IpCheckResult{false, std::nullopt, QStringLiteral("cancelled")});
        return;
      } else if (reply->error() != QNetworkReply::NoError) {
        failure = ReplyErrorText(reply);
      } else {
        const QByteArray body = reply->readAll();
        if (status != 200 || body.isEmpty()) {
          commonPrint().log(QStringLiteral("checkIp data empty"));
          ++check->failures;
          AllFailedTest(*check);
          return;
        }
        try {
          check->slot.fill(IpCheckResult{true, parseIpInfo(source, body), QString()});
          return;
        } catch (const AppError& e) {
          failure = UrlOrigin(source.url) + QStringLiteral(": ") + e.message();
        }
      }
      ++check->failures;
      commonPrint().log(QStringLiteral("checkIp error ") + failure, LogLevel::warning);
      AllFailedTest(*check);
    });
  }
  handle.onCancel([check] {
    for (const QPointer<QNetworkReply>& r : check->replies) {
      if (r && !r->isFinished()) r->abort();
    }
  });
  IpCheckResult result = co_await check->slot;
  handle.cancel();
  co_return result;
}

QCoro::Task<HttpResponse> Request::download(QUrl url) {
  QNetworkRequest req(url);
  // The user agent current when the request opens: the settings may change it.
  req.setHeader(QNetworkRequest::UserAgentHeader, options_.userAgent());
  QNetworkReply* reply = download_->get(req);
  co_await ReplyFinished{reply};
  reply->deleteLater();
  if (reply->error() != QNetworkReply::NoError) {
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const int code = status.isValid() ? status.toInt() : 0;
    throw NetworkError(reply->error(), ReplyErrorText(reply), code);
  }
  co_return ResponseOf(reply);
}

QCoro::Task<HttpResponse> Request::getFileResponseForUrl(const QString& url) {
  try {
    co_return co_await download(QUrl(url));
  } catch (const NetworkError& e) {
    commonPrint().log(QStringLiteral("getFileResponseForUrl error ") + e.message());
    if (e.httpStatus() != 0 && (e.httpStatus() < 200 || e.httpStatus() > 299)) {
      throw AppError(QStringLiteral("NETWORK_EXCEPTION"), QString::fromLatin1(kNetworkException));
    }
    if (Unclassified(e.kind())) throw AppError(QStringLiteral("UNKNOWN_NETWORK_ERROR"), QString::fromLatin1(kUnknownNetworkError));
    throw;
  } catch (const std::exception& e) {
    commonPrint().log(QStringLiteral("getFileResponseForUrl error ") + QString::fromUtf8(e.what()));
    throw AppError(QStringLiteral("UNKNOWN_NETWORK_ERROR"), QString::fromLatin1(kUnknownNetworkError));
  }
}

QCoro::Task<QString> Request::getTextResponseForUrl(const QString& url) {
  const HttpResponse r = co_await download(QUrl(url));
  co_return QString::fromUtf8(r.body);
}

Request& request() {
  static Request* instance = new Request();
  return *instance;
}

}  // namespace kalvento
