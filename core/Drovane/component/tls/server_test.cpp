#include "component/tls/server.h"

#include <limits>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include "common/async/io_pool.h"
#include "common/net/socket.h"
#include "component/tls/testutil.h"

namespace drovane::tls {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using kalvento::testing::Await;
using kalvento::testing::Go;
using testing::Bytes;
using testing::RunOn;

// The client's raw connection: writes pass until holding, then every
// record the client seals is kept, for the test to put on the wire in
// pieces of its choosing.
class HeldWrites final : public net::testing::PassConn {
 public:
  using PassConn::PassConn;
  Task<net::IoResult> Write(std::span<const std::uint8_t> p) override {
    if (!holding) co_return co_await inner_->Write(p);
    held.insert(held.end(), p.begin(), p.end());
    co_return net::IoResult{p.size(), {}};
  }
  bool holding = false;
  std::vector<std::uint8_t> held;
};

// The server's raw connection: notes each wait for queued bytes.
class NotedWaits final : public net::testing::PassConn {
 public:
  using PassConn::PassConn;
  Task<bool> AwaitQueued(std::size_t least, net::Clock::duration within) override {
    leasts.push_back(least);
    co_return co_await inner_->AwaitQueued(least, within);
  }
  std::vector<std::size_t> leasts;
};

Task<void> Sleep(net::Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

using TcpConns = std::pair<std::shared_ptr<net::TcpConn>, std::shared_ptr<net::TcpConn>>;

TcpConns TcpPair(const Executor& ex) {
  return RunOn(ex, [ex]() -> Task<TcpConns> {
    const asio::ip::tcp::endpoint any(asio::ip::make_address("127.0.0.1"), 0);
    auto l = net::ListenTcp(ex, any);
    EXPECT_TRUE(l);
    if (!l) co_return TcpConns{};
    const auto port = static_cast<const netip::IPNetAddr&>(*(*l)->Addr()).Port();
    auto c = co_await net::DialTcp(ex, asio::ip::tcp::endpoint(any.address(), port));
    auto s = co_await (*l)->Accept();
    EXPECT_TRUE(c && s);
    if (!c || !s) co_return TcpConns{};
    co_return std::pair{*c, std::static_pointer_cast<net::TcpConn>(*s)};
  });
}

std::string Pattern(std::size_t n, char first) {
  std::string s(n, first);
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(first + i % 23);
  return s;
}

// Where the wire is cut: the offsets of the pieces' ends.
struct Cutting {
  const char* name;
  std::size_t piece;  // bytes a piece; 0: cut each record 3 bytes into its header
  net::Clock::duration pause;
};

std::vector<std::size_t> Cuts(const Cutting& c, const std::vector<std::uint8_t>& wire) {
  std::vector<std::size_t> cuts;
  if (c.piece > 0) {
    for (std::size_t at = c.piece; at < wire.size(); at += c.piece) cuts.push_back(at);
  } else {
    for (std::size_t at = 0; at + 5 <= wire.size(); at += 5 + ((std::size_t{wire[at + 3]} << 8) | wire[at + 4]))
      if (at > 0) cuts.push_back(at + 3);
  }
  cuts.push_back(wire.size());
  return cuts;
}

// A server in bulk waits for the socket to gather before it reads again;
// whatever way the client's records are cut on the wire (a record across
// reads, one larger than a read, a header split, all at once), and when
// the client ends inside a record, the plaintext comes out whole and in
// order, then the cut-off end.
TEST(TlsServerTest, GatheredReadsKeepRecordsWholeHoweverTheyAreCut) {
  const Cutting cuttings[] = {
      {"at once", std::numeric_limits<std::size_t>::max() / 2, 0ms},
      // Each piece keeps the server in bulk; the wait outlasts the gathering's.
      {"pieces of 9,000 bytes", 9000, 3ms},
      // Bulk ends after the first; reads then wait for one byte again.
      {"pieces of 1,000 bytes", 1000, 2ms},
      // Pieces come during the gathering's wait, the second read takes them.
      {"pieces of 4,000 bytes, 100 us apart", 4000, 100us},
      {"headers cut after 3 bytes", 0, 2ms},
  };
  IoPool pool{1};
  const Executor ex = pool.at(0);
  for (const auto& cutting : cuttings) {
    SCOPED_TRACE(cutting.name);
    auto [a, b] = TcpPair(ex);
    ASSERT_TRUE(a && b);
    auto held = std::make_shared<HeldWrites>(a);
    auto noted = std::make_shared<NotedWaits>(b);
    auto [client, server] = testing::TlsOver(ex, held, noted);
    ASSERT_TRUE(client && server);

    // In bulk first: 60 KB in four records, all in the socket before the
    // server reads, so its reads fill the small input and then take much.
    const std::string bulk = Pattern(60000, 'A');
    std::string want = bulk;
    std::vector<std::string> messages = {Pattern(100, 'a'), Pattern(16384, 'b'), Pattern(5000, 'c'),
                                         "d",               Pattern(16384, 'e'), Pattern(3000, 'f')};
    // More than one gathering's worth.
    for (char c : {'g', 'h', 'i', 'j'}) messages.push_back(Pattern(16384, c));
    messages.push_back(Pattern(777, 'k'));
    for (const auto& m : messages) want += m;

    // The bulk waits whole in the server's socket before the server reads.
    RunOn(ex, [&]() -> Task<void> {
      (void)co_await client->Write(Bytes(bulk));
      (void)co_await client->Write({});
      for (int i = 0, queued = 0; i < 1000 && static_cast<std::size_t>(queued) < bulk.size() + 4 * 22; ++i) {
        co_await Sleep(10ms);
        if (::ioctl(b->NativeHandle(), FIONREAD, &queued) != 0) break;
      }
    });
    std::size_t taken = 0;
    auto reading = Go(ex, [&, server]() -> Task<std::pair<std::string, Error>> {
      std::string got;
      std::vector<std::uint8_t> buf(256 * 1024);
      for (;;) {
        auto r = co_await server->Read(buf);
        got.append(reinterpret_cast<const char*>(buf.data()), r.n);
        taken = got.size();
        if (r.err) co_return std::pair{got, r.err};
      }
    });
    RunOn(ex, [&]() -> Task<void> {
      // The bulk has been read before the pieces come.
      for (int i = 0; i < 1000 && taken < bulk.size(); ++i) co_await Sleep(10ms);
      EXPECT_EQ(taken, bulk.size());
      held->holding = true;
      for (const auto& m : messages) (void)co_await client->Write(Bytes(m));
      (void)co_await client->Write({});
      const std::vector<std::uint8_t> wire = std::move(held->held);
      held->held.clear();
      // One more record, of which all but its last 10 bytes go out before the end.
      (void)co_await client->Write(Bytes(Pattern(2000, 'z')));
      (void)co_await client->Write({});
      const std::vector<std::uint8_t> last = held->held;
      std::size_t from = 0;
      for (std::size_t cut : Cuts(cutting, wire)) {
        (void)co_await a->Write(std::span(wire).subspan(from, cut - from));
        from = cut;
        if (cutting.pause > 0ms) co_await Sleep(cutting.pause);
      }
      EXPECT_GT(last.size(), 2000u);
      (void)co_await a->Write(std::span(last).first(last.size() - 10));
      co_await Sleep(2ms);
      (void)a->CloseWrite();
    });
    auto [got, err] = Await(reading);
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
    EXPECT_TRUE(err.is(kUnexpectedEOF)) << err.text();
    // The server did gather: each wait asks for what a 64 KiB read lacks.
    EXPECT_FALSE(noted->leasts.empty());
    for (std::size_t least : noted->leasts) EXPECT_TRUE(least > 0 && least <= 64 * 1024) << least;
    (void)client->Close();
    (void)server->Close();
  }
}

}  // namespace
}  // namespace drovane::tls
