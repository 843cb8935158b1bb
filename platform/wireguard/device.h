#pragma once

// Our WireGuard engine: Noise_IKpsk2 handshakes, cookies, transport data,
// the protocol's timers and allowed-ips routing over several peers. It does
// no I/O and has no threads: datagrams and tunnel packets go in through
// Receive and SendPacket, come out through the hooks, and the owner calls
// Tick when NextTimer is due. Every call is safe from any thread; the hooks
// run outside the engine's lock, in the caller's thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "platform/wireguard/crypto.h"

namespace kalvento::wireguard {

using Endpoint = boost::asio::ip::udp::endpoint;
using TimePoint = std::chrono::steady_clock::time_point;

// The protocol's constants.
inline constexpr std::chrono::seconds kRekeyAfterTime{120};
inline constexpr std::chrono::seconds kRejectAfterTime{180};
inline constexpr std::chrono::seconds kRekeyAttemptTime{90};
inline constexpr std::chrono::seconds kRekeyTimeout{5};
inline constexpr std::chrono::milliseconds kRekeyTimeoutJitterMax{334};
inline constexpr std::chrono::seconds kKeepaliveTimeout{10};
inline constexpr std::chrono::seconds kCookieRefreshTime{120};
inline constexpr std::chrono::milliseconds kHandshakeInitiationRate{20};
inline constexpr std::uint64_t kRekeyAfterMessages = 1ull << 60;
inline constexpr std::uint64_t kRejectAfterMessages = ~0ull - (1ull << 13);
inline constexpr int kMaxTimerHandshakes = 18;  // attempt time over rekey timeout
// Bounds.
inline constexpr std::size_t kMaxQueuedPerPeer = 128;
// Transport packets of one peer and direction whose crypto has not
// finished (jobs dispatched and not yet run); more are dropped.
inline constexpr std::size_t kMaxInFlightPerPeer = 4096;
inline constexpr int kMaxHandshakesPerSecond = 50;  // per source, before cookies are asked
inline constexpr std::size_t kMaxPeers = 4096;
inline constexpr std::size_t kMaxAllowedIps = 65536;
inline constexpr std::size_t kMaxRateSources = 4096;
inline constexpr std::size_t kMaxIpcText = 1 << 20;

// Message sizes.
inline constexpr std::size_t kInitiationSize = 148;
inline constexpr std::size_t kResponseSize = 92;
inline constexpr std::size_t kCookieReplySize = 64;
inline constexpr std::size_t kTransportHeaderSize = 16;
inline constexpr std::size_t kTransportMinSize = kTransportHeaderSize + kTagSize;

struct Hooks {
  // Monotonic time; the protocol's timers run on it.
  std::function<TimePoint()> now;
  // Wall time for the handshake's TAI64N timestamps.
  std::function<std::chrono::system_clock::time_point()> wall;
  // An encrypted datagram for a peer's endpoint.
  std::function<void(const Endpoint&, std::span<const std::uint8_t>)> send;
  // A decrypted IP packet for the tunnel.
  std::function<void(std::span<const std::uint8_t>)> deliver;
  // verbose (false) or error (true) lines; peers are named by the first 8
  // characters of their Base64 public key, never by a secret.
  std::function<void(bool error, const std::string&)> log;
  // Where transport crypto runs: each call gets a batch of jobs for one
  // thread. Unset: on the calling thread, once the engine's lock is let go.
  // What the jobs make leaves in the order the engine took the packets, per
  // peer and direction, whichever thread finishes first.
  std::function<void(std::vector<std::function<void()>>)> dispatch;
  // The AmneziaWG engine: its values (jc, jmin, jmax, s1-s4, h1-h4, i1-i5)
  // are taken by IpcSet; with all at their defaults the wire is WireGuard's.
  bool amnezia = false;
};

// AmneziaWG bounds of ours.
inline constexpr int kMaxJunkCount = 128;
inline constexpr int kMaxJunkSize = 1500;
inline constexpr int kMaxPadding = 1024;
inline constexpr std::size_t kMaxSignatureSize = 1500;

// A signature packet (i1-i5): its tags parsed, rendered afresh for each
// initiation. nullopt when the text is not valid.
struct SignatureTag {
  enum Kind { kBytes, kRandom, kLetters, kDigits, kTime, kZeros } kind = kBytes;
  std::vector<std::uint8_t> bytes;
  std::size_t n = 0;
};
std::optional<std::vector<SignatureTag>> ParseSignature(std::string_view text);
std::vector<std::uint8_t> RenderSignature(const std::vector<SignatureTag>& tags, std::chrono::system_clock::time_point now);

struct PeerInfo {
  Key public_key{};
  std::optional<Endpoint> endpoint;
  bool has_session = false;     // a current keypair that may send
  std::uint64_t handshakes = 0;  // completed handshakes
  std::uint64_t initiations_sent = 0;
  std::uint64_t rx_bytes = 0, tx_bytes = 0;
  std::size_t queued = 0;
  std::uint64_t queue_dropped = 0;
  std::optional<std::chrono::system_clock::time_point> last_handshake;
};

struct Counters {
  std::uint64_t dropped_length = 0;     // wrong size for the message kind
  std::uint64_t dropped_mac = 0;        // mac1 or mac2 wrong
  std::uint64_t dropped_auth = 0;       // failed decryption or handshake checks
  std::uint64_t dropped_replay = 0;
  std::uint64_t dropped_no_route = 0;   // tunnel packet no peer takes
  std::uint64_t dropped_source = 0;     // inner source outside the peer's allowed ips
  std::uint64_t cookie_replies_sent = 0;
  std::uint64_t junk_sent = 0;        // AmneziaWG junk and signature datagrams
  std::uint64_t dropped_in_flight = 0;  // past kMaxInFlightPerPeer
};

class Device {
 public:
  explicit Device(Hooks hooks);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // The set operation of the userspace configuration protocol (key=value
  // lines). The error text never holds a value of the text.
  std::optional<std::string> IpcSet(std::string_view text);

  // Until Up nothing is sent or taken.
  void Up();
  void Down();
  // Roaming: an authenticated datagram's source becomes its peer's endpoint.
  void SetRoaming(bool on);

  // An IP packet from the tunnel.
  void SendPacket(std::span<const std::uint8_t> packet);
  // Several, in order; their crypto goes to dispatch as one batch.
  void SendPackets(std::span<const std::span<const std::uint8_t>> packets);
  // A datagram from the network; it may be changed in place.
  void Receive(const Endpoint& from, std::span<std::uint8_t> datagram);
  // Runs the timers that are due.
  void Tick();
  // When Tick has something to do next (max when nothing waits).
  TimePoint NextTimer() const;

  std::optional<PeerInfo> Peer(const Key& public_key) const;
  std::size_t PeerCount() const;
  Counters GetCounters() const;
  Key PublicKeyOf() const;

  struct State;

 private:
  // Shared with the crypto jobs in flight.
  std::shared_ptr<State> s_;
};

// Encodings used by the configuration protocol and the logs.
std::optional<Key> KeyFromHex(std::string_view hex);
std::string KeyToHex(const Key& k);
std::optional<Key> KeyFromBase64(std::string_view b64);
std::string KeyToBase64(const Key& k);
// TAI64N label of a wall time (12 bytes).
std::array<std::uint8_t, 12> Tai64n(std::chrono::system_clock::time_point t);

// RFC 6479 sliding window over 8,128 counters.
class ReplayWindow {
 public:
  static constexpr std::uint64_t kWindowSize = 8128;
  void Reset();
  // True once per counter inside the window; false for replays and old ones.
  bool Accept(std::uint64_t counter);

 private:
  static constexpr std::size_t kBlocks = 128;
  std::uint64_t last_ = 0;
  std::uint64_t blocks_[kBlocks] = {};
};

}  // namespace kalvento::wireguard
