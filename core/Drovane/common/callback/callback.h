#pragma once

// Thin layers over outbound connections that tell a component about a
// connection's life without owning it: the outcome of the first write, and
// the first close.

#include <atomic>
#include <functional>
#include <memory>

#include "common/once/once.h"
#include "constant/adapters.h"

namespace drovane::callback {

// Reports the outcome of the first write (Write or WriteBuffer), once, on
// the writing task, after the write returned and before its result reaches
// the caller. Until then the copy routine must write through this layer.
class firstWriteCallBackConn final : public constant::Conn {
 public:
  firstWriteCallBackConn(constant::ConnPtr conn, std::function<void(Error)> callback)
      : conn_(std::move(conn)), callback_(std::move(callback)) {}

  Executor executor() const override { return conn_->executor(); }

  Task<net::IoResult> Write(std::span<const std::uint8_t> p) override;
  Task<Status> WriteBuffer(buf::Buffer b) override;

  Task<net::IoResult> Read(std::span<std::uint8_t> p) override { return conn_->Read(p); }
  Task<Status> ReadBuffer(buf::Buffer& b) override { return conn_->ReadBuffer(b); }
  Status Close() override { return conn_->Close(); }
  Status CloseWrite() override { return conn_->CloseWrite(); }
  net::AddrPtr LocalAddr() const override { return conn_->LocalAddr(); }
  net::AddrPtr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Status SetDeadline(net::Deadline t) override { return conn_->SetDeadline(t); }
  Status SetReadDeadline(net::Deadline t) override { return conn_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return conn_->SetWriteDeadline(t); }

  void AppendToChains(const constant::ProxyAdapter& a) override { conn_->AppendToChains(a); }
  constant::Chain Chains() const override { return conn_->Chains(); }
  constant::Chain ProviderChains() const override { return conn_->ProviderChains(); }
  std::string RemoteDestination() const override { return conn_->RemoteDestination(); }

  net::ConnPtr Upstream() const override { return conn_; }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return written_.load(std::memory_order_acquire); }

 private:
  void report(const Error& err);

  constant::ConnPtr conn_;
  std::function<void(Error)> callback_;
  // Set by the one writing task; atomic only so that the unwrapping question
  // may come from another thread.
  std::atomic<bool> written_{false};
};

// Runs a function on the first Close, before the wrapped connection closes.
// A Close arriving while it runs waits for it; every Close reaches the
// wrapped connection.
class closeCallbackConn final : public constant::Conn {
 public:
  closeCallbackConn(constant::ConnPtr conn, std::function<void()> close_func)
      : conn_(std::move(conn)), close_func_(std::move(close_func)) {}

  Executor executor() const override { return conn_->executor(); }

  Status Close() override;

  Task<net::IoResult> Read(std::span<std::uint8_t> p) override { return conn_->Read(p); }
  Task<net::IoResult> Write(std::span<const std::uint8_t> p) override { return conn_->Write(p); }
  Task<Status> ReadBuffer(buf::Buffer& b) override { return conn_->ReadBuffer(b); }
  Task<Status> WriteBuffer(buf::Buffer b) override { return conn_->WriteBuffer(std::move(b)); }
  Status CloseWrite() override { return conn_->CloseWrite(); }
  net::AddrPtr LocalAddr() const override { return conn_->LocalAddr(); }
  net::AddrPtr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Status SetDeadline(net::Deadline t) override { return conn_->SetDeadline(t); }
  Status SetReadDeadline(net::Deadline t) override { return conn_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return conn_->SetWriteDeadline(t); }

  void AppendToChains(const constant::ProxyAdapter& a) override { conn_->AppendToChains(a); }
  constant::Chain Chains() const override { return conn_->Chains(); }
  constant::Chain ProviderChains() const override { return conn_->ProviderChains(); }
  std::string RemoteDestination() const override { return conn_->RemoteDestination(); }

  net::ConnPtr Upstream() const override { return conn_; }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

 private:
  constant::ConnPtr conn_;
  std::function<void()> close_func_;
  once::Once close_once_;
};

// The same over an outbound packet connection.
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

constant::ConnPtr NewFirstWriteCallBackConn(constant::ConnPtr c, std::function<void(Error)> callback);
constant::ConnPtr NewCloseCallbackConn(constant::ConnPtr c, std::function<void()> close_func);
constant::PacketConnPtr NewCloseCallbackPacketConn(constant::PacketConnPtr pc, std::function<void()> close_func);

}  // namespace drovane::callback
