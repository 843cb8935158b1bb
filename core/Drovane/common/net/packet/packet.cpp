/*
 * Gives a packet connection a read that returns each datagram in a pooled buffer along with its
 * sender. NewEnhancePacketConn picks the form by the connection's dynamic type, and the two
 * wrappers here differ only in how they obtain the buffer. In both, an empty datagram yields an
 * address and no data. IsDomainName helps decide how a sender given by name becomes an address.
 */
#include "common/net/packet/packet.h"

#include "common/net/packet/internal.h"
#include "common/net/socket.h"

namespace drovane::net::packet {

namespace {

// Any packet connection: a plain read into a pooled datagram buffer.
class enhancePacketConn final : public Layer<EnhancePacketConn> {
 public:
  explicit enhancePacketConn(PacketConnPtr pc) : Layer(std::move(pc)) {}

  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

  Task<WaitReadResult> WaitReadFrom() override {
    auto b = buf::Buffer::NewPacket();
    auto r = co_await inner_->ReadFrom(b.FreeBytes());
    WaitReadResult out{{}, std::move(r.addr), std::move(r.err)};
    // Tests the length and not the error, so bytes that arrive together with an error are handed
    // on.
    if (r.n > 0) {
      b.Extend(r.n);
      out.data = std::move(b);
    } else {
      b.Release();
    }
    co_return out;
  }
};

// A buffer packet connection: its read-waiter, or ReadPacket into a fresh
// pooled buffer.
class enhanceSingPacketConn final : public Layer<EnhancePacketConn>, public BufferPacketConn {
 public:
  // The base takes a copy of pc, since the move into sing_ empties it.
  explicit enhanceSingPacketConn(BufferPacketConnPtr pc)
      : Layer(pc), sing_(std::move(pc)), waiter_(sing_->CreateReadWaiter()) {}

  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

  Task<Result<Socksaddr>> ReadPacket(buf::Buffer& b) override { return sing_->ReadPacket(b); }
  Task<Status> WritePacket(buf::Buffer b, Socksaddr destination) override {
    return sing_->WritePacket(std::move(b), std::move(destination));
  }
  std::shared_ptr<PacketReadWaiter> CreateReadWaiter() override { return sing_->CreateReadWaiter(); }

  Task<WaitReadResult> WaitReadFrom() override {
    PacketBufferResult r;
    if (waiter_) {
      waiter_->InitializeReadWaiter(ReadWaitOptions{});
      r = co_await waiter_->WaitReadPacket();
    } else {
      r.buffer = ReadWaitOptions{}.NewBuffer(buf::kPacketSize);
      auto dest = co_await sing_->ReadPacket(r.buffer);
      if (dest) {
        r.destination = std::move(*dest);
      } else {
        r.err = dest.error();
      }
    }
    WaitReadResult out;
    // Filled in before the error check, so a failed read still reports a sender if it has one.
    if (r.destination.IsValid()) {
      if (r.destination.IsFqdn() && IsDomainName(r.destination.fqdn)) {
        out.addr = r.destination.ToUdpAddr();
      } else {
        out.addr = std::make_shared<netip::UDPAddr>(r.destination.addr, r.destination.port);
      }
    }
    if (r.err) {
      out.err = std::move(r.err);
      co_return out;  // the buffer is released with r
    }
    if (r.buffer.Cap() == 0 || r.buffer.IsEmpty()) co_return out;
    out.data = std::move(r.buffer);
    co_return out;
  }

 private:
  // Must stay declared above waiter_, whose initializer calls through it.
  BufferPacketConnPtr sing_;
  std::shared_ptr<PacketReadWaiter> waiter_;
};

}  // namespace

EnhancePacketConnPtr NewEnhancePacketConn(PacketConnPtr pc) {
  if (!pc) return nullptr;
  // UdpConn is final: a successful cast is the exact type.
  if (auto udp = std::dynamic_pointer_cast<UdpConn>(pc)) return detail::NewEnhanceUDPConn(std::move(udp));
  // An enhanced connection comes back as it is, so stacked packet codec layers gain no extra
  // wrapper between them.
  if (auto e = std::dynamic_pointer_cast<EnhancePacketConn>(pc)) return e;
  if (auto sing = std::dynamic_pointer_cast<BufferPacketConn>(pc)) {
    return std::make_shared<enhanceSingPacketConn>(std::move(sing));
  }
  return std::make_shared<enhancePacketConn>(std::move(pc));
}

bool IsDomainName(std::string_view s) noexcept {
  if (s.empty()) return false;
  // One trailing dot is dropped before the length check, so 254 characters ending in a dot can
  // still pass.
  if (s.back() == '.') s.remove_suffix(1);
  if (s.empty() || s.size() > 253) return false;
  bool non_numeric = false;
  std::size_t label = 0;
  // Starts as if just after a dot, so a leading dot or hyphen is refused by the same tests as
  // inside the name.
  char last = '.';
  for (const char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') {
      non_numeric = true;
      label++;
    } else if (c >= '0' && c <= '9') {
      label++;
    } else if (c == '-') {
      if (last == '.') return false;
      non_numeric = true;
      label++;
    } else if (c == '.') {
      if (last == '.' || last == '-') return false;
      label = 0;
    } else {
      return false;
    }
    if (label > 63) return false;
    last = c;
  }
  // The dot case refuses a hyphen that ends an inner label; this catches one ending the whole
  // name, as in "a-".
  return last != '-' && non_numeric;
}

}  // namespace drovane::net::packet
