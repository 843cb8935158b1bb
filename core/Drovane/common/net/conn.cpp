#include "common/net/conn.h"

#include "common/buf/buf.h"

namespace drovane::net {

Conn::~Conn() = default;
PacketConn::~PacketConn() = default;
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
