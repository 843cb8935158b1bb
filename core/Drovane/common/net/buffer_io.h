#pragma once

// The buffer forms of a read and a write in terms of the span forms, for
// connections that have nothing better (inside this package).

#include <span>

#include "common/buf/buf.h"
#include "common/net/conn.h"

namespace drovane::net::detail {

// One read through read (a span to a Task<IoResult>) into b's free tail.
template <typename ReadFn>
Task<Status> ReadIntoBuffer(buf::Buffer& b, ReadFn read) {
  auto room = b.FreeBytes();
  if (room.empty()) co_return Fail(kShortBuffer);
  auto r = co_await read(room);
  b.Extend(r.n);
  if (r.err) co_return Fail(r.err);
  co_return Status{};
}

// b's data through write; b is released when the call ends.
template <typename WriteFn>
Task<Status> WriteFromBuffer(buf::Buffer b, WriteFn write) {
  auto r = co_await write(b.Bytes());
  if (r.err) co_return Fail(r.err);
  co_return Status{};
}

}  // namespace drovane::net::detail
