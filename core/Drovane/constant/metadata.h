#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json_fwd.hpp>

#include "common/error/error.h"
#include "common/netip/net_addr.h"
#include "common/netip/netip.h"
#include "constant/enums.h"

namespace drovane::constant {

// The record that travels with every inbound connection and UDP flow. It has
// no constructor: the zero record is valid (tcp, HTTP, no addresses, DNS mode
// normal, uid unknown). No lock: it is filled by the inbound and then amended
// only by the task that handles its traffic; others work on Clone or Pure.
struct Metadata {
  constant::NetWork NetWork = constant::NetWork::TCP;
  constant::Type Type = constant::Type::HTTP;
  netip::Addr SrcIP;
  netip::Addr DstIP;
  // Country codes; nullopt until a GeoIP lookup filled them (possibly empty).
  std::optional<std::vector<std::string>> SrcGeoIP;
  std::optional<std::vector<std::string>> DstGeoIP;
  std::string SrcIPASN;
  std::string DstIPASN;
  std::uint16_t SrcPort = 0;
  std::uint16_t DstPort = 0;
  netip::Addr InIP;
  std::uint16_t InPort = 0;
  std::string InName;
  std::string InUser;
  std::string Host;
  constant::DNSMode DNSMode = constant::DNSMode::Normal;
  std::uint32_t Uid = 0;  // 0: not known
  std::string Process;
  std::string ProcessPath;
  std::string SpecialProxy;
  std::string SpecialRules;
  std::string RemoteDst;
  std::uint8_t DSCP = 0;
  std::shared_ptr<const netip::NetAddr> RawSrcAddr;
  std::shared_ptr<const netip::NetAddr> RawDstAddr;
  std::string SniffHost;

  // Host if set, else the destination address text, else "<nil>".
  std::string String() const;
  // host:port of String() and DstPort.
  std::string RemoteAddress() const;
  // host:port of SrcIP and SrcPort ("invalid IP:0" for an empty record).
  std::string SourceAddress() const;
  // For log lines: "nabiro" for Inner, else the source address with the
  // process name and uid when known.
  std::string SourceDetail() const;
  bool SourceValid() const noexcept { return SrcPort != 0 && SrcIP.IsValid(); }
  netip::AddrPort SourceAddrPort() const { return {SrcIP.Unmap(), SrcPort}; }
  netip::AddrPort AddrPort() const { return {DstIP.Unmap(), DstPort}; }
  // The destination as a UDP address; none unless this is udp with a DstIP.
  std::optional<netip::UDPAddr> UDPAddr() const;
  constant::AddrType AddrType() const noexcept;
  bool Resolved() const noexcept { return DstIP.IsValid(); }
  bool Valid() const noexcept { return !Host.empty() || DstIP.IsValid(); }
  // The name domain rules match: the sniffed one first.
  const std::string& RuleHost() const noexcept { return SniffHost.empty() ? Host : SniffHost; }

  std::shared_ptr<Metadata> Clone() const { return std::make_shared<Metadata>(*this); }

  // Sets the destination from "host:port" ("[v6]:port"). A port that is not
  // a decimal 0..65535 becomes 0 without error; an IP host clears Host and
  // sets DstIP (unmapped), any other host sets Host and clears DstIP. A text
  // that does not split changes nothing and gives the split error.
  [[nodiscard]] Error SetRemoteAddress(std::string_view address);
  // Sets the destination from an address object (nullptr: nothing to do),
  // preferring its wrapped address, then its address-and-port value, then
  // its text.
  [[nodiscard]] Error SetRemoteAddr(const netip::NetAddr* addr);
  [[nodiscard]] Error SetRemoteAddr(const netip::NetAddr& addr) { return SetRemoteAddr(&addr); }

  // Exchanges the source and destination address, port, ASN and GeoIP fields.
  void SwapSrcDst();
};

// The record to match and dial by: for redir-host and hosts records with a
// resolved address a copy without Host, otherwise the record itself.
std::shared_ptr<Metadata> Pure(const std::shared_ptr<Metadata>& m);

// JSON object with the keys in field order; ports as quoted decimals, unset
// addresses as "", never-filled GeoIP lists as null; raw addresses omitted.
void to_json(nlohmann::ordered_json& j, const Metadata& m);

// The record with its field names, for diagnostics; texts quoted and escaped.
std::string Describe(const Metadata& m);

}  // namespace drovane::constant

template <>
struct fmt::formatter<drovane::constant::Metadata> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const drovane::constant::Metadata& m, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(drovane::constant::Describe(m), ctx);
  }
};
