#include "common/callback/callback.h"

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/async/io_pool.h"
#include "testing/loopback.h"

namespace drovane::callback {
namespace {

using namespace std::chrono_literals;
using kalvento::testing::Bytes;
using kalvento::testing::ReadN;
using kalvento::testing::RunOn;
using kalvento::testing::WriteAll;

// An adapter that only has a name and a provider.
class NamedAdapter final : public constant::ProxyAdapter {
 public:
  NamedAdapter(std::string name, std::string provider) : name_(std::move(name)) { info_.ProviderName = provider; }
  std::string Addr() const override { return {}; }
  Status Close() override { return {}; }
  Task<Result<constant::ConnPtr>> DialContext(Context::Ptr, std::shared_ptr<constant::Metadata>) override {
    co_return Fail(kNotSupported);
  }
  bool IsL3Protocol(const constant::Metadata&) const override { return false; }
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context::Ptr, std::shared_ptr<constant::Metadata>) override {
    co_return Fail(kNotSupported);
  }
  Result<std::string> MarshalJSON() const override { return std::string("{}"); }
  std::string Name() const override { return name_; }
  constant::ProxyInfo ProxyInfo() const override { return info_; }
  bool SupportUDP() const override { return false; }
  bool SupportUOT() const override { return false; }
  constant::AdapterType Type() const override { return constant::AdapterType::Direct; }
  std::shared_ptr<constant::Proxy> Unwrap(const constant::Metadata&, bool) override { return nullptr; }

 private:
  std::string name_;
  constant::ProxyInfo info_;
};

// Chain bookkeeping shared by the test connections.
struct ChainBook {
  constant::Chain chains{"node"}, providers{""};
  void Append(const constant::ProxyAdapter& a) {
    chains.push_back(a.Name());
    providers.push_back(a.ProxyInfo().ProviderName);
  }
};

// An outbound stream over a loopback TCP socket; counts its closes.
class TcpOutbound final : public constant::Conn {
 public:
  explicit TcpOutbound(std::shared_ptr<net::TcpConn> c) : c_(std::move(c)) {}
  Executor executor() const override { return c_->executor(); }
  Task<net::IoResult> Read(std::span<std::uint8_t> p) override { return c_->Read(p); }
  Task<net::IoResult> Write(std::span<const std::uint8_t> p) override { return c_->Write(p); }
  Status Close() override {
    ++closes;
    return c_->Close();
  }
  net::AddrPtr LocalAddr() const override { return c_->LocalAddr(); }
  net::AddrPtr RemoteAddr() const override { return c_->RemoteAddr(); }
  Status SetReadDeadline(net::Deadline t) override { return c_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return c_->SetWriteDeadline(t); }
  void AppendToChains(const constant::ProxyAdapter& a) override { ch.Append(a); }
  constant::Chain Chains() const override { return ch.chains; }
  constant::Chain ProviderChains() const override { return ch.providers; }
  std::string RemoteDestination() const override { return "127.0.0.1"; }

  std::atomic<int> closes{0};
  ChainBook ch;

 private:
  std::shared_ptr<net::TcpConn> c_;
};

// An outbound packet connection over a loopback UDP socket.
class UdpOutbound final : public constant::PacketConn {
 public:
  explicit UdpOutbound(std::shared_ptr<net::UdpConn> u) : u_(std::move(u)) {}
  Executor executor() const override { return u_->executor(); }
  Task<net::PacketResult> ReadFrom(std::span<std::uint8_t> p) override { return u_->ReadFrom(p); }
  Task<net::IoResult> WriteTo(std::span<const std::uint8_t> p, net::AddrPtr a) override { return u_->WriteTo(p, a); }
  Task<net::packet::WaitReadResult> WaitReadFrom() override {
    auto b = buf::Buffer::NewPacket();
    auto r = co_await u_->ReadFrom(b.FreeBytes());
    if (r.err) co_return net::packet::WaitReadResult{{}, nullptr, r.err};
    b.Extend(r.n);
    co_return net::packet::WaitReadResult{std::move(b), r.addr, {}};
  }
  Task<Status> ResolveUDP(Context::Ptr, std::shared_ptr<constant::Metadata>) override {
    ++resolves;
    co_return Status{};
  }
  Status Close() override {
    ++closes;
    return u_->Close();
  }
  net::AddrPtr LocalAddr() const override { return u_->LocalAddr(); }
  Status SetReadDeadline(net::Deadline t) override { return u_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return u_->SetWriteDeadline(t); }
  void AppendToChains(const constant::ProxyAdapter& a) override { ch.Append(a); }
  constant::Chain Chains() const override { return ch.chains; }
  constant::Chain ProviderChains() const override { return ch.providers; }
  std::string RemoteDestination() const override { return "udp-peer"; }

  std::atomic<int> closes{0};
  std::atomic<int> resolves{0};
  ChainBook ch;

 private:
  std::shared_ptr<net::UdpConn> u_;
};

std::shared_ptr<net::UdpConn> LoopbackUdp(const Executor& ex) {
  auto u = net::ListenUdp(ex, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  EXPECT_TRUE(u);
  return u ? *u : nullptr;
}

class CallbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pr = kalvento::testing::MakeTcpPair(ex);
    out = std::make_shared<TcpOutbound>(pr.client);
  }

  IoPool pool{2};
  Executor ex = pool.at(0);
  kalvento::testing::TcpPair pr;
  std::shared_ptr<TcpOutbound> out;
};

// ---- first write ----

TEST_F(CallbackTest, FirstWriteIsReportedOnceWithItsOutcome) {
  std::vector<Error> calls;
  auto c = NewFirstWriteCallBackConn(out, [&](Error e) { calls.push_back(e); });
  EXPECT_FALSE(c->WriterReplaceable());
  EXPECT_TRUE(c->ReaderReplaceable());
  EXPECT_EQ(net::InnermostWriter(c), c);
  RunOn(ex, [&]() -> Task<int> {
    auto r = co_await c->Write(Bytes("one"));
    // The callback ran before the result came back.
    EXPECT_EQ(calls.size(), 1u);
    EXPECT_FALSE(r.err);
    co_await WriteAll(c, "two");
    EXPECT_EQ(co_await ReadN(pr.server, 6), "onetwo");
    co_return 0;
  });
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(calls[0]);
  EXPECT_TRUE(c->WriterReplaceable());
  EXPECT_EQ(net::InnermostWriter(c), out);
}

TEST_F(CallbackTest, FailedFirstWriteIsStillTheFirst) {
  std::vector<Error> calls;
  auto c = NewFirstWriteCallBackConn(out, [&](Error e) { calls.push_back(e); });
  RunOn(ex, [&]() -> Task<int> {
    EXPECT_TRUE(c->SetWriteDeadline(net::Clock::now() - 1s));
    auto r = co_await c->Write(Bytes("lost"));
    EXPECT_TRUE(r.err.is(kTimeout));
    EXPECT_TRUE(c->SetWriteDeadline(net::kNoDeadline));
    auto ok = co_await c->Write(Bytes("kept"));
    EXPECT_FALSE(ok.err);
    co_return 0;
  });
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].is(kTimeout));
}

TEST_F(CallbackTest, WriteBufferCountsAsTheFirstWrite) {
  std::vector<Error> calls;
  auto c = NewFirstWriteCallBackConn(out, [&](Error e) { calls.push_back(e); });
  auto got = RunOn(ex, [&]() -> Task<std::string> {
    auto b = buf::Buffer::New(16);
    (void)b.WriteString("buffered");
    EXPECT_TRUE(co_await c->WriteBuffer(std::move(b)));
    co_await WriteAll(c, "!");
    co_return co_await ReadN(pr.server, 9);
  });
  EXPECT_EQ(got, "buffered!");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(calls[0]);
}

TEST_F(CallbackTest, NeverWrittenNeverCalls) {
  int calls = 0;
  {
    auto c = NewFirstWriteCallBackConn(out, [&](Error) { ++calls; });
    auto got = RunOn(ex, [&]() -> Task<std::string> {
      co_await WriteAll(pr.server, "in");
      co_return co_await ReadN(c, 2);
    });
    EXPECT_EQ(got, "in");
    EXPECT_TRUE(c->Close());
  }
  EXPECT_EQ(calls, 0);
}

TEST_F(CallbackTest, ChainsAndAddressesAreForwarded) {
  auto c = NewFirstWriteCallBackConn(out, nullptr);
  NamedAdapter group("group", "prov");
  c->AppendToChains(group);
  EXPECT_EQ(c->Chains(), (constant::Chain{"node", "group"}));
  EXPECT_EQ(c->ProviderChains(), (constant::Chain{"", "prov"}));
  EXPECT_EQ(c->RemoteDestination(), "127.0.0.1");
  EXPECT_EQ(c->LocalAddr(), pr.client->LocalAddr());
  EXPECT_EQ(c->RemoteAddr(), pr.client->RemoteAddr());
  EXPECT_EQ(c->Upstream(), out);
  // A callback that is absent is simply not called.
  RunOn(ex, [&]() -> Task<int> {
    co_await WriteAll(c, "x");
    co_return 0;
  });
}

// ---- close ----

TEST_F(CallbackTest, CloseRunsTheFunctionOnceBeforeClosingAndEveryCloseReachesTheConnection) {
  int runs = 0;
  int closes_seen = -1;
  auto c = NewCloseCallbackConn(out, [&] {
    ++runs;
    closes_seen = out->closes.load();
  });
  EXPECT_TRUE(c->ReaderReplaceable());
  EXPECT_TRUE(c->WriterReplaceable());
  EXPECT_EQ(c->Upstream(), out);
  EXPECT_TRUE(c->Close());
  EXPECT_TRUE(c->Close());
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(closes_seen, 0);
  EXPECT_EQ(out->closes.load(), 2);
}

TEST_F(CallbackTest, UnclosedWrapperNeverRunsTheFunction) {
  int runs = 0;
  {
    auto c = NewCloseCallbackConn(out, [&] { ++runs; });
    NamedAdapter g("g", "");
    c->AppendToChains(g);
    EXPECT_EQ(out->ch.chains, (constant::Chain{"node", "g"}));
    auto got = RunOn(ex, [&]() -> Task<std::string> {
      co_await WriteAll(c, "ping");
      co_return co_await ReadN(pr.server, 4);
    });
    EXPECT_EQ(got, "ping");
  }
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(out->closes.load(), 0);
}

TEST_F(CallbackTest, ConcurrentClosesWaitForTheFunction) {
  std::atomic<int> runs{0};
  std::atomic<bool> finished{false};
  auto c = NewCloseCallbackConn(out, [&] {
    ++runs;
    std::this_thread::sleep_for(30ms);
    finished = true;
  });
  std::vector<std::thread> threads;
  std::atomic<int> early{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      (void)c->Close();
      if (!finished.load()) ++early;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(early.load(), 0);
  EXPECT_EQ(out->closes.load(), 4);
}

TEST_F(CallbackTest, ClosePacketConnRunsOnceAndForwards) {
  auto a = LoopbackUdp(ex);
  auto peer = LoopbackUdp(ex);
  ASSERT_TRUE(a && peer);
  auto inner = std::make_shared<UdpOutbound>(a);
  int runs = 0;
  auto pc = NewCloseCallbackPacketConn(inner, [&] { ++runs; });
  EXPECT_EQ(pc->Upstream(), inner);
  EXPECT_TRUE(pc->ReaderReplaceable());
  EXPECT_TRUE(pc->WriterReplaceable());
  EXPECT_EQ(pc->LocalAddr(), a->LocalAddr());
  EXPECT_EQ(pc->RemoteDestination(), "udp-peer");
  NamedAdapter g("g", "p");
  pc->AppendToChains(g);
  EXPECT_EQ(pc->Chains(), (constant::Chain{"node", "g"}));
  EXPECT_EQ(pc->ProviderChains(), (constant::Chain{"", "p"}));
  auto got = RunOn(ex, [&]() -> Task<std::string> {
    EXPECT_TRUE(co_await pc->ResolveUDP(Context::Background(), std::make_shared<constant::Metadata>()));
    auto w = co_await pc->WriteTo(Bytes("out"), peer->LocalAddr());
    EXPECT_FALSE(w.err);
    std::uint8_t b[16];
    auto in = co_await peer->ReadFrom(b);
    std::string s(reinterpret_cast<char*>(b), in.n);
    (void)co_await peer->WriteTo(Bytes("back1"), a->LocalAddr());
    (void)co_await peer->WriteTo(Bytes("back2"), a->LocalAddr());
    auto r = co_await pc->ReadFrom(b);
    s += "," + std::string(reinterpret_cast<char*>(b), r.n);
    auto wr = co_await pc->WaitReadFrom();
    s += "," + std::string(wr.data.String());
    co_return s;
  });
  EXPECT_EQ(got, "out,back1,back2");
  EXPECT_EQ(inner->resolves.load(), 1);
  EXPECT_EQ(runs, 0);
  EXPECT_TRUE(pc->Close());
  EXPECT_TRUE(pc->Close());
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(inner->closes.load(), 2);
}

}  // namespace
}  // namespace drovane::callback
