#pragma once

// A datagram a listener took from one client on its own socket: a view of the
// payload in its pooled receive buffer, and the socket answers leave from.
// Each listener adds only how an answer is framed.

#include <cstdint>
#include <mutex>
#include <span>

#include "common/buf/buf.h"
#include "common/net/packet/packet.h"
#include "constant/adapters.h"

namespace drovane::listener {

class ReceivedPacket : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  std::span<const std::uint8_t> Data() const override { return payload_; }
  void Drop() override {
    std::lock_guard lk(mu_);
    payload_ = {};
    data_.Release();
  }
  net::AddrPtr LocalAddr() const override { return from_; }
  net::AddrPtr InAddr() const override { return pc_->LocalAddr(); }

 protected:
  ReceivedPacket(net::packet::EnhancePacketConnPtr pc, net::AddrPtr from, buf::Buffer data,
                 std::span<const std::uint8_t> payload)
      : pc_(std::move(pc)), from_(std::move(from)), data_(std::move(data)), payload_(payload) {}

  net::packet::EnhancePacketConnPtr pc_;
  net::AddrPtr from_;

 private:
  std::mutex mu_;
  buf::Buffer data_;
  std::span<const std::uint8_t> payload_;
};

}  // namespace drovane::listener
