// The process-wide table over the system's real listing, inside network
// namespaces of the test's own making (root and `ip netns` needed; skipped
// otherwise, failed under CI). Each namespace gets veth interfaces with one
// end up, addresses from 198.18.0.0/15 and fe80::/64, and is deleted at the
// end.

#include <net/if.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "component/iface/iface.h"
#include "testing/peer.h"

namespace drovane::iface {
namespace {

netip::Prefix P(std::string_view s) { return *netip::Prefix::Parse(s); }
netip::Addr A(std::string_view s) { return netip::Addr::MustParse(s); }

namespace kt = kalvento::testing;

// A namespace of the test's own (testing/peer.h) with the steps these tests
// take in it.
class Netns {
 public:
  // Null, with the reason in *error, when it cannot be made.
  static std::unique_ptr<Netns> Create(std::string* error) {
    static std::atomic<int> counter{0};
    auto ns = kt::NetNs::Create(fmt::format("kv-iface-{}-{}", ::getpid(), counter++), error);
    if (!ns) return nullptr;
    return std::unique_ptr<Netns>(new Netns(std::move(ns)));
  }

  // `ip -n <namespace> <args>`, args split at spaces.
  kt::RunResult ip(const std::string& args) const {
    std::vector<std::string> argv;
    std::istringstream in(args);
    for (std::string word; in >> word;) argv.push_back(word);
    return ns_->Ip(argv);
  }

  // A veth pair `name` / `name`p with no automatic IPv6 address; both ends down.
  kt::RunResult veth(const std::string& name) const {
    auto r = ip(fmt::format("link add {0} type veth peer name {0}p", name));
    if (!r.ok()) return r;
    return ip(fmt::format("link set {} addrgenmode none", name));
  }

  // Runs fn on a thread that has entered the namespace (a network namespace
  // belongs to a thread, so the rest of the process stays where it is).
  void Enter(const std::function<void()>& fn) const {
    std::thread t([&] {
      if (!ns_->Enter()) {
        ADD_FAILURE() << "cannot enter " << ns_->name() << ": " << std::strerror(errno);
        return;
      }
      fn();
    });
    t.join();
  }

 private:
  explicit Netns(std::unique_ptr<kt::NetNs> ns) : ns_(std::move(ns)) {}
  std::unique_ptr<kt::NetNs> ns_;
};

#define IP_OK(ns, args)                                \
  do {                                                 \
    auto r_ = (ns).ip(args);                           \
    ASSERT_TRUE(r_.ok()) << args << ": " << r_.output; \
  } while (0)

class IfaceNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_NETNS();
    // Once root and `ip netns` are there, a namespace or veth pair that
    // cannot be made is a broken set-up, not a reason to skip.
    std::string error;
    ns_ = Netns::Create(&error);
    ASSERT_TRUE(ns_) << error;
    auto r = ns_->veth("probe0");
    ASSERT_TRUE(r.ok()) << "veth interfaces not available: " << r.output;
    IP_OK(*ns_, "link del probe0");
  }
  void TearDown() override { ns_.reset(); }

  // A veth end with these addresses (added in order), brought up unless down.
  void iface(const std::string& name, const std::vector<std::string>& addrs, bool up = true) {
    auto r = ns_->veth(name);
    ASSERT_TRUE(r.ok()) << r.output;
    for (const auto& a : addrs) {
      const bool v6 = a.find(':') != std::string::npos;
      IP_OK(*ns_, fmt::format("addr add {} dev {}{}", a, name, v6 ? " nodad" : ""));
    }
    if (up) IP_OK(*ns_, fmt::format("link set {} up", name));
  }

  std::unique_ptr<Netns> ns_;
};

std::string nameOf(const Result<InterfacePtr>& r) { return r ? (*r)->Name : "error: " + r.error().text(); }

TEST_F(IfaceNetns, DownInterfaceIsFoundByNameOnly) {
  iface("a0", {"198.18.0.1/16"});
  IP_OK(*ns_, "link set a0 mtu 1400 address 02:00:00:00:00:a0");
  iface("b0", {"198.18.5.1/24"});
  iface("c0", {"198.19.7.1/24"}, /*up=*/false);

  ns_->Enter([] {
    FlushCache();  // a table from another namespace must not linger

    auto a0 = ResolveInterface("a0");
    ASSERT_TRUE(a0) << a0.error().text();
    EXPECT_EQ((*a0)->Index, static_cast<std::int64_t>(::if_nametoindex("a0")));
    EXPECT_EQ((*a0)->MTU, 1400);
    EXPECT_EQ((*a0)->HardwareAddr, (std::vector<std::uint8_t>{2, 0, 0, 0, 0, 0xa0}));
    EXPECT_TRUE((*a0)->Flags & kFlagUp);
    EXPECT_EQ((*a0)->Addresses, std::vector<netip::Prefix>{P("198.18.0.1/16")});

    auto c0 = ResolveInterface("c0");
    ASSERT_TRUE(c0) << c0.error().text();
    EXPECT_FALSE((*c0)->Flags & kFlagUp);
    EXPECT_EQ((*c0)->Addresses, std::vector<netip::Prefix>{P("198.19.7.1/24")});
    for (const char* ip : {"198.19.7.1", "198.19.7.200"}) {
      auto r = ResolveInterfaceByAddr(A(ip));
      ASSERT_FALSE(r) << ip << " -> " << nameOf(r);
      EXPECT_TRUE(r.error().is(kInterfaceNotFound));
    }
    auto local = IsLocalIp(A("198.19.7.1"));
    ASSERT_TRUE(local);
    EXPECT_FALSE(*local);

    auto lo = ResolveInterface("lo");
    ASSERT_TRUE(lo);
    EXPECT_FALSE((*lo)->Flags & kFlagUp);  // a new namespace's loopback is down
    EXPECT_TRUE((*lo)->HardwareAddr.empty());

    auto nope = ResolveInterface("nope0");
    ASSERT_FALSE(nope);
    EXPECT_EQ(nope.error().text(), "interface not found");

    auto all = Interfaces();
    ASSERT_TRUE(all);
    std::vector<std::string> names;
    for (const auto& [name, itf] : **all) names.push_back(name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a0", "a0p", "b0", "b0p", "c0", "c0p", "lo"}));
  });
}

TEST_F(IfaceNetns, LongestPrefixLookup) {
  iface("a0", {"198.18.0.1/16"});
  iface("b0", {"198.18.5.1/24"});

  ns_->Enter([] {
    FlushCache();
    const std::pair<const char*, const char*> cases[] = {
        {"198.18.5.77", "b0"},
        {"198.18.200.3", "a0"},
        {"198.18.5.1", "b0"},
        {"198.18.0.1", "a0"},
        {"198.19.200.1", "error: interface not found"},
    };
    for (auto [ip, want] : cases) EXPECT_EQ(nameOf(ResolveInterfaceByAddr(A(ip))), want) << ip;
    for (auto [ip, want] : {std::pair{"198.18.5.1", true}, std::pair{"198.18.5.2", false}}) {
      auto r = IsLocalIp(A(ip));
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, want) << ip;
    }
  });
}

TEST_F(IfaceNetns, LinkLocalFallback) {
  iface("d0", {"169.254.1.1/16", "198.18.3.1/24", "198.18.4.1/24", "fe80::1/64"});
  iface("e0", {"fe80::e/64"});

  ns_->Enter([] {
    FlushCache();
    auto d0 = ResolveInterface("d0");
    ASSERT_TRUE(d0) << d0.error().text();
    EXPECT_EQ((*d0)->Addresses, (std::vector<netip::Prefix>{P("169.254.1.1/16"), P("198.18.3.1/24"), P("198.18.4.1/24"),
                                                            P("fe80::1/64")}));
    const std::pair<const char*, const char*> v4[] = {
        {"", "198.18.3.1/24"},
        {"198.18.4.9", "198.18.4.1/24"},
        {"198.19.0.1", "198.18.3.1/24"},
        {"169.254.9.9", "169.254.1.1/16"},
    };
    for (auto [dst, want] : v4) {
      auto got = (*d0)->PickIPv4Addr(*dst ? A(dst) : netip::Addr());
      ASSERT_TRUE(got) << dst;
      EXPECT_EQ(got->String(), want) << dst;
    }

    auto e0 = ResolveInterface("e0");
    ASSERT_TRUE(e0) << e0.error().text();
    EXPECT_EQ((*e0)->Addresses, std::vector<netip::Prefix>{P("fe80::e/64")});
    auto none = (*e0)->PickIPv6Addr();
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().is(kAddrNotFound));
    EXPECT_EQ(none.error().text(), "addr not found");
    auto inside = (*e0)->PickIPv6Addr(A("fe80::77"));
    ASSERT_TRUE(inside);
    EXPECT_EQ(inside->String(), "fe80::e/64");
    EXPECT_FALSE((*e0)->PickIPv4Addr());

    EXPECT_EQ(nameOf(ResolveInterfaceByAddr(A("fe80::1"))), "d0");
    auto local = IsLocalIp(A("fe80::e"));
    ASSERT_TRUE(local);
    EXPECT_TRUE(*local);
  });
}

TEST_F(IfaceNetns, CacheHoldsUntilFlushed) {
  iface("f0", {"198.18.70.1/24"});

  ns_->Enter([] {
    FlushCache();
    EXPECT_EQ(nameOf(ResolveInterface("f0")), "f0");
    EXPECT_EQ(nameOf(ResolveInterface("g0")), "error: interface not found");
  });

  iface("g0", {"198.18.77.1/24"});
  IP_OK(*ns_, "link set f0 down");

  ns_->Enter([] {
    // Well within 20 seconds: the old snapshot answers.
    EXPECT_EQ(nameOf(ResolveInterface("g0")), "error: interface not found");
    EXPECT_EQ(nameOf(ResolveInterfaceByAddr(A("198.18.77.1"))), "error: interface not found");
    auto f0 = ResolveInterface("f0");
    ASSERT_TRUE(f0);
    EXPECT_TRUE((*f0)->Flags & kFlagUp);

    FlushCache();
    EXPECT_EQ(nameOf(ResolveInterface("g0")), "g0");
    EXPECT_EQ(nameOf(ResolveInterfaceByAddr(A("198.18.77.1"))), "g0");
    f0 = ResolveInterface("f0");
    ASSERT_TRUE(f0);
    EXPECT_FALSE((*f0)->Flags & kFlagUp);
    EXPECT_EQ((*f0)->Addresses, std::vector<netip::Prefix>{P("198.18.70.1/24")});
    auto local = IsLocalIp(A("198.18.70.1"));
    ASSERT_TRUE(local);
    EXPECT_FALSE(*local);
  });
}

}  // namespace
}  // namespace drovane::iface
