#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "common/buf/buf.h"
#include "common/net/conn.h"
#include "common/net/waiter.h"

namespace drovane::net::packet {

// One datagram received into a pooled buffer. The buffer takes the place of a
// release function: dropping it returns the storage exactly once. An empty
// buffer means nothing was read; addr may come with an error.
struct WaitReadResult {
  buf::Buffer data;
  AddrPtr addr;
  Error err;
};

// A packet connection that can hand a received datagram out in a pooled
// buffer instead of copying it into the caller's.
class EnhancePacketConn : public virtual PacketConn {
 public:
  virtual Task<WaitReadResult> WaitReadFrom() = 0;
  // A datagram the connection has received already, handed out without
  // waiting or a system call; none when WaitReadFrom would have to wait (or
  // report an error). Lets a reader take the rest of a burst as one run.
  virtual std::optional<WaitReadResult> TryReadFrom() { return std::nullopt; }
  // Sends datagrams to one destination in order; n is the number sent, err
  // the last error. This form writes them one by one with WriteTo and goes
  // on past a refusal, as the platform socket's batch does; a connection
  // that can hand a whole run to the system at once overrides it. (Defined
  // here: the interface stays header-only for those who only use it.)
  virtual Task<IoResult> WriteBatchTo(std::span<const std::span<const std::uint8_t>> payloads, AddrPtr addr) {
    IoResult out;
    for (const auto& p : payloads) {
      auto w = co_await WriteTo(p, addr);
      if (w.err) {
        out.err = std::move(w.err);
      } else {
        ++out.n;
      }
    }
    co_return out;
  }
};

// A packet connection that reads into and writes from pooled buffers, with
// destinations that may be domain names.
class BufferPacketConn : public virtual PacketConn {
 public:
  // Reads one datagram into b's free room; returns where it came from.
  virtual Task<Result<Socksaddr>> ReadPacket(buf::Buffer& b) = 0;
  virtual Task<Status> WritePacket(buf::Buffer b, Socksaddr destination) = 0;
  // A read-waiter of this connection, or null when it has none.
  virtual std::shared_ptr<PacketReadWaiter> CreateReadWaiter() { return nullptr; }
};

using EnhancePacketConnPtr = std::shared_ptr<EnhancePacketConn>;
using BufferPacketConnPtr = std::shared_ptr<BufferPacketConn>;

// Gives any packet connection WaitReadFrom, the most direct way it allows: a
// system receive straight into a pooled buffer for the platform's UDP socket,
// the connection itself when it already offers WaitReadFrom, the read-waiter
// of a buffer packet connection, else a plain read into a pooled buffer.
// Null stays null.
EnhancePacketConnPtr NewEnhancePacketConn(PacketConnPtr pc);

// Serialises the writes (WriteTo, and WritePacket of a buffer packet
// connection) of a connection that several tasks write to; reads take no
// lock. A waiting writer holds no thread: it may be cancelled at any time.
EnhancePacketConnPtr NewThreadSafePacketConn(PacketConnPtr pc);

// True for a name that may be sent as a domain destination: labels of 1 to
// 63 letters, digits, '-' or '_', not starting or ending with '-', at most
// 253 characters (and an optional final dot), not all digits and dots.
bool IsDomainName(std::string_view s) noexcept;

}  // namespace drovane::net::packet
