/*
 * Checks the connection metadata record: its text and address readers, the two setters that fill
 * the destination, copying and swapping, and its JSON and fmt output. The Json helper dumps a
 * record to one string, so a test can compare whole records before and after a call. FakeAddr
 * plays a network address object whose answers the test picks, to steer the setter down one path
 * at a time. FullRecord gives the golden and formatting tests one fixed record, so a change to it
 * must be matched in their expected texts.
 */
#include "constant/metadata.h"
#include "constant/metadata_json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace drovane::constant {
namespace {

using netip::Addr;
using netip::AddrPort;

// The raw addresses are not part of the JSON, so equal dumps say nothing about them; tests that
// care compare those pointers separately. The ordered document keeps insertion order, which makes
// key order part of the comparison.
std::string Json(const Metadata& m) { return nlohmann::ordered_json(m).dump(); }

// An address object whose optional operations are chosen by the test.
class FakeAddr : public netip::NetAddr {
 public:
  std::string text;
  std::optional<netip::AddrPort> addr_port;
  std::optional<std::string> addr_string;
  std::shared_ptr<const netip::NetAddr> raw;
  // Weak because the object may refer to itself: a shared pointer would keep its own count above
  // zero and never release it.
  std::weak_ptr<const netip::NetAddr> raw_self;  // for a cycle

  std::string Network() const override { return "tcp"; }
  std::string String() const override { return text; }
  // A set raw wins. Otherwise lock() is null when raw_self was never set or its object is gone,
  // which reads as no wrapped address.
  std::shared_ptr<const netip::NetAddr> RawAddr() const override { return raw ? raw : raw_self.lock(); }
  std::optional<netip::AddrPort> AddrPort() const override { return addr_port; }
  std::optional<std::string> AddrString() const override { return addr_string; }
};

// Pins the defaults. With neither host nor address the destination reads as "<nil>", while an
// unset source prints "invalid IP", and the address type falls to DomainName although Host is
// empty.
TEST(Metadata, EmptyRecord) {
  const Metadata m;
  EXPECT_EQ(m.NetWork, NetWork::TCP);
  EXPECT_EQ(m.Type, Type::HTTP);
  EXPECT_EQ(m.DNSMode, DNSMode::Normal);
  EXPECT_EQ(m.String(), "<nil>");
  EXPECT_EQ(m.RemoteAddress(), "<nil>:0");
  EXPECT_EQ(m.SourceAddress(), "invalid IP:0");
  EXPECT_EQ(m.SourceDetail(), "invalid IP:0");
  EXPECT_FALSE(m.Valid());
  EXPECT_FALSE(m.Resolved());
  EXPECT_FALSE(m.SourceValid());
  EXPECT_EQ(m.AddrType(), AddrType::DomainName);
  EXPECT_FALSE(m.UDPAddr().has_value());
  EXPECT_EQ(m.RuleHost(), "");
  EXPECT_FALSE(m.AddrPort().IsValid());
  EXPECT_FALSE(m.SourceAddrPort().IsValid());
}

TEST(Metadata, StringAndRemoteAddress) {
  struct Case {
    const char* host;
    const char* dst_ip;  // "" for unset
    std::uint16_t port;
    const char* string;
    const char* remote;
  };
  // Host wins over DstIP when both are set. A bare IPv6 text gains brackets only when the port is
  // appended, with the zone kept inside them. The last row shows that port 0 does not make a
  // destination invalid.
  const Case cases[] = {
      {"", "::1", 53, "::1", "[::1]:53"},
      {"", "1.2.3.4", 80, "1.2.3.4", "1.2.3.4:80"},
      {"", "fe80::1%eth0", 22, "fe80::1%eth0", "[fe80::1%eth0]:22"},
      {"example.com", "1.2.3.4", 443, "example.com", "example.com:443"},
      {"example.com", "", 0, "example.com", "example.com:0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote);
    Metadata m;
    m.Host = c.host;
    // MustParse needs a parsable text, so an empty column leaves DstIP at its unset default.
    if (*c.dst_ip) m.DstIP = Addr::MustParse(c.dst_ip);
    m.DstPort = c.port;
    EXPECT_EQ(m.String(), c.string);
    EXPECT_EQ(m.RemoteAddress(), c.remote);
    EXPECT_TRUE(m.Valid());
  }
}

TEST(Metadata, SourceReaders) {
  struct Case {
    const char* process;
    std::uint32_t uid;
    Type type;
    const char* want;
  };
  // Process and uid share one pair of parentheses, and each appears only when it is non-empty or
  // nonzero: "curl" with uid 0 gives "(curl)", an empty process with 501 gives "(uid=501)". Type
  // Inner replaces the whole text, whatever else is set.
  const Case cases[] = {
      {"", 0, Type::HTTP, "10.0.0.2:5000"},
      {"curl", 0, Type::Socks5, "10.0.0.2:5000(curl)"},
      {"curl", 501, Type::Tun, "10.0.0.2:5000(curl, uid=501)"},
      {"", 501, Type::Tun, "10.0.0.2:5000(uid=501)"},
      {"curl", 501, Type::Inner, "nabiro"},
      {"", 0, Type::Inner, "nabiro"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Metadata m;
    m.SrcIP = Addr::MustParse("10.0.0.2");
    m.SrcPort = 5000;
    m.Process = c.process;
    m.Uid = c.uid;
    m.Type = c.type;
    EXPECT_EQ(m.SourceDetail(), c.want);
    // The plain address ignores process, uid and type, so one text holds for each row.
    EXPECT_EQ(m.SourceAddress(), "10.0.0.2:5000");
    EXPECT_TRUE(m.SourceValid());
  }

  Metadata m;
  // The text keeps the mapped form as stored, in brackets like other IPv6 addresses, while the
  // address-and-port value is unmapped to 192.0.2.1.
  m.SrcIP = Addr::MustParse("::ffff:192.0.2.1");
  EXPECT_FALSE(m.SourceValid());  // port 0
  m.SrcPort = 1;
  EXPECT_TRUE(m.SourceValid());
  EXPECT_EQ(m.SourceAddress(), "[::ffff:192.0.2.1]:1");
  EXPECT_EQ(m.SourceAddrPort(), AddrPort(Addr::MustParse("192.0.2.1"), 1));
  // The port is still 1, so this shows that a valid source needs the address as well as a nonzero
  // port.
  m.SrcIP = Addr();
  EXPECT_FALSE(m.SourceValid());
}

TEST(Metadata, DestinationForms) {
  Metadata m;
  m.DstIP = Addr::MustParse("::ffff:1.2.3.4");
  m.DstPort = 53;
  // Stored without unmapping: still reported as IPv6, but the value forms unmap.
  EXPECT_EQ(m.AddrType(), AddrType::IPv6);
  EXPECT_EQ(m.AddrPort(), AddrPort(Addr::MustParse("1.2.3.4"), 53));
  EXPECT_FALSE(m.UDPAddr().has_value());  // tcp
  // The same destination now yields a UDP address: the result depends on the network kind as well
  // as on DstIP.
  m.NetWork = NetWork::UDP;
  ASSERT_TRUE(m.UDPAddr().has_value());
  EXPECT_EQ(m.UDPAddr()->String(), "1.2.3.4:53");
  EXPECT_EQ(m.UDPAddr()->Network(), "udp");

  m.DstIP = Addr::MustParse("fe80::1%eth0");
  EXPECT_EQ(m.AddrType(), AddrType::IPv6);
  EXPECT_EQ(m.UDPAddr()->String(), "[fe80::1%eth0]:53");  // zone kept

  m.DstIP = Addr::MustParse("1.2.3.4");
  EXPECT_EQ(m.AddrType(), AddrType::IPv4);
  EXPECT_TRUE(m.Resolved());

  // Host outranks the address here: the type becomes DomainName although DstIP still holds an IPv4
  // address.
  m.Host = "example.com";
  EXPECT_EQ(m.AddrType(), AddrType::DomainName);
  m.DstIP = Addr();
  // The network is still UDP, so the missing address alone empties the result.
  EXPECT_FALSE(m.UDPAddr().has_value());
  EXPECT_EQ(m.AddrType(), AddrType::DomainName);
  // A host is enough for a valid destination, but being resolved takes an address.
  EXPECT_TRUE(m.Valid());
  EXPECT_FALSE(m.Resolved());
}

// A non-empty sniffed name is used for rules even when Host is empty; Host is only the fallback.
TEST(Metadata, RuleHostPrefersSniffed) {
  Metadata m;
  m.Host = "a.example";
  EXPECT_EQ(m.RuleHost(), "a.example");
  m.SniffHost = "b.example";
  EXPECT_EQ(m.RuleHost(), "b.example");
  m.Host.clear();
  EXPECT_EQ(m.RuleHost(), "b.example");
}

TEST(Metadata, SetRemoteAddress) {
  struct Case {
    const char* in;
    const char* host;
    const char* dst_ip;  // expected text; "" when unset
    std::uint16_t port;
  };
  // A host part that parses as an address goes to DstIP, unmapped; other text goes to Host.
  // "1.2.3" is not a full IPv4 address, so it counts as a name. A port that is not a decimal
  // number within 16 bits becomes 0 without an error: "https", 65536 and -1 all do, while "0443"
  // reads as 443.
  const Case cases[] = {
      {"[::ffff:1.2.3.4]:80", "", "1.2.3.4", 80},
      {"1.2.3.4:443", "", "1.2.3.4", 443},
      {"[2001:db8::1]:8443", "", "2001:db8::1", 8443},
      {"[fe80::1%eth0]:22", "", "fe80::1%eth0", 22},
      {"example.com:443", "example.com", "", 443},
      {"example.com:https", "example.com", "", 0},
      {"example.com:65536", "example.com", "", 0},
      {"example.com:-1", "example.com", "", 0},
      {"example.com:0443", "example.com", "", 443},
      {"example.com:", "example.com", "", 0},
      {"[example.com]:80", "example.com", "", 80},
      {"1.2.3:80", "1.2.3", "", 80},
      {":80", "", "", 80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Metadata m;
    // The old values show that a successful call replaces all three fields: a name clears the
    // previous address, and an address clears the previous name.
    m.Host = "previous.example";
    m.DstIP = Addr::MustParse("9.9.9.9");
    m.DstPort = 1;
    // An Error is true when it holds a failure, so EXPECT_FALSE means success here and in the
    // tests below.
    EXPECT_FALSE(m.SetRemoteAddress(c.in));
    EXPECT_EQ(m.Host, c.host);
    EXPECT_EQ(m.DstIP.IsValid() ? m.DstIP.String() : "", c.dst_ip);
    EXPECT_EQ(m.DstPort, c.port);
  }

  // Parsed from text, the mapped address becomes plain IPv4. Assigned directly to DstIP, as in
  // DestinationForms, the same address stays IPv6.
  Metadata m;
  ASSERT_FALSE(m.SetRemoteAddress("[::ffff:1.2.3.4]:80"));
  EXPECT_TRUE(m.DstIP.Is4());
  EXPECT_EQ(m.AddrType(), AddrType::IPv4);
}

// Text that cannot be split into host and port must leave the record untouched, so splitting has
// to succeed before a field is written.
TEST(Metadata, SetRemoteAddressRefusesUnsplittableText) {
  // The empty input has no address to quote, so its message lacks the "address ...:" prefix the
  // others carry.
  const std::pair<const char*, const char*> cases[] = {
      {"example.com", "address example.com: missing port in address"},
      {"", "missing port in address"},
      {"::1", "address ::1: too many colons in address"},
      {"[::1", "address [::1: missing ']' in address"},
      {"a[b]:1", "address a[b]:1: unexpected '[' in address"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    Metadata m;
    m.Host = "keep.example";
    m.DstIP = Addr::MustParse("1.1.1.1");
    m.DstPort = 7;
    // The whole record is captured, not just the three preset fields, so a stray change to another
    // JSON field fails the test too.
    const std::string before = Json(m);
    Error e = m.SetRemoteAddress(in);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text(), want);
    EXPECT_EQ(Json(m), before);
  }
}

// The blocks pin the order in which the setter looks for a destination: the wrapped address, then
// the address-and-port value, then the separate name with that value's port, and last the text
// form, split as SetRemoteAddress does.
TEST(Metadata, SetRemoteAddr) {
  {
    SCOPED_TRACE("none");
    Metadata m;
    m.Host = "keep.example";
    const std::string before = Json(m);
    // A null address is accepted as nothing to do: no error and no change.
    EXPECT_FALSE(m.SetRemoteAddr(nullptr));
    EXPECT_EQ(Json(m), before);
  }
  {
    SCOPED_TRACE("address and port, unmapped; Host left as it was");
    Metadata m;
    m.Host = "left.example";
    // This path writes DstIP and DstPort only. Unlike the text path it does not clear Host.
    EXPECT_FALSE(m.SetRemoteAddr(netip::TCPAddr(Addr::MustParse("::ffff:8.8.4.4"), 853)));
    EXPECT_EQ(m.DstIP.String(), "8.8.4.4");
    EXPECT_EQ(m.DstPort, 853);
    EXPECT_EQ(m.Host, "left.example");
  }
  {
    SCOPED_TRACE("port 0 falls back to the text form");
    FakeAddr a;
    // The address is valid, but port 0 disqualifies the pair as a whole, so DstIP stays unset and
    // both host and port come from the text.
    a.addr_port = AddrPort(Addr::MustParse("1.1.1.1"), 0);
    a.text = "fallback.example:8080";
    Metadata m;
    EXPECT_FALSE(m.SetRemoteAddr(a));
    EXPECT_EQ(m.Host, "fallback.example");
    EXPECT_FALSE(m.DstIP.IsValid());
    EXPECT_EQ(m.DstPort, 8080);
  }
  {
    SCOPED_TRACE("real TCP address with port 0 uses its text too");
    Metadata m;
    m.Host = "gone.example";
    EXPECT_FALSE(m.SetRemoteAddr(netip::TCPAddr(Addr::MustParse("1.2.3.4"), 0)));
    EXPECT_EQ(m.Host, "");
    EXPECT_EQ(m.DstIP.String(), "1.2.3.4");
    EXPECT_EQ(m.DstPort, 0);
  }
  {
    SCOPED_TRACE("unset address with a name");
    FakeAddr a;
    a.addr_port = AddrPort(Addr(), 80);
    a.addr_string = "named.example";
    a.text = "ignored:1";
    Metadata m;
    // Preset to show that the name path sets Host and DstPort and leaves an existing DstIP in
    // place.
    m.DstIP = Addr::MustParse("5.5.5.5");
    EXPECT_FALSE(m.SetRemoteAddr(a));
    EXPECT_EQ(m.Host, "named.example");
    EXPECT_EQ(m.DstPort, 80);
    EXPECT_EQ(m.DstIP.String(), "5.5.5.5");
  }
  {
    SCOPED_TRACE("unset address without a name: port stays, text decides the rest");
    FakeAddr a;
    // The pair's port 80 is taken first, then the text overrides it: "https" is not a decimal
    // port, so DstPort ends at 0.
    a.addr_port = AddrPort(Addr(), 80);
    a.text = "text.example:https";
    Metadata m;
    EXPECT_FALSE(m.SetRemoteAddr(a));
    EXPECT_EQ(m.Host, "text.example");
    EXPECT_EQ(m.DstPort, 0);
  }
  {
    SCOPED_TRACE("unset address without a name and an unsplittable text");
    FakeAddr a;
    a.addr_port = AddrPort(Addr(), 80);
    a.text = "nonsense";
    Metadata m;
    Error e = m.SetRemoteAddr(a);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text(), "address nonsense: missing port in address");
    // The port was written before the text was tried, so on this path an error does not mean an
    // unchanged record, in contrast to SetRemoteAddress.
    EXPECT_EQ(m.DstPort, 80);
  }
  {
    SCOPED_TRACE("wrapped address wins");
    FakeAddr outer;
    // The wrapped address alone decides the result; the outer text would have given Host
    // "outer.example" and port 1.
    outer.raw = std::make_shared<netip::UDPAddr>(Addr::MustParse("2001:db8::2"), 5353);
    outer.text = "outer.example:1";
    Metadata m;
    EXPECT_FALSE(m.SetRemoteAddr(outer));
    EXPECT_EQ(m.DstIP.String(), "2001:db8::2");
    EXPECT_EQ(m.DstPort, 5353);
    EXPECT_EQ(m.Host, "");
  }
  {
    SCOPED_TRACE("failing wrapped address: the outer object is used");
    auto inner = std::make_shared<FakeAddr>();
    inner->text = "no-port";
    FakeAddr outer;
    outer.raw = inner;
    outer.addr_port = AddrPort(Addr::MustParse("10.9.8.7"), 99);
    Metadata m;
    EXPECT_FALSE(m.SetRemoteAddr(outer));
    EXPECT_EQ(m.DstIP.String(), "10.9.8.7");
    EXPECT_EQ(m.DstPort, 99);
  }
  {
    SCOPED_TRACE("a wrapping cycle ends");
    auto self = std::make_shared<FakeAddr>();
    // The object now returns itself as its own wrapped address. The setter has to stop descending
    // by itself, and then falls back to the object's text.
    self->raw_self = self;
    self->text = "cycle.example:7";
    Metadata m;
    EXPECT_FALSE(m.SetRemoteAddr(*self));
    EXPECT_EQ(m.Host, "cycle.example");
    EXPECT_EQ(m.DstPort, 7);
    self->raw_self.reset();
  }
}

// Clone gives an independent record; Pure gives either the same pointer or a copy without Host.
TEST(Metadata, CloneAndPure) {
  auto m = std::make_shared<Metadata>();
  m->Host = "example.com";
  m->DstIP = Addr::MustParse("93.184.216.34");
  m->DstPort = 443;
  m->SrcGeoIP = std::vector<std::string>{"CN"};
  m->RawSrcAddr = std::make_shared<netip::TCPAddr>(Addr::MustParse("10.0.0.2"), 5000);

  auto c = m->Clone();
  ASSERT_NE(c, m);
  EXPECT_EQ(Json(*c), Json(*m));
  // The raw address is shared, not duplicated: both records hold the same pointer.
  EXPECT_EQ(c->RawSrcAddr, m->RawSrcAddr);
  c->Host = "other.example";
  // The list inside the optional must be copied by value: the clone now has two entries and the
  // original must still have one.
  c->SrcGeoIP->push_back("US");
  EXPECT_EQ(m->Host, "example.com");
  EXPECT_EQ(m->SrcGeoIP->size(), 1u);

  struct Case {
    DNSMode mode;
    bool resolved;
    bool copy;
  };
  // A copy is made only when the mode is RedirHost or Hosts and the destination address is set.
  // Without an address the host is the only destination left, so the record comes back as it is,
  // host included.
  const Case cases[] = {
      {DNSMode::Normal, true, false},    {DNSMode::FakeIP, true, false},   {DNSMode::RedirHost, true, true},
      {DNSMode::Hosts, true, true},      {DNSMode::RedirHost, false, false}, {DNSMode::Hosts, false, false},
      {DNSMode::Normal, false, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(fmt::format("{} resolved={}", k.mode, k.resolved));
    m->DNSMode = k.mode;
    m->DstIP = k.resolved ? Addr::MustParse("93.184.216.34") : Addr();
    auto p = Pure(m);
    if (k.copy) {
      // The host is cleared in the copy only; the shared original keeps "example.com" for its
      // other holders.
      ASSERT_NE(p, m);
      EXPECT_EQ(p->Host, "");
      EXPECT_EQ(p->DstIP, m->DstIP);
      EXPECT_EQ(p->DstPort, 443);
      EXPECT_EQ(m->Host, "example.com");
    } else {
      EXPECT_EQ(p, m);
      EXPECT_EQ(p->Host, "example.com");
    }
  }
  // Null passes through and is not dereferenced.
  EXPECT_EQ(Pure(nullptr), nullptr);
}

// Address, port, ASN text and GeoIP list change sides together; the host, the inbound fields and
// the raw addresses describe the connection itself and stay.
TEST(Metadata, SwapSrcDst) {
  Metadata m;
  m.SrcIP = Addr::MustParse("10.0.0.2");
  m.DstIP = Addr::MustParse("1.1.1.1");
  m.SrcPort = 5000;
  m.DstPort = 53;
  // The two sides differ in each swapped field, and one GeoIP list is unset while the other is
  // set, so a field left out of the swap shows up.
  m.SrcIPASN = "";
  m.DstIPASN = "13335 CLOUDFLARENET";
  m.SrcGeoIP = std::nullopt;
  m.DstGeoIP = std::vector<std::string>{"AU"};
  m.Host = "one.one.one.one";
  m.InIP = Addr::MustParse("127.0.0.1");
  m.InPort = 7890;
  m.RawSrcAddr = std::make_shared<netip::TCPAddr>(m.SrcIP, m.SrcPort);
  const std::string before = Json(m);
  // Held apart because the JSON text in before leaves out raw addresses.
  const auto raw = m.RawSrcAddr;

  m.SwapSrcDst();
  EXPECT_EQ(m.SrcIP.String(), "1.1.1.1");
  EXPECT_EQ(m.DstIP.String(), "10.0.0.2");
  EXPECT_EQ(m.SrcPort, 53);
  EXPECT_EQ(m.DstPort, 5000);
  EXPECT_EQ(m.SrcIPASN, "13335 CLOUDFLARENET");
  EXPECT_EQ(m.DstIPASN, "");
  ASSERT_TRUE(m.SrcGeoIP.has_value());
  EXPECT_EQ(*m.SrcGeoIP, std::vector<std::string>{"AU"});
  EXPECT_FALSE(m.DstGeoIP.has_value());
  EXPECT_EQ(m.Host, "one.one.one.one");
  EXPECT_EQ(m.InIP.String(), "127.0.0.1");
  EXPECT_EQ(m.InPort, 7890);
  EXPECT_EQ(m.RawSrcAddr, raw);

  // A second swap must restore the record exactly, which also catches a field that was copied
  // across instead of exchanged.
  m.SwapSrcDst();
  EXPECT_EQ(Json(m), before);
}

// Readers of the JSON rely on these types: ports are strings, uid and dscp are numbers, unset
// addresses are empty strings, and an unset GeoIP list is null.
TEST(Metadata, JsonOfEmptyRecord) {
  EXPECT_EQ(Json(Metadata{}),
            R"({"network":"tcp","type":"HTTP","sourceIP":"","destinationIP":"","sourceGeoIP":null,)"
            R"("destinationGeoIP":null,"sourceIPASN":"","destinationIPASN":"","sourcePort":"0",)"
            R"("destinationPort":"0","inboundIP":"","inboundPort":"0","inboundName":"","inboundUser":"",)"
            R"("host":"","dnsMode":"normal","uid":0,"process":"","processPath":"","specialProxy":"",)"
            R"("specialRules":"","remoteDestination":"","dscp":0,"sniffHost":""})");
}

Metadata FullRecord() {
  Metadata m;
  m.NetWork = NetWork::UDP;
  m.Type = Type::Tun;
  m.SrcIP = Addr::MustParse("fe80::1%utun3");
  m.DstIP = Addr::MustParse("::ffff:1.2.3.4");
  // An empty list differs from an unset one: it is written as [], not null.
  m.SrcGeoIP = std::vector<std::string>{};
  m.DstGeoIP = std::vector<std::string>{"US", "CA"};
  m.SrcIPASN = "";
  m.DstIPASN = "15169 Google LLC";
  m.SrcPort = 443;
  // The largest 16-bit port, and below it the largest 32-bit uid, show that neither is narrowed or
  // turned negative on output.
  m.DstPort = 65535;
  m.InIP = Addr::MustParse("198.18.0.1");
  m.InPort = 0;
  m.InName = "tun-in";
  m.InUser = "alice";
  m.Host = "dns.google";
  m.DNSMode = DNSMode::FakeIP;
  m.Uid = 4294967295u;
  m.Process = "curl";
  // The embedded quotes force the writers to escape.
  m.ProcessPath = "/usr/bin/curl \"quoted\"";
  m.SpecialProxy = "proxy-a";
  m.SpecialRules = "sub-1";
  m.RemoteDst = "8.8.8.8";
  m.DSCP = 46;
  m.RawSrcAddr = std::make_shared<netip::UDPAddr>(Addr::MustParse("fe80::1%utun3"), 443);
  m.SniffHost = "sniffed.example";
  return m;
}

// The mapped destination is written as stored, not unmapped, and the GeoIP list that is set but
// empty appears as [].
TEST(Metadata, JsonGolden) {
  // Key order is the field order; raw addresses are not written.
  EXPECT_EQ(nlohmann::ordered_json(FullRecord()).dump(2), R"({
  "network": "udp",
  "type": "Tun",
  "sourceIP": "fe80::1%utun3",
  "destinationIP": "::ffff:1.2.3.4",
  "sourceGeoIP": [],
  "destinationGeoIP": [
    "US",
    "CA"
  ],
  "sourceIPASN": "",
  "destinationIPASN": "15169 Google LLC",
  "sourcePort": "443",
  "destinationPort": "65535",
  "inboundIP": "198.18.0.1",
  "inboundPort": "0",
  "inboundName": "tun-in",
  "inboundUser": "alice",
  "host": "dns.google",
  "dnsMode": "fake-ip",
  "uid": 4294967295,
  "process": "curl",
  "processPath": "/usr/bin/curl \"quoted\"",
  "specialProxy": "proxy-a",
  "specialRules": "sub-1",
  "remoteDestination": "8.8.8.8",
  "dscp": 46,
  "sniffHost": "sniffed.example"
})");
}

// The text written without a document is the document's dump, byte for
// byte: the empty and the full record, and texts that need escaping or
// replacing (quotes, backslashes, control bytes, DEL, UTF-8, invalid UTF-8,
// a sequence cut short at the end).
TEST(Metadata, WrittenTextIsTheDocumentsDump) {
  // The default error handler throws on invalid UTF-8; the replace handler writes U+FFFD in its
  // place. Indent -1 keeps the dump on one line, and false leaves valid non-ASCII characters
  // unescaped.
  auto dump = [](const Metadata& m) {
    return nlohmann::ordered_json(m).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  };
  std::vector<Metadata> records = {Metadata{}, FullRecord()};
  for (std::string odd : {"a\"b\\c", "tab\tnl\ncr\r\x01\x1f", "del\x7f", "caf\xc3\xa9 \xe4\xb8\xad",
                          "bad \xff\xfe mid", "cut \xe4\xb8", "\xc3", ""}) {
    Metadata m = FullRecord();
    m.Host = odd;
    m.Process = odd;
    // Doubling moves the end of the text into its middle: "\xc3" becomes two lead bytes in a row,
    // so a broken sequence is also met with more text after it.
    m.InUser = odd + odd;
    m.DstGeoIP = std::vector<std::string>{odd, "US"};
    m.SrcGeoIP.reset();
    records.push_back(std::move(m));
  }
  for (const auto& m : records) {
    SCOPED_TRACE(m.Host);
    // The starting "x" shows that AppendJSON adds to the string and keeps what was there.
    std::string out = "x";
    AppendJSON(out, m);
    EXPECT_EQ(out, "x" + dump(m));
  }
  const std::string edge(126, 'a'), past(127, 'b'), long_text(300, 'c');
  // The NUL entry needs its explicit length, because a view built from the literal alone would
  // stop at the zero byte and be empty. The long views point into the named strings above, which
  // outlive the loop.
  for (std::string_view t : {std::string_view("plain text"), std::string_view(""), std::string_view("\""),
                             std::string_view("\\"), std::string_view("\x00", 1), std::string_view("\xc3\xa9"),
                             std::string_view(edge), std::string_view(past), std::string_view(long_text)}) {
    std::string out;
    AppendJSONText(out, t);
    EXPECT_EQ(out, nlohmann::ordered_json(std::string(t)).dump(-1, ' ', false,
                                                               nlohmann::ordered_json::error_handler_t::replace));
  }
}

// Numbers outside the enums must still serialise, each enum to its own fallback word; the
// spellings differ, also in letter case.
TEST(Metadata, JsonEnumFallbacks) {
  Metadata m;
  m.NetWork = static_cast<NetWork>(3);
  m.Type = static_cast<Type>(42);
  m.DNSMode = static_cast<DNSMode>(9);
  const auto j = nlohmann::ordered_json(m);
  EXPECT_EQ(j["network"], "invalid");
  EXPECT_EQ(j["type"], "Unknown");
  EXPECT_EQ(j["dnsMode"], "unknown");
}

// Text is quoted and escaped, enums and numbers stand bare, and unset lists and pointers read as
// nil. Unlike the JSON, this form includes the raw addresses.
TEST(Metadata, FormatsWithFieldNames) {
  EXPECT_EQ(fmt::format("[Metadata] not valid: {}", FullRecord()),
            "[Metadata] not valid: Metadata{NetWork:udp, Type:Tun, SrcIP:\"fe80::1%utun3\", "
            "DstIP:\"::ffff:1.2.3.4\", SrcGeoIP:[], DstGeoIP:[\"US\", \"CA\"], SrcIPASN:\"\", "
            "DstIPASN:\"15169 Google LLC\", SrcPort:443, DstPort:65535, InIP:\"198.18.0.1\", InPort:0, "
            "InName:\"tun-in\", InUser:\"alice\", Host:\"dns.google\", DNSMode:fake-ip, Uid:4294967295, "
            "Process:\"curl\", ProcessPath:\"/usr/bin/curl \\\"quoted\\\"\", SpecialProxy:\"proxy-a\", "
            "SpecialRules:\"sub-1\", RemoteDst:\"8.8.8.8\", DSCP:46, "
            "RawSrcAddr:{Network:\"udp\", String:\"[fe80::1%utun3]:443\"}, RawDstAddr:nil, "
            "SniffHost:\"sniffed.example\"}");
  Metadata m;
  // A host can carry a line break, which printed as it is would split one log line into two.
  m.Host = "evil\r\nline";
  const std::string text = fmt::format("{}", m);
  // The raw literal searches for backslash escapes, not for the control characters; the last check
  // makes sure no real newline got through.
  EXPECT_NE(text.find(R"(Host:"evil\r\nline")"), std::string::npos) << text;
  EXPECT_NE(text.find("SrcGeoIP:nil, DstGeoIP:nil"), std::string::npos) << text;
  EXPECT_EQ(text.find('\n'), std::string::npos);
}

}  // namespace
}  // namespace drovane::constant
