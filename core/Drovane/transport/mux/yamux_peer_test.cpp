// Our yamux client against an independent yamux (npm's yamux-js under node):
// streams, its window updates, its half-close (FIN) and its pings.

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <vector>

#include "common/async/io_pool.h"
#include "common/async/spawn.h"
#include "common/net/socket.h"
#include "testing/build_path.h"
#include "testing/peer.h"
#include "testing/task.h"
#include "transport/internal/io.h"
#include "transport/mux/session.h"

namespace drovane::transport::mux {
namespace {

namespace asio = boost::asio;
using kalvento::testing::Await;
using kalvento::testing::Go;
using kalvento::testing::RunOn;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kNpmModules = "/usr/local/lib/kalvento-npm/node_modules";

TEST(YamuxPeer, StreamsHalfCloseWindowsAndPingsAgainstYamuxJs) {
  REQUIRE_PROGRAMS("node");
  if (!std::filesystem::exists(std::string(kNpmModules) + "/yamux-js")) SKIP_OR_FAIL("yamux-js is not installed (scripts/setup)");
  const std::string script = kalvento::testing::BuildPath(MUX_TESTDATA) + "/yamux_peer.js";
  auto peer = kalvento::testing::Peer::Start({"env", std::string("NODE_PATH=") + kNpmModules, "node", script});
  ASSERT_TRUE(peer);
  std::smatch m;
  std::string out;
  const std::regex port_line("port (\\d+)");
  ASSERT_TRUE(kalvento::testing::Eventually([&] {
    out = peer->Output();
    return std::regex_search(out, m, port_line);
  })) << out;
  const auto port = static_cast<std::uint16_t>(std::stoi(m[1]));

  IoPool pool{2};
  const Executor ex = pool.at(0);
  auto session = RunOn(ex, [ex, port]() -> Task<SessionPtr> {
    const asio::ip::tcp::endpoint to(asio::ip::make_address("127.0.0.1"), port);
    auto c = co_await net::DialTcp(ex, to);
    if (!c) co_return nullptr;
    auto cfg = YamuxConfig();
    cfg.max_frame_size = 8192;
    co_return NewSession(*c, true, cfg);
  });
  ASSERT_TRUE(session);

  // More than a window each way, on several streams at once; the peer's
  // FIN ends each.
  auto round = [&](int streams, std::size_t size) {
    std::vector<kalvento::testing::TaskFuture<bool>> fs;
    for (int i = 0; i < streams; ++i) {
      fs.push_back(Go(ex, [session, i, size]() -> Task<bool> {
        auto c = co_await session->Open();
        if (!c) co_return false;
        auto conn = *c;
        Bytes want(size);
        for (std::size_t k = 0; k < size; ++k) want[k] = static_cast<std::uint8_t>(k * 31 + i);
        spawn(conn->executor(), [conn, want]() -> Task<void> {
          const std::uint32_t n = static_cast<std::uint32_t>(want.size());
          const Bytes len{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                          static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
          if (co_await WriteAll(*conn, len)) (void)co_await WriteAll(*conn, want);
        }, "writer");
        Bytes got(size);
        if (!(co_await ReadFull(*conn, got))) co_return false;
        std::uint8_t one[1];
        auto r = co_await conn->Read(one);
        co_return got == want && r.err.is(kEOF);
      }));
    }
    for (auto& f : fs) {
      if (!kalvento::testing::Ready(f, std::chrono::seconds(20))) {
        ADD_FAILURE() << streams << " x " << size << " did not finish; the peer said: " << peer->Output();
        std::abort();
      }
      EXPECT_TRUE(f.get()) << streams << " x " << size;
    }
  };
  // yamux-js 0.2 drops a frame that its socket hands over in parts, so the
  // streams here stay small: frames that arrive whole.
  round(1, 100);
  round(1, 20000);
  round(3, 4000);
  // Past a few of its pings: the session is still up only if they were answered.
  auto wait = Go(ex, []() -> Task<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(2500));
    (void)co_await t.async_wait(kAwaitTuple);
  });
  Await(wait);
  EXPECT_FALSE(session->IsClosed()) << peer->Output();
  round(2, 3000);
  session->Close();
}

}  // namespace
}  // namespace drovane::transport::mux
