// Our client against an independent QUIC stack: quic-go (Debian's
// golang-github-lucas-clemente-quic-go-dev, built offline) echoing streams.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <sstream>
#include <thread>

#include <unistd.h>

#include "testing/build_path.h"
#include "platform/quic/endpoint.h"
#include "testing/peer.h"
#include "testing/quic_go_peer.h"
#include "testing/quic_config.h"
#include "testing/quic_packets.h"
#include "testing/udp_impair.h"

namespace platform::quic {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace kalvento::testing;

std::string WaitLine(Peer& p, const std::string& prefix) { return WaitPeerLine(p, prefix); }

// Waits (bounded) until the peer has printed each of these lines whole;
// how many it has not.
int WaitExactLines(Peer& p, const std::vector<std::string>& lines) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    const std::string out = "\n" + p.Output();
    int missing = 0;
    for (const std::string& l : lines)
      if (out.find("\n" + l + "\n") == std::string::npos) ++missing;
    if (missing == 0 || !p.Running() || std::chrono::steady_clock::now() >= until) return missing;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string Hex(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

Task<Result<Bytes>> Echo(ConnPtr c, Bytes data) {
  auto s = co_await c->OpenStreamSync(true);
  if (!s) co_return std::unexpected(s.error());
  StreamPtr st = *s;
  asio::co_spawn(c->executor(), [](StreamPtr st, Bytes data) -> Task<void> {
    if (co_await st->Write(data)) (void)st->CloseWrite();
  }(st, std::move(data)), asio::detached);
  Bytes got;
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    auto n = co_await st->Read(buf);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) break;
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  co_return got;
}

// The quic-go echo peer, running; its port.
struct GoPeer {
  std::unique_ptr<Peer> peer;
  std::uint16_t port = 0;
  // Its own per process: the tests here run side by side in one directory.
  fs::path dir = fs::current_path() / ("quic-go-peer-files." + std::to_string(::getpid()));
  std::string Start() {
    std::string why;
    const std::string bin = BuildQuicGoPeer(QUIC_GO_PEER_SRC, &why);
    if (bin.empty()) return why;
    fs::create_directories(dir);
    std::ofstream(dir / "cert.pem") << QuicTestPki().leaf.cert_pem;
    std::ofstream(dir / "key.pem") << QuicTestPki().leaf.key_pem;
    auto p = Peer::Start({bin, (dir / "cert.pem").string(), (dir / "key.pem").string()});
    if (!p) return "the peer did not start";
    peer = std::move(p);
    const std::string port_text = WaitLine(*peer, "PORT ");
    if (port_text == "<none>") return peer->Output();
    port = static_cast<std::uint16_t>(std::stoi(port_text));
    return "";
  }
  ~GoPeer() {
    if (peer) peer->Stop();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

TEST(QuicGoInterop, StreamsEchoLimitsHoldClosesArriveAndExportersAgree) {
  REQUIRE_PROGRAMS("go");
  GoPeer go;
  const std::string started = go.Start();
  ASSERT_EQ(started, "");
  Peer* peer = go.peer.get();
  const auto port = go.port;

  asio::io_context io;
  std::string ours;
  auto fut = asio::co_spawn(io, [&]() -> Task<std::string> {
    const PeerAddress to = *PeerAddress::Parse("127.0.0.1", port);
    auto p1 = BindUdp(io.get_executor(), *PeerAddress::Parse("127.0.0.1", 0));
    auto c = co_await Dial(*p1, to, QuicClientConfig("echo"));
    if (!c) co_return "dial: " + c.error().text;
    const std::uint8_t ctx[] = {'c', 't', 'x'};
    auto ekm = (*c)->ExportKeyingMaterial("EXPORTER-test", ctx, 32);
    if (!ekm) co_return "exporter: " + ekm.error().text;
    ours = Hex(*ekm);
    // Echo both ways on one stream.
    Bytes data(1 << 20);
    std::mt19937 g(5);
    for (auto& x : data) x = static_cast<std::uint8_t>(g());
    auto got = co_await Echo(*c, data);
    if (!got) co_return "echo: " + got.error().text;
    if (*got != data) co_return "echo differs";
    // quic-go allows 100 streams: the echo used one and is done; 100 more
    // open, the next fails at once and a waiting open goes through once one ends.
    std::vector<StreamPtr> open;
    for (int i = 0; i < 100; ++i) {
      auto s = (*c)->OpenStream(true);
      if (!s) {
        // The finished echo stream's credit may not be back yet: wait for it once.
        auto w = co_await (*c)->OpenStreamSync(true);
        if (!w) co_return "open " + std::to_string(i) + ": " + w.error().text;
        s = w;
      }
      open.push_back(*s);
    }
    auto over = (*c)->OpenStream(true);
    if (over || over.error().code != kErrStreamLimit) co_return "the 101st stream opened";
    bool opened = false;
    asio::co_spawn(io, [&opened, conn = *c]() -> Task<void> {
      opened = (co_await conn->OpenStreamSync(true)).has_value();
    }, asio::detached);
    const Bytes one = {7};
    co_await open[0]->Write(one);
    (void)open[0]->CloseWrite();
    std::uint8_t b[8];
    for (;;) {
      auto n = co_await open[0]->Read(b);
      if (!n || *n == 0) break;
    }
    for (int i = 0; i < 500 && !opened; ++i) {
      asio::steady_timer t(io, std::chrono::milliseconds(10));
      co_await t.async_wait(asio::use_awaitable);
    }
    if (!opened) co_return "the waiting open never went through";
    (*c)->CloseWithError(0x42, "client done");
    // The other way: quic-go closes a connection with its own code and reason.
    auto p2 = BindUdp(io.get_executor(), *PeerAddress::Parse("127.0.0.1", 0));
    auto c2 = co_await Dial(*p2, to, QuicClientConfig("echo"));
    if (!c2) co_return "dial 2: " + c2.error().text;
    auto s2 = co_await (*c2)->OpenStreamSync(true);
    if (!s2) co_return "stream 2";
    const std::string cmd = "close-me";
    co_await (*s2)->Write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(cmd.data()), cmd.size()));
    QuicError e = co_await (*c2)->Done();
    if (!e.remote || !e.application || e.code != 0x77 || e.text != "go says bye")
      co_return "closed with " + std::to_string(e.code) + " " + e.text;
    co_return "";
  }, asio::use_future);
  io.run_for(std::chrono::seconds(120));
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(fut.get(), "");
  EXPECT_EQ(WaitLine(*peer, "EXPORTER "), ours);
  // quic-go reports each connection's end as it gets to it: the second
  // connection's may come first.
  EXPECT_EQ(WaitLine(*peer, "CLOSED 66 "), "client done") << peer->Output();
}

// Our Finished lost on its way to quic-go, once or again and again (the
// first n of our datagrams carrying a Handshake packet dropped), with a
// stream sent behind it: our client sends the Finished again on its probe
// timer, quic-go completes its handshake (it prints its exporter, equal to
// ours) and echoes the stream it held until then. A Finished never sent
// again would leave quic-go to end the connection after its 5 s handshake
// idle time.
TEST(QuicGoInterop, ALostFinishedIsSentAgainAndQuicGoCompletesItsHandshake) {
  REQUIRE_PROGRAMS("go");
  GoPeer go;
  ASSERT_EQ(go.Start(), "");
  for (int n : {1, 2, 3}) {
    SCOPED_TRACE("dropped " + std::to_string(n));
    std::atomic<int> left{n};
    Impairment up;
    up.drop = [&left](std::span<const std::uint8_t> d) {
      return left.load() > 0 && CarriesPacket(d, PacketType::kHandshake) && left.fetch_sub(1) > 0;
    };
    UdpImpairRelay relay(go.port, up, Impairment{}, 4);
    std::string ours;
    asio::io_context io;
    auto fut = asio::co_spawn(io, [&]() -> Task<std::string> {
      auto path = BindUdp(io.get_executor(), *PeerAddress::Parse("127.0.0.1", 0));
      auto c = co_await Dial(*path, *PeerAddress::Parse("127.0.0.1", relay.port()), QuicClientConfig("echo"));
      if (!c) co_return "dial: " + c.error().text;
      const std::uint8_t ctx[] = {'c', 't', 'x'};
      auto ekm = (*c)->ExportKeyingMaterial("EXPORTER-test", ctx, 32);
      if (!ekm) co_return "exporter: " + ekm.error().text;
      ours = Hex(*ekm);
      const Bytes data(3000, 0x5a);
      auto got = co_await Echo(*c, data);
      if (!got) co_return "echo: " + got.error().text;
      if (*got != data) co_return "echo differs";
      (*c)->CloseWithError(0, "");
      co_return "";
    }, asio::use_future);
    io.run_for(std::chrono::seconds(60));
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(fut.get(), "") << go.peer->Output();
    EXPECT_EQ(left.load(), 0);
    EXPECT_EQ(WaitExactLines(*go.peer, {"EXPORTER " + ours}), 0) << go.peer->Output();
  }
}

// A client that closes as soon as its Finished is out: the Finished and
// the close reach quic-go back to back, and quic-go often takes the close
// before it marks its handshake complete (it ends with APPLICATION_ERROR,
// the close of a handshake not yet confirmed). Its TLS handshake did
// complete: the peer prints the exporter all the same, as the tests that
// compare theirs with it (the TUIC token) expect.
TEST(QuicGoInterop, AClientClosingRightAfterItsHandshakeStillGetsItsExporterPrinted) {
  REQUIRE_PROGRAMS("go");
  GoPeer go;
  ASSERT_EQ(go.Start(), "");
  constexpr int kClients = 20;
  std::vector<std::string> lines;
  asio::io_context io;
  auto fut = asio::co_spawn(io, [&]() -> Task<std::string> {
    const std::uint8_t ctx[] = {'c', 't', 'x'};
    for (int i = 0; i < kClients; ++i) {
      auto path = BindUdp(io.get_executor(), *PeerAddress::Parse("127.0.0.1", 0));
      auto c = co_await Dial(*path, *PeerAddress::Parse("127.0.0.1", go.port), QuicClientConfig("echo"));
      if (!c) co_return "dial: " + c.error().text;
      // quic-go never hands out a connection closed before its accept loop
      // took it: wait for that, holding this thread (and our Finished) up.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (CountPeerLines(*go.peer, "ACCEPTED") <= i && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      if (CountPeerLines(*go.peer, "ACCEPTED") <= i) co_return "quic-go never took connection " + std::to_string(i);
      // Dial returns once the handshake is done here, before the
      // connection's writer has had its turn: a close now would go out
      // instead of the Finished. One turn of the loop sends the Finished.
      co_await asio::post(io, asio::use_awaitable_t<Executor>{});
      auto ekm = (*c)->ExportKeyingMaterial("EXPORTER-test", ctx, 32);
      (*c)->CloseWithError(0, "");
      if (!ekm) co_return "exporter: " + ekm.error().text;
      lines.push_back("EXPORTER " + Hex(*ekm));
    }
    co_return "";
  }, asio::use_future);
  io.run_for(std::chrono::seconds(60));
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  ASSERT_EQ(fut.get(), "");
  EXPECT_EQ(WaitExactLines(*go.peer, lines), 0) << go.peer->Output();
}

// Datagrams to quic-go and back: the largest we name passes, one byte
// more fails with the too-large error, and through 5 % loss each way every
// datagram sent is reported acknowledged or lost, and what quic-go echoes
// comes back but for the relay's loss.
TEST(QuicGoInterop, DatagramsEchoTheLargestPassesAndLossesAreReported) {
  REQUIRE_PROGRAMS("go");
  GoPeer go;
  ASSERT_EQ(go.Start(), "");
  kalvento::testing::Impairment imp;
  imp.delay = std::chrono::milliseconds(5);
  imp.loss = 0.05;
  kalvento::testing::UdpImpairRelay relay(go.port, imp, imp, 9);
  constexpr int kCount = 300;
  // Outlive the io_context: its handlers and coroutines use them to the end.
  std::map<std::uint64_t, int> outcomes;
  int acked = 0, lost = 0, echoed = 0;
  std::uint64_t received = 0;
  bool largest_back = false;
  Bytes largest;
  asio::io_context io;
  auto fut = asio::co_spawn(io, [&]() -> Task<std::string> {
    const PeerAddress to = *PeerAddress::Parse("127.0.0.1", relay.port());
    auto path = BindUdp(io.get_executor(), *PeerAddress::Parse("127.0.0.1", 0));
    ConnectionConfig cfg = QuicClientConfig("echo");
    cfg.enable_datagrams = true;
    ConnPtr c;
    // The handshake itself may lose packets to the relay: a few tries.
    for (int i = 0; i < 3 && !c; ++i) {
      auto d = co_await Dial(*path, to, cfg);
      if (d) c = *d;
      else path = BindUdp(io.get_executor(), *PeerAddress::Parse("127.0.0.1", 0));
    }
    if (!c) co_return "dial failed";
    c->SetDatagramOutcomeHandler([&](std::uint64_t id, bool ok) {
      ++outcomes[id];
      ++(ok ? acked : lost);
    });
    const std::size_t max = c->MaxDatagramSize();
    if (max < 1100) co_return "max datagram " + std::to_string(max);
    auto over = c->SendDatagram(Bytes(max + 1, 1));
    if (over || over.error().code != kErrDatagramTooLarge || over.error().max_datagram != max)
      co_return "one byte more was not refused as too large";
    // The largest, until one comes back whole.
    largest.assign(max, 0);
    for (std::size_t i = 0; i < max; ++i) largest[i] = static_cast<std::uint8_t>(i * 7);
    asio::co_spawn(io, [&, c]() -> Task<void> {
      for (;;) {
        auto d = co_await c->ReceiveDatagram();
        if (!d) co_return;
        if (*d == largest) largest_back = true;
        else ++echoed;
      }
    }, asio::detached);
    // A starved peer (its build and its siblings' on a loaded machine) may
    // echo late: keep offering it for as long as 15 s, not a count of tries.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!largest_back && std::chrono::steady_clock::now() < until) {
      if (auto s = c->SendDatagram(largest); !s) co_return "largest: " + s.error().text;
      asio::steady_timer t(io, std::chrono::milliseconds(50));
      co_await t.async_wait(asio::use_awaitable);
    }
    if (!largest_back)
      co_return "the largest datagram (" + std::to_string(max) + " bytes, now " + std::to_string(c->MaxDatagramSize()) + ") never came back";
    for (int i = 0; i < kCount; ++i) {
      Bytes d(200, static_cast<std::uint8_t>(i));
      d[0] = 0xee;
      if (auto s = c->SendDatagram(d); !s) co_return "send: " + s.error().text;
      asio::steady_timer t(io, std::chrono::milliseconds(1));
      co_await t.async_wait(asio::use_awaitable);
      // quic-go drops what overflows its datagram queue while its echo is
      // starved: each batch of ten comes back (or 1 s passes) before the
      // next, so only the relay's losses count below.
      if (i % 10 == 9) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (echoed * 10 < (i + 1) * 8 && std::chrono::steady_clock::now() < until) {
          asio::steady_timer w(io, std::chrono::milliseconds(2));
          co_await w.async_wait(asio::use_awaitable);
        }
      }
    }
    // Every one told once: acknowledged, or lost after the later ones were acknowledged.
    for (int i = 0; i < 1000; ++i) {
      if (outcomes.size() == c->Stats().datagrams_sent) break;
      asio::steady_timer t(io, std::chrono::milliseconds(10));
      co_await t.async_wait(asio::use_awaitable);
    }
    for (auto& [id, n] : outcomes)
      if (n != 1) co_return "datagram " + std::to_string(id) + " told " + std::to_string(n) + " times";
    const std::uint64_t sent = c->Stats().datagrams_sent;
    if (outcomes.size() != sent || static_cast<std::uint64_t>(acked + lost) != sent)
      co_return "told " + std::to_string(outcomes.size()) + " of " + std::to_string(sent);
    if (lost == 0) co_return "no loss reported through a lossy relay";
    // A starved quic-go echoes from its queue long after our last send, and
    // drops (acknowledged) what overflows that queue while its sender waits:
    // the echoes are counted once none has come for a second, against what
    // quic-go says it took.
    for (int i = 0; i < 30; ++i) {
      const std::uint64_t before = c->Stats().datagrams_received;
      asio::steady_timer t(io, std::chrono::seconds(1));
      co_await t.async_wait(asio::use_awaitable);
      if (c->Stats().datagrams_received == before) break;
    }
    received = c->Stats().datagrams_received;
    if (echoed == 0) co_return "nothing came back";
    c->CloseWithError(0, "");
    co_return "";
  }, asio::use_future);
  io.run_for(std::chrono::seconds(150));
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(fut.get(), "");
  // Said once our close has ended the connection (a lost close: at quic-go's
  // idle timeout); a dial that did not finish its handshake says 0.
  std::uint64_t took = 0;
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       took == 0 && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
    std::istringstream lines(go.peer->Output());
    for (std::string line; std::getline(lines, line);)
      if (line.starts_with("DATAGRAMS ")) took = std::max<std::uint64_t>(took, std::stoull(line.substr(10)));
  }
  ASSERT_GT(took, 0u) << go.peer->Output();
  EXPECT_GE(received * 10, took * 8) << "quic-go echoed " << took << ", " << received << " came back";
}

// 0-RTT with quic-go: a resumed early dial's stream is echoed and quic-go
// says it took early data; once its ticket keys are reset the next early
// dial is refused with "0-RTT rejected".
TEST(QuicGoInterop, ZeroRttIsAcceptedAndRejectedAfterTheTicketsAreReset) {
  REQUIRE_PROGRAMS("go");
  GoPeer go;
  ASSERT_EQ(go.Start(), "");
  auto cache = std::make_shared<TicketCache>();
  ConnectionConfig cfg = QuicClientConfig("echo");
  cfg.ticket_cache = cache;
  asio::io_context io;
  auto wait_ticket = [&]() -> Task<bool> {
    for (int i = 0; i < 1000 && cache->Servers() == 0; ++i) {
      asio::steady_timer t(io, std::chrono::milliseconds(10));
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return cache->Servers() > 0;
  };
  auto text = [](const std::string& s) { return Bytes(s.begin(), s.end()); };
  auto fut = asio::co_spawn(io, [&]() -> Task<std::string> {
    const PeerAddress to = *PeerAddress::Parse("127.0.0.1", go.port);
    auto p1 = BindUdp(io.get_executor(), *PeerAddress::Parse("127.0.0.1", 0));
    auto c1 = co_await Dial(*p1, to, cfg);
    if (!c1) co_return "dial: " + c1.error().text;
    if (!co_await wait_ticket()) co_return "no ticket from quic-go";
    (*c1)->CloseWithError(0, "");

    // Early dials go through a relay of a few milliseconds (one per client):
    // a peer answering at once on a busy machine could otherwise finish the
    // handshake before the dial looks whether it may return early.
    Impairment slow;
    slow.delay = std::chrono::milliseconds(5);
    UdpImpairRelay relay2(go.port, slow, slow, 2);
    const PeerAddress via2 = *PeerAddress::Parse("127.0.0.1", relay2.port());
    auto p2 = BindUdp(io.get_executor(), *PeerAddress::Parse("127.0.0.1", 0));
    auto c2 = co_await DialEarly(*p2, via2, cfg);
    if (!c2) co_return "early dial: " + c2.error().text;
    if ((*c2)->HandshakeDone()) co_return "the early dial waited for the handshake";
    auto got = co_await Echo(*c2, text("early GET"));
    if (!got || *got != text("early GET")) co_return "early echo: " + (got ? std::string("differs") : got.error().text);
    if (auto h = co_await (*c2)->HandshakeComplete(); !h) co_return "handshake: " + h.error().text;
    if (!(*c2)->EarlyDataAccepted()) co_return "quic-go did not take the early data";
    if (!co_await wait_ticket()) co_return "no ticket after resuming";
    auto reset = co_await Echo(*c2, text("reset-tickets"));
    if (!reset || *reset != text("tickets reset")) co_return "ticket reset: " + (reset ? std::string("no answer") : reset.error().text);
    (*c2)->CloseWithError(0, "");

    UdpImpairRelay relay3(go.port, slow, slow, 3);
    auto p3 = BindUdp(io.get_executor(), *PeerAddress::Parse("127.0.0.1", 0));
    auto c3 = co_await DialEarly(*p3, *PeerAddress::Parse("127.0.0.1", relay3.port()), cfg);
    if (!c3) co_return "early dial 3: " + c3.error().text;
    if ((*c3)->HandshakeDone()) co_return "no 0-RTT offered the third time";
    auto lost = co_await Echo(*c3, text("refused"));
    if (lost) co_return "refused early data was echoed";
    if (lost.error().code != kErr0RttRejected || lost.error().text != "0-RTT rejected")
      co_return "failed with " + lost.error().text;
    co_return "";
  }, asio::use_future);
  io.run_for(std::chrono::seconds(60));
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(fut.get(), "");
  EXPECT_EQ(WaitLine(*go.peer, "RESUMED true EARLY "), "true") << go.peer->Output();
}

}  // namespace
}  // namespace platform::quic
