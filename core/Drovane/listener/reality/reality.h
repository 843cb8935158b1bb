#pragma once

// The REALITY server settings as the servers' "reality-config" gives them,
// and Build, which checks and decodes them once per server: the X25519
// private key, the accepted short IDs, the server names, the clock bound
// and the fallback limits towards "dest".

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/error/error.h"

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

}  // namespace drovane::reality_server
