#pragma once

// The REALITY server settings as the servers' "reality-config" gives them,
// and Build, which checks and decodes them once per server: the X25519
// private key, the accepted short IDs, the server names, the clock bound
// and the fallback limits towards "dest".

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "common/async/task.h"
#include "common/error/error.h"
#include "common/net/conn.h"
#include "component/tls/config.h"
#include "constant/rules.h"

namespace drovane::tls {
class RealityServer;
}  // namespace drovane::tls

namespace drovane::reality_server {

struct LimitFallback {
  std::uint64_t AfterBytes = 0;
  std::uint64_t BytesPerSec = 0;
  std::uint64_t BurstBytesPerSec = 0;
};

struct Config {
  std::string Dest;
  std::string PrivateKey;  // 32 bytes, unpadded URL-safe Base64
  std::vector<std::string> ShortID;
  std::vector<std::string> ServerNames;
  std::int64_t MaxTimeDifference = 0;  // microseconds; 0: no check
  std::string Proxy;
  std::optional<LimitFallback> LimitFallbackUpload;
  std::optional<LimitFallback> LimitFallbackDownload;
  // The clock the client's is compared with; empty: the NTP-corrected one.
  tls::TimeSource Time;
};

using ShortID = std::array<std::uint8_t, 8>;

// The decoded settings every handshake of a server shares.
struct Built {
  std::string Dest;
  std::string Proxy;
  std::array<std::uint8_t, 32> PrivateKey{};
  std::set<ShortID> ShortIDs;  // zero-filled to 8 bytes, duplicates collapsed
  std::set<std::string> ServerNames;
  std::chrono::nanoseconds MaxTimeDifference{0};
  LimitFallback Upload, Download;
};

// "decode private key: %w", "invalid private key", "invalid short_id[%d]:
// %s" (18 characters or more), "decode short_id[%d] '%s': %w".
Result<Built> Build(const Config& cfg);

// One built REALITY server, shared by every address of a server: the
// handshake of each accepted connection, and the relay of the clients that
// fail it to "dest" through the tunnel.
class Builder {
 public:
  ~Builder();
  // Runs the handshake over raw, bounded by kHandshakeTimeout: the
  // authenticated connection, or null once raw is closed. A client that
  // did not prove the key has then been relayed to dest until either side
  // closed (the caller's task is the connection's own). A crash inside the
  // handshake is logged and closes raw only. relaying, when given, is told
  // before a relay starts (a bound on the client's greeting ends there).
  Task<net::ConnPtr> Accept(net::ConnPtr raw, std::function<void()> relaying = nullptr) const;

  const Built& settings() const { return built_; }

 private:
  friend Result<std::shared_ptr<const Builder>> Build(const Config&, constant::TunnelPtr, std::vector<std::string>);
  Builder() = default;
  Task<void> fallback(net::ConnPtr raw, std::vector<std::uint8_t> seen) const;
  Built built_;
  constant::TunnelPtr tunnel_;
  std::shared_ptr<const tls::RealityServer> server_;
};
using BuilderPtr = std::shared_ptr<const Builder>;

// Build, then the server for the tunnel; alpn: the application protocols
// the server's HTTP layer speaks, by preference.
Result<BuilderPtr> Build(const Config& cfg, constant::TunnelPtr tunnel, std::vector<std::string> alpn);

// How long an accepted client has for its REALITY handshake.
inline constexpr std::chrono::seconds kHandshakeTimeout{10};

// A token bucket over a byte stream: AfterBytes pass freely, then the
// sustained rate with a burst of max(burst, rate). BytesPerSec 0: no limit.
class FallbackLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  FallbackLimiter(LimitFallback l, Clock::time_point now);
  // How long to wait before n more bytes may pass (n at most Chunk()),
  // counting them as passed.
  Clock::duration Take(std::size_t n, Clock::time_point now);
  // The most bytes one read should take.
  std::size_t Chunk(std::size_t buffer) const;

 private:
  LimitFallback l_;
  std::uint64_t passed_ = 0;
  double tokens_ = 0;
  Clock::time_point at_;
};

}  // namespace drovane::reality_server
