#include "common/net/packet/internal.h"

namespace drovane::net::packet {

namespace {

// Keeps the owner alive as long as the wrapper lives; each I/O operation
// keeps its own reference too, so an operation in progress outlives a
// wrapper dropped meanwhile.
class refPacketConn : public detail::Forward<EnhancePacketConn> {
 public:
  refPacketConn(EnhancePacketConnPtr pc, std::shared_ptr<const void> ref)
      : Forward(pc), pc_(std::move(pc)), ref_(std::move(ref)) {}

  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

  Task<PacketResult> ReadFrom(std::span<std::uint8_t> p) override {
    auto pc = pc_;
    auto ref = ref_;
    co_return co_await pc->ReadFrom(p);
  }
  Task<IoResult> WriteTo(std::span<const std::uint8_t> p, AddrPtr addr) override {
    auto pc = pc_;
    auto ref = ref_;
    co_return co_await pc->WriteTo(p, std::move(addr));
  }
  Task<WaitReadResult> WaitReadFrom() override {
    auto pc = pc_;
    auto ref = ref_;
    co_return co_await pc->WaitReadFrom();
  }

 protected:
  EnhancePacketConnPtr pc_;
  std::shared_ptr<const void> ref_;
};

// Over a buffer packet connection: ReadPacket and WritePacket act on the
// connection given to the constructor, everything else on its enhanced form.
class refSingPacketConn final : public refPacketConn, public BufferPacketConn {
 public:
  refSingPacketConn(BufferPacketConnPtr sing, std::shared_ptr<const void> ref)
      : refPacketConn(NewEnhancePacketConn(sing), std::move(ref)), sing_(std::move(sing)) {}

  Task<Result<Socksaddr>> ReadPacket(buf::Buffer& b) override {
    auto sing = sing_;
    auto ref = ref_;
    co_return co_await sing->ReadPacket(b);
  }
  Task<Status> WritePacket(buf::Buffer b, Socksaddr destination) override {
    auto sing = sing_;
    auto ref = ref_;
    co_return co_await sing->WritePacket(std::move(b), std::move(destination));
  }

 private:
  BufferPacketConnPtr sing_;
};

}  // namespace

EnhancePacketConnPtr NewRefPacketConn(PacketConnPtr pc, std::shared_ptr<const void> ref) {
  if (!pc) return nullptr;
  if (auto sing = std::dynamic_pointer_cast<BufferPacketConn>(pc)) {
    return std::make_shared<refSingPacketConn>(std::move(sing), std::move(ref));
  }
  return std::make_shared<refPacketConn>(NewEnhancePacketConn(std::move(pc)), std::move(ref));
}

}  // namespace drovane::net::packet
