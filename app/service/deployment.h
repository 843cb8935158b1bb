#pragma once

// Where the service client goes: the roots built into this deployment, and,
// in a test deployment only, the stand-in service named at run time.

#include <QString>
#include <QStringList>
#include <optional>

#include "service/api_client.h"
#include "service/remote_config.h"
#include "service/trust_anchors.h"

namespace kalvento {

struct KalventoDeployment {
  QString apiFallbackRoot;
  QString subscriptionFallbackRoot;
  QStringList legacyRoots;
  QString preferredDomainRoot;
  TrustAnchors trustAnchors;  // beside the system's; test deployments only
  QStringList remoteConfigUrls;
  RemoteJsonKeys signerKeys;
};

// The roots compiled in from deployment.json.
KalventoDeployment builtInDeployment();

// A stand-in's description (its "standin.json"): the first of its roots
// replaces the fallback root and the legacy set, its CA file becomes the one
// extra trust anchor, its remote configuration hosts and signer key replace
// the built-in ones. Bounded and checked; none when anything is off.
std::optional<KalventoDeployment> readStandinDeployment(const QString& path);

// The deployment this program runs with. A release build never reads the
// environment; a test deployment takes KALVENTO_STANDIN_INFO when it names a
// usable stand-in.
KalventoDeployment currentDeployment();

// The client options of a deployment; with a remote configuration service
// the client takes its roots from it.
KalventoApiClient::Options deploymentClientOptions(const KalventoDeployment& deployment,
                                                   std::shared_ptr<KalventoRemoteConfigService> config = {});
// What the remote configuration service of a deployment builds in.
RemoteConfigSettings remoteConfigSettings(const KalventoDeployment& deployment);

}  // namespace kalvento
