#include "transport/anytls/session.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "common/async/io_pool.h"
#include "common/buf/buf.h"
#include "common/net/deadline/pipe.h"
#include "common/net/wrap/buffered_conn.h"
#include "component/tls/testutil.h"
#include "testing/loopback.h"
#include "testing/log_capture.h"
#include "testing/task.h"
#include "transport/anytls/testutil.h"

namespace drovane::transport::anytls {
namespace {

using kalvento::testing::Eventually;
using kalvento::testing::Go;
using kalvento::testing::RunOn;
using namespace testing;
using namespace std::chrono_literals;

const SessionOptions kServer{.is_client = false};

// Reads take preloaded bytes first, at once, and then the inner
// connection's: the receive loop runs through preloaded frames without
// giving its executor back.
class PreloadConn final : public net::Conn {
 public:
  explicit PreloadConn(net::ConnPtr inner) : inner_(std::move(inner)) {}
  // drained, if given, runs in the first read that finds b gone. Armed with
  // the bytes: a read on its way when they came cannot run it early.
  void Preload(const Bytes& b, std::function<void()> drained = nullptr) {
    std::lock_guard lk(mu_);
    bytes_.insert(bytes_.end(), b.begin(), b.end());
    if (drained) drained_ = std::move(drained);
  }
  Executor executor() const override { return inner_->executor(); }
  Task<net::IoResult> Read(std::span<std::uint8_t> p) override {
    {
      std::lock_guard lk(mu_);
      if (!bytes_.empty()) {
        const auto n = std::min(p.size(), bytes_.size());
        std::copy_n(bytes_.begin(), n, p.begin());
        bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(n));
        co_return net::IoResult{n, {}};
      }
    }
    std::function<void()> f;
    {
      std::lock_guard lk(mu_);
      f = std::exchange(drained_, nullptr);
    }
    if (f) f();
    co_return co_await inner_->Read(p);
  }
  Task<net::IoResult> Write(std::span<const std::uint8_t> p) override { co_return co_await inner_->Write(p); }
  Status Close() override { return inner_->Close(); }
  net::AddrPtr LocalAddr() const override { return inner_->LocalAddr(); }
  net::AddrPtr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Status SetReadDeadline(net::Deadline t) override { return inner_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return inner_->SetWriteDeadline(t); }

 private:
  net::ConnPtr inner_;
  std::mutex mu_;
  Bytes bytes_;
  std::function<void()> drained_;
};

// Reads s to its end on ex in a buffer of n bytes: all it got, and the end.
kalvento::testing::TaskFuture<std::pair<std::string, Error>> ReadToEnd(const Executor& ex, StreamPtr s, std::size_t n) {
  return Go(ex, [s, n]() -> Task<std::pair<std::string, Error>> {
    std::string out;
    Bytes b(n);
    for (;;) {
      auto r = co_await s->Read(b);
      out.append(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(r.n));
      if (r.err) co_return std::pair{out, r.err};
    }
  });
}

// PSH frames for the streams in turn, per_turn frames of one stream back to
// back, then a FIN for each; what each stream should read.
struct Traffic {
  Bytes wire;
  std::vector<std::string> want;
};
Traffic MakeTraffic(const std::vector<std::uint32_t>& all, int rounds, int per_turn) {
  Traffic t;
  t.want.resize(all.size());
  for (int round = 0; round < rounds; ++round)
    for (std::size_t i = 0; i < all.size(); ++i)
      for (int k = 0; k < per_turn; ++k) {
        // 1 to 65,535 bytes, a mark of stream, round and place in each.
        const std::size_t len = 1 + (round * 7919 + i * 104729 + k * 31337) % 65535;
        std::string body(len, static_cast<char>('a' + i));
        for (std::size_t at = 0; at < len; at += 997) body[at] = static_cast<char>('0' + (round + k) % 10);
        t.want[i] += body;
        const auto f = Frame(kCmdPSH, all[i], body);
        t.wire.insert(t.wire.end(), f.begin(), f.end());
      }
  for (const auto id : all) {
    const auto f = Frame(kCmdFIN, id);
    t.wire.insert(t.wire.end(), f.begin(), f.end());
  }
  return t;
}
Traffic MakeTraffic(const std::vector<StreamPtr>& all, int rounds, int per_turn) {
  std::vector<std::uint32_t> ids;
  for (const auto& s : all) ids.push_back(s->ID());
  return MakeTraffic(ids, rounds, per_turn);
}

// Data frames of stream sid read from c on ex until n bytes came: their
// sizes and the bytes.
std::pair<std::vector<std::size_t>, Bytes> ReadDataFrames(const Executor& ex, net::Conn& c, std::uint32_t sid,
                                                          std::size_t n) {
  std::vector<std::size_t> sizes;
  Bytes got;
  while (got.size() < n) {
    auto f = RunOn(ex, [&]() -> Task<Result<RawFrame>> { co_return co_await ReadFrame(c); });
    EXPECT_TRUE(f);
    if (!f) break;
    EXPECT_EQ(f->h.cmd, kCmdPSH);
    EXPECT_EQ(f->h.sid, sid);
    sizes.push_back(f->body.size());
    got.insert(got.end(), f->body.begin(), f->body.end());
  }
  return {sizes, got};
}

// Every stream read whole and in order, and then its FIN.
void ExpectReadWhole(std::vector<kalvento::testing::TaskFuture<std::pair<std::string, Error>>>& readers,
                     const Traffic& t) {
  for (std::size_t i = 0; i < readers.size(); ++i) {
    auto [text, err] = kalvento::testing::Await(readers[i]);
    EXPECT_EQ(text.size(), t.want[i].size()) << i;
    EXPECT_TRUE(text == t.want[i]) << i;
    EXPECT_TRUE(err.is(kClosed)) << i << ": " << err.text();
  }
}

class AnyTLSSession : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [x, y] = net::deadline::Pipe(ex);
    preload = std::make_shared<PreloadConn>(x);
    rec = std::make_shared<RecordingConn>(preload);
    near = rec;
    far = y;
  }
  void TearDown() override {
    if (sess) (void)sess->Close();
    (void)far->Close();
    if (run.valid()) kalvento::testing::Await(run);
    // The stream readers end on the pool after the close: awaited, since
    // the maps they write go before the pool does.
    EXPECT_TRUE(Eventually([&] { return reading.load() == 0; })) << reading.load() << " reading";
  }

  // A server session on near; every stream it gets is read to its end.
  void StartServer(SessionOptions o = kServer) {
    sess = std::make_shared<Session>(near, slot, o, [this](StreamPtr s) -> Task<void> {
      reading.fetch_add(1);
      {
        std::lock_guard lk(mu);
        streams[s->ID()] = s;
      }
      std::vector<std::uint8_t> b(4096);
      for (;;) {
        auto r = co_await s->Read(b);
        std::lock_guard lk(mu);
        got[s->ID()].append(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(r.n));
        if (r.err) break;
      }
      reading.fetch_sub(1);
    });
    run = Go(ex, [s = sess]() -> Task<void> { co_await s->Run(); }, "server session");
  }
  void StartClient() {
    sess = std::make_shared<Session>(near, slot, SessionOptions{.is_client = true, .synack_timeout = 300ms});
    RunOn(ex, [s = sess]() -> Task<void> { co_await s->Run(); });
  }

  void Send(const Bytes& b) {
    RunOn(ex, [this, b]() -> Task<void> { EXPECT_TRUE(co_await WriteAll(*far, b)); });
  }
  RawFrame Next() {
    auto f = RunOn(ex, [this]() -> Task<Result<RawFrame>> { co_return co_await ReadFrame(*far); });
    EXPECT_TRUE(f) << (f ? "" : f.error().text());
    return f ? *f : RawFrame{};
  }
  std::string Got(std::uint32_t id) {
    std::lock_guard lk(mu);
    return got[id];
  }
  // The settings a client of version v sends with the server's own MD5.
  Bytes Settings(const std::string& v, std::string md5 = DefaultPaddingFactory()->Md5()) {
    return Frame(kCmdSettings, 0, "v=" + v + "\nclient=t\npadding-md5=" + md5);
  }
  // Answered with a heartbeat: everything sent before has been handled.
  void Sync() {
    Send(Frame(kCmdHeartRequest, 77));
    const auto f = Next();
    EXPECT_EQ(f.h.cmd, kCmdHeartResponse);
    EXPECT_EQ(f.h.sid, 77u);
  }

  IoPool pool{2};
  Executor ex = pool.at(0);
  std::shared_ptr<PaddingSlot> slot = std::make_shared<PaddingSlot>(DefaultPaddingFactory());
  std::shared_ptr<PreloadConn> preload;
  std::shared_ptr<RecordingConn> rec;
  net::ConnPtr near, far;
  SessionPtr sess;
  kalvento::testing::TaskFuture<void> run;
  std::mutex mu;
  std::map<std::uint32_t, StreamPtr> streams;
  std::map<std::uint32_t, std::string> got;
  std::atomic<int> reading{0};
};

TEST_F(AnyTLSSession, ServerAnswersSettings) {
  StartServer();
  Send(Settings("2", "0123"));
  auto f = Next();
  EXPECT_EQ(f.h.cmd, kCmdUpdatePaddingScheme);
  EXPECT_EQ(f.text(), kDefaultPaddingScheme);
  f = Next();
  EXPECT_EQ(f.h.cmd, kCmdServerSettings);
  EXPECT_EQ(f.text(), "v=2");
  EXPECT_EQ(sess->PeerVersion(), 2);
}

TEST_F(AnyTLSSession, ServerQuietForVersionOneWithTheSameScheme) {
  StartServer();
  Send(Settings("1"));
  Sync();  // nothing came before the heartbeat's answer
  EXPECT_EQ(sess->PeerVersion(), 0);
}

TEST_F(AnyTLSSession, UnknownCommandsHaveNoBodyAndEmptyAlertsAreIgnored) {
  StartServer();
  Send(Settings("1"));
  Bytes b;
  // Command 11 and 255 with lengths: nothing after them is taken as a body.
  for (std::uint8_t cmd : {std::uint8_t{11}, std::uint8_t{255}}) {
    const std::uint8_t h[7] = {cmd, 0, 0, 0, 0, 0, 5};
    b.insert(b.end(), h, h + 7);
  }
  auto add = [&b](const Bytes& f) { b.insert(b.end(), f.begin(), f.end()); };
  add(Frame(kCmdAlert, 0));
  add(Frame(kCmdSYN, 1));
  add(Frame(kCmdSYN, 1));  // already open: ignored
  add(Frame(kCmdPSH, 1, "hello"));
  add(Frame(kCmdPSH, 9, "nobody"));  // unknown stream: dropped
  add(Frame(kCmdFIN, 9));
  add(Frame(kCmdWaste, 0, std::string(300, '\0')));
  add(Frame(kCmdPSH, 1, " world"));
  Send(b);
  Sync();
  EXPECT_EQ(Got(1), "hello world");
  EXPECT_FALSE(sess->IsClosed());
  EXPECT_EQ(sess->NumStreams(), 1u);
  // The peer's FIN: the stream's reader sees the closed connection after
  // every byte that came before.
  Send(Frame(kCmdFIN, 1));
  EXPECT_TRUE(Eventually([&] { return sess->NumStreams() == 0; }));
}

TEST_F(AnyTLSSession, StreamBeforeSettingsEndsTheSession) {
  for (const bool empty_settings : {false, true}) {
    SCOPED_TRACE(empty_settings);
    SetUp();
    StartServer();
    Bytes b = empty_settings ? Frame(kCmdSettings, 0) : Bytes{};
    const auto syn = Frame(kCmdSYN, 1);
    b.insert(b.end(), syn.begin(), syn.end());
    Send(b);
    const auto f = Next();
    EXPECT_EQ(f.h.cmd, kCmdAlert);
    EXPECT_EQ(f.text(), "client did not send its settings");
    kalvento::testing::Await(run);
    EXPECT_TRUE(sess->IsClosed());
    TearDown();
  }
}

TEST_F(AnyTLSSession, StreamsBeyondTheCapAreRefused) {
  struct Case {
    std::string version;
    std::uint8_t answer;
  } cases[] = {{"2", kCmdSYNACK}, {"1", kCmdFIN}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    SetUp();
    StartServer({.is_client = false, .max_streams = 2});
    Send(Settings(c.version));
    if (c.version == "2") {
      EXPECT_EQ(Next().h.cmd, kCmdServerSettings);
    }
    Bytes b;
    for (std::uint32_t id : {1u, 2u, 3u}) {
      const auto f = Frame(kCmdSYN, id);
      b.insert(b.end(), f.begin(), f.end());
    }
    Send(b);
    const auto f = Next();
    EXPECT_EQ(f.h.cmd, c.answer);
    EXPECT_EQ(f.h.sid, 3u);
    if (c.answer == kCmdSYNACK) {
      EXPECT_EQ(f.text(), "too many streams");
    }
    EXPECT_EQ(sess->NumStreams(), 2u);
    EXPECT_FALSE(sess->IsClosed());
    TearDown();
    streams.clear();
  }
}

// A server session's only open stream runs its task on the session's
// executor, beside its connection; one opened beside others goes where the
// options say.
TEST_F(AnyTLSSession, LoneStreamsStayOnTheSessionsThread) {
  std::mutex on_mu;
  std::map<std::uint32_t, Executor> on;
  SessionOptions o = kServer;
  o.stream_executor = [this] { return pool.at(1); };
  sess = std::make_shared<Session>(near, slot, o, [&](StreamPtr s) -> Task<void> {
    reading.fetch_add(1);
    const Executor here = co_await boost::asio::this_coro::executor;
    {
      std::lock_guard lk(on_mu);
      on.emplace(s->ID(), here);
    }
    std::vector<std::uint8_t> b(64);
    while (!(co_await s->Read(b)).err) {
    }
    reading.fetch_sub(1);
  });
  run = Go(ex, [s = sess]() -> Task<void> { co_await s->Run(); }, "server session");
  Send(Settings("2"));
  EXPECT_EQ(Next().h.cmd, kCmdServerSettings);
  auto ran_on = [&](std::uint32_t id) {
    EXPECT_TRUE(Eventually([&] {
      std::lock_guard lk(on_mu);
      return on.contains(id);
    }));
    std::lock_guard lk(on_mu);
    return on.contains(id) ? on.at(id) : Executor{};
  };
  Send(Frame(kCmdSYN, 1));
  EXPECT_TRUE(ran_on(1) == ex);
  Send(Frame(kCmdSYN, 2));
  EXPECT_TRUE(ran_on(2) == pool.at(1));
  Bytes fins = Frame(kCmdFIN, 1);
  const auto fin2 = Frame(kCmdFIN, 2);
  fins.insert(fins.end(), fin2.begin(), fin2.end());
  Send(fins);
  Sync();
  Send(Frame(kCmdSYN, 3));
  EXPECT_TRUE(ran_on(3) == ex);
}

TEST_F(AnyTLSSession, HandshakeReportsOnlyToVersionTwo) {
  StartServer();
  Send(Settings("2"));
  EXPECT_EQ(Next().h.cmd, kCmdServerSettings);
  Send(Frame(kCmdSYN, 5));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(mu);
    return streams.contains(5);
  }));
  StreamPtr s;
  {
    std::lock_guard lk(mu);
    s = streams[5];
  }
  auto reported = Go(ex, [s]() -> Task<void> {
    EXPECT_TRUE(co_await s->HandshakeSuccess());
    EXPECT_TRUE(co_await s->HandshakeFailure(Error::New("late")));  // only the first acts
  });
  const auto f = Next();
  kalvento::testing::Await(reported);
  EXPECT_EQ(f.h.cmd, kCmdSYNACK);
  EXPECT_EQ(f.h.sid, 5u);
  EXPECT_TRUE(f.body.empty());
  Sync();
}

TEST_F(AnyTLSSession, ClientFirstWritesFollowTheScheme) {
  // The first write carries SETTINGS (76 bytes), SYN (7) and a PSH of 5.
  struct Case {
    const char* scheme;
    std::vector<std::size_t> later;  // frame sizes written after the first
    std::vector<std::size_t> records;
  } cases[] = {
      // 60 then the rest; a frame of exactly its size; too little room for
      // a padding frame; the stop reached.
      {"stop=4\n1=60-60\n2=20-20,c,30-30\n3=9-9", {17, 9, 10}, {60, 35, 17, 9, 10}},
      // Padding frames fill a record and stand alone after a check mark's
      // absence; a size bigger than the rest gets a padding frame.
      {"stop=3\n1=200-200\n2=17-17,20-20", {17, 11}, {200, 17, 27, 11}},
      {"stop=3\n1=80-80\n2=5-5,30-30", {17}, {80, 15, 5, 30}},
      // No list for the packet: one write.
      {"stop=5\n3=50-50", {17, 17}, {95, 17, 50}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scheme);
    SetUp();
    ASSERT_TRUE(UpdatePaddingScheme(c.scheme, *slot));
    StartClient();
    auto drained = Go(ex, [f = far]() -> Task<Bytes> {
      Bytes all, b(65536);
      for (;;) {
        auto r = co_await f->Read(b);
        all.insert(all.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(r.n));
        if (r.err) co_return all;
      }
    });
    auto s = RunOn(ex, [this]() -> Task<Result<StreamPtr>> { co_return co_await sess->OpenStream(); });
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)->ID(), 1u);
    RunOn(ex, [s = *s, later = c.later]() -> Task<void> {
      EXPECT_FALSE((co_await s->Write(AsBytes("12345"))).err);
      for (auto n : later) EXPECT_FALSE((co_await s->Write(Bytes(n - 7, 'x'))).err);
    });
    EXPECT_EQ(rec->Sizes(), c.records);
    auto frames = ParseFrames([&] {
      Bytes all;
      for (const auto& w : rec->Writes()) all.insert(all.end(), w.begin(), w.end());
      return all;
    }());
    ASSERT_GE(frames.size(), 3u);
    EXPECT_EQ(frames[0].h.cmd, kCmdSettings);
    const auto settings = StringMapFromBytes(frames[0].text());
    EXPECT_EQ(settings.at("v"), "2");
    EXPECT_EQ(settings.at("client"), "nabiro/1.10.0");
    EXPECT_EQ(settings.at("padding-md5"), slot->load()->Md5());
    EXPECT_EQ(frames[1].h.cmd, kCmdSYN);
    EXPECT_EQ(frames[2].h.cmd, kCmdPSH);
    EXPECT_EQ(frames[2].text(), "12345");
    (void)sess->Close();
    kalvento::testing::Await(drained);
    TearDown();
    sess.reset();
  }
}

TEST_F(AnyTLSSession, ClientDefaultSchemeFirstRecord) {
  StartClient();
  auto drained = Go(ex, [f = far]() -> Task<void> {
    Bytes b(65536);
    while (!(co_await f->Read(b)).err) {
    }
  });
  auto s = RunOn(ex, [this]() -> Task<Result<StreamPtr>> { co_return co_await sess->OpenStream(); });
  ASSERT_TRUE(s);
  RunOn(ex, [s = *s]() -> Task<void> { (void)co_await s->Write(AsBytes("12345")); });
  const auto sizes = rec->Sizes();
  ASSERT_EQ(sizes.size(), 1u);
  // 100 to 399 drawn; below 103 there is no room for a padding frame.
  if (sizes[0] != 95) {
    EXPECT_GE(sizes[0], 103u);
    EXPECT_LE(sizes[0], 399u);
    EXPECT_EQ(ParseFrames(rec->Writes()[0]).back().h.cmd, kCmdWaste);
  }
  (void)sess->Close();
  kalvento::testing::Await(drained);
}

// A client session with its first stream open and its first write gone.
class AnyTLSClientSession : public AnyTLSSession {
 protected:
  void SetUp() override {
    AnyTLSSession::SetUp();
    ASSERT_TRUE(UpdatePaddingScheme("stop=0", *slot));
    StartClient();
    // Buffered until the first PSH.
    stream = *RunOn(ex, [this]() -> Task<Result<StreamPtr>> { co_return co_await sess->OpenStream(); });
    // SETTINGS, SYN and the first PSH. The pipe hands each write over only
    // when it is read, so writes run beside the reads.
    auto w = Go(ex, [s = stream]() -> Task<void> { (void)co_await s->Write(AsBytes("dst")); });
    EXPECT_EQ(Next().h.cmd, kCmdSettings);
    EXPECT_EQ(Next().h.cmd, kCmdSYN);
    EXPECT_EQ(Next().text(), "dst");
    kalvento::testing::Await(w);
  }
  // A new stream, its SYN read off the wire.
  StreamPtr Open() {
    auto s = Go(ex, [this]() -> Task<Result<StreamPtr>> { co_return co_await sess->OpenStream(); });
    last_syn = Next();
    EXPECT_EQ(last_syn.h.cmd, kCmdSYN);
    auto got = kalvento::testing::Await(s);
    EXPECT_TRUE(got);
    return got ? *got : nullptr;
  }
  RawFrame last_syn;
  net::IoResult ReadStream(const StreamPtr& s, std::string* out) {
    return RunOn(ex, [s, out]() -> Task<net::IoResult> {
      Bytes b(100);
      auto r = co_await s->Read(b);
      out->assign(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(r.n));
      co_return r;
    });
  }
  StreamPtr stream;
};

TEST_F(AnyTLSClientSession, ServerSettingsVersion) {
  struct Case {
    const char* text;
    int version;
  } cases[] = {{"v=1", 1}, {"v=258", 2}, {"v=2\r", 2}, {"x=3", 2}};
  for (const auto& c : cases) {
    Send(Frame(kCmdServerSettings, 0, c.text));
    Send(Frame(kCmdHeartRequest, 1));
    EXPECT_EQ(Next().h.cmd, kCmdHeartResponse);
    EXPECT_EQ(sess->PeerVersion(), c.version) << c.text;
  }
}

TEST_F(AnyTLSClientSession, ReuseCheck) {
  // Version 1: the second stream arms nothing.
  Send(Frame(kCmdServerSettings, 0, "v=1"));
  Sync();
  auto second = Open();
  EXPECT_EQ(second->ID(), 2u);
  EXPECT_FALSE(sess->SynAckPending());
  // Version 2: a SYNACK ends the check ...
  Send(Frame(kCmdServerSettings, 0, "v=2"));
  Sync();
  auto third = Open();
  EXPECT_TRUE(sess->SynAckPending());
  EXPECT_EQ(last_syn.h.sid, 3u);
  Send(Frame(kCmdSYNACK, 3));
  EXPECT_TRUE(Eventually([&] { return !sess->SynAckPending(); }));
  // ... and none in time closes the session.
  auto fourth = Open();
  EXPECT_EQ(last_syn.h.sid, 4u);
  EXPECT_TRUE(Eventually([&] { return sess->IsClosed(); }));
  std::string got;
  EXPECT_TRUE(ReadStream(fourth, &got).err.is(kClosed));
}

TEST_F(AnyTLSClientSession, SynAckWithTextFailsTheStream) {
  Send(Frame(kCmdSYNACK, 1, "nope"));
  std::string got;
  auto r = ReadStream(stream, &got);
  EXPECT_EQ(r.err.text(), "remote: nope");
  auto w = RunOn(ex, [s = stream]() -> Task<net::IoResult> { co_return co_await s->Write(AsBytes("x")); });
  EXPECT_EQ(w.err.text(), "remote: nope");
  EXPECT_EQ(Next().h.cmd, kCmdFIN);  // our close of it
  EXPECT_FALSE(sess->IsClosed());
}

TEST_F(AnyTLSClientSession, PeerFinAfterData) {
  Send(Frame(kCmdPSH, 1, "abc"));  // returns once the stream has read it
  // Delivery is synchronous: the send above waits for this read.
  std::string got;
  auto r = ReadStream(stream, &got);
  EXPECT_EQ(got, "abc");
  Send(Frame(kCmdFIN, 1));
  r = ReadStream(stream, &got);
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(r.err.is(kClosed));
}

// Frames in the order they came, each read by a reader on another thread
// with buffers smaller and larger than a frame; the FIN after them is seen
// only once every byte before it was read.
TEST_F(AnyTLSClientSession, FramesOfSeveralStreamsArriveWholeAndInOrder) {
  const std::size_t sizes[] = {300, 4096, 40000, 70000};  // read buffer per stream
  std::vector<StreamPtr> all{stream};
  for (int i = 1; i < 4; ++i) all.push_back(Open());
  std::vector<kalvento::testing::TaskFuture<std::pair<std::string, Error>>> readers;
  for (std::size_t i = 0; i < all.size(); ++i) readers.push_back(ReadToEnd(pool.at(1), all[i], sizes[i]));
  const auto t = MakeTraffic(all, 24, 1);
  Send(t.wire);
  ExpectReadWhole(readers, t);
}

// A waiting reader with room takes the frames that follow in the same read;
// a full buffer ends the read and the rest waits for the next one.
TEST_F(AnyTLSClientSession, WaitingReaderTakesFollowingFramesInOneRead) {
  auto first = Go(ex, [s = stream]() -> Task<std::string> {
    Bytes b(10);
    auto r = co_await s->Read(b);
    co_return std::string(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(r.n));
  });
  // Queued behind the reader on the session's thread: it waits by then. The
  // heartbeat's answer lets the loop run through the preloaded frames.
  Bytes frames;
  for (const char* t : {"ab", "cd", "efgh", "ijklmn"}) {
    const auto f = Frame(kCmdPSH, 1, t);
    frames.insert(frames.end(), f.begin(), f.end());
  }
  preload->Preload(frames);
  Sync();
  EXPECT_EQ(kalvento::testing::Await(first), "abcdefghij");
  std::string got;
  EXPECT_TRUE(!ReadStream(stream, &got).err);
  EXPECT_EQ(got, "klmn");
  Sync();
}

// The loop waits on a frame nobody reads: closing the stream from another
// thread, or the session, lets it go on; later frames for it are dropped.
TEST_F(AnyTLSClientSession, CloseWhileTheLoopWaits) {
  auto other = Open();
  Send(Frame(kCmdPSH, 1, "never read"));
  // The heartbeat waits behind the unread frame.
  auto synced = Go(pool.at(1), [this]() -> Task<void> {
    EXPECT_TRUE(co_await WriteAll(*far, Frame(kCmdHeartRequest, 9)));
  });
  EXPECT_EQ(synced.wait_for(50ms), std::future_status::timeout);
  std::thread([s = stream] { EXPECT_TRUE(s->Close()); }).join();
  kalvento::testing::Await(synced);
  auto f = Next();
  if (f.h.cmd == kCmdFIN) {
    EXPECT_EQ(f.h.sid, 1u);
    f = Next();
    EXPECT_EQ(f.h.cmd, kCmdHeartResponse);
  } else {
    EXPECT_EQ(f.h.cmd, kCmdHeartResponse);
    EXPECT_EQ(Next().h.cmd, kCmdFIN);
  }
  std::string got;
  EXPECT_TRUE(ReadStream(stream, &got).err.is(net::deadline::kClosedPipe));
  Send(Frame(kCmdPSH, 1, "dropped"));
  Send(Frame(kCmdPSH, other->ID(), "x"));
  EXPECT_TRUE(!ReadStream(other, &got).err);
  EXPECT_EQ(got, "x");
  // Again for the other stream, with the session closed under the loop.
  Send(Frame(kCmdPSH, other->ID(), "never read"));
  std::thread([s = sess] { EXPECT_TRUE(s->Close()); }).join();
  EXPECT_TRUE(ReadStream(other, &got).err.is(kClosed));
}

// A read that waits ends when its deadline passes, whether set before it
// began or from another thread meanwhile; cleared, reads wait and get data.
TEST_F(AnyTLSClientSession, ReadDeadlinesEndWaitingReads) {
  std::string got;
  ASSERT_TRUE(stream->SetReadDeadline(net::Clock::now() + 30ms));
  auto r = ReadStream(stream, &got);
  EXPECT_TRUE(r.err.is(kTimeout)) << r.err.text();
  EXPECT_TRUE(ReadStream(stream, &got).err.is(kTimeout));  // still passed
  ASSERT_TRUE(stream->SetReadDeadline(net::kNoDeadline));
  auto waiting = Go(pool.at(1), [s = stream]() -> Task<net::IoResult> {
    Bytes b(10);
    co_return co_await s->Read(b);
  });
  EXPECT_EQ(waiting.wait_for(30ms), std::future_status::timeout);
  std::thread([s = stream] { EXPECT_TRUE(s->SetReadDeadline(net::Clock::now() - 1s)); }).join();
  EXPECT_TRUE(kalvento::testing::Await(waiting).err.is(kTimeout));
  // Moved ahead while a read waits: the read waits for data.
  ASSERT_TRUE(stream->SetReadDeadline(net::Clock::now() + 1h));
  auto later = Go(pool.at(1), [s = stream]() -> Task<std::string> {
    Bytes b(10);
    auto r = co_await s->Read(b);
    co_return std::string(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(r.n));
  });
  ASSERT_TRUE(stream->SetReadDeadline(net::kNoDeadline));
  EXPECT_EQ(later.wait_for(60ms), std::future_status::timeout);
  Send(Frame(kCmdPSH, 1, "late"));
  EXPECT_EQ(kalvento::testing::Await(later), "late");
  EXPECT_TRUE(stream->Close());
  EXPECT_TRUE(stream->SetReadDeadline(net::kNoDeadline).error().is(net::deadline::kClosedPipe));
}

// A cancelled read takes nothing more, and what it held when cancelled (a
// result a time-out drops) goes to the next read, ahead of later frames.
TEST_F(AnyTLSClientSession, CancelledReadsLoseNothing) {
  for (const bool holding : {false, true}) {
    SCOPED_TRACE(holding);
    auto cancel = std::make_shared<boost::asio::cancellation_signal>();
    auto buf = std::make_shared<Bytes>(10);
    std::promise<net::IoResult> done;
    boost::asio::co_spawn(ex, [s = stream, buf]() -> Task<net::IoResult> { co_return co_await s->Read(*buf); },
                          boost::asio::bind_cancellation_slot(cancel->slot(), [&done](std::exception_ptr, net::IoResult r) {
                            done.set_value(std::move(r));
                          }));
    auto emit = [cancel] { cancel->emit(boost::asio::cancellation_type::terminal); };
    std::string want = "xyz";
    if (holding) {
      // Queued behind the reader's start: it waits by then, so both frames go
      // into it. The loop may still be on its way to its next read (the last
      // round's read let it go on), and takes them there or after the
      // heartbeat. The cancellation comes on the session's thread, once both
      // frames are in the waiting read and before that read is woken.
      RunOn(ex, []() -> Task<void> { co_return; });
      Bytes frames = Frame(kCmdPSH, 1, "ab");
      const auto cd = Frame(kCmdPSH, 1, "cd");
      frames.insert(frames.end(), cd.begin(), cd.end());
      preload->Preload(frames, emit);
      Sync();
      want = "abcd" + want;
    } else {
      // On the reader's thread, behind its start: it waits by then.
      boost::asio::post(ex, emit);
    }
    auto f = done.get_future();
    const auto r = kalvento::testing::Await(f);
    EXPECT_EQ(r.n, 0u);
    EXPECT_TRUE(r.err.is(kCanceled)) << r.err.text();
    Send(Frame(kCmdPSH, 1, "xyz"));
    std::string all, got;
    while (all.size() < want.size() && !ReadStream(stream, &got).err) all += got;
    EXPECT_EQ(all, want);
  }
}

TEST_F(AnyTLSClientSession, DeadlinesCloseAndLargeWrites) {
  // A passed write deadline sends nothing.
  (void)stream->SetWriteDeadline(net::Clock::now() - 1s);
  auto w = RunOn(ex, [s = stream]() -> Task<net::IoResult> { co_return co_await s->Write(AsBytes("x")); });
  EXPECT_TRUE(w.err.is(kTimeout));
  (void)stream->SetWriteDeadline(net::kNoDeadline);
  // More than a frame holds goes out as the rest and full frames, in one
  // write on the connection.
  struct Case {
    std::size_t size;
    std::vector<std::size_t> frames;
  } cases[] = {{65535, {65535}},
               {65536, {1, 65535}},
               {70000, {4465, 65535}},
               {3 * 65535 + 1, {1, 65535, 65535, 65535}}};
  for (const auto& c : cases) {
    Bytes big(c.size);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 13);
    const auto writes = rec->Sizes().size();
    auto writing = Go(ex, [s = stream, &big]() -> Task<net::IoResult> { co_return co_await s->Write(big); });
    Bytes joined;
    std::vector<std::size_t> sizes;
    for (std::size_t i = 0; i < c.frames.size(); ++i) {
      auto f = Next();
      EXPECT_EQ(f.h.cmd, kCmdPSH);
      EXPECT_EQ(f.h.sid, 1u);
      sizes.push_back(f.body.size());
      joined.insert(joined.end(), f.body.begin(), f.body.end());
    }
    EXPECT_EQ(sizes, c.frames) << c.size;
    EXPECT_EQ(joined, big) << c.size;
    EXPECT_EQ(kalvento::testing::Await(writing).n, big.size());
    const auto after = rec->Sizes();
    ASSERT_EQ(after.size(), writes + 1) << c.size;
    EXPECT_EQ(after.back(), c.size + c.frames.size() * kHeaderSize);
  }
  // Close: FIN once; the second close gives the first one's error.
  EXPECT_TRUE(stream->Close());
  EXPECT_TRUE(stream->Close().error().is(net::deadline::kClosedPipe));
  const auto fin = Next();
  EXPECT_EQ(fin.h.cmd, kCmdFIN);
  EXPECT_EQ(fin.h.sid, 1u);
  std::string got;
  EXPECT_TRUE(ReadStream(stream, &got).err.is(net::deadline::kClosedPipe));
  // A read deadline in the past ends a read at once.
  auto other = Open();
  (void)other->SetReadDeadline(net::Clock::now() - 1s);
  EXPECT_TRUE(ReadStream(other, &got).err.is(kTimeout));
  EXPECT_TRUE(sess->Close());
  EXPECT_TRUE(sess->Close().error().is(net::deadline::kClosedPipe));
  auto after = RunOn(ex, [this]() -> Task<Result<StreamPtr>> { co_return co_await sess->OpenStream(); });
  EXPECT_TRUE(!after && after.error().is(net::deadline::kClosedPipe));
}

TEST_F(AnyTLSClientSession, ServerPushesItsScheme) {
  kalvento::testing::LogCapture logs;
  const std::string scheme = "stop=2\n1=10-10";
  Send(Frame(kCmdUpdatePaddingScheme, 0, scheme));
  Sync();
  EXPECT_EQ(slot->load()->RawScheme(), scheme);
  EXPECT_EQ(logs.Count("[Update padding succeed] " + Md5Hex(scheme)), 1);
  // Too large for a frame: kept out.
  const std::string bad = "stop=2\n1=70000-70000";
  Send(Frame(kCmdUpdatePaddingScheme, 0, bad));
  Sync();
  EXPECT_EQ(slot->load()->RawScheme(), scheme);
  EXPECT_EQ(logs.Count("[Update padding failed] " + Md5Hex(bad)), 1);
  // An alert ends the session.
  Send(Frame(kCmdAlert, 0, "go away"));
  EXPECT_TRUE(Eventually([&] { return sess->IsClosed(); }));
  EXPECT_EQ(logs.Count("[Alert from server] go away"), 1);
}

// A client session over TLS on loopback TCP: a frame's data goes from the
// records on hand straight into a waiting reader's buffer, and a read of the
// connection waits for the rest. The far end writes frames cut at odd
// places, with pauses, so frames end mid-record and records mid-frame.
class AnyTLSSessionOverTls : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    auto tcp = kalvento::testing::MakeTcpPair(ex);
    // The client through OpenSSL or through our own engine, which cannot
    // hand over what it has received: the loop reads it all then.
    std::tie(near, far) = tls::testing::TlsOver(ex, tcp.client, tcp.server, GetParam());
    ASSERT_TRUE(near && far);
    ASSERT_TRUE(UpdatePaddingScheme("stop=0", *slot));
    sess = std::make_shared<Session>(near, slot, SessionOptions{.is_client = true});
    RunOn(ex, [s = sess]() -> Task<void> { co_await s->Run(); });
  }
  void TearDown() override {
    if (sess) (void)sess->Close();
    if (far) (void)far->Close();
  }
  // A new stream, its SYN (with the settings before the first) read off the wire.
  StreamPtr Open() {
    auto s = *RunOn(ex, [this]() -> Task<Result<StreamPtr>> { co_return co_await sess->OpenStream(); });
    // The first stream's frames wait for its first data.
    RunOn(ex, [s]() -> Task<void> { EXPECT_FALSE((co_await s->Write(AsBytes("dst"))).err); });
    for (;;) {
      auto f = RunOn(ex, [this]() -> Task<Result<RawFrame>> { co_return co_await ReadFrame(*far); });
      EXPECT_TRUE(f);
      if (!f || (f->h.cmd == kCmdPSH && f->h.sid == s->ID())) break;
    }
    return s;
  }
  // Writes wire in pieces of the given sizes in turn, pausing after each
  // piece that ends short of a frame's end.
  void Send(const Bytes& wire, std::vector<std::size_t> pieces) {
    RunOn(pool.at(1), [this, &wire, pieces]() -> Task<void> {
      std::size_t at = 0;
      for (std::size_t i = 0; at < wire.size(); ++i) {
        const std::size_t n = std::min(pieces[i % pieces.size()], wire.size() - at);
        EXPECT_TRUE(co_await WriteAll(*far, std::span(wire).subspan(at, n)));
        at += n;
        if (i % 3 == 1) {
          boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 2ms);
          (void)co_await t.async_wait(kAwaitTuple);
        }
      }
    });
  }

  IoPool pool{2};
  Executor ex = pool.at(0);
  std::shared_ptr<PaddingSlot> slot = std::make_shared<PaddingSlot>(DefaultPaddingFactory());
  net::ConnPtr near, far;
  SessionPtr sess;
};

TEST_P(AnyTLSSessionOverTls, FramesOfSeveralStreamsArriveWholeAndInOrder) {
  const std::size_t sizes[] = {1, 300, 16384, 40000, 70000};  // read buffer per stream
  std::vector<StreamPtr> all;
  for (std::size_t i = 0; i < std::size(sizes); ++i) all.push_back(Open());
  // Readers on the session's thread and on another.
  std::vector<kalvento::testing::TaskFuture<std::pair<std::string, Error>>> readers;
  for (std::size_t i = 0; i < all.size(); ++i) readers.push_back(ReadToEnd(i % 2 ? ex : pool.at(1), all[i], sizes[i]));
  const auto t = MakeTraffic(all, 12, 2);
  const auto before = near->Hooks().BytesRead();
  Send(t.wire, {3, 50000, 16390, 7, 100000, 20000});
  ExpectReadWhole(readers, t);
  // What the loop took without a read of the connection is counted as its
  // reads are.
  EXPECT_EQ(near->Hooks().BytesRead() - before, static_cast<std::int64_t>(t.wire.size()));
}

// A reader on the session's thread whose buffer a frame fills is resumed by
// the receive loop itself, which then goes on with the rest of the frame;
// one that holds a whole frame with room left is woken before the loop
// waits. Whatever the reader does then (reads again, closes its stream or
// the whole session), the loop finds the stream as the reader left it, and
// a stream beside it gets its frame.
TEST_P(AnyTLSSessionOverTls, AReaderResumedByTheLoopMayCloseUnderIt) {
  enum class Then { kReadOn, kCloseStream, kCloseSession };
  const std::string body = [] {
    std::string b(60000, 'a');
    for (std::size_t i = 0; i < b.size(); i += 101) b[i] = static_cast<char>('0' + i % 10);
    return b;
  }();
  struct Row {
    std::size_t buffer;
    std::size_t first_read;  // what the reader's first read gets
  };
  // A buffer the frame fills, and one it leaves room in.
  for (const Row row : {Row{16384, 16384}, Row{200000, body.size()}}) {
    for (const Then then : {Then::kReadOn, Then::kCloseStream, Then::kCloseSession}) {
      SCOPED_TRACE(::testing::Message() << row.buffer << " " << static_cast<int>(then));
      // A session of its own for each row.
      TearDown();
      SetUp();
      auto a = Open(), b = Open();
      auto first = std::make_shared<std::promise<void>>();
      auto first_done = first->get_future();
      auto read_a = Go(ex, [a, then, s = sess, first, size = row.buffer]() -> Task<std::pair<std::string, Error>> {
        std::string out;
        Bytes buf(size);
        for (bool told = false;; told = true) {
          auto r = co_await a->Read(buf);
          out.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n));
          if (!told) first->set_value();
          if (r.err) co_return std::pair{out, r.err};
          if (then == Then::kCloseStream) (void)a->Close();
          if (then == Then::kCloseSession) (void)s->Close();
        }
      });
      auto read_b = ReadToEnd(pool.at(1), b, 1000);
      // a's reader waits by the time its records come.
      std::this_thread::sleep_for(20ms);
      const Bytes frame_a = Frame(kCmdPSH, a->ID(), body);
      RunOn(pool.at(1), [&]() -> Task<void> { EXPECT_TRUE(co_await WriteAll(*far, frame_a)); });
      // The rest once the reader has had a's frame, or as much of it as
      // fills its buffer, and has done what it does then.
      ASSERT_EQ(first_done.wait_for(10s), std::future_status::ready);
      Bytes rest;
      for (const auto& f : {Frame(kCmdPSH, b->ID(), "beside"), Frame(kCmdFIN, a->ID()), Frame(kCmdFIN, b->ID())})
        rest.insert(rest.end(), f.begin(), f.end());
      RunOn(pool.at(1), [&]() -> Task<void> {
        const bool sent = static_cast<bool>(co_await WriteAll(*far, rest));
        // A closed session may have closed the connection already.
        if (then != Then::kCloseSession) {
          EXPECT_TRUE(sent);
        }
      });
      auto [got_a, err_a] = kalvento::testing::Await(read_a);
      auto [got_b, err_b] = kalvento::testing::Await(read_b);
      switch (then) {
        case Then::kReadOn:
          EXPECT_TRUE(got_a == body) << got_a.size();
          EXPECT_TRUE(err_a.is(kClosed)) << err_a.text();
          EXPECT_EQ(got_b, "beside");
          break;
        case Then::kCloseStream:
          // Its first read's bytes, and nothing of the frame's rest.
          EXPECT_TRUE(got_a == body.substr(0, row.first_read)) << got_a.size();
          EXPECT_TRUE(err_a.is(net::deadline::kClosedPipe)) << err_a.text();
          EXPECT_EQ(got_b, "beside");
          EXPECT_TRUE(err_b.is(kClosed)) << err_b.text();
          break;
        case Then::kCloseSession:
          EXPECT_TRUE(got_a == body.substr(0, row.first_read)) << got_a.size();
          EXPECT_TRUE(err_a) << got_a.size();
          EXPECT_TRUE(err_b) << got_b;
          EXPECT_TRUE(sess->IsClosed());
          break;
      }
    }
  }
}

// A reader that took a frame and has room left is woken before the loop
// waits on another stream's frame that nobody reads yet: it is not held
// until that one is read.
TEST_P(AnyTLSSessionOverTls, AReaderWithRoomLeftIsNotHeldBehindAnUnreadFrame) {
  auto a = Open(), b = Open();
  for (const std::size_t earlier : {std::size_t{0}, std::size_t{20000}}) {
    SCOPED_TRACE(earlier);
    // With an earlier large read, the loop waits for b's reader rather than
    // holding b's frame on offer.
    if (earlier > 0) {
      auto big = Go(pool.at(1), [b, earlier]() -> Task<std::size_t> {
        Bytes buf(earlier);
        std::size_t got = 0;
        while (got < earlier) {
          auto r = co_await b->Read(std::span(buf).subspan(got));
          if (r.err) break;
          got += r.n;
        }
        co_return got;
      });
      Bytes wire = Frame(kCmdPSH, b->ID(), std::string(earlier, 'e'));
      RunOn(pool.at(1), [&]() -> Task<void> { EXPECT_TRUE(co_await WriteAll(*far, wire)); });
      EXPECT_EQ(kalvento::testing::Await(big), earlier);
    }
    auto read_a = Go(ex, [a]() -> Task<std::string> {
      Bytes buf(100);
      auto r = co_await a->Read(buf);
      co_return std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n));
    });
    std::this_thread::sleep_for(20ms);
    Bytes wire = Frame(kCmdPSH, a->ID(), "hello");
    const auto unread = Frame(kCmdPSH, b->ID(), "unread for now");
    wire.insert(wire.end(), unread.begin(), unread.end());
    RunOn(pool.at(1), [&]() -> Task<void> { EXPECT_TRUE(co_await WriteAll(*far, wire)); });
    ASSERT_EQ(read_a.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(read_a.get(), "hello");
    auto read_b = RunOn(pool.at(1), [b]() -> Task<std::string> {
      Bytes buf(100);
      auto r = co_await b->Read(buf);
      co_return std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n));
    });
    EXPECT_EQ(read_b, "unread for now");
  }
}

// A reader holds a part of a frame whose rest has not come: its deadline,
// or a cancellation, gives back what it holds or keeps it for the next
// read, and the rest of the frame follows in order.
TEST_P(AnyTLSSessionOverTls, ReadsEndedMidFrameLoseNothing) {
  auto s = Open();
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel);
    std::string body(30000, 'x');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
    const auto f = Frame(kCmdPSH, s->ID(), body);
    auto buf = std::make_shared<Bytes>(65536);
    auto signal = std::make_shared<boost::asio::cancellation_signal>();
    std::promise<net::IoResult> done;
    if (!cancel) {
      ASSERT_TRUE(s->SetReadDeadline(net::Clock::now() + 300ms));
    }
    boost::asio::co_spawn(pool.at(1), [s, buf]() -> Task<net::IoResult> { co_return co_await s->Read(*buf); },
                          boost::asio::bind_cancellation_slot(signal->slot(), [&done](std::exception_ptr, net::IoResult r) {
                            done.set_value(std::move(r));
                          }));
    // Behind the reader's start on its thread: it waits by then.
    std::promise<void> started;
    boost::asio::post(pool.at(1), [&started] { started.set_value(); });
    started.get_future().wait();
    Send(Bytes(f.begin(), f.begin() + 20000), {20000});
    // The loop has put what came in the waiting read and waits for the rest.
    std::this_thread::sleep_for(50ms);
    if (cancel) boost::asio::post(pool.at(1), [signal] { signal->emit(boost::asio::cancellation_type::terminal); });
    auto fut = done.get_future();
    const auto r = kalvento::testing::Await(fut);
    std::string all;
    if (cancel) {
      EXPECT_EQ(r.n, 0u);
      EXPECT_TRUE(r.err.is(kCanceled)) << r.err.text();
    } else {
      // The deadline gives what the read holds.
      EXPECT_TRUE(!r.err) << r.err.text();
      all.assign(buf->begin(), buf->begin() + static_cast<std::ptrdiff_t>(r.n));
      ASSERT_TRUE(s->SetReadDeadline(net::kNoDeadline));
    }
    Send(Bytes(f.begin() + 20000, f.end()), {65536});
    while (all.size() < body.size()) {
      auto got = RunOn(pool.at(1), [s]() -> Task<std::pair<std::string, Error>> {
        Bytes b(7000);
        auto r = co_await s->Read(b);
        co_return std::pair{std::string(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(r.n)), r.err};
      });
      if (got.second) {
        ADD_FAILURE() << got.second.text();
        break;
      }
      all += got.first;
    }
    EXPECT_TRUE(all == body) << all.size();
  }
}

// A frame for a stream whose reads are large waits in the connection for
// the next read; closing the stream from another thread lets the loop go
// on, and the frames behind it reach their streams.
TEST_P(AnyTLSSessionOverTls, CloseWhileTheLoopWaitsForAReader) {
  auto s = Open();
  auto other = Open();
  auto read = [](StreamPtr c) {
    return [c]() -> Task<std::string> {
      Bytes b(65536);
      auto r = co_await c->Read(b);
      co_return std::string(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(r.n));
    };
  };
  auto first = Go(pool.at(1), read(s));
  Send(Frame(kCmdPSH, s->ID(), "a"), {65536});
  EXPECT_EQ(kalvento::testing::Await(first), "a");
  Bytes wire = Frame(kCmdPSH, s->ID(), "never read");
  const auto x = Frame(kCmdPSH, other->ID(), "x");
  wire.insert(wire.end(), x.begin(), x.end());
  Send(wire, {65536});
  auto behind = Go(pool.at(1), read(other));
  EXPECT_EQ(behind.wait_for(50ms), std::future_status::timeout);
  std::thread([s] { EXPECT_TRUE(s->Close()); }).join();
  EXPECT_EQ(kalvento::testing::Await(behind), "x");
}

// Past the padding walk a stream's write goes to TLS as headers and the
// caller's bytes: the same frames as ever, the short rest first.
TEST_P(AnyTLSSessionOverTls, LargeWritesLeaveAsTheRestAndFullFrames) {
  auto s = Open();
  struct Case {
    std::size_t size;
    std::vector<std::size_t> frames;
  } cases[] = {{1, {1}}, {65535, {65535}}, {65536, {1, 65535}}, {150000, {18930, 65535, 65535}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    Bytes data(c.size);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + i / 300);
    auto w = RunOn(pool.at(1), [&]() -> Task<net::IoResult> { co_return co_await s->Write(data); });
    EXPECT_FALSE(w.err) << w.err.text();
    EXPECT_EQ(w.n, c.size);
    const auto [sizes, got] = ReadDataFrames(ex, *far, s->ID(), c.size);
    EXPECT_EQ(sizes, c.frames);
    EXPECT_TRUE(got == data);
  }
}

// A server's first read takes bytes past the preamble, and a layer over the
// TLS connection gives those first, while the connection may hold records
// received behind them: the loop reads through that layer while it holds
// bytes and takes the connection's records straight after, in order,
// wherever the cut falls (mid-header, mid-body, at a frame's end).
TEST_P(AnyTLSSessionOverTls, ServerReadsBytesReadAheadThenTheConnection) {
  (void)sess->Close();
  const std::vector<std::uint32_t> ids{1, 2, 3};
  const std::size_t sizes[] = {300, 16384, 70000};  // read buffer per stream
  Bytes wire = Frame(kCmdSettings, 0, "v=2\nclient=t\npadding-md5=" + slot->load()->Md5());
  const std::size_t settings = wire.size();
  for (const auto id : ids) {
    const auto f = Frame(kCmdSYN, id);
    wire.insert(wire.end(), f.begin(), f.end());
  }
  const std::size_t first_data = wire.size();
  const auto t = MakeTraffic(ids, 6, 2);
  wire.insert(wire.end(), t.wire.begin(), t.wire.end());
  for (const std::size_t cut : {std::size_t{3}, settings, first_data + 4, first_data + 20000, wire.size() - 5}) {
    SCOPED_TRACE(cut);
    auto tcp = kalvento::testing::MakeTcpPair(ex);
    std::tie(near, far) = tls::testing::TlsOver(ex, tcp.client, tcp.server, GetParam());
    ASSERT_TRUE(near && far);
    // Everything sent, and the first read finds more than it takes.
    auto sending = Go(pool.at(1), [this, &wire]() -> Task<void> { EXPECT_TRUE(co_await WriteAll(*far, wire)); });
    std::this_thread::sleep_for(20ms);
    Bytes first(cut);
    ASSERT_TRUE(RunOn(ex, [this, &first]() -> Task<Status> { co_return co_await ReadFull(*near, first); }));
    auto conn = net::NewCachedConn(near, first);
    std::mutex mu;
    std::map<std::uint32_t, std::pair<std::string, Error>> got;
    sess = std::make_shared<Session>(conn, slot, kServer, [&](StreamPtr s) -> Task<void> {
      std::string out;
      Bytes b(sizes[(s->ID() - 1) % std::size(sizes)]);
      for (;;) {
        auto r = co_await s->Read(b);
        out.append(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(r.n));
        if (!r.err) continue;
        std::lock_guard lk(mu);
        got[s->ID()] = {std::move(out), r.err};
        co_return;
      }
    });
    auto run = Go(ex, [s = sess]() -> Task<void> { co_await s->Run(); }, "server session");
    kalvento::testing::Await(sending);
    EXPECT_TRUE(Eventually([&] {
      std::lock_guard lk(mu);
      return got.size() == ids.size();
    }));
    {
      std::lock_guard lk(mu);
      for (std::size_t i = 0; i < ids.size(); ++i) {
        const auto& [text, err] = got[ids[i]];
        EXPECT_EQ(text.size(), t.want[i].size()) << i;
        EXPECT_TRUE(text == t.want[i]) << i;
        EXPECT_TRUE(err.is(kClosed)) << i << ": " << err.text();
      }
    }
    (void)sess->Close();
    (void)far->Close();
    kalvento::testing::Await(run);
  }
}

// Records that begin with a frame's header and go on with its data (as our
// writer cuts a stream's frames) have the rest opened into the reader of
// the last data frame's stream; whatever else such a record holds (another
// stream's data, more frames, a FIN) goes back and reaches its place. Every
// stream reads whole and in order, small buffers too, and every byte counts
// once.
TEST_P(AnyTLSSessionOverTls, RecordsBeginningWithAHeaderReachTheirStreamsWhole) {
  std::vector<StreamPtr> all;
  for (int i = 0; i < 3; ++i) all.push_back(Open());
  const std::size_t sizes[] = {65536, 65536, 300};
  std::vector<kalvento::testing::TaskFuture<std::pair<std::string, Error>>> readers;
  for (std::size_t i = 0; i < all.size(); ++i) readers.push_back(ReadToEnd(i == 1 ? pool.at(1) : ex, all[i], sizes[i]));
  // Frames: stream, length, and whether the next frame shares its write
  // (one write of the far end is one record up to a record's size).
  struct F {
    std::size_t stream, len;
    bool joined = false;
  };
  const F frames[] = {
      {0, 16377}, {0, 16377}, {0, 65529}, {1, 100},   {0, 65529},       {1, 16377},      {1, 16377},
      {2, 50},    {0, 5, true}, {1, 9, true}, {0, 7}, {2, 16377},       {0, 40000},      {0, 1},
      {1, 65535}, {0, 65529}, {0, 65529},   {1, 20, true}, {1, 30000}, {0, 16000, true}, {2, 300},
  };
  Traffic t;
  t.want.resize(all.size());
  std::vector<std::size_t> pieces;
  bool join = false;
  int n = 0;
  for (const auto& f : frames) {
    std::string body(f.len, static_cast<char>('a' + f.stream));
    for (std::size_t at = 0; at < f.len; at += 997) body[at] = static_cast<char>('0' + n % 10);
    ++n;
    t.want[f.stream] += body;
    const auto w = Frame(kCmdPSH, all[f.stream]->ID(), body);
    t.wire.insert(t.wire.end(), w.begin(), w.end());
    if (join) pieces.back() += w.size();
    else pieces.push_back(w.size());
    join = f.joined;
  }
  for (const auto& s : all) {
    const auto w = Frame(kCmdFIN, s->ID());
    t.wire.insert(t.wire.end(), w.begin(), w.end());
    pieces.push_back(w.size());
  }
  const auto before = near->Hooks().BytesRead();
  Send(t.wire, pieces);
  ExpectReadWhole(readers, t);
  EXPECT_EQ(near->Hooks().BytesRead() - before, static_cast<std::int64_t>(t.wire.size()));
}

// A buffer with room in front for the header leaves as one frame with its
// header there: after a data frame of the same stream, a 64 KiB chunk less
// the header fills four whole records. One of another stream, or without
// the room, has its header in a record of its own; a longer write is the
// short rest and full frames as ever.
TEST_P(AnyTLSSessionOverTls, ABufferWithRoomInFrontLeavesAsOneFrameInWholeRecords) {
  auto tcp = kalvento::testing::MakeTcpPair(ex);
  auto wire = std::make_shared<RecordingConn>(tcp.client);
  auto [mine, theirs] = tls::testing::TlsOver(ex, wire, tcp.server, GetParam());
  ASSERT_TRUE(mine && theirs);
  auto own = std::make_shared<Session>(mine, slot, SessionOptions{.is_client = true});
  RunOn(ex, [own]() -> Task<void> { co_await own->Run(); });
  auto open = [&] {
    auto s = *RunOn(ex, [&]() -> Task<Result<StreamPtr>> { co_return co_await own->OpenStream(); });
    RunOn(ex, [s]() -> Task<void> { EXPECT_FALSE((co_await s->Write(AsBytes("dst"))).err); });
    for (;;) {
      auto f = RunOn(ex, [&]() -> Task<Result<RawFrame>> { co_return co_await ReadFrame(*theirs); });
      EXPECT_TRUE(f);
      if (!f || (f->h.cmd == kCmdPSH && f->h.sid == s->ID())) break;
    }
    return s;
  };
  auto a = open(), b = open();
  struct Case {
    const char* name;
    int stream;
    std::size_t size, room;
    bool as_buffer;
    std::vector<std::size_t> frames, records;
  } cases[] = {
      {"after another stream's frame", 0, 65529, 7, true, {65529}, {7, 16384, 16384, 16384, 16377}},
      {"after its own frame", 0, 65529, 7, true, {65529}, {16384, 16384, 16384, 16384}},
      {"a small one", 0, 100, 7, true, {100}, {107}},
      {"more room than the header", 0, 40000, 64, true, {40000}, {16384, 16384, 7239}},
      {"no room in front", 0, 65529, 0, true, {65529}, {7, 16384, 16384, 16384, 16377}},
      {"a plain write", 0, 65529, 7, false, {65529}, {7, 16384, 16384, 16384, 16377}},
      {"more than a frame", 0, 65536, 7, true, {1, 65535}, {15, 16384, 16384, 16384, 16383}},
      {"the other stream", 1, 65529, 7, true, {65529}, {7, 16384, 16384, 16384, 16377}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto s = c.stream == 0 ? a : b;
    auto made = buf::Buffer::Make(c.room + c.size);
    ASSERT_TRUE(made);
    auto chunk = std::move(*made);
    chunk.Resize(c.room, c.size);
    for (std::size_t i = 0; i < c.size; ++i) chunk.data()[i] = static_cast<std::uint8_t>(i * 7 + i / 300);
    const Bytes data(chunk.Bytes().begin(), chunk.Bytes().end());
    const std::size_t mark = wire->Writes().size();
    RunOn(pool.at(1), [&]() -> Task<void> {
      if (c.as_buffer) {
        EXPECT_TRUE(co_await s->WriteBuffer(std::move(chunk)));
      } else {
        EXPECT_FALSE((co_await s->Write(data)).err);
      }
    });
    const auto [frames, got] = ReadDataFrames(ex, *theirs, s->ID(), c.size);
    EXPECT_EQ(frames, c.frames);
    EXPECT_TRUE(got == data);
    // The records on the wire: a header of five bytes, the content, its
    // type and the tag.
    Bytes sent;
    const auto writes = wire->Writes();
    for (std::size_t i = mark; i < writes.size(); ++i) sent.insert(sent.end(), writes[i].begin(), writes[i].end());
    std::vector<std::size_t> records;
    for (std::size_t at = 0; at + 5 <= sent.size();) {
      const std::size_t len = std::size_t{sent[at + 3]} << 8 | sent[at + 4];
      records.push_back(len - 17);
      at += 5 + len;
    }
    EXPECT_EQ(records, c.records);
  }
  (void)own->Close();
  (void)theirs->Close();
}

INSTANTIATE_TEST_SUITE_P(Engines, AnyTLSSessionOverTls, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "OwnEngine" : "OpenSSL"; });

}  // namespace
}  // namespace drovane::transport::anytls
