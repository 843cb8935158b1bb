#pragma once

// Every bound the Hysteria2 client and server put on what a peer sends, in
// one place.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace drovane::transport::hysteria2 {

// Address and padding fields of the TCP request/response and UDP message.
inline constexpr std::size_t kMaxAddressLength = 2048;
inline constexpr std::size_t kMaxMessageLength = 2048;
inline constexpr std::size_t kMaxPaddingLength = 4096;
// The largest UDP payload relayed.
inline constexpr std::size_t kMaxUDPPayload = 4096;
// A client has this long after the handshake to authenticate.
inline constexpr std::chrono::seconds kAuthTimeout{10};
// Streams and UDP sessions one connection may hold at once.
inline constexpr std::uint64_t kMaxIncomingStreams = 1024;
inline constexpr std::size_t kMaxUDPSessions = 1024;
inline constexpr std::chrono::seconds kUDPSessionIdle{300};
// Gecko reassembly: packets in progress per source and in all, and how
// long each is kept.
inline constexpr std::size_t kGeckoMaxPerSource = 16;
inline constexpr std::size_t kGeckoMaxTotal = 1024;
inline constexpr std::chrono::seconds kGeckoTTL{10};
// The largest packet put back together: far above any QUIC long-header
// datagram, so a peer can hold at most 16 MiB in all.
inline constexpr std::size_t kGeckoMaxPacket = 16384;

}  // namespace drovane::transport::hysteria2
