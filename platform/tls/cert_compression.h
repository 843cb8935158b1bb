#pragma once

// Certificate compression (RFC 8879): a server that was offered
// compress_certificate may send its Certificate message compressed with
// zlib (1), brotli (2) or zstd (3). Browser hellos offer it, so servers
// that honour it must be understood.

#include "platform/tls/common.h"

namespace platform::tls {

inline constexpr std::uint16_t kCertCompressionZlib = 1;
inline constexpr std::uint16_t kCertCompressionBrotli = 2;
inline constexpr std::uint16_t kCertCompressionZstd = 3;

// The largest Certificate message we agree to inflate.
inline constexpr std::size_t kMaxUncompressedCertificate = 1 << 20;

// Inflates data with the algorithm; the result must be exactly
// uncompressed_len bytes (bad_certificate otherwise).
Result<Bytes> DecompressCertificate(std::uint16_t algorithm, ByteView data, std::size_t uncompressed_len);

}  // namespace platform::tls
