// ECH in the client engine against the scripted ECH server: accepted,
// refused with retry configurations and the retry taken, a wrong key, and
// the HelloRetryRequest paths; the outer hello's shape.

#include "platform/tls/ech.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "platform/tls/client.h"
#include "platform/tls/ech_testserver.h"

namespace platform::tls::ech_testing {
namespace {

using testing::EchServerIdentity;
using testing::EchServerKey;
using testing::EchTestServer;
using testing::MakeEchKey;
using testing::OfferFor;

const EchServerIdentity& server_identity() {
  static const EchServerIdentity id;
  return id;
}

struct Run {
  std::unique_ptr<Client> client;
  Status end;  // the client's last step
  Bytes first_hello;  // the first hello as sent (records)
  int verified = 0;
};

// One connection: the client's hellos and the server's answers until the
// client connects or fails, then its last flight to the server.
Run connect(EchTestServer& server, EchOffer offer, ClientHello hello) {
  Run run;
  ClientConfig cfg;
  cfg.hello = std::move(hello);
  cfg.ech = std::move(offer);
  int* verified = &run.verified;
  cfg.verify = [verified](const std::vector<Bytes>& chain) -> Status {
    if (chain.size() == 1) ++*verified;
    return {};
  };
  run.client = std::make_unique<Client>(std::move(cfg));
  Client& c = *run.client;
  run.end = c.Start();
  run.first_hello = c.Output();
  for (int round = 0; round < 4 && run.end && !c.Connected(); ++round) {
    Bytes wire = server.Respond(c.Output());
    c.Output().clear();
    std::size_t off = 0;
    while (run.end && off + kRecordHeaderLen <= wire.size()) {
      const std::size_t len = kRecordHeaderLen + ((std::size_t{wire[off + 3]} << 8) | wire[off + 4]);
      auto step = c.HandleRecord(std::span<std::uint8_t>(wire.data() + off, len));
      off += len;
      if (!step) run.end = std::unexpected(step.error());
    }
  }
  server.Respond(c.Output());
  return run;
}

ClientHello real_hello(const std::vector<std::uint16_t>& shares = {0x1d}) {
  return DefaultClientHello("secret.example", {"h2"}, shares);
}

bool contains(const Bytes& hay, std::string_view needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

struct AcceptCase {
  const char* name;
  std::uint16_t aead;
  std::vector<std::uint16_t> shares;
  std::vector<std::uint16_t> compress;
};

class EchAccepted : public ::testing::TestWithParam<AcceptCase> {};

TEST_P(EchAccepted, ServerTakesTheInnerHelloAndConfirms) {
  const auto& p = GetParam();
  EchTestServer server;
  server.identity = &server_identity();
  server.keys = {MakeEchKey(1, "public.example"), MakeEchKey(7, "public.example")};
  EchOffer offer = OfferFor(server.keys[1], "public.example", p.aead);
  offer.compress = p.compress;
  auto run = connect(server, offer, real_hello(p.shares));
  ASSERT_TRUE(run.end) << run.end.error().text;
  EXPECT_EQ(server.error, "");
  EXPECT_TRUE(run.client->Connected());
  EXPECT_EQ(run.client->ech_status(), Client::EchStatus::kAccepted);
  EXPECT_TRUE(server.accepted);
  EXPECT_EQ(server.inner_sni, "secret.example");
  EXPECT_EQ(server.outer_sni, "public.example");
  EXPECT_TRUE(server.client_finished);
  EXPECT_EQ(run.verified, 1);
  // The real name is nowhere in the clear.
  EXPECT_FALSE(contains(run.first_hello, "secret.example"));
  EXPECT_TRUE(contains(run.first_hello, "public.example"));
}

INSTANTIATE_TEST_SUITE_P(
    Offers, EchAccepted,
    ::testing::Values(AcceptCase{"Aes128Gcm", hpke::kAeadAes128Gcm, {0x1d}, {ext::kKeyShare}},
                      AcceptCase{"ChaCha20Poly1305", hpke::kAeadChaCha20Poly1305, {0x1d}, {ext::kKeyShare}},
                      AcceptCase{"NothingCompressed", hpke::kAeadAes128Gcm, {0x1d}, {}},
                      // Not next to each other in the hello: the inner moves them together.
                      AcceptCase{"ScatteredCompressed", hpke::kAeadAes128Gcm, {0x11ec, 0x1d},
                                 {ext::kSupportedGroups, ext::kKeyShare, ext::kPskKeyExchangeModes}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EchCompression, HybridShareIsSentOnceAndPaddingHidesTheNameLength) {
  auto key = MakeEchKey(3, "public.example");
  auto size_of = [&](std::vector<std::uint16_t> compress, std::string name) {
    ClientConfig cfg;
    cfg.hello = DefaultClientHello(name, {"h2"}, {0x11ec, 0x1d});
    cfg.ech = OfferFor(key, "public.example");
    cfg.ech->compress = std::move(compress);
    Client c(std::move(cfg));
    EXPECT_TRUE(c.Start());
    return c.Output().size();
  };
  // The 1,216-byte hybrid share goes out once, referenced by the inner hello.
  EXPECT_GT(size_of({}, "a.example"), size_of({ext::kKeyShare}, "a.example") + 1200);
  // Names up to the configuration's longest give the same size.
  EXPECT_EQ(size_of({ext::kKeyShare}, "a.example"), size_of({ext::kKeyShare}, "a-much-longer-name.example"));
}

TEST(EchRejected, RetryConfigsThenTheRetryIsAccepted) {
  // A wrong key (the config ID the server knows, another key pair) and a
  // config ID it does not know: both answered with the outer hello.
  const auto server_key = MakeEchKey(5, "public.example");
  const auto stale_same_id = MakeEchKey(5, "public.example");
  const auto stale_other_id = MakeEchKey(9, "public.example");
  for (const auto* stale : {&stale_same_id, &stale_other_id}) {
    EchTestServer server;
    server.identity = &server_identity();
    server.keys = {server_key};
    Writer(server.retry_configs).U16(static_cast<std::uint16_t>(server_key.config.size()));
    server.retry_configs.insert(server.retry_configs.end(), server_key.config.begin(), server_key.config.end());
    auto run = connect(server, OfferFor(*stale, "public.example"), real_hello());
    ASSERT_FALSE(run.end);
    EXPECT_EQ(run.end.error().alert, Alert::kEchRequired);
    EXPECT_EQ(run.client->ech_status(), Client::EchStatus::kRejected);
    EXPECT_FALSE(server.accepted);
    EXPECT_EQ(server.error, "");
    EXPECT_EQ(run.verified, 1);  // the certificate, for the public name, was checked first
    EXPECT_EQ(run.client->ech_retry_configs(), server.retry_configs);
    // The alert reached the server under the handshake keys.
    ASSERT_TRUE(server.client_alert);
    EXPECT_EQ(*server.client_alert, 121);
    EXPECT_FALSE(server.client_finished);

    // The retry, with the configuration the server gave.
    const Bytes& list = run.client->ech_retry_configs();
    EchServerKey retry{Bytes(list.begin() + 2, list.end()), {}};
    EchTestServer again;
    again.identity = &server_identity();
    again.keys = {server_key};
    auto second = connect(again, OfferFor(retry, "public.example"), real_hello());
    ASSERT_TRUE(second.end) << second.end.error().text;
    EXPECT_EQ(second.client->ech_status(), Client::EchStatus::kAccepted);
    EXPECT_EQ(again.inner_sni, "secret.example");
  }
}

TEST(EchRejected, NoRetryConfigsStillEndsWithEchRequired) {
  EchTestServer server;
  server.identity = &server_identity();
  auto run = connect(server, OfferFor(MakeEchKey(2, "public.example"), "public.example"), real_hello());
  ASSERT_FALSE(run.end);
  EXPECT_EQ(run.end.error().alert, Alert::kEchRequired);
  EXPECT_TRUE(run.client->ech_retry_configs().empty());
}

TEST(EchHelloRetry, AcceptedAcrossTheRetryAndRefusedAtIt) {
  {
    EchTestServer server;
    server.identity = &server_identity();
    server.hello_retry = true;
    server.keys = {MakeEchKey(4, "public.example")};
    auto run = connect(server, OfferFor(server.keys[0], "public.example"), real_hello());
    ASSERT_TRUE(run.end) << run.end.error().text;
    EXPECT_EQ(server.error, "");
    EXPECT_TRUE(server.hrr_sent);
    EXPECT_TRUE(run.client->hello_retried());
    EXPECT_EQ(run.client->group(), 0x0017);
    EXPECT_EQ(run.client->ech_status(), Client::EchStatus::kAccepted);
    EXPECT_EQ(server.inner_sni, "secret.example");
    EXPECT_TRUE(server.client_finished);
  }
  {
    // No key: the HelloRetryRequest carries no confirmation, and the
    // second hello goes on as the outer one.
    EchTestServer server;
    server.identity = &server_identity();
    server.hello_retry = true;
    server.retry_configs = {0, 1, 2};
    auto run = connect(server, OfferFor(MakeEchKey(4, "public.example"), "public.example"), real_hello());
    ASSERT_FALSE(run.end);
    EXPECT_EQ(server.error, "");
    EXPECT_TRUE(server.hrr_sent);
    EXPECT_EQ(run.end.error().alert, Alert::kEchRequired);
    EXPECT_EQ(run.client->ech_retry_configs(), (Bytes{0, 1, 2}));
    ASSERT_TRUE(server.client_alert);
    EXPECT_EQ(*server.client_alert, 121);
  }
}

TEST(EchOuterHello, TakesTheRecipesGreaseSlotAndDropsTickets) {
  ClientHello h = real_hello();
  // A recipe with a GREASE ECH entry after supported_groups.
  h.extensions.insert(h.extensions.begin() + 2, exts::Raw(ext::kEncryptedClientHello, Bytes(40, 7)));
  h.extensions.push_back(exts::Empty(ext::kEarlyData));
  auto key = MakeEchKey(8, "public.example");
  EchHellos hs = MakeEchHellos(h, OfferFor(key, "public.example"));
  auto count = [](const ClientHello& x, std::uint16_t t) {
    return std::count_if(x.extensions.begin(), x.extensions.end(), [t](const Extension& e) { return e.type == t; });
  };
  EXPECT_EQ(count(hs.outer, ext::kEncryptedClientHello), 1);
  EXPECT_EQ(count(hs.inner, ext::kEncryptedClientHello), 1);
  EXPECT_EQ(hs.outer.extensions[2].type, ext::kEncryptedClientHello);
  EXPECT_EQ(hs.inner.extensions[2].data, Bytes{1});
  EXPECT_EQ(count(hs.outer, ext::kEarlyData), 0);
  EXPECT_EQ(count(hs.inner, ext::kEarlyData), 0);
  ASSERT_TRUE(hs.outer.Find(ext::kServerName));
  EXPECT_EQ(hs.outer.Find(ext::kServerName)->data, exts::ServerName("public.example").data);
}

}  // namespace
}  // namespace platform::tls::ech_testing
