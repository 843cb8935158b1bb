/*
 * Checks that options reach the TLS settings and the session pool, and which errors come out of
 * setup and of a dial after Close. The adapters are built from named entries by way of the
 * decoder, so key names and defaults are covered too. Only the dial after Close runs a coroutine,
 * and no test needs a server to answer.
 */
#include "adapter/outbound/anytls.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adapter/parser.h"
#include "common/async/io_pool.h"
#include "common/net/deadline/pipe.h"
#include "common/structure/value.h"
#include "constant/metadata.h"
#include "testing/task.h"

namespace drovane::outbound {
namespace {

using structure::Value;
using Entries = std::vector<std::pair<std::string, Value>>;

// The four basic entries are all text, even the port, so the decoder has to convert it. The extra
// entries are appended after them.
Result<std::shared_ptr<AnyTLS>> Build(Entries extra, std::string server = "192.0.2.9") {
  AnyTLSOption o;
  Entries entries = {{"name", Value::String("a")},
                     {"server", Value::String(server)},
                     {"port", Value::String("443")},
                     {"password", Value::String("secret")}};
  entries.insert(entries.end(), extra.begin(), extra.end());
  if (Error err = adapter::ProxyDecoder().Decode(Value::TextMap(std::move(entries)), &o)) return Fail(err);
  return NewAnyTLS(o);
}

TEST(AnyTLSOutbound, Options) {
  struct Case {
    const char* what;
    Entries extra;
    std::string host;
    int interval, timeout, min_idle;
  };
  // An idle timeout of 3 becomes 30 while 6 is kept, so short timeouts are replaced by the
  // default; the rows place the limit between the two. A check interval of 60 is kept as given.
  const std::vector<Case> cases = {
      {"defaults, an IP literal as the server name", {}, "192.0.2.9", 30, 30, 0},
      {"sni and durations",
       {{"sni", Value::String("front.test")},
        {"idle-session-timeout", Value::String("3")},
        {"idle-session-check-interval", Value::String("60")},
        {"min-idle-session", Value::String("2")}},
       "front.test", 60, 30, 2},
      {"six seconds stay", {{"idle-session-timeout", Value::String("6")}}, "192.0.2.9", 30, 6, 0},
  };
  for (const auto& c : cases) {
    auto a = Build(c.extra);
    ASSERT_TRUE(a) << c.what << ": " << a.error().text();
    EXPECT_EQ((*a)->Type(), constant::AdapterType::AnyTLS);
    EXPECT_TRUE((*a)->SupportUOT());
    EXPECT_EQ((*a)->Addr(), "192.0.2.9:443");
    EXPECT_EQ((*a)->TLSOption().Host, c.host) << c.what;
    const auto& p = (*a)->Client().SessionPool()->Options();
    EXPECT_EQ(p.check_interval.count(), c.interval) << c.what;
    EXPECT_EQ(p.idle_timeout.count(), c.timeout) << c.what;
    EXPECT_EQ(p.min_idle_session, c.min_idle) << c.what;
    (void)(*a)->Close();
  }
  auto tls = Build({{"skip-cert-verify", Value::Bool(true)},
                    {"alpn", Value::FromList({Value::String("h2")})},
                    {"client-fingerprint", Value::String("chrome")}});
  ASSERT_TRUE(tls);
  EXPECT_TRUE((*tls)->TLSOption().SkipCertVerify);
  EXPECT_EQ((*tls)->TLSOption().NextProtos, std::vector<std::string>{"h2"});
  EXPECT_EQ((*tls)->TLSOption().ClientFingerprint, "chrome");
  (void)(*tls)->Close();
}

TEST(AnyTLSOutbound, Errors) {
  // "!!" is not valid base64. Only the start of the message is compared, which leaves the
  // decoder's own detail open.
  auto ech = Build({{"ech-opts", Value::TextMap({{"enable", Value::Bool(true)}, {"config", Value::String("!!")}})}});
  ASSERT_FALSE(ech);
  EXPECT_TRUE(ech.error().text().starts_with("base64 decode ech config string failed")) << ech.error().text();
  // After Close new dials fail with the pool's closed error.
  auto a = Build({});
  ASSERT_TRUE(a);
  (void)(*a)->Close();
  auto md = std::make_shared<constant::Metadata>();
  md->Host = "example.com";
  md->DstPort = 80;
  // RunOn hands back the coroutine's result, so the locals captured by reference outlive the
  // coroutine.
  auto c = kalvento::testing::RunOn(io_pool().next(), [&]() -> Task<Result<constant::ConnPtr>> {
    co_return co_await (*a)->DialContext(Context::Background(), md);
  });
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is(net::deadline::kClosedPipe)) << c.error().text();
}

}  // namespace
}  // namespace drovane::outbound
