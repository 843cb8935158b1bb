// Our tunnel client against grpcio's server (testdata/gun_server.py), which
// answers every message with its bytes reversed.

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <memory>
#include <string>
#include <vector>

#include "testing/build_path.h"
#include "common/async/io_pool.h"
#include "common/net/socket.h"
#include "testing/task.h"
#include "transport/gun/gun.h"
#include "transport/internal/io.h"
#include "transport/internal/peers_testutil.h"

namespace drovane::transport::gun {
namespace {

namespace asio = boost::asio;
using namespace transport::testing;
using kalvento::testing::Go;
using Bytes = std::vector<std::uint8_t>;

TEST(GunPeer, AgainstGrpcio) {
  REQUIRE_PROGRAMS("/usr/bin/python3");
  // The interpreter alone is not enough: without the grpc module the peer could not start, so the
  // import is tried first.
  if (!kalvento::testing::Run({"/usr/bin/python3", "-c", "import grpc"}).ok()) SKIP_OR_FAIL("python3-grpcio is not installed");
  std::uint16_t port = 0;
  auto peer = StartPeerOnFreePort(
      [](std::uint16_t p) {
        return std::vector<std::string>{"/usr/bin/python3", kalvento::testing::BuildPath(GUN_TESTDATA "/gun_server.py"), std::to_string(p),
                                        "tunnel.v1"};
      },
      Proto::TCP, port);
  ASSERT_TRUE(peer);
  IoPool pool{2};
  // port is captured by value, so this lambda has to be built after StartPeerOnFreePort has set
  // it.
  auto dial = [&pool, port](Context::Ptr) -> Task<Result<net::ConnPtr>> {
    const asio::ip::tcp::endpoint to(asio::ip::make_address("127.0.0.1"), port);
    auto c = co_await net::DialTcp(pool.at(0), to);
    if (!c) co_return Fail(c.error());
    co_return net::ConnPtr(*c);
  };
  Pool p(dial, Config{.ServiceName = "tunnel.v1", .UserAgent = "", .Host = "127.0.0.1", .PingInterval = 1}, 0, 0, 0);
  std::vector<kalvento::testing::TaskFuture<std::string>> done;
  for (int i = 0; i < 4; ++i) {
    // Streams 0 and 2 run on one executor, 1 and 3 on the other, so the shared transport is used
    // from both.
    done.push_back(Go(pool.at(i % 2), [&p, i]() -> Task<std::string> {
      auto c = co_await p.Open(Context::Background());
      if (!c) co_return "open: " + c.error().text();
      // The sizes reach length varints of one byte (1 and 0), two (200) and three (20000 and
      // 300000).
      for (std::size_t size : {std::size_t{1}, std::size_t{0}, std::size_t{200}, std::size_t{20000},
                               std::size_t{300000}}) {
        Bytes msg(size);
        // Adding i gives each stream its own bytes (stream 1 starts 1, 32, 63), so an answer
        // delivered to the wrong stream fails the comparison.
        for (std::size_t k = 0; k < size; ++k) msg[k] = static_cast<std::uint8_t>(k * 31 + i);
        auto w = co_await (*c)->Write(msg);
        if (w.err || w.n != size) co_return "write: " + w.err.text();
        if (size == 0) continue;  // an empty answer is skipped by the reader
        Bytes got(size);
        if (auto st = co_await transport::ReadFull(**c, got); !st) co_return "read: " + st.error().text();
        // The whole answer is read before the next message goes out, so got holds exactly one
        // reversed message: 0, 31, 62 must come back as 62, 31, 0.
        if (!std::equal(got.begin(), got.end(), msg.rbegin())) co_return "not reversed at " + std::to_string(size);
      }
      (void)(*c)->Close();
      co_return "";
    }));
  }
  // The coroutines hold a reference to p, so all four are awaited before it goes out of scope.
  for (auto& f : done) EXPECT_EQ(kalvento::testing::Await(f), "") << peer->Output();
  EXPECT_EQ(p.Counts().size(), 1u);
}

}  // namespace
}  // namespace drovane::transport::gun
