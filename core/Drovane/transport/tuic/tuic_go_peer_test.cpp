// The TUIC v5 token (the exporter labelled by the raw UUID, the password
// as context) against quic-go's exporter on the same connection.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "testing/peer.h"
#include "testing/quic_config.h"
#include "testing/quic_go_peer.h"
#include "transport/tuic/v5/protocol.h"

namespace drovane::transport::tuic {
namespace {

namespace asio = boost::asio;
namespace quic = platform::quic;
namespace kt = kalvento::testing;
using namespace std::chrono_literals;

const utils::UUID kUser = *utils::UUID::Parse("b831381d-6324-4d53-ad4f-8cda48b30811");
constexpr const char* kPassword = "pw";

std::string Hex(std::span<const std::uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

// --- the token against an independent exporter ------------------------------

TEST(TuicToken, EqualsQuicGosExporter) {
  REQUIRE_PROGRAMS("go");
  std::string why;
  const std::string bin = kt::BuildQuicGoPeer(QUIC_GO_PEER_SRC, &why);
  ASSERT_FALSE(bin.empty()) << why;
  namespace fs = std::filesystem;
  const fs::path dir = fs::current_path() / ("tuic-go-peer." + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "cert.pem") << kt::QuicTestPki().leaf.cert_pem;
  std::ofstream(dir / "key.pem") << kt::QuicTestPki().leaf.key_pem;
  auto peer = kt::Peer::Start({bin, (dir / "cert.pem").string(), (dir / "key.pem").string(), "tuic-token",
                               Hex(kUser.bytes), kPassword});
  ASSERT_TRUE(peer);
  const std::string port = kt::WaitPeerLine(*peer, "PORT ");
  ASSERT_NE(port, "<none>") << peer->Output();
  asio::io_context io;
  auto fut = asio::co_spawn(
      io,
      [&]() -> Task<std::string> {
        auto path = quic::BindUdp(io.get_executor(), *quic::PeerAddress::Parse("127.0.0.1", 0));
        auto c = co_await quic::Dial(*path, *quic::PeerAddress::Parse("127.0.0.1", std::stoi(port)),
                                     kt::QuicClientConfig("echo"));
        if (!c) co_return c.error().text;
        auto t = v5::GenToken(**c, kUser, kPassword);
        auto other = v5::GenToken(**c, kUser, "other");
        // One echo, so that the peer has taken the connection before it goes.
        auto s = co_await (*c)->OpenStreamSync(true);
        if (s) {
          const std::uint8_t x[] = {'x'};
          std::uint8_t back[1];
          if (co_await (*s)->Write(x)) (void)co_await (*s)->Read(back);
        }
        (*c)->CloseWithError(0, "");
        if (!t || !other) co_return "exporter failed";
        if (*t == *other) co_return "the password changes nothing";
        co_return Hex(*t);
      },
      asio::use_future);
  io.run_for(30s);
  ASSERT_EQ(fut.wait_for(0s), std::future_status::ready);
  const std::string ours = fut.get();
  EXPECT_EQ(ours, kt::WaitPeerLine(*peer, "TUICTOKEN ")) << peer->Output();
  peer->Stop();
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace drovane::transport::tuic
