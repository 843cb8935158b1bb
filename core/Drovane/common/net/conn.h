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

class Conn;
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
// set, held by the innermost connection and shared by every layer above it,
// so one set sees the real close whatever layer it was reached through.
//
// The counters count what the connection moved for its user: the bytes of
// the outermost layer that changes bytes (a codec layer) and is still in the
// way. Each codec layer claims the counting of both directions when it is
// made; a copy that reads or writes below a layer (the layer let it bypass
// it) hands that direction's counting down to the first codec layer at or
// below the one it uses, or to the innermost connection, which counts only
// when no codec layer is in the way: exactly when a splice between two
// sockets may run. The first-write callback always sees the innermost
// connection's (the wire's) first write. A packet connection counts the
// same way: the payload of each datagram of its outermost codec layer, else
// what its innermost connection reads or writes.
//
// Threads: the counting side runs on the connection's executor (one reader
// and one writer; the copy moves the counting of a direction on that
// direction's task); the counters are relaxed atomics only so that
// statistics may read them from other threads. Observers, the first-write
// callback, claims, the chain and the owner are set while the connection is
// being set up, before its I/O starts. Close callbacks may be added and run
// from any thread.
class ConnHooks {
 public:
  ConnHooks();
  ~ConnHooks();
  ConnHooks(const ConnHooks&) = delete;
  ConnHooks& operator=(const ConnHooks&) = delete;

  // The payload moved (see above), as the observers see it.
  std::int64_t BytesRead() const noexcept { return read_.load(std::memory_order_relaxed); }
  std::int64_t BytesWritten() const noexcept { return written_.load(std::memory_order_relaxed); }
  // What the innermost connection moved, whatever the layers above made of it.
  std::int64_t WireBytesRead() const noexcept { return wire_read_.load(std::memory_order_relaxed); }
  std::int64_t WireBytesWritten() const noexcept { return wire_written_.load(std::memory_order_relaxed); }

  // Called by the innermost connection (or the copy's splice) for n bytes
  // it moved: counted when no codec layer is in the way.
  void CountRead(std::size_t n) {
    add(wire_read_, n);
    if (read_top_ == 0) count_read(n);
  }
  // After a write (or a spliced chunk) of the innermost connection returned:
  // counts n as CountRead does and, the first time, reports err to the
  // first-write callback.
  void CountWritten(std::size_t n, const Error& err = {}) {
    add(wire_written_, n);
    if (write_top_ == 0) count_written(n);
    if (first_write_) report_first_write(err);
  }
  // Called by a codec layer for the payload it moved: counted when it is
  // the direction's counting layer.
  void CountRead(const void* layer, std::size_t n) {
    if (read_top_ > 0 && claims_[read_top_ - 1] == layer) count_read(n);
  }
  void CountWritten(const void* layer, std::size_t n) {
    if (write_top_ > 0 && claims_[write_top_ - 1] == layer) count_written(n);
  }

  // Bytes a layer held and handed to the copy (ReadCached) that no read
  // has counted yet.
  void CountHeldRead(std::size_t n) { count_read(n); }

  // A codec layer made over the connection counts both directions from
  // now on; Release when it goes (the layer below, if any, counts again).
  // A layer is named by its address: a stream layer as its Conn, a packet
  // layer as its PacketConn.
  void Claim(const void* layer);
  void Release(const void* layer);
  // How many codec layers stand over the connection now.
  std::size_t ClaimCount() const noexcept { return claims_.size(); }
  // Moves layer's claim to position at (0 the innermost), for a codec layer
  // made late beneath layers that were made over it before (a handshake
  // deferred to the first write).
  void ClaimAt(const void* layer, std::size_t at);
  // Whether layer is a codec layer over the connection.
  bool Claims(const void* layer) const noexcept;
  // The copy reads (writes) through layer, past the layers above it: the
  // counting of that direction goes to layer (a codec layer; null for the
  // innermost connection), unless it is lower already.
  void CountReadsAt(const void* layer);
  void CountWritesAt(const void* layer);
  // The direction's counting layer; null for the innermost connection.
  const void* ReadCounter() const noexcept { return read_top_ ? claims_[read_top_ - 1] : nullptr; }
  const void* WriteCounter() const noexcept { return write_top_ ? claims_[write_top_ - 1] : nullptr; }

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
  // One writer per counter: a relaxed load and store, no locked add.
  static void add(std::atomic<std::int64_t>& c, std::size_t n) {
    c.store(c.load(std::memory_order_relaxed) + static_cast<std::int64_t>(n), std::memory_order_relaxed);
  }
  void count_read(std::size_t n) {
    if (n == 0) return;
    add(read_, n);
    for (const auto& o : observers_) o->Read(*this, static_cast<std::int64_t>(n));
  }
  void count_written(std::size_t n) {
    if (n == 0) return;
    add(written_, n);
    for (const auto& o : observers_) o->Written(*this, static_cast<std::int64_t>(n));
  }

  std::atomic<std::int64_t> read_{0};
  std::atomic<std::int64_t> written_{0};
  std::atomic<std::int64_t> wire_read_{0};
  std::atomic<std::int64_t> wire_written_{0};
  std::vector<std::shared_ptr<ByteObserver>> observers_;
  // The codec layers over the connection, innermost first; the first
  // read_top_ (write_top_) of them are in the way of reads (writes), the
  // last of those counts.
  std::vector<const void*> claims_;
  std::size_t read_top_ = 0, write_top_ = 0;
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

  // For a reader in bulk whose last read emptied the connection: waits until
  // at least least bytes wait to be read, or for within, or for the end, a
  // failure, a deadline or the caller's cancellation, whichever comes first,
  // so that its next read takes many packets at once (one wake-up, one
  // read, one pass of each layer above, instead of one a packet or two).
  // True when bytes wait to be read; false otherwise (within passed with
  // none, the end, a failure, a deadline, a cancellation, or a connection
  // that cannot wait so, which returns at once): the next read tells.
  virtual Task<bool> AwaitQueued(std::size_t least, Clock::duration within);

  // False for a layer whose read, cancelled part way (a deadline, a race),
  // may lose bytes: the deadline emulation stands over a chain that has one.
  virtual bool CancelSafe() const { return true; }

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

// A connection that can show what it holds received and not yet read,
// without waiting and taking none of it (a multiplexed transport's stream).
// A connection offers it by deriving from this class beside Conn.
class ReceivedPeeker {
 public:
  // Copies the front of what is held received into p; the count copied.
  virtual std::size_t PeekReceived(std::span<std::uint8_t> p) const = 0;

 protected:
  ~ReceivedPeeker() = default;
};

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
  // Writes p at once when that needs no wait, from any thread, with what
  // WriteTo would give; none when the datagram must go by WriteTo. A layer
  // whose writer may be bypassed passes it down; others write nothing here.
  virtual std::optional<IoResult> TryWriteTo(std::span<const std::uint8_t> p, const AddrPtr& addr);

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

// A listener whose one socket several io threads accept on at once, each
// keeping what it accepted: a connection starts on a thread that was free to
// take it and is never handed to another (which would cost a wake-up of that
// thread and its locks). Lane i belongs to LaneExecutor(i), and
// AcceptLane(i) runs there only, on one task at a time; the connection it
// returns lives there too. Accept is lane 0's.
class LanedListener : public Listener {
 public:
  virtual std::size_t Lanes() const = 0;
  virtual Executor LaneExecutor(std::size_t i) const = 0;
  virtual Task<Result<ConnPtr>> AcceptLane(std::size_t i) = 0;
};

// True when c's deadlines must be emulated over it: a layer down the chain
// is not cancel-safe, or the chain does not end in a socket (a stream of a
// multiplexed session has no deadlines of its own to pass them to).
bool NeedsDeadlineEmulation(const ConnPtr& c);

// Follows Upstream while each layer lets reads (or writes) bypass it.
ConnPtr InnermostReader(const ConnPtr& c);
ConnPtr InnermostWriter(const ConnPtr& c);

}  // namespace drovane::net
