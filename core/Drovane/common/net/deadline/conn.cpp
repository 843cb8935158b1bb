#include "common/net/deadline/conn.h"

#include <algorithm>
#include <cstring>

#include "common/buf/buf.h"
#include "common/net/deadline/emulation.h"
#include "common/pool/pool.h"

namespace drovane::net::deadline {

namespace detail {

struct StreamItem {
  buf::Buffer data;  // the bytes not yet handed out
  Error err;
};

std::size_t TakeFront(buf::Buffer& src, std::span<std::uint8_t> dst) noexcept { return src.Read(dst); }

namespace {

// A background read: one read of the wrapped connection into a fresh buffer.
// A read may return fewer bytes than asked, so the buffer stays within the
// pool's classes.
Task<StreamItem> ReadOnce(net::ConnPtr c, std::size_t len) {
  StreamItem it;
  if (len > 0) it.data = buf::Buffer::New(std::min(len, static_cast<std::size_t>(pool::kMaxClassSize)));
  auto r = co_await c->Read(it.data.FreeBytes());
  it.data.Extend(std::min(r.n, it.data.FreeLen()));
  it.err = std::move(r.err);
  co_return it;
}

}  // namespace
}  // namespace detail

using detail::StreamItem;

Conn::Conn(net::ConnPtr conn)
    : Layer(std::move(conn)), core_(std::make_shared<detail::Core<StreamItem>>(inner_->executor())) {}

// A background read still running can no longer be picked up by anyone.
Conn::~Conn() { core_->Abandon(); }

// The result's error goes with the last of its bytes: a caller that stops at
// an error (as copy loops do at the end of the stream) would otherwise lose
// the bytes still held.
Task<IoResult> Conn::Read(std::span<std::uint8_t> p) {
  auto c = inner_;
  return core_->Read(
      [](const StreamItem&) { return true; },
      [p](StreamItem& it) {
        const auto n = detail::TakeFront(it.data, p);
        const bool keep = !it.data.IsEmpty();
        return std::pair{IoResult{n, keep ? Error{} : it.err}, keep};
      },
      [c, p] { return c->Read(p); }, [c, len = p.size()] { return detail::ReadOnce(c, len); },
      IoResult{0, kTimeout}, IoResult{0, kCanceled});
}

Task<Status> Conn::ReadBuffer(buf::Buffer& b) {
  auto c = inner_;
  auto* pb = &b;
  return core_->Read(
      [](const StreamItem&) { return true; },
      [pb](StreamItem& it) {
        const auto n = detail::TakeFront(it.data, pb->FreeBytes());
        pb->Extend(n);
        const bool keep = !it.data.IsEmpty();
        Status s;
        if (!keep && it.err) s = Fail(it.err);
        return std::pair{std::move(s), keep};
      },
      [c, pb] { return c->ReadBuffer(*pb); }, [c, len = b.FreeLen()] { return detail::ReadOnce(c, len); },
      Status(Fail(kTimeout)), Status(Fail(kCanceled)));
}

Status Conn::SetReadDeadline(Deadline t) {
  return core_->SetReadDeadline(t, [this](Deadline d) { return inner_->SetReadDeadline(d); });
}

bool Conn::ReaderReplaceable() const { return core_->ReaderReplaceable(); }

Task<Status> Conn::WriteBuffer(buf::Buffer b) { return inner_->WriteBuffer(std::move(b)); }
std::optional<buf::Buffer> Conn::ReadCached() { return inner_->ReadCached(); }

std::shared_ptr<Conn> NewConn(net::ConnPtr conn) { return std::make_shared<Conn>(std::move(conn)); }

bool IsConn(const net::Conn* c) noexcept { return c != nullptr && dynamic_cast<const Conn*>(c) != nullptr; }

}  // namespace drovane::net::deadline
