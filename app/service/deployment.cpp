/*
 * Puts together the roots, remote configuration URLs, signer key and extra trust anchors the
 * service client runs with, either from compiled-in constants or from a JSON description named in
 * the environment. The description is laid over the built-in values, and any check it fails drops
 * it as a whole. The two functions at the end copy the chosen value into the options of the API
 * client and the settings of the remote configuration service, so both start from the same
 * fallback root and anchors.
 */
#include "service/deployment.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtGlobal>

#include "deployment_config.h"

namespace kalvento {

namespace {

constexpr qint64 kMaxInfoBytes = 64 * 1024;
constexpr qint64 kMaxCaBytes = 1024 * 1024;

// Asks for one byte more than the limit, so that a file of exactly the limit can be told from a
// longer one: with 64 KiB, 65536 bytes pass and a read of 65537 gives none. An empty file passes
// here as empty bytes.
std::optional<QByteArray> readBounded(const QString& path, qint64 limit) {
  QFile f(path);
  if (!QFileInfo(path).isFile() || !f.open(QIODevice::ReadOnly)) return std::nullopt;
  const QByteArray bytes = f.read(limit + 1);
  if (bytes.size() > limit) return std::nullopt;
  return bytes;
}

}  // namespace

KalventoDeployment builtInDeployment() {
  KalventoDeployment d;
  d.apiFallbackRoot = QString::fromLatin1(deployment::kApiFallbackRoot);
  d.subscriptionFallbackRoot = QString::fromLatin1(deployment::kSubscriptionFallbackRoot);
  for (const char* root : deployment::kLegacyRoots) d.legacyRoots.append(QString::fromLatin1(root));
  d.preferredDomainRoot = QString::fromLatin1(deployment::kPreferredDomainRoot);
  for (const char* url : deployment::kRemoteConfigUrls) d.remoteConfigUrls.append(QString::fromLatin1(url));
  QString pem = QStringLiteral("-----BEGIN PUBLIC KEY-----\n");
  const QString spki = QString::fromLatin1(deployment::kSignerPublicKeySpki);
  // PEM wraps its base64 body at 64 characters; mid() stops at the end of the string, so 100
  // characters become lines of 64 and 36.
  for (qsizetype i = 0; i < spki.size(); i += 64) pem += spki.mid(i, 64) + QLatin1Char('\n');
  pem += QStringLiteral("-----END PUBLIC KEY-----\n");
  d.signerKeys = RemoteJsonKeys{pem, QString::fromLatin1(deployment::kSignerKeySha256)};
  return d;
}

std::optional<KalventoDeployment> readStandinDeployment(const QString& path) {
  const std::optional<QByteArray> text = readBounded(path, kMaxInfoBytes);
  if (!text) return std::nullopt;
  QJsonParseError err;
  const QJsonDocument doc = QJsonDocument::fromJson(*text, &err);
  if (err.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
  const QJsonObject o = doc.object();
  const QJsonArray roots = o.value(QStringLiteral("roots")).toArray();
  // A missing key or a value that is no array comes out of toArray() as an empty array and is
  // refused here too.
  if (roots.isEmpty() || roots.size() > 16) return std::nullopt;
  const std::optional<QString> first = normalizeRootBaseUrl(roots.first().toString());
  if (!first) return std::nullopt;
  const QString caPath = o.value(QStringLiteral("ca")).toString();
  if (caPath.isEmpty()) return std::nullopt;
  const std::optional<QByteArray> pem = readBounded(caPath, kMaxCaBytes);
  if (!pem) return std::nullopt;
  std::optional<TrustAnchors> anchors = TrustAnchors::fromPem(*pem);
  if (!anchors) return std::nullopt;

  const QJsonArray configUrls = o.value(QStringLiteral("remote_config_urls")).toArray();
  if (configUrls.isEmpty() || configUrls.size() > 16) return std::nullopt;
  QStringList urls;
  // One URL that does not normalize refuses the whole description instead of shortening the list.
  for (const QJsonValue& u : configUrls) {
    const std::optional<QString> url = normalizeHttpsUrl(u.toString());
    if (!url) return std::nullopt;
    urls.append(*url);
  }
  const QString signerPem = o.value(QStringLiteral("signer_public_key")).toString();
  const QString pin = o.value(QStringLiteral("signer_key_sha256")).toString();
  if (signerPem.isEmpty() || signerPem.size() > 8192 || pin.size() != 64) return std::nullopt;

  KalventoDeployment d = builtInDeployment();
  // Optional: without this key the built-in subscription root stays. When given, it must differ
  // from the API root, compared after both are normalized.
  if (o.contains(QStringLiteral("subscription_root"))) {
    const std::optional<QString> subscription = normalizeRootBaseUrl(o.value(QStringLiteral("subscription_root")).toString());
    if (!subscription || *subscription == *first) return std::nullopt;
    d.subscriptionFallbackRoot = *subscription;
  }
  d.remoteConfigUrls = urls;
  d.signerKeys = RemoteJsonKeys{signerPem, pin};
  d.apiFallbackRoot = *first;
  d.legacyRoots = {*first};
  d.preferredDomainRoot.clear();
  d.trustAnchors = std::move(*anchors);
  return d;
}

KalventoDeployment currentDeployment() {
  if constexpr (deployment::kTestDeployment) {
    const QString info = qEnvironmentVariable("KALVENTO_STANDIN_INFO");
    if (!info.isEmpty()) {
      // A description that fails is not fatal: the warning is logged and control falls through to
      // the built-in roots.
      if (std::optional<KalventoDeployment> standin = readStandinDeployment(info)) return *standin;
      qWarning("KALVENTO_STANDIN_INFO names no usable stand-in; the built-in roots apply");
    }
  }
  return builtInDeployment();
}

KalventoApiClient::Options deploymentClientOptions(const KalventoDeployment& d,
                                                   std::shared_ptr<KalventoRemoteConfigService> config) {
  KalventoApiClient::Options o;
  o.fallbackRoot = d.apiFallbackRoot;
  o.preferredDomainRoot = d.preferredDomainRoot;
  o.trustAnchors = d.trustAnchors;
  if (config) {
    // The captured pointer keeps the service alive for as long as the options, or a copy of them,
    // hold this function. Without a service, resolve stays unset.
    o.resolve = [config](bool forced) -> QCoro::Task<std::optional<QStringList>> {
      const KalventoRemoteConfig c = co_await config->resolve(forced);
      std::optional<QStringList> roots = c.apiRoots;
      co_return roots;
    };
  }
  return o;
}

RemoteConfigSettings remoteConfigSettings(const KalventoDeployment& d) {
  RemoteConfigSettings s;
  s.apiFallbackRoot = d.apiFallbackRoot;
  s.subscriptionFallbackRoot = d.subscriptionFallbackRoot;
  s.legacyRoots = d.legacyRoots;
  s.remoteConfigUrls = d.remoteConfigUrls;
  s.keys = d.signerKeys;
  s.trustAnchors = d.trustAnchors;
  return s;
}

}  // namespace kalvento
