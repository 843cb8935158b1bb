#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/async/task.h"
#include "common/error/error.h"
#include "common/netip/net_addr.h"

namespace drovane::buf {
class Buffer;
}

namespace drovane::net {

using AddrPtr = std::shared_ptr<const netip::NetAddr>;

// Deadlines are absolute points on the steady clock; the zero value means none.
using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;
inline constexpr Deadline kNoDeadline{};

// The outcome of a read or a write: the count moved and the error that ended
// it. As with plain sockets, a read may return bytes together with an error
// (for example the last bytes and the end of the stream).
struct IoResult {
  std::size_t n = 0;
  Error err;
};

// A stream connection. Its I/O methods are coroutines that run on the
// connection's executor; one reader and one writer may be active at once.
// Close and the deadline setters may be called from any thread.
//
// Cancel-safety: a read cancelled at any point loses no bytes; what arrives
// later is returned by the next read.
// Counts bytes that a copy moved past a counting layer without calling it.
using CountFunc = std::function<void(std::int64_t)>;

class Conn;

// A counting layer's bypass: the connection it wraps and the functions that
// count, as its own reads (writes) would, what is moved past it.
struct CountedEnd {
  std::shared_ptr<Conn> conn;
  std::vector<CountFunc> counts;
};

class Conn {
 public:
  virtual ~Conn();

  virtual Executor executor() const = 0;

  // Reads at least one byte unless p is empty; the end of the stream is kEOF,
  // an expired read deadline kTimeout, a closed connection kClosed.
  virtual Task<IoResult> Read(std::span<std::uint8_t> p) = 0;
  // Writes all of p, or fails with the count written so far.
  virtual Task<IoResult> Write(std::span<const std::uint8_t> p) = 0;
  // Reads once into the buffer's free tail and advances its end.
  virtual Task<Status> ReadBuffer(buf::Buffer& b);
  // Writes the buffer's data; the buffer is released when the call ends.
  virtual Task<Status> WriteBuffer(buf::Buffer b);

  // Closes both directions; pending operations end with kClosed.
  virtual Status Close() = 0;
  // Closes the write direction only; kNotSupported where a layer cannot.
  virtual Status CloseWrite();

  virtual AddrPtr LocalAddr() const = 0;
  virtual AddrPtr RemoteAddr() const = 0;

  virtual Status SetDeadline(Deadline t);
  virtual Status SetReadDeadline(Deadline t) = 0;
  virtual Status SetWriteDeadline(Deadline t) = 0;

  // Unwrapping questions of the copy routine. A wrapper answers with the
  // connection it wraps and whether reads or writes may bypass it.
  virtual std::shared_ptr<Conn> Upstream() const { return nullptr; }
  virtual bool ReaderReplaceable() const { return false; }
  virtual bool WriterReplaceable() const { return false; }
  // Bytes held by this layer, handed over once so that the copy sends them first.
  virtual std::optional<buf::Buffer> ReadCached();
  // A layer that only counts lets the copy go around it and count itself,
  // so that counting never keeps a copy out of splice(). None by default.
  virtual std::optional<CountedEnd> UnwrapReader() { return std::nullopt; }
  virtual std::optional<CountedEnd> UnwrapWriter() { return std::nullopt; }

  // The raw socket of a plain TCP connection (for splice), else -1.
  virtual int NativeHandle() const { return -1; }
};

using ConnPtr = std::shared_ptr<Conn>;

// The outcome of one datagram read.
struct PacketResult {
  std::size_t n = 0;
  AddrPtr addr;
  Error err;
};

// A packet connection: datagrams with their source or destination address.
class PacketConn {
 public:
  virtual ~PacketConn();

  virtual Executor executor() const = 0;

  // Reads one datagram; a datagram longer than p is cut to p's length.
  virtual Task<PacketResult> ReadFrom(std::span<std::uint8_t> p) = 0;
  virtual Task<IoResult> WriteTo(std::span<const std::uint8_t> p, AddrPtr addr) = 0;

  virtual Status Close() = 0;
  virtual AddrPtr LocalAddr() const = 0;

  virtual Status SetDeadline(Deadline t);
  virtual Status SetReadDeadline(Deadline t) = 0;
  virtual Status SetWriteDeadline(Deadline t) = 0;

  virtual std::shared_ptr<PacketConn> Upstream() const { return nullptr; }
  virtual bool ReaderReplaceable() const { return false; }
  virtual bool WriterReplaceable() const { return false; }
  // False for wrappers that already handle read deadlines themselves.
  virtual bool NeedAdditionalReadDeadline() const { return true; }

  virtual int NativeHandle() const { return -1; }
};

using PacketConnPtr = std::shared_ptr<PacketConn>;

// A stream listener.
class Listener {
 public:
  virtual ~Listener();
  virtual Task<Result<ConnPtr>> Accept() = 0;
  virtual Status Close() = 0;
  virtual AddrPtr Addr() const = 0;
};

using ListenerPtr = std::shared_ptr<Listener>;

// Follows Upstream while each layer lets reads (or writes) bypass it.
ConnPtr InnermostReader(const ConnPtr& c);
ConnPtr InnermostWriter(const ConnPtr& c);

}  // namespace drovane::net
