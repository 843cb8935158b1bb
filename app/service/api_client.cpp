/*
 * Sends the client's requests to a list of equivalent service roots and turns each answer into
 * data or a KalventoApiException. A request first settles the configuration, then tries the roots
 * in turn through transfer, which checks the address against a gate, runs the timers and reports
 * an Attempt. Its caller decides from the Attempt whether to return, move on or fail. The requests
 * share the root list and the current root, which a successful one may change. The session
 * generation is checked again after waits, so that an answer for an earlier login is dropped.
 * Login picks its root by racing probes.
 */
#include "service/api_client.h"

#include <QFuture>
#include <QPointer>
#include <QTimeZone>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>
#include <QMetaEnum>
#include <QPromise>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QSslConfiguration>
#include <QUrlQuery>
#include <QCoroFuture>
#include <QtConcurrent/QtConcurrentRun>


#include <algorithm>
#include <coroutine>
#include <optional>

#include "l10n/localizations.h"
#include "service/remote_config.h"
#include "service/service_http.h"

namespace kalvento {

namespace {

// The paths in allowList and in the orders pattern of gateAllows spell this prefix out, so a
// change here must be made there too.
const QString kBasePath = QStringLiteral("/api/client/v1");
// Bodies this long are decoded on a worker.
constexpr qsizetype kBackgroundDecodeBytes = 64 * 1024;
// Stands in current_ while no root is known. It is not put in roots_, so it does not become a
// candidate, and ensureConfigured throws before a request could use it.
const QString kPlaceholderRoot = QStringLiteral("https://api-not-configured.invalid");

QString msgBadFormat() { return QStringLiteral("服务器响应格式不正确"); }
QString msgRequestFailed() { return QStringLiteral("服务器请求失败"); }
QString msgNetwork() { return QStringLiteral("网络连接不可用，请稍后重试"); }
QString msgTimeout() { return QStringLiteral("连接超时，请检查网络后重试"); }

KalventoApiException sessionChanged() {
  return KalventoApiException(QStringLiteral("SESSION_CHANGED"), QStringLiteral("登录状态已变更，请在当前账户重试"));
}

// What must agree for two addresses to count as the same server; path and query play no part.
struct Origin {
  QString scheme, host;
  int port = -1;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> originOf(const QUrl& url) {
  if (!url.isValid() || url.host().isEmpty()) return std::nullopt;
  const QString scheme = url.scheme().toLower();
  // The scheme's default port is filled in, so an https address without a port equals the same
  // host with :443. Another scheme without a port keeps -1.
  const int port = url.port(scheme == QLatin1String("https") ? 443 : (scheme == QLatin1String("http") ? 80 : -1));
  return Origin{scheme, url.host().toLower(), port};
}

// Nesting of a JSON text, counted outside strings; stops past the limit.
int jsonDepth(const QByteArray& text, int limit) {
  // Runs before the parser, so a text nested too deeply is turned away without being parsed. For
  // [{"a":"[["}] the result is 2, as the brackets inside the string do not count. With a limit of
  // 2, a third open bracket returns 3 at once.
  int depth = 0, deepest = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      // The character after a backslash is skipped whatever it is, so \" does not end the string,
      // while in \\" the second backslash is used up and the quote does end it.
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') inString = true;
    else if (c == '{' || c == '[') {
      if (++depth > deepest) deepest = depth;
      if (deepest > limit) return deepest;
    } else if (c == '}' || c == ']') --depth;
  }
  return deepest;
}

// Empty, oversized, too deeply nested or malformed text and a top-level array or scalar all give
// nullopt. Callers therefore can't tell them apart and treat each as an answer without a usable
// object.
std::optional<QJsonObject> asMap(const QByteArray& body) {
  if (body.isEmpty() || body.size() > kMaxApiBodyBytes || jsonDepth(body, kMaxApiJsonDepth) > kMaxApiJsonDepth)
    return std::nullopt;
  QJsonParseError err;
  const QJsonDocument doc = QJsonDocument::fromJson(body, &err);
  if (err.error != QJsonParseError::NoError) return std::nullopt;
  if (doc.isObject()) return doc.object();
  return std::nullopt;
}

bool isApiErrorBody(const std::optional<QJsonObject>& map) {
  // The flag must be a real false: a missing "ok" is an undefined value and does not match. An
  // "error" that is not an object turns into an empty one, whose code is no string.
  return map && map->value(QStringLiteral("ok")) == QJsonValue(false) &&
         map->value(QStringLiteral("error")).toObject().value(QStringLiteral("code")).isString();
}

QString newRequestId() {
  // The secure generator's bytes are drawn for 32 ids at once: a draw cost
  // more than all the rest of making an id.
  constexpr int kIdBytes = 16;
  // The pool holds 128 words, or 512 bytes, which is exactly 32 ids of 16 bytes, so an id never
  // runs across a refill. Being thread_local it needs no lock.
  thread_local quint32 words[kIdBytes * 32 / sizeof(quint32)];
  // Starts as if used up, so that the first call on each thread fills the pool before reading it.
  thread_local size_t used = sizeof words;
  const auto* pool = reinterpret_cast<const unsigned char*>(words);
  if (used == sizeof words) {
    QRandomGenerator::system()->fillRange(words);
    used = 0;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  // Two hex digits for each byte, 32 characters in all: the byte 0x3f becomes "3f". The loop
  // writes every place of the uninitialized string.
  QString id(2 * kIdBytes, Qt::Uninitialized);
  QChar* out = id.data();
  for (int i = 0; i < kIdBytes; ++i, ++used) {
    *out++ = QLatin1Char(kHex[pool[used] >> 4]);
    *out++ = QLatin1Char(kHex[pool[used] & 0xf]);
  }
  return id;
}

const QSet<QString>& allowList() {
  // Matched exactly as method, space and path without the query. An endpoint missing from this
  // list is answered with a local 403 by transfer and does not leave the machine.
  static const QSet<QString> list = {
      "GET /api/client/v1/registration/config", "POST /api/client/v1/registration/email-code",
      "POST /api/client/v1/registrations", "POST /api/client/v1/sessions",
      "POST /api/client/v1/session/refresh", "DELETE /api/client/v1/session",
      "GET /api/client/v1/account", "GET /api/client/v1/invitations",
      "POST /api/client/v1/invitations/code", "POST /api/client/v1/account/password",
      "POST /api/client/v1/password-reset/email-code", "POST /api/client/v1/password-resets",
      "GET /api/client/v1/plan", "GET /api/client/v1/announcements",
      "GET /api/client/v1/traffic", "GET /api/client/v1/subscription",
      "GET /api/client/v1/subscription/config", "GET /api/client/v1/plans",
      "GET /api/client/v1/payment-channels", "POST /api/client/v1/order-quotes",
      "POST /api/client/v1/orders", "GET /api/client/v1/orders"};
  return list;
}

}  // namespace

bool KalventoApiException::isSessionInvalid() const {
  // These codes keep a failure from being covered by cached data, as in the announcements
  // repository.
  static const QStringList codes = {"AUTH_TOKEN_INVALID", "AUTH_TOKEN_EXPIRED", "AUTH_REFRESH_INVALID",
                                    "AUTH_REFRESH_EXPIRED", "AUTH_REQUIRED"};
  return codes.contains(code());
}
bool KalventoApiException::isAccountDisabled() const { return code() == QLatin1String("ACCOUNT_DISABLED"); }
bool KalventoApiException::isRestoreUnavailable() const {
  static const QStringList codes = {"LOGIN_ENDPOINTS_UNAVAILABLE", "HOST_LOOKUP_FAILED", "NETWORK_UNAVAILABLE",
                                    "REQUEST_TIMEOUT", "TLS_CERTIFICATE_INVALID", "INVALID_RESPONSE",
                                    "RESTORE_REFRESH_UNCERTAIN"};
  // True for failures that say nothing about whether the stored login is still good: the service
  // was not reached or its answer could not be used.
  if (codes.contains(code())) return true;
  // A failing status without an API code counts only when the server itself failed: 503 does, 404
  // does not. No status at all counts as well.
  return code() == QLatin1String("HTTP_ERROR") && (!status || *status >= 500);
}

LoginEndpointsUnavailable::LoginEndpointsUnavailable()
    : KalventoApiException(QStringLiteral("LOGIN_ENDPOINTS_UNAVAILABLE"), QStringLiteral("登录服务暂时不可用")) {}

std::optional<QString> normalizeBaseUrl(const QString& text) {
  const std::optional<QString> url = normalizeHttpsUrl(text);
  if (!url) return std::nullopt;
  QString out = *url;
  // Paths are appended with their own leading slash, so a slash left here would give a double one
  // and the gate would not recognize the path.
  static const QRegularExpression trailing(QStringLiteral("/+$"));
  out.remove(trailing);
  return out;
}

std::optional<QString> normalizeRootBaseUrl(const QString& text) {
  std::optional<QString> base = normalizeBaseUrl(text);
  // A root must have no path of its own, because the gate compares the whole path with entries
  // that begin at /api.
  if (!base || !QUrl(*base).path().isEmpty()) return std::nullopt;
  return base;
}

std::optional<QDateTime> parseHttpDate(const QString& raw) {
  const QString text = raw.trimmed();
  // The length is capped before the patterns run on text that came from a server.
  if (text.isEmpty() || text.size() > 64) return std::nullopt;
  static const QStringList months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // IMF-fixdate "Sun, 06 Nov 1994 08:49:37 GMT"; RFC 850 "Sunday, 06-Nov-94
  // 08:49:37 GMT"; asctime "Sun Nov  6 08:49:37 1994".
  static const QRegularExpression imf(
      QStringLiteral("^(?:Mon|Tue|Wed|Thu|Fri|Sat|Sun), (\\d{2}) ([A-Z][a-z]{2}) (\\d{4}) (\\d{2}):(\\d{2}):(\\d{2}) GMT$"));
  static const QRegularExpression rfc850(QStringLiteral(
      "^(?:Monday|Tuesday|Wednesday|Thursday|Friday|Saturday|Sunday), (\\d{2})-([A-Z][a-z]{2})-(\\d{2}) "
      "(\\d{2}):(\\d{2}):(\\d{2}) GMT$"));
  static const QRegularExpression asc(QStringLiteral(
      "^(?:Mon|Tue|Wed|Thu|Fri|Sat|Sun) ([A-Z][a-z]{2}) ([ \\d]\\d) (\\d{2}):(\\d{2}):(\\d{2}) (\\d{4})$"));
  int day = 0, month = 0, year = 0, h = 0, m = 0, s = 0;
  if (auto x = imf.match(text); x.hasMatch()) {
    // indexOf gives -1 for a name that fits the pattern but is no month, such as "Foo"; adding one
    // makes it 0, which the check below refuses.
    day = x.captured(1).toInt(); month = months.indexOf(x.captured(2)) + 1; year = x.captured(3).toInt();
    h = x.captured(4).toInt(); m = x.captured(5).toInt(); s = x.captured(6).toInt();
  } else if (auto y = rfc850.match(text); y.hasMatch()) {
    day = y.captured(1).toInt(); month = months.indexOf(y.captured(2)) + 1;
    // Two-digit years: the nearest century that is not more than 50 years ahead.
    const int yy = y.captured(3).toInt();
    const int now = QDateTime::currentDateTimeUtc().date().year();
    // With 2025 as the current year, 94 first becomes 2094, which is past 2075, and so falls back
    // to 1994, while 30 stays 2030.
    year = (now / 100) * 100 + yy;
    if (year > now + 50) year -= 100;
    h = y.captured(4).toInt(); m = y.captured(5).toInt(); s = y.captured(6).toInt();
  } else if (auto z = asc.match(text); z.hasMatch()) {
    // The day may be padded with a space, as in " 6", hence the trim.
    month = months.indexOf(z.captured(1)) + 1; day = z.captured(2).trimmed().toInt();
    h = z.captured(3).toInt(); m = z.captured(4).toInt(); s = z.captured(5).toInt(); year = z.captured(6).toInt();
  } else {
    return std::nullopt;
  }
  const QDate date(year, month, day);
  // QDate refuses days that do not exist, such as 31 February. Second 60 has to pass here because
  // the next line handles it.
  if (month < 1 || !date.isValid() || h > 23 || m > 59 || s > 60) return std::nullopt;
  // QTime takes seconds from 0 to 59, so 60 would make the result invalid.
  if (s == 60) s = 59;  // a leap second, read as the second before
  return QDateTime(date, QTime(h, m, s), Qt::UTC);
}

// Decides whether a request may leave at all. The address must be https, have the origin of one of
// the given roots, carry no user info or fragment, and name a listed method and path. The query is
// not looked at. transfer and warmLoginConnection both ask here before touching the network.
bool gateAllows(const QString& method, const QUrl& url, const QStringList& allowedOrigins) {
  const std::optional<Origin> origin = originOf(url);
  if (!origin || origin->scheme != QLatin1String("https")) return false;
  // The roots are parsed again only when the list changes: every request
  // passes here with the same few.
  thread_local QStringList parsedFrom;
  thread_local std::vector<std::optional<Origin>> parsed;
  // Each thread keeps one parsed list, so alternating between two lists, as sendText and sendJson
  // may, parses anew at each change.
  if (parsedFrom != allowedOrigins || parsed.size() != static_cast<size_t>(allowedOrigins.size())) {
    parsed.clear();
    for (const QString& root : allowedOrigins) parsed.push_back(originOf(QUrl(root)));
    parsedFrom = allowedOrigins;
  }
  // A root that did not parse is stored as an empty optional, and that cannot equal origin, which
  // holds a value by now.
  const bool allowed = std::find(parsed.cbegin(), parsed.cend(), origin) != parsed.cend();
  if (!allowed || !url.userInfo().isEmpty() || url.hasFragment()) return false;
  // In the fully encoded form an escape stays visible as a percent sign. Refusing the sign
  // outright means that an encoded slash or dot can't slip past the comparisons below.
  const QString path = url.path(QUrl::FullyEncoded);
  if (path.contains(QLatin1Char('%'))) return false;
  // No segment is "." or ".." (the pattern (^|/)\.\.?(/|$)).
  for (const QStringView segment : QStringView(path).split(QLatin1Char('/')))
    if (segment == QLatin1String(".") || segment == QLatin1String("..")) return false;
  const QString key = method + QLatin1Char(' ') + path;
  if (allowList().contains(key)) return true;
  // Paths that contain an order id can't be listed one by one. The id must be exactly 32 lowercase
  // hex digits, so capitals or a shorter id are refused.
  static const QRegularExpression orders(QStringLiteral(
      "^(GET /api/client/v1/orders/[a-f0-9]{32}|POST /api/client/v1/orders/[a-f0-9]{32}/payment-session)$"));
  return orders.match(key).hasMatch();
}

// ---- the client -------------------------------------------------------------

struct KalventoApiClient::Flight {
  // Carries no result; it only marks the end of a resolution. Those who waited read roots_ and
  // configured_ afterwards.
  QPromise<void> promise;
  QFuture<void> future;
  // Tells a caller that joins whether this resolution already was the forced one it needs.
  bool forced = false;
};

// The time one request may take over all its roots, on the client's clock.
struct Deadline {
  // Fixed once per request and shared by its attempts, so time spent on one root is missing for
  // the next.
  std::chrono::steady_clock::time_point at;
  // Set by transfer when the limit has passed and read by sendJson, which then tries no further
  // root and does not refresh the configuration.
  bool expired = false;
};

namespace {

// The limits of one attempt on the client's clock, with one timer pending
// at a time: the phase limit that activity pushes on (arm() sets it from
// now: connect, then receive as an idle limit) and the request's deadline
// over all its roots. When the timer falls due before either, it waits the
// rest. The deadline wins a tie: nothing is tried after it.
class AttemptTimer {
 public:
  // expire(true): the deadline passed; expire(false): the phase limit.
  AttemptTimer(Scheduler& s, std::chrono::steady_clock::time_point deadline, std::function<void(bool)> expire)
      : s_(s), deadline_(deadline), expire_(std::move(expire)) {}
  // The pending callback holds this, so it must be cancelled before the object goes.
  ~AttemptTimer() { stop(); }
  AttemptTimer(const AttemptTimer&) = delete;
  AttemptTimer& operator=(const AttemptTimer&) = delete;

  void arm(std::chrono::milliseconds limit) {
    const auto now = s_.now();
    due_ = now + limit;
    const auto at = std::min(due_, deadline_);
    // A timer that falls due earlier is left running, which spares a restart for each piece of
    // body received. Say connect is armed at 0 ms with 3000, and the request is sent at 200 ms
    // with a receive limit of 5000: the timer still fires at 3000, finds 5200 in due_ and waits
    // another 2200.
    if (id_ && pendingDue_ <= at) return;
    stop();
    wait(now, at);
  }
  void stop() {
    if (id_) s_.cancel(id_);
    id_ = 0;
  }

 private:
  void wait(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::time_point at) {
    pendingDue_ = at;
    // Rounded up, so that the timer does not fire a fraction of a millisecond early and have to
    // wait again; a moment already past gives zero, not a negative delay.
    id_ = s_.start(std::max(std::chrono::milliseconds(0), std::chrono::ceil<std::chrono::milliseconds>(at - now)),
                   [this] {
                     // This timer has fired, so its id must be forgotten first; otherwise arm
                     // would take it for one still pending and stop would cancel a spent id.
                     id_ = 0;
                     const auto now = s_.now();
                     if (now >= deadline_) return expire_(true);
                     if (now >= due_) return expire_(false);
                     wait(now, std::min(due_, deadline_));
                   });
  }

  Scheduler& s_;
  const std::chrono::steady_clock::time_point deadline_;
  std::function<void(bool)> expire_;
  Scheduler::TimerId id_ = 0;
  // due_ is the current phase limit; pendingDue_ is when the running timer fires, which may be
  // earlier.
  std::chrono::steady_clock::time_point due_, pendingDue_;
};

}  // namespace

// What one transfer came to. A status is present only if the exchange was not timed out, cancelled
// or cut off for its size, so callers can read an empty status as having no complete answer.
struct KalventoApiClient::Attempt {
  std::optional<int> status;  // none: no response
  QNetworkReply::NetworkError error = QNetworkReply::NoError;
  QByteArray body;
  HeaderList headers;
  bool timedOut = false;
  bool deadline = false;
  bool tooLarge = false;
  bool cancelled = false;
  bool refusedLocally = false;
};

KalventoApiClient::KalventoApiClient(Options options, QObject* parent)
    : QObject(parent),
      options_(std::move(options)),
      scheduler_(options_.scheduler ? options_.scheduler : &realScheduler()),
      selector_(*scheduler_) {
  // The TLS settings are made at the first connection: they load Qt's TLS
  // backend.
  http_ = new ServiceHttpClient(
      [anchors = options_.trustAnchors] {
        // The given anchors are added to the default certificate authorities and do not replace
        // them.
        QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
        if (!anchors.isEmpty()) ssl.addCaCertificates(anchors.certificates());
        return ssl;
      },
      this);
  // With a usable fallback root the client can work before any resolution. Without one roots_ is
  // empty and configured_ false, and requests fail with API_NOT_CONFIGURED until a resolution
  // brings a root.
  if (auto root = normalizeRootBaseUrl(options_.fallbackRoot)) {
    roots_ = {*root};
    configured_ = true;
    current_ = *root;
  } else {
    current_ = kPlaceholderRoot;
  }
}

KalventoApiClient::~KalventoApiClient() = default;

void KalventoApiClient::event(const QString& name, const DiagnosticFields& fields) const {
  logKalventoApiEvent(name, fields);
  if (options_.onEvent) options_.onEvent(name, fields);
}

QJsonObject KalventoApiClient::requiredMap(const QJsonObject& map, const QString& key) {
  const QJsonValue v = map.value(key);
  // sendJson recognizes this code when a payload check throws it, and moves a GET to the next
  // root.
  if (!v.isObject()) throw KalventoApiException(QStringLiteral("INVALID_RESPONSE"), msgBadFormat());
  return v.toObject();
}

// Asks the resolver and takes over the usable roots of its answer. An empty answer, one in which
// no entry is a valid root, or an exception leaves the former roots in force, so a working client
// does not lose them to a bad answer.
QCoro::Task<void> KalventoApiClient::resolveConfiguration(bool forced) {
  if (options_.resolve) {
    try {
      std::optional<QStringList> answer = co_await options_.resolve(forced);
      // The same answer as the last one changes nothing: most requests
      // find the configuration as it was.
      if (configurationResolved_ && answer && !answer->isEmpty() && *answer == lastAnswer_ && roots_ == lastRoots_ &&
          roots_.contains(current_))
        co_return;
      QStringList result;
      for (const QString& entry : answer.value_or(QStringList{})) {
        // Entries are compared after normalization, so the same root written with and without a
        // trailing slash is kept once, at its first place.
        if (auto root = normalizeRootBaseUrl(entry); root && !result.contains(*root)) result.append(*root);
      }
      if (!result.isEmpty()) {
        // The first answer always moves current_ to its first root, even if the fallback root is
        // also in it. Later answers leave current_ alone while they still contain it, so a root
        // found to work is not dropped at each refresh.
        const bool keep = configurationResolved_ && result.contains(current_);
        roots_ = result;
        if (!keep) current_ = result.first();
        configured_ = true;
        // The raw answer is kept for the early return above, and the normalized roots beside it,
        // so that the shortcut applies only while roots_ is still what that answer produced.
        lastAnswer_ = *answer;
        lastRoots_ = roots_;
      }
    } catch (...) {
      // A failed resolution leaves the roots as they were.
    }
  }
  // Set after a failure too; it means that the question was asked, not that it was answered.
  configurationResolved_ = true;
}

// Lets one resolution run at a time. The first caller runs it, and those that arrive meanwhile
// wait for its end and use its outcome. It is called before each request, and the resolver gets
// the forced flag to tell a routine question from a refresh.
QCoro::Task<void> KalventoApiClient::ensureConfigured(bool refresh) {
  if (!options_.resolve) {
    // Nothing to ask: the resolution ends at once, as it would in flight.
    configurationResolved_ = true;
  } else if (!flight_) {
    auto flight = std::make_shared<Flight>();
    flight->forced = refresh;
    flight->future = flight->promise.future();
    flight->promise.start();
    // Must be set before the co_await, or a caller arriving during the wait would start a second
    // resolution.
    flight_ = flight;
    co_await resolveConfiguration(refresh);
    flight->promise.finish();
    if (flight_ == flight) flight_.reset();
  } else {
    const std::shared_ptr<Flight> flight = flight_;
    // Read before waiting, to judge the resolution that was joined.
    const bool wasForced = flight->forced;
    co_await qCoro(flight->future).waitForFinished();
    // A caller that needs a refresh is not served by a routine resolution, so it asks again. If
    // another forced one has started by then, it joins that one and is content with it.
    if (refresh && !wasForced) co_await ensureConfigured(true);
  }
  if (!configured_)
    throw KalventoApiException(QStringLiteral("API_NOT_CONFIGURED"), QStringLiteral("客户端服务地址尚未配置"));
}

void KalventoApiClient::checkGeneration(const SendOptions& o) const {
  // Requests without a generation, such as registration, are not bound to a session and pass here.
  if (o.sessionGeneration && *o.sessionGeneration != generation_) throw sessionChanged();
}

void KalventoApiClient::rememberApiHost(const QString& startRoot, const QString& root) {
  // Two requests may run at once. If both start on A and the first moves current_ to B, the second
  // finds B instead of its start root and leaves the choice alone, so a slow request does not undo
  // a newer result.
  if (current_ != startRoot) return;
  current_ = root;
  selector_.succeeded(root);
}

namespace {

// Three sources: the phase limit, the request's deadline and the network layer's own time-out.
bool isTimeout(const auto& a) { return a.timedOut || a.deadline || a.error == QNetworkReply::TimeoutError; }

// The error kind of a failing status, named as the network layer names it:
// the failover event's error_type.
QNetworkReply::NetworkError errorOfStatus(int status) {
  switch (status) {
    case 400: case 418: return QNetworkReply::ProtocolInvalidOperationError;
    case 401: return QNetworkReply::AuthenticationRequiredError;
    case 403: return QNetworkReply::ContentAccessDenied;
    case 404: return QNetworkReply::ContentNotFoundError;
    case 405: return QNetworkReply::ContentOperationNotPermittedError;
    case 407: return QNetworkReply::ProxyAuthenticationRequiredError;
    case 409: return QNetworkReply::ContentConflictError;
    case 410: return QNetworkReply::ContentGoneError;
    case 500: return QNetworkReply::InternalServerError;
    case 501: return QNetworkReply::OperationNotImplementedError;
    case 503: return QNetworkReply::ServiceUnavailableError;
    // Server statuses without a case, such as 502, fall on the first side, and client ones, such
    // as 429, on the second. transfer calls this for 400 and above only.
    default: return status > 500 ? QNetworkReply::UnknownServerError : QNetworkReply::UnknownContentError;
  }
}

}  // namespace

// Makes one attempt at one root and reports how it ended without throwing for network failures;
// mapFailure turns the report into an exception. Callbacks of the exchange and the timer write
// into locals of this coroutine, so the order in which these are declared matters.
QCoro::Task<KalventoApiClient::Attempt> KalventoApiClient::transfer(QString method, QUrl url, HeaderList headers,
                                                                    QByteArray body, std::shared_ptr<Deadline> deadline,
                                                                    std::optional<CancelHandle> cancel,
                                                                    std::function<void()> onSent,
                                                                    std::chrono::milliseconds connectLimit,
                                                                    std::chrono::milliseconds receiveLimit,
                                                                    const QStringList* allowedOrigins, qint64 maxBody,
                                                                    QByteArray accept) {
  Attempt a;
  // Without a list of its own the caller is held to the client's roots. refusedLocally keeps this
  // made-up 403 from being taken for a server's 403, which would make a GET try the next root.
  if (!gateAllows(method, url, allowedOrigins ? *allowedOrigins : roots_)) {
    // Answered here, as the service would refuse it: nothing leaves.
    a.refusedLocally = true;
    a.status = 403;
    a.error = QNetworkReply::ContentAccessDenied;
    QJsonObject error{{"code", "DIVID1_TEST_ONLY"}, {"message", l10n::lookupKey(QStringLiteral("clientFeatureUnavailable"))}};
    a.body = QJsonDocument(QJsonObject{{"ok", false}, {"error", error}}).toJson(QJsonDocument::Compact);
    co_return a;
  }
  if (scheduler_->now() >= deadline->at) {
    // The request's time ran out before this attempt (a beforeSend that
    // waited): nothing more leaves.
    a.deadline = deadline->expired = true;
    co_return a;
  }
  auto x = std::make_shared<HttpExchange>();
  x->method = method.toLatin1();
  x->url = url;
  x->headers = {{"Accept", accept}, {"User-Agent", "Kalvento-Desktop"}, {"Content-Type", "application/json"}};
  // The caller's headers follow the fixed ones, among them the request id and the token.
  x->headers += headers;
  x->body = std::move(body);

  // Both limits run on the client's clock: the phase limit (connect, then
  // receive as an idle limit) and what is left of the request's limit.
  AttemptTimer phase(*scheduler_, deadline->at, [&](bool whole) {
    if (whole) a.deadline = deadline->expired = true;
    else a.timedOut = true;
    // Ending the exchange is what wakes the co_await below; the flag set before it records the
    // reason, since the network error would not tell a time-out from a cancellation.
    http_->abort(x);
  });
  x->onConnecting = [&] { phase.arm(connectLimit); };
  // From the moment the request is written it may have reached the
  // service, and only the receive limit applies.
  x->onSent = [&] {
    if (onSent) onSent();
    // The longer wait for an answer starts here and replaces the connect limit.
    phase.arm(receiveLimit);
  };
  x->onProgress = [&](qint64 bodyBytes) {
    // Checked while the body arrives, so an oversized answer is cut off and not first collected
    // whole.
    if (bodyBytes > maxBody) {
      a.tooLarge = true;
      http_->abort(x);
      return;
    }
    // Each piece of body starts the idle limit anew: a slow but steady answer is bounded by the
    // deadline alone.
    phase.arm(receiveLimit);
  };
  // A coroutine ended while waiting takes its exchange with it.
  struct Ender {
    QPointer<ServiceHttpClient> http;
    std::shared_ptr<HttpExchange> x;
    ~Ender() {
      // ender is declared after a and phase and so is destroyed before them. The exchange is ended
      // while the locals its callbacks refer to still exist.
      x->onFinished = nullptr;  // nothing is left to resume
      if (http) http->abort(x);
    }
  } ender{http_, x};
  if (cancel) cancel->onCancel([&a, x, http = QPointer<ServiceHttpClient>(http_)] {
    // The handle may be cancelled after this coroutine is gone. The finished flag lives in x,
    // which the handler co-owns, and is tested before a is touched.
    if (http && !x->finished) {
      a.cancelled = true;
      http->abort(x);
    }
  });
  // Armed before the start, so that the time before onConnecting is limited too; onConnecting then
  // gives the connection its full limit.
  phase.arm(connectLimit);
  http_->start(x);
  co_await ExchangeFinished{x};
  // From here on the timer must not fire, or it would mark a finished attempt as timed out.
  phase.stop();
  a.error = x->error;
  if (!a.tooLarge) {
    // A status that came in before a time-out or cancellation is dropped, so that the failure is
    // reported as what ended it and a cut-off body is not read as an answer.
    if (x->status && !a.timedOut && !a.deadline && !a.cancelled) {
      a.status = x->status;
      // An answer with a failing status may arrive without a network error; one is filled in so
      // that later checks and events see the failure.
      if (a.error == QNetworkReply::NoError && *a.status >= 400) a.error = errorOfStatus(*a.status);
    }
    a.body = std::move(x->responseBody);
    // Checked once more on the complete body, in case it outgrew the limit without a progress call
    // that said so.
    if (a.body.size() > maxBody) a.tooLarge = true;
    a.headers = std::move(x->responseHeaders);
  }
  co_return a;
}

namespace {

std::optional<int> retryAfterOf(const HeaderList& headers) {
  for (const auto& [k, v] : headers) {
    // Names are compared in lower case, so the header list has to hold them that way.
    if (k != "retry-after") continue;
    bool ok = false;
    const int n = v.trimmed().toInt(&ok);
    // Only whole seconds are understood: "120" gives 120, while the date form of this header or a
    // negative number counts as no header.
    if (!ok || n < 0) return std::nullopt;
    // A wait beyond the limit is not shortened but makes the answer invalid. This throws, so
    // mapFailure can throw too instead of returning.
    if (n > kMaxRetryAfterSeconds)
      throw KalventoApiException(QStringLiteral("INVALID_RESPONSE"), msgBadFormat());
    return n;
  }
  return std::nullopt;
}

// A failure of the transport, or an answer that is not a success.
KalventoApiException mapFailure(const auto& a) {
  // Comes first because an answer cut off for its size usually has no status and would otherwise
  // be reported as a cancelled request.
  if (a.tooLarge) return KalventoApiException(QStringLiteral("INVALID_RESPONSE"), msgBadFormat(), a.status);
  if (!a.status) {
    // The name lookup has its own code ahead of the others, since it proves that the request was
    // not sent.
    if (a.error == QNetworkReply::HostNotFoundError)
      return KalventoApiException(QStringLiteral("HOST_LOOKUP_FAILED"), msgNetwork());
    if (isTimeout(a)) return KalventoApiException(QStringLiteral("REQUEST_TIMEOUT"), msgTimeout());
    if (a.error == QNetworkReply::SslHandshakeFailedError)
      return KalventoApiException(QStringLiteral("TLS_CERTIFICATE_INVALID"), QStringLiteral("安全连接校验失败"));
    if (a.cancelled || a.error == QNetworkReply::OperationCanceledError)
      return KalventoApiException(QStringLiteral("REQUEST_CANCELLED"), QStringLiteral("请求已取消"));
    return KalventoApiException(QStringLiteral("NETWORK_UNAVAILABLE"), msgNetwork());
  }
  const std::optional<QJsonObject> map = asMap(a.body);
  const QJsonObject error = map ? map->value(QStringLiteral("error")).toObject() : QJsonObject{};
  // The service's code and message are also taken over when "ok" is missing or not false, as long
  // as the code is text. Without a code the failure becomes HTTP_ERROR.
  const bool api = isApiErrorBody(map) || (error.value(QStringLiteral("code")).isString() && map);
  const std::optional<int> retry = retryAfterOf(a.headers);
  return KalventoApiException(api ? error.value(QStringLiteral("code")).toString() : QStringLiteral("HTTP_ERROR"),
                              error.value(QStringLiteral("message")).isString()
                                  ? error.value(QStringLiteral("message")).toString() : msgRequestFailed(),
                              a.status, retry, api);
}

bool canFailover(const auto& a) {
  if (a.status) {
    const int s = *a.status;
    // An API error is the service's own verdict, and the other roots lead to the same service, so
    // asking them would not change it.
    if (isApiErrorBody(asMap(a.body)) || a.refusedLocally) return false;
    // These may come from a blocked, misrouted or failing host in between, so another root may do
    // better. 400, 401 and 429 end the request: 502 moves on, 429 does not.
    return s == 403 || s == 404 || (s >= 300 && s < 400) || s >= 500;
  }
  if (a.cancelled) return false;
  return true;  // time-outs, refused or reset connections, certificates, protocol errors
}

}  // namespace

// Tries the roots in turn until one gives a usable answer. A GET moves on after most failures,
// another method only if the host name was not found, and a request with fixedBaseUrl not at all.
// When a GET has used up the roots, the configuration is refreshed once and roots not yet tried
// get their turn. onBody and onResponseHeaders run only for the answer that is accepted.
QCoro::Task<QJsonObject> KalventoApiClient::sendJson(QString method, QString path, SendOptions o) {
  co_await ensureConfigured(false);
  checkGeneration(o);
  // The resolution above may have removed the root the caller is bound to.
  if (o.fixedBaseUrl && !roots_.contains(*o.fixedBaseUrl)) throw LoginEndpointsUnavailable();
  if (o.cancel && o.cancel->cancelled())
    throw KalventoApiException(QStringLiteral("REQUEST_CANCELLED"), QStringLiteral("请求已取消"));

  // Stays the same over all roots of this run, so the attempts and events of one request can be
  // matched.
  const QString requestId = newRequestId();
  DiagnosticFields fields = {{"method", method}, {"path", kBasePath + path}, {"request_id", requestId}};
  if (o.traceId) fields.append({"trace_id", *o.traceId});
  event(QStringLiteral("request"), fields);

  QStringList candidates;
  if (o.fixedBaseUrl) {
    candidates = {*o.fixedBaseUrl};
  } else {
    // Starts at the current root and wraps around: with A, B, C and current B the order is B, C,
    // A. A current root that is not in the list gives -1, raised to 0, and so the plain order.
    const qsizetype at = std::max<qsizetype>(0, roots_.indexOf(current_));
    candidates = roots_.mid(at) + roots_.mid(0, at);
    for (const QString& ex : o.excludedBaseUrls) candidates.removeAll(ex);
  }
  if (candidates.isEmpty()) throw AppError(QStringLiteral("STATE_ERROR"), QStringLiteral("No configured API host"));

  // Remembered so that rememberApiHost can see whether someone else has changed the root
  // meanwhile.
  const QString startRoot = current_;
  const bool isGet = method == QLatin1String("GET");
  auto deadline = std::make_shared<Deadline>();
  deadline->at = scheduler_->now() + options_.requestLimit;
  HeaderList headers = {{"X-Request-ID", requestId.toLatin1()}};
  if (o.accessToken) headers.append({"Authorization", "Bearer " + o.accessToken->toUtf8()});
  headers += o.extraHeaders;
  const QByteArray body = o.data ? QJsonDocument(*o.data).toJson(QJsonDocument::Compact) : QByteArray();

  std::optional<KalventoApiException> last;
  // Says whether the latest attempt failed in a way that another root might cure; only then is a
  // refresh worthwhile after the loop.
  bool failoverAtEnd = false;
  for (qsizetype i = 0; i < candidates.size(); ++i) {
    const QString& root = candidates[i];
    failoverAtEnd = false;
    checkGeneration(o);
    if (o.beforeSend) {
      co_await o.beforeSend();
      // beforeSend may have waited long enough for a login change, a cancellation or a new root
      // list, so all three are checked again before anything is sent.
      checkGeneration(o);
      if (o.cancel && o.cancel->cancelled())
        throw KalventoApiException(QStringLiteral("REQUEST_CANCELLED"), QStringLiteral("请求已取消"));
      if (!roots_.contains(root)) throw LoginEndpointsUnavailable();
    }
    QUrl url(root + kBasePath + path);
    if (!o.queryParameters.isEmpty()) {
      QUrlQuery q;
      for (const auto& [k, v] : o.queryParameters) q.addQueryItem(k, v);
      url.setQuery(q);
    }
    const Attempt a = co_await transfer(method, url, headers, body, deadline, o.cancel, o.onSent,
                                        options_.connectTimeout, options_.receiveTimeout);
    // Checked before the answer is looked at, so that an answer for an earlier session neither
    // reaches its caller nor changes the current root.
    checkGeneration(o);
    const bool ok2xx = a.status && *a.status >= 200 && *a.status < 300 && a.error == QNetworkReply::NoError && !a.tooLarge;
    const std::optional<QJsonObject> map = a.tooLarge ? std::nullopt : asMap(a.body);
    try {
      if (a.status && isApiErrorBody(map)) {
        // Even a refusal proves that this root leads to the service, so it is kept for the next
        // request. The throw goes to the handler below, which logs it and passes it on.
        rememberApiHost(startRoot, root);
        throw mapFailure(a);
      }
      if (ok2xx) {
        const std::optional<int> retry = retryAfterOf(a.headers);  // bounded even on success
        (void)retry;
        if (!map || map->value(QStringLiteral("ok")) != QJsonValue(true))
          throw KalventoApiException(QStringLiteral("INVALID_RESPONSE"), msgBadFormat(), a.status);
        if (!map->value(QStringLiteral("data")).isObject())
          throw KalventoApiException(QStringLiteral("INVALID_RESPONSE"), QStringLiteral("服务器响应缺少数据"), a.status);
        const QJsonObject data = map->value(QStringLiteral("data")).toObject();
        // Only a GET is checked here, because only a GET can be repeated elsewhere when the
        // payload is unusable. For other methods the caller has to check the data.
        if (isGet && o.validatePayload) o.validatePayload(data);
        // Comes after all checks, so a root that answers 200 with something unusable does not
        // become the current one.
        rememberApiHost(startRoot, root);
        DiagnosticFields done = fields;
        done.append({"status", *a.status});
        event(QStringLiteral("response"), done);
        if (o.onResponseHeaders) o.onResponseHeaders(a.headers);
        if (o.onBody) o.onBody(a.body);
        co_return data;
      }
    } catch (const KalventoApiException& e) {
      // The client's own verdict on an answer: an unusable GET answer moves on.
      const bool moveOn = !o.fixedBaseUrl && isGet && e.code() == QLatin1String("INVALID_RESPONSE") &&
                          !e.isApiError && !deadline->expired;
      last = e;
      // Another method does not move on even though its answer was unusable: the service may have
      // carried out the request, and sending it again could do so twice.
      if (!moveOn) {
        DiagnosticFields f = fields;
        if (e.status) f.append({"status", *e.status});
        f.append({"code", e.code()});
        event(QStringLiteral("error"), f);
        throw;
      }
      failoverAtEnd = true;
      // The event announces a next attempt, so it is left out after the last root. attempt counts
      // from 1.
      if (i + 1 < candidates.size()) {
        DiagnosticFields f = fields;
        f.append({"attempt", int(i + 1)});
        f.append({"total", int(candidates.size())});
        f.append({"code", e.code()});
        event(QStringLiteral("failover"), f);
      }
      continue;
    }
    // A transport failure, or a failing answer without an API error.
    const KalventoApiException e = mapFailure(a);
    last = e;
    // For a method that changes something this is the one failure that permits another root:
    // without an address for the host, nothing can have been delivered.
    const bool hostLookup = !a.status && a.error == QNetworkReply::HostNotFoundError;
    const bool goOn = !o.fixedBaseUrl && !deadline->expired && !a.refusedLocally &&
                      (isGet ? canFailover(a) : hostLookup);
    if (!goOn) break;
    failoverAtEnd = true;
    if (i + 1 < candidates.size()) {
      DiagnosticFields f = fields;
      f.append({"error_type", a.timedOut || a.deadline ? QStringLiteral("TimeoutError")
                                  : QString::fromLatin1(QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(a.error))});
      f.append({"attempt", int(i + 1)});
      f.append({"total", int(candidates.size())});
      f.append({"code", e.code()});
      event(QStringLiteral("failover"), f);
    }
  }

  if (failoverAtEnd && isGet && o.canRefreshConfiguration && !deadline->expired) {
    // Holds the roots tried now and those excluded before, so the second run does not return to a
    // root that has just failed.
    QStringList excluded = o.excludedBaseUrls + candidates;
    co_await ensureConfigured(true);
    checkGeneration(o);
    bool fresh = false;
    // One root that was not tried is enough; if the refresh brought none, the last failure stands.
    for (const QString& r : roots_) fresh = fresh || !excluded.contains(r);
    if (fresh) {
      event(QStringLiteral("configuration_refreshed"), {{"stage", "candidate_refresh"}});
      SendOptions again = o;
      // Ends the recursion after one level. The second run draws a new request id and gets a full
      // time limit of its own.
      again.canRefreshConfiguration = false;
      again.excludedBaseUrls = excluded;
      co_return co_await sendJson(method, path, std::move(again));
    }
  }
  DiagnosticFields f = fields;
  // last holds a value here: there was at least one candidate, and each pass of the loop returns,
  // throws or sets it.
  if (last->status) f.append({"status", *last->status});
  f.append({"code", last->code()});
  event(QStringLiteral("error"), f);
  throw *last;
}

// Fetches a text document with a single attempt: no other root is tried and no refresh is made.
// allowedOrigins is taken by value because the client's roots may be added to it.
QCoro::Task<KalventoTextResponse> KalventoApiClient::sendText(QString path, SendOptions o, QStringList allowedOrigins,
                                                              qint64 maxBytes) {
  co_await ensureConfigured(false);
  checkGeneration(o);
  QString root = current_;
  if (o.fixedBaseUrl) {
    const std::optional<QString> r = normalizeRootBaseUrl(*o.fixedBaseUrl);
    if (!r) throw KalventoApiException(QStringLiteral("INVALID_SUBSCRIPTION_HOST"), QStringLiteral("订阅服务地址格式不正确"));
    // A fixed root need not be one of the client's own, but then the gate accepts it only if the
    // caller's list names it; roots_ is not added in this case.
    root = *r;
  } else {
    allowedOrigins.append(roots_);
  }
  const QString requestId = newRequestId();
  DiagnosticFields fields = {{"method", "GET"}, {"path", kBasePath + path}, {"request_id", requestId}};
  if (o.traceId) fields.append({"trace_id", *o.traceId});
  event(QStringLiteral("request"), fields);
  auto deadline = std::make_shared<Deadline>();
  deadline->at = scheduler_->now() + options_.requestLimit;
  HeaderList headers = {{"X-Request-ID", requestId.toLatin1()}};
  if (o.accessToken) headers.append({"Authorization", "Bearer " + o.accessToken->toUtf8()});
  const Attempt a = co_await transfer(QStringLiteral("GET"), QUrl(root + kBasePath + path), headers, {}, deadline,
                                      o.cancel, o.onSent, options_.connectTimeout, options_.receiveTimeout,
                                      &allowedOrigins, maxBytes, "application/yaml, application/json");
  checkGeneration(o);
  const bool ok2xx = a.status && *a.status >= 200 && *a.status < 300 && a.error == QNetworkReply::NoError && !a.tooLarge;
  std::optional<KalventoApiException> failure;
  // Looked at before the status, since an API error sent with 200 would otherwise be handed out as
  // the document.
  if (a.status && !a.tooLarge && isApiErrorBody(asMap(a.body))) {
    failure = mapFailure(a);
  } else if (ok2xx) {
    // A line runs to megabytes: read on a worker then.
    const auto decode = [](const QByteArray& body) -> std::optional<QString> {
      // Checked first because fromUtf8 does not fail on bad bytes but puts replacement characters
      // in their place.
      if (!QUtf8StringView(body).isValidUtf8()) return std::nullopt;
      QString text = QString::fromUtf8(body);
      // True for an empty text as well, so an empty body counts as missing data.
      if (std::all_of(text.cbegin(), text.cend(), [](QChar c) { return c.isSpace(); })) return std::nullopt;
      return text;
    };
    std::optional<QString> decoded;
    if (a.body.size() < kBackgroundDecodeBytes) {
      decoded = decode(a.body);
    } else {
      // The worker gets its own QByteArray, which shares the bytes without copying them and keeps
      // them alive until it is done.
      QFuture<std::optional<QString>> decoding = QtConcurrent::run(decode, a.body);
      decoded = co_await decoding;
    }
    if (!decoded) {
      failure = KalventoApiException(QStringLiteral("INVALID_RESPONSE"), QStringLiteral("服务器响应缺少配置数据"), a.status);
    } else {
      DiagnosticFields done = fields;
      done.append({"status", *a.status});
      event(QStringLiteral("response"), done);
      KalventoTextResponse r{*decoded, std::nullopt};
      for (const auto& [k, v] : a.headers)
        if (k == "x-config-revision") r.revision = QString::fromLatin1(v);
      co_return r;
    }
  } else if (a.status && !a.tooLarge && *a.status != 429 &&
             !(asMap(a.body) && asMap(a.body)->value(QStringLiteral("error")).isObject())) {
    // Reached for a failing status without an error object. 429 is left to mapFailure, which reads
    // the time to wait from the headers.
    failure = KalventoApiException(QStringLiteral("SUBSCRIPTION_UNAVAILABLE"), QStringLiteral("订阅服务暂时不可用"), a.status);
  } else {
    failure = mapFailure(a);
  }
  DiagnosticFields f = fields;
  if (failure->status) f.append({"status", *failure->status});
  f.append({"code", failure->code()});
  event(QStringLiteral("error"), f);
  throw *failure;
}

QCoro::Task<QJsonObject> KalventoApiClient::getRegistrationConfigPayload() {
  SendOptions o;
  // Inside sendJson this check can still lead to another root; the same check on the returned data
  // comes too late for that and only extracts the map.
  o.validatePayload = [](const QJsonObject& d) { requiredMap(d, QStringLiteral("registration")); };
  QJsonObject data = co_await sendJson(QStringLiteral("GET"), QStringLiteral("/registration/config"), std::move(o));
  co_return requiredMap(data, QStringLiteral("registration"));
}

namespace {
QCoro::Task<QJsonObject> OpenPost(KalventoApiClient& client, QString path, QJsonObject body) {
  KalventoApiClient::SendOptions o;
  // No token and no session generation are set, so these calls work without a login and a login
  // change does not end them. path and body are parameters by value and live in the coroutine,
  // while client must outlive it.
  o.data = std::move(body);
  co_return co_await client.sendJson(QStringLiteral("POST"), std::move(path), std::move(o));
}
}  // namespace

QCoro::Task<QJsonObject> KalventoApiClient::requestRegistrationEmailCode(QString email) {
  return OpenPost(*this, QStringLiteral("/registration/email-code"), {{QStringLiteral("email"), email.trimmed()}});
}

QCoro::Task<QJsonObject> KalventoApiClient::registerAccount(QString confirmation, QString email, QString inviteCode,
                                                            QString password, QString verificationCode) {
  QJsonObject body{{QStringLiteral("email"), email.trimmed()},
                   {QStringLiteral("verification_code"), verificationCode.trimmed()},
                   {QStringLiteral("password"), password},
                   {QStringLiteral("confirmation"), confirmation}};
  // A blank code is left out altogether and not sent as an empty string.
  if (!inviteCode.trimmed().isEmpty()) body.insert(QStringLiteral("invite_code"), inviteCode.trimmed());
  return OpenPost(*this, QStringLiteral("/registrations"), std::move(body));
}

QCoro::Task<QJsonObject> KalventoApiClient::requestPasswordResetEmailCode(QString email) {
  return OpenPost(*this, QStringLiteral("/password-reset/email-code"), {{QStringLiteral("email"), email.trimmed()}});
}

QCoro::Task<QJsonObject> KalventoApiClient::resetPassword(QString confirmation, QString email, QString password,
                                                          QString verificationCode) {
  return OpenPost(*this, QStringLiteral("/password-resets"),
                  {{QStringLiteral("email"), email.trimmed()},
                   {QStringLiteral("verification_code"), verificationCode.trimmed()},
                   {QStringLiteral("password"), password},
                   {QStringLiteral("confirmation"), confirmation}});
}

// Takes the time from the Date header of an ordinary configuration request. Empty means that the
// header was missing or unreadable; a failed request throws instead.
QCoro::Task<std::optional<QDateTime>> KalventoApiClient::getServerTime() {
  // Shared with the hook, which writes it while sendJson runs.
  auto date = std::make_shared<std::optional<QDateTime>>();
  SendOptions o;
  o.validatePayload = [](const QJsonObject& d) { requiredMap(d, QStringLiteral("registration")); };
  o.onResponseHeaders = [date](const HeaderList& headers) {
    for (const auto& [k, v] : headers)
      if (k == "date") *date = parseHttpDate(QString::fromLatin1(v));
  };
  co_await sendJson(QStringLiteral("GET"), QStringLiteral("/registration/config"), std::move(o));
  co_return *date;
}

// ---- the login roots ----------------------------------------------------------

QStringList KalventoApiClient::loginRoots() const {
  QStringList roots = roots_;
  const std::optional<QString> fallback = normalizeRootBaseUrl(options_.fallbackRoot);
  const std::optional<QString> domain = normalizeRootBaseUrl(options_.preferredDomainRoot);
  if (!fallback || !domain) return roots;
  const qsizetype f = roots.indexOf(*fallback), d = roots.indexOf(*domain);
  // Puts the fallback root ahead of the preferred domain when the list has them the other way
  // round: domain, X, fallback becomes fallback, X, domain. If either is absent, the order stays
  // as resolved.
  if (f >= 0 && d >= 0 && d < f) roots.swapItemsAt(f, d);
  return roots;
}

QCoro::Task<QStringList> KalventoApiClient::getLoginEndpoints() {
  co_await ensureConfigured(false);
  co_return loginRoots();
}

QCoro::Task<void> KalventoApiClient::warmLoginConnection() {
  try {
    co_await ensureConfigured(false);
  } catch (...) {
    // Nobody waits for a result here; the login itself will meet the same failure and report it.
    co_return;  // a warm-up only
  }
  QStringList roots = loginRoots();
  // A pinned root is the only one the login will use, so no other is worth warming.
  if (pinned_) roots = {*pinned_};
  const QStringList first = selector_.candidates(roots);
  if (first.isEmpty()) co_return;
  const QUrl url(first.first() + kBasePath + QStringLiteral("/registration/config"));
  if (!gateAllows(QStringLiteral("GET"), url, roots_) || url.scheme() != QLatin1String("https")) co_return;
  http_->warm(url.host(), static_cast<quint16>(url.port(443)));
}

void KalventoApiClient::selectLoginEndpoint(std::optional<QString> root) {
  // Tested before pinned_ changes, so a refused choice keeps the former one. An empty value clears
  // the pin.
  if (root && !roots_.contains(*root))
    throw KalventoApiException(QStringLiteral("LOGIN_ENDPOINTS_UNAVAILABLE"), QStringLiteral("接入点已失效，请重新选择"));
  pinned_ = std::move(root);
}

std::optional<int> KalventoApiClient::selectedLoginEndpointNumber() const {
  if (!pinned_) return std::nullopt;
  const qsizetype at = loginRoots().indexOf(*pinned_);
  // The pin may have left the list at a refresh after it was chosen. Otherwise the number is the
  // place in loginRoots counted from 1.
  if (at < 0) return std::nullopt;
  return static_cast<int>(at + 1);
}

// Tests one root in the login race, and the way it ends tells the race what to do. A return makes
// the root a candidate to win, SessionProbeRejected ends the whole race, and another exception
// speaks against this root alone, except SESSION_CHANGED, which also ends it.
QCoro::Task<void> KalventoApiClient::probeSessionEndpoint(QString root, CancelHandle cancel, qint64 g,
                                                          std::optional<QString> traceId) {
  if (generation_ != g) throw sessionChanged();
  const QString path = kBasePath + QStringLiteral("/registration/config");
  const QString requestId = newRequestId();
  DiagnosticFields fields = {{"method", "GET"}, {"path", path}, {"stage", "login_probe"}, {"request_id", requestId}};
  if (traceId) fields.append({"trace_id", *traceId});
  event(QStringLiteral("request"), fields);

  auto deadline = std::make_shared<Deadline>();
  // The probe is bounded by the race's time and not by the request limit; connecting gets 3
  // seconds and each wait for data 5.
  deadline->at = scheduler_->now() + LoginEndpointSelector::kOverallTimeout;
  const HeaderList headers = {{"X-Request-ID", requestId.toLatin1()}};
  using std::chrono::milliseconds;
  const Attempt a = co_await transfer(QStringLiteral("GET"), QUrl(root + path), headers, {}, deadline, cancel, {},
                                      milliseconds(3000), milliseconds(5000));
  if (generation_ != g) throw sessionChanged();
  const std::optional<QJsonObject> map = a.tooLarge ? std::nullopt : asMap(a.body);
  const bool ok2xx = a.status && *a.status >= 200 && *a.status < 300 && a.error == QNetworkReply::NoError && !a.tooLarge;
  if (a.status && isApiErrorBody(map)) {
    // The service refused: the race ends with its verdict.
    const KalventoApiException e = mapFailure(a);
    DiagnosticFields f = fields;
    f.append({"status", *a.status});
    f.append({"code", e.code()});
    event(QStringLiteral("error"), f);
    throw SessionProbeRejected(e);
  }
  if (ok2xx) {
    const QJsonObject registration = map && map->value(QStringLiteral("ok")) == QJsonValue(true)
                                         ? map->value(QStringLiteral("data")).toObject().value(QStringLiteral("registration")).toObject()
                                         : QJsonObject{};
    // A 200 alone does not prove that the service answered: a login page of a network could give
    // one. Both fields must be there with the right type.
    if (!registration.value(QStringLiteral("enabled")).isBool() ||
        !registration.value(QStringLiteral("min_password_length")).isDouble())
      throw KalventoApiException(QStringLiteral("INVALID_RESPONSE"), msgBadFormat(), a.status);
    DiagnosticFields done = fields;
    done.append({"status", *a.status});
    event(QStringLiteral("response"), done);
    co_return;
  }
  const KalventoApiException e = mapFailure(a);
  DiagnosticFields f = fields;
  f.append({"code", e.code()});
  if (e.status) f.append({"status", *e.status});
  event(QStringLiteral("error"), f);
  // A busy service or a cancelled login is not the root's fault, and probing more roots would not
  // help.
  if (e.status == 429 || a.cancelled) throw SessionProbeRejected(e);
  throw e;  // a root that cannot be reached or answers garbage cools down
}

// Finds a root for a login by racing probes and makes it the current one. A pinned root is probed
// alone and not replaced by another. If all roots fail, the configuration is refreshed and new
// roots get one more race.
QCoro::Task<QString> KalventoApiClient::selectSessionEndpoint(qint64 g, CancelHandle cancel,
                                                              std::optional<QString> pinned,
                                                              std::optional<QString> traceId) {
  // Used after waits, during which the login may have been replaced or cancelled.
  const auto check = [this, g, &cancel] {
    if (generation_ != g) throw sessionChanged();
    if (cancel.cancelled()) throw KalventoApiException(QStringLiteral("REQUEST_CANCELLED"), QStringLiteral("请求已取消"));
  };
  co_await ensureConfigured(false);
  check();
  if (pinned && !roots_.contains(*pinned)) throw LoginEndpointsUnavailable();
  const QStringList first = pinned ? QStringList{*pinned} : loginRoots();
  const QString startRoot = current_;
  const LoginEndpointSelector::Probe probe = [this, g, traceId](QString root, CancelHandle token) {
    return probeSessionEndpoint(std::move(root), std::move(token), g, traceId);
  };
  // Rethrows the stored exception to learn its type. True stops the race; false lets the remaining
  // roots go on.
  const LoginEndpointSelector::Fatal fatal = [](const std::exception_ptr& error) {
    try {
      std::rethrow_exception(error);
    } catch (const SessionProbeRejected&) {
      return true;
    } catch (const KalventoApiException& e) {
      return e.code() == QLatin1String("SESSION_CHANGED");
    } catch (...) {
    }
    return false;
  };
  std::optional<QString> winner;
  try {
    QCoro::Task<QString> race = selector_.select(first, probe, cancel, fatal);
    winner = co_await std::move(race);
  } catch (const LoginEndpointsUnavailable&) {
    if (generation_ != g) throw sessionChanged();
    // A pinned root that failed is reported as it is, so the user's choice is not quietly changed;
    // a cancelled login gets no second race.
    if (pinned || cancel.cancelled()) throw;
  }
  // Stands after the handler because co_await is not allowed inside a catch block; an empty winner
  // carries the failure out.
  if (!winner) {
    // Every root failed: once more over the roots a forced refresh brings.
    co_await ensureConfigured(true);
    check();
    QStringList fresh;
    for (const QString& r : loginRoots())
      if (!first.contains(r)) fresh.append(r);
    if (fresh.isEmpty()) throw LoginEndpointsUnavailable();
    QCoro::Task<QString> again = selector_.select(fresh, probe, cancel, fatal);
    try {
      winner = co_await std::move(again);
    } catch (const LoginEndpointsUnavailable&) {
      if (generation_ != g) throw sessionChanged();
      throw;
    }
  }
  check();
  // If another request has changed the current root during the race, that choice stays, but the
  // caller still gets the winner.
  rememberApiHost(startRoot, *winner);
  co_return *winner;
}

}  // namespace kalvento
