// ECH in the TLS client layer: the settings step, the choice of
// configuration, the refusal error, and our client against the scripted
// ECH server over loopback TCP (accepted; refused, then retried with the
// server's configurations; refused under a pin, which the public name's
// chain must pass).

#include "component/tls/ech.h"

#include <openssl/pem.h>

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "common/async/io_pool.h"
#include "common/net/socket.h"
#include "component/ca/fingerprint.h"
#include "component/ca/testutil.h"
#include "component/ech/ech.h"
#include "component/tls/own_client.h"
#include "platform/tls/ech_testserver.h"
#include "testing/task.h"

namespace drovane::tls {
namespace {

namespace asio = boost::asio;
namespace pt = platform::tls;
using kalvento::testing::RunOn;

std::string as_text(const pt::Bytes& b) { return std::string(b.begin(), b.end()); }

// A source that gives the same list for any name and notes the names in asked. An empty list
// stands for a failed look-up. The coroutine reads its captures through the lambda stored in the
// returned ECHConfig, so that object, and asked, must outlive the task.
ECHConfig fixed(std::string list, std::vector<std::string>* asked = nullptr) {
  ECHConfig e;
  e.GetEncryptedClientHelloConfigList = [list, asked](Context::Ptr, std::string name) -> Task<Result<std::string>> {
    if (asked) asked->push_back(name);
    if (list.empty()) co_return Fail(Error::New("no ECH config found in DNS records"));
    co_return list;
  };
  return e;
}

TEST(ECHClientHandle, ListIntoSettingsAndVersionsRaised) {
  IoPool pool(1);
  struct Case {
    const char* name;
    std::uint16_t min, max;
    std::uint16_t want_min, want_max;
  };
  // A zero must stay zero, since it selects the default; a set version below 1.3 is raised, and
  // 1.3 itself is unchanged.
  const std::vector<Case> cases = {
      {"unset", 0, 0, 0, 0},
      {"min 1.2, max unset", VersionTLS12, 0, VersionTLS13, 0},
      {"both 1.2", VersionTLS12, VersionTLS12, VersionTLS13, VersionTLS13},
      {"min 1.3", VersionTLS13, VersionTLS13, VersionTLS13, VersionTLS13},
  };
  for (const auto& c : cases) {
    std::vector<std::string> asked;
    auto ech = fixed("LIST", &asked);
    Config cfg;
    cfg.ServerName = "real.example";
    cfg.MinVersion = c.min;
    cfg.MaxVersion = c.max;
    auto err = RunOn(pool.at(0), [&]() -> Task<Error> { co_return co_await ClientHandle(&ech, nullptr, cfg); });
    EXPECT_FALSE(err) << c.name;
    EXPECT_EQ(cfg.EncryptedClientHelloConfigList, "LIST") << c.name;
    // asked is new for each case, so this also proves there was exactly one look-up, for the
    // settings' server name.
    EXPECT_EQ(asked, std::vector<std::string>{"real.example"}) << c.name;
    EXPECT_EQ(cfg.MinVersion, c.want_min) << c.name;
    EXPECT_EQ(cfg.MaxVersion, c.want_max) << c.name;
  }
  // No setting: nothing changes.
  Config plain;
  // A minimum that would be raised if a setting were present, so an unwanted change would show.
  plain.MinVersion = VersionTLS12;
  auto none = RunOn(pool.at(0), [&]() -> Task<Error> { co_return co_await ClientHandle(nullptr, nullptr, plain); });
  EXPECT_FALSE(none);
  EXPECT_EQ(plain.MinVersion, VersionTLS12);
  EXPECT_TRUE(plain.EncryptedClientHelloConfigList.empty());
  // A failed look-up fails the attempt, wrapped.
  auto missing = fixed("");
  Config cfg;
  cfg.ServerName = "real.example";
  auto err = RunOn(pool.at(0), [&]() -> Task<Error> { co_return co_await ClientHandle(&missing, nullptr, cfg); });
  EXPECT_EQ(err.text(), "resolve ECH config error: no ECH config found in DNS records");
}

// Passes all the checks in SelectECHConfig: X25519 KEM, 32-byte key, a supported suite, no
// extensions and a host name as public name. Each case below spoils one of these, so a skip can be
// traced to a single check.
ech::ECHConfig usable(std::uint8_t id, std::string name = "public.example") {
  ech::ECHConfig c;
  c.ConfigID = id;
  c.KemID = 0x0020;
  c.PublicKey = std::string(32, '\x11');
  c.SymmetricCipherSuite = {{1, 1}};
  c.MaxNameLength = 16;
  c.PublicName = std::move(name);
  return c;
}

TEST(ECHSelect, FirstUsableConfigurationWins) {
  struct Case {
    const char* name;
    ech::ECHConfig skipped;
  };
  // Returns a changed copy of a usable configuration with id 1, so that id 2 in a result can only
  // come from the second one.
  auto with = [](auto change) {
    auto c = usable(1);
    change(c);
    return c;
  };
  // In the suite case, KDF 1 and AEAD 1 both occur but never in the same pair, so the pair has to
  // be judged as a whole. The three numeric-looking names cover both the decimal and the
  // hexadecimal test of the last label.
  const std::vector<Case> cases = {
      {"P-256 KEM", with([](auto& c) { c.KemID = 0x0010; })},
      {"short key", with([](auto& c) { c.PublicKey = "abc"; })},
      {"no supported suite", with([](auto& c) { c.SymmetricCipherSuite = {{1, 2}, {2, 1}}; })},
      {"mandatory extension", with([](auto& c) { c.Extensions = {{0x8001, ""}}; })},
      {"IPv4 public name", with([](auto& c) { c.PublicName = "192.0.2.1"; })},
      {"numeric last label", with([](auto& c) { c.PublicName = "example.123"; })},
      {"hex last label", with([](auto& c) { c.PublicName = "a.0x7f"; })},
      {"empty label", with([](auto& c) { c.PublicName = "a..example"; })},
      {"underscore", with([](auto& c) { c.PublicName = "a_b.example"; })},
      {"leading hyphen", with([](auto& c) { c.PublicName = "-a.example"; })},
      {"empty name", with([](auto& c) { c.PublicName = ""; })},
  };
  auto second = usable(2);
  second.SymmetricCipherSuite = {{1, 2}, {1, 3}, {1, 1}};  // the first supported one: ChaCha20
  // The high bit of 0x0042 is clear, so the extension is optional and must not rule the
  // configuration out.
  second.Extensions = {{0x0042, "optional"}};
  for (const auto& c : cases) {
    // The spoiled configuration comes first: it has to be passed over, not end the search.
    auto list = ech::MarshalECHConfigList({ech::MarshalECHConfig(c.skipped), ech::MarshalECHConfig(second)});
    auto o = SelectECHConfig(list);
    ASSERT_TRUE(o) << c.name << ": " << o.error().text();
    EXPECT_EQ(o->config_id, 2) << c.name;
    EXPECT_EQ(o->aead, 3) << c.name;
    // The offer must keep the configuration byte for byte, not just its fields.
    EXPECT_EQ(as_text(o->config), ech::MarshalECHConfig(second)) << c.name;
    // With nothing to fall back on, the same configuration must give the error.
    auto alone = SelectECHConfig(ech::MarshalECHConfigList({ech::MarshalECHConfig(c.skipped)}));
    ASSERT_FALSE(alone) << c.name;
    EXPECT_EQ(alone.error().text(), "tls: no supported ECH configurations") << c.name;
  }
  // Hyphens inside a label are fine, even doubled; only its first and last characters may not be
  // one.
  auto o = SelectECHConfig(ech::MarshalECHConfigList({ech::MarshalECHConfig(usable(5, "xn--bcher-kva.example"))}));
  ASSERT_TRUE(o);
  EXPECT_EQ(o->public_name, "xn--bcher-kva.example");
  EXPECT_EQ(o->max_name_length, 16);
  EXPECT_EQ(o->public_key, pt::Bytes(32, 0x11));
  // The prefix announces 5 bytes and none follow. The parser's error comes through unchanged,
  // distinct from the one for a list without a usable entry.
  auto bad = SelectECHConfig(std::string("\x00\x05", 2));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "tls: malformed ECHConfigList");
}

TEST(ECHRejection, RetryConfigurationsSurviveWrapping) {
  // The explicit length is needed because the bytes include NULs, which would end a plain C
  // string.
  const std::string retry("\x00\x03\xfe\x0d\x00", 5);
  auto err = Errorf("connect to proxy: {}", ECHRejectedError(retry));
  EXPECT_TRUE(err.is(kECHRejected));
  EXPECT_EQ(err.text(), "connect to proxy: tls: server rejected ECH");
  // The outer text starts with "connect to proxy", not the prefix, so the list is found only by
  // descending through the causes.
  EXPECT_EQ(ECHRetryConfigList(err), retry);
  EXPECT_TRUE(ECHRetryConfigList(ECHRejectedError("")).empty());
  EXPECT_TRUE(ECHRejectedError("").is(kECHRejected));
  // The right prefix without the sentinel: an error that merely looks like it must not supply
  // configurations.
  EXPECT_TRUE(ECHRetryConfigList(Error::New("ECH retry configurations: AAAA")).empty());
}

std::string list_of(const pt::testing::EchServerKey& k) {
  return ech::MarshalECHConfigList({as_text(k.config)});
}

// The servers in these tests hold a plain pointer to identity_, which is safe from dangling
// because fixture members outlive the test body's locals.
class ECHOverTcp : public ::testing::Test {
 protected:
  Task<Result<net::ConnPtr>> Dial(std::uint16_t port) {
    auto ex = co_await asio::this_coro::executor;
    auto c = co_await net::DialTcp(ex, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    if (!c) co_return Fail(c.error());
    co_return net::ConnPtr(*c);
  }
  Config Settings(std::string list) {
    Config cfg;
    cfg.ServerName = "secret.example";
    // Certificate checks are off, so the outcome depends on ECH alone.
    cfg.InsecureSkipVerify = true;
    cfg.EncryptedClientHelloConfigList = std::move(list);
    return cfg;
  }
  pt::testing::EchServerIdentity identity_;
  IoPool pool_{1};
};

TEST_F(ECHOverTcp, AcceptedThroughTheOrdinaryClientEntry) {
  pt::testing::EchTestServer server;
  server.identity = &identity_;
  server.keys = {pt::testing::MakeEchKey(3, "public.example")};
  pt::testing::LoopbackEchServer peer({&server});
  // The client's list is made from the server's own key, so the server can open the inner hello.
  auto cfg = Settings(list_of(server.keys[0]));
  auto state = RunOn(pool_.at(0), [&]() -> Task<Result<ConnectionState>> {
    auto raw = co_await Dial(peer.port());
    if (!raw) co_return Fail(raw.error());
    // The ordinary entry: settings with a list take our engine.
    auto conn = co_await Client(*raw, cfg);
    if (!conn) co_return Fail(conn.error());
    // State is copied out before the connection is closed.
    auto st = (*conn)->State();
    (void)(*conn)->Close();
    co_return st;
  });
  ASSERT_TRUE(state) << state.error().text();
  EXPECT_TRUE(state->ECHAccepted);
  EXPECT_EQ(state->ServerName, "secret.example");
  EXPECT_EQ(server.error, "");
  // Both names are needed to show that ECH worked: the real one reached the server inside the
  // encrypted hello, while the outer hello had only the public one.
  EXPECT_EQ(server.inner_sni, "secret.example");
  EXPECT_EQ(server.outer_sni, "public.example");
}

TEST_F(ECHOverTcp, StaleConfigurationGetsRetryConfigsAndTheSecondAttemptSucceeds) {
  // Both have id 6 and the same public name, so neither tells them apart; the test relies on the
  // two calls making different keys. The id the client sends matches a key the server holds, and
  // the refusal must come from failing to decrypt.
  const auto current = pt::testing::MakeEchKey(6, "public.example");
  const auto stale = pt::testing::MakeEchKey(6, "public.example");
  pt::testing::EchTestServer first, second;
  for (auto* s : {&first, &second}) {
    s->identity = &identity_;
    s->keys = {current};
  }
  const std::string retry = list_of(current);
  // Only the first server has a retry list. A second refusal would therefore surface as an error,
  // not hide behind a third attempt.
  first.retry_configs.assign(retry.begin(), retry.end());
  // One scripted server per connection: the first meets the stale offer, the second the retried
  // one.
  pt::testing::LoopbackEchServer peer({&first, &second});
  int dials = 0;
  auto hello = [](const Config& c) -> Result<pt::ClientHello> { return StandardHello(c); };
  auto state = RunOn(pool_.at(0), [&]() -> Task<Result<ConnectionState>> {
    auto dial = [&]() -> Task<Result<net::ConnPtr>> {
      // Counts connections, since a refused one cannot be reused and the retry has to dial again.
      ++dials;
      return Dial(peer.port());
    };
    auto conn = co_await ECHClientWithRetry(dial, Settings(list_of(stale)), hello);
    if (!conn) co_return Fail(conn.error());
    auto st = (*conn)->State();
    (void)(*conn)->Close();
    co_return st;
  });
  ASSERT_TRUE(state) << state.error().text();
  // Attempt 0 is refused and brings a list; attempt 1 offers it and succeeds.
  EXPECT_EQ(dials, 2);
  EXPECT_TRUE(state->ECHAccepted);
  EXPECT_FALSE(first.accepted);
  ASSERT_TRUE(first.client_alert);
  // Alert 121 is ech_required, which tells the server that the client gave up because its offer
  // was refused.
  EXPECT_EQ(*first.client_alert, 121);
  EXPECT_TRUE(second.accepted);
  EXPECT_EQ(second.inner_sni, "secret.example");
}

// The server gets neither keys nor retry configurations, so it can only refuse and has nothing to
// suggest.
TEST_F(ECHOverTcp, RefusalWithoutRetryConfigsIsTheError) {
  pt::testing::EchTestServer server;
  server.identity = &identity_;
  pt::testing::LoopbackEchServer peer({&server});
  auto err = RunOn(pool_.at(0), [&]() -> Task<Error> {
    auto raw = co_await Dial(peer.port());
    if (!raw) co_return raw.error();
    auto cfg = Settings(list_of(pt::testing::MakeEchKey(1, "public.example")));
    // Calls OwnClient directly, without the retry loop, to see the refusal itself.
    auto conn = co_await OwnClient(*raw, cfg, StandardHello(cfg));
    co_return conn ? Error{} : conn.error();
  });
  EXPECT_TRUE(err.is(kECHRejected)) << err.text();
  // This empty list is what makes ECHClientWithRetry stop after its first attempt.
  EXPECT_TRUE(ECHRetryConfigList(err).empty());
}

// A pin vouches for the real server's certificate only: when the offer is
// refused, the server answers as the public name, and its retry
// configurations count only if its chain verifies for that name.
class ECHRefusedUnderAPin : public ca::testing::PkiSuite {
 protected:
  void SetUp() override { ASSERT_NE(pki_, nullptr); }
  // The test leaf (peer.test) as the scripted server's identity.
  void UseLeaf(pt::testing::EchServerIdentity& id) {
    // The identity already has a key of its own, which would leak when the pointer is overwritten
    // below.
    EVP_PKEY_free(id.key);
    const std::string pem = ca::testing::Pki::Read(pki_->leaf_key);
    // The BIO reads pem's memory without copying it, so pem must live until BIO_free.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    id.key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    // Freed before the assertion, which returns from the function on failure and would skip it.
    BIO_free(bio);
    ASSERT_NE(id.key, nullptr);
    id.der = pki_->Der(pki_->leaf);
  }
  IoPool pool_{1};
};

TEST_F(ECHRefusedUnderAPin, PublicNameChainDecides) {
  struct Case {
    const char* name;
    bool trusted;  // the roots hold the leaf's issuers
  } cases[] = {{"untrusted public name", false}, {"trusted public name", true}};
  for (const auto& c : cases) {
    pt::testing::EchServerIdentity identity;
    // A fatal assertion inside UseLeaf only returns from UseLeaf; this wrapper makes it end the
    // test as well.
    ASSERT_NO_FATAL_FAILURE(UseLeaf(identity));
    // The public name is the one the leaf is valid for, so the name check passes and only the
    // roots decide the two cases.
    const auto current = pt::testing::MakeEchKey(9, "peer.test");
    pt::testing::EchTestServer server;
    server.identity = &identity;
    const std::string retry = list_of(current);
    // The server has a retry list but no keys, so any offer is refused.
    server.retry_configs.assign(retry.begin(), retry.end());
    pt::testing::LoopbackEchServer peer({&server});

    auto base = std::make_shared<Config>();
    base->ServerName = "secret.example";
    base->EncryptedClientHelloConfigList = list_of(pt::testing::MakeEchKey(9, "peer.test"));
    Option opt;
    opt.TLSConfig = base;
    // The pin is of the very certificate the server presents. It matches in both cases, so the
    // failure in the untrusted one shows that a pin does not stand in for the public name's chain.
    opt.Fingerprint = ca::CalculateFingerprint(identity.der);
    auto cfg = GetTLSConfig(std::move(opt));
    ASSERT_TRUE(cfg) << cfg.error().text();
    // Set after GetTLSConfig, which assigns RootCAs itself and would overwrite an earlier choice.
    auto roots = ca::CertPool::New();
    if (c.trusted) {
      ASSERT_TRUE(roots->AppendCertsFromPEM(ca::testing::Pki::Read(pki_->root)));
      // The identity holds just the leaf, so the intermediate has to come from the pool for the
      // chain to reach the root.
      ASSERT_TRUE(roots->AppendCertsFromPEM(ca::testing::Pki::Read(pki_->inter)));
    }
    (*cfg)->RootCAs = roots;
    auto err = RunOn(pool_.at(0), [&]() -> Task<Error> {
      auto ex = co_await asio::this_coro::executor;
      auto raw = co_await net::DialTcp(ex, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), peer.port()));
      if (!raw) co_return raw.error();
      auto conn = co_await OwnClient(*raw, **cfg, StandardHello(**cfg));
      co_return conn ? Error{} : conn.error();
    });
    EXPECT_EQ(server.outer_sni, "peer.test") << c.name;
    if (c.trusted) {
      // Trust does not turn the refusal into success: the handshake still fails, but its error now
      // carries the retry list.
      EXPECT_TRUE(err.is(kECHRejected)) << c.name << ": " << err.text();
      EXPECT_EQ(ECHRetryConfigList(err), retry) << c.name;
    } else {
      // The chain error takes the place of the refusal. Without the sentinel no list can be read
      // from it, so an unverified server cannot steer a second attempt.
      EXPECT_FALSE(err.is(kECHRejected)) << c.name << ": " << err.text();
      EXPECT_NE(err.text().find("failed to verify certificate"), std::string::npos) << c.name << ": " << err.text();
      EXPECT_TRUE(ECHRetryConfigList(err).empty()) << c.name;
    }
  }
}

}  // namespace
}  // namespace drovane::tls
