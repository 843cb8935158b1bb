#include "adapter/outbound/header_first.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "common/async/io_pool.h"
#include "common/net/socket.h"
#include "transport/internal/io.h"
#include "common/net/relay/early.h"
#include "common/net/testutil.h"
#include "testing/task.h"

namespace drovane::outbound {
namespace {

namespace asio = boost::asio;
using kalvento::testing::RunOn;
using transport::ReadFull;
using transport::WriteAll;
using Bytes = std::vector<std::uint8_t>;

const Bytes kHeader{'H', 'D', 'R'};

// The header rides with the first write, whatever comes first, and only
// once; reads before it send it alone when asked to.
TEST(HeaderFirstConn, HeaderLeavesOnceInFrontOfTheFirstWriteOrRead) {
  struct Case {
    const char* name;
    bool on_read;
    bool read_first;
    Bytes first;
    std::vector<Bytes> writes;  // what the inner connection was given, one by one
  };
  const std::vector<Case> cases = {
      {"payload", true, false, {'a', 'b'}, {{'H', 'D', 'R', 'a', 'b'}, {'c'}}},
      {"empty first write", true, false, {}, {{'H', 'D', 'R'}, {'c'}}},
      {"read first", true, true, {'a', 'b'}, {{'H', 'D', 'R'}, {'a', 'b'}, {'c'}}},
      {"read first, inner waits", false, true, {'a', 'b'}, {{'H', 'D', 'R', 'a', 'b'}, {'c'}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto ex = io_pool().next();
    auto inner = std::make_shared<net::testing::ScriptConn>(ex, std::deque<Bytes>{{'r'}});
    auto c = NewHeaderFirstConn(inner, kHeader, tc.on_read);
    RunOn(ex, [&]() -> Task<void> {
      EXPECT_TRUE(net::NeedHandshake(c));
      if (tc.read_first) {
        std::uint8_t b[4];
        auto r = co_await c->Read(b);
        EXPECT_EQ(r.n, 1u);
      }
      auto w = co_await c->Write(tc.first);
      // Only the caller's bytes count as written.
      EXPECT_EQ(w.n, tc.first.size());
      EXPECT_FALSE(w.err);
      EXPECT_FALSE(net::NeedHandshake(c));
      const Bytes more{'c'};
      w = co_await c->Write(more);
      EXPECT_EQ(w.n, 1u);
    });
    EXPECT_EQ(inner->writes, tc.writes);
  }
}

// Read on the connection's thread and written from another (a multiplexed
// session over Trojan or Shadowsocks does so): the header goes once, in
// front, and every byte comes back. Under tsan this is the race check.
TEST(HeaderFirstConn, ReadsAndWritesOnTwoThreads) {
  IoPool pool{2};
  const Executor ex = pool.at(0), other = pool.at(1);
  for (const bool on_read : {true, false}) {
    SCOPED_TRACE(on_read ? "header on read" : "header with the first write");
    auto [near, far] = RunOn(ex, [ex]() -> Task<std::pair<net::ConnPtr, net::ConnPtr>> {
      auto l = net::ListenTcp(ex, {asio::ip::make_address("127.0.0.1"), 0});
      const asio::ip::tcp::endpoint to(asio::ip::make_address("127.0.0.1"), (*l)->Addr()->AddrPort()->Port());
      auto n = co_await net::DialTcp(ex, to);
      auto f = co_await (*l)->Accept();
      (void)(*l)->Close();
      co_return std::pair{net::ConnPtr(*n), net::ConnPtr(*f)};
    });
    ASSERT_TRUE(near && far);
    static constexpr std::size_t kSize = 64 * 1024, kChunk = 700;
    // The far end checks the header, then echoes.
    auto echo = kalvento::testing::Go(ex, [far]() -> Task<bool> {
      Bytes h(kHeader.size());
      if (!co_await ReadFull(*far, h) || h != kHeader) co_return false;
      Bytes b(4096);
      for (std::size_t got = 0; got < kSize;) {
        auto r = co_await far->Read(b);
        if (r.n > 0 && !co_await WriteAll(*far, std::span(b).first(r.n))) co_return false;
        got += r.n;
        if (r.err) co_return false;
      }
      co_return true;
    });
    auto c = NewHeaderFirstConn(near, kHeader, on_read);
    Bytes want(kSize);
    for (std::size_t i = 0; i < kSize; ++i) want[i] = static_cast<std::uint8_t>(i * 13 + (i >> 8));
    auto reader = kalvento::testing::Go(ex, [c, &want]() -> Task<bool> {
      Bytes got(want.size());
      for (std::size_t off = 0; off < got.size();) {
        auto r = co_await c->Read(std::span(got).subspan(off));
        off += r.n;
        if (r.err) co_return false;
      }
      co_return got == want;
    });
    auto writer = kalvento::testing::Go(other, [c, &want]() -> Task<bool> {
      for (std::size_t off = 0; off < want.size(); off += kChunk) {
        if (!co_await WriteAll(*c, std::span(want).subspan(off, std::min(kChunk, want.size() - off)))) co_return false;
      }
      co_return true;
    });
    EXPECT_TRUE(kalvento::testing::Await(writer));
    EXPECT_TRUE(kalvento::testing::Await(reader));
    EXPECT_TRUE(kalvento::testing::Await(echo));
    (void)c->Close();
    (void)far->Close();
  }
}

}  // namespace
}  // namespace drovane::outbound
