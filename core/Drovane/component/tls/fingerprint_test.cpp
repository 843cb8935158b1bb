// The fingerprint table's recipes and the randomised recipe, without peers.

#include "component/tls/fingerprint.h"

#include <gtest/gtest.h>

#include <set>

namespace drovane::tls {
namespace {

namespace pt = platform::tls;

// The names the table accepts (the Part's list), "random" aside.
const char* const kTableNames[] = {"chrome",     "firefox",    "safari",
                                   "ios",        "android",    "edge",
                                   "360",        "qq",         "chrome120",
                                   "firefox120", "safari16",   "chrome_psk",
                                   "chrome_psk_shuffle", "chrome_padding_psk_shuffle", "chrome_pq",
                                   "chrome_pq_psk", "randomized"};

Config fp_settings() {
  Config cfg;
  cfg.ServerName = "peer.test";
  return cfg;
}

std::vector<std::uint16_t> u16s(const pt::Extension* e, std::size_t skip) {
  std::vector<std::uint16_t> out;
  if (!e) return out;
  for (std::size_t i = skip; i + 1 < e->data.size(); i += 2)
    out.push_back(static_cast<std::uint16_t>(e->data[i] << 8 | e->data[i + 1]));
  return out;
}

TEST(FingerprintRecipes, EveryNameAndEveryRandomPickHasARecipe) {
  // "random" picks among chrome, safari, ios and firefox: each must build.
  for (const char* name : kTableNames) {
    auto id = GetFingerprint(name);
    ASSERT_TRUE(id) << name;
    auto hello = FingerprintHello(*id, fp_settings());
    ASSERT_TRUE(hello) << name << ": " << hello.error().text();
    // TLS 1.3 offered, with a share the engine can use, and SNI.
    const auto versions = u16s(hello->Find(pt::ext::kSupportedVersions), 1);
    EXPECT_NE(std::find(versions.begin(), versions.end(), 0x0304), versions.end()) << name;
    ASSERT_FALSE(hello->key_shares.empty()) << name;
    EXPECT_TRUE(hello->Find(pt::ext::kServerName)) << name;
    EXPECT_EQ(hello->session_id.size(), 32u) << name;
  }
  auto random = GetFingerprint("random");
  ASSERT_TRUE(random);
  EXPECT_TRUE(FingerprintHello(*random, fp_settings()));
}

TEST(FingerprintRecipes, BrowserTraits) {
  auto hello = [](const char* name) { return *FingerprintHello(*GetFingerprint(name), fp_settings()); };
  struct Case {
    const char* name;
    bool grease;
    bool hybrid;
    bool padded;
  } cases[] = {
      {"chrome", true, true, false},   {"chrome120", true, false, false}, {"chrome_psk", true, false, true},
      {"chrome_pq", true, true, false}, {"safari", true, false, true},    {"ios", true, false, true},
      {"android", false, false, true},  {"edge", true, false, true},      {"360", true, false, true},
      {"qq", true, false, true},        {"firefox", false, true, false},
  };
  for (const auto& c : cases) {
    auto h = hello(c.name);
    EXPECT_EQ(pt::IsGrease(h.cipher_suites.front()), c.grease) << c.name;
    EXPECT_EQ(pt::IsGrease(h.extensions.front().type), c.grease) << c.name;
    const auto groups = u16s(h.Find(pt::ext::kSupportedGroups), 2);
    const bool hybrid_group = std::find(groups.begin(), groups.end(), 0x11ec) != groups.end();
    const bool hybrid_share = std::any_of(h.key_shares.begin(), h.key_shares.end(),
                                          [](const pt::KeyShareSpec& k) { return k.group == 0x11ec; });
    EXPECT_EQ(hybrid_group, c.hybrid) << c.name;
    EXPECT_EQ(hybrid_share, c.hybrid) << c.name;
    EXPECT_EQ(h.Find(pt::ext::kPadding) != nullptr, c.padded) << c.name;
  }
  // Shuffled from 106 on, fixed before.
  auto order = [](const pt::ClientHello& h) {
    std::vector<std::uint16_t> v;
    for (const auto& e : h.extensions) v.push_back(pt::IsGrease(e.type) ? 0x0a0a : e.type);
    return v;
  };
  bool moved = false;
  const auto first = order(hello("chrome_psk_shuffle"));
  for (int i = 0; i < 10 && !moved; ++i) moved = order(hello("chrome_psk_shuffle")) != first;
  EXPECT_TRUE(moved);
  for (const char* fixed : {"chrome_psk", "edge", "qq", "safari", "ios", "android"}) {
    const auto a = order(hello(fixed));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(order(hello(fixed)), a) << fixed;
  }
}

TEST(FingerprintRecipes, RandomizedShapeFollowsTheSeed) {
  auto shape = [](const pt::ClientHello& h) {
    std::vector<std::uint16_t> v;
    for (auto s : h.cipher_suites) v.push_back(pt::IsGrease(s) ? 0x0a0a : s);
    v.push_back(0);
    for (const auto& e : h.extensions) v.push_back(pt::IsGrease(e.type) ? 0x0a0a : e.type);
    return v;
  };
  const auto& w = RandomizedDefaults();
  EXPECT_EQ(w.TLSVersMax_Set_VersionTLS13, 1.0);
  EXPECT_EQ(w.FirstKeyShare_Set_CurveP256, 0.0);
  std::set<std::vector<std::uint16_t>> shapes;
  for (std::uint64_t seed = 1; seed <= 40; ++seed) {
    auto a = RandomizedHello(seed, w, fp_settings());
    auto b = RandomizedHello(seed, w, fp_settings());
    ASSERT_TRUE(a && b);
    EXPECT_EQ(shape(*a), shape(*b)) << seed;
    EXPECT_NE(a->session_id, b->session_id);
    shapes.insert(shape(*a));
    // Always TLS 1.3; the first real share is never P-256.
    const auto versions = u16s(a->Find(pt::ext::kSupportedVersions), 1);
    EXPECT_NE(std::find(versions.begin(), versions.end(), 0x0304), versions.end()) << seed;
    auto real = std::find_if(a->key_shares.begin(), a->key_shares.end(),
                             [](const pt::KeyShareSpec& k) { return !pt::IsGrease(k.group); });
    ASSERT_NE(real, a->key_shares.end());
    EXPECT_NE(real->group, 0x17) << seed;
  }
  EXPECT_GT(shapes.size(), 30u);
  // With the unmodified weights P-256 leads now and then, and TLS 1.3 is
  // sometimes left out.
  RandomizedWeights plain;
  int p256_first = 0, no13 = 0;
  for (std::uint64_t seed = 1; seed <= 200; ++seed) {
    auto h = RandomizedHello(seed, plain, fp_settings());
    if (!h->key_shares.empty() && h->key_shares.back().group == 0x17) ++p256_first;
    if (!h->Find(pt::ext::kSupportedVersions)) ++no13;
  }
  EXPECT_GT(p256_first, 10);
  EXPECT_GT(no13, 60);
  // The identity keeps one seed for the process.
  EXPECT_EQ(GetFingerprint("randomized")->Seed, GetFingerprint("randomized")->Seed);
}

}  // namespace
}  // namespace drovane::tls
