#pragma once

// The service's remote configuration: API roots, subscription roots and the
// online-support URL, from a signed document on two built-in hosts, with the
// last good document cached and the built-in defaults behind it.
//
//   KalventoRemoteConfigService service(options);
//   KalventoRemoteConfig config = co_await service.resolve();        // cached for 12 h
//   KalventoRemoteConfig fresh = co_await service.resolve(true);    // past the cache
//
// resolve never fails: after a failed pass the previous, the cached (any
// age) or the default configuration is served for 60 s.

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QSslCertificate>
#include <QString>
#include <QStringList>
#include <QCoroTask>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "service/remote_json.h"
#include "service/trust_anchors.h"

class QNetworkAccessManager;

namespace kalvento {

class PreferencesStore;
template <class T>
class Flight;

struct KalventoRemoteConfig {
  QStringList apiRoots;           // https origins, no trailing "/", in priority order
  QStringList subscriptionRoots;  // only when the payload replaces them
  QString supportUrl;             // empty: none
  bool operator==(const KalventoRemoteConfig&) const = default;
};

// What the deployment builds in.
struct RemoteConfigSettings {
  QString apiFallbackRoot;
  QString subscriptionFallbackRoot;
  QStringList legacyRoots;
  QStringList remoteConfigUrls;  // tried in order
  RemoteJsonKeys keys;
  TrustAnchors trustAnchors;  // test deployments only; added to the system's

  // [API fallback root], [subscription fallback root], no support URL.
  KalventoRemoteConfig defaults() const;
};

// Where the last good document is kept: one string.
class RemoteConfigCacheStore {
 public:
  virtual ~RemoteConfigCacheStore() = default;
  virtual std::optional<QString> read() = 0;
  virtual bool write(const QString& value) = 0;
};

// The string under "kalvento.windows.signed_remote_config.v1" in the app's
// preferences.
class PreferencesRemoteConfigCache : public RemoteConfigCacheStore {
 public:
  static constexpr const char* kKey = "kalvento.windows.signed_remote_config.v1";
  explicit PreferencesRemoteConfigCache(PreferencesStore& store) : store_(store) {}
  std::optional<QString> read() override;
  bool write(const QString& value) override;

 private:
  PreferencesStore& store_;
};

class KalventoRemoteConfigService : public QObject {
  Q_OBJECT

 public:
  using Clock = std::function<QDateTime()>;  // now, in UTC

  static constexpr std::chrono::seconds kFreshFor{43'200};
  static constexpr std::chrono::seconds kHoldAfterFailure{60};

  struct Options {
    RemoteConfigSettings settings;
    std::shared_ptr<RemoteConfigCacheStore> cache;  // none: nothing kept
    Clock clock;                                    // none: the system clock
    std::chrono::milliseconds connectTimeout{5'000};
    std::chrono::milliseconds sendTimeout{5'000};
    std::chrono::milliseconds receiveTimeout{8'000};
    RemoteJsonLog log;  // verification failures; none: the app log
  };

  explicit KalventoRemoteConfigService(Options options, QObject* parent = nullptr);
  ~KalventoRemoteConfigService() override;

  QCoro::Task<KalventoRemoteConfig> resolve(bool refresh = false);
  // Aborts the requests in flight; later passes find every host failing.
  void close();

  const RemoteConfigSettings& settings() const { return options_.settings; }
  std::optional<KalventoRemoteConfig> current() const { return current_; }

  // The configuration a verified payload names.
  KalventoRemoteConfig fromVerifiedPayload(const Json& payload) const;
  // The cached configuration and when it was saved; none when the cache is
  // missing, corrupt or no longer verifies.
  std::optional<std::pair<KalventoRemoteConfig, QDateTime>> readCached() const;

 private:
  QCoro::Task<KalventoRemoteConfig> run(bool refresh);
  QCoro::Task<std::optional<QByteArray>> fetch(QString url);
  void writeCached(const Json& envelope) const;
  QDateTime now() const;

  Options options_;
  QNetworkAccessManager* nam_;
  bool closed_ = false;
  std::optional<KalventoRemoteConfig> current_;
  QDateTime validUntil_;
  QDateTime lastAttempt_;
  std::shared_ptr<Flight<KalventoRemoteConfig>> flight_;
  bool refreshRequested_ = false;
};

// The trimmed text when it is an https URL with a host and no user info,
// query or fragment.
std::optional<QString> normalizeHttpsUrl(const QString& text);
// The same with an empty or "/" path, trailing "/" removed.
std::optional<QString> normalizeHttpsRoot(const QString& text);

// ISO-8601 in UTC with milliseconds and "Z"; and the reading of such text
// (any offset, turned into UTC).
QString isoUtcText(const QDateTime& t);
std::optional<QDateTime> parseIsoDateTime(const QString& text);

// The base URLs the subscription configuration is downloaded from.
QStringList kalventoV1SubscriptionApiBaseUrls(const KalventoRemoteConfig& config,
                                              const RemoteConfigSettings& settings);

}  // namespace kalvento
