#pragma once

// What the account's line needs from the service and from disk: the plan,
// the subscription metadata, the configuration text matched against its
// announced revision and validated by the core, the per-account offline
// cache of the last good configuration and the plan policy file.

#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QCoroTask>
#include <functional>
#include <memory>
#include <optional>

#include "features/kalvento/logging/diagnostic_events.h"
#include "service/api_client.h"
#include "service/remote_json.h"

namespace kalvento {

class KalventoSession;
class KalventoRemoteConfigService;

inline constexpr qint64 kMaxLineConfigBytes = 8 * 1024 * 1024;
inline constexpr qint64 kMaxLineCacheFileBytes = 16 * 1024 * 1024;
inline constexpr qint64 kMaxPlanPolicyBytes = 32 * 1024;

enum class KalventoPlanStatus { active, expired, trafficExhausted, none };

struct KalventoPlan {
  std::optional<QString> name;
  KalventoPlanStatus status = KalventoPlanStatus::none;
  qint64 usedBytes = 0;
  qint64 totalBytes = 0;
  qint64 remainingBytes = 0;
  std::optional<QDateTime> expiresAt;  // UTC

  // Strict: INVALID_RESPONSE with a sentence naming what is wrong.
  static KalventoPlan fromJson(const QJsonObject& json);
  Json toJson() const;
  bool operator==(const KalventoPlan&) const = default;
};

struct KalventoSubscription {
  QString revision;  // 64 lower-case hex
  QDateTime generatedAt;
  int nodeCount = 0;
  static KalventoSubscription fromJson(const QJsonObject& json);
};

struct KalventoDownloadedConfig {
  QString yaml;
  std::optional<QString> revision;
};

struct KalventoCachedConfig {
  qint64 accountId = 0;
  QString revision;
  int nodeCount = 0;
  QDateTime generatedAt;
  QDateTime cachedAt;
  QString yaml;
  bool operator==(const KalventoCachedConfig&) const = default;
};

enum class KalventoConfigFreshness { fresh, staleCache };

struct KalventoConfigSyncResult {
  KalventoCachedConfig configuration;
  KalventoConfigFreshness freshness = KalventoConfigFreshness::fresh;
  std::optional<QString> warningCode;
  std::optional<QString> warningMessage;
};

struct KalventoLinePolicy {
  std::optional<KalventoPlan> plan;
  std::optional<QString> denialCode;
};

bool canUseKalventoStaleCache(const KalventoApiException& error);
bool canFailoverKalventoSubscriptionHost(const KalventoApiException& error);

class KalventoResourceRemote {
 public:
  virtual ~KalventoResourceRemote() = default;
  virtual QCoro::Task<QJsonObject> fetchPlan(QString traceId) = 0;
  virtual QCoro::Task<QJsonObject> fetchSubscription(QString traceId) = 0;
  virtual QCoro::Task<KalventoDownloadedConfig> fetchConfig(std::optional<QString> baseUrl, QString traceId) = 0;
  virtual QCoro::Task<QStringList> resolveSubscriptionBaseUrls(bool refresh) = 0;
};

// Over the session's bearer requests and the remote configuration.
class ApiKalventoResourceRemote : public KalventoResourceRemote {
 public:
  ApiKalventoResourceRemote(KalventoSession& session, KalventoRemoteConfigService& config)
      : session_(session), config_(config) {}
  QCoro::Task<QJsonObject> fetchPlan(QString traceId) override;
  QCoro::Task<QJsonObject> fetchSubscription(QString traceId) override;
  QCoro::Task<KalventoDownloadedConfig> fetchConfig(std::optional<QString> baseUrl, QString traceId) override;
  QCoro::Task<QStringList> resolveSubscriptionBaseUrls(bool refresh) override;

 private:
  KalventoSession& session_;
  KalventoRemoteConfigService& config_;
  QStringList lastBases_;
};

class KalventoConfigValidator {
 public:
  virtual ~KalventoConfigValidator() = default;
  // Completes when the core can load the text; else a KalventoApiException.
  virtual QCoro::Task<void> validate(QString yaml) = 0;
};

// Writes the text to a private temporary file and asks the core to load it.
class CoreKalventoConfigValidator : public KalventoConfigValidator {
 public:
  // The core's answer for a file: empty when it loads.
  using ValidateFile = std::function<QCoro::Task<QString>(QString path)>;
  // The file goes to a fresh directory under tempBase: the app's private
  // temporary directory, inside the core's home, since the core reads no
  // path outside it (none: the system's, for tests without a core).
  explicit CoreKalventoConfigValidator(ValidateFile validateFile, QString tempBase = {})
      : validateFile_(std::move(validateFile)), tempBase_(std::move(tempBase)) {}
  QCoro::Task<void> validate(QString yaml) override;

 private:
  ValidateFile validateFile_;
  QString tempBase_;
};

class KalventoConfigCache {
 public:
  virtual ~KalventoConfigCache() = default;
  virtual void write(const KalventoCachedConfig& config) = 0;  // throws on failure
  // A write in two halves: the file's bytes (megabytes hashed and escaped,
  // which may be made beside other work), then their write. The default
  // keeps no bytes and writes as write does.
  virtual QByteArray encode(const KalventoCachedConfig&) { return {}; }  // throws on failure
  virtual void write(const KalventoCachedConfig& config, const QByteArray& encoded) {
    (void)encoded;
    write(config);
  }
  virtual std::optional<KalventoCachedConfig> read(qint64 accountId) = 0;
  virtual void savePolicy(qint64 accountId, const KalventoLinePolicy& policy) = 0;  // throws on failure
  virtual std::optional<KalventoLinePolicy> readPolicy(qint64 accountId) = 0;      // throws on a malformed file
};

// Files under <base>/account-<id>/: the current cache, its previous and
// staging files, and the plan policy. Each write is flushed to disk before
// the rename that publishes it.
class FileKalventoConfigCache : public KalventoConfigCache {
 public:
  // The base is <application support>/Kalvento/line-cache.
  explicit FileKalventoConfigCache(QString baseDirectory) : base_(std::move(baseDirectory)) {}
  void write(const KalventoCachedConfig& config) override;
  QByteArray encode(const KalventoCachedConfig& config) override;
  // encoded: what encode made of config.
  void write(const KalventoCachedConfig& config, const QByteArray& encoded) override;
  std::optional<KalventoCachedConfig> read(qint64 accountId) override;
  void savePolicy(qint64 accountId, const KalventoLinePolicy& policy) override;
  std::optional<KalventoLinePolicy> readPolicy(qint64 accountId) override;

  QString accountDirectory(qint64 accountId) const;
  // Called between the steps of a write ("staged", "moved-aside",
  // "published"), for tests of an interrupted write.
  std::function<void(const char* step)> onStep;

 private:
  std::optional<KalventoCachedConfig> readFile(const QString& path, qint64 accountId) const;
  QString base_;
};

class KalventoResourceRepository {
 public:
  virtual ~KalventoResourceRepository() = default;
  virtual QCoro::Task<KalventoPlan> getPlan(QString traceId) = 0;
  virtual QCoro::Task<KalventoSubscription> getSubscription(QString traceId) = 0;
  virtual QCoro::Task<KalventoConfigSyncResult> syncConfiguration(qint64 accountId, QString traceId) = 0;
  virtual QCoro::Task<std::optional<KalventoCachedConfig>> readCachedConfiguration(qint64 accountId) = 0;
  virtual KalventoConfigSyncResult commitConfiguration(KalventoConfigSyncResult result) = 0;
  // The cache's bytes of a result, made ahead of its commit (while the
  // profile applies); empty when there is nothing to write or they could
  // not be made, and the commit then makes them itself.
  virtual QByteArray encodeConfiguration(const KalventoConfigSyncResult&) { return {}; }
  virtual KalventoConfigSyncResult commitConfiguration(KalventoConfigSyncResult result, const QByteArray& encoded) {
    (void)encoded;
    return commitConfiguration(std::move(result));
  }
  virtual std::optional<KalventoLinePolicy> readPolicy(qint64 accountId) = 0;
  virtual void savePolicy(qint64 accountId, const KalventoLinePolicy& policy) = 0;
};

class DefaultKalventoResourceRepository : public KalventoResourceRepository {
 public:
  using Log = std::function<void(const QString& event, const DiagnosticFields& fields, LogLevel level)>;
  using Clock = std::function<QDateTime()>;
  DefaultKalventoResourceRepository(KalventoResourceRemote& remote, KalventoConfigCache& cache,
                                    KalventoConfigValidator& validator, Log log = {}, Clock clock = {});

  QCoro::Task<KalventoPlan> getPlan(QString traceId) override;
  QCoro::Task<KalventoSubscription> getSubscription(QString traceId) override;
  QCoro::Task<KalventoConfigSyncResult> syncConfiguration(qint64 accountId, QString traceId) override;
  QCoro::Task<std::optional<KalventoCachedConfig>> readCachedConfiguration(qint64 accountId) override;
  KalventoConfigSyncResult commitConfiguration(KalventoConfigSyncResult result) override;
  QByteArray encodeConfiguration(const KalventoConfigSyncResult& result) override;
  KalventoConfigSyncResult commitConfiguration(KalventoConfigSyncResult result, const QByteArray& encoded) override;
  std::optional<KalventoLinePolicy> readPolicy(qint64 accountId) override { return cache_.readPolicy(accountId); }
  void savePolicy(qint64 accountId, const KalventoLinePolicy& policy) override { cache_.savePolicy(accountId, policy); }

 private:
  QCoro::Task<KalventoCachedConfig> download(qint64 accountId, KalventoSubscription subscription, QString traceId);
  void log(const char* event, const QString& traceId, const char* stage, DiagnosticFields more = {},
           LogLevel level = LogLevel::info) const;

  KalventoResourceRemote& remote_;
  KalventoConfigCache& cache_;
  KalventoConfigValidator& validator_;
  Log log_;
  Clock clock_;
};

}  // namespace kalvento
