/*
 * Runs http rule providers against a local nginx and checks what they download, store, match and
 * announce. The suite shares one home directory, while each test gets its own server and its own
 * count of rule-update callbacks. A test serves a file, builds a provider from YAML text through
 * Make, drives its coroutines with RunOn, then compares the provider's matches with the server's
 * request log. Provider files therefore persist between tests of the suite, which use different
 * paths.
 */
#include <sys/stat.h>

#include <atomic>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "component/resource/testutil.h"
#include "constant/path/path.h"
#include "rules/bundle/bundle.h"
#include "rules/provider/provider.h"
#include "rules/provider/testutil.h"

namespace drovane::rules::provider {
namespace {

using namespace resource::testing;
namespace cp = constant::provider;

class HttpProviderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    OpenCacheFileAside();
    // The home directory is a process-wide setting, so it is set once here and the folder must
    // outlive every test of the suite.
    home_ = new TempDir();
    constant::Path().SetHomeDir(home_->path());
  }
  static void TearDownTestSuite() {
    // The cache file stays open to the end in a folder of its own, so the
    // home folder can go with the suite.
    delete home_;
    home_ = nullptr;
  }
  void SetUp() override {
    REQUIRE_PROGRAMS("nginx");
    std::string why;
    nginx_ = Nginx::Start(&why);
    ASSERT_TRUE(nginx_) << why;
    // The callback holds its own reference to the counter and not to the fixture, so a late
    // announcement still finds a live object.
    emitted_ = std::make_shared<std::atomic<int>>(0);
    auto counter = emitted_;
    closer_ = tunnel::Tunnel()->RuleUpdateCallback().Register([counter](const cp::RuleProviderPtr&) { ++*counter; });
  }
  void TearDown() override { (void)closer_.Close(); }

  // Gives null after a recorded failure, and also for a provider of another class such as an
  // inline one, so callers assert the pointer before using it.
  std::shared_ptr<RuleSetProvider> Make(const std::string& name, const std::string& options) {
    // The downloads are dialled directly: the engine here routes nothing.
    auto p = ParseRuleProvider(name, YAML::Load(options), &rules::ParseRule, &bundle::MakeBundleFile, tunnel::Tunnel(),
                               nullptr);
    EXPECT_TRUE(p) << p.error().text();
    return p ? std::dynamic_pointer_cast<RuleSetProvider>(*p) : nullptr;
  }

  static TempDir* home_;
  std::unique_ptr<Nginx> nginx_;
  std::shared_ptr<std::atomic<int>> emitted_;
  utils::CallbackCloser<cp::RuleProviderPtr> closer_;
};

TempDir* HttpProviderTest::home_ = nullptr;

TEST_F(HttpProviderTest, DownloadsRoutesAndKeepsContentOn304) {
  nginx_->Serve("set.yaml", "payload:\n  - '+.served.com'\n  - 'exact.org'\n");
  const std::string url = nginx_->Url("set.yaml");
  auto p = Make("web", "{type: http, behavior: domain, url: '" + url + "', path: dl/nested/set.yaml}");
  ASSERT_TRUE(p);

  // Under this mask a plain create would turn 0644 into 0600 and 0755 into 0700, so the modes
  // checked below show that they are set explicitly. The mask belongs to the whole process and is
  // put back before the first assertion that can leave the test.
  const mode_t old = ::umask(077);
  auto st = RunOn([p] { return p->Initial(); });
  ::umask(old);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(p->Count(), 2);
  EXPECT_TRUE(Eventually([&] { return *emitted_ == 1; }));

  // Stored through WriteContent: 0644 and 0755 whatever the mask.
  struct stat sb {};
  ASSERT_EQ(::stat((*home_ / "dl/nested/set.yaml").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat((*home_ / "dl/nested").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((*home_ / "dl").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0755u);

  {
    testing::Router router({"RULE-SET,web,FAKE"}, {{"web", p}});
    // The '+.' entry covers subdomains, while 'exact.org' covers just itself, so its subdomain
    // falls through to DIRECT.
    EXPECT_EQ(router.Route("a.served.com"), "FAKE");
    EXPECT_EQ(router.Route("exact.org"), "FAKE");
    EXPECT_EQ(router.Route("sub.exact.org"), "DIRECT");
  }

  // Refresh: conditional, 304, the content and the strategy stay.
  const auto strategy = p->Strategy();
  ASSERT_TRUE(RunOn([p] { return p->Update(); }));
  // Comparing the pointers, not the contents, shows that a 304 builds no new strategy.
  EXPECT_EQ(p->Strategy(), strategy);
  EXPECT_EQ(p->Count(), 2);
  // Gives an unwanted announcement time to arrive; without the pause the count could be read too
  // early to catch it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(*emitted_, 1);
  const auto seen = nginx_->Requests(2);
  ASSERT_EQ(seen.size(), 2u);
  // The quoted field is "-" on the first request, which had no validator to send. On the second it
  // begins with a quote, as an entity tag does.
  EXPECT_TRUE(seen[0].starts_with("200 /set.yaml \"-\"")) << seen[0];
  EXPECT_TRUE(seen[1].starts_with("304 /set.yaml \"\\x22")) << seen[1];  // nginx writes quotes as \x22

  // Changed on the server: a full answer replaces the strategy.
  nginx_->Serve("set.yaml", "payload:\n  - 'new.net'\n");
  ASSERT_TRUE(RunOn([p] { return p->Update(); }));
  EXPECT_NE(p->Strategy(), strategy);
  EXPECT_EQ(p->Count(), 1);
  {
    constant::Metadata m;
    m.Host = "new.net";
    EXPECT_TRUE(p->Match(m, {}));
  }
  EXPECT_TRUE(Eventually([&] { return *emitted_ == 2; }));

  // A later start uses the stored file, without downloading.
  const auto requests = nginx_->Requests().size();
  // Another provider name with the same path: the single entry counted below can come from the
  // stored file, since the request total stays the same.
  auto again = Make("web2", "{type: http, behavior: domain, url: '" + url + "', path: dl/nested/set.yaml}");
  ASSERT_TRUE(RunOn([again] { return again->Initial(); }));
  EXPECT_EQ(again->Count(), 1);
  EXPECT_EQ(nginx_->Requests().size(), requests);
}

TEST_F(HttpProviderTest, FailedDownloadKeepsPayloadAndServerErrorsSurface) {
  auto p = Make("gone", "{type: http, behavior: ipcidr, url: '" + nginx_->Url("missing.txt") +
                            "', format: text, payload: [10.0.0.0/8]}");
  ASSERT_TRUE(p);
  auto st = RunOn([p] { return p->Initial(); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "404 Not Found");
  constant::Metadata m;
  m.DstIP = netip::Addr::MustParse("10.9.9.9");
  EXPECT_TRUE(p->Match(m, {}));
  EXPECT_EQ(*emitted_, 0);

  // The default path: rules/<md5 of the URL> in the home directory.
  nginx_->Serve("ok.txt", "192.168.0.0/16\n");
  const std::string url = nginx_->Url("ok.txt");
  // The 15 bytes served are far below the limit of 10000, so the limit does not interfere with the
  // download.
  auto q = Make("ok", "{type: http, behavior: ipcidr, format: text, url: '" + url + "', size-limit: 10000}");
  ASSERT_TRUE(RunOn([q] { return q->Initial(); }));
  EXPECT_EQ(Text(*resource::ReadFileBytes(*home_ / ("rules/" + utils::MakeHash(url).String()))), "192.168.0.0/16\n");
}

}  // namespace
}  // namespace drovane::rules::provider
