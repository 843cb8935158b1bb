#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "adapter/adapter.h"
#include "adapter/outbound/outbound.h"
#include "common/async/io_pool.h"
#include "common/async/spawn.h"
#include "common/net/socket.h"
#include "testing/log_capture.h"
#include "testing/task.h"

namespace drovane::adapter {
namespace {

using namespace std::chrono_literals;
using kalvento::testing::RunOn;

// An HTTP server on loopback that answers every HEAD with one status after
// a short pause; with oneShot it closes the connection after the first.
class HeadServer {
 public:
  // Port 0 lets the system pick a free port, which is read back from the listener for the URLs.
  HeadServer(int status, bool oneShot) : status_(status), oneShot_(oneShot) {
    auto l = net::ListenTcp(ex_, {boost::asio::ip::make_address("127.0.0.1"), 0});
    EXPECT_TRUE(l);
    listener_ = *l;
    port_ = static_cast<const netip::IPNetAddr&>(*listener_->Addr()).Port();
    // The loop gets copies and a shared counter instead of this, because its coroutines may still
    // run after the server object is gone.
    spawn(ex_, accept(listener_, status_, oneShot_, requests_), "head server");
  }
  // Closing the listener makes the pending Accept fail, which ends the accept loop.
  ~HeadServer() { (void)listener_->Close(); }

  std::string URL(const std::string& path = "/") const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
  int Requests() const { return requests_->load(); }

 private:
  static Task<void> serve(net::ConnPtr c, int status, bool oneShot, std::shared_ptr<std::atomic<int>> requests) {
    std::string got;
    std::uint8_t room[1024];
    const auto ex = co_await boost::asio::this_coro::executor;
    for (;;) {
      auto r = co_await c->Read(room);
      got.append(reinterpret_cast<const char*>(room), r.n);
      // One read may hold several requests or part of one. Each complete header is answered, and
      // the rest stays in the buffer for the next read.
      while (got.find("\r\n\r\n") != std::string::npos) {
        got.erase(0, got.find("\r\n\r\n") + 4);
        requests->fetch_add(1);
        // The pause gives every response a known least time, which the tests check as a delay of
        // at least 5 ms.
        boost::asio::steady_timer pause(ex, 5ms);
        (void)co_await pause.async_wait(kAwaitTuple);
        const std::string resp = fmt::format("HTTP/1.1 {} Whatever\r\nContent-Length: 0\r\n\r\n", status);
        (void)co_await c->Write(std::span(reinterpret_cast<const std::uint8_t*>(resp.data()), resp.size()));
        // Closing after the first answer makes a second HEAD on the same connection fail.
        if (oneShot) {
          (void)c->Close();
          co_return;
        }
      }
      // Checked after the buffer, so requests that came together with the error are still
      // answered.
      if (r.err) break;
    }
    (void)c->Close();
  }
  static Task<void> accept(net::ListenerPtr l, int status, bool oneShot, std::shared_ptr<std::atomic<int>> requests) {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      spawn(co_await boost::asio::this_coro::executor, serve(*c, status, oneShot, requests), "head conn");
    }
  }

  Executor ex_ = io_pool().next();
  int status_;
  bool oneShot_;
  net::ListenerPtr listener_;
  std::uint16_t port_ = 0;
  // Atomic and shared: the connection coroutines count on a pool thread while the test reads.
  std::shared_ptr<std::atomic<int>> requests_ = std::make_shared<std::atomic<int>>(0);
};

// Records what it was asked to dial and fails.
class Refusing final : public outbound::Base {
 public:
  Refusing() : Base(outbound::NamedParams("refusing", constant::AdapterType::Http)) {}
  std::vector<constant::Metadata> dialed;
  // The dial runs on a pool thread while the test reads the list from its own, so both take this
  // lock.
  std::mutex mu;
  Task<Result<constant::ConnPtr>> DialContext(Context::Ptr, std::shared_ptr<constant::Metadata> m) override {
    {
      std::lock_guard lk(mu);
      dialed.push_back(*m);
    }
    co_return Fail(Error::New("refused by test"));
  }
};

utils::IntRanges<std::uint16_t> Ranges(std::uint16_t lo, std::uint16_t hi) {
  utils::IntRanges<std::uint16_t> r;
  r.push_back(utils::Range<std::uint16_t>{lo, hi});
  return r;
}

Result<std::uint16_t> RunURLTest(const std::shared_ptr<constant::Proxy>& p, const std::string& url,
                           utils::IntRanges<std::uint16_t> expected = {}) {
  // The captures by reference stay valid because RunOn returns only when the coroutine has
  // finished.
  return RunOn(io_pool().next(), [&]() -> Task<Result<std::uint16_t>> {
    co_return co_await p->URLTest(Context::Background(), url, expected);
  });
}

// Hooks set by these tests capture locals by reference, so one left in place would reach into a
// finished test.
class ProxyHealth : public ::testing::Test {
 protected:
  void TearDown() override {
    SetURLTestHook(nullptr);
    SetUnifiedDelay(false);
  }
};

// Without any test the URL falls back on the overall flag, which is true, yet it has no delay and
// no samples, and asking does not create a state for it.
TEST_F(ProxyHealth, ANewProxy) {
  auto p = NewProxy(outbound::NewDirect());
  EXPECT_TRUE(p->AliveForTestUrl("http://a/"));
  EXPECT_EQ(p->LastDelayForTestUrl("http://a/"), constant::kNoDelay);
  EXPECT_TRUE(p->DelayHistory().empty());
  EXPECT_TRUE(p->ExtraDelayHistories().empty());
  EXPECT_TRUE(p->DelayHistoryForTestUrl("http://a/").empty());
}

// The server answers 204 throughout; only the expected range changes, so the differing outcomes
// come from the range alone.
TEST_F(ProxyHealth, StatusRangesDecideTheURLsState) {
  HeadServer server(204, false);
  auto p = NewProxy(outbound::NewDirect());
  const std::string ok = server.URL("/ok");
  auto d = RunURLTest(p, ok, Ranges(200, 299));
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_GE(*d, 5);
  EXPECT_TRUE(p->AliveForTestUrl(ok));
  EXPECT_EQ(p->LastDelayForTestUrl(ok), *d);

  const std::string redirect_only = server.URL("/other");
  auto d2 = RunURLTest(p, redirect_only, Ranges(300, 399));
  ASSERT_TRUE(d2) << "an unsatisfied status is no error";
  EXPECT_FALSE(p->AliveForTestUrl(redirect_only));
  EXPECT_EQ(p->LastDelayForTestUrl(redirect_only), constant::kNoDelay);
  // The proxy as a whole counts it a success.
  const auto overall = p->DelayHistory();
  // Both tests count overall, one sample each, while each URL's own history holds just its own.
  ASSERT_EQ(overall.size(), 2u);
  EXPECT_EQ(overall[1].Delay, *d2);
  const auto extra = p->ExtraDelayHistories();
  ASSERT_EQ(extra.size(), 2u);
  ASSERT_EQ(extra.at(redirect_only).History.size(), 1u);
  EXPECT_EQ(p->DelayHistoryForTestUrl(redirect_only), extra.at(redirect_only).History);
  ASSERT_EQ(p->DelayHistoryForTestUrl(ok).size(), 1u);
  EXPECT_EQ(p->DelayHistoryForTestUrl(ok)[0].Delay, *d);
  EXPECT_EQ(extra.at(redirect_only).History[0].Delay, 0);
  EXPECT_FALSE(extra.at(redirect_only).Alive);
  // Without unified delay each test sends a single HEAD, so two tests make two requests.
  EXPECT_EQ(server.Requests(), 2);
}

TEST_F(ProxyHealth, AFailedTestRecordsZeroAndCallsTheHook) {
  std::vector<std::string> calls;
  std::mutex mu;
  SetURLTestHook([&](const std::string& url, const std::string& name, std::uint16_t delay) {
    // The hook runs on the testing task's thread, hence the lock here and around the check below.
    std::lock_guard lk(mu);
    calls.push_back(fmt::format("{} {} {}", url, name, delay));
  });
  auto refusing = std::make_shared<Refusing>();
  auto p = NewProxy(refusing);
  auto d = RunURLTest(p, "http://example.test/gen");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(), "refused by test");
  EXPECT_FALSE(p->AliveForTestUrl("http://example.test/gen"));
  EXPECT_EQ(p->DelayHistory().at(0).Delay, 0);
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(calls, std::vector<std::string>{"http://example.test/gen refusing 0"});
  }
  // Another URL not yet tested falls back on the overall flag: dead too.
  EXPECT_FALSE(p->AliveForTestUrl("http://never.test/"));
}

TEST_F(ProxyHealth, URLsToDestinations) {
  auto refusing = std::make_shared<Refusing>();
  auto p = NewProxy(refusing);
  // The adapter refuses each dial, so all these tests fail; what matters is the destination each
  // one asked for.
  EXPECT_FALSE(RunURLTest(p, "http://example.test/a"));
  EXPECT_FALSE(RunURLTest(p, "https://example.test/a"));
  EXPECT_FALSE(RunURLTest(p, "https://[2001:db8::1]/a"));
  EXPECT_FALSE(RunURLTest(p, "ftp://example.test:2121/a"));
  // Without a port an unknown scheme fails before the dial, so the adapter has seen four
  // destinations, not five. The ftp URL with its own port did get through.
  auto scheme = RunURLTest(p, "ftp://example.test/a");
  ASSERT_FALSE(scheme);
  EXPECT_EQ(scheme.error().text(), "ftp://example.test/a scheme not Support");
  std::lock_guard lk(refusing->mu);
  ASSERT_EQ(refusing->dialed.size(), 4u);
  EXPECT_EQ(refusing->dialed[0].RemoteAddress(), "example.test:80");
  EXPECT_EQ(refusing->dialed[1].RemoteAddress(), "example.test:443");
  EXPECT_EQ(refusing->dialed[2].RemoteAddress(), "[2001:db8::1]:443");
  EXPECT_EQ(refusing->dialed[3].RemoteAddress(), "example.test:2121");
}

TEST_F(ProxyHealth, HistoryKeepsTheLastTen) {
  auto p = NewProxy(std::make_shared<Refusing>());
  // Eleven tests are one more than a history keeps, so the last one forces a trim both overall and
  // for the URL.
  for (int i = 0; i < 11; ++i) EXPECT_FALSE(RunURLTest(p, "http://example.test/"));
  const auto h = p->DelayHistory();
  ASSERT_EQ(h.size(), kDefaultHistoriesNum);
  for (std::size_t i = 1; i < h.size(); ++i) EXPECT_LE(h[i - 1].Time, h[i].Time);
  EXPECT_EQ(p->ExtraDelayHistories().at("http://example.test/").History.size(), kDefaultHistoriesNum);
}

TEST_F(ProxyHealth, UnifiedDelayFallsBackOnTheFirstResponse) {
  SetUnifiedDelay(true);
  {
    // A server that keeps the connection open answers both requests, so the count shows that the
    // second one was sent.
    HeadServer keep(200, false);
    auto p = NewProxy(outbound::NewDirect());
    EXPECT_TRUE(RunURLTest(p, keep.URL()));
    EXPECT_EQ(keep.Requests(), 2) << "two requests on one connection";
  }
  // Here the connection closes after the first answer. The second request fails, the first status
  // still decides, and the test passes with the URL alive.
  HeadServer once(200, true);
  auto p = NewProxy(outbound::NewDirect());
  kalvento::testing::LogCapture logs;
  auto d = RunURLTest(p, once.URL(), Ranges(200, 200));
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_GE(*d, 5);
  EXPECT_TRUE(p->AliveForTestUrl(once.URL()));
  EXPECT_EQ(once.Requests(), 1);
  // The URL is plain http, the case in which a failed second request is logged together with the
  // advice to use HTTPS.
  EXPECT_EQ(logs.Count("DIRECT failed to get the second response from " + once.URL(), log::LogLevel::Error), 1);
  EXPECT_EQ(logs.Count("It is recommended to use HTTPS", log::LogLevel::Warning), 1);
}

TEST_F(ProxyHealth, JSONHasTheAdaptersAndTheHealthKeysSorted) {
  auto p = NewProxy(outbound::NewDirect());
  (void)RunURLTest(p, "ftp://x/");
  const std::string text = *p->MarshalJSON();
  // An ordered tree keeps the keys as they stand in the text; a plain one would sort them and hide
  // a wrong order.
  auto j = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // "id" and "type" come from the adapter and must be merged in between the wrapper's own keys.
  const std::vector<std::string> want = {"alive", "dialer-proxy", "extra", "history", "id", "interface", "mptcp",
                                         "name", "provider-name", "routing-mark", "smux", "tfo", "type", "udp",
                                         "uot", "xudp"};
  EXPECT_EQ(keys, want);
  EXPECT_EQ(j["type"], "Direct");
  EXPECT_EQ(j["alive"], false);
  EXPECT_EQ(j["history"].size(), 1u);
  // The ftp URL has no port and fails without touching the network, which leaves exactly one
  // failed sample.
  EXPECT_EQ(j["history"][0]["delay"], 0);
  EXPECT_TRUE(j["history"][0]["time"].is_string());
  EXPECT_EQ(j["extra"]["ftp://x/"]["alive"], false);
  EXPECT_EQ(j["routing-mark"], 0);
}

// An adapter whose own JSON has keys before, between and after the health
// keys, some of the same name, nested objects out of order and a key that
// needs escaping.
class OwnJSON final : public outbound::Base {
 public:
  // The quotes and non-ASCII bytes in the name cannot be written as they are, so they test the
  // escaping path. The escaped key in the JSON below makes the direct scan give up and use the
  // tree.
  OwnJSON() : Base(outbound::NamedParams("own \"json\" \xc3\xa9", constant::AdapterType::Selector)) {}
  Result<std::string> MarshalJSON() const override {
    return std::string(R"({"zeta":1,"name":"inner","udp":"x","a\"b":{"y":1,"x":[2,{"q":1,"p":2.5}]},)"
                       R"("id":"i","all":["b","a"],"now":"","alive":"inner"})");
  }
};

// One in its writer's compact shape, read without a tree: values taken as
// they are and values that read and write back otherwise (a real written
// long, an escape, UTF-8, a number past 64 bits, -0, nested objects out of
// order), out of key order, with the health keys among them.
class FlatJSON final : public outbound::Base {
 public:
  explicit FlatJSON(std::string text)
      : Base(outbound::NamedParams("flat \xf0\x9f\x87\xaf\xf0\x9f\x87\xb5", constant::AdapterType::Shadowsocks)),
        text_(std::move(text)) {}
  // The text is returned as given, even when it is broken, so a test can choose which path the
  // wrapper takes.
  Result<std::string> MarshalJSON() const override { return text_; }

 private:
  std::string text_;
};

TEST_F(ProxyHealth, TheJSONIsWhatOneObjectOfBothWouldBe) {
  // The report as it was written before: the adapter's JSON read into one
  // object, the health and dial members set over it, the object written.
  const auto reference = [](const constant::Proxy& p, const std::string& inner) {
    // The expected text is built the plain way: a parsed tree, in which later assignments replace
    // the adapter's members of the same name, and which writes its keys sorted.
    nlohmann::json j = nlohmann::json::parse(inner);
    const auto info = p.ProxyInfo();
    j["history"] = p.DelayHistory();
    j["extra"] = p.ExtraDelayHistories();
    j["alive"] = p.AliveForTestUrl("");
    j["name"] = p.Name();
    j["udp"] = p.SupportUDP();
    j["uot"] = p.SupportUOT();
    j["xudp"] = info.XUDP;
    j["tfo"] = info.TFO;
    j["mptcp"] = info.MPTCP;
    j["smux"] = info.SMUX;
    j["interface"] = info.Interface;
    j["routing-mark"] = info.RoutingMark;
    j["provider-name"] = info.ProviderName;
    j["dialer-proxy"] = info.DialerProxy;
    return j.dump();
  };
  // An untested proxy has an empty history and no URL states, which are written as fixed texts;
  // the tested one goes through nlohmann for both.
  auto fresh = NewProxy(outbound::NewDirect());
  auto tested = NewProxy(outbound::NewDirect());
  (void)RunURLTest(tested, "ftp://x/");
  (void)RunURLTest(tested, "ftp://y/");
  auto own = NewProxy(std::make_shared<OwnJSON>());
  (void)RunURLTest(own, "ftp://z/");
  std::vector<std::shared_ptr<constant::Proxy>> all{fresh, tested, own};
  // Most of these fit the direct scan. The repeated "name" and the space in {"a": 1} do not and
  // are read into a tree; the result has to be the same either way.
  for (const char* flat : {
           R"({"type":"Shadowsocks","zeta":7,"name":"x","addr":"127.0.0.1:1","udp":"kept out","id":"a1"})",
           R"({"z":2.50,"e":"\u00e9\/","u":"ð","big":12345678901234567890,"m":-0,"n":-12,"t":true,)"
           R"("f":false,"nil":null,"arr":[1,"a",{"z":1,"y":2}],"obj":{"b":1,"a":{"d":[],"c":{}}},"alive":"inner"})",
           R"({})",
           R"({"name":"x","name":"y","k":1})",
           R"({"a": 1})",
           // Lists of texts, as a group's members are, and lists that are not only plain texts.
           R"({"all":["a","b c","","d/e"],"now":"a"})",
           R"({"all":[]})",
           R"({"all":["a",1,null]})",
           R"({"all":["\u00e9","\/"],"x":["ü"]})",
           R"({"all":[["a"],"b"],"y":["a"]})",
       })
    all.push_back(NewProxy(std::make_shared<FlatJSON>(flat)));
  (void)RunURLTest(all.back(), "ftp://w/");
  // Compared byte for byte, so key order, escapes and number forms all count, not just equal
  // meaning.
  for (const auto& p : all) {
    const std::string inner = *p->Adapter()->MarshalJSON();
    auto text = p->MarshalJSON();
    ASSERT_TRUE(text) << text.error().text();
    EXPECT_EQ(*text, reference(*p, inner)) << inner;
  }
  // What does not read fails as before.
  for (const char* broken : {R"({"a":01})", R"({"a":[1,})", R"([1])", R"({"a":"\q"})", "{\"a\":\"\xff\"}",
                             R"({"a":["x",]})", R"({"a":["x""y"]})", R"({"a":["x")"}) {
    // Some of these fail at a single value, such as 01, and others only as a whole, such as [1],
    // which parses but is no object. The error text must not differ between them.
    auto text = NewProxy(std::make_shared<FlatJSON>(broken))->MarshalJSON();
    ASSERT_FALSE(text) << broken;
    EXPECT_EQ(text.error().text(), "adapter JSON is not an object") << broken;
  }
}

// A passed test never reads as the failed one's 0, however fast.
TEST(DelayMillisTest, SaturatesInsteadOfWrappingAndNeverReadsAsAFailure) {
  // The cases sit on both sides of each limit. Times are cut, not rounded: 1999 µs gives 1.
  // Wrapped to 16 bits, 65536 ms would give 0 and 70 s would give 4464; both must give 65535. Zero
  // and negative times give 1.
  struct Case {
    std::chrono::steady_clock::duration d;
    std::uint16_t want;
  } cases[] = {{0ms, 1},       {999us, 1},    {1ms, 1},          {1999us, 1},  {65534ms, 65534},
               {65535ms, 65535}, {65536ms, 65535}, {70s, 65535}, {-5ms, 1}};
  for (const auto& c : cases) {
    // The message shows microseconds, since the inputs below a millisecond would all print as 0
    // otherwise.
    EXPECT_EQ(DelayMillis(c.d), c.want) << std::chrono::duration_cast<std::chrono::microseconds>(c.d).count();
  }
}

}  // namespace
}  // namespace drovane::adapter
