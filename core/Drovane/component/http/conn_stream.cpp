#include "component/http/conn_stream.h"

#include <exception>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/error.hpp>

namespace drovane::http::detail {

namespace {

Task<net::IoResult> ReadOp(net::ConnPtr conn, std::span<std::uint8_t> p, Error pending) {
  if (pending) co_return net::IoResult{0, std::move(pending)};
  if (p.empty()) co_return net::IoResult{};
  co_return co_await conn->Read(p);
}

Task<net::IoResult> WriteOp(net::ConnPtr conn, std::span<const std::uint8_t> p, std::vector<std::uint8_t> gathered) {
  if (!gathered.empty()) p = gathered;
  if (p.empty()) co_return net::IoResult{};
  co_return co_await conn->Write(p);
}

}  // namespace

void ConnStream::start_read(Handler h, Executor handler_ex, std::span<std::uint8_t> p) {
  // An error that came together with bytes is given to the next read.
  Error pending = std::exchange(state_->pending_read, Error());
  start(std::move(h), std::move(handler_ex), ReadOp(conn_, p, std::move(pending)), /*is_read=*/true);
}

void ConnStream::start_write(Handler h, Executor handler_ex, std::span<const std::uint8_t> p,
                             std::vector<std::uint8_t> gathered) {
  start(std::move(h), std::move(handler_ex), WriteOp(conn_, p, std::move(gathered)), /*is_read=*/false);
}

void ConnStream::start(Handler h, Executor handler_ex, Task<net::IoResult> op, bool is_read) {
  const Executor conn_ex = conn_->executor();
  auto slot = boost::asio::get_associated_cancellation_slot(h);
  // The task completes on the connection's executor and hands its result to
  // the handler's with an untracked executor. Completing there directly (a
  // co_spawn token bound to handler_ex) leaves this thread holding work on
  // the handler's context after the handler has run, so a caller that ends
  // its io context once it has the result races with it.
  auto to = boost::asio::prefer(std::move(handler_ex), boost::asio::execution::outstanding_work.untracked);
  auto done = [h = std::move(h), state = state_, is_read, to](std::exception_ptr e, net::IoResult r) mutable {
    auto deliver = [h = std::move(h), state = std::move(state), is_read, e, r = std::move(r)]() mutable {
      // A coroutine cancelled before it ran ends with an exception.
      if (e) r = net::IoResult{0, kCanceled};
      if (is_read && r.n > 0 && r.err) {
        state->pending_read = std::move(r.err);
        r.err = Error();
      }
      (is_read ? state->read_err : state->write_err) = r.err;
      const auto ec = ToCode(r.err);
      std::move(h)(ec, r.n);
    };
    boost::asio::dispatch(to, std::move(deliver));
  };
  boost::asio::co_spawn(conn_ex, std::move(op), boost::asio::bind_cancellation_slot(slot, std::move(done)));
}

}  // namespace drovane::http::detail
