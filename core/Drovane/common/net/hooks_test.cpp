// The hooks of a connection: what the socket connection runs for observers
// (counters, first write, close, chain, owner), reached through any layer;
// the same set for stream and packet connections.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/async/io_pool.h"
#include "common/buf/buf.h"
#include "common/net/conn.h"
#include "common/net/testutil.h"
#include "common/net/socket.h"
#include "testing/loopback.h"

namespace drovane::net {
namespace {

using namespace std::chrono_literals;
using kalvento::testing::Bytes;
using kalvento::testing::ReadN;
using kalvento::testing::RunOn;
using kalvento::testing::WriteAll;

// A layer that changes no byte and adds nothing: its hooks are those of the
// connection beneath.
class Layer final : public net::testing::PassConn {
 public:
  using PassConn::PassConn;
  ConnPtr Upstream() const override { return inner_; }
};

// Records what it is told, with the chain seen at each call.
class Recorder final : public ByteObserver {
 public:
  void Read(const ConnHooks& h, std::int64_t n) override {
    read += n;
    last_hop = h.Chains().Last();
  }
  void Written(const ConnHooks&, std::int64_t n) override { written += n; }
  std::int64_t read = 0, written = 0;
  std::string last_hop;
};

class HooksTest : public ::testing::Test {
 protected:
  void SetUp() override { pr = kalvento::testing::MakeTcpPair(ex); }

  IoPool pool{2};
  Executor ex = pool.at(0);
  kalvento::testing::TcpPair pr;
};

TEST_F(HooksTest, LayersShareTheSocketConnectionsHooks) {
  auto outer = std::make_shared<Layer>(std::make_shared<Layer>(pr.client));
  EXPECT_EQ(&outer->Hooks(), &pr.client->Hooks());
  outer->Hooks().AppendToChains("node", "");
  outer->Hooks().AppendToChains("group", "prov");
  EXPECT_EQ(pr.client->Chains(), (Chain{"node", "group"}));
  EXPECT_EQ(outer->ProviderChains(), (Chain{"", "prov"}));
  EXPECT_EQ(outer->Chains().String(), "group[node]");
}

// Every kind of call counts once, whatever layer it came through; the
// observers see the same counts, on the connection's executor.
TEST_F(HooksTest, CountersAndObserversSeeEveryCallOnce) {
  auto outer = std::make_shared<Layer>(pr.client);
  auto rec = std::make_shared<Recorder>();
  outer->Hooks().AppendToChains("node", "");
  outer->Hooks().AddObserver(rec);
  RunOn(ex, [&]() -> Task<int> {
    co_await WriteAll(outer, "abc");
    auto w = buf::Buffer::New(16);
    (void)w.WriteString("defg");
    EXPECT_TRUE(co_await outer->WriteBuffer(std::move(w)));
    EXPECT_EQ(co_await ReadN(pr.server, 7), "abcdefg");
    co_await WriteAll(pr.server, "123456789");
    (void)pr.server->CloseWrite();
    // ReadBuffer counts only what it added to a buffer that held bytes.
    auto b = buf::Buffer::New(64);
    b.Extend(3);
    while (co_await outer->ReadBuffer(b)) {
    }
    EXPECT_EQ(b.Len(), 12u);
    std::uint8_t one[4];
    auto r = co_await pr.client->Read(one);
    EXPECT_TRUE(r.err.is(kEOF));  // the end counts nothing
    co_return 0;
  });
  EXPECT_EQ(pr.client->Hooks().BytesWritten(), 7);
  EXPECT_EQ(pr.client->Hooks().BytesRead(), 9);
  EXPECT_EQ(rec->written, 7);
  EXPECT_EQ(rec->read, 9);
  EXPECT_EQ(rec->last_hop, "node");
  // The other end has hooks of its own.
  EXPECT_EQ(pr.server->Hooks().BytesRead(), 7);
  EXPECT_EQ(pr.server->Hooks().BytesWritten(), 9);
}

// ---- first write ----

TEST_F(HooksTest, FirstWriteIsReportedOnceBeforeItsResultReturns) {
  struct Case {
    const char* name;
    bool buffer;  // WriteBuffer rather than Write
  };
  for (const Case c : {Case{"write", false}, Case{"write buffer", true}}) {
    SCOPED_TRACE(c.name);
    auto p = kalvento::testing::MakeTcpPair(ex);
    auto outer = std::make_shared<Layer>(p.client);
    std::vector<Error> calls;
    outer->Hooks().OnFirstWrite([&](Error e) { calls.push_back(e); });
    RunOn(ex, [&]() -> Task<int> {
      if (c.buffer) {
        auto b = buf::Buffer::New(16);
        (void)b.WriteString("one");
        EXPECT_TRUE(co_await outer->WriteBuffer(std::move(b)));
      } else {
        EXPECT_FALSE((co_await outer->Write(Bytes("one"))).err);
      }
      EXPECT_EQ(calls.size(), 1u);  // before the result came back
      co_await WriteAll(outer, "two");
      EXPECT_EQ(co_await ReadN(p.server, 6), "onetwo");
      co_return 0;
    });
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_FALSE(calls[0]);
  }
}

TEST_F(HooksTest, FailedFirstWriteIsStillTheFirst) {
  std::vector<Error> calls;
  pr.client->Hooks().OnFirstWrite([&](Error e) { calls.push_back(e); });
  RunOn(ex, [&]() -> Task<int> {
    EXPECT_TRUE(pr.client->SetWriteDeadline(Clock::now() - 1s));
    auto r = co_await pr.client->Write(Bytes("lost"));
    EXPECT_TRUE(r.err.is(kTimeout));
    EXPECT_TRUE(pr.client->SetWriteDeadline(kNoDeadline));
    EXPECT_FALSE((co_await pr.client->Write(Bytes("kept"))).err);
    co_return 0;
  });
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].is(kTimeout));
  EXPECT_EQ(pr.client->Hooks().BytesWritten(), 4);
}

TEST_F(HooksTest, NeverWrittenNeverReports) {
  int calls = 0;
  pr.client->Hooks().OnFirstWrite([&](Error) { ++calls; });
  auto got = RunOn(ex, [&]() -> Task<std::string> {
    co_await WriteAll(pr.server, "in");
    co_return co_await ReadN(pr.client, 2);
  });
  EXPECT_EQ(got, "in");
  EXPECT_TRUE(pr.client->Close());
  EXPECT_EQ(calls, 0);
}

// ---- close ----

TEST_F(HooksTest, CloseRunsTheCallbacksOnceInOrderThroughAnyLayer) {
  auto outer = std::make_shared<Layer>(pr.client);
  std::vector<int> runs;
  bool open_when_run = false;
  outer->Hooks().OnClose([&] {
    runs.push_back(1);
    // Run before the socket closes.
    open_when_run = static_cast<bool>(pr.client->SetDeadline(kNoDeadline));
  });
  pr.client->Hooks().OnClose([&] { runs.push_back(2); });
  EXPECT_FALSE(outer->Hooks().Closed());
  EXPECT_TRUE(outer->Close());
  EXPECT_TRUE(pr.client->Close());
  EXPECT_EQ(runs, (std::vector<int>{1, 2}));
  EXPECT_TRUE(open_when_run);
  EXPECT_TRUE(outer->Hooks().Closed());
  // Added after the close: runs at once.
  pr.client->Hooks().OnClose([&] { runs.push_back(3); });
  EXPECT_EQ(runs, (std::vector<int>{1, 2, 3}));
}

// The socket closes when its connection is dropped unclosed; the close
// callbacks run then, and the owners it kept are let go.
TEST_F(HooksTest, DroppedConnectionRunsCloseAndReleasesOwners) {
  int runs = 0;
  auto owner = std::make_shared<int>(7);
  std::weak_ptr<int> watch = owner;
  pr.client->Hooks().KeepAlive(std::move(owner));
  pr.client->Hooks().OnClose([&] { ++runs; });
  std::weak_ptr<TcpConn> weak = pr.client;
  EXPECT_FALSE(watch.expired());
  pr.client.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(watch.expired());
}

TEST_F(HooksTest, ConcurrentClosesWaitForTheCallbacks) {
  std::atomic<int> runs{0};
  std::atomic<bool> finished{false};
  pr.client->Hooks().OnClose([&] {
    ++runs;
    std::this_thread::sleep_for(30ms);
    finished = true;
  });
  std::vector<std::thread> threads;
  std::atomic<int> early{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      (void)pr.client->Close();
      if (!finished.load()) ++early;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(early.load(), 0);
}

// A connection that hands its role to one it made later (a dial that waits
// for the first payload) passes on everything attached so far.
TEST_F(HooksTest, TakeFromMovesObserversCallbacksAndChain) {
  ConnHooks early;
  auto rec = std::make_shared<Recorder>();
  int closes = 0;
  std::vector<Error> firsts;
  early.AddObserver(rec);
  early.OnClose([&] { ++closes; });
  early.OnFirstWrite([&](Error e) { firsts.push_back(e); });
  early.AppendToChains("node", "prov");
  early.SetDialedHost("server.example");
  early.KeepAlive(std::make_shared<int>(1));
  early.CountRead(2);

  auto& h = pr.client->Hooks();
  h.TakeFrom(early);
  EXPECT_EQ(h.BytesRead(), 2);
  EXPECT_EQ(early.BytesRead(), 0);
  EXPECT_EQ(h.Chains(), (Chain{"node"}));
  EXPECT_EQ(h.ProviderChains(), (Chain{"prov"}));
  EXPECT_EQ(h.DialedHost(), "server.example");
  RunOn(ex, [&]() -> Task<int> {
    co_await WriteAll(pr.client, "xy");
    co_return 0;
  });
  EXPECT_EQ(rec->written, 2);
  ASSERT_EQ(firsts.size(), 1u);
  EXPECT_FALSE(firsts[0]);
  early.RunClose();
  EXPECT_EQ(closes, 0);  // no longer the old set's
  EXPECT_TRUE(pr.client->Close());
  EXPECT_EQ(closes, 1);
}

// ---- packet connections ----

// A packet layer that changes no byte: its hooks are those beneath.
class PacketLayer final : public PacketConn {
 public:
  explicit PacketLayer(PacketConnPtr c) : c_(std::move(c)) {}
  Executor executor() const override { return c_->executor(); }
  Task<PacketResult> ReadFrom(std::span<std::uint8_t> p) override { return c_->ReadFrom(p); }
  Task<IoResult> WriteTo(std::span<const std::uint8_t> p, AddrPtr addr) override {
    return c_->WriteTo(p, std::move(addr));
  }
  Status Close() override { return c_->Close(); }
  AddrPtr LocalAddr() const override { return c_->LocalAddr(); }
  Status SetReadDeadline(Deadline t) override { return c_->SetReadDeadline(t); }
  Status SetWriteDeadline(Deadline t) override { return c_->SetWriteDeadline(t); }
  PacketConnPtr Upstream() const override { return c_; }

 private:
  PacketConnPtr c_;
};

class PacketHooksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto* u : {&a, &b}) {
      auto r = ListenUdp(ex, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
      ASSERT_TRUE(r) << r.error().text();
      *u = *r;
    }
  }

  IoPool pool{2};
  Executor ex = pool.at(0);
  std::shared_ptr<UdpConn> a, b;
};

// Each datagram counts once, by its payload, through any layer; a failed
// write counts nothing but is still the first write.
TEST_F(PacketHooksTest, CountersFirstWriteAndChainThroughLayers) {
  auto outer = std::make_shared<PacketLayer>(std::make_shared<PacketLayer>(a));
  EXPECT_EQ(&outer->Hooks(), &a->Hooks());
  auto rec = std::make_shared<Recorder>();
  std::vector<Error> firsts;
  outer->Hooks().AppendToChains("node", "");
  outer->Hooks().AppendToChains("group", "prov");
  outer->Hooks().AddObserver(rec);
  outer->Hooks().OnFirstWrite([&](Error e) { firsts.push_back(e); });
  EXPECT_EQ(a->Chains(), (Chain{"node", "group"}));
  EXPECT_EQ(outer->ProviderChains(), (Chain{"", "prov"}));
  RunOn(ex, [&]() -> Task<int> {
    EXPECT_TRUE(outer->SetWriteDeadline(Clock::now() - 1s));
    EXPECT_TRUE((co_await outer->WriteTo(Bytes("lost"), b->LocalAddr())).err.is(kTimeout));
    EXPECT_TRUE(outer->SetWriteDeadline(kNoDeadline));
    for (const std::string_view m : {"abc", "", "defgh"}) {
      EXPECT_FALSE((co_await outer->WriteTo(Bytes(m), b->LocalAddr())).err);
    }
    std::uint8_t buf[64];
    for (int i = 0; i < 3; ++i) EXPECT_FALSE((co_await b->ReadFrom(buf)).err);
    for (const std::string_view m : {"123456789", "xy"}) {
      (void)co_await b->WriteTo(Bytes(m), a->LocalAddr());
      EXPECT_FALSE((co_await outer->ReadFrom(buf)).err);
    }
    // A datagram cut to the reader's room counts what the reader got.
    (void)co_await b->WriteTo(Bytes("0123456789"), a->LocalAddr());
    EXPECT_EQ((co_await outer->ReadFrom(std::span<std::uint8_t>(buf, 4))).n, 4u);
    co_return 0;
  });
  ASSERT_EQ(firsts.size(), 1u);
  EXPECT_TRUE(firsts[0].is(kTimeout));
  EXPECT_EQ(a->Hooks().BytesWritten(), 8);
  EXPECT_EQ(a->Hooks().BytesRead(), 15);
  EXPECT_EQ(rec->written, 8);
  EXPECT_EQ(rec->read, 15);
  EXPECT_EQ(rec->last_hop, "node");
  EXPECT_EQ(b->Hooks().BytesRead(), 8);
  EXPECT_EQ(b->Hooks().BytesWritten(), 21);
}

// The close callbacks run once, in order, before the socket closes, however
// often and through whichever layer the connection is closed; a connection
// dropped unclosed runs them and lets its owners go.
TEST_F(PacketHooksTest, CloseRunsOnceAndDropRunsItToo) {
  auto outer = std::make_shared<PacketLayer>(a);
  std::vector<int> runs;
  bool open_when_run = false;
  outer->Hooks().OnClose([&] {
    runs.push_back(1);
    open_when_run = static_cast<bool>(a->SetDeadline(kNoDeadline));
  });
  a->Hooks().OnClose([&] { runs.push_back(2); });
  EXPECT_TRUE(outer->Close());
  EXPECT_TRUE(a->Close());
  EXPECT_TRUE(outer->Close());
  EXPECT_EQ(runs, (std::vector<int>{1, 2}));
  EXPECT_TRUE(open_when_run);
  EXPECT_TRUE(outer->Hooks().Closed());

  int dropped_runs = 0;
  auto owner = std::make_shared<int>(7);
  std::weak_ptr<int> watch = owner;
  b->Hooks().KeepAlive(std::move(owner));
  b->Hooks().OnClose([&] { ++dropped_runs; });
  auto layer = std::make_shared<PacketLayer>(b);
  b.reset();
  EXPECT_EQ(dropped_runs, 0);  // the layer still holds the socket
  EXPECT_FALSE(watch.expired());
  layer.reset();
  EXPECT_EQ(dropped_runs, 1);
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace drovane::net
