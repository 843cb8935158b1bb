/*
 * Inflates a compressed certificate message in one call to zlib, brotli or zstd, and accepts the
 * result only if its length is exactly the one declared.
 */
#include "platform/tls/cert_compression.h"

#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>

namespace platform::tls {

Result<Bytes> DecompressCertificate(std::uint16_t algorithm, ByteView data, std::size_t uncompressed_len) {
  // The declared length comes from the peer, so it is bounded before it sizes the allocation.
  if (uncompressed_len == 0 || uncompressed_len > kMaxUncompressedCertificate)
    return Fail(Alert::kBadCertificate, "compressed certificate of an unacceptable size");
  // One byte of room tells a longer output from an exact one.
  Bytes out(uncompressed_len + 1);
  std::size_t got = 0;
  bool ok = false;
  switch (algorithm) {
    case kCertCompressionZlib: {
      // n goes in as the buffer's capacity and comes back as the bytes written.
      uLongf n = static_cast<uLongf>(out.size());
      const int rc = uncompress(out.data(), &n, data.data(), static_cast<uLong>(data.size()));
      ok = rc == Z_OK;
      got = n;
      break;
    }
    case kCertCompressionBrotli: {
      std::size_t n = out.size();
      ok = BrotliDecoderDecompress(data.size(), data.data(), &n, out.data()) == BROTLI_DECODER_RESULT_SUCCESS;
      got = n;
      break;
    }
    case kCertCompressionZstd: {
      const std::size_t n = ZSTD_decompress(out.data(), out.size(), data.data(), data.size());
      ok = !ZSTD_isError(n);
      got = ok ? n : 0;
      break;
    }
    default: return Fail(Alert::kIllegalParameter, "certificate compressed with an algorithm not offered");
  }
  // With 100 bytes declared the buffer holds 101, so an output of 101 gives got != 100 and is
  // refused.
  if (!ok || got != uncompressed_len) return Fail(Alert::kBadCertificate, "compressed certificate does not inflate");
  out.resize(got);
  return out;
}

}  // namespace platform::tls
