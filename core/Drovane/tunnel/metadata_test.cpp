/*
 * Checks the metadata functions through tables of inputs and expected records, then the retry loop
 * and the exact text of the log lines. Pre-handling reads a process-wide enhancer and hosts table,
 * so its fixture installs fakes for both and calls Reset before and after each test. The retry
 * tests run coroutines on an io thread and count the dials, while the log tests set the tunnel
 * mode and compare captured lines.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "component/loopback/loopback.h"
#include "tunnel/handle.h"
#include "tunnel/testutil.h"

namespace drovane::tunnel {
namespace {

using namespace testing;
using constant::DNSMode;
using constant::Metadata;

netip::Addr IP(const char* s) { return netip::Addr::MustParse(s); }

TEST(FixMetadata, NormalisesTheDestination) {
  struct Case {
    const char* host;
    const char* dst;  // "" for none
    const char* wantHost;
    const char* wantDst;
  } cases[] = {
      {"1.2.3.4", "", "", "1.2.3.4"},
      {"::ffff:1.2.3.4", "", "", "1.2.3.4"},
      {"2001:db8::1", "9.9.9.9", "", "2001:db8::1"},
      {"", "::ffff:10.0.0.1", "", "10.0.0.1"},
      {"example.com", "::ffff:10.0.0.1", "example.com", "10.0.0.1"},
      {"example.com", "", "example.com", ""},
  };
  for (const auto& c : cases) {
    Metadata m;
    m.Host = c.host;
    // An empty dst leaves DstIP in its default, invalid state, which is how a record without an
    // address looks.
    if (*c.dst) m.DstIP = IP(c.dst);
    fixMetadata(m);
    EXPECT_EQ(m.Host, c.wantHost) << c.host;
    if (*c.wantDst)
      EXPECT_EQ(m.DstIP, IP(c.wantDst)) << c.host;
    else
      EXPECT_FALSE(m.DstIP.IsValid()) << c.host;
  }
}

// Gives each test four mapped addresses and a hosts table that covers some of their names, so
// every branch behind needLookupIP can be reached by choosing DstIP alone.
class PreHandle : public ::testing::Test {
 protected:
  void SetUp() override {
    Reset();
    enhancer = std::make_shared<FakeEnhancer>();
    enhancer->hosts[IP("198.18.0.5")] = "fake.example";
    enhancer->hosts[IP("10.1.1.1")] = "mapped.example";
    enhancer->hosts[IP("10.1.1.2")] = "listed.example";
    enhancer->hosts[IP("10.1.1.3")] = "aliased.example";
    enhancer->fakes = {IP("198.18.0.5"), IP("198.18.0.6")};
    resolver::SetDefaultEnhancer(enhancer);
    // "listed.example" leads to an address and the other two to names, which exercises both kinds
    // of hosts value.
    resolver::SetDefaultHosts(MakeHosts({{"listed.example", {"192.0.2.10"}},
                                         {"aliased.example", {"target.example"}},
                                         {"alias.example", {"other.example"}}}));
  }
  void TearDown() override { Reset(); }
  // Shared with the resolver, so a test can still change the fake after SetUp, as switching
  // mapping off does.
  std::shared_ptr<FakeEnhancer> enhancer;
};

TEST_F(PreHandle, ReverseMapsAndAppliesHosts) {
  struct Case {
    const char* host;
    const char* dst;
    const char* wantHost;
    const char* wantDst;  // "" for none
    DNSMode wantMode;
  } cases[] = {
      // A fake address becomes its name and loses the address.
      {"", "198.18.0.5", "fake.example", "", DNSMode::FakeIP},
      // A mapped real address keeps it and gains the name.
      {"", "10.1.1.1", "mapped.example", "10.1.1.1", DNSMode::RedirHost},
      // A mapped name in the hosts table takes the table's address.
      {"", "10.1.1.2", "listed.example", "192.0.2.10", DNSMode::RedirHost},
      // A mapped name with an alias takes the alias.
      {"", "10.1.1.3", "target.example", "10.1.1.3", DNSMode::RedirHost},
      // An address nobody mapped stays as it is.
      {"", "10.2.2.2", "", "10.2.2.2", DNSMode::Normal},
      // A name with an alias (no mapping asked) is rewritten.
      {"alias.example", "", "other.example", "", DNSMode::Normal},
      {"plain.example", "", "plain.example", "", DNSMode::Normal},
  };
  for (const auto& c : cases) {
    Metadata m;
    m.Host = c.host;
    // Set on every row, valid or not, so the row alone decides whether the reverse lookup runs.
    m.DstIP = *c.dst ? IP(c.dst) : netip::Addr();
    EXPECT_FALSE(preHandleMetadata(m)) << c.dst;
    EXPECT_EQ(m.Host, c.wantHost) << c.dst << c.host;
    if (*c.wantDst)
      EXPECT_EQ(m.DstIP, IP(c.wantDst)) << c.dst;
    else
      EXPECT_FALSE(m.DstIP.IsValid()) << c.dst;
    // Normal is expected wherever no reverse mapping took place, even when an alias rewrote the
    // name.
    EXPECT_EQ(m.DNSMode, c.wantMode) << c.dst << c.host;
  }
}

TEST_F(PreHandle, MissingFakeRecordFails) {
  Metadata m;
  m.DstIP = IP("198.18.0.6");
  auto err = preHandleMetadata(m);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "fake DNS record 198.18.0.6 missing");
}

// With mapping off even a fake address is not looked up, so it passes without the missing-record
// error and the host stays empty.
TEST_F(PreHandle, NoReverseLookupWithoutMapping) {
  enhancer->mapping = false;
  Metadata m;
  m.DstIP = IP("198.18.0.5");
  EXPECT_FALSE(needLookupIP(m));
  EXPECT_FALSE(preHandleMetadata(m));
  EXPECT_TRUE(m.Host.empty());
}

// The wrapped cases, one of them two levels deep, show that the cause is found through the layers
// of Errorf.
TEST(ShouldStopRetry, OnlyForErrorsNoRetryMends) {
  EXPECT_TRUE(shouldStopRetry(resolver::kIPNotFound));
  EXPECT_TRUE(shouldStopRetry(Errorf("dial: {}", resolver::kIPVersion)));
  EXPECT_TRUE(shouldStopRetry(Errorf("a: {}", Errorf("b: {}", resolver::kIPv6Disabled))));
  EXPECT_TRUE(shouldStopRetry(Errorf("{} to: x:1", loopback::kErrReject)));
  EXPECT_FALSE(shouldStopRetry(kTimeout));
  EXPECT_FALSE(shouldStopRetry(Error::New("ipv6 disabled")));  // same text, not the value
}

// The dial ignores its context and fails at once, so the 30ms limit has to be noticed by retry
// itself. The caller must get the last dial error, not a deadline error.
TEST(Retry, StopsAtTheContextWithTheLastDialError) {
  const Executor ex = io_pool().next();
  int attempts = 0, seen = 0;
  auto r = RunOn(ex, [&]() -> Task<Result<int>> {
    auto ctx = Context::WithTimeout(Context::Background(), 30ms);
    auto dial = [&](Context::Ptr) -> Task<Result<int>> {
      ++attempts;
      // Numbering the errors lets the final check tell the last one from any earlier one.
      co_return Fail(Errorf("attempt {}", attempts));
    };
    auto onError = [&](const Error&) { ++seen; };
    co_return co_await retry<int>(ctx, std::move(dial), std::move(onError));
  });
  ASSERT_FALSE(r);
  EXPECT_GE(attempts, 1);
  // Fewer than kMaxRetry attempts shows that the context ended the loop before the attempt limit
  // could.
  EXPECT_LT(attempts, kMaxRetry);
  // The callback runs for every failed dial, the last included.
  EXPECT_EQ(seen, attempts);
  EXPECT_EQ(r.error().text(), "attempt " + std::to_string(attempts));
}

// kTimeout is not among the errors that shouldStopRetry matches, so only a success or the attempt
// limit should end these loops.
TEST(Retry, SuccessEndsAtOnceAndTenFailuresEnd) {
  const Executor ex = io_pool().next();
  int attempts = 0;
  auto ok = RunOn(ex, [&]() -> Task<Result<int>> {
    auto ctx = Context::WithTimeout(Context::Background(), 5s);
    auto dial = [&](Context::Ptr) -> Task<Result<int>> {
      // Attempts 1 and 2 fail and the third returns 42, hence the expected count of 3.
      if (++attempts < 3) co_return Fail(kTimeout);
      co_return 42;
    };
    auto ignore = [](const Error&) {};
    co_return co_await retry<int>(ctx, std::move(dial), ignore);
  });
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 42);
  EXPECT_EQ(attempts, 3);

  attempts = 0;
  auto fail = RunOn(ex, [&]() -> Task<Result<int>> {
    // The generous limit leaves room for all attempts, so the count ends the loop and not the
    // context.
    auto ctx = Context::WithTimeout(Context::Background(), 30s);
    auto dial = [&](Context::Ptr) -> Task<Result<int>> {
      ++attempts;
      co_return Fail(kTimeout);
    };
    auto ignore = [](const Error&) {};
    co_return co_await retry<int>(ctx, std::move(dial), ignore);
  });
  ASSERT_FALSE(fail);
  EXPECT_EQ(attempts, kMaxRetry);
}

// The connection line, one per case.
TEST(LogLines, ConnectionLineByCase) {
  Reset();
  // The expected lines show the chain as "group[node]": its last entry, then its first in
  // brackets, with "middle" left out.
  const constant::Chain conn{"node", "middle", "group"};
  auto domain = std::make_shared<FakeRule>("group", nullptr, constant::RuleType::DomainSuffix, "example.com");
  auto match = std::make_shared<FakeRule>("group", nullptr, constant::RuleType::Match, "");
  Metadata m;
  m.SrcIP = IP("192.0.2.1");
  m.SrcPort = 5000;
  m.Host = "www.example.com";
  m.DstPort = 443;
  const std::string head = "[TCP] 192.0.2.1:5000 --> www.example.com:443 ";
  // The first row has both a special proxy and a rule, which proves that the special proxy wins.
  // The rows without a rule differ only in mode.
  struct Case {
    std::string special;
    constant::RulePtr rule;
    TunnelMode mode;
    std::string want;
  } cases[] = {
      {"group", domain, TunnelMode::Rule, head + "using group[node]"},
      {"", domain, TunnelMode::Rule, head + "match DomainSuffix(example.com) using group[node]"},
      {"", match, TunnelMode::Rule, head + "match Match using group[node]"},
      {"", nullptr, TunnelMode::Global, head + "using GLOBAL"},
      {"", nullptr, TunnelMode::Direct, head + "using DIRECT"},
      {"", nullptr, TunnelMode::Rule, head + "doesn't match any rule using group[node]"},
  };
  for (const auto& c : cases) {
    SetMode(c.mode);
    m.SpecialProxy = c.special;
    // A fresh capture per row keeps earlier lines out, so comparing the whole vector also catches
    // a missing or doubled line.
    LogCapture logs;
    logMetadata(m, c.rule, conn);
    EXPECT_EQ(logs.Lines(log::LogLevel::Info), std::vector<std::string>{c.want});
  }
  // The mode is global to the tunnel and the last row need not leave it as later code expects.
  SetMode(TunnelMode::Rule);

  FakeProxy proxy("px");
  m.NetWork = constant::NetWork::UDP;
  LogCapture logs;
  logMetadataErr(m, domain, proxy, Error::New("boom"));
  logMetadataErr(m, nullptr, proxy, Error::New("boom"));
  // A value outside the named networks must still give a readable tag, here "[INVALID]".
  m.NetWork = static_cast<constant::NetWork>(9);
  logMetadataErr(m, nullptr, proxy, Error::New("boom"));
  EXPECT_EQ(logs.Lines(log::LogLevel::Warning),
            (std::vector<std::string>{
                "[UDP] dial px (match DomainSuffix/example.com) 192.0.2.1:5000 --> www.example.com:443 error: boom",
                "[UDP] dial px 192.0.2.1:5000 --> www.example.com:443 error: boom",
                "[INVALID] dial px 192.0.2.1:5000 --> www.example.com:443 error: boom"}));
}

}  // namespace
}  // namespace drovane::tunnel
