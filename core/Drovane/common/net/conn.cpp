/*
 * Keeps the byte counting, close callbacks and chain of a connection, and supplies the default
 * behaviour of stream and packet connections. Hooks follows Upstream down to the innermost
 * connection, so a stack of layers shares one set. Codec layers stand in claims_, innermost first,
 * and two tops mark which of them counts reads and which counts writes; adding, removing or moving
 * a claim must keep both tops within the list. The helpers at the end walk the same Upstream links
 * to find where I/O may enter.
 */
#include "common/net/conn.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/buf/buf.h"
#include "common/net/buffer_io.h"

namespace drovane::net {

std::string Chain::String() const {
  switch (size()) {
    case 0:
      return {};
    case 1:
      return front();
    default:
      // For {"node", "inner", "outer"} this gives "outer[node]".
      return fmt::format("{}[{}]", back(), front());
  }
}

ByteObserver::~ByteObserver() = default;

ConnHooks::ConnHooks() = default;
ConnHooks::~ConnHooks() = default;

// Needs a callback to be set, as CountWritten checks; calling an empty std::function would throw.
void ConnHooks::report_first_write(const Error& err) {
  // Moved out first: the callback runs once even if it writes again.
  auto f = std::move(first_write_);
  first_write_ = nullptr;
  f(err);
}

void ConnHooks::OnClose(std::function<void()> f) {
  if (!f) return;
  {
    std::lock_guard lock(close_mu_);
    if (!closed_) {
      on_close_.push_back(std::move(f));
      return;
    }
  }
  // Runs after the lock is released, so a late callback may itself use OnClose or Closed, which
  // callbacks run by RunClose must not: the mutex is not recursive.
  f();
}

void ConnHooks::RunClose() {
  // Held while the callbacks run, so that a concurrent close returns only
  // after them; they never take it again (no close from a callback).
  std::lock_guard lock(close_mu_);
  if (closed_) return;
  closed_ = true;
  for (auto& f : on_close_) f();
  on_close_.clear();
}

bool ConnHooks::Closed() const {
  std::lock_guard lock(close_mu_);
  return closed_;
}

void ConnHooks::Claim(const void* layer) {
  claims_.push_back(layer);
  // The new layer becomes the counter of both directions, even where a copy had lowered one
  // before.
  read_top_ = write_top_ = claims_.size();
}

void ConnHooks::Release(const void* layer) {
  for (std::size_t i = claims_.size(); i-- > 0;) {
    if (claims_[i] != layer) continue;
    claims_.erase(claims_.begin() + static_cast<std::ptrdiff_t>(i));
    // With claims A, B, C and a top of 2, B counts. Releasing A shifts B down and the top to 1, so
    // B still counts; releasing B instead leaves A counting; releasing C changes nothing.
    if (i < read_top_) --read_top_;
    if (i < write_top_) --write_top_;
    return;
  }
}

void ConnHooks::ClaimAt(const void* layer, std::size_t at) {
  auto it = std::find(claims_.begin(), claims_.end(), layer);
  if (it == claims_.end()) return;
  claims_.erase(it);
  // The position is taken after the removal. The list keeps its length, so the tops stay valid:
  // moving C to 0 in A, B, C gives C, A, B, and a top of 3 now means B.
  at = std::min(at, claims_.size());
  claims_.insert(claims_.begin() + static_cast<std::ptrdiff_t>(at), layer);
}

bool ConnHooks::Claims(const void* layer) const noexcept {
  return std::find(claims_.begin(), claims_.end(), layer) != claims_.end();
}

namespace {
// Lowers top to just above layer's claim (to 0 for null).
void count_at(const std::vector<const void*>& claims, std::size_t& top, const void* layer) {
  std::size_t at = 0;
  if (layer) {
    auto it = std::find(claims.begin(), claims.end(), layer);
    if (it == claims.end()) return;
    at = static_cast<std::size_t>(it - claims.begin()) + 1;
  }
  // Only ever lowers. With A, B, C and a top of 3, naming A gives 1; naming B afterwards gives 2
  // and is ignored. An unknown layer also changes nothing.
  if (at < top) top = at;
}
}  // namespace

void ConnHooks::CountReadsAt(const void* layer) { count_at(claims_, read_top_, layer); }
void ConnHooks::CountWritesAt(const void* layer) { count_at(claims_, write_top_, layer); }

void ConnHooks::TakeFrom(ConnHooks& other) {
  // Exchanging with zero moves the count, so the same bytes are not reported by both sets.
  read_.fetch_add(other.read_.exchange(0, std::memory_order_relaxed), std::memory_order_relaxed);
  written_.fetch_add(other.written_.exchange(0, std::memory_order_relaxed), std::memory_order_relaxed);
  wire_read_.fetch_add(other.wire_read_.exchange(0, std::memory_order_relaxed), std::memory_order_relaxed);
  wire_written_.fetch_add(other.wire_written_.exchange(0, std::memory_order_relaxed), std::memory_order_relaxed);
  for (auto& o : other.observers_) observers_.push_back(std::move(o));
  other.observers_.clear();
  // The layers made over other before the handover stand over this one now.
  const std::size_t base = claims_.size();
  for (auto* c : other.claims_) claims_.push_back(c);
  if (!other.claims_.empty()) {
    // Other's tops are shifted past the claims already here: with one claim here and a top of 1
    // there, the new top is 2, the same layer as before.
    read_top_ = base + other.read_top_;
    write_top_ = base + other.write_top_;
  }
  other.claims_.clear();
  other.read_top_ = other.write_top_ = 0;
  if (other.first_write_) first_write_ = std::move(other.first_write_);
  other.first_write_ = nullptr;
  std::vector<std::function<void()>> funcs;
  {
    std::lock_guard lock(other.close_mu_);
    funcs.swap(other.on_close_);
  }
  // Added after other's lock is released, so the two close locks are never held together. If this
  // connection is already closed, each callback runs at once.
  for (auto& f : funcs) OnClose(std::move(f));
  if (!other.chain_.empty()) {
    chain_ = std::move(other.chain_);
    provider_chain_ = std::move(other.provider_chain_);
  }
  if (!other.dialed_host_.empty()) dialed_host_ = std::move(other.dialed_host_);
  for (auto& r : other.owners_) owners_.push_back(std::move(r));
  other.owners_.clear();
}

Conn::~Conn() = default;

ConnHooks& Conn::Hooks() {
  // Asked while setting up and once per copy, never per read or write.
  if (auto up = Upstream()) return up->Hooks();
  return hooks_;
}
PacketConn::~PacketConn() = default;

ConnHooks& PacketConn::Hooks() {
  if (auto up = Upstream()) return up->Hooks();
  return hooks_;
}
Listener::~Listener() = default;

Task<bool> Conn::AwaitQueued(std::size_t, Clock::duration) { co_return false; }

Task<Status> Conn::ReadBuffer(buf::Buffer& b) {
  // The task holds b by reference and this as a plain pointer, so both must outlive it. Bytes that
  // arrive together with an error are still added to b before the error is returned.
  return detail::ReadIntoBuffer(b, [this](std::span<std::uint8_t> p) { return Read(p); });
}

Task<Status> Conn::WriteBuffer(buf::Buffer b) {
  return detail::WriteFromBuffer(std::move(b), [this](std::span<const std::uint8_t> p) { return Write(p); });
}

Status Conn::CloseWrite() { return Fail(kNotSupported); }

Status Conn::SetDeadline(Deadline t) {
  // A failure here leaves the write deadline untouched.
  if (auto s = SetReadDeadline(t); !s) return s;
  return SetWriteDeadline(t);
}

std::optional<buf::Buffer> Conn::ReadCached() { return std::nullopt; }

std::optional<IoResult> PacketConn::TryWriteTo(std::span<const std::uint8_t> p, const AddrPtr& addr) {
  if (!WriterReplaceable()) return std::nullopt;
  const auto up = Upstream();
  return up ? up->TryWriteTo(p, addr) : std::nullopt;
}

Status PacketConn::SetDeadline(Deadline t) {
  if (auto s = SetReadDeadline(t); !s) return s;
  return SetWriteDeadline(t);
}

bool NeedsDeadlineEmulation(const ConnPtr& c) {
  for (ConnPtr cur = c; cur;) {
    if (!cur->CancelSafe()) return true;
    auto up = cur->Upstream();
    // Only the innermost connection is asked for a socket, so a wrapper without a handle does not
    // force emulation by itself. A null c gives false.
    if (!up) return cur->NativeHandle() < 0;
    cur = std::move(up);
  }
  return false;
}

ConnPtr InnermostReader(const ConnPtr& c) {
  ConnPtr cur = c;
  while (cur && cur->ReaderReplaceable()) {
    auto up = cur->Upstream();
    // A layer that allows bypassing but has nothing beneath it is itself the answer; a null c
    // gives null.
    if (!up) break;
    cur = std::move(up);
  }
  return cur;
}

ConnPtr InnermostWriter(const ConnPtr& c) {
  ConnPtr cur = c;
  while (cur && cur->WriterReplaceable()) {
    auto up = cur->Upstream();
    if (!up) break;
    cur = std::move(up);
  }
  return cur;
}

}  // namespace drovane::net
