#pragma once

// QPACK (RFC 9204) with a dynamic table of capacity 0 and no blocked
// streams: field sections are the static table's entries and literals, the
// strings Huffman coded (RFC 7541) when that is shorter. A section that
// refers to the dynamic table is QPACK_DECOMPRESSION_FAILED.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/quic/common.h"

namespace platform::http3 {

using quic::Bytes;
using quic::ByteView;

struct Field {
  std::string name, value;
  bool operator==(const Field&) const = default;
};
using Fields = std::vector<Field>;

// Size of a field for SETTINGS_MAX_FIELD_SECTION_SIZE (RFC 9114 section 4.2.2).
inline std::uint64_t FieldSize(const Field& f) { return f.name.size() + f.value.size() + 32; }

// RFC 7541 section 5.2 Huffman coding.
void HuffmanEncode(std::string_view in, Bytes& out);
std::size_t HuffmanEncodedLen(std::string_view in);
// Fails on a padding longer than 7 bits, padding that is not all ones, or EOS inside.
bool HuffmanDecode(ByteView in, std::string& out);

// N-bit prefix integers (RFC 7541 section 5.1); `first` holds the bits above the prefix.
void PutPrefixInt(Bytes& out, std::uint8_t first, int prefix_bits, std::uint64_t v);
// False when cut short or past 62 bits.
bool ReadPrefixInt(quic::Reader& r, int prefix_bits, std::uint8_t& first, std::uint64_t& v);

// The static table (RFC 9204 Appendix A).
struct StaticEntry {
  std::string_view name, value;
};
std::size_t StaticTableSize();
const StaticEntry& StaticTableEntry(std::size_t index);

// Encodes a field section: the two-byte prefix of an empty dynamic table,
// then each field as the best static reference or a literal.
Bytes EncodeFieldSection(const Fields& fields);
// The same into out (its room reused), the fields of first then of rest.
void EncodeFieldSection(std::span<const Field> first, std::span<const Field> rest, Bytes& out);

struct DecodeLimits {
  std::uint64_t max_section_size = 64 * 1024;  // sum of FieldSize
  std::size_t max_fields = 256;
};
enum class DecodeError : std::uint8_t {
  kDecompressionFailed,  // QPACK_DECOMPRESSION_FAILED
  kTooLarge,             // past the limits: the message is refused
};
std::expected<Fields, DecodeError> DecodeFieldSection(ByteView in, const DecodeLimits& limits = {});

}  // namespace platform::http3
