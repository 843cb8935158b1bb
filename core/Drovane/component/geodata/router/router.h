#pragma once

// The GeoIP and GeoSite data files: one protobuf message each (GeoIPList,
// GeoSiteList), no header. Decoded by hand from the wire format; every
// length is checked against the bytes that remain before anything is
// allocated for it, so a damaged file costs at most its own size.
//
// Schema (field numbers):
//   GeoIPList { repeated GeoIP entry = 1; }
//   GeoIP { string country_code = 1; repeated CIDR cidr = 2; bool reverse_match = 3; }
//   CIDR { bytes ip = 1; uint32 prefix = 2; }
//   GeoSiteList { repeated GeoSite entry = 1; }
//   GeoSite { string country_code = 1; repeated Domain domain = 2; }
//   Domain { Type type = 1; string value = 2; repeated Attribute attribute = 3; }
//   Domain.Attribute { string key = 1; oneof typed_value { bool bool_value = 2; int64 int_value = 3; } }

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "common/error/error.h"

namespace drovane::geodata::router {

// "proto: cannot parse invalid wire-format data"
extern const Error kErrInvalidWireFormat;

struct CIDR {
  std::string ip;  // 4 or 16 bytes, network order
  std::uint32_t prefix = 0;
};

struct GeoIP {
  std::string country_code;
  std::vector<CIDR> cidr;
  bool reverse_match = false;
};

enum DomainType : std::int32_t { Plain = 0, Regex = 1, Domain_ = 2, Full = 3 };
// "Plain", "Regex", "Domain", "Full", or the decimal number.
std::string DomainTypeName(std::int32_t type);

struct Attribute {
  std::string key;
  std::variant<std::monostate, bool, std::int64_t> typed_value;
  bool GetBoolValue() const noexcept {
    const bool* v = std::get_if<bool>(&typed_value);
    return v != nullptr && *v;
  }
  std::int64_t GetIntValue() const noexcept {
    const std::int64_t* v = std::get_if<std::int64_t>(&typed_value);
    return v != nullptr ? *v : 0;
  }
};

struct Domain {
  std::int32_t type = Plain;
  std::string value;
  std::vector<Attribute> attribute;
};

struct GeoSite {
  std::string country_code;
  std::vector<Domain> domain;
};

using Bytes = std::span<const std::uint8_t>;

Result<GeoIP> DecodeGeoIP(Bytes data);
Result<std::vector<GeoIP>> DecodeGeoIPList(Bytes data);
Result<GeoSite> DecodeGeoSite(Bytes data);
Result<std::vector<GeoSite>> DecodeGeoSiteList(Bytes data);

// A protobuf varint at the start of data: the value and its byte count;
// nullopt when it is cut short or longer than 10 bytes.
std::optional<std::pair<std::uint64_t, std::size_t>> DecodeVarint(Bytes data) noexcept;

}  // namespace drovane::geodata::router
