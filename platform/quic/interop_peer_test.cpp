// Our QUIC against ngtcp2's example programs (Debian's ngtcp2-server and
// ngtcp2-client, GnuTLS builds), HTTP/3 on top through testing/h3_get.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <filesystem>
#include <fstream>

#include "platform/quic/endpoint.h"
#include "testing/h3_get.h"
#include "testing/peer.h"
#include "testing/quic_config.h"
#include "testing/udp_impair.h"

namespace platform::quic {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace kalvento::testing;

constexpr std::uint64_t kBig = 100ull << 20;

// A directory of the test's own under the build tree, removed at the end.
struct WorkDir {
  fs::path path;
  WorkDir() {
    std::string t = (fs::current_path() / "quic-interop-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~WorkDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

const TestPki& Pki() { return QuicTestPki(); }

void WriteFile(const fs::path& p, const std::string& s) {
  std::ofstream f(p, std::ios::binary);
  f << s;
}

// Compares a file with the pattern; the first differing offset, or -1.
std::int64_t CheckPattern(const fs::path& p, std::uint64_t n) {
  std::ifstream f(p, std::ios::binary);
  std::vector<std::uint8_t> want(1 << 20), got(1 << 20);
  std::uint64_t off = 0;
  while (off < n) {
    const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(want.size(), n - off));
    FillPattern(off, std::span<std::uint8_t>(want.data(), k));
    f.read(reinterpret_cast<char*>(got.data()), static_cast<std::streamsize>(k));
    if (static_cast<std::size_t>(f.gcount()) != k) return static_cast<std::int64_t>(off + static_cast<std::uint64_t>(f.gcount()));
    for (std::size_t i = 0; i < k; ++i)
      if (got[i] != want[i]) return static_cast<std::int64_t>(off + i);
    off += k;
  }
  f.peek();
  return f.eof() ? -1 : static_cast<std::int64_t>(n);
}

ConnectionConfig ClientCfg() { return QuicClientConfig("h3"); }

// An ngtcp2-server on a free port serving `size` pattern bytes as /file.
struct Ngtcp2Server {
  WorkDir dir;
  std::uint16_t port = 0;
  std::unique_ptr<Peer> peer;
  explicit Ngtcp2Server(std::uint64_t size, bool validate_address = false) {
    fs::create_directories(dir.path / "www");
    WriteFile(dir.path / "cert.pem", Pki().leaf.cert_pem);
    WriteFile(dir.path / "key.pem", Pki().leaf.key_pem);
    WritePatternFile((dir.path / "www" / "file").string(), size);
    port = FreePort(Proto::UDP);
    std::vector<std::string> argv = {"gtlsserver", "-q", "-d", (dir.path / "www").string()};
    if (validate_address) argv.push_back("--validate-addr");  // a Retry for every new connection
    for (std::string a : {std::string("127.0.0.1"), std::to_string(port), (dir.path / "key.pem").string(),
                          (dir.path / "cert.pem").string()})
      argv.push_back(a);
    peer = Peer::Start(argv);
  }
  bool Ready() { return peer && WaitPort(peer->pid(), Proto::UDP, port); }
};

// Our client GETs /file of `size` bytes through `port`, checking every byte
// and that the key changed at least twice.
void FetchFromNgtcp2(std::uint16_t port, ConnectionConfig cfg, std::uint64_t size, std::uint64_t min_key_updates = 2) {
  asio::io_context io;
  std::uint64_t checked = 0;
  std::int64_t first_bad = -1;
  MonoTime dial_ms = 0;
  auto fut = asio::co_spawn(io, [&]() -> Task<std::string> {
    auto path = BindUdp(io.get_executor(), *PeerAddress::Parse("127.0.0.1", 0));
    if (!path) co_return path.error().text;
    const MonoTime start = Now();
    auto c = co_await Dial(*path, *PeerAddress::Parse("127.0.0.1", port), cfg);
    if (!c) co_return "dial: " + c.error().text;
    const MonoTime dialled_at = (Now() - start) / kMillisecond;
    if (!co_await H3Start(*c)) co_return "control stream";
    std::vector<std::uint8_t> want(1 << 16);
    auto r = co_await H3Get(*c, "localhost", "/file", [&](ByteView b) {
      want.resize(b.size());
      FillPattern(checked, want);
      if (first_bad < 0 && !std::equal(b.begin(), b.end(), want.begin()))
        for (std::size_t i = 0; i < b.size(); ++i)
          if (b[i] != want[i]) {
            first_bad = static_cast<std::int64_t>(checked + i);
            break;
          }
      checked += b.size();
    });
    if (!r) co_return "get: " + r.error().text;
    if (r->status != 200) co_return "status " + std::to_string(r->status);
    const auto stats = (*c)->Stats();
    if (stats.key_updates < min_key_updates) co_return "key updates: " + std::to_string(stats.key_updates);
    dial_ms = dialled_at;
    (*c)->CloseWithError(0, "");
    co_return "";
  }, asio::use_future);
  io.run_for(std::chrono::seconds(240));
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "timed out at " << checked;
  EXPECT_EQ(fut.get(), "");
  EXPECT_EQ(checked, size);
  EXPECT_EQ(first_bad, -1);
  EXPECT_LT(dial_ms, 5000);  // no round of waiting for a probe
}

TEST(QuicInterop, OurClientFetchesFromNgtcp2ServerWithKeyUpdates) {
  REQUIRE_PROGRAMS("gtlsserver");
  Ngtcp2Server srv(kBig);
  ASSERT_TRUE(srv.Ready()) << srv.peer->Output();
  ConnectionConfig cfg = ClientCfg();
  cfg.key_update_interval = 200;
  FetchFromNgtcp2(srv.port, cfg, kBig);
}

// ngtcp2's server proves every client's address with a Retry first: our
// client follows it (new keys, the token on its Initials, the Retry's ID
// checked in the server's parameters) and fetches byte-exact.
TEST(QuicInterop, OurClientPassesNgtcp2ServersRetry) {
  REQUIRE_PROGRAMS("gtlsserver");
  Ngtcp2Server srv(256 * 1024, true);
  ASSERT_TRUE(srv.Ready()) << srv.peer->Output();
  ConnectionConfig cfg = ClientCfg();
  cfg.key_update_interval = 50;
  FetchFromNgtcp2(srv.port, cfg, 256 * 1024, 0);
}

// What our client sends is lost now and then, its window updates among
// them: each lost one goes out again, or the server stays blocked on the
// stream until the idle timeout. Small windows make many updates.
TEST(QuicInterop, OurClientsLostWindowUpdatesReachNgtcp2Server) {
  REQUIRE_PROGRAMS("gtlsserver");
  constexpr std::uint64_t kSize = 16ull << 20;
  Ngtcp2Server srv(kSize);
  ASSERT_TRUE(srv.Ready()) << srv.peer->Output();
  Impairment up;
  up.loss = 0.05;
  UdpImpairRelay relay(srv.port, up, Impairment{}, 11);
  ConnectionConfig cfg = ClientCfg();
  cfg.key_update_interval = 50;
  cfg.initial_stream_window = cfg.max_stream_window = 128 * 1024;
  FetchFromNgtcp2(relay.port(), cfg, kSize);
  EXPECT_GT(relay.dropped(), 0u);
}

// Resumed with 0-RTT through a relay of 250 ms each way: the early dial
// returns before the handshake, the GET leaves with the client's first
// flight and ngtcp2-server takes it as early data. The relay's delay is a
// floor, so the full handshake's answer never comes before two round trips
// and the early one never before one. How much sooner the early answer
// comes is bench/quic's figure: on a loaded machine the scheduler adds more
// than the round trip saved.
TEST(QuicInterop, OurClientResumesWithZeroRttAgainstNgtcp2Server) {
  REQUIRE_PROGRAMS("gtlsserver");
  Ngtcp2Server srv(4096);
  ASSERT_TRUE(srv.Ready()) << srv.peer->Output();
  Impairment slow;
  constexpr MonoTime kRoundTripMs = 500;
  slow.delay = std::chrono::milliseconds(kRoundTripMs / 2);
  auto cache = std::make_shared<TicketCache>();
  ConnectionConfig cfg = ClientCfg();
  cfg.ticket_cache = cache;
  asio::io_context io;
  MonoTime first_ms = 0, early_ms = 0;
  auto fetch = [&](bool early, MonoTime& ms) -> Task<std::string> {
    // A relay of its own: one relays for one client.
    UdpImpairRelay relay(srv.port, slow, slow, early ? 4 : 3);
    auto path = BindUdp(io.get_executor(), *PeerAddress::Parse("127.0.0.1", 0));
    if (!path) co_return path.error().text;
    const MonoTime start = Now();
    // Not in one conditional expression: g++ 12 mishandles co_await in one.
    Result<ConnPtr> c = std::unexpected(QuicError{});
    if (early) c = co_await DialEarly(*path, *PeerAddress::Parse("127.0.0.1", relay.port()), cfg);
    else c = co_await Dial(*path, *PeerAddress::Parse("127.0.0.1", relay.port()), cfg);
    if (!c) co_return "dial: " + c.error().text;
    if (early && (*c)->HandshakeDone()) co_return "the early dial waited for the handshake";
    if (!co_await H3Start(*c)) co_return "control stream";
    std::uint64_t got = 0;
    auto r = co_await H3Get(*c, "localhost", "/file", [&](ByteView b) {
      if (!got) ms = (Now() - start) / kMillisecond;
      got += b.size();
    });
    if (!r || r->status != 200 || got != 4096) {
      const auto e = (*c)->Error();
      co_return "get: " + (r ? std::to_string(r->status) : r.error().text) + (e ? "; connection: " + e->text : std::string());
    }
    if (early && !(*c)->EarlyDataAccepted()) co_return "the early data was not accepted";
    if (!early) {
      for (int i = 0; i < 500 && cache->Servers() == 0; ++i) {
        asio::steady_timer t(io, std::chrono::milliseconds(10));
        co_await t.async_wait(asio::use_awaitable);
      }
      if (cache->Servers() == 0) co_return "no ticket from ngtcp2-server";
    }
    (*c)->CloseWithError(0, "");
    co_return "";
  };
  auto fut = asio::co_spawn(io, [&]() -> Task<std::string> {
    if (auto e = co_await fetch(false, first_ms); !e.empty()) co_return "full: " + e;
    if (auto e = co_await fetch(true, early_ms); !e.empty()) co_return "early: " + e;
    co_return "";
  }, asio::use_future);
  io.run_for(std::chrono::seconds(60));
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(fut.get(), "");
  EXPECT_GE(first_ms, 2 * kRoundTripMs);  // handshake, then the request
  EXPECT_GE(early_ms, kRoundTripMs);
}

// ngtcp2-client resumes against our early server: its second run sends
// the request in 0-RTT with the session and parameters the first kept.
TEST(QuicInterop, Ngtcp2ClientResumesWithZeroRttAgainstOurServer) {
  REQUIRE_PROGRAMS("gtlsclient");
  WorkDir dir;
  fs::create_directories(dir.path / "dl");
  asio::io_context io;
  auto path = BindUdp(io.get_executor(), *PeerAddress::Parse("127.0.0.1", 0));
  ASSERT_TRUE(path);
  auto server = Server::ListenEarly(*path, QuicServerConfig("h3"));
  const std::uint16_t port = server->LocalAddress().port();
  std::atomic<int> resumed{0}, early{0}, full{0};
  asio::co_spawn(io, [&]() -> Task<void> {
    for (;;) {
      auto c = co_await server->Accept();
      if (!c) break;
      asio::co_spawn(io, H3Serve(*c, 8192, FillPattern), asio::detached);
      // Arguments, not captures: the closure is gone once the coroutine runs.
      asio::co_spawn(io, [](ConnPtr c, std::atomic<int>* resumed, std::atomic<int>* full,
                            std::atomic<int>* early) -> Task<void> {
        if (!co_await c->HandshakeComplete()) co_return;
        ++*(c->Resumed() ? resumed : full);
        if (c->EarlyDataAccepted()) ++*early;
      }(*c, &resumed, &full, &early), asio::detached);
    }
  }, asio::detached);
  std::thread io_thread([&] { io.run_for(std::chrono::seconds(120)); });
  std::string outputs;
  int statuses[2] = {-1, -1};
  for (int run = 0; run < 2; ++run) {
    auto client = Peer::Start({"gtlsclient", "-q", "--exit-on-all-streams-close", "--download", (dir.path / "dl").string(),
                               "--session-file=" + (dir.path / "session").string(),
                               "--tp-file=" + (dir.path / "tp").string(), "127.0.0.1", std::to_string(port),
                               "https://127.0.0.1:" + std::to_string(port) + "/file"});
    ASSERT_TRUE(client);
    for (int i = 0; i < 600 && client->Running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    statuses[run] = client->Stop();
    outputs += client->Output();
    EXPECT_EQ(CheckPattern(dir.path / "dl" / "file", 8192), -1);
  }
  for (int i = 0; i < 500 && full + resumed < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  server->Close();
  asio::post(io, [&] { io.stop(); });
  io_thread.join();
  EXPECT_EQ(statuses[0], 0) << outputs;
  EXPECT_EQ(statuses[1], 0) << outputs;
  EXPECT_EQ(full.load(), 1);
  EXPECT_EQ(resumed.load(), 1);
  EXPECT_EQ(early.load(), 1);
}

// ngtcp2's client against our server: `requests` GETs at once, each of
// its own path and so its own file, every file byte-exact. With
// key_update the client updates its keys soon after the handshake, and
// each of our connections must have followed.
void ServeToNgtcp2Client(std::uint64_t body, int requests, bool key_update, std::vector<std::string> extra = {}) {
  WorkDir dir;
  fs::create_directories(dir.path / "dl");
  asio::io_context io;
  auto path = BindUdp(io.get_executor(), *PeerAddress::Parse("127.0.0.1", 0));
  ASSERT_TRUE(path);
  auto server = Server::Listen(*path, QuicServerConfig("h3"));
  const std::uint16_t port = server->LocalAddress().port();
  std::vector<ConnPtr> served;
  asio::co_spawn(io, [&]() -> Task<void> {
    for (;;) {
      auto c = co_await server->Accept();
      if (!c) break;
      served.push_back(*c);
      asio::co_spawn(io, H3Serve(*c, body, FillPattern), asio::detached);
    }
  }, asio::detached);
  // The client runs beside our io thread.
  std::unique_ptr<Peer> client;
  std::thread io_thread([&] { io.run_for(std::chrono::seconds(240)); });
  std::vector<std::string> argv = {"gtlsclient", "-q", "--exit-on-all-streams-close", "--download",
                                   (dir.path / "dl").string()};
  if (key_update) argv.push_back("--key-update=10ms");
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back("127.0.0.1");
  argv.push_back(std::to_string(port));
  for (int i = 0; i < requests; ++i)
    argv.push_back("https://127.0.0.1:" + std::to_string(port) + "/file" + std::to_string(i));
  client = Peer::Start(argv);
  ASSERT_TRUE(client);
  int status = -1;
  for (int i = 0; i < 2400 && client->Running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  status = client->Stop();
  server->Close();
  asio::post(io, [&] { io.stop(); });
  io_thread.join();
  EXPECT_EQ(status, 0) << client->Output();
  for (int i = 0; i < requests; ++i)
    EXPECT_EQ(CheckPattern(dir.path / "dl" / ("file" + std::to_string(i)), body), -1) << "file" << i;
  ASSERT_EQ(served.size(), 1u);
  if (key_update) {
    EXPECT_GE(served[0]->Stats().key_updates, 1u);
  }
}

TEST(QuicInterop, Ngtcp2ClientFetchesFromOurServer) {
  REQUIRE_PROGRAMS("gtlsclient");
  ServeToNgtcp2Client(kBig, 1, true);
}

// ngtcp2's client starting with a version we do not speak: our Version
// Negotiation sends it back to version 1, and the fetch completes.
TEST(QuicInterop, Ngtcp2ClientOfAnUnknownVersionIsNegotiatedToVersionOne) {
  REQUIRE_PROGRAMS("gtlsclient");
  ServeToNgtcp2Client(64 * 1024, 1, false, {"--version=0x1a2a3a4a", "--preferred-versions=v1"});
}

TEST(QuicInterop, Ngtcp2ClientMakesAHundredRequestsAtOnce) {
  REQUIRE_PROGRAMS("gtlsclient");
  ServeToNgtcp2Client(256 * 1024, 100, true);
}

}  // namespace
}  // namespace platform::quic
