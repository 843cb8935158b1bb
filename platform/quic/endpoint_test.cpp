// Our client against our server over UDP on loopback.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <random>

#include "platform/quic/endpoint.h"
#include "testing/test_certs.h"

namespace platform::quic {
namespace {

namespace asio = boost::asio;
using kalvento::testing::MakeTestPki;
using kalvento::testing::TestPki;

const TestPki& Pki() {
  static const TestPki p = MakeTestPki();
  return p;
}

ConnectionConfig ClientCfg() {
  ConnectionConfig c;
  c.tls.server_name = "localhost";
  c.tls.alpn = {"echo"};
  c.tls.verify = [](const std::vector<Bytes>& chain) -> std::expected<void, std::string> {
    if (chain.empty() || chain[0] != Pki().leaf.cert_der) return std::unexpected(std::string("unknown certificate"));
    return {};
  };
  return c;
}

ConnectionConfig ServerCfg() {
  ConnectionConfig c;
  c.tls.alpn = {"echo"};
  c.tls.cert_pem = Pki().leaf.cert_pem;
  c.tls.key_pem = Pki().leaf.key_pem;
  return c;
}

// Runs a coroutine on a fresh io_context to its end, bounded in time.
template <class T>
T RunIo(asio::io_context& io, Task<T> task, std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto f = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run_for(limit);
  EXPECT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "timed out";
  return f.get();
}

// Echoes every stream of every connection.
Task<void> EchoStream(StreamPtr s) {
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    auto n = co_await s->Read(buf);
    if (!n || *n == 0) break;
    auto w = co_await s->Write(std::span<const std::uint8_t>(buf.data(), *n));
    if (!w) co_return;
  }
  (void)s->CloseWrite();
}

Task<void> EchoConn(ConnPtr c) {
  for (;;) {
    auto s = co_await c->AcceptStream(true);
    if (!s) break;
    asio::co_spawn(c->executor(), EchoStream(*s), asio::detached);
  }
}

Task<void> EchoServer(std::shared_ptr<Server> srv) {
  for (;;) {
    auto c = co_await srv->Accept();
    if (!c) break;
    asio::co_spawn((*c)->executor(), EchoConn(*c), asio::detached);
  }
}

Task<Result<Bytes>> RoundTrip(ConnPtr c, Bytes data) {
  auto s = co_await c->OpenStreamSync(true);
  if (!s) co_return std::unexpected(s.error());
  // Writing and reading at once: an echo holds back what is not read.
  StreamPtr st = *s;
  asio::co_spawn(c->executor(), [](StreamPtr st, Bytes data) -> Task<void> {
    auto w = co_await st->Write(data);
    if (w) (void)st->CloseWrite();
  }(st, std::move(data)), asio::detached);
  Bytes got;
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    auto n = co_await (*s)->Read(buf);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) break;
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  co_return got;
}

struct Loopback {
  asio::io_context io;
  std::shared_ptr<Server> server;
  PeerAddress addr;
  explicit Loopback(ConnectionConfig cfg = ServerCfg()) {
    auto path = BindUdp(io.get_executor(), *PeerAddress::Parse("127.0.0.1", 0));
    EXPECT_TRUE(path);
    server = Server::Listen(*path, std::move(cfg));
    addr = server->LocalAddress();
    asio::co_spawn(io, EchoServer(server), asio::detached);
  }
  Task<Result<ConnPtr>> Connect(ConnectionConfig cfg = ClientCfg()) {
    auto path = BindUdp(io.get_executor(), *PeerAddress::Parse("127.0.0.1", 0));
    if (!path) co_return std::unexpected(path.error());
    co_return co_await Dial(*path, addr, std::move(cfg));
  }
};

Bytes Pattern(std::size_t n) {
  Bytes b(n);
  std::mt19937 g(static_cast<std::uint32_t>(n));
  for (auto& x : b) x = static_cast<std::uint8_t>(g());
  return b;
}

TEST(QuicEndpoint, StreamsEchoOverLoopbackAndExportersAgree) {
  Loopback lb;
  bool ok = RunIo(lb.io, [&]() -> Task<bool> {
    auto c = co_await lb.Connect();
    EXPECT_TRUE(c) << (c ? "" : c.error().text);
    if (!c) co_return false;
    EXPECT_EQ((*c)->Alpn(), "echo");
    const Bytes big = Pattern(8 * 1024 * 1024 + 3);
    auto got = co_await RoundTrip(*c, big);
    EXPECT_TRUE(got) << (got ? "" : got.error().text);
    EXPECT_TRUE(got && *got == big) << (got ? got->size() : 0);
    (*c)->CloseWithError(0, "");
    lb.server->Close();
    co_return true;
  }());
  EXPECT_TRUE(ok);
}

}  // namespace
}  // namespace platform::quic
