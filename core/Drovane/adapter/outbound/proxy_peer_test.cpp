// The "http" and "socks5" kinds against real proxies on loopback: tinyproxy
// and squid with Basic auth, squid behind stunnel's TLS, microsocks with a
// password, danted with UDP ASSOCIATE (and with a system user when the
// test may make one), and an http proxy reached through a socks5 one.

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "adapter/adapter.h"
#include "adapter/parser.h"
#include "common/async/io_pool.h"
#include "common/structure/value.h"
#include "constant/metadata.h"
#include "testing/task.h"
#include "transport/internal/peers_testutil.h"

namespace drovane::outbound {
namespace {

using namespace transport::testing;
namespace kt = kalvento::testing;
using kalvento::testing::RunOn;
using structure::Value;
using Entry = std::map<std::string, std::string>;

// The destination is an address and not a name, so neither the client nor the proxy has to resolve
// anything.
std::shared_ptr<constant::Metadata> PeerTarget(std::uint16_t port, constant::NetWork net = constant::NetWork::TCP) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = net;
  m->DstIP = netip::Addr::MustParse("127.0.0.1");
  m->DstPort = port;
  return m;
}

// A configuration entry of text values (weak typing reads the numbers); "true" is a flag.
Result<std::shared_ptr<constant::Proxy>> ParseEntry(const Entry& entry, const std::vector<adapter::ProxyOption>& opts = {}) {
  std::vector<std::pair<std::string, Value>> kv;
  // The test is on the value alone, not on the key: a user name or password spelt "true" would
  // become a flag too.
  for (const auto& [k, v] : entry) kv.emplace_back(k, v == "true" ? Value::Bool(true) : Value::String(v));
  return adapter::ParseProxy(Value::TextMap(std::move(kv)), opts);
}

// A query for peer.test, type A, id 0x4242.
std::vector<std::uint8_t> PeerDnsQuery() {
  // The 12-byte header: the id, flags 0x0100 (recursion desired), one question, and no answer,
  // authority or additional records.
  std::vector<std::uint8_t> q{0x42, 0x42, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  // Each label goes in behind its length, so the name becomes 4 "peer" 4 "test", 10 bytes.
  for (std::string_view label : {"peer", "test"}) {
    q.push_back(static_cast<std::uint8_t>(label.size()));
    q.insert(q.end(), label.begin(), label.end());
  }
  // The zero-length root label ends the name; type 1 (A) and class 1 (IN) follow. The whole query
  // is 12 + 10 + 5 = 27 bytes.
  q.insert(q.end(), {0, 0, 1, 0, 1});
  return q;
}

// Gives each test its own page server, directory and executor. The helpers below each start one
// program and return its Peer, which the tests keep in a local variable; locals go at the end of
// the test body, so the proxies are gone before the fixture's nginx and the directory holding
// their files.
class ProxyPeer : public ::testing::Test {
 protected:
  // The directory is opened to other accounts because a server started as root may give root up
  // and still need the files in it.
  void SetUp() override {
    REQUIRE_PROGRAMS("nginx");
    ASSERT_TRUE(nginx.Start(150000));
    ::chmod(dir.path.c_str(), 0755);
  }

  // The page through proxy, or the error text.
  std::string Fetch(const Result<std::shared_ptr<constant::Proxy>>& parsed) {
    // Failures come back as text in place of the page, so one string comparison covers both
    // outcomes. The "parse: " prefix tells a refused entry from a failed dial, whose text is
    // returned bare and can be compared exactly.
    if (!parsed) return "parse: " + parsed.error().text();
    const auto& proxy = *parsed;
    // RunOn hands back the coroutine's result, so the locals captured by reference are still alive
    // while it runs.
    return RunOn(ex, [&]() -> Task<std::string> {
      auto c = co_await proxy->DialContext(Context::Background(), PeerTarget(nginx.port));
      if (!c) co_return c.error().text();
      auto resp = co_await HttpGet(**c, "127.0.0.1");
      (void)(*c)->Close();
      co_return Body(resp);
    });
  }

  // The DNS answer dnsmasq gives through proxy's UDP, or the error text.
  std::string AskDns(const std::shared_ptr<constant::Proxy>& proxy, std::uint16_t dns_port) {
    return RunOn(ex, [&]() -> Task<std::string> {
      auto pc = co_await proxy->ListenPacketContext(Context::Background(), PeerTarget(dns_port, constant::NetWork::UDP));
      if (!pc) co_return "listen: " + pc.error().text();
      const auto dns = std::make_shared<netip::UDPAddr>(netip::Addr::MustParse("127.0.0.1"), dns_port);
      const auto q = PeerDnsQuery();
      std::vector<std::uint8_t> in(2048);
      std::string out = "no answer";
      // A datagram may be lost, so a failed read sends the query again: five tries of up to 3
      // seconds each, about 15 seconds at worst. A failed write ends the loop at once.
      for (int attempt = 0; attempt < 5; ++attempt) {
        auto w = co_await (*pc)->WriteTo(q, dns);
        EXPECT_EQ(w.n, q.size()) << "the payload's length, not the datagram's";
        if (w.err) {
          out = "write: " + w.err.text();
          break;
        }
        (void)(*pc)->SetReadDeadline(net::Clock::now() + std::chrono::seconds(3));
        // The deadline is a point in time and not a duration, which is why it is set anew before
        // each read.
        auto r = co_await (*pc)->ReadFrom(in);
        if (r.err) {
          out = "read: " + r.err.text();
          // The read error stays in out, so it is what the caller gets if the remaining tries fail
          // as well.
          continue;
        }
        // The address reported must be the DNS server's own, as carried in the relay's header, and
        // not the address of the relay that delivered the datagram.
        EXPECT_EQ(r.addr->String(), dns->String());
        const std::vector<std::uint8_t> ip{10, 9, 8, 7};
        // A reply counts when it is at least a header long, repeats the query's id and has the
        // four address bytes somewhere in it. The search stops at r.n, because the rest of the
        // 2048-byte buffer is not part of the reply.
        const bool has = r.n >= 12 && in[0] == 0x42 && in[1] == 0x42 &&
                         std::search(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(r.n), ip.begin(),
                                     ip.end()) != in.begin() + static_cast<std::ptrdiff_t>(r.n);
        out = has ? "10.9.8.7" : "a reply without the answer";
        // Any datagram that arrives ends the loop, even one without the answer; only silence and
        // read errors are tried again.
        break;
      }
      (void)(*pc)->Close();
      co_return out;
    });
  }

  std::unique_ptr<Peer> Dnsmasq(std::uint16_t& port) {
    return StartPeerOnFreePort(
        [](std::uint16_t p) {
          return std::vector<std::string>{"dnsmasq", "-k", "--conf-file=/dev/null", "--pid-file=", "-p",
                                          std::to_string(p), "--listen-address=127.0.0.1", "--bind-interfaces",
                                          "--no-resolv", "--no-hosts", "--address=/peer.test/10.9.8.7"};
        },
        Proto::UDP, port, true);
  }

  // auth is a whole configuration line and goes into the file as it stands. An empty string leaves
  // a blank line, and tinyproxy then asks for no credentials.
  std::unique_ptr<Peer> Tinyproxy(std::uint16_t& port, const std::string& auth) {
    return StartPeerOnFreePort(
        [&](std::uint16_t p) {
          dir.write("tinyproxy.conf", fmt::format("Port {}\nListen 127.0.0.1\nTimeout 60\nAllow 127.0.0.1\n"
                                                  "LogLevel Error\nMaxClients 20\n{}\n",
                                                  p, auth));
          return std::vector<std::string>{"tinyproxy", "-d", "-c", dir.file("tinyproxy.conf")};
        },
        Proto::TCP, port);
  }

  // squid with Basic auth for u1 / p1 from an htpasswd-style file.
  std::unique_ptr<Peer> Squid(std::uint16_t& port) {
    auto pw = kt::Run({"openssl", "passwd", "-apr1", "p1"});
    // EXPECT and not ASSERT here and in Stunnel: ASSERT returns without a value, which a function
    // that returns a Peer cannot do.
    EXPECT_TRUE(pw.ok()) << pw.output;
    // openssl ends its output with a newline, which has to go for the hash to sit on one line with
    // the user name.
    std::string hash = pw.output;
    while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
    // The password helper may run under squid's own account and not the test's, so the file is
    // made readable to everyone.
    dir.write("passwd", "u1:" + hash + "\n");
    ::chmod(dir.file("passwd").c_str(), 0644);
    return StartPeerOnFreePort(
        [&](std::uint16_t p) {
          // squid takes the first http_access line that matches, so the order counts: users who
          // have logged in pass, and the last line turns everyone else away. A shutdown_lifetime
          // of 0 makes squid stop without waiting for open connections.
          dir.write("squid.conf",
                    fmt::format("http_port 127.0.0.1:{0}\npid_filename {1}/squid.pid\ncache_log /dev/stderr\n"
                                "access_log none\ncache deny all\ncache_mem 8 MB\ncoredump_dir {1}\n"
                                "netdb_filename none\nshutdown_lifetime 0 seconds\n"
                                "auth_param basic program /usr/lib/squid/basic_ncsa_auth {1}/passwd\n"
                                "acl authed proxy_auth REQUIRED\nhttp_access allow authed\nhttp_access deny all\n",
                                p, dir.path.string()));
          // -N keeps squid in the foreground as a single process instead of a daemon.
          return std::vector<std::string>{"squid", "-N", "-f", dir.file("squid.conf")};
        },
        Proto::TCP, port);
  }

  std::unique_ptr<Peer> Microsocks(std::uint16_t& port) {
    return StartPeerOnFreePort(
        [](std::uint16_t p) {
          // microsocks takes its settings from the command line, so no file is written; s1 with
          // sp1 is its one account.
          return std::vector<std::string>{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(p),
                                          "-u",         "s1",        "-P", "sp1"};
        },
        Proto::TCP, port);
  }

  // method becomes the socksmethod line: "none" for no login, "username" for a check against the
  // system's accounts.
  std::unique_ptr<Peer> Danted(std::uint16_t& port, const std::string& method) {
    return StartPeerOnFreePort(
        [&](std::uint16_t p) {
          // Doubled braces are fmt's way of writing a literal one. The client rule admits the TCP
          // connection and the socks rule the request made over it. udpreply is listed beside
          // udpassociate because danted treats the datagrams coming back as a command of their own
          // and would block them otherwise.
          dir.write("danted.conf",
                    fmt::format("logoutput: stderr\ninternal: 127.0.0.1 port = {}\nexternal: 127.0.0.1\n"
                                "socksmethod: {}\nclientmethod: none\nuser.privileged: root\n"
                                "user.unprivileged: nobody\nclient pass {{ from: 127.0.0.0/8 to: 0.0.0.0/0 }}\n"
                                "socks pass {{ from: 127.0.0.0/8 to: 0.0.0.0/0 command: bind connect udpassociate "
                                "udpreply }}\n",
                                p, method));
          return std::vector<std::string>{"danted", "-f", dir.file("danted.conf")};
        },
        Proto::TCP, port);
  }

  // stunnel with a fresh self-signed certificate in front of backend; pin
  // is set to the certificate's SHA-256 fingerprint.
  std::unique_ptr<Peer> Stunnel(std::uint16_t backend, std::uint16_t& port, std::string& pin) {
    auto cert = kt::Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                         "-nodes", "-keyout", dir.file("key.pem"), "-out", dir.file("cert.pem"), "-days", "2", "-subj",
                         "/CN=peer.test", "-addext", "subjectAltName=DNS:peer.test,IP:127.0.0.1"});
    EXPECT_TRUE(cert.ok()) << cert.output;
    auto fp = kt::Run({"openssl", "x509", "-in", dir.file("cert.pem"), "-noout", "-fingerprint", "-sha256"});
    EXPECT_TRUE(fp.ok()) << fp.output;
    // openssl prints a label, an equals sign and the digest in hex pairs with colons; the part
    // behind the sign is kept, colons included. Without a sign, find gives npos, adding 1 wraps to
    // 0, and the whole output is kept.
    pin = fp.output.substr(fp.output.find('=') + 1);
    while (!pin.empty() && (pin.back() == '\n' || pin.back() == '\r')) pin.pop_back();
    return StartPeerOnFreePort(
        [&](std::uint16_t p) {
          // stunnel ends TLS on the accept port and speaks plainly to backend, which must already
          // have its port when this is written. The empty pid value means that no pid file is
          // made.
          dir.write("stunnel.conf", fmt::format("foreground = yes\npid =\noutput = /dev/stderr\n[proxy]\n"
                                                "accept = 127.0.0.1:{}\nconnect = 127.0.0.1:{}\n"
                                                "cert = {}\nkey = {}\n",
                                                p, backend, dir.file("cert.pem"), dir.file("key.pem")));
          return std::vector<std::string>{"stunnel4", dir.file("stunnel.conf")};
        },
        Proto::TCP, port);
  }

  ::testing::AssertionResult IsPage(const std::string& got) const {
    if (got == nginx.page) return ::testing::AssertionSuccess();
    // Only the size and the first 200 bytes are shown, so a wrong page does not flood the log.
    return ::testing::AssertionFailure() << "got " << got.size() << " bytes: " << got.substr(0, 200);
  }

  Executor ex = io_pool().next();
  Nginx nginx;
  TempDir dir;
};

Entry HttpEntry(std::uint16_t port, const std::string& user, const std::string& pass) {
  return {{"name", "web"}, {"type", "http"}, {"server", "127.0.0.1"}, {"port", std::to_string(port)},
          {"username", user}, {"password", pass}};
}

Entry SocksEntry(std::uint16_t port, const std::string& user, const std::string& pass) {
  // ParseEntry turns the udp value into a flag, while the port stays text for the parser to read
  // as a number.
  return {{"name", "sox"}, {"type", "socks5"}, {"server", "127.0.0.1"}, {"port", std::to_string(port)},
          {"username", user}, {"password", pass}, {"udp", "true"}};
}

TEST_F(ProxyPeer, HttpThroughTinyproxyWithBasicAuth) {
  REQUIRE_PROGRAMS("tinyproxy");
  std::uint16_t port = 0;
  auto tp = Tinyproxy(port, "BasicAuth u1 p1");
  ASSERT_TRUE(tp);
  EXPECT_TRUE(IsPage(Fetch(ParseEntry(HttpEntry(port, "u1", "p1"))))) << tp->Output();
  // tinyproxy refuses with 401 rather than 407.
  EXPECT_EQ(Fetch(ParseEntry(HttpEntry(port, "u1", "wrong"))), "can not connect remote err code: 401");
  // A user without a password sends no credentials at all: 407.
  EXPECT_EQ(Fetch(ParseEntry(HttpEntry(port, "u1", ""))), "HTTP need auth");
}

TEST_F(ProxyPeer, HttpThroughSquidWithBasicAuth) {
  REQUIRE_PROGRAMS("squid", "openssl");
  std::uint16_t port = 0;
  auto sq = Squid(port);
  ASSERT_TRUE(sq);
  EXPECT_TRUE(IsPage(Fetch(ParseEntry(HttpEntry(port, "u1", "p1"))))) << sq->Output();
  // squid answers a wrong password with 407, so the same mistake gives another text here than with
  // tinyproxy and its 401.
  EXPECT_EQ(Fetch(ParseEntry(HttpEntry(port, "u1", "p2"))), "HTTP need auth");
}

// TLS to the proxy: stunnel in front of squid, its certificate pinned. The
// server is an IP and no sni is set, so no server name is sent.
TEST_F(ProxyPeer, HttpOverTlsToSquidBehindStunnel) {
  REQUIRE_PROGRAMS("squid", "stunnel4", "openssl");
  std::uint16_t squid_port = 0, tls_port = 0;
  // squid has to run first, as stunnel's configuration names its port. The entry then holds only
  // stunnel's port.
  auto sq = Squid(squid_port);
  ASSERT_TRUE(sq);
  std::string pin;
  auto st = Stunnel(squid_port, tls_port, pin);
  ASSERT_TRUE(st);
  auto entry = HttpEntry(tls_port, "u1", "p1");
  entry["tls"] = "true";
  entry["fingerprint"] = pin;
  EXPECT_TRUE(IsPage(Fetch(ParseEntry(entry)))) << st->Output() << sq->Output();
  // Without the pin the self-signed certificate is refused.
  entry.erase("fingerprint");
  const auto refused = Fetch(ParseEntry(entry));
  // Only the part that names the server is looked for; the cause behind the colon is left open.
  EXPECT_NE(refused.find(fmt::format("127.0.0.1:{} connect error: ", tls_port)), std::string::npos) << refused;
  // With the check switched off the same certificate is accepted, which shows that the refusal
  // above was about the certificate and not about reaching the server.
  entry["skip-cert-verify"] = "true";
  EXPECT_TRUE(IsPage(Fetch(ParseEntry(entry))));
}

TEST_F(ProxyPeer, Socks5ThroughMicrosocksWithPassword) {
  REQUIRE_PROGRAMS("microsocks");
  std::uint16_t port = 0;
  auto ms = Microsocks(port);
  ASSERT_TRUE(ms);
  EXPECT_TRUE(IsPage(Fetch(ParseEntry(SocksEntry(port, "s1", "sp1"))))) << ms->Output();
  // Refusals are checked only as not being the page, so no error text is fixed here.
  EXPECT_NE(Fetch(ParseEntry(SocksEntry(port, "s1", "bad"))), nginx.page);
  // An empty user name offers no authentication, which microsocks refuses.
  EXPECT_NE(Fetch(ParseEntry(SocksEntry(port, "", "sp1"))), nginx.page);
}

// TLS to the SOCKS5 server: stunnel in front of microsocks; the server
// name checked is the server value, an IP here.
TEST_F(ProxyPeer, Socks5OverTlsToMicrosocksBehindStunnel) {
  REQUIRE_PROGRAMS("microsocks", "stunnel4", "openssl");
  std::uint16_t ms_port = 0, tls_port = 0;
  auto ms = Microsocks(ms_port);
  ASSERT_TRUE(ms);
  std::string pin;
  auto st = Stunnel(ms_port, tls_port, pin);
  ASSERT_TRUE(st);
  auto entry = SocksEntry(tls_port, "s1", "sp1");
  entry["tls"] = "true";
  entry["fingerprint"] = pin;
  EXPECT_TRUE(IsPage(Fetch(ParseEntry(entry)))) << st->Output();
  // A SHA-256 fingerprint is 32 bytes, or 64 hex digits, so this one has the right length. The
  // entry parses, and the refusal comes when connecting, as the expected text shows.
  entry["fingerprint"] = std::string(64, '0');
  const auto refused = Fetch(ParseEntry(entry));
  EXPECT_NE(refused.find(fmt::format("127.0.0.1:{} connect error: ", tls_port)), std::string::npos) << refused;
}

TEST_F(ProxyPeer, Socks5TcpAndUdpThroughDanted) {
  REQUIRE_PROGRAMS("danted", "dnsmasq");
  std::uint16_t port = 0, dns_port = 0;
  auto dm = Dnsmasq(dns_port);
  ASSERT_TRUE(dm);
  auto d = Danted(port, "none");
  ASSERT_TRUE(d);
  auto parsed = ParseEntry(SocksEntry(port, "", ""));
  ASSERT_TRUE(parsed) << parsed.error().text();
  auto proxy = *parsed;
  // The same proxy object carries the TCP fetch and then the UDP query. Fetch takes a parse
  // result, hence the wrapping.
  EXPECT_TRUE(IsPage(Fetch(Result<std::shared_ptr<constant::Proxy>>(proxy)))) << d->Output();
  EXPECT_EQ(AskDns(proxy, dns_port), "10.9.8.7") << d->Output() << dm->Output();
}

// danted's username method checks system accounts: the test makes one of
// its own (as root only) and removes it at the end.
TEST_F(ProxyPeer, Socks5WithASystemUserThroughDanted) {
  REQUIRE_PROGRAMS("danted", "dnsmasq", "useradd", "userdel", "chpasswd");
  REQUIRE_ROOT("making a system account");
  // The process id in the name keeps test processes running side by side from sharing an account.
  const std::string user = fmt::format("drvsk{}", ::getpid());
  // An account of this name is a leftover of an earlier process with this
  // id that died before removing it.
  (void)kt::Run({"userdel", user});
  // -M makes no home directory and -N no group of the same name, so userdel has nothing more to
  // clear away.
  auto made = kt::Run({"useradd", "-M", "-N", "-s", "/usr/sbin/nologin", user});
  ASSERT_TRUE(made.ok()) << made.output;
  // Removes the account on every way out of the test, a failed ASSERT included. It is declared
  // before the peers and therefore destroyed after them, so danted's Peer is gone by the time the
  // account is deleted.
  struct Remove {
    std::string user;
    ~Remove() { (void)kt::Run({"userdel", user}); }
  } remove{user};
  // chpasswd reads user:password lines from its standard input, hence the shell and the pipe. Both
  // values are made of letters, digits and a dash, so the single quotes hold.
  auto pw = kt::Run({"sh", "-c", fmt::format("echo '{}:pw-{}' | chpasswd", user, ::getpid())});
  ASSERT_TRUE(pw.ok()) << pw.output;
  std::uint16_t port = 0, dns_port = 0;
  auto dm = Dnsmasq(dns_port);
  ASSERT_TRUE(dm);
  auto d = Danted(port, "username");
  ASSERT_TRUE(d);
  auto parsed = ParseEntry(SocksEntry(port, user, fmt::format("pw-{}", ::getpid())));
  ASSERT_TRUE(parsed) << parsed.error().text();
  auto proxy = *parsed;
  EXPECT_TRUE(IsPage(Fetch(Result<std::shared_ptr<constant::Proxy>>(proxy)))) << d->Output();
  EXPECT_EQ(AskDns(proxy, dns_port), "10.9.8.7") << d->Output();
  EXPECT_NE(Fetch(ParseEntry(SocksEntry(port, user, "wrong"))), nginx.page);
}

// dialer-proxy: the http proxy's own stream is dialled through a socks5
// proxy found by name at dial time; a hop that refuses fails the dial.
TEST_F(ProxyPeer, HttpThroughASocks5DialerProxy) {
  REQUIRE_PROGRAMS("tinyproxy", "microsocks");
  std::uint16_t tp_port = 0, ms_port = 0;
  auto tp = Tinyproxy(tp_port, "");
  ASSERT_TRUE(tp);
  auto ms = Microsocks(ms_port);
  ASSERT_TRUE(ms);
  // Atomic because the lookup is called from the dial, which may run on a pool thread and not on
  // the test's.
  std::atomic<int> lookups{0};
  std::shared_ptr<constant::Proxy> hop;
  // The lambda refers to lookups and hop, which are declared before web and so outlive the proxy
  // that may call it.
  const std::vector<adapter::ProxyOption> opts = {
      adapter::WithTunnelForAPI([&](const std::string& name) -> std::shared_ptr<constant::Proxy> {
        lookups.fetch_add(1);
        return name == "sox" ? hop : nullptr;
      })};
  auto entry = HttpEntry(tp_port, "", "");
  entry["dialer-proxy"] = "sox";
  // hop is still null at this point, so the entry has to parse without the proxy it names being
  // there.
  auto web = ParseEntry(entry, opts);
  ASSERT_TRUE(web) << web.error().text();
  EXPECT_EQ((*web)->ProxyInfo().DialerProxy, "sox");

  auto good = ParseEntry(SocksEntry(ms_port, "s1", "sp1"));
  ASSERT_TRUE(good) << good.error().text();
  // hop is a plain pointer without a lock, so it is changed only between fetches, when no dial is
  // under way.
  hop = *good;
  EXPECT_TRUE(IsPage(Fetch(web))) << tp->Output();
  EXPECT_GE(lookups.load(), 1);

  // A wrong password is no parse error; it shows only when the hop is used. The same web object is
  // fetched through again, so the check below needs the name to be looked up anew for the later
  // dial and not remembered from the first.
  auto bad = ParseEntry(SocksEntry(ms_port, "s1", "not-it"));
  ASSERT_TRUE(bad);
  hop = *bad;
  EXPECT_NE(Fetch(web), nginx.page);
}

}  // namespace
}  // namespace drovane::outbound
