#include "service/remote_config.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QTimeZone>
#include <QTimer>
#include <QUrl>
#include <gtest/gtest.h>

#include "service/standin_fixture.h"
#include "testing/app_test_util.h"

namespace kalvento {
namespace {

using testing::Await;
using namespace std::chrono_literals;

// The API fallback root is itself the last legacy root, so a list made of legacy roots plus the
// fallback is still all legacy.
RemoteConfigSettings builtIn() {
  RemoteConfigSettings s;
  s.apiFallbackRoot = "https://203.0.113.10";
  s.subscriptionFallbackRoot = "https://203.0.113.20";
  s.legacyRoots = {"https://a.example", "https://b.example", "https://c.example", "https://d.example",
                   "https://e.example", "https://f.example", "https://203.0.113.10"};
  return s;
}

// The payload goes straight into the mapping, so no signature, request or cache takes part and the
// rows can be plain JSON.
KalventoRemoteConfig mapped(const char* payload) {
  KalventoRemoteConfigService::Options o;
  o.settings = builtIn();
  KalventoRemoteConfigService service(std::move(o));
  return service.fromVerifiedPayload(Json::parse(payload));
}

TEST(RemoteConfigPayloadTest, MapsRootsWithTheFallbackRules) {
  const QString api = "https://203.0.113.10", subs = "https://203.0.113.20";
  struct Case {
    const char* payload;
    QStringList apiRoots, subscriptionRoots;
  };
  // A bare string in place of the list, an http URL, a root with a path, null and a number are all
  // dropped; with nothing left, the API fallback root stands in. The two spellings of x.example
  // normalize to one root and keep the first position, and a port survives.
  const Case cases[] = {
      {R"({})", {api}, {}},
      {R"({"api_hosts":"https://x.example"})", {api}, {}},
      {R"({"api_hosts":["http://x.example","https://x.example/api",null,7]})", {api}, {}},
      // All legacy: the fallback root joins, a single legacy root too.
      {R"({"api_hosts":["https://b.example/","https://a.example"]})", {"https://b.example", "https://a.example", api}, {}},
      {R"({"api_hosts":["https://a.example"]})", {"https://a.example", api}, {}},
      {R"({"api_hosts":["https://a.example","https://x.example"]})", {"https://a.example", "https://x.example"}, {}},
      {R"({"api_hosts":[" https://x.example ","https://x.example/","https://y.example:8443"]})",
       {"https://x.example", "https://y.example:8443"}, {}},
      // Subscription roots only when asked to replace them, with the JSON true.
      {R"({"api_hosts":["https://x.example"],"subscription_hosts":["https://s.example"]})", {"https://x.example"}, {}},
      {R"({"api_hosts":["https://x.example"],"replace_subscription_hosts":"true","subscription_hosts":["https://s.example"]})",
       {"https://x.example"}, {}},
      {R"({"api_hosts":["https://x.example"],"replace_subscription_hosts":true,"subscription_hosts":["https://s.example"]})",
       {"https://x.example"}, {"https://s.example"}},
      {R"({"api_hosts":["https://a.example"],"replace_subscription_hosts":true,"subscription_hosts":["https://s.example"]})",
       {"https://a.example", api}, {"https://s.example", subs}},
  };
  for (const Case& c : cases) {
    const KalventoRemoteConfig m = mapped(c.payload);
    EXPECT_EQ(m.apiRoots, c.apiRoots) << c.payload;
    EXPECT_EQ(m.subscriptionRoots, c.subscriptionRoots) << c.payload;
  }
}

// Unlike a root, the support URL may carry a path. Each rejected value becomes an empty string and
// not an error.
TEST(RemoteConfigPayloadTest, SupportUrlMustBeAPlainHttpsUrl) {
  EXPECT_EQ(mapped(R"({"support_url":" https://help.example/chat "})").supportUrl, "https://help.example/chat");
  for (const char* bad : {R"({"support_url":"http://help.example"})", R"({"support_url":"https://help.example/?a=1"})",
                          R"({"support_url":"https://help.example/#x"})", R"({"support_url":"https://u@help.example"})",
                          R"({"support_url":"https:///path"})", R"({"support_url":7})", R"({})"}) {
    EXPECT_EQ(mapped(bad).supportUrl, "") << bad;
  }
}

// The API roots are expected in their order, with the API fallback root swapped for the
// subscription one, and the configured subscription roots behind them. So the defaults {api} give
// {subs}, and {a, api} gives {a, subs}.
TEST(RemoteConfigPayloadTest, SubscriptionBaseUrls) {
  const RemoteConfigSettings s = builtIn();
  EXPECT_EQ(kalventoV1SubscriptionApiBaseUrls(s.defaults(), s), QStringList{s.subscriptionFallbackRoot});
  // The three braces are the API roots, the subscription roots and the support URL, in the order
  // of the struct's fields.
  EXPECT_EQ(kalventoV1SubscriptionApiBaseUrls({{"https://x.example", "https://y.example"}, {}, {}}, s),
            (QStringList{"https://x.example", "https://y.example"}));
  EXPECT_EQ(kalventoV1SubscriptionApiBaseUrls({{"https://x.example"}, {s.subscriptionFallbackRoot}, {}}, s),
            (QStringList{"https://x.example", s.subscriptionFallbackRoot}));
  EXPECT_EQ(kalventoV1SubscriptionApiBaseUrls({{"https://a.example", s.apiFallbackRoot}, {}, {}}, s),
            (QStringList{"https://a.example", s.subscriptionFallbackRoot}));
  EXPECT_EQ(kalventoV1SubscriptionApiBaseUrls({{}, {}, {}}, s), QStringList{});
}

// The stored text is public so that tests can drop it, damage it or read back what the service
// saved.
class MemoryCache : public RemoteConfigCacheStore {
 public:
  std::optional<QString> read() override { return value; }
  bool write(const QString& v) override {
    value = v;
    ++writes;
    return true;
  }
  std::optional<QString> value;
  int writes = 0;
};

// The services hold lambdas that capture this fixture, so they must not outlive the test body.
class RemoteConfigStandinTest : public testing::StandinTest {
 protected:
  void SetUp() override {
    StandinTest::SetUp();
    now_ = QDateTime(QDate(2026, 12, 1), QTime(12, 0), Qt::UTC);
    cache_ = std::make_shared<MemoryCache>();
  }
  RemoteConfigSettings settings() const {
    RemoteConfigSettings s = builtIn();
    s.remoteConfigUrls = standin_->remoteConfigUrls();
    s.keys = standin_->signerKeys();
    s.trustAnchors = standin_->trustAnchors();
    return s;
  }
  std::unique_ptr<KalventoRemoteConfigService> service() {
    KalventoRemoteConfigService::Options o;
    o.settings = settings();
    o.cache = cache_;
    o.clock = [this] { return now_; };
    // A host that hangs costs 1.5 s here and not the default 8 s.
    o.receiveTimeout = 1500ms;
    o.log = [this](const QString& r) { reasons_.append(r); };
    return std::make_unique<KalventoRemoteConfigService>(std::move(o));
  }
  // "*" addresses both hosts, and an empty variant brings the good document back after a failing
  // one.
  void serve(const QString& host, const QString& variant, const QString& shape = "detached") {
    standin_->control("POST", "/__ctl/remote-config", {{"host", host}, {"variant", variant}, {"shape", shape}});
  }
  void servePayload(const QJsonObject& payload) {
    standin_->control("POST", "/__ctl/remote-config", {{"host", "*"}, {"payload", payload}});
  }
  // Fetches seen per host, as "host" in order.
  QStringList fetches() {
    QStringList out;
    for (const auto& e : standin_->control("GET", "/__ctl/remote-config/log").value("log").toArray())
      out.append(e.toObject().value("root").toString());
    return out;
  }
  KalventoRemoteConfig standinConfig() const {
    return {standin_->roots(), {standin_->subscriptionRoot()}, standin_->roots().first() + "/support"};
  }

  QDateTime now_;
  std::shared_ptr<MemoryCache> cache_;
  QStringList reasons_;
};

TEST_F(RemoteConfigStandinTest, FetchesOnceThenServesFromMemoryAndTheCacheFor12Hours) {
  auto s = service();
  EXPECT_EQ(Await(s->resolve()), standinConfig());
  // The first host gave a good answer, so the second is not asked.
  EXPECT_EQ(fetches(), QStringList{"127.0.0.10"});
  ASSERT_TRUE(cache_->value);
  const Json stored = Json::parse(cache_->value->toStdString());
  // "saved_at" comes first only because Json keeps the order of insertion; sorted by name,
  // "envelope" would lead.
  EXPECT_EQ(stored.begin().key(), "saved_at");
  EXPECT_EQ(stored["saved_at"], "2026-12-01T12:00:00.000Z");
  EXPECT_TRUE(stored["envelope"].contains("signature") && stored["envelope"].contains("encrypted_payload"));

  now_ = now_.addSecs(3600);
  EXPECT_EQ(Await(s->resolve()), standinConfig());
  EXPECT_EQ(fetches().size(), 1);

  // A new process: the cache saved exactly 12 hours ago is still fresh.
  now_ = now_.addSecs(43'200 - 3600);
  auto next = service();
  EXPECT_EQ(Await(next->resolve()), standinConfig());
  EXPECT_EQ(fetches().size(), 1);
  // At 43201 s the cache is stale. The service before this one read the cache without renewing its
  // save time, or this one would still find it fresh.
  now_ = now_.addSecs(1);
  auto later = service();
  Await(later->resolve());
  EXPECT_EQ(fetches().size(), 2);
  EXPECT_TRUE(reasons_.isEmpty()) << reasons_.join(", ").toStdString();
}

TEST_F(RemoteConfigStandinTest, EveryDocumentShapeIsAccepted) {
  for (const char* shape : {"detached", "signed"}) {
    for (const char* variant : {"", "camel", "sig"}) {
      serve("*", variant, shape);
      // Without this the new service would be served from the document the last round cached, and
      // the shape under test would go unread.
      cache_->value.reset();
      auto s = service();
      EXPECT_EQ(Await(s->resolve()), standinConfig()) << shape << "/" << variant;
    }
  }
  EXPECT_TRUE(reasons_.isEmpty()) << reasons_.join(", ").toStdString();
}

TEST_F(RemoteConfigStandinTest, AFailingFirstHostMovesOnToTheSecond) {
  // The variants mix transport failures with documents that arrive but fail verification; both
  // must lead to the next host.
  for (const char* variant : {"500", "hang", "bad_signature", "unsealed", "wrong_key_id", "digest_mismatch"}) {
    // Clears the request log too, so that the exact list below covers this round alone.
    standin_->control("POST", "/__ctl/reset");
    serve("127.0.0.10", variant);
    cache_->value.reset();
    auto s = service();
    EXPECT_EQ(Await(s->resolve()), standinConfig()) << variant;
    EXPECT_EQ(fetches(), (QStringList{"127.0.0.10", "127.0.0.11"})) << variant;
  }
}

TEST_F(RemoteConfigStandinTest, AFailedPassFallsBackAndHoldsFor60Seconds) {
  serve("*", "500");
  auto s = service();
  EXPECT_EQ(Await(s->resolve()), settings().defaults());
  // One failed pass asks both hosts once.
  EXPECT_EQ(fetches().size(), 2);
  // Within the hold neither a plain nor a forced call goes out.
  now_ = now_.addSecs(59);
  EXPECT_EQ(Await(s->resolve(true)), settings().defaults());
  EXPECT_EQ(Await(s->resolve()), settings().defaults());
  EXPECT_EQ(fetches().size(), 2);
  // After it the network is tried again, and its answer replaces the defaults.
  serve("*", "");
  // 59 s and 2 s make 61 s since the failed pass, just past the hold. The first host answers now,
  // so the total grows by one.
  now_ = now_.addSecs(2);
  EXPECT_EQ(Await(s->resolve()), standinConfig());
  EXPECT_EQ(fetches().size(), 3);
  // A forced call past the cache, once the 60 s since the last attempt are over.
  servePayload({{"api_hosts", QJsonArray{"https://x.example"}}});
  // The hosts already serve the new payload, but a forced call this soon after the last attempt
  // still gets the old configuration.
  EXPECT_EQ(Await(s->resolve(true)), standinConfig());
  // Exactly 60 s is enough; the hold does not include its end.
  now_ = now_.addSecs(60);
  EXPECT_EQ(Await(s->resolve(true)).apiRoots, QStringList{"https://x.example"});
}

TEST_F(RemoteConfigStandinTest, AStaleOrFutureCacheIsTheFallbackAndATamperedOneCountsAsNone) {
  {
    auto s = service();
    Await(s->resolve());
  }
  // Kept aside as the text to tamper with further down.
  const QString good = *cache_->value;
  serve("*", "500");
  // Two days old: the network first, then the cache whatever its age.
  now_ = now_.addDays(2);
  {
    auto s = service();
    EXPECT_EQ(Await(s->resolve()), standinConfig());
    // One fetch filled the cache, and the failed pass added one for each host.
    EXPECT_EQ(fetches().size(), 3);
  }
  // Saved in the future (the clock went back): not fresh, still a fallback.
  now_ = now_.addDays(-3);
  {
    auto s = service();
    EXPECT_EQ(Await(s->resolve()), standinConfig());
    EXPECT_EQ(fetches().size(), 5);
  }
  // One changed character of the sealed payload: no cache at all.
  Json tampered = Json::parse(good.toStdString());
  std::string cipher = tampered["envelope"]["encrypted_payload"];
  // The replacement always differs from the old character and is still base64, so it is the
  // signature that refuses the document and not the decoding.
  cipher[5] = cipher[5] == 'A' ? 'B' : 'A';
  tampered["envelope"]["encrypted_payload"] = cipher;
  cache_->value = QString::fromStdString(tampered.dump());
  {
    auto s = service();
    EXPECT_EQ(Await(s->resolve()), settings().defaults());
  }
  EXPECT_TRUE(reasons_.contains("bad detached signature"));
  for (const char* corrupt : {"", "[]", "{\"saved_at\":\"yesterday\",\"envelope\":{}}", "not json"}) {
    cache_->value = corrupt;
    auto s = service();
    EXPECT_FALSE(s->readCached()) << corrupt;
  }
}

TEST_F(RemoteConfigStandinTest, CallersDuringAResolutionShareIt) {
  serve("127.0.0.10", "hang");
  auto s = service();
  // A QCoro task starts running when it is called, so the first pass is already waiting on the
  // hanging host when the second call arrives.
  QCoro::Task<KalventoRemoteConfig> first = s->resolve();
  QCoro::Task<KalventoRemoteConfig> second = s->resolve(true);
  EXPECT_EQ(Await(std::move(first)), standinConfig());
  EXPECT_EQ(Await(std::move(second)), standinConfig());
  // Two fetches in all: the forced call joined the running pass and did not start one of its own.
  EXPECT_EQ(fetches(), (QStringList{"127.0.0.10", "127.0.0.11"}));
}

TEST_F(RemoteConfigStandinTest, CloseAbortsARequestInFlight) {
  serve("*", "hang");
  KalventoRemoteConfigService::Options o;
  o.settings = settings();
  o.clock = [this] { return now_; };
  // With a 60 s timeout, finishing within 30 s can only come from close(). No cache is set, so the
  // defaults are what is left.
  o.receiveTimeout = 60s;
  auto s = std::make_unique<KalventoRemoteConfigService>(std::move(o));
  QTimer::singleShot(300, s.get(), [&] { s->close(); });
  QElapsedTimer took;
  took.start();
  EXPECT_EQ(Await(s->resolve()), settings().defaults());
  EXPECT_LT(took.elapsed(), 30000);
}

}  // namespace
}  // namespace kalvento
