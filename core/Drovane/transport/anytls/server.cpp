/*
 * Authenticates one accepted connection, then runs a server session on it. ServeConn reads the
 * key, a length and that much padding, looks the key up, and hands any surplus bytes to the
 * session. For every stream the session opens, serveStream reads the destination, reports success
 * and awaits the handler.
 */
#include "transport/anytls/server.h"

#include <array>
#include <vector>

#include "common/net/deadline/pipe.h"
#include "common/net/wrap/buffered_conn.h"
#include "log/log.h"
#include "transport/internal/io.h"

namespace drovane::transport::anytls {

namespace {

// The first read's buffer; whatever follows the preamble in it is replayed
// to the session.
constexpr std::size_t kFirstRead = 16384;

// Reads until b holds at least n bytes (b grows as needed).
Task<Status> fill(net::Conn& c, std::vector<std::uint8_t>& b, std::size_t& have, std::size_t n) {
  if (b.size() < n) b.resize(n);
  while (have < n) {
    auto r = co_await c.Read(std::span(b).subspan(have));
    // Bytes are counted before the error is looked at, so a read that completes the preamble and
    // also fails still succeeds.
    have += r.n;
    if (have >= n) break;
    if (r.err) co_return Fail(r.err);
  }
  co_return Status{};
}

Task<void> serveStream(StreamPtr s, DestinationHandler handler, std::string user) {
  std::array<std::uint8_t, socks5::kMaxAddrLen> head{};
  auto addr = co_await socks5::ReadAddr(*s, head);
  if (!addr) {
    (void)s->CloseWithError(net::deadline::kClosedPipe);
    co_return;
  }
  // This precedes the handler, so a HandshakeFailure the handler reports later sends nothing: a
  // stream reports once.
  if (auto st = co_await s->HandshakeSuccess(); !st) {
    (void)s->CloseWithError(net::deadline::kClosedPipe);
    co_return;
  }
  co_await handler(s, socks5::Addr(*addr), std::move(user));
  (void)s->CloseWithError(net::deadline::kClosedPipe);
}

}  // namespace

Task<void> ServeConn(net::ConnPtr c, ServerOptions options, net::Deadline preamble_deadline) {
  (void)c->SetReadDeadline(preamble_deadline);
  // A preamble split over several records or segments is read whole.
  std::vector<std::uint8_t> b(kFirstRead);
  std::size_t have = 0;
  if (!co_await fill(*c, b, have, 34)) {
    (void)c->Close();
    co_return;
  }
  Key key{};
  std::copy_n(b.begin(), key.size(), key.begin());
  const auto user = options.users ? options.users->find(key) : Users::const_iterator{};
  if (!options.users || user == options.users->end()) {
    (void)c->Close();
    co_return;
  }
  // Big-endian: bytes 1 and 0 give 256, so 290 bytes are needed in all.
  const std::size_t n = static_cast<std::size_t>(b[32]) << 8 | b[33];
  if (!co_await fill(*c, b, have, 34 + n)) {
    (void)c->Close();
    co_return;
  }
  (void)c->SetReadDeadline(net::kNoDeadline);
  net::ConnPtr conn = c;
  // With 500 bytes read and n = 30, the first 64 are dropped and 436 replayed.
  if (have > 34 + n) conn = net::NewCachedConn(c, std::span<const std::uint8_t>(b).subspan(34 + n, have - 34 - n));
  b = {};

  auto handler = options.handler;
  auto name = user->second;
  // serveStream takes its arguments by value, so each stream's coroutine owns its handler and
  // name.
  auto on_stream = [handler, name](StreamPtr s) { return serveStream(std::move(s), handler, name); };
  auto sess = std::make_shared<Session>(conn, options.padding, options.session, std::move(on_stream));
  co_await sess->Run();
  (void)sess->Close();
}

}  // namespace drovane::transport::anytls
