#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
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

// The proxies a connection went through: the node that carried the traffic
// first, then every group that forwarded it, the outermost last.
class Chain : public std::vector<std::string> {
  using Base = std::vector<std::string>;

 public:
  using Base::Base;

  // The node actually used; empty for an empty chain.
  std::string Last() const { return empty() ? std::string() : front(); }
  // "Outer[Node]" for two or more entries (intermediate groups not shown),
  // the single name for one, empty for none.
  std::string String() const;
};

class ConnHooks;

// Sees the bytes a connection moves, right after each read or write that
// moved some, on the connection's executor. The hooks are passed so that an
// observer may look at the connection's chain.
class ByteObserver {
 public:
  virtual ~ByteObserver();
  virtual void Read(const ConnHooks& hooks, std::int64_t n) = 0;
  virtual void Written(const ConnHooks& hooks, std::int64_t n) = 0;
};

// What watches a connection without changing its bytes: the byte counters
// and their observers, a first-write callback, the close callbacks, the
// chain, an owner kept alive. Stream and packet connections have the same
// set. Run by the connection that moves the bytes (the socket connection)
// and by the copy's splice path, so one set sees the real bytes and the real
// close whatever layer it was reached through. A packet connection counts
// the payload of each datagram it reads or writes.
//
// Threads: the counting side runs on the connection's executor (one reader
// and one writer); the counters are relaxed atomics only so that statistics
// may read them from other threads. Observers, the first-write callback,
// the chain and the owner are set while the connection is being set up,
// before its I/O starts. Close callbacks may be added and run from any
// thread.
class ConnHooks {
 public:
  ConnHooks();
  ~ConnHooks();
  ConnHooks(const ConnHooks&) = delete;
  ConnHooks& operator=(const ConnHooks&) = delete;

  std::int64_t BytesRead() const noexcept { return read_.load(std::memory_order_relaxed); }
  std::int64_t BytesWritten() const noexcept { return written_.load(std::memory_order_relaxed); }

  // Called by whatever moved n bytes through the connection.
  void CountRead(std::size_t n) {
    if (n == 0) return;
    read_.store(read_.load(std::memory_order_relaxed) + static_cast<std::int64_t>(n), std::memory_order_relaxed);
    for (const auto& o : observers_) o->Read(*this, static_cast<std::int64_t>(n));
  }
  // After a write (or a spliced chunk) returned: counts n and, the first
  // time, reports err to the first-write callback.
  void CountWritten(std::size_t n, const Error& err = {}) {
    if (n > 0) {
      written_.store(written_.load(std::memory_order_relaxed) + static_cast<std::int64_t>(n),
                     std::memory_order_relaxed);
      for (const auto& o : observers_) o->Written(*this, static_cast<std::int64_t>(n));
    }
    if (first_write_) report_first_write(err);
  }

  void AddObserver(std::shared_ptr<ByteObserver> o) { observers_.push_back(std::move(o)); }
  // The outcome of the first write (Write, WriteBuffer or a spliced chunk),
  // once, on the writing task, before the write's result reaches its caller.
  void OnFirstWrite(std::function<void(Error)> f) { first_write_ = std::move(f); }

  // Runs f on the first close, before the socket closes; at once when the
  // connection is already closed.
  void OnClose(std::function<void()> f);
  // The close: runs the close callbacks once, in the order added. A close
  // arriving from another thread while they run waits for them. Callbacks
  // must not close the connection again.
  void RunClose();
  bool Closed() const;

  // The proxies the connection went through and their providers, in step.
  const Chain& Chains() const noexcept { return chain_; }
  const Chain& ProviderChains() const noexcept { return provider_chain_; }
  void AppendToChains(std::string name, std::string provider) {
    chain_.push_back(std::move(name));
    provider_chain_.push_back(std::move(provider));
  }
  void SetChains(Chain chain, Chain providers) {
    chain_ = std::move(chain);
    provider_chain_ = std::move(providers);
  }
  // The host the adapter dialled, for a connection whose socket reports no
  // peer; empty when unset.
  const std::string& DialedHost() const noexcept { return dialed_host_; }
  void SetDialedHost(std::string host) { dialed_host_ = std::move(host); }

  // Keeps ref alive for as long as the connection lives.
  void KeepAlive(std::shared_ptr<void> ref) { owners_.push_back(std::move(ref)); }

  // Takes over everything other holds (counters added), for a connection
  // that hands its role to one it made later.
  void TakeFrom(ConnHooks& other);

 private:
  void report_first_write(const Error& err);

  std::atomic<std::int64_t> read_{0};
  std::atomic<std::int64_t> written_{0};
  std::vector<std::shared_ptr<ByteObserver>> observers_;
  std::function<void(Error)> first_write_;
  mutable std::mutex close_mu_;
  bool closed_ = false;
  std::vector<std::function<void()>> on_close_;
  Chain chain_;
  Chain provider_chain_;
  std::string dialed_host_;
  std::vector<std::shared_ptr<void>> owners_;
};

// A stream connection. Its I/O methods are coroutines that run on the
// connection's executor; one reader and one writer may be active at once.
// Close and the deadline setters may be called from any thread.
//
// Cancel-safety: a read cancelled at any point loses no bytes; what arrives
// later is returned by the next read.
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

  // The raw socket of a plain TCP connection (for splice), else -1.
  virtual int NativeHandle() const { return -1; }

  // The observers of this connection. A layer shares those of the
  // connection it wraps (Upstream); the innermost connection, which runs
  // them, answers with its own.
  virtual ConnHooks& Hooks();
  const ConnHooks& Hooks() const { return const_cast<Conn*>(this)->Hooks(); }

  // The chain kept in the hooks.
  Chain Chains() const { return Hooks().Chains(); }
  Chain ProviderChains() const { return Hooks().ProviderChains(); }

 protected:
  // The innermost connection's own set, which its I/O and Close run.
  ConnHooks hooks_;
};

using ConnPtr = std::shared_ptr<Conn>;

// The outcome of one datagram read.
struct PacketResult {
  std::size_t n = 0;
  AddrPtr addr;
  Error err;
};

// A packet connection: datagrams with their source or destination address.
// Its hooks are those of stream connections (ConnHooks), run the same way:
// by the innermost connection, shared by every layer above it.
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

  // As Conn::Hooks: a layer shares those of the connection it wraps.
  virtual ConnHooks& Hooks();
  const ConnHooks& Hooks() const { return const_cast<PacketConn*>(this)->Hooks(); }

  Chain Chains() const { return Hooks().Chains(); }
  Chain ProviderChains() const { return Hooks().ProviderChains(); }

 protected:
  ConnHooks hooks_;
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
