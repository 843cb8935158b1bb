#pragma once

// A thin layer over outbound packet connections that tells a component of
// the first close without owning the connection.

#include <functional>
#include <memory>

#include "common/once/once.h"
#include "constant/adapters.h"

namespace drovane::callback {

// Runs a function on the first Close of an outbound packet connection,
// before the wrapped connection closes. A Close arriving while it runs waits
// for it; every Close reaches the wrapped connection. (Stream connections
// take close and first-write callbacks as hooks: net::ConnHooks.)
class closeCallbackPacketConn final : public constant::PacketConn {
 public:
  closeCallbackPacketConn(constant::PacketConnPtr conn, std::function<void()> close_func)
      : conn_(std::move(conn)), close_func_(std::move(close_func)) {}

  Executor executor() const override { return conn_->executor(); }

  Status Close() override;

  Task<net::PacketResult> ReadFrom(std::span<std::uint8_t> p) override { return conn_->ReadFrom(p); }
  Task<net::packet::WaitReadResult> WaitReadFrom() override { return conn_->WaitReadFrom(); }
  Task<net::IoResult> WriteTo(std::span<const std::uint8_t> p, net::AddrPtr addr) override {
    return conn_->WriteTo(p, std::move(addr));
  }
  Task<Status> ResolveUDP(Context::Ptr ctx, std::shared_ptr<constant::Metadata> metadata) override {
    return conn_->ResolveUDP(std::move(ctx), std::move(metadata));
  }
  net::AddrPtr LocalAddr() const override { return conn_->LocalAddr(); }
  Status SetDeadline(net::Deadline t) override { return conn_->SetDeadline(t); }
  Status SetReadDeadline(net::Deadline t) override { return conn_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return conn_->SetWriteDeadline(t); }

  void AppendToChains(const constant::ProxyAdapter& a) override { conn_->AppendToChains(a); }
  constant::Chain Chains() const override { return conn_->Chains(); }
  constant::Chain ProviderChains() const override { return conn_->ProviderChains(); }
  std::string RemoteDestination() const override { return conn_->RemoteDestination(); }

  net::PacketConnPtr Upstream() const override { return conn_; }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

 private:
  constant::PacketConnPtr conn_;
  std::function<void()> close_func_;
  once::Once close_once_;
};

constant::PacketConnPtr NewCloseCallbackPacketConn(constant::PacketConnPtr pc, std::function<void()> close_func);

}  // namespace drovane::callback
