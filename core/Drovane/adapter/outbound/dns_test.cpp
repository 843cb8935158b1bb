/*
 * Asks the DNS outbound hand-built queries, over streams and over packets, and decodes the replies
 * to check id, code, address and source. The fixture installs a stub resolver, an enhancer and the
 * service as process-wide defaults before each test and clears them afterwards, so the outbound
 * finds them there without being handed them. Besides plain answers, the tests cover fake
 * addresses, failed lookups, the size limit, the order of answers and closing under a waiting
 * reader. The stub's exchange counter shows whether a query got as far as the resolver.
 */
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "adapter/outbound/outbound.h"
#include "adapter/outbound/testutil.h"
#include "common/async/io_pool.h"
#include "component/fakeip/pool.h"
#include "component/resolver/enhancer.h"
#include "component/resolver/service.h"
#include "dns/enhancer.h"
#include "dns/middleware.h"
#include "dns/msg.h"
#include "dns/server.h"
#include "testing/task.h"

namespace drovane::outbound {
namespace {

using namespace std::chrono_literals;

// A query as `dig +noedns` sends it: id, flags RD and AD, one question,
// no additional records.
std::vector<std::uint8_t> DigQuery(std::uint16_t id, const std::string& name) {
  // The id goes out high byte first: 0x1234 becomes 0x12, 0x34. The flags 0x0120 follow, then a
  // question count of 1 and three zero counts.
  std::vector<std::uint8_t> q = {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id & 0xff),
                                 0x01, 0x20, 0, 1, 0, 0, 0, 0, 0, 0};
  std::size_t start = 0;
  // Writes each label behind its length, so example.test becomes 7, example, 4, test. After the
  // last label start is one past the size and the loop ends. The name must not be empty or end in
  // a dot: either would write a zero length here as well as the one below, and the question would
  // be misread.
  while (start <= name.size()) {
    auto dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q.push_back(static_cast<std::uint8_t>(dot - start));
    q.insert(q.end(), name.begin() + static_cast<std::ptrdiff_t>(start), name.begin() + static_cast<std::ptrdiff_t>(dot));
    start = dot + 1;
  }
  // The zero length is the root label, which ends the name.
  q.push_back(0);
  q.insert(q.end(), {0, 1, 0, 1});  // A, IN
  return q;
}

// Sends q with its two-byte length over the stream and reads until one whole
// framed answer is in (or the stream ends): the reply, length included.
Task<std::vector<std::uint8_t>> AskOverStream(net::Conn& c, std::vector<std::uint8_t> q) {
  // A query for example.test has 12 header bytes, 14 for the name and 4 for type and class, 30 in
  // all, so the frame is 32 bytes and begins with 0x00, 0x1e.
  std::vector<std::uint8_t> framed(2 + q.size());
  framed[0] = static_cast<std::uint8_t>(q.size() >> 8);
  framed[1] = static_cast<std::uint8_t>(q.size() & 0xff);
  std::copy(q.begin(), q.end(), framed.begin() + 2);
  EXPECT_FALSE((co_await c.Write(framed)).err);
  std::vector<std::uint8_t> got;
  std::uint8_t room[512];
  // The length can't be known before two bytes are in, and the first condition also keeps got[0]
  // and got[1] from being read too early. A length of 46 means reading on until 48 bytes are
  // there.
  while (got.size() < 2 || got.size() < 2u + ((got[0] << 8) | got[1])) {
    auto r = co_await c.Read(room);
    // Appended before the error check, because the final bytes may arrive together with the end of
    // the stream.
    got.insert(got.end(), room, room + r.n);
    if (r.err) break;
  }
  co_return got;
}

// The installed DNS service is the handler chain over a stub resolver, as
// the executor installs it.
class DnsOutbound : public ::testing::Test {
 protected:
  // Starts each test with the default enhancer settings; a test that needs others calls Install
  // again, which replaces all three defaults.
  void SetUp() override {
    stub->answers["example.test"] = netip::Addr::MustParse("192.0.2.7");
    Install({});
  }
  // The defaults outlive the fixture, so they are cleared to keep this stub from answering queries
  // in later tests.
  void TearDown() override {
    resolver::SetDefaultResolver(nullptr);
    resolver::SetDefaultEnhancer(nullptr);
    resolver::SetDefaultService(nullptr);
  }
  void Install(const dns::EnhancerConfig& cfg) {
    auto enhancer = dns::NewEnhancer(cfg);
    resolver::SetDefaultResolver(stub);
    resolver::SetDefaultEnhancer(enhancer);
    // The handler gets the same stub and enhancer that were installed as defaults, so answers and
    // the exchange count come from one place.
    resolver::SetDefaultService(dns::NewService(dns::newHandler(stub, enhancer)));
  }

  // Googletest builds a new fixture for each test, so the answers, the slow names and the exchange
  // count start afresh.
  std::shared_ptr<testing::StubResolver> stub = std::make_shared<testing::StubResolver>();
  std::shared_ptr<Dns> dnsOut = NewDnsWithOption(DnsOption{{}, "dns-out"});
  Executor ex = io_pool().next();
};

TEST_F(DnsOutbound, AnswersAStreamQuery) {
  kalvento::testing::RunOn(ex, [&]() -> Task<void> {
    auto c = co_await dnsOut->DialContext(Context::Background(), testing::To("10.0.0.53:53"));
    EXPECT_TRUE(c);
    // ASSERT macros can't be used in a coroutine, so a failed expectation is followed by co_return
    // to avoid using a missing connection.
    if (!c) co_return;
    EXPECT_EQ((*c)->Chains(), constant::Chain{"dns-out"});
    // The second round shows that the relay goes on serving the stream after its first answer; the
    // differing ids tie each reply to its query.
    for (std::uint16_t id : {0x1234, 0x4321}) {  // two messages on one stream
      std::vector<std::uint8_t> got = co_await AskOverStream(**c, DigQuery(id, "example.test"));
      EXPECT_GE(got.size(), 2u);
      if (got.size() < 2) co_return;
      // Skips the two length bytes, which belong to the stream framing and not to the message.
      auto m = dns::Msg::Unpack(std::span<const std::uint8_t>(got).subspan(2));
      EXPECT_TRUE(m);
      if (!m) co_return;
      EXPECT_EQ(m->Id, id);
      EXPECT_EQ(m->Rcode, 0);
      EXPECT_EQ(m->Answer.size(), 1u);
      if (!m->Answer.empty()) {
        EXPECT_EQ(m->Answer[0].Addr, netip::Addr::MustParse("192.0.2.7"));
      }
    }
    (void)(*c)->Close();
  });
}

// In fake-ip mode the outbound's answers are the service's: a fake
// address from the pool, over the stream and over packets alike, and no
// query reaches the resolver.
TEST_F(DnsOutbound, AnswersComeFromTheDnsServiceIncludingFakeIPs) {
  auto pool = fakeip::Pool::New(netip::Prefix::Parse("198.18.0.1/16").value(), 100, false);
  ASSERT_TRUE(pool);
  Install({.EnhancedMode = constant::DNSMode::FakeIP, .Pool = *pool});
  kalvento::testing::RunOn(ex, [&]() -> Task<void> {
    auto c = co_await dnsOut->DialContext(Context::Background(), testing::To("10.0.0.53:53"));
    EXPECT_TRUE(c);
    if (!c) co_return;
    std::vector<std::uint8_t> got = co_await AskOverStream(**c, DigQuery(0x55, "fake.test"));
    // Two bytes or fewer hold no message, and subspan(2) needs at least two, so a short reply
    // becomes an error instead.
    auto m = got.size() > 2 ? dns::Msg::Unpack(std::span<const std::uint8_t>(got).subspan(2))
                            : Result<dns::Msg>(Fail(Error::New("no answer")));
    EXPECT_TRUE(m && m->Id == 0x55 && m->Answer.size() == 1);
    if (m && !m->Answer.empty()) {
      EXPECT_EQ(m->Answer[0].Addr, netip::Addr::MustParse("198.18.0.4"));
    }
    (void)(*c)->Close();

    auto pc = co_await dnsOut->ListenPacketContext(Context::Background(), testing::To("10.0.0.53:53"));
    EXPECT_TRUE(pc);
    if (!pc) co_return;
    auto to = std::make_shared<netip::UDPAddr>(netip::Addr::MustParse("10.0.0.53"), std::uint16_t{53});
    auto pq = DigQuery(0x66, "other.test");
    EXPECT_EQ((co_await (*pc)->WriteTo(pq, to)).n, pq.size());
    auto w = co_await (*pc)->WaitReadFrom();
    EXPECT_FALSE(w.err);
    auto a = dns::Msg::Unpack(w.data.Bytes());
    EXPECT_TRUE(a && a->Id == 0x66 && a->Answer.size() == 1);
    if (a && !a->Answer.empty()) {
      EXPECT_EQ(a->Answer[0].Addr, netip::Addr::MustParse("198.18.0.5"));
    }
    (void)(*pc)->Close();
  });
  // The stub was never asked, so both addresses came from the pool.
  EXPECT_EQ(stub->exchanges.load(), 0);
}

TEST_F(DnsOutbound, AnswersPacketsAndFailsUnknownNamesWithServFail) {
  kalvento::testing::RunOn(ex, [&]() -> Task<void> {
    auto m = testing::To("example.test:53");
    auto pc = co_await dnsOut->ListenPacketContext(Context::Background(), m);
    EXPECT_TRUE(pc);
    if (!pc) co_return;
    EXPECT_EQ(m->DstIP, netip::Addr::MustParse("127.0.0.2"));
    auto to = std::make_shared<netip::UDPAddr>(netip::Addr::MustParse("10.0.0.53"), std::uint16_t{53});
    auto q = DigQuery(7, "example.test");
    EXPECT_EQ((co_await (*pc)->WriteTo(q, to)).n, q.size());
    std::uint8_t room[2048];
    auto r = co_await (*pc)->ReadFrom(room);
    EXPECT_FALSE(r.err);
    // The source is the address given to WriteTo, not the destination the connection was opened
    // for.
    EXPECT_EQ(r.addr ? r.addr->String() : "", "10.0.0.53:53");
    auto a = dns::Msg::Unpack(std::span<const std::uint8_t>(room, r.n));
    EXPECT_TRUE(a && a->Id == 7 && a->Answer.size() == 1);

    // The stub has no entry for this name. The failed lookup must still produce a reply, with the
    // query's id and question and code 2 (SERVFAIL), so that a client needn't wait for its own
    // timeout.
    auto f = DigQuery(8, "unknown.test");
    EXPECT_EQ((co_await (*pc)->WriteTo(f, to)).n, f.size());
    auto w = co_await (*pc)->WaitReadFrom();
    EXPECT_FALSE(w.err);
    auto fail = dns::Msg::Unpack(w.data.Bytes());
    EXPECT_TRUE(fail);
    if (fail) {
      EXPECT_EQ(fail->Id, 8);
      EXPECT_EQ(fail->Rcode, 2);
      EXPECT_EQ(fail->Question.size(), 1u);
      if (!fail->Question.empty()) {
        // The decoder gives the full name with its closing dot, although the query was built from
        // the name without one.
        EXPECT_EQ(fail->Question[0].Name, "unknown.test.");
      }
    }
    (void)(*pc)->Close();
  });
}

TEST_F(DnsOutbound, QueriesAboveTheRoomGetNoAnswer) {
  kalvento::testing::RunOn(ex, [&]() -> Task<void> {
    auto pc = co_await dnsOut->ListenPacketContext(Context::Background(), testing::To("10.0.0.53:53"));
    EXPECT_TRUE(pc);
    if (!pc) co_return;
    auto to = std::make_shared<netip::UDPAddr>(netip::Addr::MustParse("10.0.0.53"), std::uint16_t{53});
    // 2049 bytes: taken, never answered. 2048 bytes (the query padded with
    // trailing bytes the decoder ignores) is answered.
    auto big = DigQuery(1, "example.test");
    // The real query takes 30 bytes; the rest is zero padding, so size is the only thing wrong
    // with it.
    big.resize(kDnsPacketSize + 1, 0);
    EXPECT_EQ((co_await (*pc)->WriteTo(big, to)).n, big.size());
    auto fits = DigQuery(2, "example.test");
    fits.resize(kDnsPacketSize, 0);
    EXPECT_EQ((co_await (*pc)->WriteTo(fits, to)).n, fits.size());
    (void)(*pc)->SetReadDeadline(net::Clock::now() + 2s);
    // The large query was written first, so an answer to it could turn up here; the id must be 2.
    auto w = co_await (*pc)->WaitReadFrom();
    EXPECT_FALSE(w.err) << w.err.text();
    auto a = dns::Msg::Unpack(w.data.Bytes());
    EXPECT_TRUE(a);
    if (a) {
      EXPECT_EQ(a->Id, 2);
    }
    // Nothing else comes.
    (void)(*pc)->SetReadDeadline(net::Clock::now() + 300ms);
    // A timeout, and not an answer or a closed connection, shows that the connection is still open
    // and has nothing more to give.
    auto none = co_await (*pc)->WaitReadFrom();
    EXPECT_TRUE(none.err.is(kTimeout)) << none.err.text();
    (void)(*pc)->Close();
  });
  // One exchange for two writes: the large query was dropped before it reached the resolver.
  EXPECT_EQ(stub->exchanges.load(), 1);
}

TEST_F(DnsOutbound, AnswersComeAsTheyAreReadyEachFromItsQuerysAddress) {
  stub->answers["slow.test"] = netip::Addr::MustParse("192.0.2.8");
  // Makes the stub's answer for this name come late, so the query written first is the one
  // answered last.
  stub->slow.insert("slow.test");
  kalvento::testing::RunOn(ex, [&]() -> Task<void> {
    auto pc = co_await dnsOut->ListenPacketContext(Context::Background(), testing::To("10.0.0.53:53"));
    EXPECT_TRUE(pc);
    if (!pc) co_return;
    auto first = std::make_shared<netip::UDPAddr>(netip::Addr::MustParse("10.0.0.1"), std::uint16_t{53});
    auto second = std::make_shared<netip::UDPAddr>(netip::Addr::MustParse("10.0.0.2"), std::uint16_t{5353});
    auto slowQuery = DigQuery(1, "slow.test");
    auto fastQuery = DigQuery(2, "example.test");
    EXPECT_FALSE((co_await (*pc)->WriteTo(slowQuery, first)).err);
    EXPECT_FALSE((co_await (*pc)->WriteTo(fastQuery, second)).err);
    std::vector<std::string> order;
    for (int i = 0; i < 2; ++i) {
      auto w = co_await (*pc)->WaitReadFrom();
      EXPECT_FALSE(w.err);
      if (w.err) co_return;
      auto m = dns::Msg::Unpack(w.data.Bytes());
      order.push_back(fmt::format("{}@{}", m ? m->Id : 0, w.addr ? w.addr->String() : "?"));
    }
    EXPECT_EQ(order, (std::vector<std::string>{"2@10.0.0.2:5353", "1@10.0.0.1:53"}));
    (void)(*pc)->Close();
  });
}

TEST_F(DnsOutbound, CloseWakesAReader) {
  // The connection is handed out of the coroutine, so that it can be read in one task and closed
  // from the test's thread.
  auto pc = kalvento::testing::RunOn(ex, [&]() -> Task<constant::PacketConnPtr> {
    auto got = co_await dnsOut->ListenPacketContext(Context::Background(), testing::To("10.0.0.53:53"));
    co_return got ? *got : nullptr;
  });
  ASSERT_TRUE(pc);
  auto reading = kalvento::testing::Go(ex, [pc]() -> Task<Error> {
    std::uint8_t room[64];
    auto r = co_await pc->ReadFrom(room);
    co_return r.err;
  });
  // Makes sure the read is really waiting before Close is called; otherwise a read begun on a
  // closed connection would pass the test too.
  EXPECT_TRUE(kalvento::testing::StillPending(reading));
  (void)pc->Close();
  const Error err = kalvento::testing::Await(reading);
  EXPECT_TRUE(err.is(kClosed)) << err.text();
  EXPECT_EQ(err.text(), "use of closed network connection");
  auto write = kalvento::testing::RunOn(ex, [pc]() -> Task<net::IoResult> {
    // The null address does no harm in dnsPacketConn, whose WriteTo checks for the closed state
    // before it uses the address.
    const std::uint8_t x[] = {1};
    co_return co_await pc->WriteTo(x, nullptr);
  });
  EXPECT_EQ(write.n, 0u);
  EXPECT_TRUE(write.err.is(kClosed));
}

}  // namespace
}  // namespace drovane::outbound
