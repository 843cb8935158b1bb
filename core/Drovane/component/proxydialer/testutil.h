#pragma once

// A proxy of the engine as tests see it: it records the metadata it was
// asked to dial and opens plain loopback sockets for packet connections.
// Test support only.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/buf/buf.h"
#include "common/net/socket.h"
#include "constant/adapters.h"
#include "testing/fake_proxy.h"

namespace drovane::proxydialer::testing {

// A stream connection that carries nothing; identity (and, as an innermost
// connection, running its close hooks) is all tests need.
class FakeConn final : public constant::Conn {
 public:
  explicit FakeConn(Executor ex) : ex_(std::move(ex)) {}
  Executor executor() const override { return ex_; }
  Task<net::IoResult> Read(std::span<std::uint8_t>) override { co_return net::IoResult{0, kEOF}; }
  Task<net::IoResult> Write(std::span<const std::uint8_t> p) override { co_return net::IoResult{p.size(), {}}; }
  Status Close() override {
    hooks_.RunClose();
    return {};
  }
  net::AddrPtr LocalAddr() const override { return nullptr; }
  net::AddrPtr RemoteAddr() const override { return nullptr; }
  Status SetReadDeadline(net::Deadline) override { return {}; }
  Status SetWriteDeadline(net::Deadline) override { return {}; }

 private:
  Executor ex_;
};

// A packet connection over a real UDP socket, counting what it sends. Host
// names resolve from a fixed table.
class FakePacketConn final : public constant::PacketConn {
 public:
  FakePacketConn(std::shared_ptr<net::UdpConn> inner, std::shared_ptr<std::atomic<int>> sent,
                 std::map<std::string, netip::Addr> hosts = {})
      : inner_(std::move(inner)), sent_(std::move(sent)), hosts_(std::move(hosts)) {}
  Executor executor() const override { return inner_->executor(); }
  Task<net::PacketResult> ReadFrom(std::span<std::uint8_t> p) override { return inner_->ReadFrom(p); }
  Task<net::IoResult> WriteTo(std::span<const std::uint8_t> p, net::AddrPtr addr) override {
    sent_->fetch_add(1);
    return inner_->WriteTo(p, std::move(addr));
  }
  Status Close() override { return inner_->Close(); }
  net::AddrPtr LocalAddr() const override { return inner_->LocalAddr(); }
  Status SetReadDeadline(net::Deadline t) override { return inner_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return inner_->SetWriteDeadline(t); }
  Task<net::packet::WaitReadResult> WaitReadFrom() override {
    co_return net::packet::WaitReadResult{buf::Buffer(), nullptr, kNotSupported};
  }
  std::shared_ptr<net::PacketConn> Upstream() const override { return inner_; }
  Task<Status> ResolveUDP(Context::Ptr, std::shared_ptr<constant::Metadata> m) override {
    if (m->DstIP.IsValid()) co_return Status{};
    auto it = hosts_.find(m->Host);
    if (it == hosts_.end()) co_return Fail(Errorf("can't resolve ip: {}", m->Host));
    m->DstIP = it->second;
    co_return Status{};
  }

 private:
  std::shared_ptr<net::UdpConn> inner_;
  std::shared_ptr<std::atomic<int>> sent_;
  std::map<std::string, netip::Addr> hosts_;
};

class FakeProxy final : public kalvento::testing::FakeProxyBase {
 public:
  explicit FakeProxy(std::string name) : name_(std::move(name)) {}

  // Set before use: the error DialContext and ListenPacketContext return.
  Error fail;
  // Datagrams sent through packet connections of this proxy.
  std::shared_ptr<std::atomic<int>> sent = std::make_shared<std::atomic<int>>(0);
  // Set before use: the names its packet connections resolve.
  std::map<std::string, netip::Addr> hosts;

  std::vector<constant::Metadata> Dialed() const {
    std::lock_guard lk(mu_);
    return dialed_;
  }

  std::string Addr() const override { return "fake:1"; }
  Task<Result<constant::ConnPtr>> DialContext(Context::Ptr, std::shared_ptr<constant::Metadata> m) override {
    record(*m);
    if (fail) co_return Fail(fail);
    co_return std::make_shared<FakeConn>(co_await boost::asio::this_coro::executor);
  }
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context::Ptr,
                                                            std::shared_ptr<constant::Metadata> m) override {
    record(*m);
    if (fail) co_return Fail(fail);
    const auto ex = co_await boost::asio::this_coro::executor;
    const boost::asio::ip::udp::endpoint any(boost::asio::ip::address_v4::any(), 0);
    auto udp = net::ListenUdp(ex, any);
    if (!udp) co_return Fail(udp.error());
    co_return std::make_shared<FakePacketConn>(std::move(*udp), sent, hosts);
  }
  std::string Name() const override { return name_; }
  bool SupportUDP() const override { return true; }
  constant::AdapterType Type() const override { return constant::AdapterType::Direct; }

 private:
  void record(const constant::Metadata& m) {
    std::lock_guard lk(mu_);
    dialed_.push_back(m);
  }

  std::string name_;
  mutable std::mutex mu_;
  std::vector<constant::Metadata> dialed_;
};

// A tunnel over a fixed set of proxies that counts its look-ups.
struct FakeTunnel {
  std::vector<std::shared_ptr<FakeProxy>> proxies;
  std::shared_ptr<std::atomic<int>> lookups = std::make_shared<std::atomic<int>>(0);

  Tunnel AsTunnel() const {
    return [proxies = proxies, lookups = lookups](const std::string& name) -> std::shared_ptr<constant::Proxy> {
      lookups->fetch_add(1);
      for (const auto& p : proxies) {
        if (p->Name() == name) return p;
      }
      return nullptr;
    };
  }
};

}  // namespace drovane::proxydialer::testing
