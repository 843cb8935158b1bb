// As a user would run it: curl through a mixed listener whose proxy is our
// Hysteria2 outbound, to our Hysteria2 server (a listeners entry going
// DIRECT), to nginx; DNS through the mixed listener's SOCKS5 UDP, Hysteria2
// and dnsmasq, with answers large enough to be fragmented; plain, with
// Salamander, with Gecko and with port hopping; a wrong password meets the
// masquerade.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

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
#include "tunnel/tunnel.h"

namespace drovane::hysteria2_listener {
namespace {

namespace kt = kalvento::testing;
using namespace std::chrono_literals;
using transport::testing::FreePortBoth;
using transport::testing::Nginx;
using transport::testing::StartPeerOnFreePort;
using transport::testing::TempDir;

// Shared by Server(), which gives it to the user alice, and Client(), which presents it. A test
// that wants a mismatch overrides it on the client side only.
constexpr const char* kPassword = "server-password";

// Opens a listener from a config entry on a free port and returns it, or null after recording a
// test failure. The port is chosen before the listener binds it, so another process can take it in
// between; a failed Listen() therefore gets a new port, up to four tries. An entry that does not
// parse is not retried, since another port would not mend it.
std::shared_ptr<constant::InboundListener> ListenEntry(nlohmann::json entry) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    entry["port"] = FreePortBoth();
    // JSON is also valid YAML, so the dumped entry goes through the parser a user's config file
    // would.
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

// Takes what follows the last colon, so an IPv6 address keeps its own colons out of the number:
// "[::1]:8443" gives 8443.
std::uint16_t PortOf(const std::string& addr) {
  return static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
}

using kt::Socks5Udp;
using kt::TxtQuery;

// The fixture for the whole chain. Call Server() before Client(): the outbound copies hy2_port,
// which Server() sets. Each may be called again within a test, and the new listener then replaces
// the old one on a newly picked port.
class Hysteria2EndToEnd : public ::testing::Test {
 protected:
  // The tunnel's mode, proxies and rules are shared by the whole process, so they are set once per
  // suite and the per-test helpers only exchange the proxies. No rules are needed, because each
  // listener entry names its proxy itself.
  static void SetUpTestSuite() {
    auto direct = adapter::NewProxy(outbound::NewDirect());
    tunnel::SetMode(tunnel::TunnelMode::Rule);
    tunnel::UpdateProxies({{"DIRECT", direct}, {"GLOBAL", direct}}, {});
    tunnel::UpdateRules({}, {}, {});
    tunnel::OnRunning();
    inbound::SetAllowedIPs({netip::Prefix::Parse("0.0.0.0/0").value()});
  }
  static void TearDownTestSuite() {
    inbound::SetAllowedIPs({});
    tunnel::UpdateProxies({}, {});
    tunnel::OnSuspend();
  }

  // Starts the two upstreams, nginx for TCP and dnsmasq for UDP. The proxy listeners are left to
  // Server() and Client(), since each test wants other settings.
  void SetUp() override {
    REQUIRE_PROGRAMS("nginx", "dnsmasq", "curl");
    ASSERT_TRUE(nginx.Start(200000));
    std::string txt = "--txt-record=big.test";
    // Eleven strings of 230 letters, 'a' to 'k', make 2530 bytes of text in one TXT record. A
    // single DNS string holds at most 255 bytes, hence the many strings.
    for (int i = 0; i < 11; ++i) txt += ",\"" + std::string(230, static_cast<char>('a' + i)) + "\"";
    dnsmasq = StartPeerOnFreePort(
        [txt](std::uint16_t p) {
          // The empty configuration, --no-resolv and --no-hosts keep the machine's own DNS setup
          // out of the answers. The larger EDNS limit lets the big record leave in one UDP answer
          // instead of being truncated.
          return std::vector<std::string>{"dnsmasq", "-k", "--conf-file=/dev/null", "--pid-file=", "-p",
                                          std::to_string(p), "--listen-address=127.0.0.1", "--bind-interfaces",
                                          "--no-resolv", "--no-hosts", "--edns-packet-max=4096",
                                          "--address=/small.test/10.1.2.3", txt};
        },
        kt::Proto::UDP, dns_port, true);
    ASSERT_TRUE(dnsmasq);
  }

  // Starts the Hysteria2 server, replacing one from an earlier call. Keys in extra are added to
  // the defaults or override them.
  void Server(nlohmann::json extra) {
    nlohmann::json server = {{"type", "hysteria2"},
                             {"name", "hy2-in"},
                             {"listen", "127.0.0.1"},
                             {"proxy", "DIRECT"},
                             {"users", {{"alice", kPassword}}},
                             {"certificate", kt::QuicTestPki().leaf.cert_pem},
                             {"private-key", kt::QuicTestPki().leaf.key_pem}};
    for (auto& [k, v] : extra.items()) server[k] = v;
    if (server_) (void)server_->Close();
    server_ = ListenEntry(server);
    ASSERT_TRUE(server_);
    // The port was picked inside ListenEntry(), so it is read back from the listener. Client() and
    // Visit() use it from here.
    hy2_port = PortOf(server_->Address());
  }

  // Either listener may be null here: the masquerade tests never call Client(), and SetUp() can
  // end before a server exists. Exchanging the proxies afterwards takes hy2-out out of the tunnel,
  // so the next test does not start with an outbound to a closed server.
  void TearDown() override {
    if (mixed_) (void)mixed_->Close();
    if (server_) (void)server_->Close();
    tunnel::UpdateProxies({{"DIRECT", adapter::NewProxy(outbound::NewDirect())}}, {});
  }

  // The outbound with extra keys, and a mixed listener that uses it.
  void Client(nlohmann::json extra) {
    // The test certificate is pinned by its fingerprint, which is taken over the DER form of the
    // same leaf that Server() presents as PEM.
    nlohmann::json out = {{"name", "hy2-out"},
                          {"type", "hysteria2"},
                          {"server", "127.0.0.1"},
                          {"sni", "localhost"},
                          {"port", hy2_port},
                          {"password", kPassword},
                          {"fingerprint", ca::CalculateFingerprint(kt::QuicTestPki().leaf.cert_der)}};
    // Overrides come last, so a test can swap the password, or set port to 0 and give a ports list
    // instead.
    for (auto& [k, v] : extra.items()) out[k] = v;
    auto doc = structure::ParseYAML(out.dump());
    ASSERT_TRUE(doc);
    auto p = adapter::ParseProxy(*doc);
    ASSERT_TRUE(p) << p.error().text();
    auto direct = adapter::NewProxy(outbound::NewDirect());
    // The direct proxies are passed again along with the new outbound, as the call takes the table
    // as a whole. It comes before the mixed listener opens, because that listener's entry refers
    // to hy2-out by name.
    tunnel::UpdateProxies({{"DIRECT", direct}, {"GLOBAL", direct}, {"hy2-out", *p}}, {});
    if (mixed_) (void)mixed_->Close();
    // UDP is switched on for Dig(), which sends its query through this listener's SOCKS5 side.
    mixed_ = ListenEntry({{"type", "mixed"}, {"name", "mixed-in"}, {"listen", "127.0.0.1"}, {"udp", true},
                          {"proxy", "hy2-out"}});
    ASSERT_TRUE(mixed_);
    mixed_port = PortOf(mixed_->Address());
  }

  // Fetches nginx's page through the mixed listener, by SOCKS5 or as an HTTP proxy, and returns
  // "same" only if every byte matches. Any other result says what went wrong, so a failed
  // expectation prints the reason.
  std::string Curl(bool socks) {
    const auto file = dir.file("body");
    auto r = kt::Run({"curl", "-sS", "--max-time", "60", "--noproxy", "", "-o", file,
                      socks ? "--socks5-hostname" : "-x",
                      fmt::format("{}127.0.0.1:{}", socks ? "" : "http://", mixed_port),
                      fmt::format("http://127.0.0.1:{}/index.html", nginx.port)});
    // Returns before the file is read, so a body left by an earlier successful run is not mistaken
    // for this one's.
    if (!r.ok()) return "curl: " + r.output;
    std::ifstream in(file, std::ios::binary | std::ios::ate);
    // The file is opened at its end, so tellg() gives its size. It gives -1 if the file could not
    // be opened, which is clamped to 0 and then reported as "0 of N bytes".
    std::string body(static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0)), '\0');
    in.seekg(0);
    in.read(body.data(), static_cast<std::streamsize>(body.size()));
    // Without -f, curl also exits with success on an HTTP error page, so the comparison with the
    // page is what catches one.
    if (body.size() != nginx.page.size()) return fmt::format("{} of {} bytes", body.size(), nginx.page.size());
    return body == nginx.page ? "same" : "differs";
  }

  // Sends one DNS query through the mixed listener and returns the size of the answer, or 0 after
  // recording a failure. Type 16 is TXT and type 1 is A.
  std::size_t Dig(const std::string& name = "big.test", std::uint8_t type = 16) {
    std::string why;
    auto answer = Socks5Udp(mixed_port, dns_port, TxtQuery(name, 0x4242, type), why);
    EXPECT_EQ(why, "");
    // A DNS header is 12 bytes and starts with the query's ID, here 0x4242. The length check comes
    // first, so the bytes read below exist.
    if (answer.size() < 12 || answer[0] != 0x42 || answer[1] != 0x42) {
      ADD_FAILURE() << "not our answer: " << answer.size() << " bytes";
      return 0;
    }
    // Bytes 6 and 7 hold the number of answer records, high byte first. The big TXT record counts
    // as one, however many strings it has.
    if (((answer[6] << 8) | answer[7]) != 1) {
      ADD_FAILURE() << "answer of " << answer.size() << " bytes, " << ((answer[6] << 8) | answer[7]) << " records";
      return 0;
    }
    return answer.size();
  }

  // Members are destroyed in reverse order, so the directory, declared first, goes last, after the
  // listeners and the upstream processes.
  TempDir dir;
  Nginx nginx;
  std::unique_ptr<kt::Peer> dnsmasq;
  std::uint16_t dns_port = 0, hy2_port = 0, mixed_port = 0;
  std::shared_ptr<constant::InboundListener> server_, mixed_;
};

TEST_F(Hysteria2EndToEnd, CurlAndFragmentedDnsPlainSalamanderGeckoAndHopping) {
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    if (i == 3) {
      // Gecko's frames through the hopping sockets, each larger than any
      // QUIC datagram.
      const nlohmann::json obfs = {{"obfs", "gecko"}, {"obfs-password", "obfs-secret"},
                                   {"obfs-min-packet-size", 1600}, {"obfs-max-packet-size", 2048}};
      Server(obfs);
      nlohmann::json c = obfs;
      c.update({{"port", 0}, {"ports", fmt::format("{},{}", hy2_port, hy2_port)}, {"hop-interval", "5"}});
      Client(c);
    } else if (i == 1) {
      Server({{"obfs", "salamander"}, {"obfs-password", "obfs-secret"}, {"up", "200 Mbps"}, {"down", "200 Mbps"}});
      Client({{"obfs", "salamander"}, {"obfs-password", "obfs-secret"}, {"up", "100 Mbps"}, {"down", "100 Mbps"}});
    } else if (i == 2) {
      // Hopping over the one port the server has, listed twice: a fresh
      // socket every hop, same server.
      Server({});
      Client({{"port", 0}, {"ports", fmt::format("{},{}", hy2_port, hy2_port)}, {"hop-interval", "5"}});
    } else {
      Server({});
      Client({});
    }
    EXPECT_EQ(Curl(true), "same");
    EXPECT_EQ(Curl(false), "same");
    // The text of the record alone is 2530 bytes, so an answer above 2500 bytes has come through
    // with all its fragments put together.
    EXPECT_GT(Dig(), 2500u);
    // More than 12 bytes means that something follows the header: a small answer still works
    // beside the fragmented one.
    EXPECT_GT(Dig("small.test", 1), 12u);
  }
}

// Client() still succeeds, as parsing the outbound and opening the mixed listener do not depend on
// the password. The refusal shows only when curl sends traffic.
TEST_F(Hysteria2EndToEnd, AWrongPasswordGetsNoProxy) {
  Server({});
  Client({{"password", "not-the-password"}});
  EXPECT_NE(Curl(true), "same");
}

// What ngtcp2's HTTP/3 client, a visitor without the password, sees: the
// reverse proxy's nginx (also for a wrong authentication), 502 once nginx
// is gone, the file masquerade's files, 404 without a masquerade.
class Hysteria2Masquerade : public Hysteria2EndToEnd {
 protected:
  struct Seen {
    // Stays 0 if the client logged no status, for example when the connection failed.
    int status = 0;
    std::string body, output;
  };
  // One request; the body as saved by the client.
  Seen Visit(const std::string& method, const std::string& authority, const std::string& path) {
    // Each visit saves into its own directory, dl-1, dl-2 and so on, so a body from an earlier
    // visit cannot pass for this one's.
    const auto out = dir.path / ("dl-" + std::to_string(++visits));
    std::filesystem::create_directories(out);
    std::vector<std::string> argv = {"gtlsclient", "--exit-on-all-streams-close", "--timeout=10s", "--no-quic-dump",
                                     "--no-http-dump", "--download", out.string(), "-m", method, "127.0.0.1",
                                     std::to_string(hy2_port), fmt::format("https://{}{}", authority, path)};
    if (method == "POST") {
      dir.write("post-body", "x");
      // Inserted right after the program's name, because options have to precede the positional
      // host, port and URL.
      argv.insert(argv.begin() + 1, {"-d", dir.file("post-body")});
    }
    auto r = kt::Run(argv);
    Seen seen;
    seen.output = r.output;
    // The client logs each field it receives: ":status: 200".
    const auto at = r.output.find(":status: ");
    // The searched text is 9 characters long, so the number starts at at + 9; atoi stops at the
    // first character that is not a digit.
    if (at != std::string::npos) seen.status = std::atoi(r.output.c_str() + at + 9);
    // The client names the saved file after the last part of the path: "/index.html" is read back
    // as index.html. If nothing was saved, the body stays empty.
    const auto name = path.substr(path.rfind('/') + 1);
    std::ifstream in(out / (name.empty() ? "index.html" : name), std::ios::binary);
    seen.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return seen;
  }
  int visits = 0;
};

TEST_F(Hysteria2Masquerade, Ngtcp2ClientSeesTheReverseProxyFilesOr404) {
  REQUIRE_PROGRAMS("gtlsclient");
  Server({{"masquerade", fmt::format("http://127.0.0.1:{}", nginx.port)}});
  auto seen = Visit("GET", "visitor.example", "/index.html");
  EXPECT_EQ(seen.status, 200) << seen.output;
  EXPECT_TRUE(seen.body == nginx.page) << seen.body.size() << " bytes";
  // A failed authentication meets the same web server.
  seen = Visit("POST", "hysteria", "/auth");
  // nginx has no /auth file, so the 404 is its own. The name in the body shows that the page came
  // from upstream and was not made by the Hysteria2 server.
  EXPECT_EQ(seen.status, 404) << seen.output;
  EXPECT_NE(seen.body.find("nginx"), std::string::npos) << seen.body;
  // The proxy goes nowhere but the upstream, whatever the visitor names.
  seen = Visit("GET", fmt::format("127.0.0.1:{}", dns_port), "/index.html");
  // The authority names dnsmasq's port, yet the body is still nginx's page.
  EXPECT_TRUE(seen.body == nginx.page) << seen.output;
  nginx.peer->Stop();
  seen = Visit("GET", "visitor.example", "/index.html");
  EXPECT_EQ(seen.status, 502) << seen.output;
  EXPECT_EQ(seen.body, "");

  std::filesystem::create_directories(dir.path / "site");
  dir.write("site/page.txt", "from the file masquerade");
  Server({{"masquerade", "file://" + dir.file("site")}});
  seen = Visit("GET", "visitor.example", "/page.txt");
  EXPECT_EQ(seen.status, 200) << seen.output;
  EXPECT_EQ(seen.body, "from the file masquerade");

  Server({});
  seen = Visit("GET", "visitor.example", "/index.html");
  EXPECT_EQ(seen.status, 404) << seen.output;
}

// Client certificates made by openssl, presented by our outbound, judged
// by the server's policy: curl goes through or the dial fails.
TEST_F(Hysteria2EndToEnd, ClientCertificatePolicies) {
  REQUIRE_PROGRAMS("openssl");
  const std::string d = dir.path.string();
  // Goes to the signing step as its extension file, marking the certificates as meant for TLS
  // clients.
  dir.write("client.ext", "extendedKeyUsage=clientAuth\n");
  for (const std::string ca : {"ca1", "ca2"}) {
    // The order matters: a self-signed authority, then a client key with its signing request, then
    // the authority's signature on that request, which reads the files of the first two steps.
    const std::vector<std::vector<std::string>> steps = {
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         d + "/" + ca + ".key", "-out", d + "/" + ca + ".pem", "-days", "2", "-subj", "/CN=" + ca},
        {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         d + "/" + ca + "-client.key", "-out", d + "/" + ca + "-client.csr", "-subj", "/CN=client of " + ca},
        {"openssl", "x509", "-req", "-in", d + "/" + ca + "-client.csr", "-CA", d + "/" + ca + ".pem", "-CAkey",
         d + "/" + ca + ".key", "-CAcreateserial", "-out", d + "/" + ca + "-client.pem", "-days", "2", "-extfile",
         d + "/client.ext"},
    };
    for (const auto& argv : steps) {
      auto r = kt::Run(argv);
      ASSERT_TRUE(r.ok()) << r.output;
    }
  }
  // As PEM text: paths must lie under the home directory.
  auto Read = [&](const std::string& name) {
    std::ifstream in(dir.file(name));
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  // kTrusted is signed by ca1, the only authority the server is given. kOther is just as well
  // formed but signed by ca2, so only a policy that verifies can tell them apart.
  enum Presented { kNone, kTrusted, kOther };
  struct Row {
    std::string policy;
    Presented cert;
    bool ok;
  } rows[] = {{"require-and-verify", kTrusted, true}, {"require-and-verify", kOther, false},
              {"require-and-verify", kNone, false},   {"verify-if-given", kNone, true},
              {"verify-if-given", kOther, false},     {"require-any", kOther, true},
              {"require-any", kNone, false},          {"request", kNone, true},
              {"", kNone, false}};  // authorities alone: required and verified
  for (const auto& row : rows) {
    SCOPED_TRACE(row.policy + " " + std::to_string(row.cert));
    nlohmann::json server = {{"client-auth-cert", Read("ca1.pem")}};
    // For the last row the key is left out altogether, which tests the default policy.
    if (!row.policy.empty()) server["client-auth-type"] = row.policy;
    Server(server);
    nlohmann::json client = nlohmann::json::object();
    if (row.cert != kNone) {
      const std::string who = row.cert == kTrusted ? "ca1" : "ca2";
      client = {{"certificate", Read(who + "-client.pem")}, {"private-key", Read(who + "-client.key")}};
    }
    Client(client);
    if (row.ok) EXPECT_EQ(Curl(true), "same");
    else EXPECT_NE(Curl(true), "same");
  }
}

}  // namespace
}  // namespace drovane::hysteria2_listener
