#pragma once

// An Asio AsyncStream over a net::Conn, so that Beast's HTTP reads and
// writes run on any connection of the kernel (a socket, an in-memory pipe,
// TLS). Internal to the HTTP component: included by its .cpp files only.
//
// Each async_read_some / async_write_some runs the connection's Read or
// Write as a coroutine on the connection's executor; the completion goes to
// the handler's own executor, and cancellation of the handler's slot
// cancels that coroutine (the connection's reads are cancel-safe, so a
// cancelled read loses nothing).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include "common/async/task.h"
#include "common/error/error.h"
#include "common/net/conn.h"

namespace drovane::http::detail {

class ConnStream {
 public:
  using executor_type = Executor;

  explicit ConnStream(net::ConnPtr conn) : state_(std::make_shared<State>()), conn_(std::move(conn)) {}

  executor_type get_executor() const { return conn_->executor(); }
  const net::ConnPtr& conn() const noexcept { return conn_; }

  // The error the connection gave for the last failed read or write; null
  // when that failure did not come from the connection (or none happened).
  // Beast reports failures as error codes; this keeps the kernel's error.
  Error read_error() const { return state_->read_err; }
  Error write_error() const { return state_->write_err; }

  // The error code a connection error stands for: end of stream for kEOF
  // (Beast relies on it to end bodies without a length), aborted for a
  // cancellation, a generic I/O failure otherwise.
  static boost::system::error_code ToCode(const Error& err) {
    if (!err) return {};
    if (err.is(kEOF)) return boost::asio::error::eof;
    if (err.is(kCanceled)) return boost::asio::error::operation_aborted;
    return boost::system::errc::make_error_code(boost::system::errc::io_error);
  }

  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

  template <typename MutableBufferSequence, typename ReadHandler>
  auto async_read_some(const MutableBufferSequence& buffers, ReadHandler&& handler) {
    return boost::asio::async_initiate<ReadHandler, void(boost::system::error_code, std::size_t)>(
        [this](auto h, const MutableBufferSequence& bs) {
          std::span<std::uint8_t> p;
          for (auto it = boost::asio::buffer_sequence_begin(bs); it != boost::asio::buffer_sequence_end(bs); ++it) {
            const boost::asio::mutable_buffer b(*it);
            if (b.size() > 0) {
              p = {static_cast<std::uint8_t*>(b.data()), b.size()};
              break;
            }
          }
          Executor handler_ex = boost::asio::get_associated_executor(h, conn_->executor());
          start_read(Handler(std::move(h)), std::move(handler_ex), p);
        },
        handler, buffers);
  }

  template <typename ConstBufferSequence, typename WriteHandler>
  auto async_write_some(const ConstBufferSequence& buffers, WriteHandler&& handler) {
    return boost::asio::async_initiate<WriteHandler, void(boost::system::error_code, std::size_t)>(
        [this](auto h, const ConstBufferSequence& bs) {
          // Serializers hand out many small pieces (the header's lines): up
          // to kGather bytes of them go out as one write.
          std::vector<std::uint8_t> gathered;
          std::span<const std::uint8_t> p;
          for (auto it = boost::asio::buffer_sequence_begin(bs); it != boost::asio::buffer_sequence_end(bs); ++it) {
            const boost::asio::const_buffer b(*it);
            if (b.size() == 0) continue;
            const auto* data = static_cast<const std::uint8_t*>(b.data());
            if (p.empty() && gathered.empty()) {
              p = {data, b.size()};
              continue;
            }
            if (gathered.empty()) {
              if (p.size() >= kGather) break;
              gathered.assign(p.begin(), p.end());
            }
            if (gathered.size() >= kGather) break;
            const std::size_t take = std::min(b.size(), kGather - gathered.size());
            gathered.insert(gathered.end(), data, data + take);
          }
          Executor handler_ex = boost::asio::get_associated_executor(h, conn_->executor());
          start_write(Handler(std::move(h)), std::move(handler_ex), p, std::move(gathered));
        },
        handler, buffers);
  }

 private:
  static constexpr std::size_t kGather = 64 * 1024;

  // Touched only on the executors of the handlers, one operation per
  // direction at a time.
  struct State {
    Error pending_read;
    Error read_err;
    Error write_err;
  };

  // The handlers are type-erased, so the coroutine machinery is compiled
  // once (conn_stream.cpp) rather than once per Beast operation. Their
  // executor is taken before, as the kernel's executor type: completions
  // run there.
  void start_read(Handler h, Executor handler_ex, std::span<std::uint8_t> p);
  void start_write(Handler h, Executor handler_ex, std::span<const std::uint8_t> p,
                   std::vector<std::uint8_t> gathered);
  void start(Handler h, Executor handler_ex, Task<net::IoResult> op, bool is_read);

  std::shared_ptr<State> state_;
  net::ConnPtr conn_;
};

}  // namespace drovane::http::detail
