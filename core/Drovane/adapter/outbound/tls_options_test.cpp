#include <string>

#include <gtest/gtest.h>

#include "adapter/outbound/testutil.h"
#include "adapter/outbound/tls_options.h"
#include "common/async/io_pool.h"
#include "common/structure/structure.h"
#include "testing/task.h"

namespace drovane::outbound {
namespace {

// 32 bytes 0x00..0x1f in the URL alphabet without padding (43 characters).
constexpr const char* kRealityKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

TEST(RealityOptionsTest, Table) {
  struct Case {
    std::string key, id;
    std::string err;  // empty: accepted
  } cases[] = {
      {kRealityKey, "", ""},
      {kRealityKey, "0123456789abcdef", ""},
      {kRealityKey, "ab", ""},
      {kRealityKey, "0123456789abcdef01", "invalid REALITY short id"},
      {kRealityKey, "0123456789abcdef0", "invalid REALITY short ID"},
      {kRealityKey, "zz", "invalid REALITY short ID"},
      {kRealityKey, "abc", "invalid REALITY short ID"},
      // Standard alphabet with padding, or its '+' and '/': refused.
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", "", "invalid REALITY public key"},
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd+h8", "", "invalid REALITY public key"},
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd/h8", "", "invalid REALITY public key"},
      // 31 bytes.
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg", "", "invalid REALITY public key"},
  };
  for (const auto& c : cases) {
    RealityOptions o;
    o.PublicKey = c.key;
    o.ShortID = c.id;
    auto got = Parse(o);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.key << " " << c.id << ": " << got.error().text();
      ASSERT_TRUE(*got);
      EXPECT_EQ((*got)->PublicKey[0], 0);
      EXPECT_EQ((*got)->PublicKey[31], 0x1f);
    } else {
      ASSERT_FALSE(got) << c.key << " " << c.id;
      EXPECT_EQ(got.error().text(), c.err) << c.key << " " << c.id;
    }
  }
}

TEST(RealityOptionsTest, ShortIdFillsFromTheStartAndFlagsAreCopied) {
  RealityOptions o;
  o.PublicKey = kRealityKey;
  o.ShortID = "a1b2";
  o.SupportX25519MLKEM768 = true;
  auto got = Parse(o);
  ASSERT_TRUE(got && *got);
  const std::array<std::uint8_t, 8> want = {0xa1, 0xb2, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ((*got)->ShortID, want);
  EXPECT_TRUE((*got)->SupportX25519MLKEM768);
  // No key, no REALITY.
  auto none = Parse(RealityOptions{});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);
}

TEST(RealityOptionsTest, TheMapWithoutAKeyIsRefusedByTheDecoder) {
  const structure::Decoder d(
      {.TagKey = "proxy", .WeakTyping = true, .KeyRewriter = structure::DashKeyRewriter(), .ExactKeys = false});
  RealityOptions o;
  auto m = structure::Value::TextMap({{"short-id", structure::Value::String("ab")}});
  const Error err = d.Decode(m, &o);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "'' has unset fields: public-key");
}

TEST(ECHOptionsTest, Table) {
  struct Case {
    bool enable;
    std::string config;
    std::string err;  // empty: accepted
    bool on;
  } cases[] = {
      {false, "not base64 at all!", "", false},
      {true, "AAECAw==", "", true},
      {true, "AAECAw", "base64 decode ech config string failed: illegal base64 data at input byte 4", false},
      {true, "AA*CAw==", "base64 decode ech config string failed: illegal base64 data at input byte 2", false},
      {true, "", "", true},
  };
  for (const auto& c : cases) {
    ECHOptions o;
    o.Enable = c.enable;
    o.Config = c.config;
    auto got = Parse(o);
    if (!c.err.empty()) {
      ASSERT_FALSE(got) << c.config;
      EXPECT_EQ(got.error().text(), c.err);
      continue;
    }
    ASSERT_TRUE(got) << c.config << ": " << got.error().text();
    EXPECT_EQ(*got != nullptr, c.on) << c.config;
  }
}

TEST(ECHOptionsTest, AFixedListIsGivenForEveryName) {
  ECHOptions o;
  o.Enable = true;
  o.Config = "AAECAw==";
  auto cfg = Parse(o);
  ASSERT_TRUE(cfg && *cfg);
  auto get = (*cfg)->GetEncryptedClientHelloConfigList;
  auto list = kalvento::testing::RunOn(io_pool().next(), [get]() -> Task<Result<std::string>> {
    co_return co_await get(Context::Background(), "any.example");
  });
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, std::string("\x00\x01\x02\x03", 4));
}

TEST(ECHOptionsTest, WithoutAListTheNameIsLookedUpAtConnectionTime) {
  auto r = std::make_shared<testing::StubResolver>();
  testing::WithResolver installed(r);
  for (const std::string query : {"", "front.example"}) {
    ECHOptions o;
    o.Enable = true;
    o.QueryServerName = query;
    auto cfg = Parse(o);
    ASSERT_TRUE(cfg && *cfg);
    auto get = (*cfg)->GetEncryptedClientHelloConfigList;
    auto list = kalvento::testing::RunOn(io_pool().next(), [get]() -> Task<Result<std::string>> {
      co_return co_await get(Context::Background(), "server.example");
    });
    ASSERT_TRUE(list) << list.error().text();
    EXPECT_EQ(*list, "ech:" + (query.empty() ? std::string("server.example") : query));
  }
}

}  // namespace
}  // namespace drovane::outbound
