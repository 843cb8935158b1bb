#include "common/net/conn.h"

#include <fmt/format.h>

#include "common/buf/buf.h"

namespace drovane::net {

std::string Chain::String() const {
  switch (size()) {
    case 0:
      return {};
    case 1:
      return front();
    default:
      return fmt::format("{}[{}]", back(), front());
  }
}

ByteObserver::~ByteObserver() = default;

ConnHooks::ConnHooks() = default;
ConnHooks::~ConnHooks() = default;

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

void ConnHooks::TakeFrom(ConnHooks& other) {
  read_.fetch_add(other.read_.exchange(0, std::memory_order_relaxed), std::memory_order_relaxed);
  written_.fetch_add(other.written_.exchange(0, std::memory_order_relaxed), std::memory_order_relaxed);
  for (auto& o : other.observers_) observers_.push_back(std::move(o));
  other.observers_.clear();
  if (other.first_write_) first_write_ = std::move(other.first_write_);
  other.first_write_ = nullptr;
  std::vector<std::function<void()>> funcs;
  {
    std::lock_guard lock(other.close_mu_);
    funcs.swap(other.on_close_);
  }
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

Task<Status> Conn::ReadBuffer(buf::Buffer& b) {
  auto room = b.FreeBytes();
  if (room.empty()) co_return Fail(kShortBuffer);
  auto r = co_await Read(room);
  b.Extend(r.n);
  if (r.err) co_return Fail(r.err);
  co_return Status{};
}

Task<Status> Conn::WriteBuffer(buf::Buffer b) {
  auto r = co_await Write(b.Bytes());
  if (r.err) co_return Fail(r.err);
  co_return Status{};
}

Status Conn::CloseWrite() { return Fail(kNotSupported); }

Status Conn::SetDeadline(Deadline t) {
  if (auto s = SetReadDeadline(t); !s) return s;
  return SetWriteDeadline(t);
}

std::optional<buf::Buffer> Conn::ReadCached() { return std::nullopt; }

Status PacketConn::SetDeadline(Deadline t) {
  if (auto s = SetReadDeadline(t); !s) return s;
  return SetWriteDeadline(t);
}

ConnPtr InnermostReader(const ConnPtr& c) {
  ConnPtr cur = c;
  while (cur && cur->ReaderReplaceable()) {
    auto up = cur->Upstream();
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
