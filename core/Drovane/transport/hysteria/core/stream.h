#pragma once

// The stream connection of a proxied TCP request, and the executor hop
// every user call makes onto the client's executor.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/async/run_on.h"
#include "common/net/conn.h"
#include "platform/quic/endpoint.h"

namespace drovane::transport::hysteria::core {

namespace quic = platform::quic;

// Runs t on ex and hands the result back on the caller's executor
// (common/async/run_on.h).
template <class T>
Task<T> runOn(Executor ex, Task<T> t, T on_fail) {
  return RunOnExecutor(std::move(ex), std::move(t), std::move(on_fail));
}

Error FromStreamError(const quic::QuicError& e);
// Fills p from the stream: kEOF when nothing came, kUnexpectedEOF when part did.
Task<Status> ReadFull(const quic::StreamPtr& s, std::span<std::uint8_t> p);
Task<Status> WriteAll(const quic::StreamPtr& s, std::span<const std::uint8_t> p);
// Cancels reading with code 0, then ends the sending side: both directions end.
void CloseStream(const quic::StreamPtr& s);

class quicConn final : public net::Conn {
 public:
  quicConn(Executor ex, quic::StreamPtr stream, net::AddrPtr local, net::AddrPtr remote, bool established);
  ~quicConn() override;
  Executor executor() const override { return ex_; }
  Task<net::IoResult> Read(std::span<std::uint8_t> p) override;
  Task<net::IoResult> Write(std::span<const std::uint8_t> p) override;
  Status Close() override;
  Status CloseWrite() override;
  net::AddrPtr LocalAddr() const override { return local_; }
  net::AddrPtr RemoteAddr() const override { return remote_; }
  Status SetReadDeadline(net::Deadline t) override;
  Status SetWriteDeadline(net::Deadline t) override;
  bool Established() const { return established_; }

 private:
  Task<net::IoResult> read(std::span<std::uint8_t> p);
  Task<net::IoResult> write(std::span<const std::uint8_t> p);

  Executor ex_;
  quic::StreamPtr Orig_;
  net::AddrPtr local_, remote_;
  bool established_;
  std::atomic<bool> closed_{false};
};

}  // namespace drovane::transport::hysteria::core
