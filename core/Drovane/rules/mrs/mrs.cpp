/*
 * Reads and writes MRS rule sets: a zstd-compressed stream of magic bytes, one behaviour byte, a
 * count, a length-prefixed extra block and then a domain set or an IP-CIDR set. Readers pull
 * header and body in that order from a ZstdReader, and a short read is reported as the decoder's
 * own error when it has one. Writers build the plain bytes in memory, compress them and only then
 * touch the output stream.
 */
#include "rules/mrs/mrs.h"

#include <algorithm>
#include <sstream>

#include "common/utils/binio.h"

namespace drovane::mrs {

namespace binio = utils::binio;

const Error kErrInvalidFormat = Error::Sentinel("invalid format");
const Error kErrInvalidMagic = Error::Sentinel("invalid MrsMagic bytes");
const Error kErrInvalidBehavior = Error::Sentinel("invalid behavior");
const Error kErrLengthInvalid = Error::Sentinel("length is invalid");

namespace {

Status read_magic(std::istream& r) {
  std::array<std::uint8_t, 4> magic{};
  if (auto st = binio::ReadFull(r, magic.data(), magic.size()); !st) return st;
  if (magic != kMrsMagic) return Fail(kErrInvalidMagic);
  return {};
}

// Count and extra block, after the behaviour byte.
Result<std::int64_t> read_rest(std::istream& r) {
  auto count = binio::ReadI64(r);
  if (!count) return Fail(count.error());
  auto extra = binio::ReadI64(r);
  if (!extra) return Fail(extra.error());
  // The length is signed; a negative one would skip the loop below and pass for an empty block.
  if (*extra < 0) return Fail(kErrLengthInvalid);
  // Reserved: skipped without being kept. Ending early is the end of file.
  std::int64_t left = *extra;
  // A fixed buffer keeps memory use independent of the length the file claims: 5000 bytes are read
  // as 4096 and then 904.
  char sink[4096];
  while (left > 0) {
    const auto take = static_cast<std::streamsize>(std::min<std::int64_t>(left, sizeof sink));
    r.read(sink, take);
    if (r.gcount() != take) return Fail(kEOF);
    left -= take;
  }
  return *count;
}

// A decompression failure ends the stream early; it is the real cause of
// whatever short read follows.
Error prefer_decoder(const ZstdReader& r, Error e) {
  if (Error d = r.error()) return d;
  return e;
}

// Classical has no body format here, so its byte is refused like an unknown one.
Result<RuleBehavior> behavior_of(std::uint8_t b) {
  if (b == constant::provider::Byte(RuleBehavior::Domain)) return RuleBehavior::Domain;
  if (b == constant::provider::Byte(RuleBehavior::IPCIDR)) return RuleBehavior::IPCIDR;
  return Fail(kErrInvalidBehavior);
}

// Needs out.behavior set beforehand. Anything but Domain is read as IP-CIDR, so callers have to
// rule out Classical first.
Status read_body(std::istream& body, MrsContent& out) {
  if (out.behavior == RuleBehavior::Domain) {
    auto set = trie::ReadDomainSetBin(body);
    if (!set) return Fail(set.error());
    out.domain = std::move(*set);
    return {};
  }
  auto set = cidr::ReadIpCidrSet(body);
  if (!set) return Fail(set.error());
  out.ipcidr = std::move(*set);
  return {};
}

}  // namespace

// Returns the count and leaves the stream at the first body byte. A file of another behaviour than
// the one asked for is an error.
Result<std::int64_t> ReadHeader(std::istream& r, RuleBehavior behavior) {
  if (behavior == RuleBehavior::Classical) return Fail(kErrInvalidFormat);
  if (auto st = read_magic(r); !st) return Fail(st.error());
  auto b = binio::ReadU8(r);
  if (!b) return Fail(b.error());
  if (*b != constant::provider::Byte(behavior)) return Fail(kErrInvalidBehavior);
  return read_rest(r);
}

// The field order must stay in step with read_magic and read_rest: magic, behaviour, count, extra
// length, extra bytes.
Status WriteHeader(std::ostream& w, RuleBehavior behavior, std::int64_t count, std::span<const std::uint8_t> extra) {
  if (behavior == RuleBehavior::Classical) return Fail(kErrInvalidFormat);
  w.write(reinterpret_cast<const char*>(kMrsMagic.data()), kMrsMagic.size());
  w.put(static_cast<char>(constant::provider::Byte(behavior)));
  // A failed write leaves the stream bad; the last check tells.
  (void)binio::WriteI64(w, count);
  (void)binio::WriteI64(w, static_cast<std::int64_t>(extra.size()));
  w.write(reinterpret_cast<const char*>(extra.data()), static_cast<std::streamsize>(extra.size()));
  return binio::Check(w);
}

Status ParseMrs(std::span<const std::uint8_t> content, RuleBehavior behavior, const BodyReader& from_mrs,
                std::size_t max_size) {
  if (behavior == RuleBehavior::Classical || !from_mrs) return Fail(kErrInvalidFormat);
  auto reader = ZstdReader::Open(content, max_size);
  if (!reader) return Fail(reader.error());
  ZstdReader& r = **reader;
  auto count = ReadHeader(r, behavior);
  if (!count) return Fail(prefer_decoder(r, count.error()));
  // The callback must finish reading before it returns, since the reader belongs to this call.
  if (auto st = from_mrs(r, *count); !st) return Fail(prefer_decoder(r, st.error()));
  return {};
}

Status WriteMrsFile(std::ostream& out, RuleBehavior behavior, std::int64_t count, const BodyWriter& write_body,
                    std::span<const std::uint8_t> extra) {
  if (behavior == RuleBehavior::Classical || !write_body) return Fail(kErrInvalidFormat);
  // Building in memory first means that a failing body writer or compressor leaves out untouched.
  std::ostringstream plain;
  if (auto st = WriteHeader(plain, behavior, count, extra); !st) return st;
  if (auto st = write_body(plain); !st) return st;
  // Calling str() on the moved stream hands over its buffer instead of copying it.
  const std::string bytes = std::move(plain).str();
  auto packed = ZstdCompress({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  if (!packed) return Fail(packed.error());
  out.write(reinterpret_cast<const char*>(packed->data()), static_cast<std::streamsize>(packed->size()));
  if (!out.good()) return Fail(Error::New("short write"));
  return {};
}

// Takes the behaviour from the file, so it reads the header in steps; ReadHeader needs the
// behaviour up front.
Result<MrsContent> ReadMrsFile(std::span<const std::uint8_t> content, std::size_t max_size) {
  auto reader = ZstdReader::Open(content, max_size);
  if (!reader) return Fail(reader.error());
  ZstdReader& r = **reader;
  MrsContent out;
  if (auto st = read_magic(r); !st) return Fail(prefer_decoder(r, st.error()));
  auto b = binio::ReadU8(r);
  if (!b) return Fail(prefer_decoder(r, b.error()));
  auto behavior = behavior_of(*b);
  if (!behavior) return Fail(behavior.error());
  out.behavior = *behavior;
  auto count = read_rest(r);
  if (!count) return Fail(prefer_decoder(r, count.error()));
  out.count = *count;
  if (auto st = read_body(r, out); !st) return Fail(prefer_decoder(r, st.error()));
  return out;
}

// The caller states the behaviour and a mismatch fails. The callback fills out by reference, and
// out is returned only after ParseMrs succeeded.
Result<MrsContent> ReadMrsFile(std::span<const std::uint8_t> content, RuleBehavior behavior, std::size_t max_size) {
  MrsContent out;
  out.behavior = behavior;
  auto st = ParseMrs(
      content, behavior,
      [&](std::istream& body, std::int64_t count) {
        out.count = count;
        return read_body(body, out);
      },
      max_size);
  if (!st) return Fail(st.error());
  return out;
}

// The count is stored as given; nothing here derives it from the set. The lambda runs before
// WriteMrsFile returns, so holding set by reference is enough.
Status WriteDomainMrs(std::ostream& out, const trie::DomainSet& set, std::int64_t count) {
  return WriteMrsFile(out, RuleBehavior::Domain, count, [&](std::ostream& body) { return set.WriteBin(body); });
}

Status WriteIpCidrMrs(std::ostream& out, const cidr::IpCidrSet& set, std::int64_t count) {
  return WriteMrsFile(out, RuleBehavior::IPCIDR, count, [&](std::ostream& body) { return set.WriteBin(body); });
}

}  // namespace drovane::mrs
