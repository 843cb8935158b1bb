/*
 * Obtains an account's line configuration from the service, has the core check it and keeps a copy
 * on disk for when the service cannot be reached. A sync reads the subscription metadata, tries
 * the download hosts in turn, and hands back a validated configuration; if that fails for a reason
 * the failure rules accept, it hands back the cached one marked stale. Nothing is written during a
 * sync: the caller applies the result first and then commits it. Plan and denial are stored in a
 * policy file of their own beside the cached line.
 */
#include "service/line_resources.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtConcurrent/QtConcurrent>
#include <algorithm>
#include <QCoroFuture>

#include <fcntl.h>
#include <unistd.h>

#include <cmath>

#include "service/durable_file.h"
#include "service/remote_config.h"
#include "service/session.h"

namespace kalvento {

namespace {

// The metadata has to name exactly this path; KalventoSubscription::fromJson refuses any other
// endpoint.
const QString kConfigPath = QStringLiteral("/api/client/v1/subscription/config");
// A write stages the new line as next, moves current aside to previous and renames next to
// current. Reading tries current, then previous, and does not look at next.
const char kCurrent[] = "official-line-cache.json";
const char kPrevious[] = "official-line-cache.previous.json";
const char kNext[] = "official-line-cache.next.json";
const char kPolicy[] = "plan-policy.json";

// INVALID_RESPONSE is listed in networkClass(), so malformed metadata leads to the cached line
// just as an unreachable service does.
KalventoApiException invalid(const char* message) {
  return KalventoApiException(QStringLiteral("INVALID_RESPONSE"), QString::fromUtf8(message));
}

// A finite number without a fractional part, within 0..2^53.
std::optional<qint64> nonNegativeInteger(const QJsonValue& v) {
  if (!v.isDouble()) return std::nullopt;
  const double d = v.toDouble();
  // JSON numbers arrive as doubles, which above 2^53 no longer represent every integer. The bounds
  // also keep the cast to qint64 defined. 3.0 gives 3, while 1.5 and -1 give nothing.
  if (!std::isfinite(d) || d < 0 || d != std::floor(d) || d > 9007199254740992.0) return std::nullopt;
  return static_cast<qint64>(d);
}

// The form of a SHA-256 in lowercase hex; uppercase digits do not match.
bool isRevision(const QString& text) {
  static const QRegularExpression hex(QStringLiteral("^[0-9a-f]{64}$"));
  return hex.match(text).hasMatch();
}

// These are the words KalventoPlan::fromJson accepts, so a plan stored with a policy can be read
// back. A new status has to be added in both places.
QString statusText(KalventoPlanStatus s) {
  switch (s) {
    case KalventoPlanStatus::active: return QStringLiteral("active");
    case KalventoPlanStatus::expired: return QStringLiteral("expired");
    case KalventoPlanStatus::trafficExhausted: return QStringLiteral("traffic_exhausted");
    case KalventoPlanStatus::none: break;
  }
  return QStringLiteral("none");
}

QByteArray sha256Hex(const QByteArray& bytes) { return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex(); }

// The status is added only if the failure has one. The message is left out of the log fields.
DiagnosticFields errorFields(const KalventoApiException& e) {
  DiagnosticFields f = {{"code", e.code()}};
  if (e.status) f.append({"status", *e.status});
  return f;
}

}  // namespace

// ---- records -------------------------------------------------------------------

KalventoPlan KalventoPlan::fromJson(const QJsonObject& json) {
  // Status and traffic are required, while name and expires_at may be absent or null. A field of
  // the wrong type throws, so no partly filled plan is returned.
  if (!json.value(QStringLiteral("status")).isString() || !json.value(QStringLiteral("traffic")).isObject())
    throw invalid("套餐响应格式不正确");
  const QJsonObject traffic = json.value(QStringLiteral("traffic")).toObject();
  const auto used = nonNegativeInteger(traffic.value(QStringLiteral("used_bytes")));
  const auto total = nonNegativeInteger(traffic.value(QStringLiteral("total_bytes")));
  const auto remaining = nonNegativeInteger(traffic.value(QStringLiteral("remaining_bytes")));
  // Only the remainder is held against the total. A plan with 12 used of 10 and 0 remaining
  // passes, since usage may overshoot.
  if (!used || !total || !remaining || *remaining > *total) throw invalid("套餐流量响应格式不正确");
  KalventoPlan p;
  p.usedBytes = *used;
  p.totalBytes = *total;
  p.remainingBytes = *remaining;
  const QJsonValue name = json.value(QStringLiteral("name"));
  if (name.isString()) p.name = name.toString();
  else if (!name.isUndefined() && !name.isNull()) throw invalid("套餐名称响应格式不正确");
  const QJsonValue expires = json.value(QStringLiteral("expires_at"));
  if (expires.isString()) {
    // A date that does not parse is an error; it must not pass for a plan without expiry.
    p.expiresAt = parseIsoDateTime(expires.toString());
    if (!p.expiresAt) throw invalid("套餐到期时间响应格式不正确");
  } else if (!expires.isUndefined() && !expires.isNull()) {
    throw invalid("套餐到期时间响应格式不正确");
  }
  // An unknown word is an error, not none. A none is then looked at again: named "Basic", with an
  // expiry, a total of 0 and 5 bytes used it becomes trafficExhausted, while with 0 bytes used it
  // stays none.
  const QString status = json.value(QStringLiteral("status")).toString();
  if (status == QLatin1String("active")) p.status = KalventoPlanStatus::active;
  else if (status == QLatin1String("expired")) p.status = KalventoPlanStatus::expired;
  else if (status == QLatin1String("traffic_exhausted")) p.status = KalventoPlanStatus::trafficExhausted;
  else if (status == QLatin1String("none")) p.status = KalventoPlanStatus::none;
  else throw invalid("套餐状态响应格式不正确");
  // A plan the service reports as none although it was bought and used up.
  if (p.status == KalventoPlanStatus::none && p.name && !p.name->trimmed().isEmpty() && p.expiresAt &&
      p.totalBytes == 0 && p.usedBytes > 0)
    p.status = KalventoPlanStatus::trafficExhausted;
  return p;
}

// Writes the keys fromJson reads, with null for a missing name or expiry. The status is the one
// decided on reading, so a none that was turned into trafficExhausted is stored as
// traffic_exhausted.
Json KalventoPlan::toJson() const {
  Json j = Json::object();
  j["name"] = name ? Json(name->toStdString()) : Json(nullptr);
  j["status"] = statusText(status).toStdString();
  j["traffic"] = Json::object();
  j["traffic"]["used_bytes"] = usedBytes;
  j["traffic"]["total_bytes"] = totalBytes;
  j["traffic"]["remaining_bytes"] = remainingBytes;
  j["expires_at"] = expiresAt ? Json(isoUtcText(*expiresAt).toStdString()) : Json(nullptr);
  return j;
}

// Every field checked here is required, and each fault throws the same INVALID_RESPONSE, so a
// record that is returned is complete.
KalventoSubscription KalventoSubscription::fromJson(const QJsonObject& json) {
  const auto bad = [] { return invalid("线路元数据响应格式不正确"); };
  KalventoSubscription s;
  if (!json.value(QStringLiteral("revision")).isString()) throw bad();
  s.revision = json.value(QStringLiteral("revision")).toString();
  if (!isRevision(s.revision)) throw bad();
  const QJsonValue generated = json.value(QStringLiteral("generated_at"));
  const std::optional<QDateTime> at = generated.isString() ? parseIsoDateTime(generated.toString()) : std::nullopt;
  if (!at) throw bad();
  s.generatedAt = *at;
  const auto nodes = nonNegativeInteger(json.value(QStringLiteral("node_count")));
  // A line without nodes is refused. The upper bound keeps the cast to int exact, and the cache
  // applies the same range on reading, so a count accepted here can be read back.
  if (!nodes || *nodes == 0 || *nodes > std::numeric_limits<int>::max()) throw bad();
  s.nodeCount = static_cast<int>(*nodes);
  if (json.value(QStringLiteral("config_endpoint")) != QJsonValue(kConfigPath)) throw bad();
  const auto interval = nonNegativeInteger(json.value(QStringLiteral("update_interval_seconds")));
  if (!interval || *interval == 0) throw bad();
  return s;
}

// ---- failure classes -------------------------------------------------------------

namespace {

// decideByCode means that the shared rules have no answer and the caller's own list of codes
// settles it.
enum class Verdict { no, yes, decideByCode };

// Rules shared by the cache fallback and the host failover. Denials come before the status, so
// PLAN_EXPIRED with status 503 is still a no, whereas an unlisted code with 503 is a yes. An
// absent status compares unequal to 429 and falls through to the codes.
Verdict commonRules(const KalventoApiException& e) {
  static const QStringList denied = {"AUTH_TOKEN_INVALID", "AUTH_TOKEN_EXPIRED", "AUTH_REFRESH_INVALID",
                                     "AUTH_REFRESH_EXPIRED", "AUTH_REQUIRED", "ACCOUNT_DISABLED",
                                     "PLAN_EXPIRED", "TRAFFIC_EXHAUSTED", "NO_ACTIVE_PLAN", "NO_AVAILABLE_NODES"};
  if (e.isApiError || e.status == 429 || denied.contains(e.code())) return Verdict::no;
  if (e.status && *e.status >= 500) return Verdict::yes;
  return Verdict::decideByCode;
}

// Both questions below use this list, so a code added here permits the cached line and the next
// host alike.
const QStringList& networkClass() {
  static const QStringList codes = {"REQUEST_TIMEOUT", "NETWORK_UNAVAILABLE", "HOST_LOOKUP_FAILED",
                                    "TLS_CERTIFICATE_INVALID", "SUBSCRIPTION_UNAVAILABLE", "INVALID_RESPONSE",
                                    "CONFIG_INVALID", "CONFIG_REVISION_MISMATCH"};
  return codes;
}

}  // namespace

// The codes in cacheOnly allow the cached line but not another host. CONFIG_VALIDATION_FAILED, for
// one, means that the local check gave no verdict, which a different host would not change.
bool canUseKalventoStaleCache(const KalventoApiException& e) {
  const Verdict v = commonRules(e);
  if (v != Verdict::decideByCode) return v == Verdict::yes;
  static const QStringList cacheOnly = {"LOGIN_ENDPOINTS_UNAVAILABLE", "RESTORE_REFRESH_UNCERTAIN",
                                        "CONFIG_VALIDATION_FAILED"};
  return networkClass().contains(e.code()) || cacheOnly.contains(e.code());
}

// Asks whether the next host may do better. CONFIG_INVALID and CONFIG_REVISION_MISMATCH count as
// yes, because they can be down to what one host delivered.
bool canFailoverKalventoSubscriptionHost(const KalventoApiException& e) {
  const Verdict v = commonRules(e);
  if (v != Verdict::decideByCode) return v == Verdict::yes;
  return networkClass().contains(e.code());
}

// ---- the remote -----------------------------------------------------------------

QCoro::Task<QJsonObject> ApiKalventoResourceRemote::fetchPlan(QString traceId) {
  co_return co_await session_.getPlanPayload(traceId);
}

QCoro::Task<QJsonObject> ApiKalventoResourceRemote::fetchSubscription(QString traceId) {
  co_return co_await session_.getSubscriptionPayload(traceId);
}

QCoro::Task<KalventoDownloadedConfig> ApiKalventoResourceRemote::fetchConfig(std::optional<QString> baseUrl,
                                                                            QString traceId) {
  // The gate admits the download at the subscription base URLs the remote
  // configuration names (and the API roots when no base is given).
  // Awaited results go to locals first: g++ 12 mishandles temporaries that
  // share a full expression with co_await.
  const KalventoRemoteConfig config = co_await config_.resolve();
  // Bases handed out earlier stay admitted. Otherwise a candidate that download() still has in its
  // list would be refused once the configuration names different hosts.
  const QStringList allowed = kalventoV1SubscriptionApiBaseUrls(config, config_.settings()) + lastBases_;
  const KalventoTextResponse r = co_await session_.getSubscriptionConfig(baseUrl, traceId, allowed, kMaxLineConfigBytes);
  co_return KalventoDownloadedConfig{r.body, r.revision};
}

QCoro::Task<QStringList> ApiKalventoResourceRemote::resolveSubscriptionBaseUrls(bool refresh) {
  const KalventoRemoteConfig c = co_await config_.resolve(refresh);
  QStringList bases = kalventoV1SubscriptionApiBaseUrls(c, config_.settings());
  // Remembers each base once for the gate in fetchConfig. Bases that a refresh no longer names are
  // kept.
  for (const QString& b : bases)
    if (!lastBases_.contains(b)) lastBases_.append(b);
  co_return bases;
}

// ---- the validator --------------------------------------------------------------

QCoro::Task<void> CoreKalventoConfigValidator::validate(QString yaml) {
  const auto empty = [] { return KalventoApiException(QStringLiteral("CONFIG_INVALID"), QStringLiteral("线路配置内容为空")); };
  // Stops at the first character that is not blank; megabytes are not copied here.
  if (std::all_of(yaml.cbegin(), yaml.cend(), [](QChar c) { return c.isSpace(); })) throw empty();
  const auto unavailable = [] {
    return KalventoApiException(QStringLiteral("CONFIG_VALIDATION_FAILED"), QStringLiteral("暂时无法校验线路配置"));
  };
  const QString base = tempBase_.isEmpty() ? QDir::tempPath() : tempBase_;
  QDir().mkpath(base);
  // Each validation gets a directory of its own, so two running at once do not write the same
  // config.yaml.
  auto dir = std::make_unique<QTemporaryDir>(base + QStringLiteral("/kalvento-config-validation-XXXXXX"));
  // Without a directory there is no verdict on the text, so the failure is
  // CONFIG_VALIDATION_FAILED and not CONFIG_INVALID.
  if (!dir->isValid()) throw unavailable();
  const QString path = dir->filePath(QStringLiteral("config.yaml"));
  std::optional<QString> reply;
  try {
    // Megabytes and an fsync: off the event loop, the encoding too.
    QFuture<bool> writing = QtConcurrent::run([path, yaml] {
      const QByteArray bytes = yaml.toUtf8();
      // The limit counts UTF-8 bytes, not characters: a Chinese character is one QChar but three
      // bytes here. The cache measures the same way.
      if (bytes.size() > kMaxLineConfigBytes) return false;
      writeDurable(path, bytes);
      return true;
    });
    if (!co_await writing) throw empty();
    // No value means the core did not answer, a blank reply means it accepted the file, and any
    // other text is a complaint.
    reply = co_await validateFile_(path);
  } catch (const KalventoApiException&) {
    // Passed on unchanged; the handler below would turn a verdict on the text into a missing
    // answer.
    throw;
  } catch (...) {
    // A failed write or core call ends up as no reply and is reported below as
    // CONFIG_VALIDATION_FAILED.
    reply.reset();
  }
  // Unlinking the megabytes takes milliseconds: on a worker, done before the verdict.
  QFuture<void> removing =
      QtConcurrent::run([dir = std::shared_ptr<QTemporaryDir>(std::move(dir))]() mutable { dir.reset(); });
  co_await removing;
  // A core that does not answer has not validated anything.
  if (!reply) throw unavailable();
  // The core's complaint only decides the outcome; its text is not carried in the exception.
  if (!reply->trimmed().isEmpty())
    throw KalventoApiException(QStringLiteral("CONFIG_INVALID"), QStringLiteral("线路配置无法加载，已保留上一次可用配置"));
}

// ---- the file cache -------------------------------------------------------------

QString FileKalventoConfigCache::accountDirectory(qint64 accountId) const {
  // One directory per account, for example account-7 below the base, so writing one account's line
  // leaves the others alone.
  return base_ + QStringLiteral("/account-") + QString::number(accountId);
}

void FileKalventoConfigCache::write(const KalventoCachedConfig& c) { write(c, encode(c)); }

// Separate from write() so that the bytes can be prepared ahead and passed in later. The digest
// covers the same UTF-8 bytes that go into the yaml field, which readFile checks again.
QByteArray FileKalventoConfigCache::encode(const KalventoCachedConfig& c) {
  const QByteArray yaml = c.yaml.toUtf8();
  // readFile refuses the same sizes, so a file that could not be read back is not produced.
  if (yaml.isEmpty() || yaml.size() > kMaxLineConfigBytes)
    throw AppError(QStringLiteral("FORMAT_ERROR"), QStringLiteral("Invalid Kalvento config cache size"));
  Json j = Json::object();
  j["schema_version"] = 1;
  j["account_id"] = c.accountId;
  j["revision"] = c.revision.toStdString();
  j["node_count"] = c.nodeCount;
  j["generated_at"] = isoUtcText(c.generatedAt).toStdString();
  j["cached_at"] = isoUtcText(c.cachedAt).toStdString();
  j["yaml_sha256"] = sha256Hex(yaml).toStdString();
  j["yaml"] = yaml.toStdString();
  return QByteArray::fromStdString(j.dump());
}

void FileKalventoConfigCache::write(const KalventoCachedConfig& c, const QByteArray& encoded) {
  // Empty bytes mean nothing was prepared. write(c) then encodes and calls back with a non-empty
  // text, so this happens once at most.
  if (encoded.isEmpty()) return write(c);
  const QString dir = accountDirectory(c.accountId);
  // Only the owner may enter the directory. A failure to set that stops the write before any file
  // is touched.
  if (!QDir().mkpath(dir) || !QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                               QFileDevice::ExeOwner))
    throw AppError(QStringLiteral("FILE_ERROR"), QStringLiteral("Cannot create the line cache"));
  const QString current = dir + QLatin1Char('/') + kCurrent;
  const QString previous = dir + QLatin1Char('/') + kPrevious;
  const QString next = dir + QLatin1Char('/') + kNext;
  // Clears what an interrupted write may have left under the staging name.
  QFile::remove(next);
  writeDurable(next, encoded);
  if (onStep) onStep("staged");
  // The old previous goes only while current is still in place. If the process dies after the
  // rename below, current is missing but previous holds the last line, and read() finds it there.
  QFile::remove(previous);
  if (QFileInfo::exists(current)) renameOrThrow(current, previous);
  syncDirectory(dir);
  if (onStep) onStep("moved-aside");
  try {
    renameOrThrow(next, current);
  } catch (...) {
    // Puts the old line back under its name. Plain rename is used since it does not throw, so the
    // exception passed on below is the one that caused the trouble.
    if (!QFileInfo::exists(current) && QFileInfo::exists(previous)) ::rename(QFile::encodeName(previous).constData(), QFile::encodeName(current).constData());
    syncDirectory(dir);
    throw;
  }
  syncDirectory(dir);
  if (onStep) onStep("published");
  // The previous copy goes only after the directory with the new name has been synced; removed
  // earlier, a crash could leave neither line on disk.
  QFile::remove(previous);
  syncDirectory(dir);
}

// Anything wrong with a file, from a missing key to a digest that differs, gives an empty result,
// so read() can move on to the next place.
std::optional<KalventoCachedConfig> FileKalventoConfigCache::readFile(const QString& path, qint64 accountId) const {
  try {
    const std::optional<QByteArray> bytes = readFileBounded(path, kMaxLineCacheFileBytes);
    if (!bytes) return std::nullopt;
    const std::optional<Json> j = parseBoundedJson(*bytes, kMaxLineCacheFileBytes, 8);
    if (!j || !j->is_object()) return std::nullopt;
    const auto get = [&](const char* k) -> const Json* {
      auto it = j->find(k);
      return it == j->end() ? nullptr : &*it;
    };
    const Json *schema = get("schema_version"), *account = get("account_id"), *yaml = get("yaml"),
               *revision = get("revision"), *nodes = get("node_count"), *generated = get("generated_at"),
               *cached = get("cached_at"), *digest = get("yaml_sha256");
    if (!schema || !schema->is_number_integer() || schema->get<qint64>() != 1) return std::nullopt;
    // The file has to name the account asked for. This matters most for files directly below the
    // base, whose path says nothing about their owner.
    if (!account || !account->is_number_integer() || account->get<qint64>() != accountId) return std::nullopt;
    if (!yaml || !yaml->is_string() || !revision || !revision->is_string() || !digest || !digest->is_string())
      return std::nullopt;
    if (!nodes || !nodes->is_number_integer() || nodes->get<qint64>() <= 0 || nodes->get<qint64>() > INT32_MAX)
      return std::nullopt;
    if (!generated || !generated->is_string() || !cached || !cached->is_string()) return std::nullopt;
    KalventoCachedConfig c;
    c.accountId = accountId;
    c.revision = QString::fromStdString(revision->get<std::string>());
    if (!isRevision(c.revision)) return std::nullopt;
    c.nodeCount = static_cast<int>(nodes->get<qint64>());
    const auto g = parseIsoDateTime(QString::fromStdString(generated->get<std::string>()));
    const auto at = parseIsoDateTime(QString::fromStdString(cached->get<std::string>()));
    if (!g || !at) return std::nullopt;
    c.generatedAt = *g;
    c.cachedAt = *at;
    const std::string& text = yaml->get_ref<const std::string&>();
    if (text.empty() || static_cast<qint64>(text.size()) > kMaxLineConfigBytes) return std::nullopt;
    const QByteArray raw = QByteArray::fromStdString(text);
    // Compared over the raw bytes before they become a QString, so a text cut short or altered on
    // disk is not returned.
    if (sha256Hex(raw) != QByteArray::fromStdString(digest->get<std::string>())) return std::nullopt;
    c.yaml = QString::fromUtf8(raw);
    return c;
  } catch (...) {
    return std::nullopt;
  }
}

// The first readable file wins: current before previous in the account's directory, then the same
// two names directly below the base. A damaged current therefore does not hide an intact previous.
std::optional<KalventoCachedConfig> FileKalventoConfigCache::read(qint64 accountId) {
  const QString dir = accountDirectory(accountId);
  for (const QString& path : {dir + QLatin1Char('/') + kCurrent, dir + QLatin1Char('/') + kPrevious,
                              base_ + QLatin1Char('/') + kCurrent, base_ + QLatin1Char('/') + kPrevious}) {
    if (auto c = readFile(path, accountId)) return c;
  }
  return std::nullopt;
}

// Throws when the policy cannot be stored, unlike commitConfiguration, which turns a failed write
// into a warning.
void FileKalventoConfigCache::savePolicy(qint64 accountId, const KalventoLinePolicy& policy) {
  const QString dir = accountDirectory(accountId);
  if (!QDir().mkpath(dir) || !QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                               QFileDevice::ExeOwner))
    throw AppError(QStringLiteral("FILE_ERROR"), QStringLiteral("Cannot create the line cache"));
  Json j = Json::object();
  j["account_id"] = accountId;
  // A missing plan or denial is written as null and reads back as absent. Such a policy still
  // exists, which differs from having no file.
  j["plan"] = policy.plan ? policy.plan->toJson() : Json(nullptr);
  j["denial_code"] = policy.denialCode ? Json(policy.denialCode->toStdString()) : Json(nullptr);
  const QString path = dir + QLatin1Char('/') + kPolicy;
  // Written in full under another name first, so a crash during the write leaves the earlier
  // policy in place.
  writeDurable(path + QStringLiteral(".next"), QByteArray::fromStdString(j.dump()));
  renameOrThrow(path + QStringLiteral(".next"), path);
  syncDirectory(dir);
}

// A missing file or one of another account gives no policy, but broken JSON throws, and so does a
// stored plan that KalventoPlan::fromJson refuses. Callers have to handle both outcomes.
std::optional<KalventoLinePolicy> FileKalventoConfigCache::readPolicy(qint64 accountId) {
  const QString path = accountDirectory(accountId) + QLatin1Char('/') + kPolicy;
  if (!QFileInfo::exists(path)) return std::nullopt;
  const std::optional<QByteArray> bytes = readFileBounded(path, kMaxPlanPolicyBytes);
  if (!bytes) return std::nullopt;
  QJsonParseError err;
  const QJsonDocument doc = QJsonDocument::fromJson(*bytes, &err);
  if (err.error != QJsonParseError::NoError) throw AppError(QStringLiteral("FORMAT_ERROR"), QStringLiteral("Invalid plan policy"));
  if (!doc.isObject()) return std::nullopt;
  const QJsonObject o = doc.object();
  if (o.value(QStringLiteral("account_id")) != QJsonValue(static_cast<double>(accountId))) return std::nullopt;
  KalventoLinePolicy p;
  if (o.value(QStringLiteral("plan")).isObject()) p.plan = KalventoPlan::fromJson(o.value(QStringLiteral("plan")).toObject());
  if (o.value(QStringLiteral("denial_code")).isString()) p.denialCode = o.value(QStringLiteral("denial_code")).toString();
  return p;
}

// ---- the repository -------------------------------------------------------------

DefaultKalventoResourceRepository::DefaultKalventoResourceRepository(KalventoResourceRemote& remote,
                                                                     KalventoConfigCache& cache,
                                                                     KalventoConfigValidator& validator, Log log,
                                                                     Clock clock)
    : remote_(remote), cache_(cache), validator_(validator), log_(std::move(log)), clock_(std::move(clock)) {}

// Puts trace_id and stage in front of the event's own fields. Without a log function the event
// goes to the general diagnostic log.
void DefaultKalventoResourceRepository::log(const char* event, const QString& traceId, const char* stage,
                                            DiagnosticFields more, LogLevel level) const {
  DiagnosticFields f = {{"trace_id", traceId}, {"stage", QString::fromLatin1(stage)}};
  f += more;
  if (log_) log_(QString::fromLatin1(event), f, level);
  else logKalventoDiagnosticEvent(QString::fromLatin1(event), f, level);
}

QCoro::Task<KalventoPlan> DefaultKalventoResourceRepository::getPlan(QString traceId) {
  // No cache stands behind the plan: a failed fetch or a malformed answer goes straight to the
  // caller.
  const QJsonObject plan = co_await remote_.fetchPlan(traceId);
  co_return KalventoPlan::fromJson(plan);
}

QCoro::Task<KalventoSubscription> DefaultKalventoResourceRepository::getSubscription(QString traceId) {
  const QJsonObject subscription = co_await remote_.fetchSubscription(traceId);
  co_return KalventoSubscription::fromJson(subscription);
}

QCoro::Task<std::optional<KalventoCachedConfig>> DefaultKalventoResourceRepository::readCachedConfiguration(
    qint64 accountId) {
  // The digest shows only that the file is unchanged, so the core is asked again whether it
  // accepts the text.
  std::optional<KalventoCachedConfig> cached = cache_.read(accountId);
  if (!cached) co_return std::nullopt;
  try {
    co_await validator_.validate(cached->yaml);
  } catch (...) {
    // A rejection and a core that does not answer both count as no cached line. The file stays, so
    // a later call can still succeed.
    co_return std::nullopt;
  }
  co_return cached;
}

KalventoConfigSyncResult DefaultKalventoResourceRepository::commitConfiguration(KalventoConfigSyncResult result) {
  return commitConfiguration(std::move(result), QByteArray());
}

// Prepares the bytes for commitConfiguration. A stale result needs none, as it is not written
// again. A failure here is not reported: the commit gets empty bytes, encodes once more and turns
// the error into its warning.
QByteArray DefaultKalventoResourceRepository::encodeConfiguration(const KalventoConfigSyncResult& result) {
  if (result.freshness == KalventoConfigFreshness::staleCache) return {};
  try {
    return cache_.encode(result.configuration);
  } catch (...) {
    return {};
  }
}

// To be called after the line has been applied. A stale result is returned untouched, so the file
// it came from keeps its original cache time.
KalventoConfigSyncResult DefaultKalventoResourceRepository::commitConfiguration(KalventoConfigSyncResult result,
                                                                              const QByteArray& encoded) {
  if (result.freshness == KalventoConfigFreshness::staleCache) return result;
  try {
    cache_.write(result.configuration, encoded);
  } catch (...) {
    // The line is already in use, so a failed write is reported as a warning on the result and
    // does not undo the sync.
    result.warningCode = QStringLiteral("CACHE_WRITE_FAILED");
    result.warningMessage = QStringLiteral("线路已应用，但无法保存离线缓存");
  }
  return result;
}

// Returns a validated configuration without storing it; that is left to commitConfiguration.
// Failures other than KalventoApiException leave directly, with no try at the cache.
QCoro::Task<KalventoConfigSyncResult> DefaultKalventoResourceRepository::syncConfiguration(qint64 accountId,
                                                                                          QString traceId) {
  if (accountId <= 0) throw ArgumentError(QStringLiteral("Invalid argument: accountId"));
  std::optional<KalventoApiException> failure;
  try {
    log("subscription_metadata_started", traceId, "subscription_metadata");
    const KalventoSubscription subscription = co_await getSubscription(traceId);
    log("subscription_metadata_succeeded", traceId, "subscription_metadata");
    KalventoConfigSyncResult r;
    r.configuration = co_await download(accountId, subscription, traceId);
    co_return r;
  } catch (const KalventoApiException& e) {
    // Kept for later because co_await is not allowed inside a catch handler, and the fallback has
    // to await the cached line's validation.
    failure = e;
  }
  log("subscription_remote_failed", traceId, "subscription_remote", errorFields(*failure), LogLevel::warning);
  // REQUEST_TIMEOUT goes on to the cache, while PLAN_EXPIRED is thrown on, so a denied account
  // does not get the old line this way.
  if (!canUseKalventoStaleCache(*failure)) throw *failure;
  log("line_cache_lookup_started", traceId, "cache_fallback");
  const std::optional<KalventoCachedConfig> cached = co_await readCachedConfiguration(accountId);
  if (!cached) {
    log("line_cache_miss", traceId, "cache_fallback", {{"cache_state", "missing_or_invalid"}}, LogLevel::warning);
    // The caller learns why the service failed, not that the cache was empty as well.
    throw *failure;
  }
  log("line_cache_hit", traceId, "cache_fallback", {{"cache_state", "valid"}}, LogLevel::warning);
  // The failure's code and message become the warning of the result, and the stale mark keeps the
  // commit from writing it.
  co_return KalventoConfigSyncResult{*cached, KalventoConfigFreshness::staleCache, failure->code(), failure->message()};
}

// Tries the hosts in order and returns the first text that carries the revision of the metadata
// and passes the validator.
QCoro::Task<KalventoCachedConfig> DefaultKalventoResourceRepository::download(qint64 accountId,
                                                                             KalventoSubscription subscription,
                                                                             QString traceId) {
  // Awaited lists are held in locals, not iterated as temporaries.
  QList<std::optional<QString>> candidates;
  const QStringList bases = co_await remote_.resolveSubscriptionBaseUrls(false);
  for (const QString& b : bases) candidates.append(b);
  const bool fallback = candidates.isEmpty();
  // The entry without a base URL stands for the API roots, so the loop below has at least one
  // candidate.
  if (fallback) candidates.append(std::nullopt);
  log("subscription_candidates_resolved", traceId, "candidate_resolution",
      {{"total", int(candidates.size())}, {"source", fallback ? "api_fallback" : "signed_remote_config"}});
  // Limits the fresh lookup of hosts to one per download, which keeps the loop finite.
  bool refreshed = false;
  // Goes by index and reads the size anew on each pass, since the list can grow inside the loop.
  for (qsizetype i = 0; i < candidates.size(); ++i) {
    // Attempts count from 1. The total is the size at this moment, so 2 of 2 may be followed by 3
    // of 3 after a refresh.
    const DiagnosticFields at = {{"attempt", int(i + 1)}, {"total", int(candidates.size())}};
    std::optional<KalventoApiException> failure;
    try {
      log("subscription_candidate_started", traceId, "config_download", at);
      const KalventoDownloadedConfig d = co_await remote_.fetchConfig(candidates[i], traceId);
      log("subscription_candidate_received", traceId, "config_download", at);
      // A download without a revision counts as a mismatch too. The mismatch is thrown into the
      // handler below, so the next host gets its turn.
      if (!d.revision || *d.revision != subscription.revision)
        throw KalventoApiException(QStringLiteral("CONFIG_REVISION_MISMATCH"),
                                   QStringLiteral("线路版本校验失败，已保留上一次可用配置"));
      log("subscription_revision_validated", traceId, "revision_validation", at);
      // CONFIG_INVALID from here leads to the next host, while CONFIG_VALIDATION_FAILED ends the
      // download.
      co_await validator_.validate(d.yaml);
      log("subscription_config_validated", traceId, "config_validation", at);
      log("subscription_candidate_succeeded", traceId, "config_download", at);
      co_return KalventoCachedConfig{accountId,
                                     subscription.revision,
                                     subscription.nodeCount,
                                     subscription.generatedAt,
                                     clock_ ? clock_().toUTC() : QDateTime::currentDateTimeUtc(),
                                     d.yaml};
    } catch (const KalventoApiException& e) {
      failure = e;
    }
    bool willRetry = canFailoverKalventoSubscriptionHost(*failure);
    // With hosts A and B, a failure at B (i is 1, size 2) triggers the refresh. If it names A and
    // C, only C is added and tried next. If it names nothing new, or C fails as well, that last
    // failure is thrown.
    if (willRetry && i + 1 == candidates.size() && !refreshed) {
      refreshed = true;
      const QStringList more = co_await remote_.resolveSubscriptionBaseUrls(true);
      for (const QString& b : more)
        if (!candidates.contains(b)) candidates.append(b);
    }
    // Decided after the refresh, so the logged will_retry tells whether another candidate really
    // follows.
    if (i + 1 >= candidates.size()) willRetry = false;
    DiagnosticFields f = at;
    f += errorFields(*failure);
    f.append({"will_retry", willRetry});
    log("subscription_candidate_failed", traceId, "config_download", f, LogLevel::warning);
    if (!willRetry) throw *failure;
  }
  throw KalventoApiException(QStringLiteral("SUBSCRIPTION_UNAVAILABLE"), QStringLiteral("订阅服务暂时不可用"));
}

}  // namespace kalvento
