// Our simple-obfs server side driven by obfs-local (simple-obfs), modes
// http and tls: obfs-local wraps a plain TCP stream, our server unwraps it
// and echoes it back.

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <string>
#include <vector>

#include "common/async/io_pool.h"
#include "common/net/socket.h"
#include "testing/loopback.h"
#include "testing/task.h"
#include "transport/internal/peers_testutil.h"
#include "transport/simple-obfs/obfs.h"

namespace drovane::transport::obfs {
namespace {

using namespace transport::testing;
using kalvento::testing::Await;
using kalvento::testing::Go;
using kalvento::testing::RunOn;

// The parameter is the mode name. It picks our server wrapper and is also handed to obfs-local as
// its --obfs argument, so both ends speak the same mode.
class ObfsLocalPeer : public ::testing::TestWithParam<const char*> {};

TEST_P(ObfsLocalPeer, OurServerEchoesThroughObfsLocal) {
  REQUIRE_PROGRAMS("obfs-local");
  const std::string mode = GetParam();
  const auto ex = io_pool().next();
  const auto lo = boost::asio::ip::make_address("127.0.0.1");
  // Port 0 lets the system pick a free port, which is read back below because obfs-local needs it
  // on its command line.
  auto l = net::ListenTcp(ex, boost::asio::ip::tcp::endpoint(lo, 0));
  ASSERT_TRUE(l);
  const auto our_port = static_cast<const netip::IPNetAddr&>(*(*l)->Addr()).Port();
  constexpr int kConns = 3;
  // Accepts kConns streams, each echoed until its end, then closed.
  auto server = Go(ex, [&]() -> Task<int> {
    int served = 0;
    for (int i = 0; i < kConns; ++i) {
      auto c = co_await (*l)->Accept();
      if (!c) break;
      auto o = mode == "http" ? NewHTTPObfsServer(*c) : NewTLSObfsServer(*c);
      std::vector<std::uint8_t> b(16384);
      for (;;) {
        // One read can bring bytes and an error together, so the bytes are echoed before the error
        // ends the loop. Testing the error first would drop the tail of the stream.
        auto r = co_await o->Read(b);
        if (r.n > 0) {
          auto w = co_await o->Write(std::span(b).first(r.n));
          if (w.err) break;
        }
        if (r.err) break;
      }
      (void)o->Close();
      // Streams are served one after another, so the count grows once the client has closed its
      // connection and the echo loop has ended.
      ++served;
    }
    co_return served;
  });
  std::uint16_t local_port = 0;
  auto peer = StartPeerOnFreePort(
      [&](std::uint16_t p) {
        return std::vector<std::string>{"obfs-local", "-s", "127.0.0.1", "-p", std::to_string(our_port), "-b",
                                        "127.0.0.1", "-l", std::to_string(p), "--obfs", mode, "--obfs-host",
                                        "a.test"};
      },
      Proto::TCP, local_port);
  ASSERT_TRUE(peer);
  std::string data(100000, 0);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + i / 7);
  for (int i = 0; i < kConns; ++i) {
    const boost::asio::ip::tcp::endpoint to(lo, local_port);
    auto dialed = RunOn(ex, [&]() { return net::DialTcp(ex, to); });
    ASSERT_TRUE(dialed) << dialed.error().text();
    net::ConnPtr conn = *dialed;
    // The reader starts before the write because the echo comes back while data is still going
    // out. With nobody reading, 100,000 bytes could fill the socket buffers in both directions and
    // stall every side.
    auto reader = Go(ex, [conn, n = data.size()]() { return kalvento::testing::ReadN(conn, n); });
    RunOn(ex, [&]() { return kalvento::testing::WriteAll(conn, data); });
    const std::string echoed = Await(reader);
    (void)conn->Close();
    EXPECT_EQ(echoed.size(), data.size()) << peer->Output();
    EXPECT_TRUE(echoed == data);
  }
  // This waits for the accept loop to finish, and a failed Accept shows up here as a count below
  // 3.
  EXPECT_EQ(Await(server), kConns);
  (void)(*l)->Close();
}

INSTANTIATE_TEST_SUITE_P(Modes, ObfsLocalPeer, ::testing::Values("http", "tls"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace drovane::transport::obfs
