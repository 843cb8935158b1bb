#include "platform/http3/qpack.h"

#include <algorithm>
#include <array>
#include <unordered_map>

namespace platform::http3 {

namespace {

#include "platform/http3/qpack_tables.inc"

constexpr int kEos = 256;

// HPACK's code is canonical: the codes of one length are consecutive and
// ordered as their symbols sorted by code, so a symbol is found from the
// length's first code and its offset.
struct HuffmanDecoder {
  std::array<std::uint32_t, 31> first{};  // first code of each length
  std::array<std::uint16_t, 31> count{}, start{};
  // limit[l]: the end of length l's codes, left-aligned to 30 bits. The
  // ranges rise with the length, so a 30-bit window's code has the first
  // length whose limit is above it.
  std::array<std::uint32_t, 31> limit{};
  std::array<std::uint16_t, 257> symbols{};
  int shortest = 30;
  // By a window's first kFastBits bits: the symbol and length of a code no
  // longer than that (symbol << 5 | length), 0 for longer ones. Most
  // characters of names, hosts and paths have codes of 5 to 8 bits.
  static constexpr int kFastBits = 10;
  std::array<std::uint16_t, 1u << kFastBits> fast{};
  HuffmanDecoder() {
    std::array<std::uint16_t, 257> order{};
    for (std::uint16_t i = 0; i < 257; ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [](std::uint16_t a, std::uint16_t b) {
      return kHuffmanLengths[a] != kHuffmanLengths[b] ? kHuffmanLengths[a] < kHuffmanLengths[b]
                                                      : kHuffmanCodes[a] < kHuffmanCodes[b];
    });
    for (std::size_t i = 0; i < order.size(); ++i) {
      const std::uint16_t s = order[i];
      const int l = kHuffmanLengths[s];
      if (count[l] == 0) {
        first[l] = kHuffmanCodes[s];
        start[l] = static_cast<std::uint16_t>(i);
      }
      ++count[l];
      symbols[i] = s;
      shortest = std::min(shortest, l);
    }
    std::uint32_t end = 0;
    for (int l = 1; l <= 30; ++l) {
      if (count[l]) end = (first[l] + count[l]) << (30 - l);
      limit[l] = end;
    }
    for (std::uint16_t sym = 0; sym < 256; ++sym) {
      const int l = kHuffmanLengths[sym];
      if (l > kFastBits) continue;
      const std::uint32_t from = kHuffmanCodes[sym] << (kFastBits - l), to = (kHuffmanCodes[sym] + 1) << (kFastBits - l);
      for (std::uint32_t w = from; w < to; ++w) fast[w] = static_cast<std::uint16_t>(sym << 5 | l);
    }
  }
};

const HuffmanDecoder& Decoder() {
  static const HuffmanDecoder d;
  return d;
}

void PutString(Bytes& out, std::uint8_t first, int prefix_bits, std::string_view s) {
  const std::size_t h = HuffmanEncodedLen(s);
  if (h < s.size()) {
    PutPrefixInt(out, static_cast<std::uint8_t>(first | (1u << prefix_bits)), prefix_bits, h);
    HuffmanEncode(s, out);
  } else {
    PutPrefixInt(out, first, prefix_bits, s.size());
    out.insert(out.end(), s.begin(), s.end());
  }
}

// A string whose H flag sits just above its prefix_bits-bit length.
bool ReadString(quic::Reader& r, int prefix_bits, std::string& out) {
  std::uint8_t first = 0;
  std::uint64_t len = 0;
  if (!ReadPrefixInt(r, prefix_bits, first, len)) return false;
  ByteView raw;
  if (len > r.Left() || !r.Take(static_cast<std::size_t>(len), raw)) return false;
  out.clear();
  if (first & (1u << prefix_bits)) return HuffmanDecode(raw, out);
  out.assign(raw.begin(), raw.end());
  return true;
}

}  // namespace

std::size_t HuffmanEncodedLen(std::string_view in) {
  std::uint64_t bits = 0;
  for (unsigned char c : in) bits += kHuffmanLengths[c];
  return static_cast<std::size_t>((bits + 7) / 8);
}

void HuffmanEncode(std::string_view in, Bytes& out) {
  std::uint64_t acc = 0;
  int n = 0;
  for (unsigned char c : in) {
    acc = (acc << kHuffmanLengths[c]) | kHuffmanCodes[c];
    n += kHuffmanLengths[c];
    while (n >= 8) {
      n -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> n));
    }
    acc &= (std::uint64_t{1} << n) - 1;
  }
  if (n > 0) out.push_back(static_cast<std::uint8_t>((acc << (8 - n)) | ((1u << (8 - n)) - 1)));
}

bool HuffmanDecode(ByteView in, std::string& out) {
  const HuffmanDecoder& d = Decoder();
  // Bits not yet decoded, left-aligned in acc: a symbol at a time.
  std::uint64_t acc = 0;
  int bits = 0;
  std::size_t next = 0;
  for (;;) {
    while (bits <= 56 && next < in.size()) {
      acc |= std::uint64_t{in[next++]} << (56 - bits);
      bits += 8;
    }
    if (bits == 0) return true;
    const auto window = static_cast<std::uint32_t>(acc >> 34);
    const std::uint16_t e = d.fast[window >> (30 - HuffmanDecoder::kFastBits)];
    int l = e & 31;
    if (e == 0) {
      l = d.shortest;
      while (window >= d.limit[l]) ++l;  // ends by 30: EOS's all-ones code is the last
    }
    if (l > bits) {
      // Padding: the most significant bits of EOS (all ones), at most 7 of them.
      return bits <= 7 && (acc >> (64 - bits)) == (std::uint64_t{1} << bits) - 1;
    }
    const std::uint16_t s = e != 0 ? static_cast<std::uint16_t>(e >> 5)
                                   : d.symbols[d.start[l] + ((window >> (30 - l)) - d.first[l])];
    if (s == kEos) return false;
    out.push_back(static_cast<char>(s));
    acc <<= l;
    bits -= l;
  }
}

void PutPrefixInt(Bytes& out, std::uint8_t first, int prefix_bits, std::uint64_t v) {
  const std::uint64_t max = (std::uint64_t{1} << prefix_bits) - 1;
  if (v < max) {
    out.push_back(static_cast<std::uint8_t>(first | v));
    return;
  }
  out.push_back(static_cast<std::uint8_t>(first | max));
  v -= max;
  while (v >= 128) {
    out.push_back(static_cast<std::uint8_t>(0x80 | (v & 0x7f)));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

bool ReadPrefixInt(quic::Reader& r, int prefix_bits, std::uint8_t& first, std::uint64_t& v) {
  std::uint8_t b = 0;
  if (!r.U8(b)) return false;
  const std::uint8_t max = static_cast<std::uint8_t>((1u << prefix_bits) - 1);
  first = b;
  v = b & max;
  if (v < max) return true;
  for (int shift = 0;; shift += 7) {
    if (shift > 56 || !r.U8(b)) return false;
    v += std::uint64_t{b & 0x7fu} << shift;
    if (!(b & 0x80)) break;
  }
  return v <= quic::kMaxVarint;
}

std::size_t StaticTableSize() { return std::size(kStaticTable); }
const StaticEntry& StaticTableEntry(std::size_t index) { return kStaticTable[index]; }

namespace {
// The static table's entries by name, in table order: a field's encoding
// looks at its name's few entries instead of all 99.
const std::unordered_map<std::string_view, std::vector<std::uint8_t>>& StaticByName() {
  static const auto index = [] {
    std::unordered_map<std::string_view, std::vector<std::uint8_t>> m;
    for (std::size_t i = 0; i < std::size(kStaticTable); ++i)
      m[kStaticTable[i].name].push_back(static_cast<std::uint8_t>(i));
    return m;
  }();
  return index;
}
}  // namespace

void EncodeFieldSection(std::span<const Field> first, std::span<const Field> rest, Bytes& out) {
  constexpr std::size_t kNone = std::size(kStaticTable);
  const auto& by_name = StaticByName();
  std::size_t size = 2;
  for (auto part : {first, rest})
    for (const Field& f : part) size += 20 + f.name.size() + f.value.size();
  out.clear();
  out.reserve(size);  // the most a section takes (two prefixed strings a field; Huffman only shortens)
  out.push_back(0x00);  // Required Insert Count 0
  out.push_back(0x00);  // Delta Base 0
  for (auto part : {first, rest})
    for (const Field& f : part) {
      std::size_t name_at = kNone, exact = kNone;
      if (auto it = by_name.find(f.name); it != by_name.end()) {
        name_at = it->second.front();
        for (std::uint8_t i : it->second)
          if (kStaticTable[i].value == f.value) {
            exact = i;
            break;
          }
      }
      if (exact < kNone) {
        PutPrefixInt(out, 0xc0, 6, exact);  // indexed field line, static
      } else if (name_at < kNone) {
        PutPrefixInt(out, 0x50, 4, name_at);  // literal with a static name reference
        PutString(out, 0x00, 7, f.value);
      } else {
        PutString(out, 0x20, 3, f.name);  // literal with a literal name
        PutString(out, 0x00, 7, f.value);
      }
    }
}

Bytes EncodeFieldSection(const Fields& fields) {
  Bytes out;
  EncodeFieldSection(fields, {}, out);
  return out;
}

std::expected<Fields, DecodeError> DecodeFieldSection(ByteView in, const DecodeLimits& limits) {
  const auto failed = std::unexpected(DecodeError::kDecompressionFailed);
  quic::Reader r(in);
  std::uint8_t first = 0;
  std::uint64_t ric = 0, delta = 0;
  if (!ReadPrefixInt(r, 8, first, ric) || !ReadPrefixInt(r, 7, first, delta)) return failed;
  // Any insert count names dynamic entries, and our table never has any.
  if (ric != 0) return failed;
  Fields out;
  out.reserve(8);  // most sections have a few fields: one allocation for them
  std::uint64_t size = 0;
  while (!r.Empty()) {
    const std::uint8_t b = r.Rest()[0];
    Field f;
    std::uint64_t index = 0;
    if (b & 0x80) {  // indexed field line
      if (!(b & 0x40) || !ReadPrefixInt(r, 6, first, index) || index >= std::size(kStaticTable)) return failed;
      f.name = kStaticTable[index].name;
      f.value = kStaticTable[index].value;
    } else if (b & 0x40) {  // literal with a name reference
      if (!(b & 0x10) || !ReadPrefixInt(r, 4, first, index) || index >= std::size(kStaticTable)) return failed;
      f.name = kStaticTable[index].name;
      if (!ReadString(r, 7, f.value)) return failed;
    } else if (b & 0x20) {  // literal with a literal name
      if (!ReadString(r, 3, f.name) || !ReadString(r, 7, f.value)) return failed;
    } else {
      return failed;  // the post-base forms refer to the dynamic table
    }
    size += FieldSize(f);
    if (size > limits.max_section_size || out.size() >= limits.max_fields)
      return std::unexpected(DecodeError::kTooLarge);
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace platform::http3
