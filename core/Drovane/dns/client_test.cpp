#include "dns/client.h"

#include <unistd.h>

#include <chrono>
#include <fstream>

#include <gtest/gtest.h>

#include "common/async/io_pool.h"
#include "component/resolver/resolver.h"
#include "dns/nameserver.h"
#include "dns/resolver.h"
#include "dns/testutil.h"
#include "testing/task.h"

namespace drovane::dns {
namespace {

using namespace std::chrono_literals;
using kalvento::testing::RunOn;
using testing::Packed;
using testing::TestServer;

class ClientTest : public ::testing::Test {
 protected:
  Result<Msg> Ask(const ClientPtr& c, Msg q, Context::Ptr ctx = nullptr) {
    if (!ctx) ctx = Context::WithTimeout(Context::Background(), 10s);
    return RunOn(ex, [c, q, ctx]() -> Task<Result<Msg>> { co_return co_await c->ExchangeContext(ctx, q); });
  }
  static Msg Query(const std::string& name, std::uint16_t type = TypeA) {
    Msg m;
    m.SetQuestion(name, type);
    return m;
  }
  IoPool pool{2};
  Executor ex = pool.at(0);
};

TEST_F(ClientTest, UdpIgnoresForeignIdsAndTcpIsUsedFromTheStart) {
  TestServer server([](const Msg& q, bool) {
    Msg forged = TestServer::Reply(q, {TestServer::A(q.Question[0].Name, "203.0.113.66")});
    forged.Id = static_cast<std::uint16_t>(q.Id + 1);
    return std::vector<std::string>{Packed(forged), Packed(TestServer::Reply(q, {TestServer::A(q.Question[0].Name, "192.0.2.1")}))};
  });
  for (const std::string net : {"udp", "tcp"}) {
    auto c = newClient(server.addr(), nullptr, net, nullptr, "");
    EXPECT_EQ(c->Address(), net + "://" + server.addr());
    auto r = Ask(c, Query("a.example."));
    if (net == "udp") {
      ASSERT_TRUE(r) << r.error().text();
      ASSERT_EQ(r->Answer.size(), 1u);
      EXPECT_EQ(r->Answer[0].Addr.String(), "192.0.2.1");
    } else {
      // Over a stream the first framed reply counts: its ID is foreign.
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is(kErrIdMismatch)) << r.error().text();
    }
  }
  auto qs = server.Queries();
  ASSERT_EQ(qs.size(), 2u);
  EXPECT_FALSE(qs[0].second);
  EXPECT_TRUE(qs[1].second);
}

TEST_F(ClientTest, ATruncatedUdpReplyIsAskedAgainOverTcp) {
  TestServer server([](const Msg& q, bool tcp) {
    Msg r = TestServer::Reply(q, {});
    if (tcp) {
      for (int i = 0; i < 40; ++i) r.Answer.push_back(TestServer::A(q.Question[0].Name, fmt::format("192.0.2.{}", i)));
    } else {
      r.Truncated = true;
    }
    return std::vector<std::string>{Packed(r)};
  });
  auto c = newClient(server.addr(), nullptr, "udp", nullptr, "");
  Msg q = Query("big.example.");
  auto r = Ask(c, q);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(r->Truncated);
  EXPECT_EQ(r->Answer.size(), 40u);
  auto qs = server.Queries();
  ASSERT_EQ(qs.size(), 2u);
  EXPECT_FALSE(qs[0].second);
  EXPECT_TRUE(qs[1].second);
  // The same query both times, ID included.
  EXPECT_EQ(qs[0].first, q);
  EXPECT_EQ(qs[1].first, q);
}

TEST_F(ClientTest, AnEndedContextReturnsAtOnceWhileTheServerIsSilent) {
  TestServer server([](const Msg&, bool) { return std::vector<std::string>{}; });
  for (const std::string net : {"udp", "tcp"}) {
    auto c = newClient(server.addr(), nullptr, net, nullptr, "");
    auto r = Ask(c, Query("quiet.example."), Context::WithTimeout(Context::Background(), 200ms));
    ASSERT_FALSE(r);
    // The context's own error, not the exchange's 5-second "i/o timeout".
    EXPECT_TRUE(r.error().is(kDeadlineExceeded)) << net << ": " << r.error().text();
  }
}

TEST_F(ClientTest, RcodeClientsAnswerOnACopyOfTheQuery) {
  struct Case {
    std::string name;
    int rcode;
  } cases[] = {{"success", 0}, {"format_error", 1}, {"server_failure", 2},
               {"name_error", 3}, {"not_implemented", 4}, {"refused", 5}};
  for (const auto& c : cases) {
    auto client = newRCodeClient(c.name);
    ASSERT_TRUE(client);
    EXPECT_EQ((*client)->Address(), "rcode://" + c.name);
    const Msg q = Query("x.example.");
    Msg sent = q;
    auto r = RunOn(ex, [cl = *client, &sent]() -> Task<Result<Msg>> { co_return co_await cl->ExchangeContext(nullptr, sent); });
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->Response);
    EXPECT_EQ(r->Rcode, c.rcode);
    EXPECT_EQ(r->Id, q.Id);
    EXPECT_EQ(r->Question, q.Question);
    EXPECT_TRUE(r->Answer.empty());
    // The caller's query (which racing clients may share) is untouched.
    EXPECT_EQ(sent, q);
  }
  auto bad = newRCodeClient("Refused");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "unsupported RCode type: Refused");
}

class SystemClientTest : public ClientTest {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/resolv-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    path = dir + "/resolv.conf";
  }
  void TearDown() override {
    std::remove(path.c_str());
    ::rmdir(dir.c_str());
  }
  void Write(const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }
  std::string dir, path;
};

TEST_F(SystemClientTest, ReadsTheNameserversOfTheGivenFile) {
  Write("# comment\nnameserver 10.0.0.1\n#nameserver 10.0.0.2\n; nameserver 10.0.0.3\nnameserver\n"
        "nameserver not-an-ip\nsearch example\nnameserver fe80::1%eth0 extra\n");
  auto servers = dnsReadConfig(path);
  ASSERT_TRUE(servers);
  EXPECT_EQ(*servers, (std::vector<std::string>{"10.0.0.1", "fe80::1%eth0"}));
  Write("nameserver 10.0.0.1\n#nameserver 10.0.0.2\nnameserver\n");
  systemClient c({}, path);
  EXPECT_EQ(c.Address(), "system(udp://10.0.0.1:53)");
  auto missing = dnsReadConfig(dir + "/none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("failed to read " + dir + "/none: ")) << missing.error().text();
}

TEST_F(SystemClientTest, BlacklistedServersLeaveOnlyTheBuiltInsWhereGiven) {
  // The file lists only a blacklisted server: nothing usable is left.
  Write("nameserver 127.0.0.1\n");
  resolver::AddSystemDnsBlacklist({"127.0.0.1"});
  TestServer fallback([](const Msg& q, bool) {
    return std::vector<std::string>{Packed(TestServer::Reply(q, {TestServer::A(q.Question[0].Name, "192.0.2.99")}))};
  });
  auto builtin = newClient(fallback.addr(), nullptr, "udp", nullptr, "");
  systemClient withDefaults({builtin}, path);
  EXPECT_EQ(withDefaults.Address(), "system[defaultNS](udp://" + fallback.addr() + ")");
  std::shared_ptr<dnsClient> sys = std::make_shared<systemClient>(std::vector<ClientPtr>{builtin}, path);
  auto r = Ask(sys, Query("b.example."));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Answer[0].Addr.String(), "192.0.2.99");
  // A configured "system" nameserver has no stand-ins.
  auto plain = std::make_shared<systemClient>(std::vector<ClientPtr>{}, path);
  auto failed = Ask(plain, Query("b.example."));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "all DNS requests failed");
  resolver::RemoveSystemDnsBlacklist({"127.0.0.1"});
  EXPECT_FALSE(resolver::IsSystemDnsBlacklisted({}));
}

TEST_F(ClientTest, TailscaleRegistrationsAreReplacedAndRemovedByTheirOwner) {
  auto first = newRCodeClient("refused");
  auto second = newRCodeClient("name_error");
  auto c = std::make_shared<tailscaleDNSClient>("ts");
  EXPECT_EQ(c->Address(), "tailscale://ts");
  auto none = Ask(c, Query("a.example."));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "proxy \"ts\" does not provide Tailscale DNS");
  auto dropFirst = RegisterTailscaleDnsClient("ts", *first);
  auto dropSecond = RegisterTailscaleDnsClient("ts", *second);
  dropFirst();
  auto r = Ask(c, Query("a.example."));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Rcode, RcodeNameError);
  dropSecond();
  EXPECT_FALSE(Ask(c, Query("a.example.")));
}

}  // namespace
}  // namespace drovane::dns
