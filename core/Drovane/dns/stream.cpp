/*
 * Serves length-prefixed queries on one connection strictly in turn, with one buffer for the query
 * and then, once answer() has finished, its reply.
 */
#include "dns/stream.h"

#include <cstring>
#include <vector>

#include "dns/msg.h"

namespace drovane::dns {

namespace {

Task<Error> readExact(net::Conn& conn, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    auto r = co_await conn.Read(std::span<std::uint8_t>(p, n));
    if (r.n == 0 && !r.err) r.err = kEOF;
    p += r.n;
    n -= r.n;
    // An error that comes with the last byte wanted is dropped: the read is complete.
    if (n > 0 && r.err) co_return r.err;
  }
  co_return Error{};
}

}  // namespace

Task<Status> serveDnsStream(net::ConnPtr conn, std::chrono::milliseconds readTimeout, std::size_t maxLen,
                            StreamAnswer answer) {
  // Closes the connection on every co_return, and if the frame is destroyed while suspended.
  struct Closer {
    net::ConnPtr c;
    ~Closer() { (void)c->Close(); }
  } closer{conn};
  std::vector<std::uint8_t> buf(maxLen + 2);
  for (;;) {
    // Renewed per query: one deadline covers length and body.
    if (readTimeout.count() > 0) (void)conn->SetReadDeadline(net::Clock::now() + readTimeout);
    std::uint8_t len[2];
    // A hang-up, a timeout or a cut-off length ends the loop as success.
    if (co_await readExact(*conn, len, 2)) co_return Status{};
    // High byte first: 0x01 0x2C is 300.
    const std::size_t n = (std::size_t{len[0]} << 8) | len[1];
    if (n > maxLen) co_return Status{};
    if (co_await readExact(*conn, buf.data(), n)) co_return Status{};
    auto reply = co_await answer(std::span<const std::uint8_t>(buf.data(), n));
    if (!reply) co_return Fail(reply.error());
    if (reply->size() > 0xffff) co_return Fail(kErrTooLarge);
    // One write: the length and the reply, in the buffer when it fits.
    std::vector<std::uint8_t> big;
    std::uint8_t* out = buf.data();
    // With maxLen 512, a 600-byte reply needs 602 bytes and buf has 514.
    if (reply->size() > maxLen) {
      big.resize(reply->size() + 2);
      out = big.data();
    }
    out[0] = static_cast<std::uint8_t>(reply->size() >> 8);
    out[1] = static_cast<std::uint8_t>(reply->size());
    std::memcpy(out + 2, reply->data(), reply->size());
    auto w = co_await conn->Write(std::span<const std::uint8_t>(out, reply->size() + 2));
    if (w.err) co_return Fail(w.err);
  }
}

}  // namespace drovane::dns
