// As a user would run it: curl through a mixed listener whose proxy is our
// TUIC outbound, to our TUIC server (a listeners entry going DIRECT), to
// nginx; DNS through the mixed listener's SOCKS5 UDP, TUIC and dnsmasq,
// with answers large enough to be fragmented; a v4 client on the same port.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "adapter/adapter.h"
#include "adapter/outbound/outbound.h"
#include "adapter/parser.h"
#include "common/structure/value.h"
#include "component/ca/fingerprint.h"
#include "listener/inbound/inbound.h"
#include "listener/listener.h"
#include "log/log.h"
#include "testing/peer.h"
#include "testing/quic_config.h"
#include "testing/socks5_udp.h"
#include "transport/internal/peers_testutil.h"
#include "tunnel/statistic/manager.h"
#include "tunnel/tunnel.h"

namespace drovane::tuic_listener {
namespace {

namespace kt = kalvento::testing;
using namespace std::chrono_literals;
using transport::testing::FreePortBoth;
using transport::testing::Nginx;
using transport::testing::StartPeerOnFreePort;
using transport::testing::TempDir;

// The server entry accepts both kinds of credentials; Client uses the UUID and password unless a
// test passes a token.
constexpr const char* kUser = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr const char* kPassword = "server-password";
constexpr const char* kToken = "server-token";

// Opens a listener from its configuration entry, on a port found free just before. Another process
// can take that port before Listen binds it, so a failed Listen is tried again with a new port,
// four times in all. A parse error would repeat, so it returns null at once.
std::shared_ptr<constant::InboundListener> ListenEntry(nlohmann::json entry) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    entry["port"] = FreePortBoth();
    // The entry's JSON is read by the YAML parser, so the tests cover the parsing of the keys too.
    auto doc = structure::ParseYAML(entry.dump());
    EXPECT_TRUE(doc) << (doc ? "" : doc.error().text());
    if (!doc) return nullptr;
    auto l = named::ParseListener(*doc);
    EXPECT_TRUE(l) << (l ? "" : l.error().text());
    if (!l) return nullptr;
    if (auto st = (*l)->Listen(tunnel::Tunnel()); st) return *l;
  }
  ADD_FAILURE() << "no free port";
  return nullptr;
}

std::uint16_t PortOf(const std::string& addr) {
  return static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
}

using kt::Socks5Association;
using kt::Socks5Udp;
using kt::TxtQuery;

class TuicEndToEnd : public ::testing::Test {
 protected:
  // The tunnel is one object for the whole process, so its mode, rules and state are set once for
  // the suite. There are no rules: each listener entry names its own proxy.
  static void SetUpTestSuite() {
    auto direct = adapter::NewProxy(outbound::NewDirect());
    tunnel::SetMode(tunnel::TunnelMode::Rule);
    tunnel::UpdateProxies({{"DIRECT", direct}, {"GLOBAL", direct}}, {});
    tunnel::UpdateRules({}, {}, {});
    tunnel::OnRunning();
    // Admits every IPv4 source, which covers the loopback clients used here.
    inbound::SetAllowedIPs({netip::Prefix::Parse("0.0.0.0/0").value()});
    if (std::getenv("TUIC_TEST_DEBUG")) log::SetLevel(log::LogLevel::Debug);
  }
  static void TearDownTestSuite() {
    inbound::SetAllowedIPs({});
    tunnel::UpdateProxies({}, {});
    tunnel::OnSuspend();
  }

  void SetUp() override {
    REQUIRE_PROGRAMS("nginx", "dnsmasq", "curl");
    ASSERT_TRUE(nginx.Start(page_size()));
    // Eleven strings of 230 bytes: an answer of about 2,600 bytes.
    std::string txt = "--txt-record=big.test";
    // One TXT string holds at most 255 bytes, so the size has to come from several. The text alone
    // is 11 × 230 = 2,530 bytes, already above the 2,500 that the tests ask for.
    for (int i = 0; i < 11; ++i) txt += ",\"" + std::string(230, static_cast<char>('a' + i)) + "\"";
    dnsmasq = StartPeerOnFreePort(
        [txt](std::uint16_t p) {
          // With -k dnsmasq stays in the foreground, so the process started is the one that
          // serves. The EDNS limit of 4096 leaves room for the large answer in one UDP packet.
          return std::vector<std::string>{"dnsmasq", "-k", "--conf-file=/dev/null", "--pid-file=", "-p",
                                          std::to_string(p), "--listen-address=127.0.0.1", "--bind-interfaces",
                                          "--no-resolv", "--no-hosts", "--edns-packet-max=4096",
                                          "--address=/small.test/10.1.2.3", txt};
        },
        kt::Proto::UDP, dns_port, true);
    ASSERT_TRUE(dnsmasq);
    // Users and a token together let version 5 and version 4 clients use the same port.
    nlohmann::json server = {{"type", "tuic"},
                             {"name", "tuic-in"},
                             {"listen", "127.0.0.1"},
                             {"proxy", "DIRECT"},
                             {"users", {{kUser, kPassword}}},
                             {"token", {kToken}},
                             {"certificate", kt::QuicTestPki().leaf.cert_pem},
                             {"private-key", kt::QuicTestPki().leaf.key_pem}};
    server_ = ListenEntry(server);
    ASSERT_TRUE(server_);
    tuic_port = PortOf(server_->Address());
  }

  // Runs even when SetUp stopped early, hence the null checks. The client side closes before the
  // server it dials, and the new proxy table drops "tuic-out".
  void TearDown() override {
    if (mixed_) (void)mixed_->Close();
    if (server_) (void)server_->Close();
    tunnel::UpdateProxies({{"DIRECT", adapter::NewProxy(outbound::NewDirect())}}, {});
  }

  // Called from SetUp, when the object is fully built, so the override in a derived fixture takes
  // effect; in the constructor it would not.
  virtual std::size_t page_size() const { return 200000; }

  // The outbound with extra keys, and a mixed listener that uses it.
  void Client(nlohmann::json extra) {
    nlohmann::json out = {{"name", "tuic-out"},
                          {"type", "tuic"},
                          {"server", "localhost"},
                          {"ip", "127.0.0.1"},
                          {"port", tuic_port},
                          {"fingerprint", ca::CalculateFingerprint(kt::QuicTestPki().leaf.cert_der)}};
    // The extra keys are merged first, because the test for a token below decides which
    // credentials the outbound gets. They may also replace the values above.
    for (auto& [k, v] : extra.items()) out[k] = v;
    if (!out.contains("token")) {
      out["uuid"] = kUser;
      out["password"] = kPassword;
    }
    auto doc = structure::ParseYAML(out.dump());
    ASSERT_TRUE(doc);
    auto p = adapter::ParseProxy(*doc);
    ASSERT_TRUE(p) << p.error().text();
    auto direct = adapter::NewProxy(outbound::NewDirect());
    // The outbound is registered before the mixed listener that names it is opened. A second call
    // in one test replaces both, while the TUIC server keeps running.
    tunnel::UpdateProxies({{"DIRECT", direct}, {"GLOBAL", direct}, {"tuic-out", *p}}, {});
    if (mixed_) (void)mixed_->Close();
    mixed_ = ListenEntry({{"type", "mixed"}, {"name", "mixed-in"}, {"listen", "127.0.0.1"}, {"udp", true},
                          {"proxy", "tuic-out"}});
    ASSERT_TRUE(mixed_);
    mixed_port = PortOf(mixed_->Address());
  }

  // curl through the mixed port, the body to a file; whether it is the page.
  std::string Curl(bool socks) {
    const auto file = dir.file("body");
    // The flag picks which side of the mixed port is used: SOCKS5 with the host name passed on, or
    // a plain HTTP proxy.
    auto r = kt::Run({"curl", "-sS", "--max-time", "120", "--noproxy", "", "-o", file,
                      socks ? "--socks5-hostname" : "-x",
                      fmt::format("{}127.0.0.1:{}", socks ? "" : "http://", mixed_port),
                      fmt::format("http://127.0.0.1:{}/index.html", nginx.port)});
    if (!r.ok()) return "curl: " + r.output;
    std::ifstream in(file, std::ios::binary | std::ios::ate);
    // The file is opened at its end, so the position is its size. A missing file gives -1, which
    // is raised to 0 and ends as a size mismatch instead of a huge allocation.
    std::string body(static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0)), '\0');
    in.seekg(0);
    in.read(body.data(), static_cast<std::streamsize>(body.size()));
    if (body.size() != nginx.page.size()) return fmt::format("{} of {} bytes", body.size(), nginx.page.size());
    return body == nginx.page ? "same" : "differs";
  }

  // The TXT answer's size through SOCKS5 UDP (0: none).
  std::size_t Dig(const std::string& name = "big.test", std::uint8_t type = 16) {
    std::string why;
    auto answer = Socks5Udp(mixed_port, dns_port, TxtQuery(name, 0x4242, type), why);
    EXPECT_EQ(why, "");
    // The length is checked first: a DNS header has 12 bytes, and the reads below rely on them.
    // Both ID bytes are 0x42 because the query was sent with ID 0x4242.
    if (answer.size() < 12 || answer[0] != 0x42 || answer[1] != 0x42) {
      ADD_FAILURE() << "not our answer: " << answer.size() << " bytes";
      return 0;
    }
    // Bytes 6 and 7 are the answer count, high byte first, so 0 and 1 give 1. Without this check,
    // a reply that carries no record could pass for an answer.
    if (((answer[6] << 8) | answer[7]) != 1) {
      ADD_FAILURE() << "answer of " << answer.size() << " bytes, flags " << int(answer[2]) << " " << int(answer[3])
                    << ", " << ((answer[6] << 8) | answer[7]) << " records";
      return 0;
    }
    return answer.size();
  }

  // Members are destroyed in reverse order: the listeners go first, then dnsmasq and nginx, and
  // the directory last.
  TempDir dir;
  Nginx nginx;
  std::unique_ptr<kt::Peer> dnsmasq;
  std::uint16_t dns_port = 0, tuic_port = 0, mixed_port = 0;
  std::shared_ptr<constant::InboundListener> server_, mixed_;
};

TEST_F(TuicEndToEnd, CurlAndFragmentedDnsInBothRelayModes) {
  // The large answer exceeds the 1,400-byte cap that New sets, so native mode has to split it into
  // several datagrams, while quic mode carries it on a stream.
  for (const char* mode : {"native", "quic"}) {
    SCOPED_TRACE(mode);
    // reduce-rtt dials early; without a ticket that is a full handshake.
    Client({{"udp-relay-mode", mode}, {"reduce-rtt", std::string(mode) == "quic"}, {"congestion-controller", "bbr"}});
    EXPECT_EQ(Curl(true), "same");
    EXPECT_EQ(Curl(false), "same");
    EXPECT_GT(Dig(), 2500u);
    // The server's UDP session to dnsmasq carries the listener's name and
    // the user the datagrams came from.
    std::vector<std::string> seen;
    statistic::DefaultManager()->Range([&](const statistic::TrackerPtr& t) {
      // A tracker may have no info or no metadata; such entries are passed over, and returning
      // true goes on to the next.
      const auto info = t->Info();
      const auto& m = info ? info->Metadata : nullptr;
      if (m && m->Type == constant::Type::Tuic && m->NetWork == constant::NetWork::UDP)
        seen.push_back(m->InName + " " + m->InUser);
      return true;
    });
    // Looks for one matching entry and not for an exact list, since other sessions may be tracked
    // too. The user is the UUID text, not the password.
    EXPECT_NE(std::find(seen.begin(), seen.end(), std::string("tuic-in ") + kUser), seen.end())
        << ::testing::PrintToString(seen);
  }
}

// A flood of 1,170-byte datagrams into the mixed port, whose reader's
// thread also runs the outbound's connection: datagrams keep reaching their
// destination while the flood lasts (the reader leaves the connection its
// turns), and the road answers a DNS query right after. The sender stops
// once 2,000 have arrived, or at its bound.
TEST_F(TuicEndToEnd, AFloodIntoTheMixedPortKeepsLeavingWhileItLasts) {
  Client({{"udp-relay-mode", "native"}});
  const int sink = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  ASSERT_EQ(::bind(sink, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  // The bind used port 0, so the chosen port is read back into the same structure; the flood's
  // destination is taken from it.
  ASSERT_EQ(::getsockname(sink, reinterpret_cast<sockaddr*>(&at), &len), 0);
  // Wakes the counter every 100 ms even when nothing arrives, so that it sees the stop flag and
  // the join below cannot hang.
  timeval tv{0, 100'000};
  ::setsockopt(sink, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::atomic<int> got{0};
  std::atomic<bool> stop{false};
  std::thread counter([&] {
    // Larger than the payload, so a datagram of another size shows its own length and is not
    // counted as 1,170 bytes.
    std::uint8_t buf[2048];
    while (!stop.load())
      if (::recv(sink, buf, sizeof buf, 0) == 1170) got.fetch_add(1);
  });
  Socks5Association a;
  ASSERT_EQ(a.Open(mixed_port), "");
  auto d = Socks5Association::To(ntohs(at.sin_port), std::vector<std::uint8_t>(1170, 'f'));
  constexpr int kWant = 2000;
  constexpr std::size_t kMaxSent = 1'000'000;
  constexpr unsigned kBatch = 32;
  // All 32 messages share this one buffer, which works because sending only reads it.
  iovec iov{d.data(), d.size()};
  std::array<mmsghdr, kBatch> msgs{};
  for (auto& m : msgs) {
    m.msg_hdr.msg_name = &a.relay;
    m.msg_hdr.msg_namelen = sizeof a.relay;
    m.msg_hdr.msg_iov = &iov;
    m.msg_hdr.msg_iovlen = 1;
  }
  std::size_t sent = 0;
  // Ends at the wanted count or at the bound, which is 31,250 full batches. The call may take
  // fewer messages than offered, so the sum uses its return value.
  while (got.load() < kWant && sent < kMaxSent) {
    const int n = ::sendmmsg(a.udp, msgs.data(), kBatch, 0);
    if (n < 0) break;
    sent += static_cast<std::size_t>(n);
  }
  // Read before the counter is stopped, so datagrams that drain from the queues later do not count
  // as arrived during the flood.
  const int during = got.load();
  stop = true;
  // The thread uses the socket and this function's locals, so it has to end before the socket is
  // closed.
  counter.join();
  ::close(sink);
  EXPECT_GE(during, kWant) << "of " << sent << " sent";
  EXPECT_GT(Dig(), 2500u);
}

TEST_F(TuicEndToEnd, AVersion4ClientOnTheSamePort) {
  Client({{"token", kToken}});
  EXPECT_EQ(Curl(true), "same");
  // Type 1 asks for an address record. The answer is small enough for one datagram, and more than
  // 12 bytes means more than the bare header.
  EXPECT_GT(Dig("small.test", 1), 12u);
  Client({{"token", kToken}, {"fast-open", true}, {"udp-relay-mode", "quic"}});
  EXPECT_EQ(Curl(true), "same");
  // Version 4 has no fragments: a large answer needs a stream per packet.
  EXPECT_GT(Dig(), 2500u);
}

TEST_F(TuicEndToEnd, UdpOverStreamBothVersions) {
  // Each round builds a new outbound and a new mixed listener, so the two stream formats share no
  // client connection.
  for (int v : {1, 2}) {
    SCOPED_TRACE(v);
    Client({{"udp-over-stream", true}, {"udp-over-stream-version", v}});
    EXPECT_GT(Dig(), 2500u);
  }
}

class TuicEndToEndLarge : public TuicEndToEnd {
  // 100 × 2^20 = 104,857,600 bytes. Curl allows 120 seconds, so the transfer has to average more
  // than about 0.83 MiB/s.
  std::size_t page_size() const override { return 100u << 20; }
};

TEST_F(TuicEndToEndLarge, OneHundredMebibytesByteExact) {
  // The environment variable selects the congestion controller, so that several can be measured
  // with one build.
  Client({{"congestion-controller", std::getenv("TUIC_TEST_CC") ? std::getenv("TUIC_TEST_CC") : ""}});
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Curl(true), "same");
  // The time also covers starting curl and comparing the body, so the real transfer rate is
  // somewhat higher than the recorded one.
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Cut to a whole number: 0.8 seconds is recorded as 125.
  RecordProperty("MiBps", static_cast<int>(100 / s));
  std::printf("100 MiB in %.2f s\n", s);
}

}  // namespace
}  // namespace drovane::tuic_listener
