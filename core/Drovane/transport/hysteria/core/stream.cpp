/*
 * Moves bytes over one QUIC stream and presents it as a net::Conn. Callers may sit on another
 * executor, but the stream is used on ex_: reads and writes are awaited there through runOn, while
 * closing and deadline changes are posted and return at once. Posted work holds its own reference
 * to the stream, so it can still run after the connection object is gone. Stream errors go through
 * FromStreamError before callers see them.
 */
#include "transport/hysteria/core/stream.h"

#include <boost/asio/post.hpp>

#include "transport/hysteria/core/protocol.h"
#include "transport/tuic/common/quic.h"

namespace drovane::transport::hysteria::core {

Error FromStreamError(const quic::QuicError& e) {
  if (e.code == quic::kErrDeadline) return kTimeout;
  if (e.code == quic::kErrCanceled) return kCanceled;
  return tuic::common::FromQuic(e);
}

Task<Status> ReadFull(const quic::StreamPtr& s, std::span<std::uint8_t> p) {
  std::size_t got = 0;
  // One Read may return less than asked, so the rest is requested until p is full. An empty p
  // succeeds without touching the stream.
  while (got < p.size()) {
    auto r = co_await s->Read(p.subspan(got));
    if (!r) co_return Fail(FromStreamError(r.error()));
    if (*r == 0) co_return Fail(got == 0 ? kEOF : kUnexpectedEOF);
    got += *r;
  }
  co_return Status{};
}

Task<Status> WriteAll(const quic::StreamPtr& s, std::span<const std::uint8_t> p) {
  auto r = co_await s->Write(p);
  if (!r) co_return Fail(FromStreamError(r.error()));
  co_return Status{};
}

void CloseStream(const quic::StreamPtr& s) {
  s->CancelRead(0);
  (void)s->CloseWrite();
}

namespace {

quic::MonoTime ToMono(net::Deadline t) {
  if (t == net::kNoDeadline) return 0;
  const auto left = t - net::Clock::now();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
  // The time left is added to the QUIC clock's own reading, since the two clocks need not share an
  // origin. A deadline already past could give 0 or less, and 0 stands for no deadline here, so
  // the floor is 1.
  return std::max<quic::MonoTime>(1, quic::Now() + ns);
}

}  // namespace

quicConn::quicConn(Executor ex, quic::StreamPtr stream, net::AddrPtr local, net::AddrPtr remote, bool established)
    : ex_(std::move(ex)), Orig_(std::move(stream)), local_(std::move(local)), remote_(std::move(remote)),
      established_(established) {}

quicConn::~quicConn() {
  if (!closed_) (void)Close();
}

Task<net::IoResult> quicConn::read(std::span<std::uint8_t> p) {
  if (!established_) {
    // Fast open: the server's answer comes before the data.
    auto stream = Orig_;
    ReadFullFunc rf = [stream](std::span<std::uint8_t> b) { return ReadFull(stream, b); };
    auto resp = co_await ReadServerResponse(rf);
    if (!resp) {
      CloseStream(Orig_);
      co_return net::IoResult{0, resp.error()};
    }
    if (!resp->OK) {
      CloseStream(Orig_);
      co_return net::IoResult{0, Errorf("connection rejected: {}", resp->Message)};
    }
    established_ = true;
  }
  // Placed after the server's answer, so an empty read can still complete a fast open, and before
  // the stream read, where a result of 0 is taken as the end of the stream.
  if (p.empty()) co_return net::IoResult{};
  auto r = co_await Orig_->Read(p);
  if (!r) co_return net::IoResult{0, FromStreamError(r.error())};
  if (*r == 0) co_return net::IoResult{0, kEOF};
  Hooks().CountRead(*r);
  co_return net::IoResult{*r, {}};
}

Task<net::IoResult> quicConn::write(std::span<const std::uint8_t> p) {
  auto r = co_await Orig_->Write(p);
  if (!r) {
    Hooks().CountWritten(0, FromStreamError(r.error()));
    co_return net::IoResult{0, FromStreamError(r.error())};
  }
  Hooks().CountWritten(*r);
  co_return net::IoResult{*r, {}};
}

Task<net::IoResult> quicConn::Read(std::span<std::uint8_t> p) {
  if (closed_) co_return net::IoResult{0, kClosed};
  // The coroutine's body does not start until it is run on ex_. It uses this and p, so both must
  // stay alive until it ends.
  Task<net::IoResult> t = read(p);
  net::IoResult fail{0, kCanceled};
  co_return co_await runOn(ex_, std::move(t), std::move(fail));
}

Task<net::IoResult> quicConn::Write(std::span<const std::uint8_t> p) {
  if (closed_) co_return net::IoResult{0, kClosed};
  Task<net::IoResult> t = write(p);
  net::IoResult fail{0, kCanceled};
  co_return co_await runOn(ex_, std::move(t), std::move(fail));
}

Status quicConn::Close() {
  // The exchange lets a single caller through even when two close at once, so the hooks and the
  // stream shutdown run once.
  if (closed_.exchange(true)) return {};
  Hooks().RunClose();
  boost::asio::post(ex_, [s = Orig_] { CloseStream(s); });
  return {};
}

Status quicConn::CloseWrite() {
  boost::asio::post(ex_, [s = Orig_] { (void)s->CloseWrite(); });
  return {};
}

Status quicConn::SetReadDeadline(net::Deadline t) {
  // m is worked out at the call, so a wait before the posted work runs does not push the deadline
  // back.
  boost::asio::post(ex_, [s = Orig_, m = ToMono(t)] { s->SetReadDeadline(m); });
  return {};
}

Status quicConn::SetWriteDeadline(net::Deadline t) {
  boost::asio::post(ex_, [s = Orig_, m = ToMono(t)] { s->SetWriteDeadline(m); });
  return {};
}

}  // namespace drovane::transport::hysteria::core
