/*
 * Tests the close-callback wrapper over real loopback UDP sockets. UdpOutbound is the inner
 * connection and counts its Close and ResolveUDP calls, while a second socket plays the remote
 * peer. The test wraps the inner connection, checks the plain getters and the chain lists, sends
 * datagrams both ways on the pool's executor, and closes twice at the end. The order matters: the
 * callback counter is checked for zero after the traffic and before the first Close.
 */
#include "common/callback/callback.h"

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/async/io_pool.h"
#include "testing/loopback.h"

namespace drovane::callback {
namespace {

using namespace std::chrono_literals;
using kalvento::testing::Bytes;
using kalvento::testing::RunOn;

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
  // Both lists start with one entry, so a test can tell appending from replacing: adding adapter
  // "g" of provider "p" gives {"node", "g"} and {"", "p"}.
  constant::Chain chains{"node"}, providers{""};
  void Append(const constant::ProxyAdapter& a) {
    chains.push_back(a.Name());
    providers.push_back(a.ProxyInfo().ProviderName);
  }
};

// An outbound packet connection over a loopback UDP socket.
class UdpOutbound final : public constant::PacketConn {
 public:
  explicit UdpOutbound(std::shared_ptr<net::UdpConn> u) : u_(std::move(u)) {}
  Executor executor() const override { return u_->executor(); }
  Task<net::PacketResult> ReadFrom(std::span<std::uint8_t> p) override { return u_->ReadFrom(p); }
  Task<net::IoResult> WriteTo(std::span<const std::uint8_t> p, net::AddrPtr a) override { return u_->WriteTo(p, a); }
  // Receives into the free room of a fresh packet buffer; the bytes belong to its data only after
  // Extend(r.n). On error the result carries no data and a null address.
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

  // Public and atomic because the test reads the counters from its own thread, while ResolveUDP is
  // awaited in a coroutine on a pool executor.
  std::atomic<int> closes{0};
  std::atomic<int> resolves{0};
  ChainBook ch;

 private:
  std::shared_ptr<net::UdpConn> u_;
};

// Port 0 lets the system pick a free port, so parallel runs don't collide. A failed bind records a
// test failure but returns null instead of stopping, so the caller must check the pointer.
std::shared_ptr<net::UdpConn> LoopbackUdp(const Executor& ex) {
  auto u = net::ListenUdp(ex, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  EXPECT_TRUE(u);
  return u ? *u : nullptr;
}

// Stream connections take these callbacks as hooks (common/net/hooks_test.cpp).
class CallbackTest : public ::testing::Test {
 protected:
  IoPool pool{2};
  // Taken from pool, so it has to stay declared after it: members are initialised in declaration
  // order.
  Executor ex = pool.at(0);
};

TEST_F(CallbackTest, ClosePacketConnRunsOnceAndForwards) {
  auto a = LoopbackUdp(ex);
  auto peer = LoopbackUdp(ex);
  ASSERT_TRUE(a && peer);
  // Kept under its concrete type, since the counters can't be reached through the wrapper.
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
  // The peer sends both replies before either is read. UDP keeps datagram boundaries, so ReadFrom
  // takes "back1" and WaitReadFrom takes "back2", which covers both read paths in one pass. The
  // array b is reused, so its bytes are copied into s before the next read.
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
  // Reads, writes and ResolveUDP must not trigger the callback.
  EXPECT_EQ(runs, 0);
  EXPECT_TRUE(pc->Close());
  EXPECT_TRUE(pc->Close());
  // Two Close calls give one callback run but two closes of the inner connection.
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(inner->closes.load(), 2);
}

}  // namespace
}  // namespace drovane::callback
