/*
 * Checks the interface table against made-up listings, from single address entries up to the
 * caching of whole snapshots. The helpers at the top build raw addresses, masks and interfaces,
 * and fixed() wraps a listing as a lister that can count its calls. Those counts are how the later
 * tests tell a reused snapshot from a new build. Tables get a wait of one hour unless expiry
 * itself is tested, so that within a test only a flush can cause another listing. Promises hold a
 * lister in the middle of a build where the order of threads matters.
 */
#include "component/iface/table.h"

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "component/iface/testutil.h"
#include "testing/task.h"

namespace drovane::iface {
namespace {

using namespace std::chrono_literals;

using testing::A;
using testing::P;

// The braces pick the iterator-range constructor, as a pointer cannot become a byte. Each int is
// narrowed, so values must stay within 0 to 255.
std::vector<std::uint8_t> bytes(std::initializer_list<int> b) { return {b.begin(), b.end()}; }
std::vector<std::uint8_t> v6(std::string_view s) {
  auto a = A(s).As16();
  return {a.begin(), a.end()};
}
std::vector<std::uint8_t> mask6(int ones) {
  std::vector<std::uint8_t> m(16, 0);
  // Sets bits from the highest of each byte down: mask6(120) fills the first 15 bytes and leaves
  // the last 0. More than 128 would write past the vector.
  for (int i = 0; i < ones; ++i) m[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
  return m;
}

SystemAddr net(std::vector<std::uint8_t> ip, std::vector<std::uint8_t> mask) {
  return {SystemAddr::Kind::kIPNet, std::move(ip), std::move(mask)};
}
SystemAddr bare(std::vector<std::uint8_t> ip) { return {SystemAddr::Kind::kIPAddr, std::move(ip), {}}; }

TEST(PrefixFromSystemAddr, EveryKindOfEntry) {
  const auto v4 = bytes({198, 18, 0, 1});
  const auto mapped = v6("::ffff:198.18.0.1");
  struct Case {
    const char* name;
    SystemAddr in;
    const char* want;  // "" when skipped
  };
  const Case cases[] = {
      {"ipv4 keeps host bits", net(v4, bytes({255, 255, 255, 0})), "198.18.0.1/24"},
      {"mapped under a 4-byte mask is ipv4", net(mapped, bytes({255, 255, 0, 0})), "198.18.0.1/16"},
      {"mapped under a 16-byte mask stays ipv6", net(mapped, mask6(120)), "::ffff:198.18.0.1/120"},
      {"non-contiguous mask is length 0", net(v4, bytes({255, 0, 255, 0})), "198.18.0.1/0"},
      {"mapped under a non-contiguous 4-byte mask stays ipv6", net(mapped, bytes({255, 0, 255, 0})),
       "::ffff:198.18.0.1/0"},
      {"length beyond the address is skipped", net(v4, mask6(128)), ""},
      {"ipv6", net(v6("fe80::1"), mask6(64)), "fe80::1/64"},
      {"ipv6 full length", net(v6("fe80::1"), mask6(128)), "fe80::1/128"},
      {"bad address length", net(bytes({198, 18, 0, 1, 0}), bytes({255, 255, 255, 0})), ""},
      {"bare ipv4", bare(v4), "198.18.0.1/32"},
      {"bare mapped becomes ipv4", bare(mapped), "198.18.0.1/32"},
      {"bare ipv6", bare(v6("fe80::1")), "fe80::1/128"},
      {"bare without bytes", bare({}), ""},
      {"other kind", SystemAddr{SystemAddr::Kind::kOther, v4, {}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = PrefixFromSystemAddr(c.in);
    // Tests the first character, so an empty want means that no prefix is expected.
    if (!*c.want) {
      EXPECT_FALSE(got) << got->String();
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->String(), c.want);
      EXPECT_TRUE(got->Addr().Zone().empty());
    }
  }
}

SystemInterface itf(std::string name, std::uint64_t flags, std::vector<SystemAddr> addrs, std::int64_t index = 1) {
  SystemInterface si;
  si.index = index;
  si.mtu = 1500;
  si.name = std::move(name);
  // The index doubles as the last hardware byte, so interface 3 can be recognised by its address
  // 2,0,0,0,0,3.
  si.hardware_addr = bytes({2, 0, 0, 0, 0, static_cast<int>(index)});
  si.flags = flags;
  // Even an empty vector makes this a successful listing, so the interface is still found by name.
  // Only an error in addrs hides it.
  si.addrs = std::move(addrs);
  return si;
}

constexpr std::uint64_t kUp = kFlagUp | 0x1000;  // other flag bits ride along
// Not zero, yet without the up bit: the build has to test that bit and not the whole value.
constexpr std::uint64_t kDown = 0x1000;

// Two up interfaces with nested prefixes, one down, one whose addresses
// could not be listed.
std::vector<SystemInterface> sampleListing() {
  // Marked up on purpose, so that the failed address listing is the only reason for its absence
  // from the lookups.
  auto broken = itf("broken0", kUp, {}, 4);
  broken.addrs = Fail(Error::New("no addresses"));
  return {
      itf("wide0", kUp, {net(bytes({198, 18, 0, 1}), bytes({255, 255, 0, 0})), bare(bytes({198, 18, 5, 5}))}, 1),
      itf("narrow0", kUp, {net(bytes({198, 18, 5, 1}), bytes({255, 255, 255, 0}))}, 2),
      itf("down0", kDown, {net(bytes({198, 19, 7, 1}), bytes({255, 255, 255, 0}))}, 3),
      broken,
  };
}

// The lister returns a fresh copy of the list on each call. The counter is held by pointer and
// must outlive the table that uses the lister.
Lister fixed(std::vector<SystemInterface> list, std::atomic<int>* calls = nullptr) {
  return [list = std::move(list), calls]() -> Result<std::vector<SystemInterface>> {
    if (calls) ++*calls;
    return list;
  };
}

// Folds a name or an error into one string, so a table of cases can expect either.
std::string nameOf(const Result<InterfacePtr>& r) { return r ? (*r)->Name : "error: " + r.error().text(); }

TEST(Table, LookupsFollowTheUpDownRules) {
  Table t(fixed(sampleListing()), 1h);

  auto down = t.ResolveInterface("down0");
  ASSERT_TRUE(down) << down.error().text();
  EXPECT_EQ((*down)->Index, 3);
  EXPECT_EQ((*down)->MTU, 1500);
  EXPECT_EQ((*down)->Flags, kDown);
  EXPECT_EQ((*down)->HardwareAddr, bytes({2, 0, 0, 0, 0, 3}));
  EXPECT_EQ((*down)->Addresses, std::vector<netip::Prefix>{P("198.19.7.1/24")});

  auto wide = t.ResolveInterface("wide0");
  ASSERT_TRUE(wide);
  EXPECT_EQ((*wide)->Addresses, (std::vector<netip::Prefix>{P("198.18.0.1/16"), P("198.18.5.5/32")}));

  for (const char* missing : {"broken0", "nope0", ""}) {
    auto r = t.ResolveInterface(missing);
    ASSERT_FALSE(r) << missing;
    EXPECT_TRUE(r.error().is(kInterfaceNotFound));
    EXPECT_EQ(r.error().text(), "interface not found");
  }

  const std::pair<const char*, const char*> byAddr[] = {
      {"198.18.5.77", "narrow0"},  // longest prefix
      {"198.18.200.3", "wide0"},
      {"198.18.5.1", "narrow0"},
      {"198.18.5.5", "wide0"},  // an exact address beats a longer prefix
      {"198.18.0.1", "wide0"},
      {"198.19.7.1", "error: interface not found"},  // down
      {"198.19.7.9", "error: interface not found"},
      {"::ffff:198.18.5.1", "error: interface not found"},
  };
  for (auto [ip, want] : byAddr) EXPECT_EQ(nameOf(t.ResolveInterfaceByAddr(A(ip))), want) << ip;

  const std::pair<const char*, bool> local[] = {
      {"198.18.0.1", true}, {"198.18.5.5", true}, {"198.18.5.1", true}, {"198.18.5.2", false}, {"198.19.7.1", false},
  };
  for (auto [ip, want] : local) {
    auto r = t.IsLocalIp(A(ip));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, want) << ip;
  }

  auto all = t.Interfaces();
  ASSERT_TRUE(all);
  std::vector<std::string> names;
  for (const auto& [name, i] : **all) names.push_back(name);
  // Sorted so that the comparison does not depend on the order of the map.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"down0", "narrow0", "wide0"}));
}

TEST(Table, LaterEntriesReplaceEarlierOnes) {
  Table t(fixed({
              itf("a0", kUp, {net(bytes({198, 18, 0, 1}), bytes({255, 255, 255, 0}))}, 1),
              itf("b0", kUp, {net(bytes({198, 18, 0, 2}), bytes({255, 255, 255, 0}))}, 2),
              itf("a0", kDown, {}, 3),
              itf("c0", kUp, {bare(bytes({198, 18, 0, 1}))}, 4),
          }),
          1h);
  // The name a0 now leads to the down interface with index 3. That one adds no addresses, so the
  // address answers below are settled by the up interfaces alone.
  auto a = t.ResolveInterface("a0");
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)->Index, 3);
  EXPECT_EQ(nameOf(t.ResolveInterfaceByAddr(A("198.18.0.1"))), "c0");  // same address
  EXPECT_EQ(nameOf(t.ResolveInterfaceByAddr(A("198.18.0.9"))), "b0");  // same masked prefix
}

TEST(Table, SnapshotIsReusedUntilFlushedOrExpired) {
  std::atomic<int> calls{0};
  Table t(fixed(sampleListing(), &calls), 1h);
  EXPECT_EQ(calls, 0);  // built on demand
  ASSERT_TRUE(t.ResolveInterface("wide0"));
  ASSERT_TRUE(t.ResolveInterfaceByAddr(A("198.18.0.1")));
  ASSERT_TRUE(t.IsLocalIp(A("198.18.0.1")));
  ASSERT_TRUE(t.Interfaces());
  EXPECT_EQ(calls, 1);
  t.FlushCache();
  // The flush alone does not list; the lookup after it does.
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(t.ResolveInterface("wide0"));
  EXPECT_EQ(calls, 2);

  std::atomic<int> fresh{0};
  // With no wait at all, the first snapshot has already expired when the second lookup comes.
  Table expiring(fixed(sampleListing(), &fresh), 0ns);
  ASSERT_TRUE(expiring.ResolveInterface("wide0"));
  ASSERT_TRUE(expiring.ResolveInterface("wide0"));
  EXPECT_EQ(fresh, 2);
}

TEST(Table, ListingErrorIsKeptLikeASnapshot) {
  std::atomic<int> calls{0};
  const Error listing = Error::New("netlink: permission denied");
  // Cleared later in the test, so that a success can only come from a new call of the lister and
  // not from the kept error.
  std::atomic<bool> fail{true};
  Table t(
      [&]() -> Result<std::vector<SystemInterface>> {
        ++calls;
        if (fail) return Fail(listing);
        return sampleListing();
      },
      1h);
  auto r = t.ResolveInterface("wide0");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(listing));
  EXPECT_TRUE(t.ResolveInterfaceByAddr(A("198.18.0.1")).error().is(listing));
  EXPECT_TRUE(t.IsLocalIp(A("198.18.0.1")).error().is(listing));
  EXPECT_TRUE(t.Interfaces().error().is(listing));
  EXPECT_EQ(calls, 1);

  fail = false;
  EXPECT_FALSE(t.ResolveInterface("wide0"));  // still the kept error
  t.FlushCache();
  EXPECT_TRUE(t.ResolveInterface("wide0"));
  EXPECT_EQ(calls, 2);
}

TEST(Table, FlushDuringABuildKeepsItsResultFromLaterCallers) {
  std::atomic<int> calls{0};
  // entered reports that the first build is inside the lister; release lets it go on.
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  Table t(
      [&]() -> Result<std::vector<SystemInterface>> {
        // Only the first call stops here. The second build must run through, since it starts after
        // the flush.
        if (++calls == 1) {
          entered.set_value();
          released.wait();
        }
        return sampleListing();
      },
      1h);
  auto first = std::async(std::launch::async, [&] { return t.ResolveInterface("wide0"); });
  // Without this wait the flush could come before the build had begun, and the test would prove
  // nothing.
  kalvento::testing::AwaitFuture(entered.get_future(), "the first build did not start");
  t.FlushCache();
  release.set_value();
  auto r = kalvento::testing::AwaitFuture(first, "the first build did not return");
  ASSERT_TRUE(r);  // the build's own caller gets its result
  ASSERT_TRUE(t.ResolveInterface("wide0"));
  EXPECT_EQ(calls, 2);  // but it was not kept
  // A third lookup without a new listing shows that the second build was kept.
  ASSERT_TRUE(t.ResolveInterface("wide0"));
  EXPECT_EQ(calls, 2);
}

TEST(Table, ConcurrentCallersShareOneBuild) {
  std::atomic<int> calls{0};
  std::promise<void> release;
  auto released = release.get_future().share();
  Table t(
      [&]() -> Result<std::vector<SystemInterface>> {
        ++calls;
        // Holds the build open so that other threads can arrive while it runs.
        released.wait();
        return sampleListing();
      },
      1h);
  std::vector<std::thread> threads;
  std::atomic<int> found{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto r = i % 2 ? t.ResolveInterface("narrow0") : t.ResolveInterfaceByAddr(A("198.18.5.9"));
      if (r && (*r)->Name == "narrow0") ++found;
    });
  }
  // Most threads join the build in flight; any that come late find the kept
  // snapshot. Either way there is one listing.
  std::this_thread::sleep_for(20ms);
  release.set_value();
  for (auto& th : threads) th.join();
  EXPECT_EQ(found, 8);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace drovane::iface
