#pragma once

// VLESS encryption ("mlkem768x25519plus"): a hybrid post-quantum key
// exchange (ML-KEM-768 and X25519) through a chain of hop keys, then sealed
// records that look like TLS application data, in place of TLS under
// VLESS. Configured by one dot-separated text on each end:
//
//   mlkem768x25519plus.<native|xorpub|random>.<0rtt|1rtt>[.padding...].<keys...>     (client)
//   mlkem768x25519plus.<native|xorpub|random>.<from[-to]s>[.padding...].<keys...>   (server)
//
// Keys are unpadded base64url (a field of 20 characters or more); shorter
// fields are padding elements "probability-min-max" (lengths and gaps, in
// turn).

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/async/task.h"
#include "common/error/error.h"
#include "common/net/conn.h"

namespace drovane::transport::vless::encryption {

inline constexpr std::string_view kScheme = "mlkem768x25519plus";

using Bytes = std::vector<std::uint8_t>;
using Key32 = std::array<std::uint8_t, 32>;
using Ticket = std::array<std::uint8_t, 16>;

// One padding element: used when Probability is not below a draw in
// [0, 100); then a length (bytes) or a gap (milliseconds) in [Min, Max).
struct Triple {
  std::int64_t Probability = 0, Min = 0, Max = 0;
};

// Fills lens (even positions) and gaps (odd positions) from the padding
// text; an empty text leaves both empty.
Error ParsePadding(std::string_view text, std::vector<Triple>& lens, std::vector<Triple>& gaps);

struct Padding {
  std::size_t Total = 0;
  std::vector<std::size_t> Lens;
  std::vector<std::chrono::milliseconds> Gaps;
};
// One handshake's padding: the defaults 100-111-1111.75-0-111.50-0-3333
// when no lengths are configured.
Padding CreatPadding(const std::vector<Triple>& lens, const std::vector<Triple>& gaps);

// a when a == b, else min(a, b) + a uniform integer in [0, |a - b|).
std::int64_t randBetween(std::int64_t a, std::int64_t b);

enum XorMode : std::uint32_t { kNative = 0, kXorPub = 1, kRandom = 2 };

// A hop key of the chain, as both ends know it.
struct HopKey {
  bool MLKEM = false;  // else X25519
  Bytes Public;        // 32 bytes (X25519) or the 1,184-byte encapsulation key
  Key32 Hash{};        // BLAKE3 of Public
};

class CommonConn;

// One per configured outbound, shared by all its connections.
class ClientInstance : public std::enable_shared_from_this<ClientInstance> {
 public:
  Error Init(const std::vector<Bytes>& keys, std::uint32_t xor_mode, std::uint32_t seconds, std::string_view padding);

  // The encrypted stream over conn. With a live ticket (0-RTT) nothing is
  // sent yet: the hello leaves with the first record. The caller bounds the
  // handshake in time and closes conn on failure.
  Task<Result<std::shared_ptr<CommonConn>>> Handshake(net::ConnPtr conn);

  std::size_t RelaysLength() const noexcept { return relays_length_; }
  std::uint32_t XorMode() const noexcept { return xor_mode_; }
  std::uint32_t Seconds() const noexcept { return seconds_; }
  const std::vector<HopKey>& Keys() const noexcept { return keys_; }
  const std::vector<Triple>& PaddingLens() const noexcept { return padding_lens_; }
  const std::vector<Triple>& PaddingGaps() const noexcept { return padding_gaps_; }

  // Ticket state.
  bool HasLiveTicket() const;
  // Called by a 0-RTT connection whose first record header was refused:
  // the ticket is dropped when it is still the one that connection used.
  void ExpireTicket(std::span<const std::uint8_t> united_key);

  // For tests: the X25519 and ML-KEM randomness of the next handshakes
  // comes from this function instead of the random source.
  using RandomSource = void (*)(std::span<std::uint8_t>);
  void SetRandomForTest(RandomSource r) { random_ = r; }

 private:
  void fill(std::span<std::uint8_t> p) const;

  std::vector<HopKey> keys_;
  std::size_t relays_length_ = 0;
  std::uint32_t xor_mode_ = 0;
  std::uint32_t seconds_ = 0;
  std::vector<Triple> padding_lens_, padding_gaps_;
  RandomSource random_ = nullptr;

 public:
  // For tests: the cipher a client without AES hardware would choose.
  std::optional<bool> UseAESForTest;

 private:
  mutable std::shared_mutex mu_;
  std::chrono::steady_clock::time_point expire_{};
  std::array<std::uint8_t, 64> pfs_key_{};
  Ticket ticket_{};
};

// Bounds of the server's ticket tables: unauthenticated peers that hold the
// public keys can make full handshakes and replay 0-RTT hellos at will.
inline constexpr std::size_t kMaxSessions = 65536;
inline constexpr std::size_t kMaxReplayKeys = 4096;

struct ServerSession {
  std::array<std::uint8_t, 64> PfsKey{};
  // The hop keys already used with this ticket.
  std::mutex Mu;
  std::unordered_set<std::string> NfsKeys;
};

// One per inbound listener.
class ServerInstance : public std::enable_shared_from_this<ServerInstance> {
 public:
  ~ServerInstance();
  Error Init(const std::vector<Bytes>& keys, std::uint32_t xor_mode, std::int64_t seconds_from,
             std::int64_t seconds_to, std::string_view padding);

  // The encrypted stream over conn; the caller bounds it in time and closes
  // conn on failure. With fallback, every byte read before the first length
  // field authenticates is collected there (then it is emptied).
  Task<Result<std::shared_ptr<CommonConn>>> Handshake(net::ConnPtr conn, Bytes* fallback = nullptr);
  // Ends the ticket clean-up task.
  Status Close();

  std::size_t RelaysLength() const noexcept { return relays_length_; }
  std::uint32_t XorMode() const noexcept { return xor_mode_; }
  std::int64_t SecondsFrom() const noexcept { return seconds_from_; }
  std::int64_t SecondsTo() const noexcept { return seconds_to_; }
  const std::vector<Triple>& PaddingLens() const noexcept { return padding_lens_; }
  const std::vector<Triple>& PaddingGaps() const noexcept { return padding_gaps_; }
  bool TicketsEnabled() const noexcept { return tables_ != nullptr; }
  std::size_t SessionCount() const;

  // The clean-up pass of minute m (Unix seconds / 60), for the task and tests.
  void CleanupMinute(std::int64_t m);
  // The ceiling of the ticket table; the oldest session goes first.
  std::size_t MaxSessions = kMaxSessions;

  using RandomSource = void (*)(std::span<std::uint8_t>);
  void SetRandomForTest(RandomSource r) { random_ = r; }

 private:
  struct HopSecret {
    bool MLKEM = false;
    Key32 X25519{};
    Bytes DecapsulationKey;  // the expanded ML-KEM key
  };
  struct Tables {
    mutable std::shared_mutex Mu;
    bool Closed = false;
    std::map<std::int64_t, Ticket> Lasts;
    std::deque<Ticket> Tickets;
    std::unordered_map<std::string, std::shared_ptr<ServerSession>> Sessions;
  };
  void issue(const Ticket& t, const std::array<std::uint8_t, 64>& pfs, std::int64_t now_unix);
  void startCleanup();
  // One clean-up pass; false once the instance is closed.
  static bool cleanTables(Tables& tb, std::int64_t m);
  std::shared_ptr<ServerSession> find(const Ticket& t) const;

  std::vector<HopKey> keys_;
  std::vector<HopSecret> secrets_;
  std::size_t relays_length_ = 0;
  std::uint32_t xor_mode_ = 0;
  std::int64_t seconds_from_ = 0, seconds_to_ = 0;
  std::vector<Triple> padding_lens_, padding_gaps_;
  std::shared_ptr<Tables> tables_;
  std::shared_ptr<void> cleanup_;  // the clean-up task's timer
  RandomSource random_ = nullptr;
  void fill(std::span<std::uint8_t> p) const;
};

using ClientInstancePtr = std::shared_ptr<ClientInstance>;
using ServerInstancePtr = std::shared_ptr<ServerInstance>;

// The instance of an "encryption" text; null for "" and "none".
Result<ClientInstancePtr> NewClient(std::string_view text);
// The instance of a "decryption" text; null for "" and "none".
Result<ServerInstancePtr> NewServer(std::string_view text);

// Texts.
extern const Error kUninitialized;         // "uninitialized"
extern const Error kReplayDetected;        // "replay detected"
extern const Error kExpiredTicket;         // "expired ticket"
extern const Error kZeroRTTNotAllowed;     // "0-RTT is not allowed"
extern const Error kTooShortLength;        // "too short length"
extern const Error kNewHandshakeNeeded;    // "new handshake needed"

}  // namespace drovane::transport::vless::encryption
