/*
 * Fetches over HTTP in two ways: a race among the IP sources, where the first proper answer wins,
 * and single downloads bounded in size and idle time. Each reply goes through BoundReply, which
 * aborts it and leaves a flag saying why; the flags are read before the reply's own error. In the
 * race, finished handlers count failures or fill one shared slot; checkIp awaits that slot, then
 * cancels the handle, which aborts the rest. A download awaits its reply and throws on failure,
 * and the public methods map those exceptions or pass them on. Coroutines hold the shared State
 * themselves, so the clients can outlive the Request.
 */
#include "common/request.h"

#include "common/reply_finished.h"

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

// Each entry carries its own member names because the services disagree: the country is
// country_code, cc, countryCode or country.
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
  // A missing member reads as undefined, and object() is empty for an array or for text that is
  // not JSON, so none of these pass. A number is refused, not converted.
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
  // Set before the callbacks run, so a nested cancel() returns at once and a nested onCancel()
  // runs its function directly instead of queuing it.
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
  // ResponseOf stores the names lower-cased, so lowering the key makes the lookup ignore case. If
  // a name occurs twice, the first entry wins.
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

// Scheme, host and port only: the path and query of a download can hold tokens.
QString UrlOrigin(const QUrl& url) { return url.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo).toString(); }

// The reply's error text with its URL cut to the origin.
QString ReplyErrorText(const QNetworkReply* reply) {
  QString text = reply->errorString();
  // After a redirect the reply's URL differs from the requested one, and the text may quote
  // either, so both are cut.
  text.replace(reply->url().toString(), UrlOrigin(reply->url()));
  text.replace(reply->request().url().toString(), UrlOrigin(reply->request().url()));
  return text;
}

// True for the catch-all error kinds, which getFileResponseForUrl replaces with one generic text.
// Specific kinds, such as a refused connection, give false and reach the caller unchanged.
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
  // readAll() drains the reply's buffer, so a second ResponseOf on the same reply would get an
  // empty body.
  r.body = reply->readAll();
  return r;
}

// Bounds one reply: aborts it when its body passes maxBytes (announced or
// received; the buffered body is what counts, after any decompression) or,
// with an idle limit, when no data came for that long.
struct ReplyLimits {
  bool tooLarge = false;
  bool idle = false;
};

// The returned flags are shared with the handlers, so the caller can read them after the reply has
// finished. An idle of 0 sets no quiet timer. The timer is a child of the reply and goes with it.
std::shared_ptr<ReplyLimits> BoundReply(QNetworkReply* reply, qint64 maxBytes, milliseconds idle) {
  auto limits = std::make_shared<ReplyLimits>();
  QTimer* quiet = nullptr;
  if (idle.count() > 0) {
    quiet = new QTimer(reply);
    quiet->setSingleShot(true);
    QObject::connect(quiet, &QTimer::timeout, reply, [reply, limits] {
      // The flag must be set before abort(), because abort() emits finished and whoever handles
      // that reads the flag to tell this end from a plain cancellation.
      limits->idle = true;
      reply->abort();
    });
    quiet->start(idle);
    // Calling start() without an argument restarts the same interval. With 300 ms and data at 200
    // ms, the timer fires at 500 ms unless more arrives.
    QObject::connect(reply, &QNetworkReply::downloadProgress, quiet, [quiet] { quiet->start(); });
  }
  QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, limits, maxBytes] {
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    // Without a Content-Length the variant is invalid and only the received bytes count. The
    // comparison is strict: with a limit of 2048, a body of 2048 passes and one of 2049 is
    // aborted.
    if (length.isValid() && length.toLongLong() > maxBytes && !limits->tooLarge) {
      limits->tooLarge = true;
      reply->abort();
    }
  });
  QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, limits, maxBytes, quiet] {
    if (quiet) quiet->start();
    // The callers read nothing before the reply finishes, so bytesAvailable() is the whole body
    // received so far.
    if (reply->bytesAvailable() > maxBytes && !limits->tooLarge) {
      limits->tooLarge = true;
      reply->abort();
    }
  });
  return limits;
}

// What one check shares among its seven requests, all on the event loop.
struct IpCheck {
  int failures = 0;
  int sources = 0;
  // Several finished handlers may fill this, so the check relies on the first value standing.
  OneShot<IpCheckResult> slot;
  // A QPointer turns null when its reply is deleted, which lets the cancel callback skip replies
  // that are already gone.
  QList<QPointer<QNetworkReply>> replies;
};

// Must run after the failure has been counted. With seven sources, only the seventh failure fills
// the slot, giving ok without data.
void AllFailedTest(IpCheck& check) {
  if (check.failures == check.sources) check.slot.fill(IpCheckResult{true, std::nullopt, QString()});
}

}  // namespace

// Whole multiples of 1 MiB are shown in MiB: 67108864 gives "64 MiB", while 2048 stays "2048
// bytes".
DownloadTooLargeError::DownloadTooLargeError(qint64 limit)
    : AppError(QStringLiteral("DOWNLOAD_TOO_LARGE"),
               limit % Request::kMiB == 0 ? QStringLiteral("The download is larger than %1 MiB").arg(limit / Request::kMiB)
                                          : QStringLiteral("The download is larger than %1 bytes").arg(limit)),
      limit_(limit) {}

// The clients and settings; shared with every request under way.
struct Request::State {
  Options options;
  QNetworkAccessManager general;
  QNetworkAccessManager download;
};

Request::Request() : Request(Options{}) {}

Request::Request(Options options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  if (!state_->options.userAgent) {
    state_->options.userAgent = [] { return packageUserAgent(QCoreApplication::applicationVersion()); };
  }
}

Request::~Request() = default;

QCoro::Task<IpCheckResult> Request::checkIp(CancelHandle handle) {
  if (handle.cancelled()) co_return IpCheckResult{false, std::nullopt, QStringLiteral("cancelled")};
  const std::shared_ptr<State> state = state_;  // the replies belong to its client
  auto check = std::make_shared<IpCheck>();
  check->sources = static_cast<int>(state->options.sources.size());
  // With no sources no handler would ever fill the slot and the await below would not end, so this
  // returns ok without data at once.
  if (check->sources == 0) co_return IpCheckResult{};
  for (const IpSource& source : state->options.sources) {
    QNetworkRequest req(source.url);
    req.setHeader(QNetworkRequest::UserAgentHeader, QString::fromLatin1(kBrowserUserAgent));
    req.setRawHeader("Accept", "application/json");
    QNetworkReply* reply = state->general.get(req);
    check->replies.append(reply);
    // No idle limit here: the timer below bounds the request's total time, whether data flows or
    // not.
    const std::shared_ptr<ReplyLimits> bounded = BoundReply(reply, kMaxIpCheckBytes, milliseconds(0));
    auto timedOut = std::make_shared<bool>(false);
    auto* limit = new QTimer(reply);
    limit->setSingleShot(true);
    // Qt's default coarse timers may be off by 5 percent, 500 ms on a 10 s limit.
    limit->setTimerType(Qt::PreciseTimer);
    QObject::connect(limit, &QTimer::timeout, reply, [reply, timedOut] {
      *timedOut = true;
      reply->abort();
    });
    limit->start(state->options.ipTimeLimit);
    const milliseconds limitMs = state->options.ipTimeLimit;
    QObject::connect(reply, &QNetworkReply::finished, reply, [check, reply, source, timedOut, handle, limitMs, bounded] {
      reply->deleteLater();
      const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
      QString failure;
      // The order of these tests matters: the time limit, the size limit and the handle all end a
      // reply through abort(), which reports OperationCanceledError, so the two flags must be
      // looked at first.
      if (*timedOut) {
        failure = QStringLiteral("%1: no answer within %2 ms").arg(UrlOrigin(source.url)).arg(limitMs.count());
      } else if (bounded->tooLarge) {
        failure = UrlOrigin(source.url) + QStringLiteral(": ") + DownloadTooLargeError(kMaxIpCheckBytes).message();
      } else if (reply->error() == QNetworkReply::OperationCanceledError || handle.cancelled()) {
        // Cancellation is not logged and skips AllFailedTest. Requests aborted after a winner was
        // found also come through here.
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
          // parseIpInfo runs before fill(), so a malformed answer throws with the slot untouched
          // and counts as a failure.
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
  // Registered after the requests are started, so one callback covers them all. Aborting a reply
  // leads to its finished handler, which fills the slot with "cancelled".
  handle.onCancel([check] {
    for (const QPointer<QNetworkReply>& r : check->replies) {
      if (r && !r->isFinished()) r->abort();
    }
  });
  IpCheckResult result = co_await check->slot;
  // The result is already copied out, so the aborts cannot change it. The handle is spent
  // afterwards: another check with it returns "cancelled" without asking.
  handle.cancel();
  co_return result;
}

// Static, with the state passed by value: the coroutine frame then keeps the clients alive and
// never touches the Request.
QCoro::Task<HttpResponse> Request::download(std::shared_ptr<State> state, QUrl url, qint64 maxBytes) {
  QNetworkRequest req(url);
  // The user agent current when the request opens: the settings may change it.
  req.setHeader(QNetworkRequest::UserAgentHeader, state->options.userAgent());
  QNetworkReply* reply = state->download.get(req);
  const milliseconds idle = state->options.transferTimeout;
  const std::shared_ptr<ReplyLimits> limits = BoundReply(reply, maxBytes, idle);
  co_await ReplyFinished{reply};
  // Deletion waits for the event loop, so the reply can still be read below.
  reply->deleteLater();
  if (limits->tooLarge) throw DownloadTooLargeError(maxBytes);
  if (limits->idle) {
    throw NetworkError(QNetworkReply::TimeoutError,
                       QStringLiteral("%1: no data within %2 ms").arg(UrlOrigin(url)).arg(idle.count()));
  }
  if (reply->error() != QNetworkReply::NoError) {
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // Stays 0 when no HTTP answer came, as with a refused connection; a missing page gives 404.
    const int code = status.isValid() ? status.toInt() : 0;
    throw NetworkError(reply->error(), ReplyErrorText(reply), code);
  }
  HttpResponse response = ResponseOf(reply);
  if (response.body.size() > maxBytes) throw DownloadTooLargeError(maxBytes);
  co_return response;
}

QCoro::Task<HttpResponse> Request::getFileResponseForUrl(QString url, std::optional<qint64> maxBytes) {
  const std::shared_ptr<State> state = state_;
  // The caller's own limit wins over the default: 1024 given here applies even when
  // maxDownloadBytes is 2048.
  const qint64 limit = maxBytes.value_or(state->options.maxDownloadBytes);
  try {
    co_return co_await download(state, QUrl(url), limit);
  } catch (const DownloadTooLargeError& e) {
    commonPrint().log(QStringLiteral("getFileResponseForUrl error ") + e.message());
    throw;
  } catch (const NetworkError& e) {
    commonPrint().log(QStringLiteral("getFileResponseForUrl error ") + e.message());
    // An error status such as 404 becomes NETWORK_EXCEPTION. Status 0, or a 2xx whose transfer
    // broke off later, goes on to the tests below.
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

// Neither logs nor maps failures, so the caller sees the NetworkError with its HTTP status.
QCoro::Task<QString> Request::getTextResponseForUrl(QString url) {
  const std::shared_ptr<State> state = state_;
  const qint64 limit = state->options.maxDownloadBytes;
  const HttpResponse r = co_await download(state, QUrl(url), limit);
  co_return QString::fromUtf8(r.body);
}

Request& request() {
  // Never deleted, so the clients are not destroyed during static teardown, after the application
  // object. They belong to the thread that makes the first call.
  static Request* instance = new Request();
  return *instance;
}

}  // namespace kalvento
