/*
 * Writer appends to a caller's buffer, and Reader walks a view with a cursor that moves only after
 * a length check. Length prefixes are written as zeros by Open and filled in by Close once the
 * body is known; Vec reads them back.
 */
#pragma once

// Big-endian writing and bounds-checked reading of handshake structures.

#include <optional>

#include "platform/tls/common.h"

namespace platform::tls {

class Writer {
 public:
  explicit Writer(Bytes& out) : out_(out) {}
  void U8(std::uint8_t v) { out_.push_back(v); }
  void U16(std::uint16_t v) {
    out_.push_back(static_cast<std::uint8_t>(v >> 8));
    out_.push_back(static_cast<std::uint8_t>(v));
  }
  void U24(std::uint32_t v) {
    out_.push_back(static_cast<std::uint8_t>(v >> 16));
    U16(static_cast<std::uint16_t>(v));
  }
  void Raw(ByteView b) { out_.insert(out_.end(), b.begin(), b.end()); }
  // A length prefix of width bytes, patched by Close.
  std::size_t Open(int width) {
    std::size_t at = out_.size();
    out_.insert(out_.end(), static_cast<std::size_t>(width), 0);
    // The mark carries both facts Close needs: the width in the top byte and the prefix's offset
    // in the low 56 bits.
    return at | (static_cast<std::size_t>(width) << 56);
  }
  void Close(std::size_t mark) {
    const int width = static_cast<int>(mark >> 56);
    const std::size_t at = mark & ((std::size_t{1} << 56) - 1);
    // The body runs to the buffer's current end, so Close belongs right after its last byte. A
    // 3-byte prefix opened at 10 and closed at size 269 gives 269 - 10 - 3 = 256, written as 00 01
    // 00.
    std::size_t len = out_.size() - at - static_cast<std::size_t>(width);
    for (int i = width - 1; i >= 0; --i, len >>= 8) out_[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(len);
  }
  std::size_t size() const { return out_.size(); }

 private:
  Bytes& out_;
};

class Reader {
 public:
  explicit Reader(ByteView in) : in_(in) {}
  bool Empty() const { return pos_ == in_.size(); }
  std::size_t Left() const { return in_.size() - pos_; }
  bool U8(std::uint8_t& v) {
    if (Left() < 1) return false;
    v = in_[pos_++];
    return true;
  }
  bool U16(std::uint16_t& v) {
    if (Left() < 2) return false;
    v = static_cast<std::uint16_t>((in_[pos_] << 8) | in_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool U24(std::uint32_t& v) {
    if (Left() < 3) return false;
    v = (std::uint32_t{in_[pos_]} << 16) | (std::uint32_t{in_[pos_ + 1]} << 8) | in_[pos_ + 2];
    pos_ += 3;
    return true;
  }
  bool Raw(std::size_t n, ByteView& out) {
    // Comparing n with what is left, instead of adding it to pos_, cannot overflow.
    if (Left() < n) return false;
    out = in_.subspan(pos_, n);
    pos_ += n;
    return true;
  }
  // A vector with a length prefix of width bytes.
  bool Vec(int width, ByteView& out) {
    // A width other than 1 or 2 is read as three bytes. If the body is cut short, the call fails
    // with the prefix already consumed.
    std::uint32_t n = 0;
    std::uint8_t b8;
    std::uint16_t b16;
    if (width == 1) {
      if (!U8(b8)) return false;
      n = b8;
    } else if (width == 2) {
      if (!U16(b16)) return false;
      n = b16;
    } else if (!U24(n)) {
      return false;
    }
    return Raw(n, out);
  }

 private:
  ByteView in_;
  std::size_t pos_ = 0;
};

}  // namespace platform::tls
