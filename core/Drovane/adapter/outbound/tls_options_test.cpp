/*
 * Checks how REALITY, ECH and shared TLS options are parsed and passed on. Tables cover accepted
 * and refused texts with their exact error messages, and further tests call the ECH function that
 * Parse returns, once with a fixed list and once through a stub resolver. The last test decodes
 * one set of keys into several proxy kinds and follows the Trojan group through both Parse
 * functions into the final TLS settings. The networked paths are replaced by the stub, which
 * answers "ech:" followed by the name it was asked for.
 */
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "adapter/outbound/testutil.h"
#include "adapter/parser.h"
#include "adapter/outbound/tls_options.h"
#include "common/async/io_pool.h"
#include "common/structure/structure.h"
#include "testing/task.h"

namespace drovane::outbound {
namespace {

// 32 bytes 0x00..0x1f in the URL alphabet without padding (43 characters).
constexpr const char* kRealityKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

// The short id cases sit around the limits: sixteen digits are accepted, eighteen fail the length
// check, and seventeen get past it but fail as an odd count. The two messages differ only in the
// case of "id", so the exact text shows which check refused the input.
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
      // Parse also succeeds with a null pointer when there is no key, so success alone would not
      // prove that a record was made.
      ASSERT_TRUE(*got);
      // The key counts up from 0x00 to 0x1f, so its first and last bytes show that the whole key
      // was copied in order.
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
  // Four digits fill two bytes, a1 and b2, and the other six stay zero.
  const std::array<std::uint8_t, 8> want = {0xa1, 0xb2, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ((*got)->ShortID, want);
  EXPECT_TRUE((*got)->SupportX25519MLKEM768);
  // No key, no REALITY.
  auto none = Parse(RealityOptions{});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);
}

// Parse treats a missing public key as REALITY being off, so a map that has only a short id must
// be caught earlier, by the decoder.
TEST(RealityOptionsTest, TheMapWithoutAKeyIsRefusedByTheDecoder) {
  const structure::Decoder d(
      {.TagKey = "proxy", .WeakTyping = true, .KeyRewriter = structure::DashKeyRewriter(), .ExactKeys = false});
  RealityOptions o;
  auto m = structure::Value::TextMap({{"short-id", structure::Value::String("ab")}});
  const Error err = d.Decode(m, &o);
  // Decode returns an Error that is true when something failed, the reverse of a Result.
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "'' has unset fields: public-key");
}

// The first row shows that a malformed config is ignored while ECH is off. "AAECAw" lacks its
// padding: the first four characters decode, so the error points at byte 4, while the "*" in the
// next row is reported at its own position, 2. The last row has no config and still gives a
// record, because the list is then looked up later.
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
    // This tells a disabled option, which succeeds with null, from an enabled one, which succeeds
    // with a record.
    EXPECT_EQ(*got != nullptr, c.on) << c.config;
  }
}

TEST(ECHOptionsTest, AFixedListIsGivenForEveryName) {
  ECHOptions o;
  o.Enable = true;
  o.Config = "AAECAw==";
  auto cfg = Parse(o);
  ASSERT_TRUE(cfg && *cfg);
  // The function is copied out of the record, so the coroutine below captures it by value and
  // needs no reference to cfg.
  auto get = (*cfg)->GetEncryptedClientHelloConfigList;
  auto list = kalvento::testing::RunOn(io_pool().next(), [get]() -> Task<Result<std::string>> {
    co_return co_await get(Context::Background(), "any.example");
  });
  ASSERT_TRUE(list);
  // The length is given because the first byte is zero; without it the string would be built
  // empty.
  EXPECT_EQ(*list, std::string("\x00\x01\x02\x03", 4));
}

TEST(ECHOptionsTest, WithoutAListTheNameIsLookedUpAtConnectionTime) {
  auto r = std::make_shared<testing::StubResolver>();
  // The stub stays installed as the proxy-server resolver until this object is destroyed at the
  // end of the test, so it must outlive both lookups.
  testing::WithResolver installed(r);
  // An empty query name falls back to the server name and gives "ech:server.example"; a set one
  // takes its place and gives "ech:front.example".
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

// The TLS keys, under the names stored configurations use, land in the one
// group of every kind that takes them, and the group alone gives the TLS
// settings; a kind's own server-name key stays its own.
TEST(TLSOptionGroupTest, EveryKindReadsTheSameKeys) {
  using structure::Value;
  using Entries = std::vector<std::pair<std::string, Value>>;
  // One map serves every kind below, so it holds keys that a given kind may not use, and the port
  // and alterId are given as text for the decoder to convert.
  const Entries base = {{"name", Value::String("p")},         {"server", Value::String("example.com")},
                        {"port", Value::String("443")},       {"uuid", Value::String("u")},
                        {"alterId", Value::String("0")},      {"cipher", Value::String("auto")},
                        {"password", Value::String("secret")}};
  const Entries cert = {{"skip-cert-verify", Value::Bool(true)},
                        {"fingerprint", Value::String("ab")},
                        {"certificate", Value::String("c.pem")},
                        {"private-key", Value::String("k.pem")}};
  // Both servername and sni are present with different values, so the checks below can tell which
  // key each kind reads.
  const Entries stream = {{"alpn", Value::FromList({Value::String("h2")})},
                          {"client-fingerprint", Value::String("chrome")},
                          {"ech-opts", Value::TextMap({{"enable", Value::Bool(true)}})},
                          {"reality-opts", Value::TextMap({{"public-key", Value::String(kRealityKey)}})},
                          {"servername", Value::String("by-servername.test")},
                          {"sni", Value::String("by-sni.test")}};
  // The entries are joined into a fresh list on each call, so moving it into the map leaves the
  // shared lists intact for the next kind.
  auto decode = [&](auto* option, bool with_stream) {
    Entries all = base;
    all.insert(all.end(), cert.begin(), cert.end());
    if (with_stream) all.insert(all.end(), stream.begin(), stream.end());
    Error err = adapter::ProxyDecoder().Decode(Value::TextMap(std::move(all)), option);
    EXPECT_FALSE(err) << err.text();
  };
  auto expectCert = [](const TLSCertOption& c) {
    EXPECT_TRUE(c.SkipCertVerify);
    EXPECT_EQ(c.Fingerprint, "ab");
    EXPECT_EQ(c.Certificate, "c.pem");
    EXPECT_EQ(c.PrivateKey, "k.pem");
  };
  auto expectStream = [&](const StreamTLSOption& t) {
    expectCert(t.Cert);
    EXPECT_EQ(t.ALPN, std::vector<std::string>{"h2"});
    EXPECT_EQ(t.ClientFingerprint, "chrome");
    EXPECT_TRUE(t.ECHOpts.Enable);
    EXPECT_EQ(t.RealityOpts.PublicKey, kRealityKey);
  };
  Socks5Option socks;
  // The SOCKS5 and HTTP kinds get only the certificate keys, as their group has no stream settings
  // to check.
  decode(&socks, false);
  expectCert(socks.TLSOpts);
  HttpOption http;
  decode(&http, false);
  expectCert(http.TLSOpts);
  VmessOption vmess;
  decode(&vmess, true);
  expectStream(vmess.TLSOpts);
  EXPECT_EQ(vmess.ServerName, "by-servername.test");
  VlessOption vless;
  decode(&vless, true);
  expectStream(vless.TLSOpts);
  EXPECT_EQ(vless.ServerName, "by-servername.test");
  TrojanOption trojan;
  decode(&trojan, true);
  expectStream(trojan.TLSOpts);
  EXPECT_EQ(trojan.SNI, "by-sni.test");

  // ECH is enabled without a config here, so Parse only stores a lookup function and no resolver
  // is needed.
  auto ech = Parse(trojan.TLSOpts.ECHOpts);
  auto reality = Parse(trojan.TLSOpts.RealityOpts);
  ASSERT_TRUE(ech && reality);
  // The ALPN argument "x" differs from the decoded "h2", and the host differs from both
  // server-name keys, so the checks show that the arguments are used and not the option's own
  // values.
  const auto t = TLSSettings(trojan.TLSOpts, "host.test", {"x"}, *ech, *reality);
  EXPECT_EQ(t.Host, "host.test");
  EXPECT_TRUE(t.SkipCertVerify);
  EXPECT_EQ(t.FingerPrint, "ab");
  EXPECT_EQ(t.Certificate, "c.pem");
  EXPECT_EQ(t.PrivateKey, "k.pem");
  EXPECT_EQ(t.ClientFingerprint, "chrome");
  EXPECT_EQ(t.NextProtos, std::vector<std::string>{"x"});
  EXPECT_NE(t.ECH, nullptr);
  EXPECT_NE(t.Reality, nullptr);
}

}  // namespace
}  // namespace drovane::outbound
