/*
 * Checks how VLESS options turn into a working adapter: which combinations build, which UDP form
 * is chosen, what destination goes into the request and what reaches the TLS settings. Most tests
 * take VOption's valid set, change the fields under test, build with NewVless and read the result
 * through accessors without dialling. The last test goes through the proxy parser instead and
 * talks to a server half on loopback. The key pair test also switches the process-wide home
 * directory and must put it back.
 */
#include "adapter/outbound/vless.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "adapter/parser.h"
#include "common/async/io_pool.h"
#include "common/net/socket.h"
#include "common/structure/value.h"
#include "component/ca/fingerprint.h"
#include "component/ca/keypair.h"
#include "constant/path/path.h"
#include "constant/metadata.h"
#include "testing/loopback.h"
#include "testing/task.h"
#include "transport/vless/vision.h"

namespace drovane::outbound {
namespace {

using kalvento::testing::RunOn;

constexpr const char* kVlessID = "b831381d-6324-4d53-ad4f-8cda48b30811";

// The smallest set the tests rely on to build. Each call returns a fresh value, so one case's
// changes cannot leak into the next.
VlessOption VOption() {
  VlessOption o;
  o.Name = "vless";
  o.Server = "127.0.0.1";
  o.Port = 443;
  o.UUID = kVlessID;
  return o;
}

TEST(VlessOutbound, Construction) {
  struct Case {
    const char* what;
    std::function<void(VlessOption&)> set;
    // A text must match exactly, while "*" asks only that building fails.
    const char* error;  // empty: built
  };
  const Case cases[] = {
      {"defaults", [](VlessOption&) {}, ""},
      {"a longer flow starting with the Vision flow is cut to it",
       [](VlessOption& o) { o.Flow = "xtls-rprx-vision-udp443"; }, ""},
      {"another 16-character flow", [](VlessOption& o) { o.Flow = "xtls-rprx-direct"; },
       "unsupported xtls flow type: xtls-rprx-direct"},
      {"a short flow is ignored", [](VlessOption& o) { o.Flow = "none"; }, ""},
      {"encryption none", [](VlessOption& o) { o.Encryption = "none"; }, ""},
      {"encryption without a key", [](VlessOption& o) { o.Encryption = "mlkem768x25519plus.native.0rtt.abc"; },
       "failed to use encryption: empty nfsPKeysBytes"},
      {"encryption", [](VlessOption& o) {
         o.Encryption = "mlkem768x25519plus.random.0rtt.SVCTzGmYGtVqM2vHWN0dBbJRFMpKBTnB2eqVS7ok8Ss";
       }, ""},
      {"a bad REALITY key", [](VlessOption& o) { o.TLSOpts.RealityOpts.PublicKey = "short"; }, "invalid REALITY public key"},
      {"REALITY",
       [](VlessOption& o) { o.TLSOpts.RealityOpts.PublicKey = "SVCTzGmYGtVqM2vHWN0dBbJRFMpKBTnB2eqVS7ok8Ss"; }, ""},
      {"grpc", [](VlessOption& o) { o.Network = "grpc"; }, ""},
      {"grpc with a bad pin",
       [](VlessOption& o) {
         o.Network = "grpc";
         o.TLS = true;
         o.TLSOpts.Cert.Fingerprint = "not-hex";
       },
       "*"},
      {"xhttp", [](VlessOption& o) { o.Network = "xhttp"; }, "xhttp mode auto is not implemented yet"},
      {"xhttp stream-one with download settings",
       [](VlessOption& o) {
         o.Network = "xhttp";
         o.XHTTPOpts["mode"] = structure::Value::String("stream-one");
         o.XHTTPOpts["download-settings"] = structure::Value::TextMap({});
       },
       "xhttp mode \"stream-one\" cannot be used with download-settings"},
      {"ws in the clear", [](VlessOption& o) { o.Network = "ws"; }, ""},
  };
  for (const auto& c : cases) {
    auto o = VOption();
    c.set(o);
    auto v = NewVless(o);
    if (*c.error == '\0') {
      ASSERT_TRUE(v) << c.what << ": " << v.error().text();
      EXPECT_EQ((*v)->Type(), constant::AdapterType::Vless) << c.what;
    } else {
      ASSERT_FALSE(v) << c.what;
      if (std::string_view(c.error) != "*") {
        EXPECT_EQ(v.error().text(), c.error) << c.what;
      }
    }
  }
  // The table shows only that such a flow is accepted; this looks at what is kept. The 23
  // characters are cut to the first 16, "xtls-rprx-vision", and that is what goes into the
  // request's addons.
  auto cut = NewVless([] {
    auto o = VOption();
    o.Flow = "xtls-rprx-vision-udp443";
    return o;
  }());
  ASSERT_TRUE(cut);
  ASSERT_TRUE((*cut)->Client().GetAddons());
  EXPECT_EQ((*cut)->Client().GetAddons()->Flow, "xtls-rprx-vision");
  auto ignored = NewVless([] {
    auto o = VOption();
    o.Flow = "none";
    return o;
  }());
  // A flow below 16 characters leaves the addons out entirely, not present with a blank flow.
  EXPECT_FALSE((*ignored)->Client().GetAddons());
  auto v6 = VOption();
  v6.Server = "::1";
  // An IPv6 server needs brackets, or its colons would run into the port's.
  EXPECT_EQ((*NewVless(v6))->Addr(), "[::1]:443");
}

// The parsed ech-opts and reality-opts reach the stream layer's TLS
// settings, on every network that lays TLS.
TEST(VlessOutbound, EchAndRealityReachTheTlsSettings) {
  for (const char* network : {"", "h2", "grpc", "ws"}) {
    auto o = VOption();
    o.Network = network;
    o.TLS = true;
    o.TLSOpts.ClientFingerprint = "firefox";
    o.TLSOpts.ECHOpts.Enable = true;
    o.TLSOpts.RealityOpts.PublicKey = "SVCTzGmYGtVqM2vHWN0dBbJRFMpKBTnB2eqVS7ok8Ss";
    o.TLSOpts.RealityOpts.ShortID = "0a1b";
    auto v = NewVless(o);
    ASSERT_TRUE(v) << network << ": " << v.error().text();
    const auto t = (*v)->Layer().TLSSettings({});
    EXPECT_NE(t.ECH, nullptr) << network;
    ASSERT_NE(t.Reality, nullptr) << network;
    // The short id is given in hex, so "0a1b" fills the first two bytes with 0x0a and 0x1b.
    EXPECT_EQ(t.Reality->ShortID[0], 0x0a) << network;
    EXPECT_EQ(t.Reality->ShortID[1], 0x1b) << network;
    // Only the grpc network makes a pool; Close has to work with and without one.
    EXPECT_EQ((*v)->GrpcPool() != nullptr, std::string(network) == "grpc") << network;
    EXPECT_TRUE((*v)->Close()) << network;
  }
}

// A client key pair given as paths is read once, when the proxy is built:
// every dial's settings present it, even once the files are gone (the
// watcher that reloads them runs once per proxy, not per dial).
TEST(VlessOutbound, ClientKeyPairFilesAreLoadedOncePerProxy) {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/vless-keypair-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::filesystem::path home = tmpl;
  // Saved because constant::Path() is shared by the process; it is restored at the end, before the
  // directory is removed.
  const auto old_home = constant::Path().HomeDir();
  constant::Path().SetHomeDir(home.string());
  auto pair = ca::NewRandomTLSKeyPair(ca::KeyPairTypeP256);
  ASSERT_TRUE(pair) << pair.error().text();
  // Each temporary stream is closed at the end of its statement, so both files are complete before
  // NewVless reads them.
  std::ofstream(home / "client.pem") << pair->Certificate;
  std::ofstream(home / "client.key") << pair->PrivateKey;
  for (const char* network : {"", "h2", "ws"}) {
    auto o = VOption();
    o.Network = network;
    o.TLS = true;
    o.ServerName = "vless.test";
    o.TLSOpts.Cert.Certificate = (home / "client.pem").string();
    o.TLSOpts.Cert.PrivateKey = (home / "client.key").string();
    auto v = NewVless(o);
    ASSERT_TRUE(v) << network << ": " << v.error().text();
    // Moved away after building and before the settings are turned into a config: reading the path
    // at that point would fail. It is moved back below for the next network.
    std::filesystem::rename(home / "client.pem", home / "moved.pem");
    auto cfg = (*v)->Layer().TLSSettings({}).ToStdConfig();
    ASSERT_TRUE(cfg) << network << ": " << cfg.error().text();
    ASSERT_TRUE((*cfg)->GetClientCertificate) << network;
    auto cert = (*cfg)->GetClientCertificate(tls::CertificateRequestInfo{});
    ASSERT_TRUE(cert && *cert) << network;
    // Matching fingerprints prove that the certificate presented is the one from the file, not
    // merely that some certificate is there.
    EXPECT_EQ(ca::CalculateFingerprint((*cert)->Chain().front()), pair->Fingerprint) << network;
    std::filesystem::rename(home / "moved.pem", home / "client.pem");
    EXPECT_TRUE((*v)->Close()) << network;
  }
  constant::Path().SetHomeDir(old_home);
  std::filesystem::remove_all(home);
}

TEST(VlessOutbound, UdpForms) {
  struct Case {
    const char* what;
    bool packet_addr, xudp;
    const char* encoding;
    bool want_xudp, want_packet_addr;
  };
  // The rows fix an order: an encoding of packet or packetaddr decides first, then the xudp flag,
  // then packet-addr, and XUDP is what remains when nothing is asked. The encoding "xudp" does not
  // count as the flag: in the fifth row packet-addr still wins over it.
  const Case cases[] = {
      {"nothing set: XUDP", false, false, "", true, false},
      {"packet-addr alone", true, false, "", false, true},
      {"packet-encoding packet beats xudp", false, true, "packet", false, true},
      {"packet-encoding packetaddr", false, false, "packetaddr", false, true},
      {"packet-encoding xudp with packet-addr", true, false, "xudp", false, true},
      {"xudp with packet-addr: XUDP", true, true, "", true, false},
  };
  for (const auto& c : cases) {
    auto o = VOption();
    o.PacketAddr = c.packet_addr;
    o.XUDP = c.xudp;
    o.PacketEncoding = c.encoding;
    auto v = NewVless(o);
    ASSERT_TRUE(v) << c.what;
    EXPECT_EQ((*v)->UsesXUDP(), c.want_xudp) << c.what;
    EXPECT_EQ((*v)->UsesPacketAddr(), c.want_packet_addr) << c.what;
  }
}

TEST(VlessOutbound, Destinations) {
  // Both a name and an address are set, so each check shows which of the two was picked. The same
  // object is switched between TCP and UDP as the test goes on.
  auto m = std::make_shared<constant::Metadata>();
  m->Host = "example.com";
  m->DstIP = netip::Addr::MustParse("93.184.216.34");
  m->DstPort = 53;
  auto xudp = *NewVless(VOption());
  auto tcp = xudp->DestinationOf(*m);
  ASSERT_TRUE(tcp);
  EXPECT_EQ(tcp->AddrType, transport::vless::kAtypDomainName);
  EXPECT_FALSE(tcp->UDP);
  m->NetWork = constant::NetWork::UDP;
  // UDP never carries the name, only the resolved IP.
  auto udp = xudp->DestinationOf(*m);
  EXPECT_EQ(udp->AddrType, transport::vless::kAtypIPv4);
  EXPECT_TRUE(udp->Mux);
  auto pa_opt = VOption();
  pa_opt.PacketAddr = true;
  auto pa = (*NewVless(pa_opt))->DestinationOf(*m);
  EXPECT_EQ(pa->AddrType, transport::vless::kAtypDomainName);
  // The first byte of a domain address is its length, so the comparison starts at the second.
  EXPECT_EQ(std::string(pa->Addr.begin() + 1, pa->Addr.end()), "sp.packet-addr.v2fly.arpa");
  // The port belongs to the marker name; the real port, 53, is not in the request.
  EXPECT_EQ(pa->Port, 443);
  EXPECT_FALSE(pa->Mux);
  m->NetWork = constant::NetWork::TCP;
  // One more than the 255 bytes a single length byte can express.
  m->Host = std::string(256, 'a');
  auto too_long = xudp->DestinationOf(*m);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().text(), "vless: host name too long for the request: 256 bytes");
}

// The kind through the proxy parser, dialled to a VLESS server half of
// our own: the request it reads, the answer that comes back; with the
// Vision flow over plain TCP the dial fails for want of a secured stream.
TEST(VlessOutbound, DialsOurOwnServer) {
  auto& pool = io_pool();
  const auto ex = pool.next();
  // Port 0 lets the system pick a free port, which is read back below. Both rounds dial this one
  // listener.
  auto l = RunOn(ex, [&]() -> Task<Result<net::ListenerPtr>> {
    co_return net::ListenTcp(ex, {boost::asio::ip::make_address("127.0.0.1"), 0});
  });
  ASSERT_TRUE(l);
  const auto port = (*l)->Addr()->AddrPort()->Port();
  for (bool vision : {false, true}) {
    std::vector<std::pair<std::string, structure::Value>> entry = {
        {"name", structure::Value::String("v")},       {"type", structure::Value::String("vless")},
        {"server", structure::Value::String("127.0.0.1")}, {"port", structure::Value::Int(port)},
        {"uuid", structure::Value::String(kVlessID)},
    };
    if (vision) entry.emplace_back("flow", structure::Value::String("xtls-rprx-vision"));
    auto proxy = adapter::ParseProxy(structure::Value::TextMap(std::move(entry)));
    ASSERT_TRUE(proxy) << proxy.error().text();
    auto m = std::make_shared<constant::Metadata>();
    m->Host = "origin.test";
    m->DstPort = 8080;
    RunOn(ex, [&]() -> Task<void> {
      // The dial can finish before anything is accepted, because the system completes TCP
      // connections on a listening socket by itself. That lets one coroutine play both ends in
      // turn.
      auto c = co_await (*proxy)->DialContext(Context::Background(), m);
      if (vision) {
        EXPECT_FALSE(c);
        if (!c) {
          EXPECT_EQ(c.error().text(), fmt::format("127.0.0.1:{} connect error: {}", port,
                                                  transport::vless::vision::kNoSecureStream.text()));
        }
        // The flow is refused only after TCP has connected, so the listener still has a connection
        // queued; it is taken and dropped.
        auto s = co_await (*l)->Accept();
        co_return;
      }
      // ASSERT macros use a plain return, which a coroutine does not allow, hence EXPECT followed
      // by co_return.
      EXPECT_TRUE(c) << c.error().text();
      if (!c) co_return;
      co_await kalvento::testing::WriteAll(*c, "ping");
      auto s = co_await (*l)->Accept();
      EXPECT_TRUE(s);
      // Takes the request header alone, so "ping" is still there to be read from the raw
      // connection below.
      auto req = co_await transport::vless::ReadRequest(*s);
      EXPECT_TRUE(req) << req.error().text();
      if (!req) co_return;
      EXPECT_EQ(req->Command, transport::vless::kCommandTCP);
      EXPECT_EQ(std::string(req->Dst.Addr.begin() + 1, req->Dst.Addr.end()), "origin.test");
      EXPECT_EQ(req->Dst.Port, 8080);
      EXPECT_EQ(req->ID, utils::UUIDMap(kVlessID).bytes);
      // The server's first bytes must come behind a VLESS response header, which this wrapper
      // adds. The client strips it, so it reads exactly "pong".
      auto sc = transport::vless::NewServerConn(*s);
      co_await kalvento::testing::WriteAll(sc, "pong");
      EXPECT_EQ(co_await kalvento::testing::ReadN(*s, 4), "ping");
      EXPECT_EQ(co_await kalvento::testing::ReadN(*c, 4), "pong");
      (void)(*c)->Close();
      (void)(*s)->Close();
    });
  }
  (void)(*l)->Close();
}

}  // namespace
}  // namespace drovane::outbound
