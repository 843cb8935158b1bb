// The HTTP/2 layer against a python3-h2 echo server over TLS with ALPN h2.

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "testing/build_path.h"
#include "common/async/io_pool.h"
#include "common/async/spawn.h"
#include "common/async/timeout.h"
#include "common/net/socket.h"
#include "component/ca/ca.h"
#include "component/ca/testutil.h"
#include "testing/loopback.h"
#include "testing/task.h"
#include "transport/internal/peers_testutil.h"
#include "transport/vmess/h2.h"
#include "transport/vmess/tls.h"

namespace drovane::transport::vmess {
namespace {

using namespace transport::testing;
using kalvento::testing::Await;
using kalvento::testing::Bytes;
using kalvento::testing::Eventually;
using kalvento::testing::Go;
using kalvento::testing::RunOn;

std::string H2Pattern(std::size_t n) {
  std::string s(n, 0);
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 13 + i / 511);
  return s;
}

// Reads until the end of the stream; the ending error is left in *err.
Task<std::string> H2ReadToEnd(net::ConnPtr c, Error* err) {
  std::string out;
  std::vector<std::uint8_t> buf(32 * 1024);
  for (;;) {
    auto r = co_await c->Read(buf);
    out.append(reinterpret_cast<const char*>(buf.data()), r.n);
    if (r.err) {
      *err = r.err;
      co_return out;
    }
  }
}

class H2PeerTest : public ca::testing::PkiSuite {
 protected:
  void SetUp() override {
    REQUIRE_PROGRAMS("/usr/bin/python3");
    ASSERT_NE(pki_, nullptr);
    ca::ResetCertificate();
    ASSERT_TRUE(ca::AddCertificate(ca::testing::Pki::Read(pki_->root)));
    peer_ = StartPeerOnFreePort(
        [&](std::uint16_t p) {
          return std::vector<std::string>{"/usr/bin/python3", kalvento::testing::BuildPath(H2_TESTDATA "/h2_echo.py"), std::to_string(p),
                                          pki_->chain, pki_->leaf_key};
        },
        Proto::TCP, port_);
    ASSERT_TRUE(peer_);
  }
  void TearDown() override { ca::ResetCertificate(); }

  // TLS with ALPN h2 to the echo server, then the HTTP/2 layer on it.
  net::ConnPtr Dial(H2Config cfg) {
    auto c = RunOn(ex, [&]() -> Task<Result<net::ConnPtr>> {
      const boost::asio::ip::tcp::endpoint to(boost::asio::ip::make_address("127.0.0.1"), port_);
      auto raw = co_await net::DialTcp(ex, to);
      if (!raw) co_return Fail(raw.error());
      TLSConfig tcfg;
      tcfg.Host = "peer.test";
      tcfg.NextProtos = {"h2"};
      auto t = co_await StreamTLSConn(nullptr, *raw, tcfg);
      if (!t) co_return Fail(t.error());
      co_return co_await StreamH2Conn(nullptr, *t, cfg);
    });
    EXPECT_TRUE(c) << c.error().text();
    return c ? *c : nullptr;
  }
  static H2Config Cfg(std::string path = "/tunnel") { return H2Config{{"peer.test"}, std::move(path)}; }

  Executor ex = io_pool().next();
  std::uint16_t port_ = 0;
  std::unique_ptr<Peer> peer_;
};

// 16 MiB each way, writer and reader at once, far beyond both windows; the
// end of the request body ends the echo.
TEST_F(H2PeerTest, SixteenMebibytesBothWays) {
  auto conn = Dial(Cfg());
  ASSERT_TRUE(conn);
  const std::string data = H2Pattern(16 << 20);
  auto writer = Go(ex, [&]() -> Task<Error> {
    auto w = co_await conn->Write(Bytes(data));
    if (w.err) co_return w.err;
    EXPECT_EQ(w.n, data.size());
    EXPECT_TRUE(conn->CloseWrite());
    co_return Error{};
  });
  Error end;
  const std::string got = RunOn(ex, [&]() { return H2ReadToEnd(conn, &end); });
  EXPECT_FALSE(Await(writer));
  EXPECT_TRUE(end.is(kEOF)) << end.text();
  ASSERT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
  (void)conn->Close();
}

// A read as the first operation sends the request (the server's line comes
// back unasked); the write that follows streams into the same request.
TEST_F(H2PeerTest, FirstReadSendsTheRequestAndWritesJoinIt) {
  auto conn = Dial(H2Config{{"a.test", "b.test"}, "/info/x"});
  ASSERT_TRUE(conn);
  auto line = RunOn(ex, [&]() -> Task<std::string> {
    std::string out;
    std::vector<std::uint8_t> buf(256);
    while (out.find('\n') == std::string::npos) {
      auto r = co_await conn->Read(buf);
      out.append(reinterpret_cast<const char*>(buf.data()), r.n);
      if (r.err) break;
    }
    co_return out;
  });
  EXPECT_TRUE(line == "PUT /info/x a.test identity\n" || line == "PUT /info/x b.test identity\n") << line;
  RunOn(ex, [&]() { return kalvento::testing::WriteAll(conn, "after"); });
  EXPECT_EQ(RunOn(ex, [&]() { return kalvento::testing::ReadN(conn, 5); }), "after");
  (void)conn->Close();
  // Close ends the request body before the connection goes.
  EXPECT_TRUE(Eventually([&] { return peer_->Output().find("end") != std::string::npos; })) << peer_->Output();
}

// Reads cancelled again and again while the echo streams in lose nothing.
TEST_F(H2PeerTest, CancelledReadsLoseNothing) {
  auto conn = Dial(Cfg());
  ASSERT_TRUE(conn);
  const std::string data = H2Pattern(3 << 20);
  auto got = RunOn(ex, [&]() -> Task<std::string> {
    spawn(ex, [conn, &data]() -> Task<void> {
      for (std::size_t at = 0; at < data.size(); at += 100000) {
        auto w = co_await conn->Write(Bytes(data).subspan(at, std::min<std::size_t>(100000, data.size() - at)));
        if (w.err) co_return;
      }
      (void)conn->CloseWrite();
    }, "h2 test writer");
    std::string out;
    std::vector<std::uint8_t> buf(7000);
    std::size_t cancelled = 0;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(50);
    while (std::chrono::steady_clock::now() < give_up) {
      auto read = [&]() -> Task<Result<std::size_t>> {
        auto r = co_await conn->Read(buf);
        if (r.err) co_return Fail(r.err);
        co_return r.n;
      };
      auto r = co_await with_timeout(read(), std::chrono::microseconds(300));
      if (!r && r.error().is(kTimeout)) {
        ++cancelled;
        continue;
      }
      if (!r) {
        EXPECT_TRUE(r.error().is(kEOF)) << r.error().text();
        break;
      }
      out.append(reinterpret_cast<const char*>(buf.data()), *r);
    }
    EXPECT_GT(cancelled, 0u);
    co_return out;
  });
  ASSERT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
  (void)conn->Close();
}

// A reader that stops stops the upload at the windows: the write stalls and
// ends at its deadline having counted exactly what went out, all of which
// then comes back.
TEST_F(H2PeerTest, IdleReaderHoldsTheWriterBack) {
  auto conn = Dial(Cfg());
  ASSERT_TRUE(conn);
  const std::string data = H2Pattern(16 << 20);
  auto w = RunOn(ex, [&]() -> Task<net::IoResult> {
    EXPECT_TRUE(conn->SetWriteDeadline(net::Clock::now() + std::chrono::seconds(2)));
    co_return co_await conn->Write(Bytes(data));
  });
  EXPECT_TRUE(w.err.is(kTimeout)) << w.err.text();
  RecordProperty("taken_before_the_stall", static_cast<int>(w.n));
  // No more than our window (the echo we did not read) and the server's
  // (the upload it could not echo yet): nothing piles up beyond them.
  EXPECT_LE(w.n, static_cast<std::size_t>(kH2Window) + 128 * 1024);
  EXPECT_GT(w.n, 0u);
  EXPECT_TRUE(conn->SetWriteDeadline(net::kNoDeadline));
  EXPECT_TRUE(conn->CloseWrite());
  Error end;
  const std::string got = RunOn(ex, [&]() { return H2ReadToEnd(conn, &end); });
  EXPECT_TRUE(end.is(kEOF)) << end.text();
  ASSERT_EQ(got.size(), w.n);
  EXPECT_TRUE(got == data.substr(0, w.n));
  (void)conn->Close();
}

// A read deadline ends a waiting read without harm to the stream.
TEST_F(H2PeerTest, ReadDeadlineThenEcho) {
  auto conn = Dial(Cfg());
  ASSERT_TRUE(conn);
  auto r = RunOn(ex, [&]() -> Task<net::IoResult> {
    EXPECT_TRUE(conn->SetReadDeadline(net::Clock::now() + std::chrono::milliseconds(200)));
    std::vector<std::uint8_t> buf(16);
    co_return co_await conn->Read(buf);
  });
  EXPECT_TRUE(r.err.is(kTimeout)) << r.err.text();
  EXPECT_TRUE(conn->SetReadDeadline(net::kNoDeadline));
  RunOn(ex, [&]() { return kalvento::testing::WriteAll(conn, "still here"); });
  EXPECT_EQ(RunOn(ex, [&]() { return kalvento::testing::ReadN(conn, 10); }), "still here");
  (void)conn->Close();
}

// The first read and the first write racing open one request between them:
// the server's line comes once, followed by the echo.
TEST_F(H2PeerTest, RacingFirstReadAndWriteOpenOneRequest) {
  auto conn = Dial(H2Config{{"peer.test"}, "/info"});
  ASSERT_TRUE(conn);
  const std::string line = "PUT /info peer.test identity\n";
  auto reader = Go(ex, [conn, n = line.size() + 3]() { return kalvento::testing::ReadN(conn, n); });
  auto writer = Go(ex, [conn]() { return kalvento::testing::WriteAll(conn, "abc"); });
  Await(writer);
  EXPECT_EQ(Await(reader), line + "abc");
  (void)conn->Close();
}

// Close from another thread ends a write that the windows hold back; it
// reports only what the session took, and the connection goes.
TEST_F(H2PeerTest, CloseEndsAStalledWrite) {
  auto conn = Dial(Cfg());
  ASSERT_TRUE(conn);
  const std::string data = H2Pattern(16 << 20);
  auto writer = Go(ex, [&]() { return conn->Write(Bytes(data)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(conn->Close());
  const auto w = Await(writer);
  EXPECT_TRUE(w.err.is(kClosed)) << w.err.text();
  EXPECT_LT(w.n, data.size());
  EXPECT_TRUE(Eventually([&] { return peer_->Output().find("lost") != std::string::npos; })) << peer_->Output();
  auto r = RunOn(ex, [&]() -> Task<net::IoResult> {
    std::vector<std::uint8_t> buf(16);
    co_return co_await conn->Read(buf);
  });
  EXPECT_TRUE(r.err.is(kClosed)) << r.err.text();
}

}  // namespace
}  // namespace drovane::transport::vmess
