/*
 * Folds the byte counts and errors of stream calls into a single Status, and compares datagram
 * sources.
 */
#include "transport/internal/io.h"

namespace drovane::transport {

Task<Status> ReadFull(net::Conn& c, std::span<std::uint8_t> p) {
  std::size_t got = 0;
  while (got < p.size()) {
    auto r = co_await c.Read(p.subspan(got));
    got += r.n;
    // Tested before the error: bytes that fill p count as success even when an error came with
    // them.
    if (got == p.size()) break;
    if (r.err) {
      if (r.err.is(kEOF)) co_return Fail(got == 0 ? kEOF : kUnexpectedEOF);
      co_return Fail(r.err);
    }
  }
  co_return Status{};
}

Task<Status> WriteAll(net::Conn& c, std::span<const std::uint8_t> p) {
  auto r = co_await c.Write(p);
  if (r.err) co_return Fail(r.err);
  co_return Status{};
}

bool SameSource(const net::AddrPtr& expected, const net::AddrPtr& from) {
  if (!expected) return true;
  if (!from) return false;
  auto a = expected->AddrPort();
  auto b = from->AddrPort();
  if (a && b && a->IsValid() && b->IsValid())
    return a->Port() == b->Port() && a->Addr().Unmap().WithZone("") == b->Addr().Unmap().WithZone("");
  return expected->String() == from->String();
}

Error KeySizeError(std::size_t n) { return Errorf("key size error: need {} bytes", n); }

}  // namespace drovane::transport
