// Our client against an independent QUIC stack: quic-go (Debian's
// golang-github-lucas-clemente-quic-go-dev, built offline) echoing streams.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "testing/build_path.h"
#include "platform/quic/endpoint.h"
#include "testing/peer.h"
#include "testing/quic_config.h"

namespace platform::quic {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace kalvento::testing;

// Builds the peer once per run into the build tree; its path, or empty.
std::string BuildPeer(std::string* why) {
  const fs::path bin = fs::current_path() / "quic_go_peer";
  const fs::path cache = fs::current_path() / "gocache";
  auto r = Run({"env", "GO111MODULE=off", "GOPATH=/usr/share/gocode", "GOPROXY=off", "GOFLAGS=", "GOCACHE=" + cache.string(),
                "go", "build", "-o", bin.string(), kalvento::testing::BuildPath(QUIC_GO_PEER_SRC)});
  if (!r.ok()) {
    *why = r.output;
    return {};
  }
  return bin.string();
}

// Waits (bounded) for a line starting with prefix in the peer's output; the rest of it.
std::string WaitLine(Peer& p, const std::string& prefix, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    const std::string out = p.Output();
    for (std::size_t at = 0; (at = out.find(prefix, at)) != std::string::npos; ++at) {
      if (at != 0 && out[at - 1] != '\n') continue;
      const auto end = out.find('\n', at);
      if (end != std::string::npos) return out.substr(at + prefix.size(), end - at - prefix.size());
    }
    if (!p.Running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return "<none>";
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

TEST(QuicGoInterop, StreamsEchoLimitsHoldClosesArriveAndExportersAgree) {
  REQUIRE_PROGRAMS("go");
  if (!fs::exists("/usr/share/gocode/src/github.com/lucas-clemente/quic-go")) SKIP_OR_FAIL("golang-github-lucas-clemente-quic-go-dev is not installed");
  std::string why;
  const std::string bin = BuildPeer(&why);
  ASSERT_FALSE(bin.empty()) << why;
  const fs::path dir = fs::current_path() / "quic-go-peer-files";
  fs::create_directories(dir);
  std::ofstream(dir / "cert.pem") << QuicTestPki().leaf.cert_pem;
  std::ofstream(dir / "key.pem") << QuicTestPki().leaf.key_pem;
  auto peer = Peer::Start({bin, (dir / "cert.pem").string(), (dir / "key.pem").string()});
  ASSERT_TRUE(peer);
  const std::string port_text = WaitLine(*peer, "PORT ");
  ASSERT_NE(port_text, "<none>") << peer->Output();
  const auto port = static_cast<std::uint16_t>(std::stoi(port_text));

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
  EXPECT_EQ(WaitLine(*peer, "CLOSED "), "66 client done") << peer->Output();
  peer->Stop();
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace platform::quic
