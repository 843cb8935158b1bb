#include "transport/anytls/client.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "common/async/io_pool.h"
#include "common/async/spawn.h"
#include "common/net/deadline/pipe.h"
#include "testing/log_capture.h"
#include "testing/task.h"
#include "transport/anytls/server.h"
#include "transport/anytls/testutil.h"

namespace drovane::transport::anytls {
namespace {

using kalvento::testing::Eventually;
using kalvento::testing::Go;
using kalvento::testing::RunOn;
using namespace testing;
using namespace std::chrono_literals;

TEST(AnyTLSClient, AuthRecordAndDurations) {
  const auto key = PasswordKey("pw");
  const auto rec = AuthRecord(key, *DefaultPaddingFactory());
  ASSERT_EQ(rec.size(), 64u);
  EXPECT_TRUE(std::equal(key.begin(), key.end(), rec.begin()));
  EXPECT_EQ(rec[32], 0x00);
  EXPECT_EQ(rec[33], 0x1E);
  EXPECT_TRUE(std::all_of(rec.begin() + 34, rec.end(), [](auto b) { return b == 0; }));
  // No packet 0: no padding.
  EXPECT_EQ(AuthRecord(key, *PaddingFactory::New("stop=1")).size(), 34u);
  for (auto [in, out] : std::vector<std::pair<int, int>>{{0, 30}, {3, 30}, {5, 30}, {6, 6}, {60, 60}})
    EXPECT_EQ(IdleDuration(std::chrono::seconds(in)).count(), out) << in;
}

// Our client against our server end over in-memory connections.
class AnyTLSPool : public ::testing::Test {
 protected:
  void TearDown() override {
    if (client) (void)client->Close();
    if (pool_) (void)pool_->Close();
    for (auto& c : serverEnds) (void)c->Close();
    // Their server ends finish on the pool: awaited, or a session still
    // waiting when the pool stops keeps itself and its waiters for good.
    EXPECT_TRUE(Eventually([&] { return serving.load() == 0; })) << serving.load() << " serving";
  }

  // The dial: a pipe whose far end the server serves, recorded.
  Pool::DialOut Dial() {
    return [this](Context::Ptr) -> Task<Result<net::ConnPtr>> {
      auto [a, b] = net::deadline::Pipe(ex);
      auto rec = std::make_shared<RecordingConn>(a);
      {
        std::lock_guard lk(mu);
        recorded.push_back(rec);
        serverEnds.push_back(b);
      }
      serving.fetch_add(1);
      spawn(ex, [this, b]() -> Task<void> {
        (void)co_await ServeConn(b, server, net::Clock::now() + 10s);
        serving.fetch_sub(1);
      }, "anytls test server");
      co_return net::ConnPtr(rec);
    };
  }
  void MakeClient() {
    client = std::make_unique<Client>(ex, ClientOptions{.password = "pw", .dial_tls = Dial(), .pool = {}});
  }
  // A pool of bare sessions (no record) with a fake clock and no timer.
  void MakePool(int min_idle) {
    server.users = nullptr;
    pool_ = Pool::New(ex, [this](Context::Ptr) -> Task<Result<net::ConnPtr>> {
      auto [a, b] = net::deadline::Pipe(ex);
      serverEnds.push_back(b);
      auto sess = std::make_shared<Session>(b, server.padding, SessionOptions{.is_client = false}, nullptr);
      spawn(ex, [sess]() -> Task<void> { co_await sess->Run(); }, "bare server session");
      co_return a;
    }, std::make_shared<PaddingSlot>(DefaultPaddingFactory()),
                      PoolOptions{.check_interval = 0s, .idle_timeout = 30s, .min_idle_session = min_idle,
                                  .session = {}, .now = [this] { return now; }});
  }
  Result<net::ConnPtr> Proxy(std::string_view to = "198.51.100.7:80") {
    return RunOn(ex, [this, to]() -> Task<Result<net::ConnPtr>> {
      co_return co_await client->CreateProxy(Context::Background(), to);
    });
  }
  std::string Echo(const net::ConnPtr& c, std::string_view text) {
    return RunOn(ex, [c, text]() -> Task<std::string> {
      if ((co_await c->Write(AsBytes(text))).err) co_return "write failed";
      std::string out(text.size(), '\0');
      auto st = co_await ReadFull(*c, std::span(reinterpret_cast<std::uint8_t*>(out.data()), out.size()));
      co_return st ? out : st.error().text();
    });
  }

  IoPool io{2};
  Executor ex = io.at(0);
  std::mutex mu;
  std::vector<std::shared_ptr<RecordingConn>> recorded;
  std::vector<net::ConnPtr> serverEnds;
  std::atomic<int> serving{0};
  std::vector<std::string> targets;
  ServerOptions server{
      .users = std::make_shared<Users>(Users{{PasswordKey("pw"), "alice"}}),
      .padding = std::make_shared<PaddingSlot>(DefaultPaddingFactory()),
      .handler = [this](StreamPtr s, socks5::Addr target, std::string user) -> Task<void> {
        {
          std::lock_guard lk(mu);
          targets.push_back(target.String() + " " + user);
        }
        std::vector<std::uint8_t> b(65536);
        for (;;) {
          auto r = co_await s->Read(b);
          if (r.n && (co_await s->Write(std::span(b).first(r.n))).err) co_return;
          if (r.err) co_return;
        }
      },
      .session = {.is_client = false}};
  std::unique_ptr<Client> client;
  std::shared_ptr<Pool> pool_;
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
};

TEST_F(AnyTLSPool, StreamsReuseTheNewestIdleSession) {
  MakeClient();
  auto a = Proxy();
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(Echo(*a, "first"), "first");
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(targets.size(), 1u);
    EXPECT_EQ(targets[0], "198.51.100.7:80 alice");
    // The authentication record is the first write: 64 bytes.
    EXPECT_EQ(recorded[0]->Sizes().at(0), 64u);
  }
  (void)(*a)->Close();
  ASSERT_TRUE(Eventually([&] { return client->SessionPool()->NumIdle() == 1; }));
  auto b = Proxy("reuse.test:443");
  ASSERT_TRUE(b);
  EXPECT_EQ(std::static_pointer_cast<Stream>(*b)->ID(), 2u);
  EXPECT_EQ(client->SessionPool()->Created(), 1u);
  EXPECT_EQ(Echo(*b, "second"), "second");
  // The server answered the reuse check.
  auto pool = client->SessionPool();
  EXPECT_EQ(pool->NumSessions(), 1u);
  // Two at once: a second session.
  auto c = Proxy("[2001:db8::1]:53");
  ASSERT_TRUE(c);
  EXPECT_EQ(client->SessionPool()->Created(), 2u);
  EXPECT_EQ(Echo(*c, "third"), "third");
  EXPECT_FALSE(Proxy("bad host:x"));
  EXPECT_EQ(Proxy("").error().text(), "unsupported address");
  (void)client->Close();
  auto after = Proxy();
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().is(net::deadline::kClosedPipe));
  // A stream closed after the pool's Close does not come back to it.
  (void)(*b)->Close();
  EXPECT_EQ(client->SessionPool()->NumIdle(), 0u);
  EXPECT_EQ(client->SessionPool()->NumSessions(), 0u);
}

TEST_F(AnyTLSPool, ReuseCheckAnsweredBySynAck) {
  MakeClient();
  auto a = Proxy();
  ASSERT_TRUE(a);
  EXPECT_EQ(Echo(*a, "x"), "x");
  (void)(*a)->Close();
  ASSERT_TRUE(Eventually([&] { return client->SessionPool()->NumIdle() == 1; }));
  auto b = Proxy();
  ASSERT_TRUE(b);
  EXPECT_EQ(Echo(*b, "y"), "y");
  // SYNACK came: the check ended and the session lives on.
  std::shared_ptr<Stream> s = std::static_pointer_cast<Stream>(*b);
  EXPECT_EQ(s->ID(), 2u);
  EXPECT_TRUE(Eventually([&] { return !s->Owner().SynAckPending(); }));
  EXPECT_FALSE(s->Owner().IsClosed());
}

TEST_F(AnyTLSPool, WrongPasswordIsClosedWithNothingWritten) {
  client = std::make_unique<Client>(ex, ClientOptions{.password = "wrong", .dial_tls = Dial(), .pool = {}});
  auto a = Proxy();
  // The record and the first frames go out; the server closes unanswered.
  if (a) {
    auto r = RunOn(ex, [c = *a]() -> Task<net::IoResult> {
      std::vector<std::uint8_t> b(16);
      co_return co_await c->Read(b);
    });
    EXPECT_EQ(r.n, 0u);
    EXPECT_TRUE(r.err);
  }
  std::lock_guard lk(mu);
  EXPECT_TRUE(targets.empty());
}

TEST_F(AnyTLSPool, ServerSchemeReachesTheClient) {
  kalvento::testing::LogCapture logs;
  const std::string scheme = "stop=3\n0=40-40\n1=300-300\n2=400-400";
  ASSERT_TRUE(UpdatePaddingScheme(scheme, *server.padding));
  MakeClient();
  auto a = Proxy();
  ASSERT_TRUE(a);
  EXPECT_EQ(Echo(*a, "z"), "z");
  ASSERT_TRUE(Eventually([&] { return client->Padding()->load()->RawScheme() == scheme; }));
  EXPECT_EQ(logs.Count("[Update padding succeed] " + Md5Hex(scheme)), 1);
  // The next session's record and first write follow it.
  auto b = Proxy();
  ASSERT_TRUE(b);
  EXPECT_EQ(Echo(*b, "w"), "w");
  std::lock_guard lk(mu);
  ASSERT_EQ(recorded.size(), 2u);
  const auto sizes = recorded[1]->Sizes();
  ASSERT_GE(sizes.size(), 2u);
  EXPECT_EQ(sizes[0], 34u + 40u);
  EXPECT_EQ(sizes[1], 300u);
}

TEST_F(AnyTLSPool, IdleCleanupKeepsTheNewest) {
  MakePool(2);
  auto open = [this] {
    return RunOn(ex, [this]() -> Task<Result<StreamPtr>> { co_return co_await pool_->CreateStream(Context::Background()); });
  };
  std::vector<StreamPtr> streams;
  for (int i = 0; i < 5; ++i) {
    auto s = open();
    ASSERT_TRUE(s);
    streams.push_back(*s);
  }
  EXPECT_EQ(pool_->Created(), 5u);
  // Sessions 1 to 4 idle from now, session 5 from 20 s later.
  for (int i = 0; i < 4; ++i) (void)streams[i]->Close();
  now += 20s;
  (void)streams[4]->Close();
  ASSERT_EQ(pool_->NumIdle(), 5u);
  now += 15s;  // 1 to 4 expired, 5 not
  pool_->IdleCleanup();
  EXPECT_EQ(pool_->NumIdle(), 2u);
  EXPECT_EQ(pool_->NumSessions(), 2u);
  // The newest is taken first: session 5, then 4, whose idle time was renewed.
  auto again = open();
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->ID(), 2u);
  now += 31s;
  pool_->IdleCleanup();  // 4 expired again, but kept: fewer than two idle
  EXPECT_EQ(pool_->NumIdle(), 1u);
  EXPECT_EQ(pool_->Created(), 5u);
}

// The server end alone, given raw preambles.
class AnyTLSServe : public AnyTLSPool {
 protected:
  // Serves one connection; writes the parts with pauses between them and
  // returns what the server sent back before closing.
  Bytes Serve(std::vector<Bytes> parts, std::chrono::milliseconds preamble = 5s) {
    auto [a, b] = net::deadline::Pipe(ex);
    auto served = Go(ex, [this, b, preamble]() -> Task<void> {
      co_await ServeConn(b, server, net::Clock::now() + preamble);
    });
    // The pipe hands a write over only as it is read: write beside reading.
    auto writing = Go(ex, [a, parts]() -> Task<void> {
      for (const auto& p : parts)
        if ((co_await a->Write(p)).err) break;
    });
    auto got = RunOn(ex, [a]() -> Task<Bytes> {
      Bytes got, buf(4096);
      for (;;) {
        auto r = co_await a->Read(buf);
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n));
        // Heartbeat answered and the session's first answers read: done.
        if (r.err || ParseFrames(got).size() >= 2) break;
      }
      (void)a->Close();
      co_return got;
    });
    kalvento::testing::Await(writing);
    kalvento::testing::Await(served);
    return got;
  }
  static Bytes Preamble(std::string_view password, std::uint16_t pad) {
    const auto k = PasswordKey(password);
    Bytes b(k.begin(), k.end());
    b.push_back(static_cast<std::uint8_t>(pad >> 8));
    b.push_back(static_cast<std::uint8_t>(pad));
    b.resize(b.size() + pad, 0xAA);
    return b;
  }
  static Bytes Hello() {
    // Settings of version 2, then a heartbeat: answered with SERVER_SETTINGS
    // (the MD5 matches) and the heartbeat's response.
    auto b = Frame(kCmdSettings, 0, "v=2\npadding-md5=" + DefaultPaddingFactory()->Md5());
    auto h = Frame(kCmdHeartRequest, 3);
    b.insert(b.end(), h.begin(), h.end());
    return b;
  }
  static Bytes Cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }
};

TEST_F(AnyTLSServe, Preambles) {
  const auto good = Cat(Preamble("pw", 30), Hello());
  const auto big = Cat(Preamble("pw", 20000), Hello());  // more padding than one read holds
  struct Case {
    const char* what;
    std::vector<Bytes> parts;
    bool served;
  } cases[] = {
      {"whole, frames in the same write", {good}, true},
      {"no padding", {Cat(Preamble("pw", 0), Hello())}, true},
      {"split in the key", {Bytes(good.begin(), good.begin() + 10), Bytes(good.begin() + 10, good.end())}, true},
      {"split in the padding",
       {Bytes(good.begin(), good.begin() + 33), Bytes(good.begin() + 33, good.begin() + 50),
        Bytes(good.begin() + 50, good.end())},
       true},
      {"large padding", {Bytes(big.begin(), big.begin() + 9000), Bytes(big.begin() + 9000, big.end())}, true},
      {"wrong password", {Cat(Preamble("nope", 30), Hello())}, false},
      {"short", {Bytes(good.begin(), good.begin() + 20)}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = Serve(c.parts, 300ms);
    if (!c.served) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    const auto frames = ParseFrames(got);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].h.cmd, kCmdServerSettings);
    EXPECT_EQ(frames[1].h.cmd, kCmdHeartResponse);
  }
}

TEST_F(AnyTLSServe, NoUsersServesNobody) {
  server.users = std::make_shared<Users>();
  EXPECT_TRUE(Serve({Cat(Preamble("pw", 30), Hello())}).empty());
}

}  // namespace
}  // namespace drovane::transport::anytls
