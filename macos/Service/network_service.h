#pragma once

// KalventoNetworkService: a daemon run as root by systemd that answers
// health and TUN probes, one JSON line per connection, on a socket anyone may
// reach; it serves only the host builds its root-installed manifest lists,
// never a root client, and reads a request only after the peer is proven.
// Digests of root's own unchanged host files are noted as the launcher
// notes them (platform/macos/digest_notes.h), so a connection seldom hashes.

namespace kalvento::service {

inline constexpr int kStartFailed = 78;
// Open connections, the time a request line may take, probes waiting.
inline constexpr int kMaxConnections = 8;
inline constexpr int kRequestMillis = 3000;
inline constexpr int kMaxWaitingProbes = 4;
// Threads proving connecting peers; a check under way holds its connection's slot.
inline constexpr int kPeerCheckers = 4;

int Main(int argc, char** argv);

}  // namespace kalvento::service
