// The VMess server against our own client: every body security with the
// sealed and the legacy header, streams and datagrams both ways; and the
// requests it must refuse (an unknown user, a replayed header, a clock out
// of the window, a legacy table beyond its bound).

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/async/io_pool.h"
#include "common/net/relay/testutil.h"
#include "transport/vmess/client.h"
#include "common/utils/uuid.h"
#include "transport/vmess/server.h"

namespace drovane::transport::vmess {
namespace {

using net::relay::testing::bytes;
using net::relay::testing::RunOn;

constexpr const char* kServerUser = "b831381d-6324-4d53-ad4f-8cda48b30811";

std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

struct Case {
  const char* security;
  int alter_id;
  bool udp;
};

class VmessServerRoundTrip : public ::testing::TestWithParam<Case> {};

// One coroutine plays both ends in turn: the client writes its request first and Accept reads it
// afterwards, so the socket pair has to buffer what was sent.
TEST_P(VmessServerRoundTrip, RequestAndAnswer) {
  const auto& c = GetParam();
  const auto ex = io_pool().next();
  auto service = Service::New({{"alice", kServerUser, c.alter_id}}, nullptr);
  ASSERT_TRUE(service) << service.error().text();
  EXPECT_EQ((*service)->Legacy(), c.alter_id > 0);
  auto client = Client::New(kServerUser, c.security, c.alter_id, {});
  ASSERT_TRUE(client);
  auto pair = net::relay::testing::tcp_pair(ex);
  const std::string ask(40000, 'q'), answer = "the answer";
  auto got = RunOn(ex, [&]() -> Task<std::string> {
    Destination dst{"example.com", {}, 443};
    std::string out;
    if (c.udp) {
      auto pc = co_await (*client)->DialPacketConn(pair.client, dst);
      EXPECT_TRUE(pc);
      if (!pc) co_return "";
      // Cut down to 1200 bytes so that it travels as a single datagram and fits the 4096-byte
      // buffer that receives it.
      const std::string small = ask.substr(0, 1200);
      (void)co_await (*pc)->WriteTo(bytes(small), nullptr);
      auto req = co_await (*service)->Accept(pair.server);
      EXPECT_TRUE(req) << (req ? "" : req.error().text());
      if (!req) co_return "";
      EXPECT_EQ(req->Command, kCommandUDP);
      EXPECT_EQ(req->User, "alice");
      EXPECT_EQ(req->Target.Host, "example.com");
      std::vector<std::uint8_t> b(4096);
      auto r = co_await req->Packets->ReadFrom(b);
      EXPECT_FALSE(r.err);
      EXPECT_EQ(std::string(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(r.n)), small);
      // The server reports the request's own target as the source of each datagram, and the name
      // is kept unresolved.
      EXPECT_EQ(r.addr ? r.addr->String() : "", "example.com:443");
      (void)co_await req->Packets->WriteTo(bytes(answer), r.addr);
      auto back = co_await (*pc)->ReadFrom(b);
      EXPECT_FALSE(back.err);
      out = std::string(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(back.n));
      co_return out;
    }
    auto conn = co_await (*client)->DialConn(pair.client, dst);
    EXPECT_TRUE(conn);
    if (!conn) co_return "";
    (void)co_await (*conn)->Write(bytes(ask));
    (void)(*conn)->CloseWrite();
    auto req = co_await (*service)->Accept(pair.server);
    EXPECT_TRUE(req) << (req ? "" : req.error().text());
    if (!req) co_return "";
    EXPECT_EQ(req->Command, kCommandTCP);
    EXPECT_EQ(req->Target.Port, 443);
    auto [body, err] = co_await net::relay::testing::read_all(req->Stream);
    // The client's CloseWrite ends the body, and a reader may report that end either as no error
    // or as kEOF.
    EXPECT_TRUE(!err || err.is(kEOF)) << err.text();
    EXPECT_EQ(body, ask);
    (void)co_await req->Stream->Write(bytes(answer));
    (void)req->Stream->CloseWrite();
    auto [back, err2] = co_await net::relay::testing::read_all(*conn);
    co_return back;
  });
  EXPECT_EQ(got, answer);
}

// Alter ID 0 makes the client send the sealed header and a higher one the legacy header, so both
// header forms are run over streams and over datagrams.
INSTANTIATE_TEST_SUITE_P(
    Securities, VmessServerRoundTrip,
    ::testing::Values(Case{"aes-128-gcm", 0, false}, Case{"chacha20-poly1305", 0, false}, Case{"aes-128-cfb", 0, false},
                      Case{"none", 0, false}, Case{"aes-128-gcm", 1, false}, Case{"aes-128-cfb", 4, false},
                      Case{"chacha20-poly1305", 1, false}, Case{"aes-128-gcm", 0, true}, Case{"aes-128-cfb", 1, true}),
    [](const auto& info) {
      std::string n = std::string(info.param.security) + "_alter" + std::to_string(info.param.alter_id) +
                      (info.param.udp ? "_udp" : "_tcp");
      // GoogleTest accepts only letters, digits and underscores in parameter names, so the first
      // case becomes aes_128_gcm_alter0_tcp.
      for (auto& ch : n)
        if (ch == '-') ch = '_';
      return n;
    });

// The wire bytes of one request header and its first chunk.
std::vector<std::uint8_t> requestBytes(const Executor& ex, const ClientPtr& client) {
  // The peer is a bare socket, not a server, so the client's bytes are captured as sent. Closing
  // the client's end lets read_all finish, and the returned copy can be sent more than once.
  auto pair = net::relay::testing::tcp_pair(ex);
  return RunOn(ex, [&]() -> Task<std::vector<std::uint8_t>> {
    Destination dst{"", netip::Addr::MustParse("10.0.0.1"), 80};
    auto conn = co_await client->DialConn(pair.client, dst);
    EXPECT_TRUE(conn);
    (void)co_await (*conn)->Write(bytes("hello"));
    (void)pair.client->Close();
    auto [wire, err] = co_await net::relay::testing::read_all(pair.server);
    co_return std::vector<std::uint8_t>(wire.begin(), wire.end());
  });
}

// Uses a new socket pair for each call, so only the service's own state links two attempts. An
// empty Error means the request was accepted, which is why callers use EXPECT_FALSE for success.
Error acceptError(const Executor& ex, const ServicePtr& service, const std::vector<std::uint8_t>& wire) {
  auto pair = net::relay::testing::tcp_pair(ex);
  return RunOn(ex, [&]() -> Task<Error> {
    (void)co_await pair.client->Write(wire);
    auto req = co_await service->Accept(pair.server);
    co_return req ? Error() : req.error();
  });
}

TEST(VmessServerRefuses, UnknownUserReplayAndStaleClock) {
  const auto ex = io_pool().next();
  auto service = Service::New({{"alice", kServerUser, 0}, {"bob", "not a uuid but a name", 0}}, nullptr);
  ASSERT_TRUE(service);
  auto ours = Client::New(kServerUser, "aes-128-gcm", 0, {});
  ASSERT_TRUE(ours);
  const auto wire = requestBytes(ex, *ours);
  // The order matters: this accepted attempt records the auth ID that the next line finds again.
  EXPECT_FALSE(acceptError(ex, *service, wire)) << "first time";
  EXPECT_EQ(acceptError(ex, *service, wire).text(), "vmess: replayed request");

  auto named = Client::New("not a uuid but a name", "aes-128-gcm", 0, {});
  EXPECT_FALSE(acceptError(ex, *service, requestBytes(ex, *named))) << "the name-based UUID";

  auto stranger = Client::New("0d0c0b0a-0000-4000-8000-000000000001", "aes-128-gcm", 0, {});
  // The auth ID opens under neither user's key, and without legacy users there is no table to try.
  EXPECT_EQ(acceptError(ex, *service, requestBytes(ex, *stranger)).text(), "vmess: invalid user");

  // 200 seconds lies outside the 120-second window on both sides. The auth ID still opens under
  // alice's key, so the error is about the time and not the user.
  for (int skew : {-200, 200}) {
    auto late = Client::New(kServerUser, "aes-128-gcm", 0, {.Now = [skew] { return nowSeconds() + skew; }});
    EXPECT_EQ(acceptError(ex, *service, requestBytes(ex, *late)).text(), "vmess: request time out of range") << skew;
  }
  // 100 seconds leaves 20 to spare before the edge, so a slow run does not push the header out of
  // the window.
  auto edge = Client::New(kServerUser, "aes-128-gcm", 0, {.Now = [] { return nowSeconds() - 100; }});
  EXPECT_FALSE(acceptError(ex, *service, requestBytes(ex, *edge))) << "inside the window";

  // A legacy client of a user without alterId.
  auto legacy = Client::New(kServerUser, "aes-128-gcm", 1, {});
  EXPECT_EQ(acceptError(ex, *service, requestBytes(ex, *legacy)).text(), "vmess: invalid user");
}

TEST(VmessServerRefuses, LegacyClockAndTableBound) {
  const auto ex = io_pool().next();
  std::int64_t now = nowSeconds();
  // The service reads this variable through the reference, so the test can move its clock between
  // calls without waiting.
  auto service = Service::New({{"alice", kServerUser, 2}}, [&now] { return now; });
  ASSERT_TRUE(service);
  EXPECT_EQ((*service)->LegacyEntries(), 3u * (2 * kAuthWindow + 1));
  auto legacy = Client::New(kServerUser, "aes-128-gcm", 2, {.Now = [] { return nowSeconds(); }});
  const auto wire = requestBytes(ex, *legacy);
  // The table moves on with the clock: ten minutes later the header's time
  // has left it.
  now += 600;
  // The window now starts 480 seconds after the original time, so the old HMAC is gone from the
  // table. The lookup cannot tell a stale legacy time from an unknown user.
  EXPECT_EQ(acceptError(ex, *service, wire).text(), "vmess: invalid user");
  // The same 3 x 241 = 723 keys as before: the old window was replaced, not added to.
  EXPECT_EQ((*service)->LegacyEntries(), 3u * (2 * kAuthWindow + 1));
  now -= 600;
  // A clock that goes back also triggers a renewal, which brings the header's second into the
  // table again.
  EXPECT_FALSE(acceptError(ex, *service, wire));

  // 401 and 701 IDs make 1102, and 1102 x 241 = 265582 exceeds the bound of 262144. Neither user
  // passes it alone.
  auto big = Service::New({{"a", kServerUser, 400}, {"b", "b", 700}}, nullptr);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(), "vmess: legacy users need 265582 keys, more than 262144");
}

// The alternative IDs as the legacy header's peers derive them.
TEST(VmessServerRefuses, AlterIDsChainFromThePrimary) {
  const auto primary = utils::UUIDMap(kServerUser).bytes;
  const auto ids = AlterIDs(primary, 3);
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_NE(ids[0], primary);
  // Each ID depends only on the one before it, so starting again from ids[0] must give ids[1].
  EXPECT_EQ(AlterIDs(ids[0], 1)[0], ids[1]);
  EXPECT_EQ(AlterIDs(ids[1], 1)[0], ids[2]);
}

}  // namespace
}  // namespace drovane::transport::vmess
