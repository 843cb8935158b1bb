#pragma once

// What the network daemon and the host share: the names, the protocol (one
// JSON line each way per connection), the daemon's manifest and the TUN
// probe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/macos/code_identity.h"

namespace kalvento {

namespace KalventoServiceIdentity {
inline constexpr char app[] = "com.kalvento.macos.divid1";
inline constexpr char helper[] = "com.kalvento.macos.divid1.network-service";
inline constexpr char executable[] = "KalventoNetworkService";
inline constexpr int version = 1;
// A request or reply line, its line feed included.
inline constexpr size_t kLineLimit = 4096;

// manifest.json, installed root-owned beside the daemon: the daemon's own
// digest and the builds of the host it serves.
struct Manifest {
  std::string service;
  std::vector<macos::ClientDigests> clients;
};
std::optional<Manifest> parseManifest(std::string_view text);
std::string manifestText(const Manifest& manifest);
}  // namespace KalventoServiceIdentity

namespace KalventoTunProbe {
// (true, the interface name) once a "kvtun" device was made and dropped
// again; (false, the probe code) otherwise.
std::pair<bool, std::string> run();
}  // namespace KalventoTunProbe

}  // namespace kalvento
