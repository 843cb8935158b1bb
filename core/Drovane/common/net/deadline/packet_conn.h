#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "common/net/conn.h"
#include "common/net/packet/packet.h"
#include "common/net/waiter.h"

namespace drovane::net::deadline {

namespace detail {
struct PacketOwner;
}  // namespace detail

// A packet connection with emulated read deadlines, in the manner of the
// stream Conn. Each kind of read (ReadFrom, WaitReadFrom, ReadPacket,
// WaitReadPacket) takes only results of its own kind; a read that meets a
// result of another kind waits until that result is taken or its own
// deadline fires. While a deadline is in force, read one wrapper with one
// kind of read.
//
// NewNetPacketConn picks the variant that matches what the wrapped
// connection offers; all variants of one wrapper share its state.
class NetPacketConn : public virtual net::PacketConn {
 public:
  // Use NewNetPacketConn.
  NetPacketConn(net::PacketConnPtr pc, std::shared_ptr<detail::PacketOwner> owner);
  ~NetPacketConn() override;

  Executor executor() const override;
  Task<PacketResult> ReadFrom(std::span<std::uint8_t> p) override;
  Status SetReadDeadline(Deadline t) override;

  bool ReaderReplaceable() const override;
  bool WriterReplaceable() const override { return true; }
  bool NeedAdditionalReadDeadline() const override { return false; }
  net::PacketConnPtr Upstream() const override { return pc_; }

  // Passed straight to the wrapped connection.
  Task<IoResult> WriteTo(std::span<const std::uint8_t> p, AddrPtr addr) override;
  Status Close() override;
  AddrPtr LocalAddr() const override;
  Status SetDeadline(Deadline t) override;
  Status SetWriteDeadline(Deadline t) override;

 protected:
  net::PacketConnPtr pc_;
  std::shared_ptr<detail::PacketOwner> owner_;
};

class EnhancePacketConn : public NetPacketConn, public packet::EnhancePacketConn {
 public:
  EnhancePacketConn(net::PacketConnPtr pc, std::shared_ptr<detail::PacketOwner> owner,
                    std::shared_ptr<packet::EnhancePacketConn> enhance);

  Task<packet::WaitReadResult> WaitReadFrom() override;

 private:
  std::shared_ptr<packet::EnhancePacketConn> enhance_;
};

class SingPacketConn : public NetPacketConn, public packet::BufferPacketConn {
 public:
  SingPacketConn(net::PacketConnPtr pc, std::shared_ptr<detail::PacketOwner> owner,
                 std::shared_ptr<packet::BufferPacketConn> sing);

  Task<Result<Socksaddr>> ReadPacket(buf::Buffer& b) override;
  Task<Status> WritePacket(buf::Buffer b, Socksaddr destination) override;
  // A read-waiter under this wrapper's deadlines; null when the wrapped
  // connection has none.
  std::shared_ptr<PacketReadWaiter> CreateReadWaiter() override;

 private:
  std::shared_ptr<packet::BufferPacketConn> sing_;
};

class EnhanceSingPacketConn : public EnhancePacketConn, public packet::BufferPacketConn {
 public:
  EnhanceSingPacketConn(net::PacketConnPtr pc, std::shared_ptr<detail::PacketOwner> owner,
                        std::shared_ptr<packet::EnhancePacketConn> enhance,
                        std::shared_ptr<packet::BufferPacketConn> sing);

  Task<Result<Socksaddr>> ReadPacket(buf::Buffer& b) override;
  Task<Status> WritePacket(buf::Buffer b, Socksaddr destination) override;
  std::shared_ptr<PacketReadWaiter> CreateReadWaiter() override;

 private:
  std::shared_ptr<packet::BufferPacketConn> sing_;
};

// The read-waiter of a SingPacketConn or EnhanceSingPacketConn: the wrapped
// connection's read-waiter, read under the wrapper's deadlines.
class SingPacketReadWaiter final : public PacketReadWaiter {
 public:
  SingPacketReadWaiter(std::shared_ptr<detail::PacketOwner> owner, std::shared_ptr<PacketReadWaiter> waiter);

  bool InitializeReadWaiter(const ReadWaitOptions& options) override;
  Task<PacketBufferResult> WaitReadPacket() override;
  std::shared_ptr<PacketReadWaiter> Upstream() const { return waiter_; }

 private:
  std::shared_ptr<detail::PacketOwner> owner_;
  std::shared_ptr<PacketReadWaiter> waiter_;
};

// EnhanceSingPacketConn or EnhancePacketConn when pc offers WaitReadFrom,
// else SingPacketConn when it is a buffer packet connection, else
// NetPacketConn.
net::PacketConnPtr NewNetPacketConn(net::PacketConnPtr pc);
// The same for a connection known to offer WaitReadFrom.
packet::EnhancePacketConnPtr NewEnhancePacketConn(packet::EnhancePacketConnPtr pc);

}  // namespace drovane::net::deadline
