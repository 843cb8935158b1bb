#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/net/packet/internal.h"

namespace drovane::net::packet {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// Mutual exclusion for coroutines on any thread: holding the lock is having
// a token in a one-slot channel. A waiting Lock holds no thread and no
// std::mutex, and may be cancelled; a cancelled Lock does not own the lock.
class AsyncMutex {
 public:
  explicit AsyncMutex(const Executor& ex) : slot_(ex, 1) {}

  // Empty on success (the caller now owns the lock).
  Task<error_code> Lock() {
    auto [ec] = co_await slot_.async_send(error_code{}, kAwaitTuple);
    co_return ec;
  }
  // Takes the token out, which hands the lock to the first waiter.
  void Unlock() { slot_.try_receive([](error_code) {}); }

 private:
  asio::experimental::concurrent_channel<Executor, void(error_code)> slot_;
};

// Unlocks on every way out, also when the holder is cancelled mid-write.
class Held {
 public:
  explicit Held(std::shared_ptr<AsyncMutex> mu) : mu_(std::move(mu)) {}
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() { mu_->Unlock(); }

 private:
  std::shared_ptr<AsyncMutex> mu_;
};

// Writes serialised, reads straight through to the enhanced connection.
class threadSafePacketConn : public detail::Forward<EnhancePacketConn> {
 public:
  explicit threadSafePacketConn(EnhancePacketConnPtr enhanced)
      : Forward(enhanced),
        enhanced_(std::move(enhanced)),
        access_(std::make_shared<AsyncMutex>(enhanced_->executor())) {}

  // No WriterReplaceable: a copy routine must never write past the lock.
  bool ReaderReplaceable() const override { return true; }

  Task<WaitReadResult> WaitReadFrom() override { return enhanced_->WaitReadFrom(); }

  Task<IoResult> WriteTo(std::span<const std::uint8_t> p, AddrPtr addr) override {
    auto conn = enhanced_;
    auto access = access_;
    if (auto ec = co_await access->Lock()) co_return IoResult{0, Error::FromCode(ec)};
    Held held(access);
    co_return co_await conn->WriteTo(p, std::move(addr));
  }

  // A run under one hold of the lock, in one system call where the
  // connection below can.
  Task<IoResult> WriteBatchTo(std::span<const std::span<const std::uint8_t>> payloads, AddrPtr addr) override {
    auto conn = enhanced_;
    auto access = access_;
    if (auto ec = co_await access->Lock()) co_return IoResult{0, Error::FromCode(ec)};
    Held held(access);
    co_return co_await conn->WriteBatchTo(payloads, std::move(addr));
  }

 protected:
  EnhancePacketConnPtr enhanced_;
  std::shared_ptr<AsyncMutex> access_;
};

// The same over a buffer packet connection: WritePacket takes the same lock.
class threadSafeSingPacketConn final : public threadSafePacketConn, public BufferPacketConn {
 public:
  explicit threadSafeSingPacketConn(BufferPacketConnPtr sing)
      : threadSafePacketConn(NewEnhancePacketConn(sing)), sing_(std::move(sing)) {}

  Task<Result<Socksaddr>> ReadPacket(buf::Buffer& b) override { return sing_->ReadPacket(b); }

  Task<Status> WritePacket(buf::Buffer b, Socksaddr destination) override {
    auto conn = sing_;
    auto access = access_;
    if (auto ec = co_await access->Lock()) co_return Fail(Error::FromCode(ec));
    Held held(access);
    co_return co_await conn->WritePacket(std::move(b), std::move(destination));
  }

 private:
  BufferPacketConnPtr sing_;
};

}  // namespace

EnhancePacketConnPtr NewThreadSafePacketConn(PacketConnPtr pc) {
  if (!pc) return nullptr;
  if (auto sing = std::dynamic_pointer_cast<BufferPacketConn>(pc)) {
    return std::make_shared<threadSafeSingPacketConn>(std::move(sing));
  }
  return std::make_shared<threadSafePacketConn>(NewEnhancePacketConn(std::move(pc)));
}

}  // namespace drovane::net::packet
