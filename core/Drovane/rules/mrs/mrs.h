#pragma once

// The mrs rule-set file: one zstd stream holding, big-endian,
//   magic "MRS\x01" | behaviour byte (0 domain, 1 ipcidr) | count (int64) |
//   extra length L (int64, >= 0) | L reserved bytes | body
// where the body is the binary form of a DomainSet or an IpCidrSet.
// Decompression is capped at kMaxDecompressedSize (64 MiB).

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <ostream>
#include <span>
#include <vector>

#include "common/error/error.h"
#include "component/cidr/ipcidr_set.h"
#include "component/trie/domain_set.h"
#include "constant/provider/provider.h"
#include "rules/mrs/zstd_reader.h"

namespace drovane::mrs {

using constant::provider::RuleBehavior;

extern const Error kErrInvalidFormat;    // "invalid format"
extern const Error kErrInvalidMagic;     // "invalid MrsMagic bytes"
extern const Error kErrInvalidBehavior;  // "invalid behavior"
extern const Error kErrLengthInvalid;    // "length is invalid"
// kErrTooLarge ("decompressed size exceeds limit") is in zstd_reader.h.

inline constexpr std::array<std::uint8_t, 4> kMrsMagic{'M', 'R', 'S', 1};

// Reads magic, behaviour, count and the extra block from the decompressed
// stream, leaving it at the body; gives the count. The behaviour byte must
// be the given behaviour's ("invalid behavior"); a negative extra length is
// "length is invalid"; read errors come back as they are.
Result<std::int64_t> ReadHeader(std::istream& r, RuleBehavior behavior);
Status WriteHeader(std::ostream& w, RuleBehavior behavior, std::int64_t count,
                   std::span<const std::uint8_t> extra = {});

// Reads the body from the stream positioned at it, with the header's count.
using BodyReader = std::function<Status(std::istream& body, std::int64_t count)>;
// Writes the body.
using BodyWriter = std::function<Status(std::ostream& body)>;

// The parse of an mrs file for a strategy: fails with "invalid format"
// before reading anything when the behaviour is classical or from_mrs is
// empty; otherwise opens the decompressor, reads the header for the
// behaviour and hands the stream and count to from_mrs. A decompression
// error (also a truncated stream or one over max_size) is given in
// preference to the short read it causes.
Status ParseMrs(std::span<const std::uint8_t> content, RuleBehavior behavior, const BodyReader& from_mrs,
                std::size_t max_size = kMaxDecompressedSize);

// Compresses header and body as one zstd stream and writes it to out.
// Classical has no mrs form ("invalid format").
Status WriteMrsFile(std::ostream& out, RuleBehavior behavior, std::int64_t count, const BodyWriter& write_body,
                    std::span<const std::uint8_t> extra = {});

// A whole file read back: the behaviour and count of its header and the set
// of its body (domain for Domain, ipcidr for IPCIDR).
struct MrsContent {
  RuleBehavior behavior = RuleBehavior::Domain;
  std::int64_t count = 0;
  std::shared_ptr<trie::DomainSet> domain;
  std::shared_ptr<cidr::IpCidrSet> ipcidr;
};

// Reads a file of either behaviour; a behaviour byte other than 0 or 1 is
// "invalid behavior".
Result<MrsContent> ReadMrsFile(std::span<const std::uint8_t> content, std::size_t max_size = kMaxDecompressedSize);
// Reads a file that must be of this behaviour.
Result<MrsContent> ReadMrsFile(std::span<const std::uint8_t> content, RuleBehavior behavior,
                               std::size_t max_size = kMaxDecompressedSize);

Status WriteDomainMrs(std::ostream& out, const trie::DomainSet& set, std::int64_t count);
Status WriteIpCidrMrs(std::ostream& out, const cidr::IpCidrSet& set, std::int64_t count);

}  // namespace drovane::mrs
