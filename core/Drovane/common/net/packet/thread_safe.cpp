#include "common/async/semaphore.h"
#include "common/net/packet/internal.h"

namespace drovane::net::packet {

namespace {

// Writes serialised, reads straight through to the enhanced connection.
class threadSafePacketConn : public Layer<EnhancePacketConn> {
 public:
  explicit threadSafePacketConn(EnhancePacketConnPtr enhanced)
      : Layer(enhanced),
        enhanced_(std::move(enhanced)),
        access_(std::make_shared<AsyncSemaphore>(enhanced_->executor(), 1)) {}

  // No WriterReplaceable: a copy routine must never write past the lock.
  bool ReaderReplaceable() const override { return true; }

  Task<WaitReadResult> WaitReadFrom() override { return enhanced_->WaitReadFrom(); }

  Task<IoResult> WriteTo(std::span<const std::uint8_t> p, AddrPtr addr) override {
    auto conn = enhanced_;
    auto access = access_;
    if (Error err = co_await access->Acquire()) co_return IoResult{0, std::move(err)};
    SemaphoreHold held(*access);
    co_return co_await conn->WriteTo(p, std::move(addr));
  }

  // Only while nobody holds the lock: a writer waiting for it would be
  // overtaken.
  std::optional<IoResult> TryWriteTo(std::span<const std::uint8_t> p, const AddrPtr& addr) override {
    if (!access_->TryAcquire()) return std::nullopt;
    SemaphoreHold held(*access_);
    return enhanced_->TryWriteTo(p, addr);
  }

  // A run under one hold of the lock, in one system call where the
  // connection below can.
  Task<IoResult> WriteBatchTo(std::span<const std::span<const std::uint8_t>> payloads, AddrPtr addr) override {
    auto conn = enhanced_;
    auto access = access_;
    if (Error err = co_await access->Acquire()) co_return IoResult{0, std::move(err)};
    SemaphoreHold held(*access);
    co_return co_await conn->WriteBatchTo(payloads, std::move(addr));
  }

 protected:
  EnhancePacketConnPtr enhanced_;
  std::shared_ptr<AsyncSemaphore> access_;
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
    if (Error err = co_await access->Acquire()) co_return Fail(std::move(err));
    SemaphoreHold held(*access);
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
