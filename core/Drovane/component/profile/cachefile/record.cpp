/*
 * Encodes cache records as MessagePack maps and decodes them again. The encoders append to one
 * string: a fixed map header, then each key followed by its value. The decoders share DecodeMap,
 * which moves a single Reader over the input and hands each key to a callback that either consumes
 * the value or declines it. Because the Reader is a plain cursor, each value must be consumed
 * exactly, or the next key would be read from the wrong place. The first error ends the walk.
 */
#include "component/profile/cachefile/record.h"

#include <cstdint>
#include <limits>

namespace drovane::cachefile {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
// Damaged entries may nest containers arbitrarily deep; skipping stops here.
constexpr int kMaxSkipDepth = 32;

// Appends the low `bytes` bytes of v, highest first, so 256 in two bytes becomes 01 00. Higher
// bits are dropped, so the caller picks a width that holds v.
void PutBE(std::string& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void PutStr(std::string& out, std::string_view s) {
  const std::size_t n = s.size();
  // Lengths below 32 share the byte with the type: 31 gives bf, while 32 needs d9 20.
  if (n < 32) {
    out.push_back(static_cast<char>(0xa0 | n));
  } else if (n <= 0xff) {
    out.push_back(static_cast<char>(0xd9));
    PutBE(out, n, 1);
  } else if (n <= 0xffff) {
    out.push_back(static_cast<char>(0xda));
    PutBE(out, n, 2);
  } else {
    out.push_back(static_cast<char>(0xdb));
    PutBE(out, n, 4);
  }
  out.append(s);
}

// Unlike strings, binary data has no one-byte header, so even an empty value takes two bytes, c4
// 00.
void PutBin(std::string& out, std::string_view b) {
  const std::size_t n = b.size();
  if (n <= 0xff) {
    out.push_back(static_cast<char>(0xc4));
    PutBE(out, n, 1);
  } else if (n <= 0xffff) {
    out.push_back(static_cast<char>(0xc5));
    PutBE(out, n, 2);
  } else {
    out.push_back(static_cast<char>(0xc6));
    PutBE(out, n, 4);
  }
  out.append(b);
}

void PutTime(std::string& out, TimePoint t) {
  const std::int64_t ns = t.time_since_epoch().count();
  std::int64_t secs = ns / kNanosPerSecond;
  std::int64_t nsec = ns % kNanosPerSecond;
  // Division truncates toward zero, but the format wants nanoseconds that are not negative. For -1
  // ns this turns 0 s and -1 ns into -1 s and 999999999 ns.
  if (nsec < 0) {
    nsec += kNanosPerSecond;
    --secs;
  }
  const auto usecs = static_cast<std::uint64_t>(secs);
  // Negative seconds become huge when unsigned, so they fail this test and take the 12-byte form
  // below.
  if ((usecs >> 34) == 0) {
    const std::uint64_t data = (static_cast<std::uint64_t>(nsec) << 34) | usecs;
    // The upper word is zero only when there are no nanoseconds and the seconds fit in 32 bits.
    // One nanosecond already sets bit 34 and forces eight bytes.
    if ((data & 0xffffffff00000000ull) == 0) {
      out.push_back(static_cast<char>(0xd6));
      out.push_back(static_cast<char>(0xff));
      PutBE(out, data, 4);
    } else {
      out.push_back(static_cast<char>(0xd7));
      out.push_back(static_cast<char>(0xff));
      PutBE(out, data, 8);
    }
    return;
  }
  // Here the body length, 12, comes before the type byte, and the nanoseconds come before the
  // 64-bit seconds, which keep their sign as two's complement.
  out.push_back(static_cast<char>(0xc7));
  out.push_back(static_cast<char>(12));
  out.push_back(static_cast<char>(0xff));
  PutBE(out, static_cast<std::uint64_t>(nsec), 4);
  PutBE(out, usecs, 8);
}

// Reads the few MessagePack forms the records use and skips any other value.
class Reader {
 public:
  explicit Reader(std::string_view b) : b_(b) {}

  // Gives the number of key and value pairs, not of single values: 83 means three pairs, so six
  // values follow.
  Result<std::uint32_t> MapLen() {
    auto c = Byte();
    if (!c) return Fail(c.error());
    if ((*c & 0xf0) == 0x80) return *c & 0x0fu;
    switch (*c) {
      case 0xc0: return 0u;  // nil: an empty record
      case 0xde: return Uint(2);
      case 0xdf: return Uint(4);
      default: return Fail(InvalidCode(*c, "map length"));
    }
  }

  // str, bin or nil (empty).
  Result<std::string_view> Bytes(std::string_view what) {
    auto c = Byte();
    if (!c) return Fail(c.error());
    std::uint64_t n = 0;
    // The low five bits are the length, so a3 announces three bytes.
    if ((*c & 0xe0) == 0xa0) {
      n = *c & 0x1fu;
    } else {
      int width = 0;
      switch (*c) {
        case 0xc0: return std::string_view{};
        case 0xd9: case 0xc4: width = 1; break;
        case 0xda: case 0xc5: width = 2; break;
        case 0xdb: case 0xc6: width = 4; break;
        default: return Fail(InvalidCode(*c, what));
      }
      auto len = Uint(width);
      if (!len) return Fail(len.error());
      n = *len;
    }
    // The result points into the input and lasts only as long as the input does.
    return Take(n);
  }

  // The timestamp extension in any of its three forms, or nil (the zero time).
  Result<TimePoint> Time() {
    auto c = Byte();
    if (!c) return Fail(c.error());
    std::uint64_t len = 0;
    switch (*c) {
      case 0xc0: return TimePoint{};
      case 0xd6: len = 4; break;
      case 0xd7: len = 8; break;
      case 0xc7: {
        auto l = Uint(1);
        if (!l) return Fail(l.error());
        len = *l;
        break;
      }
      default: return Fail(InvalidCode(*c, "time"));
    }
    auto type = Byte();
    if (!type) return Fail(type.error());
    // Type -1 is stored as ff. The signed cast is there so that the message shows the type as a
    // signed number.
    if (*type != 0xff) return Fail(Errorf("msgpack: invalid ext type={} decoding time", static_cast<int>(static_cast<std::int8_t>(*type))));
    std::int64_t secs = 0;
    std::int64_t nsec = 0;
    // The form is chosen by length, not by the leading code, so a c7 header with length 4 or 8 is
    // read like d6 or d7.
    if (len == 4) {
      auto v = Uint(4);
      if (!v) return Fail(v.error());
      secs = static_cast<std::int64_t>(*v);
    } else if (len == 8) {
      auto v = Uint(8);
      if (!v) return Fail(v.error());
      // The low 34 bits are seconds and the upper 30 are nanoseconds, mirroring PutTime.
      secs = static_cast<std::int64_t>(*v & ((1ull << 34) - 1));
      nsec = static_cast<std::int64_t>(*v >> 34);
    } else if (len == 12) {
      auto n = Uint(4);
      if (!n) return Fail(n.error());
      auto s = Uint(8);
      if (!s) return Fail(s.error());
      nsec = static_cast<std::int64_t>(*n);
      secs = static_cast<std::int64_t>(*s);
    } else {
      return Fail(Errorf("msgpack: invalid ext len={} decoding time", len));
    }
    // Thirty bits reach 1073741823 and the 12-byte form holds a full 32-bit number, so both can
    // carry more than a second.
    if (nsec >= kNanosPerSecond) return Fail(Error::New("msgpack: invalid timestamp nanoseconds"));
    // Kept as nanoseconds since the epoch: about 292 years either way.
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    // Seconds must lie within 9223372035 either side of zero. Stopping one short of the quotient
    // leaves room to add the nanoseconds below without overflow.
    if (secs > kMax / kNanosPerSecond - 1 || secs < kMin / kNanosPerSecond + 1)
      return Fail(Error::New("msgpack: time out of range"));
    return TimePoint(std::chrono::nanoseconds(secs * kNanosPerSecond + nsec));
  }

  // Consumes exactly one value, with all it contains. The outermost value has depth 0 and each
  // container adds one, so depth 32 is still read and 33 is refused, which bounds the recursion.
  Status Skip(int depth = 0) {
    if (depth > kMaxSkipDepth) return Fail(Error::New("msgpack: exceeded max depth"));
    auto c = Byte();
    if (!c) return Fail(c.error());
    const std::uint8_t code = *c;
    // Small integers, nil, false and true are complete in their code byte, so nothing is left to
    // consume.
    if (code <= 0x7f || code >= 0xe0 || code == 0xc0 || code == 0xc2 || code == 0xc3) return {};
    if ((code & 0xe0) == 0xa0) return Discard(code & 0x1fu);
    if ((code & 0xf0) == 0x90) return SkipItems(code & 0x0fu, depth);
    // A map of n pairs holds 2n values, and its keys may be of any type here.
    if ((code & 0xf0) == 0x80) return SkipItems(2ull * (code & 0x0fu), depth);
    switch (code) {
      case 0xcc: case 0xd0: return Discard(1);
      case 0xcd: case 0xd1: return Discard(2);
      case 0xce: case 0xd2: case 0xca: return Discard(4);
      case 0xcf: case 0xd3: case 0xcb: return Discard(8);
      case 0xd9: case 0xc4: return DiscardSized(1, 0);
      case 0xda: case 0xc5: return DiscardSized(2, 0);
      case 0xdb: case 0xc6: return DiscardSized(4, 0);
      // The fixed extensions count their type byte too: d4 has one byte of body, hence 2, and d8
      // has sixteen, hence 17.
      case 0xd4: return Discard(2);
      case 0xd5: return Discard(3);
      case 0xd6: return Discard(5);
      case 0xd7: return Discard(9);
      case 0xd8: return Discard(17);
      case 0xc7: return DiscardSized(1, 1);
      case 0xc8: return DiscardSized(2, 1);
      case 0xc9: return DiscardSized(4, 1);
      case 0xdc: case 0xdd: {
        auto n = Uint(code == 0xdc ? 2 : 4);
        if (!n) return Fail(n.error());
        return SkipItems(*n, depth);
      }
      case 0xde: case 0xdf: {
        auto n = Uint(code == 0xde ? 2 : 4);
        if (!n) return Fail(n.error());
        // The count is 64 bits wide, so doubling even ffffffff does not overflow.
        return SkipItems(2 * *n, depth);
      }
      // Only c1 gets here; every other code is handled above.
      default: return Fail(InvalidCode(code, "value"));
    }
  }

 private:
  static Error Short() { return Error::New("msgpack: unexpected end of data"); }
  static Error InvalidCode(std::uint8_t code, std::string_view what) {
    return Errorf("msgpack: invalid code={:x} decoding {}", code, what);
  }

  Result<std::uint8_t> Byte() {
    if (pos_ >= b_.size()) return Fail(Short());
    return static_cast<std::uint8_t>(b_[pos_++]);
  }
  Result<std::uint64_t> Uint(int bytes) {
    // Comparing with what is left, rather than adding to pos_, cannot wrap, since pos_ never
    // passes the end.
    if (b_.size() - pos_ < static_cast<std::size_t>(bytes)) return Fail(Short());
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<std::uint8_t>(b_[pos_++]);
    return v;
  }
  Result<std::string_view> Take(std::uint64_t n) {
    // Checked before anything is taken, so a damaged length of four billion fails at once and
    // leaves pos_ where it was.
    if (b_.size() - pos_ < n) return Fail(Short());
    auto out = b_.substr(pos_, n);
    pos_ += n;
    return out;
  }
  Status Discard(std::uint64_t n) {
    auto t = Take(n);
    if (!t) return Fail(t.error());
    return {};
  }
  // A length of `width` bytes, `extra` bytes (the ext type), then the body.
  Status DiscardSized(int width, int extra) {
    auto n = Uint(width);
    if (!n) return Fail(n.error());
    return Discard(*n + extra);
  }
  // Each item consumes at least one byte or fails, so a false count cannot loop past the end of
  // the input.
  Status SkipItems(std::uint64_t n, int depth) {
    for (std::uint64_t i = 0; i < n; ++i) {
      if (auto s = Skip(depth + 1); !s) return s;
    }
    return {};
  }

  std::string_view b_;
  // Next unread byte. Byte, Uint and Take alone move it, each after checking that enough input is
  // left.
  std::size_t pos_ = 0;
};

// Walks the map; for each key, `field` decodes the value it knows and gives
// false for a key it does not know, whose value is then skipped.
template <typename F>
Error DecodeMap(std::string_view bytes, F&& field) {
  // A repeated key is decoded again and the later value wins. Fields whose keys are absent keep
  // what the caller had in them, and bytes after the last pair are ignored.
  Reader r(bytes);
  auto n = r.MapLen();
  if (!n) return n.error();
  for (std::uint32_t i = 0; i < *n; ++i) {
    auto key = r.Bytes("map key");
    if (!key) return key.error();
    auto known = field(r, *key);
    if (!known) return known.error();
    // The callback must not have read anything when it gives false, because Skip starts at the
    // value's first byte.
    if (!*known) {
      if (auto s = r.Skip(); !s) return s.error();
    }
  }
  return {};
}

// Puts a decoded value in its field: true (the key was known) or the error.
template <typename V, typename T>
Result<bool> Into(Result<V> v, T& field) {
  if (!v) return Fail(v.error());
  field = T(*v);
  return true;
}

}  // namespace

std::string EncodeEtagWithHash(const EtagWithHash& record) {
  std::string out;
  out.reserve(48 + record.ETag.size());
  // Announces three pairs and must change together with the pairs written below.
  out.push_back(static_cast<char>(0x83));
  PutStr(out, "Hash");
  const auto& md5 = record.Hash.md5();
  PutBin(out, std::string_view(reinterpret_cast<const char*>(md5.data()), md5.size()));
  PutStr(out, "ETag");
  PutStr(out, record.ETag);
  PutStr(out, "Time");
  PutTime(out, record.Time);
  return out;
}

Error DecodeEtagWithHash(std::string_view bytes, EtagWithHash& out) {
  return DecodeMap(bytes, [&](Reader& r, std::string_view key) -> Result<bool> {
    if (key == "Hash") {
      auto b = r.Bytes("bytes");
      if (!b) return Fail(b.error());
      // Decoded into a local first, so out.Hash changes only once the bytes have been accepted.
      utils::HashType h;
      auto s = h.UnmarshalBinary(std::span(reinterpret_cast<const std::uint8_t*>(b->data()), b->size()));
      if (!s) return Fail(s.error());
      out.Hash = h;
      return true;
    }
    if (key == "ETag") return Into(r.Bytes("string"), out.ETag);
    if (key == "Time") return Into(r.Time(), out.Time);
    return false;
  });
}

std::string EncodeStorageData(std::string_view data, TimePoint time) {
  std::string out;
  // Enough for the largest headers: 1 for the map, 5 for each key, 5 for the data header and 15
  // for the longest time make 31.
  out.reserve(32 + data.size());
  out.push_back(static_cast<char>(0x82));
  PutStr(out, "Data");
  PutBin(out, data);
  PutStr(out, "Time");
  PutTime(out, time);
  return out;
}

Error DecodeStorageData(std::string_view bytes, StorageData& out) {
  return DecodeMap(bytes, [&](Reader& r, std::string_view key) -> Result<bool> {
    if (key == "Data") return Into(r.Bytes("bytes"), out.Data);
    if (key == "Time") return Into(r.Time(), out.Time);
    return false;
  });
}

Error DecodeStorageHead(std::string_view bytes, StorageHead& out) {
  return DecodeMap(bytes, [&](Reader& r, std::string_view key) -> Result<bool> {
    if (key == "Data") {
      // Only the view's size is used, yet Bytes still checks that the whole body is present, so
      // cut-off data is an error here too.
      auto b = r.Bytes("bytes");
      if (!b) return Fail(b.error());
      out.DataLen = b->size();
      return true;
    }
    if (key == "Time") return Into(r.Time(), out.Time);
    return false;
  });
}

std::string EncodeTimestamp(TimePoint time) {
  std::string out;
  PutTime(out, time);
  return out;
}

}  // namespace drovane::cachefile
