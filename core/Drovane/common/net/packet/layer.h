#pragma once

// Bases for packet connections made over another packet connection, as
// common/net/layer.h has them for streams.

#include <memory>
#include <span>
#include <utility>

#include "common/net/packet/packet.h"

namespace drovane::net::packet {

// A layer over one packet connection: every operation it does not override
// goes to the inner connection; the hooks are the inner connection's. The
// base of wrappers that change no datagram.
template <typename Base = EnhancePacketConn>
class Layer : public Base {
 public:
  Executor executor() const override { return inner_->executor(); }
  Task<PacketResult> ReadFrom(std::span<std::uint8_t> p) override { return inner_->ReadFrom(p); }
  Task<IoResult> WriteTo(std::span<const std::uint8_t> p, AddrPtr addr) override {
    return inner_->WriteTo(p, std::move(addr));
  }
  Status Close() override { return inner_->Close(); }
  AddrPtr LocalAddr() const override { return inner_->LocalAddr(); }
  Status SetDeadline(Deadline t) override { return inner_->SetDeadline(t); }
  Status SetReadDeadline(Deadline t) override { return inner_->SetReadDeadline(t); }
  Status SetWriteDeadline(Deadline t) override { return inner_->SetWriteDeadline(t); }
  std::shared_ptr<PacketConn> Upstream() const override { return inner_; }
  bool NeedAdditionalReadDeadline() const override { return inner_->NeedAdditionalReadDeadline(); }
  int NativeHandle() const override { return inner_->NativeHandle(); }

  const PacketConnPtr& inner() const noexcept { return inner_; }

 protected:
  explicit Layer(PacketConnPtr inner) : inner_(std::move(inner)) {}

  PacketConnPtr inner_;
};

// A layer that changes datagrams (encryption, an address in front): it
// implements the payload forms, and counts each datagram's payload into the
// hooks while it is the outermost codec layer (ConnHooks). The inner
// connection is held in its enhanced form (NewEnhancePacketConn), so a
// codec reads pooled buffers from whatever is below it. Sockets and
// descriptors stay behind it: no copy reads or writes past it.
class CodecLayer : public Layer<EnhancePacketConn> {
 public:
  ~CodecLayer() override;

  Task<PacketResult> ReadFrom(std::span<std::uint8_t> p) final;
  Task<IoResult> WriteTo(std::span<const std::uint8_t> p, AddrPtr addr) final;
  Task<WaitReadResult> WaitReadFrom() final;
  int NativeHandle() const final { return -1; }

 protected:
  explicit CodecLayer(PacketConnPtr inner);

  // One datagram read into p (its payload's length in n) or written from p
  // (n is p's length on success).
  virtual Task<PacketResult> ReadPayloadFrom(std::span<std::uint8_t> p) = 0;
  virtual Task<IoResult> WritePayloadTo(std::span<const std::uint8_t> p, AddrPtr addr) = 0;
  // One datagram's payload in a pooled buffer; by default ReadPayloadFrom
  // into a new one.
  virtual Task<WaitReadResult> WaitReadPayload();

  const EnhancePacketConnPtr& enhanced() const noexcept { return enhanced_; }

 private:
  const void* self() const noexcept { return static_cast<const PacketConn*>(this); }

  EnhancePacketConnPtr enhanced_;
};

}  // namespace drovane::net::packet
