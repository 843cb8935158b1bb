#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/buf/buf.h"
#include "common/net/layer.h"
#include "common/net/packet/packet.h"
#include "common/net/wrap/bufio.h"
#include "common/netip/net_addr.h"
#include "common/once/wait_group.h"

namespace drovane::net {

// A connection read through a buffered reader, for look-ahead (protocol
// detection, sniffing). Writes, deadlines, addresses and close go straight
// to the wrapped connection, so they may run beside the one reading task.
class BufferedConn final : public Layer {
 public:
  BufferedConn(std::shared_ptr<BufferedReader> r, ConnPtr conn, bool peeked);

  // The reader; null once ReadCached dropped it.
  const std::shared_ptr<BufferedReader>& Reader() const noexcept { return r_; }
  Task<PeekResult> Peek(std::size_t n);
  bool Peeked() const noexcept { return peeked_; }
  void ResetPeeked() noexcept { peeked_ = false; }
  Task<IoResult> Discard(std::size_t n);
  Task<IoResult> Read(std::span<std::uint8_t> p) override;
  Task<Result<std::uint8_t>> ReadByte();
  Status UnreadByte();
  std::size_t Buffered() const noexcept { return r_ ? r_->Buffered() : 0; }
  // With bytes held: one read of those into the buffer's free tail, never
  // touching the connection. Otherwise the connection's own ReadBuffer.
  Task<Status> ReadBuffer(buf::Buffer& b) override;
  // The held bytes once, in the reader's own storage; once nothing is held,
  // nothing, and the reader is dropped so its buffer goes back to the pool.
  std::optional<buf::Buffer> ReadCached() override;
  // Places bytes behind the held ones; false when they do not fit.
  bool AppendData(std::span<const std::uint8_t> p);

  Task<Status> WriteBuffer(buf::Buffer b) override { return inner_->WriteBuffer(std::move(b)); }
  bool ReaderReplaceable() const override { return !r_ || r_->Buffered() == 0; }
  bool WriterReplaceable() const override { return true; }

 private:
  std::shared_ptr<BufferedReader> r_;
  bool peeked_;
};

using BufferedConnPtr = std::shared_ptr<BufferedConn>;

// The connection itself when it already is a BufferedConn; otherwise a new
// one with a fresh 4,096-byte reader over it.
BufferedConnPtr NewBufferedConn(const ConnPtr& c);
// Keeps the bytes a buffered reader still holds in front of the connection:
// the connection unchanged when the reader is null or empty, or when it is a
// BufferedConn over this very reader; else a BufferedConn (marked peeked)
// reading through the reader, which goes on reading its own source.
ConnPtr WarpConnWithBioReader(const ConnPtr& c, const std::shared_ptr<BufferedReader>& br);

// A connection that first delivers bytes received before it existed.
class CachedConn final : public Layer {
 public:
  CachedConn(ConnPtr conn, std::vector<std::uint8_t> data);

  Task<IoResult> Read(std::span<std::uint8_t> p) override;
  Task<Status> ReadBuffer(buf::Buffer& b) override;
  // The cached bytes once, as one pooled buffer; nothing when none are left.
  std::optional<buf::Buffer> ReadCached() override;

  Task<Status> WriteBuffer(buf::Buffer b) override { return inner_->WriteBuffer(std::move(b)); }
  bool ReaderReplaceable() const override { return cached() == 0; }
  bool WriterReplaceable() const override { return true; }

 private:
  std::size_t cached() const noexcept { return data_.size() - off_; }
  // Drops the first n cached bytes.
  void consume(std::size_t n) noexcept;

  std::vector<std::uint8_t> data_;
  std::size_t off_ = 0;
};

std::shared_ptr<CachedConn> NewCachedConn(ConnPtr c, std::vector<std::uint8_t> data);
std::shared_ptr<CachedConn> NewCachedConn(ConnPtr c, std::span<const std::uint8_t> data);

// Reads and checks the peer's response; null when it is good.
using ResponseFunc = std::function<Task<Error>()>;

// A connection whose peer response is read and verified once, lazily, before
// the first read; a request written before that leaves at once.
class earlyConn final : public Layer {
 public:
  earlyConn(ConnPtr conn, ResponseFunc res_func);

  // Runs the response function on its first call; a caller arriving while it
  // runs waits for its outcome ("context canceled" when that caller is
  // cancelled first). The outcome never changes afterwards.
  Task<Error> Response();
  bool Success() const noexcept { return success_.load(std::memory_order_acquire); }

  Task<IoResult> Read(std::span<std::uint8_t> p) override;
  Task<Status> ReadBuffer(buf::Buffer& b) override;

  Task<Status> WriteBuffer(buf::Buffer b) override { return inner_->WriteBuffer(std::move(b)); }
  bool ReaderReplaceable() const override { return Success(); }
  // The read side may become replaceable once the response is in.
  bool ReaderPossiblyReplaceable() const noexcept { return !Success(); }
  bool WriterReplaceable() const override { return true; }

 private:
  enum class State { kPending, kRunning, kDone };
  void finish(Error err);

  ResponseFunc res_func_;
  // The once-guard: state and outcome under mu_, waiters on res_done_.
  mutable std::mutex mu_;
  State state_ = State::kPending;
  Error res_err_;
  std::atomic<bool> success_{false};
  once::WaitGroup res_done_{1};
};

ConnPtr NewEarlyConn(ConnPtr c, ResponseFunc f);

// One received datagram without its sender.
struct BindWaitReadResult {
  buf::Buffer data;  // dropping it releases the storage
  Error err;
};

// A packet connection seen as a stream connection to one fixed remote
// address: every read is one datagram, every write one datagram to it.
class bindPacketConn final : public Conn {
 public:
  bindPacketConn(packet::EnhancePacketConnPtr pc, AddrPtr raddr) : pc_(std::move(pc)), raddr_(std::move(raddr)) {}

  Executor executor() const override { return pc_->executor(); }

  Task<IoResult> Read(std::span<std::uint8_t> p) override;
  Task<BindWaitReadResult> WaitRead();
  Task<IoResult> Write(std::span<const std::uint8_t> p) override;
  Status Close() override { return pc_->Close(); }
  // The packet connection's own address; UDP 0.0.0.0:0 when it has none.
  AddrPtr LocalAddr() const override;
  AddrPtr RemoteAddr() const override { return raddr_; }
  Status SetDeadline(Deadline t) override { return pc_->SetDeadline(t); }
  Status SetReadDeadline(Deadline t) override { return pc_->SetReadDeadline(t); }
  Status SetWriteDeadline(Deadline t) override { return pc_->SetWriteDeadline(t); }

  // The packet side, unchanged.
  Task<PacketResult> ReadFrom(std::span<std::uint8_t> p) { return pc_->ReadFrom(p); }
  Task<packet::WaitReadResult> WaitReadFrom() { return pc_->WaitReadFrom(); }
  Task<IoResult> WriteTo(std::span<const std::uint8_t> p, AddrPtr addr) { return pc_->WriteTo(p, std::move(addr)); }

  // The wrapped packet connection. Conn::Upstream stays null: a stream copy
  // must not unwrap a stream into a packet connection.
  const packet::EnhancePacketConnPtr& PacketUpstream() const noexcept { return pc_; }
  // Those of the packet connection, which moves the bytes.
  ConnHooks& Hooks() override { return pc_->Hooks(); }

 private:
  packet::EnhancePacketConnPtr pc_;
  AddrPtr raddr_;
};

// Made enhanced first (packet::NewEnhancePacketConn), so WaitRead works over
// any packet connection.
ConnPtr NewBindPacketConn(PacketConnPtr pc, AddrPtr raddr);

// An address with a chosen network name and text, optionally carrying the
// address it stands for. A plain value.
class CustomAddr final : public netip::NetAddr {
 public:
  CustomAddr(std::string network, std::string addr, AddrPtr raw)
      : network_str_(std::move(network)), addr_str_(std::move(addr)), raw_addr_(std::move(raw)) {}

  std::string Network() const override { return network_str_; }
  std::string String() const override { return addr_str_; }
  AddrPtr RawAddr() const override { return raw_addr_; }

 private:
  std::string network_str_;
  std::string addr_str_;
  AddrPtr raw_addr_;
};

CustomAddr NewCustomAddr(std::string network, std::string addr, AddrPtr raw);

}  // namespace drovane::net
