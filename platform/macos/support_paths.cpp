/*
 * Builds each installation path by joining strings at the time of the call: prefix() is the base,
 * root() and serviceRoot() extend it, and the files inside those two directories extend them in
 * turn. Nothing here looks at the disk, so a returned path may name nothing yet.
 */
#include "platform/macos/support_paths.h"

#ifndef KALVENTO_SUPPORT_PREFIX
#define KALVENTO_SUPPORT_PREFIX ""
#endif

namespace kalvento::macos::support {

const std::string& prefix() {
  // Built on the first call, so even code running before main can ask for a path. Callers append
  // to it directly: "/tmp/t" gives "/tmp/t/usr/local", and a trailing slash would be doubled.
  static const std::string p = KALVENTO_SUPPORT_PREFIX;
  return p;
}

std::vector<std::string> parents() { return {prefix() + "/usr/local", prefix() + "/usr/local/libexec"}; }
std::string root() { return prefix() + "/usr/local/libexec/com.kalvento.macos.divid1.tun"; }
std::string launcher() { return root() + "/KalventoTunLauncher"; }
std::string core() { return root() + "/KalventoCore"; }
std::string identity() { return root() + "/identity.json"; }
std::string digestNotes() { return root() + "/digest-notes"; }
std::string ownership() { return root() + "/system-proxy-ownership.json"; }
std::string proxySettings() { return root() + "/system-proxy-settings.json"; }
std::string serviceRoot() { return prefix() + "/usr/local/libexec/com.kalvento.macos.divid1.network-service"; }
std::string serviceExecutable() { return serviceRoot() + "/KalventoNetworkService"; }
std::string serviceManifest() { return serviceRoot() + "/manifest.json"; }
std::string serviceDigestNotes() { return serviceRoot() + "/digest-notes"; }
std::string serviceSocket() { return prefix() + "/run/com.kalvento.macos.divid1.network-service.sock"; }
std::string unitDirectory() { return prefix() + "/etc/systemd/system"; }

}  // namespace kalvento::macos::support
