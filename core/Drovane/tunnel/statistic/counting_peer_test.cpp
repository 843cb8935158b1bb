// A tracker counts what the outbound connection moved for its caller (the
// payload), whatever the protocol adds on the wire: a 1 MiB page from nginx
// through ss-server and through DIRECT, relayed or read by the caller itself.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "adapter/adapter.h"
#include "adapter/outbound/outbound.h"
#include "adapter/outbound/testutil.h"
#include "adapter/parser.h"
#include "common/net/addr.h"
#include "common/net/relay/relay.h"
#include "common/net/socket.h"
#include "common/structure/value.h"
#include "constant/metadata.h"
#include "testing/loopback.h"
#include "transport/internal/peers_testutil.h"
#include "tunnel/statistic/manager.h"
#include "tunnel/statistic/testutil.h"
#include "tunnel/statistic/tracker.h"

namespace drovane::statistic {
namespace {

using namespace testing;
using namespace transport::testing;
using structure::Value;
using Pair = std::pair<std::int64_t, std::int64_t>;

constexpr std::size_t kPage = std::size_t{1} << 20;
constexpr const char* kPassword = "count-password";

std::shared_ptr<constant::Metadata> to_nginx(std::uint16_t port) {
  return outbound::testing::To(fmt::format("127.0.0.1:{}", port));
}

// 64 bytes long. expect_counts takes this length as the expected upload, so it must equal the
// length of the request that HttpGet sends.
const std::string kRequest = "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

// The parameter is either "DIRECT" or the cipher that both ss-server and the client side are
// given.
class PayloadCounting : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    REQUIRE_PROGRAMS("ss-server", "nginx");
    ASSERT_TRUE(nginx.Start(kPage));
    const std::string method = GetParam();
    // The direct case needs no peer, so ss stays null and ss_port stays 0.
    if (method == "DIRECT") {
      proxy = adapter::NewProxy(outbound::NewAutoCloseProxyAdapter(outbound::NewDirect()));
      return;
    }
    // The lambda builds the command line for the port it is handed; ss_port then carries the
    // chosen port to the proxy settings below.
    ss = StartPeerOnFreePort(
        [&](std::uint16_t p) {
          return std::vector<std::string>{"ss-server", "-s", "127.0.0.1", "-p", std::to_string(p),
                                          "-k",        kPassword,   "-m", method};
        },
        kalvento::testing::Proto::TCP, ss_port);
    ASSERT_TRUE(ss);
    auto p = adapter::ParseProxy(Value::TextMap({{"name", Value::String("ss-node")},
                                                 {"type", Value::String("ss")},
                                                 {"server", Value::String("127.0.0.1")},
                                                 {"port", Value::String(std::to_string(ss_port))},
                                                 {"cipher", Value::String(method)},
                                                 {"password", Value::String(kPassword)}}));
    ASSERT_TRUE(p) << p.error().text();
    proxy = *p;
  }

  bool proxied() const { return std::string(GetParam()) != "DIRECT"; }

  // The outbound to nginx, tracked into m.
  std::pair<constant::ConnPtr, std::shared_ptr<tcpTracker>> dial(const ManagerPtr& m) {
    // Returns an empty pair when the dial fails, which the tests catch with ASSERT_TRUE(out); an
    // ASSERT cannot be used here because the function returns a value.
    auto c = RunOn(io.ex(), [&]() -> Task<Result<constant::ConnPtr>> {
      co_return co_await proxy->DialContext(Context::Background(), to_nginx(nginx.port));
    });
    EXPECT_TRUE(c) << c.error().text();
    if (!c) return {};
    // Both starting totals are 0, so the counters hold only what the test moves. The pair gives
    // back the connection itself, not the tracker: bytes moved through it must reach the tracker
    // without the caller's help.
    auto t = NewTCPTracker(*c, m, to_nginx(nginx.port), nullptr, 0, 0, true);
    return {*c, t};
  }

  // got is the length of the whole response, headers included, not just the page. The tracker and
  // the manager must agree on it, while the proxied totals must stay (0, 0) for DIRECT.
  void expect_counts(const ManagerPtr& m, const tcpTracker& t, std::size_t got) {
    const Pair moved{static_cast<std::int64_t>(kRequest.size()), static_cast<std::int64_t>(got)};
    EXPECT_EQ(Pair(t.Info()->UploadTotal.load(), t.Info()->DownloadTotal.load()), moved);
    EXPECT_EQ(m->Total(), moved);
    EXPECT_EQ(m->TotalTraffic(true), proxied() ? moved : Pair(0, 0));
  }

  // Declared first and so destroyed last, after the proxy and the servers.
  IoThread io;
  Nginx nginx;
  std::uint16_t ss_port = 0;
  std::unique_ptr<kalvento::testing::Peer> ss;
  std::shared_ptr<constant::Proxy> proxy;
};

// The tunnel's road: the app's socket, the relay, the outbound.
TEST_P(PayloadCounting, RelayedDownloadCountsThePayload) {
  auto m = NewManager();
  auto [out, t] = dial(m);
  ASSERT_TRUE(out);
  auto app = kalvento::testing::MakeTcpPair(io.ex());
  // The relay must run alongside the client, because the request only reaches nginx through it.
  // The lambda holds its own references to both ends.
  auto relay = Go(io.ex(), [in = app.server, out = out]() -> Task<void> { co_await net::Relay(in, out); });
  auto response =
      Go(io.ex(), [c = app.client]() -> Task<std::string> { co_return co_await HttpGet(*c, "127.0.0.1"); });
  const std::string got = Await(response);
  // The app hangs up once it has the page: the relay ends with both ways.
  (void)app.client->Close();
  // The counts are compared only after the relay has ended, so no transfer is still adding to
  // them.
  Await(relay);
  // Compared with == inside ASSERT_TRUE so that a mismatch prints the first 200 bytes rather than
  // two pages of 1 MiB.
  ASSERT_TRUE(Body(got) == nginx.page) << got.substr(0, 200);
  expect_counts(m, *t, got.size());
}

// A caller that reads the outbound itself (as the DNS client does).
TEST_P(PayloadCounting, DownloadReadByTheCallerCountsThePayload) {
  auto m = NewManager();
  auto [out, t] = dial(m);
  ASSERT_TRUE(out);
  // No relay here: the coroutine writes the request and reads the answer on the outbound, then
  // closes it before the counts are checked.
  const std::string got = RunOn(io.ex(), [out = out]() -> Task<std::string> {
    auto r = co_await HttpGet(*out, "127.0.0.1");
    (void)out->Close();
    co_return r;
  });
  ASSERT_TRUE(Body(got) == nginx.page) << got.substr(0, 200);
  expect_counts(m, *t, got.size());
}

INSTANTIATE_TEST_SUITE_P(Outbounds, PayloadCounting,
                         ::testing::Values("DIRECT", "aes-128-gcm", "chacha20-ietf-poly1305", "aes-256-cfb"),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, so
                           // "aes-128-gcm" becomes "aes_128_gcm".
                           std::string n = info.param;
                           for (auto& c : n)
                             if (c == '-') c = '_';
                           return n;
                         });

}  // namespace
}  // namespace drovane::statistic
