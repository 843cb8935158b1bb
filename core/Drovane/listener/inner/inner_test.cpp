/*
 * Runs HandleTcp against a small engine written for the tests and checks both what the engine is
 * handed and what the caller sees on its end. HandleTcp returns before the hand-over has taken
 * place, so a test that looks at the metadata first waits for FakeTunnel's call count to leave
 * zero. In direct mode the bytes go from the caller's end through the in-memory pair into
 * HandleTCPConn, and two Copy loops relay them to and from a real HTTP server on loopback.
 * Otherwise the engine only records the call and returns, which is enough for the metadata and
 * closing tests.
 */
#include "listener/inner/inner.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

#include "common/async/io_pool.h"
#include "common/net/deadline/pipe.h"
#include "common/net/socket.h"
#include "testing/loopback.h"
#include "testing/peer.h"

namespace drovane::inner {
namespace {

using namespace std::chrono_literals;
using kalvento::testing::Bytes;
using kalvento::testing::RunOn;

// Fills the NatTable slot that the Tunnel interface requires. It stores nothing and its lookups
// give null, as the connections here are TCP and their path through FakeTunnel does not consult
// it.
class NoNat final : public constant::NatTable {
 public:
  bool AddForLocalConn(const std::string&, const std::string&, constant::UdpConnPtr) override { return false; }
  void Delete(const std::string&) override {}
  void DeleteForLocalConn(const std::string&, const std::string&) override {}
  void DeleteLockForLocalConn(const std::string&, const std::string&) override {}
  constant::UdpConnPtr GetForLocalConn(const std::string&, const std::string&) override { return nullptr; }
  std::pair<constant::PacketSenderPtr, bool> GetOrCreate(const std::string&,
                                                         const std::function<constant::PacketSenderPtr()>&) override {
    return {nullptr, false};
  }
  std::pair<constant::CondPtr, bool> GetOrCreateLockForLocalConn(const std::string&, const std::string&) override {
    return {nullptr, false};
  }
  void RangeForLocalConn(const std::string&,
                         const std::function<bool(const std::string&, const constant::UdpConnPtr&)>&) override {}
};

// Copies until either side ends, then closes both so the other direction
// ends too.
Task<void> Copy(net::ConnPtr from, net::ConnPtr to) {
  std::uint8_t buf[8192];
  for (;;) {
    auto r = co_await from->Read(buf);
    // The bytes are passed on before the error is looked at, because one read may bring both: 10
    // final bytes together with an end of stream must still reach the other side.
    if (r.n > 0) {
      auto w = co_await to->Write(std::span<const std::uint8_t>(buf, r.n));
      if (w.err) break;
    }
    if (r.err) break;
  }
  (void)from->Close();
  (void)to->Close();
}

// What the tests need of an engine: records every hand-over; when direct,
// dials the destination and relays, else returns at once without closing
// the connection, still holding a reference to it (an engine that is
// suspended, whose records outlive the handling).
class FakeTunnel final : public constant::Tunnel {
 public:
  explicit FakeTunnel(bool direct) : direct_(direct) {}

  Task<void> HandleTCPConn(net::ConnPtr conn, std::shared_ptr<constant::Metadata> metadata) override {
    {
      // The lock covers the store alone and is released before the coroutine can suspend, so the
      // mutex is never held across a co_await.
      std::lock_guard lock(mu_);
      last_ = metadata;
    }
    // Counted after last_ is set. WaitHandOver relies on this order: once it sees a nonzero count,
    // Last() already returns the metadata.
    ++calls;
    if (!direct_) {
      std::lock_guard lock(mu_);
      kept_.push_back(conn);
      co_return;
    }
    namespace asio = boost::asio;
    // make_address throws on text that is no IP address, so direct mode needs a destination given
    // as a literal IP, not a host name.
    asio::ip::tcp::endpoint to(asio::ip::make_address(metadata->DstIP.String()), metadata->DstPort);
    auto remote = co_await net::DialTcp(co_await asio::this_coro::executor, to);
    // A failed dial just ends the handling; the task started by HandleTcp then closes this end,
    // and the caller's read finishes.
    if (!remote) co_return;
    net::ConnPtr r = *remote;
    using namespace asio::experimental::awaitable_operators;
    // Waits for both directions. Either Copy closes both connections when it ends, which is what
    // lets the other one finish.
    co_await (Copy(conn, r) && Copy(r, conn));
  }
  void HandleUDPPacket(constant::UDPPacketPtr packet, std::shared_ptr<constant::Metadata>) override {
    packet->Drop();
  }
  constant::NatTable& NatTable() override { return nat_; }

  std::shared_ptr<constant::Metadata> Last() {
    std::lock_guard lock(mu_);
    return last_;
  }
  std::atomic<int> calls{0};

 private:
  bool direct_;
  NoNat nat_;
  std::mutex mu_;
  std::shared_ptr<constant::Metadata> last_;
  std::vector<net::ConnPtr> kept_;
};

// Reads until the connection ends; the error that ended it in *end.
Task<std::string> ReadToEnd(net::ConnPtr c, Error* end) {
  std::string out;
  std::uint8_t buf[4096];
  for (;;) {
    auto r = co_await c->Read(buf);
    // Appended before the error check so that bytes arriving together with the final error are
    // kept; with r.n at 0 this adds nothing.
    out.append(reinterpret_cast<char*>(buf), r.n);
    if (r.err) {
      *end = r.err;
      co_return out;
    }
  }
}

// Waits (bounded) until the tunnel has been handed a connection.
std::shared_ptr<constant::Metadata> WaitHandOver(FakeTunnel& t) {
  // At most 2000 waits of 5 ms, about 10 s. If nothing was handed over by then, Last() is still
  // null and the caller's assertion reports it.
  for (int i = 0; i < 2000 && t.calls.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  return t.Last();
}

TEST(InnerTest, NoTunnel) {
  auto r = HandleTcp(nullptr, "127.0.0.1:80", "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kTunnelUninitialized));
  EXPECT_EQ(r.error().text(), "tunnel uninitialized");
}

TEST(InnerTest, AddressThatDoesNotSplit) {
  auto t = std::make_shared<FakeTunnel>(false);
  // One address without a port, one empty, and one whose bracket is never closed.
  for (std::string_view address : {"example.com", "", "[::1"}) {
    auto r = HandleTcp(t, address, "");
    ASSERT_FALSE(r) << address;
    EXPECT_FALSE(r.error().text().empty());
  }
  // The hand-over runs in a task, so a zero count read at once would prove nothing; the pause
  // gives a wrongly started task time to show up.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(t->calls.load(), 0);
}

TEST(InnerTest, Metadata) {
  struct Case {
    std::string_view address, proxy;
    std::string host, dst_ip, special_proxy;
    std::uint16_t port;
  } cases[] = {
      {"example.com:443", "", "example.com", "", "", 443},
      {"127.0.0.1:8080", "proxy-a", "", "127.0.0.1", "proxy-a", 8080},
      {"[::ffff:10.0.0.1]:53", "", "", "10.0.0.1", "", 53},
      {"example.com:https", "", "example.com", "", "", 0},  // unparsed port: attempted with 0
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    // Each case needs its own tunnel: on a reused one the count would already be nonzero and
    // WaitHandOver could return the metadata of the case before.
    auto t = std::make_shared<FakeTunnel>(false);
    auto r = HandleTcp(t, c.address, c.proxy);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(net::deadline::IsPipe(*r));
    auto m = WaitHandOver(*t);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->Type, constant::Type::Inner);
    EXPECT_EQ(m->NetWork, constant::NetWork::TCP);
    EXPECT_EQ(m->DNSMode, constant::DNSMode::Normal);
    EXPECT_EQ(m->Process, "nabiro");
    EXPECT_EQ(m->SourceDetail(), "nabiro");
    EXPECT_EQ(m->SpecialProxy, c.special_proxy);
    EXPECT_EQ(m->Host, c.host);
    EXPECT_EQ(m->DstIP.IsValid() ? m->DstIP.String() : "", c.dst_ip);
    EXPECT_EQ(m->DstPort, c.port);
    (void)(*r)->Close();
  }
}

// An engine that does not take the connection must not leave the caller
// waiting: its end is closed once the engine returns, even while something
// still holds it.
TEST(InnerTest, SuspendedEngineEndsTheConnection) {
  auto t = std::make_shared<FakeTunnel>(false);
  auto r = HandleTcp(t, "127.0.0.1:9", "");
  ASSERT_TRUE(r) << r.error().text();
  net::ConnPtr c = *r;
  // Only a safety net (the read must end long before); it may already be
  // refused because the pipe has been closed.
  (void)c->SetReadDeadline(net::Clock::now() + 5s);
  Error end;
  auto got = RunOn(c->executor(), [c, &end]() -> Task<std::string> { co_return co_await ReadToEnd(c, &end); });
  EXPECT_EQ(got, "");
  EXPECT_TRUE(end.is(kEOF)) << end.text();
  EXPECT_EQ(t->calls.load(), 1);
  (void)c->Close();
}

TEST(InnerTest, FetchesPageThroughDirectTunnel) {
  REQUIRE_PROGRAMS(kalvento::testing::kPython);
  // A writable array, since mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/inner-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string page = "kernel-made connection says hello\n";
  {
    FILE* f = std::fopen((dir + "/index.txt").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(page.c_str(), f);
    std::fclose(f);
  }
  const auto port = kalvento::testing::FreePort(kalvento::testing::Proto::TCP);
  std::string why;
  auto peer = kalvento::testing::Peer::Start(
      {kalvento::testing::kPython, "-m", "http.server", std::to_string(port), "--bind", "127.0.0.1", "--directory", dir}, &why);
  ASSERT_NE(peer, nullptr) << why;
  // The server must be listening before the tunnel dials, else the dial fails and the page comes
  // back empty.
  ASSERT_TRUE(kalvento::testing::WaitPort(peer->pid(), kalvento::testing::Proto::TCP, port)) << peer->Output();

  auto t = std::make_shared<FakeTunnel>(true);
  auto r = HandleTcp(t, fmt::format("127.0.0.1:{}", port), "");
  ASSERT_TRUE(r) << r.error().text();
  net::ConnPtr c = *r;
  // Bounds the whole exchange, so a server that hangs ends the read with an error instead of
  // blocking the test.
  ASSERT_TRUE(c->SetDeadline(net::Clock::now() + 20s));
  Error end;
  auto got = RunOn(c->executor(), [c, &end]() -> Task<std::string> {
    // With HTTP/1.0 the server closes after its reply, and that close is what gives ReadToEnd its
    // end of stream.
    auto w = co_await c->Write(Bytes("GET /index.txt HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"));
    EXPECT_FALSE(w.err) << w.err.text();
    co_return co_await ReadToEnd(c, &end);
  });
  EXPECT_TRUE(end.is(kEOF)) << end.text();
  EXPECT_TRUE(got.starts_with("HTTP/1.0 200")) << got;
  // The blank line ends the headers, so this checks that the body is the whole page with nothing
  // after it.
  EXPECT_TRUE(got.ends_with("\r\n\r\n" + page)) << got;
  (void)c->Close();
  peer->Stop();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace drovane::inner
