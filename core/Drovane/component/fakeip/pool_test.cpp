#include "component/fakeip/pool.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "component/profile/cachefile/cachefile.h"
#include "rules/rules.h"

namespace drovane::fakeip {
namespace {

namespace fs = std::filesystem;
using netip::Addr;
using netip::Prefix;

std::shared_ptr<Pool> memPool(std::string_view prefix, int size = 1000) {
  auto p = Pool::New(Prefix::Parse(prefix).value(), size, false);
  EXPECT_TRUE(p) << (p ? "" : p.error().text());
  return p ? *p : nullptr;
}

TEST(FakeIPPool, HandsOutAddressesInOrderAndKeepsThemPerHost) {
  auto p = memPool("198.18.0.1/16");
  EXPECT_EQ(p->Gateway(), Addr::MustParse("198.18.0.1"));
  EXPECT_EQ(p->Broadcast(), Addr::MustParse("198.18.255.255"));
  EXPECT_EQ(p->IPNet().String(), "198.18.0.1/16");
  EXPECT_EQ(p->Lookup("a.example"), Addr::MustParse("198.18.0.4"));
  EXPECT_EQ(p->Lookup("b.example"), Addr::MustParse("198.18.0.5"));
  EXPECT_EQ(p->Lookup("c.example"), Addr::MustParse("198.18.0.6"));
  EXPECT_EQ(p->Lookup("A.Example"), Addr::MustParse("198.18.0.4"));
  EXPECT_EQ(p->LookBack(Addr::MustParse("198.18.0.5")), "b.example");
  EXPECT_TRUE(p->Exist(Addr::MustParse("198.18.0.6")));
  EXPECT_FALSE(p->Exist(Addr::MustParse("198.18.0.7")));
  EXPECT_EQ(p->LookBack(Addr::MustParse("198.18.0.7")), std::nullopt);
}

TEST(FakeIPPool, PrefixSizes) {
  struct Case {
    const char* prefix;
    bool ok;
  } cases[] = {{"10.0.0.0/29", true},   {"10.0.0.0/30", false}, {"10.0.0.0/32", false},
               {"fd00::/125", true},    {"fd00::/126", false},  {"255.255.255.248/29", true},
               {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:fff8/125", true}};
  for (const auto& c : cases) {
    auto p = Pool::New(Prefix::Parse(c.prefix).value(), 10, false);
    EXPECT_EQ(p.has_value(), c.ok) << c.prefix;
    if (!p) {
      EXPECT_TRUE(p.error().is(kErrInvalidIPNet));
    }
  }
  EXPECT_FALSE(Pool::New(Prefix(), 10, false));
}

TEST(FakeIPPool, WrapsAroundAndReusesTheOldestAddress) {
  auto p = memPool("10.0.0.0/29");
  EXPECT_EQ(p->Lookup("h1"), Addr::MustParse("10.0.0.4"));
  EXPECT_EQ(p->Lookup("h2"), Addr::MustParse("10.0.0.5"));
  EXPECT_EQ(p->Lookup("h3"), Addr::MustParse("10.0.0.6"));
  // 10.0.0.7 is the broadcast address: the next host gets the first again.
  EXPECT_EQ(p->Lookup("h4"), Addr::MustParse("10.0.0.4"));
  EXPECT_EQ(p->LookBack(Addr::MustParse("10.0.0.4")), "h4");
  // h1 lost its address and gets the next one.
  EXPECT_EQ(p->Lookup("h1"), Addr::MustParse("10.0.0.5"));
  EXPECT_EQ(p->LookBack(Addr::MustParse("10.0.0.5")), "h1");
  EXPECT_EQ(p->Lookup("h4"), Addr::MustParse("10.0.0.4"));
}

TEST(FakeIPPool, IPv6Pool) {
  auto p = memPool("fdfe:dcba:9876::1/64");
  EXPECT_EQ(p->Gateway(), Addr::MustParse("fdfe:dcba:9876::1"));
  EXPECT_EQ(p->Broadcast(), Addr::MustParse("fdfe:dcba:9876:0:ffff:ffff:ffff:ffff"));
  EXPECT_EQ(p->Lookup("a.example"), Addr::MustParse("fdfe:dcba:9876::4"));
  auto small = memPool("fd00::ff00/125");
  EXPECT_EQ(small->Lookup("x"), Addr::MustParse("fd00::ff04"));
}

TEST(FakeIPPool, FlushStartsAgainAtTheFirstAddress) {
  auto p = memPool("198.18.0.1/16");
  p->Lookup("a.example");
  p->Lookup("b.example");
  EXPECT_FALSE(p->FlushFakeIP());
  EXPECT_FALSE(p->Exist(Addr::MustParse("198.18.0.4")));
  EXPECT_EQ(p->Lookup("c.example"), Addr::MustParse("198.18.0.4"));
}

TEST(FakeIPPool, MemoryStorePushesOutTheOldestHost) {
  auto p = memPool("198.18.0.1/16", 1000);
  const auto first = p->Lookup("old.example");
  for (int i = 0; i < 1000; ++i) p->Lookup("h" + std::to_string(i));
  const auto again = p->Lookup("old.example");
  EXPECT_NE(again, first);
  EXPECT_EQ(again, Addr::MustParse("198.18.3.237"));  // 198.18.0.4 + 1001
}

TEST(FakeIPPool, CloneFromCarriesAssignmentsButStartsAtFirst) {
  auto old = memPool("198.18.0.1/16");
  old->Lookup("a.example");  // .4
  old->Lookup("b.example");  // .5
  auto fresh = memPool("10.10.0.0/16");
  fresh->CloneFrom(*old);
  // Not yet displaced: still the old (now out-of-prefix) address.
  EXPECT_EQ(fresh->Lookup("b.example"), Addr::MustParse("198.18.0.5"));
  EXPECT_EQ(fresh->LookBack(Addr::MustParse("198.18.0.4")), "a.example");
  EXPECT_EQ(fresh->Lookup("c.example"), Addr::MustParse("10.10.0.4"));

  auto same = memPool("198.18.0.1/16");
  same->CloneFrom(*old);
  // The first address it hands out replaces the carried-over host of it.
  EXPECT_EQ(same->Lookup("d.example"), Addr::MustParse("198.18.0.4"));
  EXPECT_EQ(same->LookBack(Addr::MustParse("198.18.0.4")), "d.example");
  EXPECT_EQ(same->Lookup("a.example"), Addr::MustParse("198.18.0.5"));
  EXPECT_EQ(same->Lookup("b.example"), Addr::MustParse("198.18.0.6"));
}

TEST(FakeIPPool, ConcurrentLookupsNeverShareAnAddress) {
  auto p = memPool("198.18.0.1/16", 10000);
  std::vector<std::thread> ts;
  std::vector<std::vector<Addr>> got(4);
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) got[t].push_back(p->Lookup("h" + std::to_string(i)));
    });
  for (auto& t : ts) t.join();
  for (int t = 1; t < 4; ++t) EXPECT_EQ(got[t], got[0]);
  std::set<Addr> distinct(got[0].begin(), got[0].end());
  EXPECT_EQ(distinct.size(), 500u);
}

class FakeIPFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("fakeip-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::shared_ptr<cachefile::CacheFile> open() { return cachefile::CacheFile::Open((dir_ / "cache.db").string()); }
  std::shared_ptr<Pool> pool(const std::shared_ptr<cachefile::CacheFile>& f, std::string_view prefix) {
    auto p = Pool::NewWithCacheFile(Prefix::Parse(prefix).value(), f);
    EXPECT_TRUE(p);
    return p ? *p : nullptr;
  }
  fs::path dir_;
};

TEST_F(FakeIPFile, RestartContinuesAfterTheSavedOffset) {
  {
    auto f = open();
    auto p = pool(f, "198.18.0.1/16");
    EXPECT_EQ(p->Lookup("a.example"), Addr::MustParse("198.18.0.4"));
    EXPECT_EQ(p->Lookup("b.example"), Addr::MustParse("198.18.0.5"));
    p->StoreState();
    f->Close();
  }
  auto f = open();
  auto p = pool(f, "198.18.0.1/16");
  EXPECT_EQ(p->Lookup("a.example"), Addr::MustParse("198.18.0.4"));
  EXPECT_EQ(p->Lookup("c.example"), Addr::MustParse("198.18.0.6"));
  EXPECT_EQ(p->LookBack(Addr::MustParse("198.18.0.5")), "b.example");
  // The IPv6 bucket is apart.
  auto p6 = pool(f, "fd00::/64");
  EXPECT_EQ(p6->Lookup("a.example"), Addr::MustParse("fd00::4"));
}

TEST_F(FakeIPFile, ChangedPrefixOrMissingOffsetFlushes) {
  {
    auto f = open();
    auto p = pool(f, "198.18.0.1/16");
    p->Lookup("a.example");
    p->Lookup("b.example");
    p->StoreState();
    f->Close();
  }
  {
    auto f = open();
    auto p = pool(f, "10.20.0.0/16");
    EXPECT_EQ(p->LookBack(Addr::MustParse("198.18.0.4")), std::nullopt);
    EXPECT_EQ(p->Lookup("c.example"), Addr::MustParse("10.20.0.4"));
    f->Close();  // no StoreState: an assignment for the first address, no offset
  }
  auto f = open();
  auto p = pool(f, "10.20.0.0/16");
  EXPECT_EQ(p->LookBack(Addr::MustParse("10.20.0.4")), std::nullopt);
  EXPECT_EQ(p->Lookup("d.example"), Addr::MustParse("10.20.0.4"));
}

TEST_F(FakeIPFile, WrappedStateSurvivesARestart) {
  {
    auto f = open();
    auto p = pool(f, "10.0.0.0/29");
    for (auto h : {"h1", "h2", "h3", "h4"}) p->Lookup(h);  // h4 wrapped to .4
    p->StoreState();
    f->Close();
  }
  auto f = open();
  auto p = pool(f, "10.0.0.0/29");
  EXPECT_EQ(p->Lookup("h5"), Addr::MustParse("10.0.0.5"));
  EXPECT_EQ(p->Lookup("h2"), Addr::MustParse("10.0.0.6"));  // h2 lost .5, h3 loses .6
  EXPECT_EQ(p->LookBack(Addr::MustParse("10.0.0.6")), "h2");
}

// The saved state lives apart from host names: asking for a name spelled
// like a state key gets an address of its own and leaves the state intact.
TEST_F(FakeIPFile, StateKeysAreNotHostNames) {
  {
    auto f = open();
    auto p = pool(f, "198.18.0.1/16");
    for (int i = 0; i < 10; ++i) p->Lookup("h" + std::to_string(i));  // up to .13
    p->StoreState();
    f->Close();
  }
  auto f = open();
  auto p = pool(f, "198.18.0.1/16");
  EXPECT_EQ(p->Lookup(std::string(kOffsetKey)), Addr::MustParse("198.18.0.14"));
  EXPECT_EQ(p->Lookup(std::string(kCycleKey)), Addr::MustParse("198.18.0.15"));
  EXPECT_EQ(p->LookBack(Addr::MustParse("198.18.0.14")), std::string(kOffsetKey));
  p->StoreState();
  f->Close();
  auto f2 = open();
  auto p2 = pool(f2, "198.18.0.1/16");
  EXPECT_EQ(p2->Lookup("next.example"), Addr::MustParse("198.18.0.16"));
  EXPECT_EQ(p2->Lookup("h0"), Addr::MustParse("198.18.0.4"));
}

TEST_F(FakeIPFile, FlushDropsAssignmentsAndState) {
  auto f = open();
  auto p = pool(f, "198.18.0.1/16");
  p->Lookup("a.example");
  p->Lookup("b.example");
  p->StoreState();
  EXPECT_FALSE(p->FlushFakeIP());
  EXPECT_EQ(f->FakeIpStore().GetState(kOffsetKey), std::nullopt);
  EXPECT_EQ(p->LookBack(Addr::MustParse("198.18.0.4")), std::nullopt);
  EXPECT_EQ(p->Lookup("c.example"), Addr::MustParse("198.18.0.4"));
}

// A reload builds a new pool over the bucket while the running one still
// answers: the new one goes on from where the running one is, and both
// hand out from one sequence until the old one is gone.
TEST_F(FakeIPFile, ReloadOverTheSameBucketContinuesTheSequence) {
  auto f = open();
  {
    // What the last shutdown saved lies behind what the running pool has
    // handed out since.
    auto before = pool(f, "198.18.0.1/16");
    before->Lookup("old.example");  // .4
    before->StoreState();
  }
  auto running = pool(f, "198.18.0.1/16");
  EXPECT_EQ(running->Lookup("a.example"), Addr::MustParse("198.18.0.5"));
  EXPECT_EQ(running->Lookup("b.example"), Addr::MustParse("198.18.0.6"));
  auto reloaded = pool(f, "198.18.0.0/16");
  EXPECT_EQ(reloaded->Lookup("c.example"), Addr::MustParse("198.18.0.7"));
  EXPECT_EQ(reloaded->Lookup("a.example"), Addr::MustParse("198.18.0.5"));
  EXPECT_EQ(reloaded->Lookup("b.example"), Addr::MustParse("198.18.0.6"));
  EXPECT_EQ(reloaded->LookBack(Addr::MustParse("198.18.0.4")), "old.example");
  // A late query to the old pool takes the next address, not one of the new.
  EXPECT_EQ(running->Lookup("late.example"), Addr::MustParse("198.18.0.8"));
  EXPECT_EQ(reloaded->Lookup("next.example"), Addr::MustParse("198.18.0.9"));
  running.reset();
  reloaded.reset();  // saves the position
  auto restarted = pool(f, "198.18.0.1/16");
  EXPECT_EQ(restarted->Lookup("after.example"), Addr::MustParse("198.18.0.10"));
}

TEST_F(FakeIPFile, ReloadWithAnotherRangeFlushes) {
  auto f = open();
  auto running = pool(f, "198.18.0.1/16");
  running->Lookup("a.example");
  running->Lookup("b.example");
  auto reloaded = pool(f, "10.20.0.0/16");
  EXPECT_EQ(reloaded->LookBack(Addr::MustParse("198.18.0.4")), std::nullopt);
  // The old pool still answers until the new one is installed; what it
  // hands out meanwhile is not taken up by the new range.
  EXPECT_EQ(running->Lookup("late.example"), Addr::MustParse("198.18.0.6"));
  EXPECT_EQ(reloaded->Lookup("late.example"), Addr::MustParse("10.20.0.4"));
  EXPECT_EQ(reloaded->Lookup("a.example"), Addr::MustParse("10.20.0.5"));
  // The pool of the old range goes last; its position is not saved over the
  // new one's.
  reloaded.reset();
  running.reset();
  auto restarted = pool(f, "10.20.0.0/16");
  EXPECT_EQ(restarted->Lookup("a.example"), Addr::MustParse("10.20.0.5"));
  EXPECT_EQ(restarted->Lookup("c.example"), Addr::MustParse("10.20.0.6"));
}

// Every allocation over a file-backed pool writes to the store's log; the
// log is emptied as it goes, so it stays at a few MiB however many
// allocations a long-running core makes (bench/cachefile_wal measures a
// million).
TEST_F(FakeIPFile, LogStaysSmallUnderManyAllocations) {
  auto f = open();
  auto p = pool(f, "198.18.0.1/16");  // wraps around after 65,532 names
  const auto wal = dir_ / "cache.db-wal";
  std::uintmax_t largest = 0;
  constexpr int kAllocations = 100000;
  for (int i = 0; i < kAllocations; ++i) {
    p->Lookup("host-" + std::to_string(i) + ".example");
    if (i % 1000 == 0) {
      std::error_code ec;
      largest = std::max(largest, fs::file_size(wal, ec));
    }
  }
  EXPECT_LT(largest, 8u << 20);
  EXPECT_EQ(p->Lookup("host-99999.example"), p->Lookup("HOST-99999.example"));
  p->StoreState();
  f->Close();
  std::error_code ec;
  EXPECT_FALSE(fs::exists(wal, ec) && fs::file_size(wal, ec) > 0);
  auto again = open();
  auto q = pool(again, "198.18.0.1/16");
  EXPECT_EQ(q->LookBack(Addr::MustParse("198.18.0.4")), "host-65531.example");
}

struct SuffixMatcher final : constant::DomainMatcher {
  explicit SuffixMatcher(std::string s) : suffix(std::move(s)) {}
  bool MatchDomain(std::string_view d) const override { return d == suffix || d.ends_with("." + suffix); }
  std::string suffix;
};

TEST(FakeIPSkipper, ListModes) {
  Skipper black;
  EXPECT_FALSE(black.ShouldSkipped("a.example"));
  Skipper white;
  white.Mode = constant::FilterMode::WhiteList;
  EXPECT_TRUE(white.ShouldSkipped("a.example"));

  black.Host = {std::make_shared<SuffixMatcher>("lan")};
  EXPECT_TRUE(black.ShouldSkipped("printer.lan"));
  EXPECT_FALSE(black.ShouldSkipped("a.example"));
  white.Host = black.Host;
  EXPECT_FALSE(white.ShouldSkipped("printer.lan"));
  EXPECT_TRUE(white.ShouldSkipped("a.example"));
}

TEST(FakeIPSkipper, RulesDecideByTheFirstMatch) {
  auto rule = [](std::string_view tp, std::string_view payload, std::string_view target) {
    auto r = rules::ParseRule(tp, payload, target, {}, nullptr);
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return *r;
  };
  Skipper s;
  s.Mode = constant::FilterMode::Rule;
  s.Rules = {rule("DOMAIN-SUFFIX", "corp.example", "real-ip")};
  EXPECT_TRUE(s.ShouldSkipped("mail.corp.example"));
  EXPECT_FALSE(s.ShouldSkipped("other.example"));
  s.Rules.insert(s.Rules.begin(), rule("DOMAIN", "www.corp.example", "fake-ip"));
  EXPECT_FALSE(s.ShouldSkipped("www.corp.example"));
  EXPECT_TRUE(s.ShouldSkipped("mail.corp.example"));
  // Rules take precedence over the matchers.
  s.Host = {std::make_shared<SuffixMatcher>("other.example")};
  EXPECT_FALSE(s.ShouldSkipped("other.example"));
}

}  // namespace
}  // namespace drovane::fakeip
