/*
 * Gives packet connections emulated read deadlines by sending four kinds of read through one
 * shared core, which has room for a single stored result. Each read hands the core a test for its
 * own kind, a way to deliver a stored result, the direct read and the background read. A result
 * that comes too late stays until a read of the same kind takes it, and reads of other kinds wait
 * meanwhile. Writes and Close go straight to the wrapped connection. A factory checks which
 * optional interfaces that connection has and picks the wrapper class that offers the same ones.
 */
#include "common/net/deadline/packet_conn.h"

#include <algorithm>
#include <cstring>
#include <variant>

#include "common/buf/buf.h"
#include "common/net/deadline/emulation.h"
#include "common/pool/pool.h"

namespace drovane::net::deadline {

namespace detail {

// Results of the four kinds of read; each read takes only its own kind.
struct ReadResult {
  // Stays without storage when the caller offered no room.
  buf::Buffer data;
  AddrPtr addr;
  Error err;
};
using EnhanceReadResult = packet::WaitReadResult;
// destination is set only when the read succeeded; otherwise err is set.
struct SingReadResult {
  buf::Buffer buffer;
  Socksaddr destination;
  Error err;
};
using SingWaitReadResult = PacketBufferResult;

using PacketItem = std::variant<ReadResult, EnhanceReadResult, SingReadResult, SingWaitReadResult>;
using PacketCore = Core<PacketItem>;

// Shared by the wrapper and its read-waiters; when the last of them goes,
// nobody can take a result any more.
struct PacketOwner {
  explicit PacketOwner(const Executor& ex) : core(std::make_shared<PacketCore>(ex)) {}
  ~PacketOwner() { core->Abandon(); }
  // Shared because a running background read holds its own reference, so the core can outlive this
  // owner until that read has ended.
  std::shared_ptr<PacketCore> core;
};

namespace {

// Serves as the core's test of whether the stored result belongs to the calling read.
template <typename T>
bool Is(const PacketItem& it) {
  return std::holds_alternative<T>(it);
}

// Caps the length at the largest pool class, so a background read may offer the wrapped connection
// less room than the caller has.
std::size_t ClassLen(std::size_t len) { return std::min(len, static_cast<std::size_t>(pool::kMaxClassSize)); }

// pc is taken by value: the coroutine's copy keeps the connection alive for the whole read, even
// if the wrapper goes first.
Task<PacketItem> ReadFromOnce(net::PacketConnPtr pc, std::size_t len) {
  ReadResult r;
  if (len > 0) r.data = buf::Buffer::New(ClassLen(len));
  auto got = co_await pc->ReadFrom(r.data.FreeBytes());
  // The count is cut to the room offered, so Extend cannot run past the end of the buffer.
  r.data.Extend(std::min(got.n, r.data.FreeLen()));
  r.addr = std::move(got.addr);
  r.err = std::move(got.err);
  co_return PacketItem{std::move(r)};
}

Task<PacketItem> WaitReadFromOnce(std::shared_ptr<packet::EnhancePacketConn> pc) {
  co_return PacketItem{co_await pc->WaitReadFrom()};
}

Task<PacketItem> ReadPacketOnce(std::shared_ptr<packet::BufferPacketConn> pc, std::size_t len) {
  SingReadResult r;
  if (len > 0) r.buffer = buf::Buffer::New(ClassLen(len));
  auto got = co_await pc->ReadPacket(r.buffer);
  if (got) {
    r.destination = std::move(*got);
  } else {
    // A failure is stored like any other result and reported to the next ReadPacket that takes it.
    r.err = std::move(got.error());
  }
  co_return PacketItem{std::move(r)};
}

Task<PacketItem> WaitReadPacketOnce(std::shared_ptr<PacketReadWaiter> w) {
  co_return PacketItem{co_await w->WaitReadPacket()};
}

// A datagram is taken whole or cut to the caller's room; the rest of it is
// dropped and the next read starts a new datagram.
Task<Result<Socksaddr>> ReadPacketVia(const PacketOwner& owner, std::shared_ptr<packet::BufferPacketConn> pc,
                                      buf::Buffer& b) {
  // The caller must keep b alive until the task ends. Only delivery and the direct read write to
  // it; the background read gets just its free length.
  auto* pb = &b;
  return owner.core->Read(
      Is<SingReadResult>,
      [pb](PacketItem& item) {
        auto& r = std::get<SingReadResult>(item);
        // With 4 bytes of room and a stored datagram of 10, the first 4 are copied. The false
        // returned below then drops the item together with the other 6.
        pb->Extend(TakeFront(r.buffer, pb->FreeBytes()));
        Result<Socksaddr> out = r.err ? Result<Socksaddr>(Fail(r.err)) : Result<Socksaddr>(std::move(r.destination));
        return std::pair{std::move(out), false};
      },
      [pc, pb] { return pc->ReadPacket(*pb); }, [pc, len = b.FreeLen()] { return ReadPacketOnce(pc, len); },
      Result<Socksaddr>(Fail(kTimeout)), Result<Socksaddr>(Fail(kCanceled)));
}

std::shared_ptr<PacketReadWaiter> ReadWaiterVia(const std::shared_ptr<PacketOwner>& owner,
                                                const std::shared_ptr<packet::BufferPacketConn>& pc) {
  auto w = pc->CreateReadWaiter();
  // A connection that offers no waiter yields null here as well, not a wrapper around nothing.
  if (!w) return nullptr;
  // The waiter shares the owner, so it obeys the deadline set on the packet connection, uses the
  // same queue, and keeps the core from being abandoned after the wrapper is gone.
  return std::make_shared<SingPacketReadWaiter>(owner, std::move(w));
}

}  // namespace
}  // namespace detail

using detail::PacketItem;

// ---- NetPacketConn ----

NetPacketConn::NetPacketConn(net::PacketConnPtr pc, std::shared_ptr<detail::PacketOwner> owner)
    : pc_(std::move(pc)), owner_(std::move(owner)) {}

NetPacketConn::~NetPacketConn() = default;

Executor NetPacketConn::executor() const { return pc_->executor(); }

Task<PacketResult> NetPacketConn::ReadFrom(std::span<std::uint8_t> p) {
  // The lambdas hold their own reference to the connection and do not depend on this wrapper
  // staying alive.
  auto pc = pc_;
  return owner_->core->Read(
      detail::Is<detail::ReadResult>,
      [p](PacketItem& item) {
        auto& r = std::get<detail::ReadResult>(item);
        const auto n = detail::TakeFront(r.data, p);
        // Address and error can be moved out because false discards the item right after delivery.
        return std::pair{PacketResult{n, std::move(r.addr), std::move(r.err)}, false};
      },
      [pc, p] { return pc->ReadFrom(p); }, [pc, len = p.size()] { return detail::ReadFromOnce(pc, len); },
      PacketResult{0, nullptr, kTimeout}, PacketResult{0, nullptr, kCanceled});
}

Status NetPacketConn::SetReadDeadline(Deadline t) {
  // The lambda runs only if a direct read is in progress or the emulation is already off;
  // otherwise the core keeps the deadline itself.
  return owner_->core->SetReadDeadline(t, [this](Deadline d) { return pc_->SetReadDeadline(d); });
}

// The queue is common to all kinds of read, so a stored result of any kind makes this false.
bool NetPacketConn::ReaderReplaceable() const { return owner_->core->ReaderReplaceable(); }

Task<IoResult> NetPacketConn::WriteTo(std::span<const std::uint8_t> p, AddrPtr addr) {
  return pc_->WriteTo(p, std::move(addr));
}
Status NetPacketConn::Close() { return pc_->Close(); }
AddrPtr NetPacketConn::LocalAddr() const { return pc_->LocalAddr(); }
// Bypasses the core: an emulated read deadline stays in force and has to be changed through
// SetReadDeadline.
Status NetPacketConn::SetDeadline(Deadline t) { return pc_->SetDeadline(t); }
Status NetPacketConn::SetWriteDeadline(Deadline t) { return pc_->SetWriteDeadline(t); }

// ---- EnhancePacketConn ----

EnhancePacketConn::EnhancePacketConn(net::PacketConnPtr pc, std::shared_ptr<detail::PacketOwner> owner,
                                     std::shared_ptr<packet::EnhancePacketConn> enhance)
    : NetPacketConn(std::move(pc), std::move(owner)), enhance_(std::move(enhance)) {}

// The pooled buffer passes through to the caller uncopied.
Task<packet::WaitReadResult> EnhancePacketConn::WaitReadFrom() {
  // The factory obtains enhance_ from the same object as pc_, so this read and ReadFrom draw on
  // the same datagrams and must share one queue.
  auto pc = enhance_;
  return owner_->core->Read(
      detail::Is<detail::EnhanceReadResult>,
      [](PacketItem& item) { return std::pair{std::move(std::get<detail::EnhanceReadResult>(item)), false}; },
      [pc] { return pc->WaitReadFrom(); }, [pc] { return detail::WaitReadFromOnce(pc); },
      packet::WaitReadResult{{}, nullptr, kTimeout}, packet::WaitReadResult{{}, nullptr, kCanceled});
}

// ---- SingPacketConn ----

SingPacketConn::SingPacketConn(net::PacketConnPtr pc, std::shared_ptr<detail::PacketOwner> owner,
                               std::shared_ptr<packet::BufferPacketConn> sing)
    : NetPacketConn(std::move(pc), std::move(owner)), sing_(std::move(sing)) {}

Task<Result<Socksaddr>> SingPacketConn::ReadPacket(buf::Buffer& b) { return detail::ReadPacketVia(*owner_, sing_, b); }

Task<Status> SingPacketConn::WritePacket(buf::Buffer b, Socksaddr destination) {
  return sing_->WritePacket(std::move(b), std::move(destination));
}

std::shared_ptr<PacketReadWaiter> SingPacketConn::CreateReadWaiter() { return detail::ReadWaiterVia(owner_, sing_); }

// ---- EnhanceSingPacketConn ----

EnhanceSingPacketConn::EnhanceSingPacketConn(net::PacketConnPtr pc, std::shared_ptr<detail::PacketOwner> owner,
                                             std::shared_ptr<packet::EnhancePacketConn> enhance,
                                             std::shared_ptr<packet::BufferPacketConn> sing)
    : EnhancePacketConn(std::move(pc), std::move(owner), std::move(enhance)), sing_(std::move(sing)) {}

// Uses the same helper as SingPacketConn, with a sing_ of its own, since this class derives from
// EnhancePacketConn.
Task<Result<Socksaddr>> EnhanceSingPacketConn::ReadPacket(buf::Buffer& b) {
  return detail::ReadPacketVia(*owner_, sing_, b);
}

Task<Status> EnhanceSingPacketConn::WritePacket(buf::Buffer b, Socksaddr destination) {
  return sing_->WritePacket(std::move(b), std::move(destination));
}

std::shared_ptr<PacketReadWaiter> EnhanceSingPacketConn::CreateReadWaiter() {
  return detail::ReadWaiterVia(owner_, sing_);
}

// ---- SingPacketReadWaiter ----

SingPacketReadWaiter::SingPacketReadWaiter(std::shared_ptr<detail::PacketOwner> owner,
                                           std::shared_ptr<PacketReadWaiter> waiter)
    : owner_(std::move(owner)), waiter_(std::move(waiter)) {}

bool SingPacketReadWaiter::InitializeReadWaiter(const ReadWaitOptions& options) {
  return waiter_->InitializeReadWaiter(options);
}

// Its results are a kind apart from those of ReadPacket: a datagram that arrives after a timeout
// here is kept for the next WaitReadPacket, and a ReadPacket made in between waits.
Task<PacketBufferResult> SingPacketReadWaiter::WaitReadPacket() {
  auto w = waiter_;
  return owner_->core->Read(
      detail::Is<detail::SingWaitReadResult>,
      [](PacketItem& item) { return std::pair{std::move(std::get<detail::SingWaitReadResult>(item)), false}; },
      [w] { return w->WaitReadPacket(); }, [w] { return detail::WaitReadPacketOnce(w); },
      PacketBufferResult{{}, {}, kTimeout}, PacketBufferResult{{}, {}, kCanceled});
}

// ---- construction ----

net::PacketConnPtr NewNetPacketConn(net::PacketConnPtr pc) {
  // pc must not be null. Its executor and both casts are taken before pc is moved into a wrapper.
  auto owner = std::make_shared<detail::PacketOwner>(pc->executor());
  auto enhance = std::dynamic_pointer_cast<packet::EnhancePacketConn>(pc);
  auto sing = std::dynamic_pointer_cast<packet::BufferPacketConn>(pc);
  if (enhance) {
    // Having both interfaces is checked ahead of having one, or a caller probing the wrapper by
    // cast would miss the other.
    if (sing) return std::make_shared<EnhanceSingPacketConn>(std::move(pc), std::move(owner), std::move(enhance),
                                                             std::move(sing));
    return std::make_shared<EnhancePacketConn>(std::move(pc), std::move(owner), std::move(enhance));
  }
  if (sing) return std::make_shared<SingPacketConn>(std::move(pc), std::move(owner), std::move(sing));
  return std::make_shared<NetPacketConn>(std::move(pc), std::move(owner));
}

packet::EnhancePacketConnPtr NewEnhancePacketConn(packet::EnhancePacketConnPtr pc) {
  // The argument already has the enhanced interface, so the factory picks one of its two enhanced
  // wrappers and the cast back succeeds.
  return std::dynamic_pointer_cast<packet::EnhancePacketConn>(NewNetPacketConn(std::move(pc)));
}

}  // namespace drovane::net::deadline
