/*
 * Moves single bytes and 64-bit integers between streams and memory, highest byte first whatever
 * the machine's own order. Reads go through one function that tells a clean end from a cut-off
 * value, and writes end in one check of the stream's state.
 */
#pragma once

// Big-endian reads and writes on standard streams for the binary forms.
// Short reads follow the usual convention: nothing read is kEOF, a part of
// the value is kUnexpectedEOF.

#include <cstddef>
#include <cstdint>
#include <istream>
#include <ostream>

#include "common/error/error.h"

namespace drovane::utils::binio {

inline Status ReadFull(std::istream& r, void* p, std::size_t n) {
  // Asking for nothing succeeds without touching the stream, even at its end.
  if (n == 0) return {};
  r.read(static_cast<char*>(p), static_cast<std::streamsize>(n));
  const auto got = static_cast<std::size_t>(r.gcount());
  if (got == n) return {};
  // With three bytes left, an eight-byte read gives kUnexpectedEOF; with none left, kEOF.
  return Fail(got == 0 ? kEOF : kUnexpectedEOF);
}

inline std::uint64_t LoadBE64(const std::uint8_t* b) noexcept {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | b[i];
  return v;
}

inline void StoreBE64(std::uint8_t* b, std::uint64_t v) noexcept {
  for (int i = 7; i >= 0; --i) {
    // The cast keeps the low byte, so filling runs from the end: 0x0102 puts 2 in b[7] and 1 in
    // b[6].
    b[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
}

inline Result<std::uint8_t> ReadU8(std::istream& r) {
  std::uint8_t b = 0;
  if (auto st = ReadFull(r, &b, 1); !st) return Fail(st.error());
  return b;
}

inline Result<std::int64_t> ReadI64(std::istream& r) {
  std::uint8_t b[8];
  if (auto st = ReadFull(r, b, 8); !st) return Fail(st.error());
  return static_cast<std::int64_t>(LoadBE64(b));
}

inline Status Check(std::ostream& w) {
  // Stream error flags persist, so an earlier failed write is reported here as well.
  if (w.good()) return {};
  return Fail(Error::New("short write"));
}

inline Status WriteU8(std::ostream& w, std::uint8_t v) {
  w.put(static_cast<char>(v));
  return Check(w);
}

inline Status WriteI64(std::ostream& w, std::int64_t v) {
  std::uint8_t b[8];
  StoreBE64(b, static_cast<std::uint64_t>(v));
  w.write(reinterpret_cast<const char*>(b), 8);
  return Check(w);
}

}  // namespace drovane::utils::binio
