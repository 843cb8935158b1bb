#pragma once

// Helpers the 2022 stream and datagram sides share.

#include <chrono>
#include <cstdint>
#include <span>

#include "common/error/error.h"
#include "transport/shadowsocks/shadowaead/aead.h"

namespace drovane::transport::ss2022 {

inline constexpr std::size_t kTag = shadowaead::kTagSize;
// "cipher: message authentication failed".
extern const Error kAuthFailed;

void RandomFill(std::span<std::uint8_t> p);
// Uniform in 1..kMaxPadding.
std::size_t RandomPadding();
void PutBE(std::uint8_t* p, std::uint64_t v, int n);
std::uint64_t GetBE(const std::uint8_t* p, int n);
std::uint64_t UnixSeconds(std::chrono::system_clock::time_point t);
// Within kTimestampWindow of now, either way.
bool FreshTimestamp(std::uint64_t ts, std::chrono::system_clock::time_point now);
// One AES block (128 or 256 by the key's size), no chaining.
void AESBlock(std::span<const std::uint8_t> key, const std::uint8_t* in, std::uint8_t* out, bool encrypt);

}  // namespace drovane::transport::ss2022
