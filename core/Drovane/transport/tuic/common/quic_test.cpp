/*
 * Dials real QUIC servers on loopback addresses through DialQuic and checks the connection, the
 * error text and what became of the UDP socket. The fixture supplies the executor, the server and
 * a client config that trusts the test CA. Most dials go through a recording packet dialer, which
 * keeps hold of each socket so that a test can look at it after the dial has let go. The bodies
 * run as coroutines on the fixture's executor and hand back a string, where an empty one means
 * that the steps passed. The retry table alone needs no network.
 */
#include "transport/tuic/common/quic.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/async/io_pool.h"
#include "common/net/addr.h"
#include "common/net/socket.h"
#include "component/resolver/hosts.h"
#include "component/resolver/resolver.h"
#include "testing/task.h"
#include "testing/test_certs.h"

namespace drovane::transport::tuic::common {
namespace {

using kalvento::testing::MakeTestPki;
using kalvento::testing::RunOn;
using kalvento::testing::TestPki;

// Made on first use and then shared, so the leaf certificate a server shows and the root
// TrustingConfig accepts come from the same CA. Another call of MakeTestPki gives a CA that this
// root does not cover.
const TestPki& Pki() {
  static const TestPki p = MakeTestPki();
  return p;
}

// Passes packet connections through and remembers them and where they go.
class RecordingPacketConn final : public net::PacketConn {
 public:
  explicit RecordingPacketConn(net::PacketConnPtr inner) : inner_(std::move(inner)) {}
  Executor executor() const override { return inner_->executor(); }
  Task<net::PacketResult> ReadFrom(std::span<std::uint8_t> p) override { return inner_->ReadFrom(p); }
  Task<net::IoResult> WriteTo(std::span<const std::uint8_t> p, net::AddrPtr a) override { return inner_->WriteTo(p, a); }
  Status Close() override {
    // Set before the inner close and whatever its outcome, so the flag says that Close was called,
    // not that it succeeded.
    closed = true;
    return inner_->Close();
  }
  net::AddrPtr LocalAddr() const override { return inner_->LocalAddr(); }
  Status SetReadDeadline(net::Deadline t) override { return inner_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return inner_->SetWriteDeadline(t); }
  // The real handle is passed on, so whoever asks for it works on the same socket as ReadFrom and
  // WriteTo.
  int NativeHandle() const override { return inner_->NativeHandle(); }
  bool closed = false;

 private:
  net::PacketConnPtr inner_;
};

// Opens sockets through the kernel's own dialer and keeps a record of them. remotes grows with
// each attempt and conns with each socket that was opened, so the two differ in length once a
// listen has failed.
class RecordingDialer final : public PacketDialer {
 public:
  Task<Result<net::PacketConnPtr>> ListenPacket(Context::Ptr ctx, std::string network, std::string address,
                                                netip::AddrPort remote) override {
    remotes.push_back(remote);
    auto pc = co_await dialer::NewDialer()->ListenPacket(std::move(ctx), network, address, remote);
    if (!pc) co_return pc;
    auto rec = std::make_shared<RecordingPacketConn>(*pc);
    // The list shares ownership, so closed can still be read after DialQuic has dropped the
    // connection.
    conns.push_back(rec);
    co_return net::PacketConnPtr(rec);
  }
  std::vector<netip::AddrPort> remotes;
  std::vector<std::shared_ptr<RecordingPacketConn>> conns;
};

class DialQuicTest : public ::testing::Test {
 protected:
  // Must stay declared before ex, whose initialiser takes an executor from it.
  IoPool pool{2};
  Executor ex = pool.at(0);
  // Named, never braced inside a co_await (g++ 12 destroys those twice).
  std::vector<dialer::Option> none_;
  // Default transport settings; the early-dial test puts its own ticket cache in here.
  QuicConfig quic_;

  // Our QUIC server on a loopback address; accepted connections wait for
  // their close and report it.
  std::shared_ptr<quic::Server> Serve(const std::string& ip, const TestPki& pki) {
    quic::ConnectionConfig cfg;
    // Must match NextProtos in TrustingConfig: without a protocol in common the QUIC handshake
    // fails.
    cfg.tls.alpn = {"test"};
    cfg.tls.cert_pem = pki.leaf.cert_pem;
    cfg.tls.key_pem = pki.leaf.key_pem;
    // Port 0 lets the system pick a free port, which the tests then read back from LocalAddress().
    auto path = quic::BindUdp(ex, *quic::PeerAddress::Parse(ip, 0));
    EXPECT_TRUE(path);
    auto srv = quic::Server::Listen(*path, cfg);
    return srv;
  }

  // Builds a new config on each call, so a test may change its copy without touching another's.
  // The server name is fixed to "localhost", and the certificate is checked against that and not
  // against the loopback address or host name being dialled.
  tls::ConfigPtr TrustingConfig() {
    auto cfg = std::make_shared<tls::Config>();
    cfg->ServerName = "localhost";
    cfg->NextProtos = {"test"};
    cfg->RootCAs = ca::CertPool::New();
    cfg->RootCAs->AppendCertsFromPEM(Pki().ca.cert_pem);
    return cfg;
  }
};

TEST_F(DialQuicTest, LiteralAddressesOfBothFamiliesAreDialled) {
  const bool was = resolver::DisableIPv6();
  // The ::1 round needs IPv6 switched on; the old setting is kept in was and put back after the
  // loop.
  resolver::SetDisableIPv6(false);
  for (std::string ip : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(ip);
    auto srv = RunOn(ex, [&]() -> Task<std::shared_ptr<quic::Server>> { co_return Serve(ip, Pki()); });
    const std::uint16_t port = srv->LocalAddress().port();
    auto rec = std::make_shared<RecordingDialer>();
    const std::string addr = (ip.find(':') != std::string::npos ? "[" + ip + "]" : ip) + ":" + std::to_string(port);
    auto out = RunOn(ex, [&]() -> Task<std::string> {
      auto r = co_await DialQuic(Context::Background(), addr, none_, rec, TrustingConfig(), quic_, false);
      if (!r) co_return r.error().text();
      if (!r->conn || !r->pc) co_return "empty result";
      auto accepted = co_await srv->Accept();
      if (!accepted) co_return "not accepted";
      if (r->conn->Alpn() != "test") co_return "alpn " + r->conn->Alpn();
      r->conn->CloseWithError(0, "");
      srv->Close();
      co_return "";
    });
    EXPECT_EQ(out, "");
    // A literal address leaves nothing to race, so exactly one attempt is expected.
    ASSERT_EQ(rec->remotes.size(), 1u);
    EXPECT_EQ(rec->remotes[0].String(), addr);  // an IPv6 literal in brackets
  }
  resolver::SetDisableIPv6(was);
}

TEST_F(DialQuicTest, BadCertificatesFailTheDialAndCloseTheSocket) {
  // A second CA, unknown to the client, whose roots come from Pki().
  const TestPki other = MakeTestPki("Other CA");
  struct Case {
    const char* name;
    const TestPki* server_pki;
    std::string fingerprint;
    // Looked for as a part of the error text, so words around it do not matter.
    std::string want;
  };
  const Case cases[] = {
      {"another CA", &other, "", "x509: certificate signed by unknown authority"},
      {"wrong pin", &Pki(), std::string(64, 'a'), "fingerprint"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto srv = RunOn(ex, [&]() -> Task<std::shared_ptr<quic::Server>> { co_return Serve("127.0.0.1", *c.server_pki); });
    auto rec = std::make_shared<RecordingDialer>();
    tls::Option opt;
    opt.TLSConfig = TrustingConfig();
    opt.Fingerprint = c.fingerprint;
    auto cfg = tls::GetTLSConfig(opt);
    ASSERT_TRUE(cfg) << cfg.error().text();
    // The case without a pin gets the test CA as its roots, so it fails on the certificate chain.
    // The pinned case keeps what GetTLSConfig set up and must fail on the fingerprint instead.
    if (c.fingerprint.empty()) (*cfg)->RootCAs = TrustingConfig()->RootCAs;
    auto out = RunOn(ex, [&]() -> Task<std::string> {
      auto r = co_await DialQuic(Context::Background(), "127.0.0.1:" + std::to_string(srv->LocalAddress().port()),
                                 none_, rec, *cfg, quic_, false);
      srv->Close();
      co_return r ? std::string("dialled") : r.error().text();
    });
    EXPECT_NE(out.find(c.want), std::string::npos) << out;
    ASSERT_EQ(rec->conns.size(), 1u);
    // A failed dial returns no packet connection, so the caller could not close the socket;
    // DialQuic has to do it.
    EXPECT_TRUE(rec->conns[0]->closed);
  }
}

TEST_F(DialQuicTest, AHandshakeTakingLongerThanTenSecondsFailsTheDial) {
  // A socket that never answers.
  auto silent = net::ListenUdp(ex, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  ASSERT_TRUE(silent);
  // The silent socket was bound to port 0 and stays open without being read. The client's packets
  // go to a port that exists, so they vanish instead of drawing a port-unreachable reply that
  // could end the dial early.
  auto ep = net::UdpEndpointFromAddr((*silent)->LocalAddr());
  ASSERT_TRUE(ep);
  auto rec = std::make_shared<RecordingDialer>();
  const auto start = std::chrono::steady_clock::now();
  auto out = RunOn(ex, [&]() -> Task<std::string> {
    auto r = co_await DialQuic(Context::Background(), "127.0.0.1:" + std::to_string(ep->port()), none_, rec,
                               TrustingConfig(), quic_, false);
    co_return r ? std::string("dialled") : r.error().text();
  });
  const auto took = std::chrono::steady_clock::now() - start;
  // The same text belongs to kErrHandshakeTimeout in the retry table below, where it does not
  // count as worth a retry.
  EXPECT_EQ(out, "QUIC handshake did not complete in time");
  // The lower bound shows that the dial did not give up before its limit; the upper one leaves
  // five seconds for closing down on a slow machine.
  EXPECT_GE(took, std::chrono::seconds(10));
  EXPECT_LT(took, std::chrono::seconds(15));
  ASSERT_EQ(rec->conns.size(), 1u);
  EXPECT_TRUE(rec->conns[0]->closed);
  (void)(*silent)->Close();
}

TEST_F(DialQuicTest, TheWrapperRefusesStreamUseAndClosesWithCodeZero) {
  auto srv = RunOn(ex, [&]() -> Task<std::shared_ptr<quic::Server>> { co_return Serve("127.0.0.1", Pki()); });
  auto rec = std::make_shared<RecordingDialer>();
  auto out = RunOn(ex, [&]() -> Task<std::string> {
    auto r = co_await DialQuic(Context::Background(), "127.0.0.1:" + std::to_string(srv->LocalAddress().port()),
                               none_, rec, TrustingConfig(), quic_, false);
    if (!r) co_return r.error().text();
    auto accepted = co_await srv->Accept();
    if (!accepted) co_return "not accepted";
    // DialQuic has already unwrapped its result, so the test wraps it again by hand; w and r then
    // share the same connection and socket.
    quicNetConn w(r->conn, r->pc);
    std::uint8_t b[4];
    auto rd = co_await w.Read(b);
    auto wr = co_await w.Write(b);
    EXPECT_EQ(rd.err.text(), "should not call Read on quicNetConn");
    EXPECT_EQ(wr.err.text(), "should not call Write on quicNetConn");
    EXPECT_EQ(w.SetDeadline({}).error().text(), "should not call SetDeadline on quicNetConn");
    EXPECT_EQ(w.SetReadDeadline({}).error().text(), "should not call SetReadDeadline on quicNetConn");
    EXPECT_EQ(w.SetWriteDeadline({}).error().text(), "should not call SetWriteDeadline on quicNetConn");
    // A discarded attempt: code 0, no reason, and the socket goes too.
    EXPECT_TRUE(w.Close());
    // The close as the server saw it. It is awaited before srv->Close(), since a close by the
    // server itself could otherwise be the one reported, and remote would not hold.
    quic::QuicError e = co_await (*accepted)->Done();
    srv->Close();
    if (e.code != 0 || !e.application || !e.text.empty() || !e.remote) co_return "closed with " + e.text;
    co_return "";
  });
  EXPECT_EQ(out, "");
  ASSERT_EQ(rec->conns.size(), 1u);
  EXPECT_TRUE(rec->conns[0]->closed);
}

// A name with two addresses, a server on each: both attempts run at once,
// the first handshake wins and the other, done a moment later, is closed
// with its socket. (The close's code 0 is the wrapper's, tested above.)
TEST_F(DialQuicTest, TheLoserOfARaceIsClosedWithItsSocket) {
  const bool concurrent = dialer::GlobalConcurrentDial();
  const auto hosts = resolver::DefaultHosts();
  // Racing is a global setting, as are the default hosts; both old values are read beforehand and
  // restored at the end.
  dialer::SetGlobalConcurrentDial(true);
  std::shared_ptr<quic::Server> a, b;
  RunOn(ex, [&]() -> Task<void> {
    // The same port on 127.0.0.1 and 127.0.0.2; another try when it is taken.
    for (int i = 0; i < 20 && !b; ++i) {
      a = Serve("127.0.0.1", Pki());
      quic::ConnectionConfig cfg;
      cfg.tls.alpn = {"test"};
      cfg.tls.cert_pem = Pki().leaf.cert_pem;
      cfg.tls.key_pem = Pki().leaf.key_pem;
      auto path = quic::BindUdp(ex, *quic::PeerAddress::Parse("127.0.0.2", a->LocalAddress().port()));
      if (path) b = quic::Server::Listen(*path, cfg);
      else a->Close();
    }
    co_return;
  });
  ASSERT_TRUE(b);
  const std::uint16_t port = a->LocalAddress().port();
  auto table = std::make_shared<resolver::ExactHostTable>();
  auto value = resolver::NewHostValue({"127.0.0.1", "127.0.0.2"});
  ASSERT_TRUE(value);
  // The name resolves from this table to both addresses, so no DNS server is involved.
  table->Insert("race.test", *value);
  resolver::SetDefaultHosts(std::make_shared<const resolver::Hosts>(table));
  auto rec = std::make_shared<RecordingDialer>();
  auto out = RunOn(ex, [&]() -> Task<std::string> {
    auto r = co_await DialQuic(Context::Background(), "race.test:" + std::to_string(port), none_, rec,
                               TrustingConfig(), quic_, false);
    if (!r) co_return r.error().text();
    if (rec->conns.size() != 2) co_return "attempts: " + std::to_string(rec->conns.size());
    // The result carries the very object the recorder handed out, so comparing pointers tells
    // which attempt won.
    const bool first_won = rec->conns[0].get() == r->pc.get();
    auto& loser = rec->conns[first_won ? 1 : 0];
    auto& winner = rec->conns[first_won ? 0 : 1];
    boost::asio::steady_timer t(ex);
    // The loser is closed some time after the dial has returned, so its flag is polled: 1000 waits
    // of 10 ms, about ten seconds at most.
    for (int i = 0; i < 1000 && !loser->closed; ++i) {
      t.expires_after(std::chrono::milliseconds(10));
      co_await t.async_wait(boost::asio::use_awaitable);
    }
    if (!loser->closed) co_return "the loser is still open";
    if (winner->closed || r->conn->IsClosed()) co_return "the winner was closed";
    r->conn->CloseWithError(0, "");
    co_return "";
  });
  EXPECT_EQ(out, "");
  RunOn(ex, [&]() -> Task<void> {
    a->Close();
    b->Close();
    co_return;
  });
  resolver::SetDefaultHosts(hosts);
  dialer::SetGlobalConcurrentDial(concurrent);
}

TEST_F(DialQuicTest, AnEchConfigIsRefused) {
  auto cfg = TrustingConfig();
  cfg->EncryptedClientHelloConfigList = "AAAA";
  auto out = RunOn(ex, [&]() -> Task<std::string> {
    // Nothing is served on this port; the expected text shows that the dial ended on the ECH
    // setting and not on a failed handshake.
    auto r = co_await DialQuic(Context::Background(), "127.0.0.1:1", none_, std::make_shared<RecordingDialer>(), cfg,
                               quic_, false);
    co_return r ? std::string("dialled") : r.error().text();
  });
  EXPECT_EQ(out, "ECH over QUIC is not available in this build");
}

// Which QUIC failures make a new connection worth a retry, also when a
// caller wrapped them.
TEST(QuicRetryErrors, OnlyTheCuredByANewConnectionAreRetryable) {
  struct Case {
    // The rows give the code, the text, whether it is an application error and whether it came
    // from the peer.
    quic::QuicError e;
    bool retry;
  };
  const Case cases[] = {
      {{quic::kErrIdleTimeout, "QUIC connection idle timeout"}, true},
      {{quic::kErrStatelessReset, "received a stateless reset", false, true}, true},
      {{0, "", true, true}, true},    // the peer's application close, code 0
      {{0, "", false, true}, true},   // the peer's transport close, NO_ERROR
      {{1, "bye", true, true}, false},
      {{0xa, "protocol violation", false, true}, false},
      {{quic::kErrHandshakeTimeout, "QUIC handshake did not complete in time"}, false},
  };
  for (const auto& c : cases) {
    const Error e = FromQuic(c.e);
    EXPECT_EQ(isQUICRetryError(e), c.retry) << c.e.code << " " << c.e.text;
    // Callers add their own words around an error, so the sentinel has to be found through the
    // wrapping as well.
    EXPECT_EQ(isQUICRetryError(Errorf("reading response from x: {}", e)), c.retry) << c.e.code;
    // The rows with code 0 carry no text, and what FromQuic puts in its place is left open here.
    if (!c.e.text.empty()) {
      EXPECT_EQ(e.text(), c.e.text);
    }
  }
  EXPECT_TRUE(isQUICRetryError(Errorf("dial: {}", Err0RTTRejected)));
  EXPECT_FALSE(isQUICRetryError(Error::New("0-RTT rejected")));  // by identity, not by text
}

// The early flag: without a ticket the dial returns once the handshake is
// done; with the ticket that connection brought, before it, the server
// taking the early data. A refused 0-RTT is the sentinel, worth a retry.
TEST_F(DialQuicTest, AnEarlyDialReturnsBeforeTheHandshakeOnceATicketIsAtHand) {
  auto srv = RunOn(ex, [&]() -> Task<std::shared_ptr<quic::Server>> {
    quic::ConnectionConfig cfg;
    cfg.tls.alpn = {"test"};
    cfg.tls.cert_pem = Pki().leaf.cert_pem;
    cfg.tls.key_pem = Pki().leaf.key_pem;
    auto path = quic::BindUdp(ex, *quic::PeerAddress::Parse("127.0.0.1", 0));
    EXPECT_TRUE(path);
    co_return quic::Server::ListenEarly(*path, cfg);
  });
  // A cache of its own starts empty, so the first dial is sure to have no ticket; the process-wide
  // one might hold some from elsewhere.
  auto cache = std::make_shared<quic::TicketCache>();
  quic_.ticket_cache = cache;
  const std::string addr = "127.0.0.1:" + std::to_string(srv->LocalAddress().port());
  auto out = RunOn(ex, [&]() -> Task<std::string> {
    auto first = co_await DialQuic(Context::Background(), addr, none_, PacketDialerOf(dialer::NewDialer()),
                                   TrustingConfig(), quic_, true);
    if (!first) co_return "first: " + first.error().text();
    if (!first->conn->HandshakeDone()) co_return "returned before a handshake without a ticket";
    // A TLS 1.3 server sends its tickets after the handshake, so one may not be there yet when the
    // dial returns. The wait is at most 500 times 10 ms, about five seconds.
    for (int i = 0; i < 500 && cache->Servers() == 0; ++i) {
      boost::asio::steady_timer t(ex, std::chrono::milliseconds(10));
      co_await t.async_wait(boost::asio::use_awaitable_t<Executor>{});
    }
    if (cache->Servers() == 0) co_return "no ticket";
    auto second = co_await DialQuic(Context::Background(), addr, none_, PacketDialerOf(dialer::NewDialer()),
                                    TrustingConfig(), quic_, true);
    if (!second) co_return "second: " + second.error().text();
    if (second->conn->HandshakeDone()) co_return "waited for the handshake with a ticket at hand";
    auto s = second->conn->OpenStream(true);
    if (!s) co_return "no early stream";
    const std::uint8_t hi[] = {'h', 'i'};
    // Written while the handshake is still running, so it leaves as 0-RTT data.
    if (!co_await (*s)->Write(hi)) co_return "early write";
    // Whether the server took the early data is settled by its handshake reply, so
    // EarlyDataAccepted() is asked only after this wait.
    if (auto h = co_await second->conn->HandshakeComplete(); !h) co_return "handshake: " + h.error().text;
    if (!second->conn->EarlyDataAccepted()) co_return "the early data was not taken";
    first->conn->CloseWithError(0, "");
    second->conn->CloseWithError(0, "");
    srv->Close();
    co_return "";
  });
  EXPECT_EQ(out, "");
  // The server above accepts early data, so the refusal is built by hand.
  const Error refused = FromQuic(quic::QuicError{quic::kErr0RttRejected, "0-RTT rejected"});
  EXPECT_TRUE(refused.is(Err0RTTRejected));
  EXPECT_EQ(refused.text(), "0-RTT rejected");
  EXPECT_TRUE(isQUICRetryError(refused));
}

}  // namespace
}  // namespace drovane::transport::tuic::common
