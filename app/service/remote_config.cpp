/*
 * Resolves which API and subscription hosts and which support address the app should use, from a
 * remote JSON document that must pass verification. resolve() answers from memory while the value
 * is valid and otherwise shares a single run() among its callers. run() tries the cache, then the
 * configured URLs in order, and falls back to older values or the defaults. The cache keeps the
 * document as received, so a cached entry goes through the same verification as a fetched one.
 */
#include "service/remote_config.h"

#include "common/reply_finished.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslConfiguration>
#include <QTimeZone>
#include <QTimer>
#include <QUrl>

#include <coroutine>

#include "common/preferences.h"
#include "service/single_flight.h"

namespace kalvento {

namespace {

// Caps the accepted roots, not the entries looked at: of 20 entries with 5 invalid, the other 15
// can all get in if they differ.
constexpr int kMaxRoots = 16;

// Keeps the order of the array. A missing or non-array value gives an empty list, just like an
// array without one usable entry, and callers treat both as nothing announced.
QStringList normalizeHttpsRoots(const Json* value) {
  QStringList out;
  if (!value || !value->is_array()) return out;
  for (const Json& e : *value) {
    if (out.size() >= kMaxRoots) break;
    const std::optional<QString> root = normalizeHttpsRoot(KalventoRemoteJsonVerifier::textOf(e));
    if (root && !out.contains(*root)) out.append(*root);
  }
  return out;
}

// The pointer refers into the object and is good only while that object lives unchanged.
const Json* memberOf(const Json& object, const char* name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// True for an empty list as well, so each caller checks for emptiness first.
bool allLegacy(const QStringList& roots, const RemoteConfigSettings& s) {
  return std::all_of(roots.begin(), roots.end(), [&](const QString& r) { return s.legacyRoots.contains(r); });
}

}  // namespace

QString isoUtcText(const QDateTime& t) { return t.toUTC().toString(Qt::ISODateWithMs); }

// Text without a zone offset is read as local time by Qt before the conversion to UTC.
// isoUtcText() writes a UTC time, so the cache's own timestamps do not depend on the local zone.
std::optional<QDateTime> parseIsoDateTime(const QString& text) {
  QDateTime t = QDateTime::fromString(text, Qt::ISODateWithMs);
  if (!t.isValid()) t = QDateTime::fromString(text, Qt::ISODate);
  if (!t.isValid()) return std::nullopt;
  return t.toUTC();
}

// Credentials, a query or a fragment rule the URL out. What comes back is the trimmed input and
// not QUrl's own form, so callers compare the text as it was written.
std::optional<QString> normalizeHttpsUrl(const QString& text) {
  const QString trimmed = text.trimmed();
  const QUrl url(trimmed, QUrl::StrictMode);
  if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty() ||
      !url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment())
    return std::nullopt;
  return trimmed;
}

std::optional<QString> normalizeHttpsRoot(const QString& text) {
  std::optional<QString> url = normalizeHttpsUrl(text);
  if (!url) return std::nullopt;
  const QString path = QUrl(*url).path();
  if (!path.isEmpty() && path != QLatin1String("/")) return std::nullopt;
  // Roots are compared as plain strings, with each other and with the settings, so a trailing
  // slash must go or the same host would count twice.
  QString out = *url;
  while (out.endsWith(QLatin1Char('/'))) out.chop(1);
  return out;
}

KalventoRemoteConfig RemoteConfigSettings::defaults() const {
  return KalventoRemoteConfig{{apiFallbackRoot}, {subscriptionFallbackRoot}, QString()};
}

// The fallback subscription root goes last, and only if the config lists it or all API roots are
// legacy ones. With API roots A and the API fallback, and the subscription fallback among the
// subscription roots, the result is A followed by the subscription fallback.
QStringList kalventoV1SubscriptionApiBaseUrls(const KalventoRemoteConfig& config, const RemoteConfigSettings& s) {
  QStringList out;
  for (const QString& root : config.apiRoots) {
    // Skipping the subscription fallback here keeps it from appearing twice when it is appended
    // below.
    if (root == s.apiFallbackRoot || root == s.subscriptionFallbackRoot || out.contains(root)) continue;
    out.append(root);
  }
  if (config.subscriptionRoots.contains(s.subscriptionFallbackRoot) ||
      (!config.apiRoots.isEmpty() && allLegacy(config.apiRoots, s)))
    out.append(s.subscriptionFallbackRoot);
  return out;
}

std::optional<QString> PreferencesRemoteConfigCache::read() {
  const Json* v = store_.get(kKey);
  if (!v || !v->is_string()) return std::nullopt;
  return QString::fromStdString(v->get<std::string>());
}

bool PreferencesRemoteConfigCache::write(const QString& value) { return store_.set(kKey, Json(value.toStdString())); }

KalventoRemoteConfigService::KalventoRemoteConfigService(Options options, QObject* parent)
    : QObject(parent), options_(std::move(options)), nam_(new QNetworkAccessManager(this)) {
  // A redirect then arrives as a plain 3xx reply, which the status check in fetch() turns down.
  nam_->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
  nam_->setAutoDeleteReplies(false);
}

KalventoRemoteConfigService::~KalventoRemoteConfigService() { close(); }

QDateTime KalventoRemoteConfigService::now() const {
  return options_.clock ? options_.clock().toUTC() : QDateTime::currentDateTimeUtc();
}

void KalventoRemoteConfigService::close() {
  // Set before the aborts, so a run that resumes because of one gets nothing from fetch() for its
  // remaining URLs.
  closed_ = true;
  for (QNetworkReply* reply : nam_->findChildren<QNetworkReply*>())
    if (!reply->isFinished()) reply->abort();
}

// Expects a payload that has already passed verification, as both callers ensure. Fields that are
// missing or unusable fall back one by one and do not fail the whole config.
KalventoRemoteConfig KalventoRemoteConfigService::fromVerifiedPayload(const Json& payload) const {
  const RemoteConfigSettings& s = options_.settings;
  const KalventoRemoteConfig defaults = s.defaults();
  KalventoRemoteConfig c;
  const QStringList api = normalizeHttpsRoots(memberOf(payload, "api_hosts"));
  c.apiRoots = api.isEmpty() ? defaults.apiRoots : api;
  if (!api.isEmpty() && allLegacy(api, s) && !c.apiRoots.contains(s.apiFallbackRoot)) c.apiRoots.append(s.apiFallbackRoot);
  const Json* replace = memberOf(payload, "replace_subscription_hosts");
  // Only a JSON true counts; a string or a number leaves the subscription roots empty, whatever
  // hosts are listed.
  if (replace && replace->is_boolean() && replace->get<bool>())
    c.subscriptionRoots = normalizeHttpsRoots(memberOf(payload, "subscription_hosts"));
  // An empty subscription list stays empty. The test uses the API roots after their own fallback
  // was added, so it can hold only if that fallback is itself among the legacy roots.
  if (!c.subscriptionRoots.isEmpty() && !c.apiRoots.isEmpty() && allLegacy(c.apiRoots, s) &&
      !c.subscriptionRoots.contains(s.subscriptionFallbackRoot))
    c.subscriptionRoots.append(s.subscriptionFallbackRoot);
  const Json* support = memberOf(payload, "support_url");
  c.supportUrl = normalizeHttpsUrl(support ? KalventoRemoteJsonVerifier::textOf(*support) : QString())
                     .value_or(defaults.supportUrl);
  return c;
}

// Returns an entry of any age with its save time. run() judges the freshness, and uses even a
// stale entry when no URL delivers.
std::optional<std::pair<KalventoRemoteConfig, QDateTime>> KalventoRemoteConfigService::readCached() const {
  if (!options_.cache) return std::nullopt;
  try {
    const std::optional<QString> text = options_.cache->read();
    if (!text || text->isEmpty()) return std::nullopt;
    // The entry wraps a document of up to kMaxRemoteJsonBytes together with its save time, so the
    // doubled limit leaves room for the wrapper.
    const std::optional<Json> cached = parseBoundedJson(text->toUtf8(), 2 * kMaxRemoteJsonBytes);
    if (!cached || !cached->is_object()) return std::nullopt;
    const Json* savedAt = memberOf(*cached, "saved_at");
    const Json* envelope = memberOf(*cached, "envelope");
    if (!savedAt || !savedAt->is_string() || !envelope) return std::nullopt;
    const std::optional<QDateTime> at = parseIsoDateTime(QString::fromStdString(savedAt->get<std::string>()));
    if (!at) return std::nullopt;
    const std::optional<Json> payload =
        KalventoRemoteJsonVerifier::verifiedOfficialMapFromResponseData(*envelope, options_.settings.keys, options_.log);
    if (!payload) return std::nullopt;
    return std::make_pair(fromVerifiedPayload(*payload), *at);
  } catch (...) {
    return std::nullopt;
  }
}

void KalventoRemoteConfigService::writeCached(const Json& envelope) const {
  if (!options_.cache || !envelope.is_object()) return;
  try {
    Json entry = Json::object();
    entry["saved_at"] = isoUtcText(now()).toStdString();
    entry["envelope"] = envelope;
    options_.cache->write(QString::fromStdString(entry.dump()));
  } catch (...) {
    // A cache that cannot be written only costs a fetch later.
  }
}

QCoro::Task<KalventoRemoteConfig> KalventoRemoteConfigService::resolve(bool refresh) {
  if (flight_) {
    // Only recorded here; run() looks at it once, when it decides whether the cached entry will
    // do.
    if (refresh) refreshRequested_ = true;
    co_return co_await Flight<KalventoRemoteConfig>::wait(flight_);
  }
  // Copies throughout: QCoro moves from an lvalue handed to co_return.
  const QDateTime t = now();
  if (current_) {
    KalventoRemoteConfig c = *current_;
    if (!refresh && validUntil_.isValid() && t < validUntil_) co_return c;
    // The hold follows a successful fetch too, since run() sets lastAttempt_ before it tries any
    // URL. A negative interval means the clock was set back, and then the refresh goes ahead.
    if (refresh && lastAttempt_.isValid()) {
      const qint64 since = lastAttempt_.msecsTo(t);
      if (since >= 0 && since < std::chrono::milliseconds(kHoldAfterFailure).count()) co_return c;
    }
  }
  refreshRequested_ = refresh;
  std::function<QCoro::Task<KalventoRemoteConfig>()> work = [this, refresh] { return run(refresh); };
  KalventoRemoteConfig c = co_await runFlight<KalventoRemoteConfig>(flight_, std::move(work));
  co_return c;
}

QCoro::Task<KalventoRemoteConfig> KalventoRemoteConfigService::run(bool refresh) {
  const std::optional<std::pair<KalventoRemoteConfig, QDateTime>> cached = readCached();
  if (!refresh && !refreshRequested_ && cached) {
    const qint64 age = cached->second.secsTo(now());
    // A negative age, from an entry dated in the future, is not accepted as fresh.
    if (age >= 0 && age <= kFreshFor.count()) {
      current_ = cached->first;
      // Counted from the save time and not from now: an entry saved an hour ago is good for
      // kFreshFor less that hour.
      validUntil_ = cached->second.addSecs(kFreshFor.count());
      KalventoRemoteConfig c = *current_;
      co_return c;
    }
  }
  // Reached only when the network is tried, so a cache hit does not hold back a later refresh.
  lastAttempt_ = now();
  for (const QString& url : options_.settings.remoteConfigUrls) {
    if (!normalizeHttpsUrl(url)) continue;
    const std::optional<QByteArray> body = co_await fetch(url);
    if (!body) continue;
    const std::optional<Json> document = parseBoundedJson(*body);
    if (!document) {
      // The result is dropped and the next URL is tried; nothing from an unparsable body reaches
      // the config.
      KalventoRemoteJsonVerifier::verifiedOfficialMapFromResponseData(*body, options_.settings.keys, options_.log);
      continue;
    }
    const std::optional<Json> payload =
        KalventoRemoteJsonVerifier::verifiedOfficialMapFromResponseData(*document, options_.settings.keys, options_.log);
    if (!payload) continue;
    const KalventoRemoteConfig config = fromVerifiedPayload(*payload);
    writeCached(*document);
    current_ = config;
    validUntil_ = now().addSecs(kFreshFor.count());
    co_return config;
  }
  // Order of preference: the value in memory, then a cached entry however old, then the defaults.
  // The shorter validity set below makes ordinary callers try again soon, without a fetch on each
  // call.
  current_ = current_ ? *current_ : (cached ? cached->first : options_.settings.defaults());
  validUntil_ = now().addSecs(kHoldAfterFailure.count());
  KalventoRemoteConfig c = *current_;
  co_return c;
}

QCoro::Task<std::optional<QByteArray>> KalventoRemoteConfigService::fetch(QString url) {
  if (closed_) co_return std::nullopt;
  QNetworkRequest request{QUrl(url)};
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  request.setRawHeader("Accept", "application/json");
  request.setRawHeader("User-Agent", "Kalvento-Desktop-Config");
  if (!options_.settings.trustAnchors.isEmpty()) {
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    // Adds to the system's certificates and does not replace them.
    ssl.addCaCertificates(options_.settings.trustAnchors.certificates());
    request.setSslConfiguration(ssl);
  }
  QNetworkReply* reply = nam_->get(request);
  bool failed = false;
  QTimer phase;
  phase.setSingleShot(true);
  // The lambdas refer to locals of this coroutine, which stay alive in its frame until the reply
  // has finished.
  QObject::connect(&phase, &QTimer::timeout, reply, [&] { failed = true; reply->abort(); });
  const auto arm = [&](std::chrono::milliseconds d) { phase.start(static_cast<int>(d.count())); };
  // Connect (TLS included), then send, then an idle limit between reads.
  QObject::connect(reply, &QNetworkReply::encrypted, reply, [&] { arm(options_.sendTimeout); });
  QObject::connect(reply, &QNetworkReply::requestSent, reply, [&] { arm(options_.receiveTimeout); });
  QObject::connect(reply, &QNetworkReply::readyRead, reply, [&] {
    // Nothing is read until the reply ends, so the unread bytes are all that has arrived so far
    // and an oversized body is cut off early.
    if (reply->bytesAvailable() > kMaxRemoteJsonBytes) {
      failed = true;
      reply->abort();
      return;
    }
    arm(options_.receiveTimeout);
  });
  arm(options_.connectTimeout);
  co_await ReplyFinished{reply};
  phase.stop();
  std::optional<QByteArray> out;
  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  if (!failed && reply->error() == QNetworkReply::NoError && status >= 200 && status < 300) {
    // Asking for one byte over the limit tells a body of exactly the limit, which passes, from a
    // longer one.
    QByteArray body = reply->read(kMaxRemoteJsonBytes + 1);
    if (body.size() <= kMaxRemoteJsonBytes) out = std::move(body);
  }
  // Needed because automatic deletion is off. Deferred deletion also allows for being resumed from
  // one of the reply's own signals.
  reply->deleteLater();
  co_return out;
}

}  // namespace kalvento
