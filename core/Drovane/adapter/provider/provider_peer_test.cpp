// Proxy providers over real sources: nginx with ETags and the
// subscription-userinfo header, and a local file edited in place.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "adapter/provider/provider.h"
#include "component/profile/cachefile/cachefile.h"
#include "component/resource/testutil.h"
#include "adapter/provider/testutil.h"
#include "common/async/io_pool.h"
#include "constant/path/path.h"
#include "testing/loopback.h"
#include "tunnel/statistic/manager.h"
#include "tunnel/statistic/tracker.h"

namespace drovane::provider {
namespace {

using namespace std::chrono_literals;
using resource::testing::Eventually;
using resource::testing::Nginx;
using resource::testing::RunOn;
using resource::testing::TempDir;

std::vector<std::string> Names(const ProxyList& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p->Name());
  return out;
}

class ProviderPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    resource::testing::OpenCacheFileAside();
    home_ = new TempDir();
    constant::Path().SetHomeDir(home_->path());
  }
  static void TearDownTestSuite() {
    // The cache file stays open to the end in a folder of its own, so the
    // home folder can go with the suite.
    delete home_;
    home_ = nullptr;
  }
  static TempDir* home_;
};
TempDir* ProviderPeerTest::home_ = nullptr;

TEST_F(ProviderPeerTest, HttpProviderUsesETagAndReadsSubscriptionInfo) {
  REQUIRE_PROGRAMS("nginx");
  std::string why;
  auto nginx = Nginx::Start(&why, "add_header subscription-userinfo 'upload=100; download=2.5e3; total=9000; "
                                  "expire=1800000000' always;");
  ASSERT_TRUE(nginx) << why;
  nginx->Serve("sub.yaml", "proxies:\n  - {name: one, type: direct}\n  - {name: two, type: direct}\n");
  auto mapping = *structure::ParseYAML("{type: http, url: '" + nginx->Url("sub.yaml") + "', interval: 3600}");
  auto parsed = ParseProxyProvider("sub", mapping, {}, nullptr, nullptr);
  ASSERT_TRUE(parsed) << parsed.error().text();
  auto p = std::dynamic_pointer_cast<ProxySetProvider>(*parsed);
  ASSERT_TRUE(p);

  auto first = RunOn([&] { return p->Initial(); });
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(Names(p->Proxies()), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(p->Version(), 1u);
  ASSERT_TRUE(p->GetSubscriptionInfo());
  EXPECT_EQ(*p->GetSubscriptionInfo(), (SubscriptionInfo{100, 2500, 9000, 1800000000}));
  EXPECT_EQ(cachefile::Cache()->GetSubscriptionInfo("sub"),
            "upload=100; download=2.5e3; total=9000; expire=1800000000");

  // The stored copy is private to its owner.
  struct stat st {};
  const std::string path = constant::Path().GetPathByHash("proxies", nginx->Url("sub.yaml"));
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // The second fetch is conditional: nginx answers 304 and the list stays.
  auto second = RunOn([&] { return p->Update(); });
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(Names(p->Proxies()), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(p->Version(), 1u);
  const auto requests = nginx->Requests(2);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0], "200 /sub.yaml \"-\"");
  // nginx escapes the quotes of the ETag it was sent back.
  EXPECT_TRUE(requests[1].starts_with("304 /sub.yaml \"\\x22")) << requests[1];

  // Changed content is fetched whole and replaces the list.
  nginx->Serve("sub.yaml", "proxies:\n  - {name: three, type: direct}\n");
  auto third = RunOn([&] { return p->Update(); });
  ASSERT_TRUE(third) << third.error().text();
  EXPECT_EQ(Names(p->Proxies()), std::vector<std::string>{"three"});
  EXPECT_EQ(p->Version(), 2u);
  EXPECT_TRUE(nginx->Requests(3).back().starts_with("200 /sub.yaml")) << nginx->Requests().back();

  // A body over the size limit fails and the list stays.
  auto limitedMap = *structure::ParseYAML("{type: http, url: '" + nginx->Url("sub.yaml?small") + "', size-limit: 10}");
  auto limited =
      std::dynamic_pointer_cast<ProxySetProvider>(*ParseProxyProvider("small", limitedMap, {}, nullptr, nullptr));
  auto refused = RunOn([&] { return limited->Initial(); });
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("larger than the size limit of 10 bytes"), std::string::npos);
  EXPECT_EQ(limited->Count(), 0);
  EXPECT_TRUE(p->Close());
  EXPECT_TRUE(limited->Close());
}

TEST_F(ProviderPeerTest, FileProviderReloadsSoonAfterAnEdit) {
  const std::string path = *home_ / "local.yaml";
  ASSERT_TRUE(constant::provider::WriteContent(path, resource::testing::Bytes("proxies:\n  - {name: a, type: direct}\n")));
  auto mapping = *structure::ParseYAML("{type: file, path: local.yaml}");
  const auto manager = statistic::NewManager();
  auto parsed = ParseProxyProvider("local", mapping, {}, manager, nullptr);
  ASSERT_TRUE(parsed) << parsed.error().text();
  auto p = std::dynamic_pointer_cast<ProxySetProvider>(*parsed);
  // A connection of an earlier configuration whose chain names the provider,
  // one whose chain does not, and one through the name that another
  // manager (the process-wide one) tracks.
  auto pair = kalvento::testing::MakeTcpPair(io_pool().next());
  auto other = kalvento::testing::MakeTcpPair(io_pool().next());
  auto foreign = kalvento::testing::MakeTcpPair(io_pool().next());
  ASSERT_TRUE(pair.client && other.client && foreign.client);
  constant::AppendToChains(*pair.client, testing::Upstream("local", 0));
  constant::AppendToChains(*other.client, testing::Upstream("elsewhere", 0));
  constant::AppendToChains(*foreign.client, testing::Upstream("local", 0));
  auto tracked = statistic::NewTCPTracker(pair.client, manager, std::make_shared<constant::Metadata>(), nullptr, 0, 0,
                                          false);
  auto kept = statistic::NewTCPTracker(other.client, manager, std::make_shared<constant::Metadata>(), nullptr, 0, 0,
                                       false);
  auto elsewhere = statistic::NewTCPTracker(foreign.client, statistic::DefaultManager(),
                                            std::make_shared<constant::Metadata>(), nullptr, 0, 0, false);
  ASSERT_TRUE(RunOn([&] { return p->Initial(); }));
  EXPECT_EQ(Names(p->Proxies()), std::vector<std::string>{"a"});
  EXPECT_TRUE(pair.client->Hooks().Closed());
  EXPECT_FALSE(other.client->Hooks().Closed());
  EXPECT_FALSE(foreign.client->Hooks().Closed());
  (void)kept->Close();
  (void)elsewhere->Close();

  // Edited in place, as an editor that truncates and writes does.
  const auto before = std::chrono::steady_clock::now();
  {
    FILE* out = std::fopen(path.c_str(), "w");
    ASSERT_NE(out, nullptr);
    std::fputs("proxies:\n  - {name: b, type: direct}\n  - {name: c, type: direct}\n", out);
    std::fclose(out);
  }
  ASSERT_TRUE(Eventually([&] { return p->Count() == 2; }));
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_EQ(Names(p->Proxies()), (std::vector<std::string>{"b", "c"}));
  // The watcher reacts to the finished write; the time is reported, not
  // bounded, since the machine may be loaded.
  RecordProperty("reload_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_TRUE(p->Close());
}

}  // namespace
}  // namespace drovane::provider
