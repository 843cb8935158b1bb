/*
 * Sets a connection record's destination from text or an address object, derives the addresses and
 * log texts from it, and writes it out as JSON or as a diagnostic line. Address objects are
 * unwrapped first and fall back to the same text parser that SetRemoteAddress uses. Where a name
 * and an address are both present, the name wins in String and AddrType, and Pure drops it for
 * some DNS modes. The JSON exists twice, as a document in to_json and as directly appended text in
 * AppendJSON, so keys, order and value forms must change in both together.
 */
#include "constant/metadata.h"
#include "constant/metadata_json.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/netip/hostport.h"

namespace drovane::constant {

namespace {

// Address objects may wrap one another; a chain longer than this (or a
// cycle) is not followed further.
constexpr int kMaxRawAddrDepth = 8;

// Gives "" for an unset address, where calling String on it directly would put "invalid IP" into
// the output.
std::string addr_text(const netip::Addr& a) { return a.IsValid() ? a.String() : std::string(); }

// Tries the wrapped address, then the address-and-port value, then the text. Depth starts at 0 and
// unwrapping stops at 8, so at most eight wrappers are opened and a cycle ends there.
Error set_remote_addr(Metadata& m, const netip::NetAddr* addr, int depth) {
  if (addr == nullptr) return {};
  if (depth < kMaxRawAddrDepth) {
    if (auto raw = addr->RawAddr()) {
      // An error from the wrapped address is dropped on purpose of the fallback: the outer object
      // is then tried by its own value and text.
      if (!set_remote_addr(m, raw.get(), depth + 1)) return {};
    }
  }
  // Port 0 counts as no usable value and leads to the text form below.
  if (auto ap = addr->AddrPort(); ap && ap->Port() != 0) {
    m.DstPort = ap->Port();
    if (ap->Addr().IsValid()) {
      m.DstIP = ap->Addr().Unmap();
      return {};
    }
    // A valid port without a valid IP can belong to a named destination, so the name goes to Host
    // and the port set above is kept.
    if (auto name = addr->AddrString()) {
      m.Host = std::move(*name);
      return {};
    }
  }
  return m.SetRemoteAddress(addr->String());
}

// Keeps a list that was never filled ("nil") apart from a lookup that found nothing ("[]").
// Entries are quoted and escaped by the "?" format.
void append_list(std::string& out, const std::optional<std::vector<std::string>>& list) {
  if (!list) {
    out += "nil";
    return;
  }
  out.push_back('[');
  for (std::size_t i = 0; i < list->size(); ++i) {
    if (i > 0) out += ", ";
    fmt::format_to(std::back_inserter(out), "{:?}", std::string_view((*list)[i]));
  }
  out.push_back(']');
}

void append_raw(std::string& out, const std::shared_ptr<const netip::NetAddr>& a) {
  if (!a) {
    out += "nil";
    return;
  }
  // Doubled braces are fmt's escape for literal ones.
  fmt::format_to(std::back_inserter(out), "{{Network:{:?}, String:{:?}}}", std::string_view(a->Network()),
                 std::string_view(a->String()));
}

}  // namespace

std::string Metadata::String() const {
  if (!Host.empty()) return Host;
  if (DstIP.IsValid()) return DstIP.String();
  return "<nil>";
}

// A record with neither name nor address gives "<nil>:0", so the result is not necessarily
// something to dial.
std::string Metadata::RemoteAddress() const { return netip::JoinHostPort(String(), DstPort); }

std::string Metadata::SourceAddress() const { return netip::JoinHostPort(SrcIP.String(), SrcPort); }

std::string Metadata::SourceDetail() const {
  if (Type == constant::Type::Inner) return "nabiro";
  std::string s = SourceAddress();
  // The case with both values must come first, or one of them would be lost: process curl with uid
  // 1000 appends "(curl, uid=1000)". Uid 0 means not known and is never shown.
  if (!Process.empty() && Uid != 0) return fmt::format("{}({}, uid={})", s, Process, Uid);
  if (Uid != 0) return fmt::format("{}(uid={})", s, Uid);
  if (!Process.empty()) return fmt::format("{}({})", s, Process);
  return s;
}

std::optional<netip::UDPAddr> Metadata::UDPAddr() const {
  if (NetWork != constant::NetWork::UDP || !DstIP.IsValid()) return std::nullopt;
  return netip::UDPAddr(DstIP.Unmap(), DstPort);
}

constant::AddrType Metadata::AddrType() const noexcept {
  // Name first, as in String. A record with no destination at all also reports DomainName, so this
  // result does not imply that Host is filled.
  if (!Host.empty() || !DstIP.IsValid()) return constant::AddrType::DomainName;
  if (DstIP.Is4()) return constant::AddrType::IPv4;
  return constant::AddrType::IPv6;
}

Error Metadata::SetRemoteAddress(std::string_view address) {
  auto hp = netip::SplitHostPort(address);
  // Returns before any field is written, which is what keeps the record unchanged on a bad text.
  if (!hp) return hp.error();

  std::uint16_t port = 0;
  const std::string& p = hp->port;
  // Both tests are needed: "70000" fails with a range error, while "80x" converts to 80 without
  // one and is caught only because the end was not reached.
  if (const auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), port, 10);
      ec != std::errc() || ptr != p.data() + p.size()) {
    port = 0;  // a named or out-of-range port is not an error here
  }

  // Exactly one of Host and DstIP is left set for a non-empty host; clearing the other matters
  // because String prefers Host over a newer address.
  if (auto ip = netip::Addr::Parse(hp->host)) {
    Host.clear();
    DstIP = ip->Unmap();
  } else {
    Host = std::move(hp->host);
    DstIP = netip::Addr();
  }
  DstPort = port;
  return {};
}

Error Metadata::SetRemoteAddr(const netip::NetAddr* addr) { return set_remote_addr(*this, addr, 0); }

void Metadata::SwapSrcDst() {
  std::swap(SrcIP, DstIP);
  std::swap(SrcPort, DstPort);
  std::swap(SrcIPASN, DstIPASN);
  std::swap(SrcGeoIP, DstGeoIP);
}

// Usually returns the same pointer, null included, so the result may be shared with the caller's
// record and must not be changed freely. Only the stripped version is a separate copy, which
// leaves the original's Host intact.
std::shared_ptr<Metadata> Pure(const std::shared_ptr<Metadata>& m) {
  if (m && (m->DNSMode == DNSMode::RedirHost || m->DNSMode == DNSMode::Hosts) && m->DstIP.IsValid()) {
    auto copy = m->Clone();
    copy->Host.clear();
    return copy;
  }
  return m;
}

void to_json(nlohmann::ordered_json& j, const Metadata& m) {
  // The return type is spelled out because the two branches yield different types; an empty list
  // becomes [], not null.
  auto geo = [](const std::optional<std::vector<std::string>>& list) -> nlohmann::ordered_json {
    if (!list) return nullptr;
    return *list;
  };
  // The ordered document keeps insertion order, so the sequence of assignments below is the order
  // of keys in the output.
  j = nlohmann::ordered_json::object();
  j["network"] = String(m.NetWork);
  j["type"] = String(m.Type);
  j["sourceIP"] = addr_text(m.SrcIP);
  j["destinationIP"] = addr_text(m.DstIP);
  j["sourceGeoIP"] = geo(m.SrcGeoIP);
  j["destinationGeoIP"] = geo(m.DstGeoIP);
  j["sourceIPASN"] = m.SrcIPASN;
  j["destinationIPASN"] = m.DstIPASN;
  j["sourcePort"] = std::to_string(m.SrcPort);
  j["destinationPort"] = std::to_string(m.DstPort);
  j["inboundIP"] = addr_text(m.InIP);
  j["inboundPort"] = std::to_string(m.InPort);
  j["inboundName"] = m.InName;
  j["inboundUser"] = m.InUser;
  j["host"] = m.Host;
  j["dnsMode"] = String(m.DNSMode);
  j["uid"] = m.Uid;
  j["process"] = m.Process;
  j["processPath"] = m.ProcessPath;
  j["specialProxy"] = m.SpecialProxy;
  j["specialRules"] = m.SpecialRules;
  j["remoteDestination"] = m.RemoteDst;
  j["dscp"] = m.DSCP;
  j["sniffHost"] = m.SniffHost;
}

void AppendJSONText(std::string& out, std::string_view s) {
  // Bytes that need no escaping. The empty string passes and is written as two quotes, while a
  // quote, a backslash, a control character or any non-ASCII byte sends the whole text to the
  // serialiser.
  const bool plain = std::all_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
  });
  if (plain) {
    // In one step where it is short: every connection's event writes some
    // thirty of these.
    if (s.size() <= 126) {
      char b[128];
      b[0] = '"';
      std::copy(s.begin(), s.end(), b + 1);
      b[s.size() + 1] = '"';
      out.append(b, s.size() + 2);
      return;
    }
    out += '"';
    out += s;
    out += '"';
    return;
  }
  // The replace handler matters: by default the library throws on invalid UTF-8. Turning off
  // ASCII-only output keeps valid non-ASCII text as it is.
  out += nlohmann::ordered_json(std::string(s)).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void AppendJSON(std::string& out, const Metadata& m) {
  // Every connection's event carries this record: each key is written with
  // its separator as one literal, and numbers without a string of their own.
  using namespace std::string_view_literals;
  auto text = [&](std::string_view key, std::string_view v) {
    out.append(key);
    AppendJSONText(out, v);
  };
  auto digits = [&](std::uint64_t v) {
    // Twenty digits hold the largest 64-bit value, so the conversion cannot run out of room and
    // its error code is not looked at.
    char b[20];
    out.append(b, std::to_chars(b, b + sizeof b, v).ptr);
  };
  auto number = [&](std::string_view key, std::uint64_t v) {
    out.append(key);
    digits(v);
  };
  // A port is written as a text.
  auto port = [&](std::string_view key, std::uint16_t v) {
    out.append(key);
    out += '"';
    digits(v);
    out += '"';
  };
  // Must match the document form: null for a list never filled, [] for an empty one.
  auto geo = [&](std::string_view key, const std::optional<std::vector<std::string>>& list) {
    out.append(key);
    if (!list) {
      out.append("null"sv);
      return;
    }
    out += '[';
    for (std::size_t i = 0; i < list->size(); ++i) {
      if (i > 0) out += ',';
      AppendJSONText(out, (*list)[i]);
    }
    out += ']';
  };
  // The first key carries the opening brace and each later one its leading comma, so a new field
  // goes after this line and brings its own comma.
  text("{\"network\":"sv, String(m.NetWork));
  text(",\"type\":"sv, String(m.Type));
  text(",\"sourceIP\":"sv, addr_text(m.SrcIP));
  text(",\"destinationIP\":"sv, addr_text(m.DstIP));
  geo(",\"sourceGeoIP\":"sv, m.SrcGeoIP);
  geo(",\"destinationGeoIP\":"sv, m.DstGeoIP);
  text(",\"sourceIPASN\":"sv, m.SrcIPASN);
  text(",\"destinationIPASN\":"sv, m.DstIPASN);
  port(",\"sourcePort\":"sv, m.SrcPort);
  port(",\"destinationPort\":"sv, m.DstPort);
  text(",\"inboundIP\":"sv, addr_text(m.InIP));
  port(",\"inboundPort\":"sv, m.InPort);
  text(",\"inboundName\":"sv, m.InName);
  text(",\"inboundUser\":"sv, m.InUser);
  text(",\"host\":"sv, m.Host);
  text(",\"dnsMode\":"sv, String(m.DNSMode));
  number(",\"uid\":"sv, m.Uid);
  text(",\"process\":"sv, m.Process);
  text(",\"processPath\":"sv, m.ProcessPath);
  text(",\"specialProxy\":"sv, m.SpecialProxy);
  text(",\"specialRules\":"sv, m.SpecialRules);
  text(",\"remoteDestination\":"sv, m.RemoteDst);
  // Widened to 64 bits on the way in, so the one-byte field is written as a number, not a
  // character.
  number(",\"dscp\":"sv, m.DSCP);
  text(",\"sniffHost\":"sv, m.SniffHost);
  out += '}';
}

// The helpers end each field with ", ", and the last separator is cut off at the end. Enumerations
// print by name through their formatters.
std::string Describe(const Metadata& m) {
  std::string out = "Metadata{";
  auto text = [&](std::string_view name, std::string_view v) {
    fmt::format_to(std::back_inserter(out), "{}:{:?}, ", name, v);
  };
  auto plain = [&](std::string_view name, const auto& v) {
    fmt::format_to(std::back_inserter(out), "{}:{}, ", name, v);
  };
  plain("NetWork", m.NetWork);
  plain("Type", m.Type);
  text("SrcIP", addr_text(m.SrcIP));
  text("DstIP", addr_text(m.DstIP));
  // The list and raw-address helpers add no separator, so it is written by hand around them.
  out += "SrcGeoIP:";
  append_list(out, m.SrcGeoIP);
  out += ", DstGeoIP:";
  append_list(out, m.DstGeoIP);
  out += ", ";
  text("SrcIPASN", m.SrcIPASN);
  text("DstIPASN", m.DstIPASN);
  plain("SrcPort", m.SrcPort);
  plain("DstPort", m.DstPort);
  text("InIP", addr_text(m.InIP));
  plain("InPort", m.InPort);
  text("InName", m.InName);
  text("InUser", m.InUser);
  text("Host", m.Host);
  plain("DNSMode", m.DNSMode);
  plain("Uid", m.Uid);
  text("Process", m.Process);
  text("ProcessPath", m.ProcessPath);
  text("SpecialProxy", m.SpecialProxy);
  text("SpecialRules", m.SpecialRules);
  text("RemoteDst", m.RemoteDst);
  plain("DSCP", m.DSCP);
  out += "RawSrcAddr:";
  append_raw(out, m.RawSrcAddr);
  out += ", RawDstAddr:";
  append_raw(out, m.RawDstAddr);
  out += ", ";
  text("SniffHost", m.SniffHost);
  // Removes exactly the two characters of the final ", ", so whichever field comes last must still
  // end with that separator.
  out.resize(out.size() - 2);
  out.push_back('}');
  return out;
}

}  // namespace drovane::constant
