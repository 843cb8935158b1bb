/*
 * Turns the protobuf bytes of the GeoIP and GeoSite lists into plain structs. A bounds-checked
 * reader walks one message, and a shared loop hands each field to a callback that stores it or
 * skips it. Nested messages are cut out as sub-spans and decoded the same way, from list to entry
 * to CIDR, domain or attribute. Any failure on the way down ends the whole decode with the same
 * wire-format error, and no partial result is returned.
 */
#include "component/geodata/router/router.h"

#include <optional>

namespace drovane::geodata::router {

const Error kErrInvalidWireFormat = Error::Sentinel("proto: cannot parse invalid wire-format data");

std::string DomainTypeName(std::int32_t type) {
  switch (type) {
    case Plain:
      return "Plain";
    case Regex:
      return "Regex";
    case Domain_:
      return "Domain";
    case Full:
      return "Full";
    default:
      return std::to_string(type);
  }
}

// Each byte gives seven bits, lowest group first, and a clear top bit ends the number. The bytes
// AC 02 give 0x2c + (2 << 7) = 300 with a length of 2.
std::optional<std::pair<std::uint64_t, std::size_t>> DecodeVarint(Bytes data) noexcept {
  std::uint64_t v = 0;
  // Ten groups of seven bits are enough for 64 bits; the limit also keeps the shift at 63 or less.
  for (std::size_t i = 0; i < data.size() && i < 10; ++i) {
    v |= std::uint64_t(data[i] & 0x7f) << (7 * i);
    if ((data[i] & 0x80) == 0) return std::pair{v, i + 1};
  }
  return std::nullopt;
}

namespace {

// One message's fields in order; unknown fields are skipped.
class WireReader {
 public:
  explicit WireReader(Bytes data) : data_(data) {}

  bool done() const noexcept { return pos_ == data_.size(); }

  // The next field's number and wire type.
  bool tag(std::uint32_t& field, std::uint32_t& wire) {
    std::uint64_t t = 0;
    // The low three bits are the wire type and the rest is the field number. Byte 0x12 is field 2
    // with wire type 2. Zero is not a valid field number, and 0x1fffffff is the largest that
    // protobuf allows.
    if (!varint(t) || (t >> 3) == 0 || (t >> 3) > 0x1fffffff) return false;
    field = static_cast<std::uint32_t>(t >> 3);
    wire = static_cast<std::uint32_t>(t & 7);
    return true;
  }

  bool varint(std::uint64_t& v) {
    auto r = DecodeVarint(data_.subspan(pos_));
    if (!r) return false;
    v = r->first;
    pos_ += r->second;
    return true;
  }

  // A length-delimited payload, checked against what remains.
  bool bytes(Bytes& out) {
    std::uint64_t n = 0;
    // The length is compared in 64 bits before the cast and against a difference, so a huge value
    // can neither be cut down nor overflow a sum.
    if (!varint(n) || n > data_.size() - pos_) return false;
    // A view into the input, not a copy, so it is valid only as long as the input bytes are.
    out = data_.subspan(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return true;
  }

  // Steps over the payload by its wire type: varint, eight bytes, length-delimited or four bytes.
  // This lets files with additional fields still decode.
  bool skip(std::uint32_t wire) {
    switch (wire) {
      case 0: {
        std::uint64_t v;
        return varint(v);
      }
      case 1:
        return advance(8);
      case 2: {
        Bytes b;
        return bytes(b);
      }
      case 5:
        return advance(4);
      default:
        return false;  // groups are not part of this schema
    }
  }

 private:
  bool advance(std::size_t n) {
    if (n > data_.size() - pos_) return false;
    pos_ += n;
    return true;
  }
  Bytes data_;
  std::size_t pos_ = 0;
};

// Copies the bytes, so the decoded structs do not depend on the input buffer.
std::string asText(Bytes b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// Calls fn(reader, field, wire) per field; fn gives false for a bad field.
template <typename F>
Status eachField(Bytes data, F&& fn) {
  WireReader r(data);
  while (!r.done()) {
    std::uint32_t field = 0, wire = 0;
    // The callback must consume the payload exactly, or the next tag would be read from the middle
    // of it. Each tag takes at least one byte, so the loop ends.
    if (!r.tag(field, wire) || !fn(r, field, wire)) return Fail(kErrInvalidWireFormat);
  }
  return {};
}

Result<CIDR> decodeCIDR(Bytes data) {
  CIDR c;
  auto st = eachField(data, [&](WireReader& r, std::uint32_t field, std::uint32_t wire) {
    Bytes b;
    std::uint64_t v;
    // A known field number with another wire type falls through to skip, as in the decoders below.
    // When a single-valued field occurs twice, the last one wins.
    if (field == 1 && wire == 2) {
      if (!r.bytes(b)) return false;
      // The address length is not checked here; a 5-byte address decodes and is refused when the
      // matcher is built.
      c.ip = asText(b);
      return true;
    }
    if (field == 2 && wire == 0) {
      if (!r.varint(v)) return false;
      c.prefix = static_cast<std::uint32_t>(v);
      return true;
    }
    return r.skip(wire);
  });
  if (!st) return Fail(st.error());
  return c;
}

Result<Attribute> decodeAttribute(Bytes data) {
  Attribute a;
  auto st = eachField(data, [&](WireReader& r, std::uint32_t field, std::uint32_t wire) {
    Bytes b;
    std::uint64_t v;
    if (field == 1 && wire == 2) {
      if (!r.bytes(b)) return false;
      a.key = asText(b);
      return true;
    }
    if (field == 2 && wire == 0) {
      if (!r.varint(v)) return false;
      // The comparison yields a bool and so selects that alternative of the variant. Fields 2 and
      // 3 share the variant, so the later one replaces the earlier.
      a.typed_value = v != 0;
      return true;
    }
    if (field == 3 && wire == 0) {
      if (!r.varint(v)) return false;
      // The cast selects the integer alternative and keeps the bit pattern, so a ten-byte varint
      // with all 64 bits set becomes -1.
      a.typed_value = static_cast<std::int64_t>(v);
      return true;
    }
    return r.skip(wire);
  });
  if (!st) return Fail(st.error());
  return a;
}

Result<Domain> decodeDomain(Bytes data) {
  Domain d;
  auto st = eachField(data, [&](WireReader& r, std::uint32_t field, std::uint32_t wire) {
    Bytes b;
    std::uint64_t v;
    if (field == 1 && wire == 0) {
      if (!r.varint(v)) return false;
      // Numbers outside DomainType are kept as they are, which leaves it to the matcher builders
      // to accept or refuse them.
      d.type = static_cast<std::int32_t>(v);
      return true;
    }
    if (field == 2 && wire == 2) {
      if (!r.bytes(b)) return false;
      d.value = asText(b);
      return true;
    }
    if (field == 3 && wire == 2) {
      if (!r.bytes(b)) return false;
      auto a = decodeAttribute(b);
      // The nested error is dropped for a plain false, which eachField turns into the common
      // error.
      if (!a) return false;
      d.attribute.push_back(std::move(*a));
      return true;
    }
    return r.skip(wire);
  });
  if (!st) return Fail(st.error());
  return d;
}

// Decodes every field 1 of a list message with fn.
template <typename T, typename F>
Result<std::vector<T>> decodeList(Bytes data, F&& decodeEntry) {
  // Entries keep their order in the file, and one bad entry discards those already collected.
  // Empty input gives an empty list, not an error.
  std::vector<T> out;
  auto st = eachField(data, [&](WireReader& r, std::uint32_t field, std::uint32_t wire) {
    if (field != 1 || wire != 2) return r.skip(wire);
    Bytes b;
    if (!r.bytes(b)) return false;
    auto e = decodeEntry(b);
    if (!e) return false;
    out.push_back(std::move(*e));
    return true;
  });
  if (!st) return Fail(st.error());
  return out;
}

}  // namespace

// Expects the body of one list entry, without the tag and length around it. Fields that are absent
// keep their defaults, so empty input gives an empty entry.
Result<GeoIP> DecodeGeoIP(Bytes data) {
  GeoIP g;
  auto st = eachField(data, [&](WireReader& r, std::uint32_t field, std::uint32_t wire) {
    Bytes b;
    std::uint64_t v;
    if (field == 1 && wire == 2) {
      if (!r.bytes(b)) return false;
      g.country_code = asText(b);
      return true;
    }
    if (field == 2 && wire == 2) {
      if (!r.bytes(b)) return false;
      auto c = decodeCIDR(b);
      if (!c) return false;
      g.cidr.push_back(std::move(*c));
      return true;
    }
    if (field == 3 && wire == 0) {
      if (!r.varint(v)) return false;
      g.reverse_match = v != 0;
      return true;
    }
    return r.skip(wire);
  });
  if (!st) return Fail(st.error());
  return g;
}

Result<GeoSite> DecodeGeoSite(Bytes data) {
  GeoSite g;
  auto st = eachField(data, [&](WireReader& r, std::uint32_t field, std::uint32_t wire) {
    Bytes b;
    if (field == 1 && wire == 2) {
      if (!r.bytes(b)) return false;
      g.country_code = asText(b);
      return true;
    }
    if (field == 2 && wire == 2) {
      if (!r.bytes(b)) return false;
      auto d = decodeDomain(b);
      if (!d) return false;
      g.domain.push_back(std::move(*d));
      return true;
    }
    return r.skip(wire);
  });
  if (!st) return Fail(st.error());
  return g;
}

Result<std::vector<GeoIP>> DecodeGeoIPList(Bytes data) { return decodeList<GeoIP>(data, DecodeGeoIP); }
Result<std::vector<GeoSite>> DecodeGeoSiteList(Bytes data) { return decodeList<GeoSite>(data, DecodeGeoSite); }

}  // namespace drovane::geodata::router
