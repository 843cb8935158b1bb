#pragma once

// The DNS message codec: header, questions, resource records (addresses,
// names, TXT, SOA, MX, SRV, SVCB/HTTPS, OPT with EDNS0 options such as the
// client subnet, and any other type as raw data), packing with name
// compression and unpacking that follows compression pointers. Names are kept
// in presentation form with the trailing dot, letter case as received; bytes
// that are not printable, and dots inside a label, are written \DDD and \.
// as zone files do.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.h"
#include "common/netip/netip.h"

namespace drovane::dns {

enum : std::uint16_t {
  TypeNone = 0,
  TypeA = 1,
  TypeNS = 2,
  TypeCNAME = 5,
  TypeSOA = 6,
  TypePTR = 12,
  TypeMX = 15,
  TypeTXT = 16,
  TypeAAAA = 28,
  TypeSRV = 33,
  TypeOPT = 41,
  TypeSVCB = 64,
  TypeHTTPS = 65,
  TypeANY = 255,
};

inline constexpr std::uint16_t ClassINET = 1;

enum : int {
  RcodeSuccess = 0,
  RcodeFormatError = 1,
  RcodeServerFailure = 2,
  RcodeNameError = 3,
  RcodeNotImplemented = 4,
  RcodeRefused = 5,
};

inline constexpr int OpcodeQuery = 0;

// EDNS0 option codes and SVCB parameter keys used by the kernel.
inline constexpr std::uint16_t EDNS0SUBNET = 8;
inline constexpr std::uint16_t SVCBKeyALPN = 1;
inline constexpr std::uint16_t SVCBKeyIPv4Hint = 4;
inline constexpr std::uint16_t SVCBKeyECH = 5;
inline constexpr std::uint16_t SVCBKeyIPv6Hint = 6;

// "A", "AAAA", ... ; "TYPE<n>" for a type without a name.
std::string TypeString(std::uint16_t t);
// True when the codec has a name for the type.
bool KnownType(std::uint16_t t);
// "NOERROR", "SERVFAIL", ... ; "RCODE<n>" otherwise.
std::string RcodeString(int rcode);
std::string ClassString(std::uint16_t c);

// Appends the root dot when missing.
std::string Fqdn(std::string_view name);

struct Question {
  std::string Name;
  std::uint16_t Qtype = 0;
  std::uint16_t Qclass = ClassINET;
  // ";name\tIN\t A" in the zone-file style.
  std::string String() const;
  friend bool operator==(const Question&, const Question&) = default;
};

// One EDNS0 option: its code and its data as sent.
struct EDNS0Option {
  std::uint16_t Code = 0;
  std::string Data;
  friend bool operator==(const EDNS0Option&, const EDNS0Option&) = default;
};

// The client subnet option (RFC 7871) in its decoded form.
struct EDNS0Subnet {
  std::uint16_t Family = 1;  // 1 IPv4, 2 IPv6
  std::uint8_t SourceNetmask = 0;
  std::uint8_t SourceScope = 0;
  netip::Addr Address;
  // The option's data: the address cut to the source prefix length, the
  // bits past it cleared.
  EDNS0Option Pack() const;
  static Result<EDNS0Subnet> Unpack(std::string_view data);
};

// One SVCB/HTTPS parameter: key and value bytes as sent.
struct SVCBKeyValue {
  std::uint16_t Key = 0;
  std::string Value;
  friend bool operator==(const SVCBKeyValue&, const SVCBKeyValue&) = default;
};

// A resource record. Which fields carry the data depends on Type:
//   A, AAAA: Addr.  CNAME, NS, PTR: Target.  MX: Pref, Target.
//   SRV: Pref (priority), Weight, Port, Target.  TXT: Txt.
//   SOA: Target (mname), Mbox, Serial, Refresh, Retry, Expire, Minttl.
//   SVCB, HTTPS: Pref (priority), Target, Params (in key order as sent).
//   OPT: Class is the UDP payload size, Ttl the extended RCODE, version and
//        flags; Options.
//   any other type: Raw, the data as sent.
struct RR {
  std::string Name;
  std::uint16_t Type = 0;
  std::uint16_t Class = ClassINET;
  std::uint32_t Ttl = 0;

  netip::Addr Addr;
  std::string Target;
  std::uint16_t Pref = 0, Weight = 0, Port = 0;
  std::vector<std::string> Txt;
  std::string Mbox;
  std::uint32_t Serial = 0, Refresh = 0, Retry = 0, Expire = 0, Minttl = 0;
  std::vector<SVCBKeyValue> Params;
  std::vector<EDNS0Option> Options;
  std::string Raw;

  // The zone-file line of the record.
  std::string String() const;
  // For SVCB/HTTPS: the value of a parameter, none when absent.
  std::optional<std::string_view> Param(std::uint16_t key) const;

  friend bool operator==(const RR&, const RR&) = default;
};

// The ALPN names of an "alpn" parameter value; empty when malformed.
std::vector<std::string> SVCBAlpn(std::string_view value);
// The addresses of an "ipv4hint" or "ipv6hint" value; empty when malformed.
std::vector<netip::Addr> SVCBHints(std::string_view value, bool v6);

struct Msg {
  std::uint16_t Id = 0;
  bool Response = false;
  int Opcode = 0;
  bool Authoritative = false;
  bool Truncated = false;
  bool RecursionDesired = false;
  bool RecursionAvailable = false;
  bool Zero = false;
  bool AuthenticatedData = false;
  bool CheckingDisabled = false;
  int Rcode = 0;  // the low four bits on the wire; an OPT record carries the rest
  std::vector<dns::Question> Question;
  std::vector<RR> Answer;
  std::vector<RR> Ns;
  std::vector<RR> Extra;

  // A query of one question (class IN) with a random ID and RD set.
  Msg& SetQuestion(std::string_view name, std::uint16_t qtype);
  // The first OPT record of the additional section, or null.
  RR* IsEdns0();
  const RR* IsEdns0() const;

  // The wire form; names compressed when compress is set. Fails for names
  // or data that do not fit their fields.
  Result<std::string> Pack(bool compress = true) const;
  static Result<Msg> Unpack(std::span<const std::uint8_t> wire);
  static Result<Msg> Unpack(std::string_view wire);

  // A summary in the style of dig's output.
  std::string String() const;

  friend bool operator==(const Msg&, const Msg&) = default;
};

// Unpack errors.
extern const Error kErrShortRead;    // "dns: short read"
extern const Error kErrBadMessage;   // "dns: bad message"
extern const Error kErrTooLarge;     // "message too large"
extern const Error kErrIdMismatch;   // "id mismatch"

}  // namespace drovane::dns
