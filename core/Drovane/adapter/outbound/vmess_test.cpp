/*
 * Builds VMess outbounds in process and checks what NewVmess accepts, how it normalises the
 * options and what the finished object reports, with no VMess server running. Most cases start
 * from the same small option set, change a few fields, construct the outbound and read the outcome
 * back through its accessors. The XUDP ID cases skip construction and feed flow metadata straight
 * to the ID function. Only the last test dials, so it alone needs an executor and a coroutine.
 */
#include <gtest/gtest.h>

#include <string>

#include "adapter/outbound/vmess.h"
#include "adapter/outbound/xudp_flow.h"
#include "common/async/io_pool.h"
#include "constant/metadata.h"
#include "testing/task.h"

namespace drovane::outbound {
namespace {

// Fields not set here keep their VmessOption defaults, so each test states just the settings it is
// about. Port 443 reappears in the address check below.
VmessOption vmessOption(std::string server, std::string cipher) {
  VmessOption o;
  o.Name = "vm";
  o.Server = std::move(server);
  o.Port = 443;
  o.UUID = "b831381d-6324-4d53-ad4f-8cda48b30811";
  o.Cipher = std::move(cipher);
  return o;
}

TEST(VmessTest, ConstructionErrors) {
  // The mixed-case cipher rows must build, so cipher names are matched without regard to case.
  struct Case {
    const char* cipher;
    const char* network;
    const char* reality_key;
    const char* error;  // empty: built
  } cases[] = {
      {"AUTO", "", "", ""},
      {"Chacha20-Poly1305", "ws", "", ""},
      {"zero", "http", "", ""},
      {"aes-256-gcm", "", "", "vmess: unsupported security type: aes-256-gcm"},
      {"auto", "grpc", "", ""},
      {"auto", "", "not-base64!", "invalid REALITY public key"},
      {"auto", "kcp", "", ""},  // unknown networks are plain TCP
  };
  for (const auto& c : cases) {
    auto o = vmessOption("example.com", c.cipher);
    o.Network = c.network;
    o.TLSOpts.RealityOpts.PublicKey = c.reality_key;
    auto v = NewVmess(o);
    // The first character is the terminating zero just for rows that expect success.
    if (*c.error == 0) {
      EXPECT_TRUE(v) << c.cipher << "/" << c.network << ": " << v.error().text();
    } else {
      // Must be an ASSERT: the next line reads the error, which a successful result doesn't hold.
      ASSERT_FALSE(v) << c.cipher << "/" << c.network;
      EXPECT_EQ(v.error().text(), c.error);
    }
  }
}

TEST(VmessTest, AddressUdpFormAndTransportDefaults) {
  auto v6 = NewVmess(vmessOption("::1", "auto"));
  ASSERT_TRUE(v6);
  // An IPv6 server is bracketed so that its own colons can't be confused with the one before the
  // port.
  EXPECT_EQ((*v6)->Addr(), "[::1]:443");
  EXPECT_EQ((*v6)->Type(), constant::AdapterType::Vmess);
  EXPECT_TRUE((*v6)->SupportUOT());

  // The UDP form: packet-encoding first, then xudp clears packet-addr.
  struct Case {
    const char* what;
    const char* encoding;
    // The flags as configured, before the encoding is applied. For example, "packet" with xudp set
    // first turns packet-addr on, then xudp clears it, giving true and false in the want columns.
    bool xudp, packet_addr;
    bool want_xudp, want_packet_addr;
  } cases[] = {
      {"nothing set: plain", "", false, false, false, false},
      {"xudp alone", "", true, false, true, false},
      {"packet-addr alone", "", false, true, false, true},
      {"both flags: XUDP only", "", true, true, true, false},
      {"encoding xudp", "xudp", false, false, true, false},
      {"encoding xudp over packet-addr: XUDP only", "xudp", false, true, true, false},
      {"encoding packet", "packet", false, false, false, true},
      {"encoding packetaddr", "packetaddr", false, false, false, true},
      {"encoding packet with xudp: XUDP only", "packet", true, false, true, false},
      {"encoding matched exactly: XUDP is unknown", "XUDP", false, false, false, false},
      {"unknown encoding keeps the flags", "mux", false, true, false, true},
  };
  for (const auto& c : cases) {
    auto o = vmessOption("example.com", "auto");
    o.PacketEncoding = c.encoding;
    o.XUDP = c.xudp;
    o.PacketAddr = c.packet_addr;
    auto v = NewVmess(o);
    ASSERT_TRUE(v) << c.what;
    EXPECT_EQ((*v)->UsesXUDP(), c.want_xudp) << c.what;
    EXPECT_EQ((*v)->UsesPacketAddr(), c.want_packet_addr) << c.what;
    // The base reports the normalised XUDP flag.
    EXPECT_EQ((*v)->ProxyInfo().XUDP, c.want_xudp) << c.what;
  }

  auto o = vmessOption("example.com", "auto");
  o.Network = "h2";
  auto h2 = NewVmess(o);
  ASSERT_TRUE(h2);
  // With no host configured, the layer's own options carry the placeholder. NewVmess takes its
  // argument by value, so o is unchanged and can be reused below.
  EXPECT_EQ((*h2)->Layer().Option().HTTP2Opts.Host, std::vector<std::string>{kH2PlaceholderHost});
  o.HTTP2Opts.Host = {"a.test", "b.test"};
  auto hosts = NewVmess(o);
  ASSERT_TRUE(hosts);
  EXPECT_EQ((*hosts)->Layer().Option().HTTP2Opts.Host, (std::vector<std::string>{"a.test", "b.test"}));
}

// The XUDP global ID of a flow comes from its source alone: all zero
// without a source IP or port, stable for one source, apart for another.
TEST(VmessTest, XudpGlobalIdFromTheSource) {
  // The destination is the same for every flow built here, so differing IDs can come only from the
  // source.
  auto flow = [](const char* ip, std::uint16_t port) {
    constant::Metadata m;
    if (*ip) m.SrcIP = netip::Addr::MustParse(ip);
    m.SrcPort = port;
    m.DstIP = netip::Addr::MustParse("1.1.1.1");
    m.DstPort = 53;
    return m;
  };
  const transport::vmess::GlobalID zero{};
  EXPECT_EQ(XUDPGlobalIDOf(flow("", 0)), zero);
  EXPECT_EQ(XUDPGlobalIDOf(flow("", 5000)), zero) << "no source IP";
  EXPECT_EQ(XUDPGlobalIDOf(flow("10.0.0.2", 0)), zero) << "source port 0";
  const auto a = XUDPGlobalIDOf(flow("10.0.0.2", 5000));
  // Without this, the equality checks against a would also pass if every ID were zero.
  EXPECT_NE(a, zero);
  auto other_dst = flow("10.0.0.2", 5000);
  other_dst.DstPort = 443;
  EXPECT_EQ(XUDPGlobalIDOf(other_dst), a) << "same source, another destination";
  // Pins the ID to the one computed directly from the source address and port.
  EXPECT_EQ(a, transport::vmess::XUDPGlobalID(netip::AddrPort(netip::Addr::MustParse("10.0.0.2"), 5000)));
  EXPECT_NE(XUDPGlobalIDOf(flow("10.0.0.2", 5001)), a);
  EXPECT_NE(XUDPGlobalIDOf(flow("fd00::2", 5000)), zero);
  // A v4-mapped source is its IPv4 address.
  EXPECT_EQ(XUDPGlobalIDOf(flow("::ffff:10.0.0.2", 5000)), a);
}

// The parsed ech-opts and reality-opts reach the TLS settings of every
// TLS path; "grpc" gets its pool, which offers h2 alone.
TEST(VmessTest, EchAndRealityReachTheTlsSettings) {
  // Has to parse as a key, because the comparison in the loop dereferences the result of Parse
  // unchecked.
  constexpr const char* kRealityKey = "SVCTzGmYGtVqM2vHWN0dBbJRFMpKBTnB2eqVS7ok8Ss";
  for (const char* network : {"", "http", "h2", "grpc", "ws"}) {
    auto o = vmessOption("example.com", "auto");
    o.Network = network;
    o.TLS = true;
    o.ServerName = "sni.test";
    o.TLSOpts.ClientFingerprint = "chrome";
    o.TLSOpts.ECHOpts.Enable = true;
    o.TLSOpts.RealityOpts.PublicKey = kRealityKey;
    auto v = NewVmess(o);
    ASSERT_TRUE(v) << network << ": " << v.error().text();
    const auto t = (*v)->Layer().TLSSettings({"h2"});
    EXPECT_NE(t.ECH, nullptr) << network;
    // Stops the test here on null, since the next line dereferences it.
    ASSERT_NE(t.Reality, nullptr) << network;
    // Compares decoded keys, parsing the same options a second time for the expected value.
    EXPECT_EQ(t.Reality->PublicKey, (*Parse(o.TLSOpts.RealityOpts))->PublicKey) << network;
    EXPECT_EQ(t.Host, "sni.test") << network;
    EXPECT_EQ(t.ClientFingerprint, "chrome") << network;
    // Checks both directions: a pool for "grpc" and null for the other networks. The std::string
    // makes this a text comparison rather than one of pointers.
    EXPECT_EQ((*v)->GrpcPool() != nullptr, std::string(network) == "grpc") << network;
  }
  // Without the options nothing is set.
  auto plain = NewVmess(vmessOption("example.com", "auto"));
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)->Layer().TLSSettings({}).ECH, nullptr);
  EXPECT_EQ((*plain)->Layer().TLSSettings({}).Reality, nullptr);
  // Close must succeed even when there is no tunnel pool to shut down.
  EXPECT_TRUE((*plain)->Close());

  // A bad pin on the tunnel's TLS fails construction, not the first dial.
  auto o = vmessOption("example.com", "auto");
  o.Network = "grpc";
  o.TLS = true;
  o.TLSOpts.Cert.Fingerprint = "not-hex";
  EXPECT_FALSE(NewVmess(o));
}

// A refused TCP dial names the server and the cause.
TEST(VmessTest, FailedDialNamesTheServer) {
  // Nothing listens on port 1 of loopback.
  const int port = 1;
  auto o = vmessOption("127.0.0.1", "auto");
  o.Port = port;
  auto v = NewVmess(o);
  ASSERT_TRUE(v);
  // RunOn waits for the coroutine's string, so capturing v by reference is fine.
  auto err = kalvento::testing::RunOn(io_pool().next(), [&]() -> Task<std::string> {
    auto m = std::make_shared<constant::Metadata>();
    m->Host = "example.com";
    m->DstPort = 80;
    auto c = co_await (*v)->DialContext(Context::Background(), m);
    // An unexpected success yields a text that fails the prefix check below.
    co_return c ? std::string("dialled") : c.error().text();
  });
  // The flow's target is example.com:80, so this prefix shows that the error names the proxy
  // server and not the destination.
  const std::string want = "127.0.0.1:" + std::to_string(port) + " connect error: ";
  EXPECT_EQ(err.substr(0, want.size()), want) << err;
  // Some cause must follow the prefix; its wording is left open because it comes from the system.
  EXPECT_GT(err.size(), want.size());
}

}  // namespace
}  // namespace drovane::outbound
