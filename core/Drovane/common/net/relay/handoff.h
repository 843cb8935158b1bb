#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "common/async/chan.h"
#include "common/async/task.h"
#include "common/error/error.h"

namespace drovane::net {

// A bulk direction between an end that hands off across threads and a
// plain TCP socket of another io thread: src is read on its own thread and
// dst written on its own, the chunks handed over whole through a queue of
// kHandoffChunks. A full queue holds the reader, and with it src's peer
// (through src's flow control or the socket's window): at most that many
// chunks wait, and one more on each side moves, so a direction holds
// (kHandoffChunks + 2) * kHandoffChunk bytes at most (1.5 MiB). A reader
// held by a full queue goes on once kHandoffRoom chunks have left it, not
// at the first: a writer that cannot keep up then wakes the reader's
// thread once for that many chunks, not for each. A writer that keeps
// what it sends (ChunkWriter) is given the chunks that are at least half
// full as they are, and gives them back once done with them: their count
// is then bound by its buffer too.
inline constexpr std::size_t kHandoffChunk = 256 * 1024;
inline constexpr std::size_t kHandoffChunks = 4;
inline constexpr std::size_t kHandoffRoom = 2;
static_assert(kHandoffRoom >= 1 && kHandoffRoom <= kHandoffChunks);

// Blocks for the chunks, kept for reuse; given back from either thread,
// or the writer's, after the handoff itself is gone.
class HandoffBlocks {
 public:
  std::unique_ptr<std::uint8_t[]> Take() {
    std::lock_guard lk(mu_);
    if (spare_.empty()) return std::unique_ptr<std::uint8_t[]>(new std::uint8_t[kHandoffChunk]);
    auto p = std::move(spare_.back());
    spare_.pop_back();
    return p;
  }
  void GiveBack(std::unique_ptr<std::uint8_t[]> p) {
    std::lock_guard lk(mu_);
    spare_.push_back(std::move(p));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<std::uint8_t[]>> spare_;  // under mu_, at most the chunks once in flight
};

struct HandoffChunk {
  std::unique_ptr<std::uint8_t[]> data;
  std::size_t n = 0;
  bool last = false;
  Error err;  // the read's, with the last chunk; none at a clean end
};

// The queue between the reader's thread (src_ex) and the writer's (dst_ex).
class Handoff {
 public:
  Handoff(const Executor& src_ex, const Executor& dst_ex) : full_(dst_ex, kHandoffChunks), room_(src_ex, 1) {}
  std::unique_ptr<std::uint8_t[]> Take() { return blocks->Take(); }
  void GiveBack(std::unique_ptr<std::uint8_t[]> p) { blocks->GiveBack(std::move(p)); }

  // On the reader's thread: queues c, held while the queue is full. False
  // once the writer is gone.
  Task<bool> Send(HandoffChunk c) {
    for (;;) {
      if (push(c)) co_return true;
      if (!full_.is_open()) co_return false;
      waiting_.store(true);
      // The writer may have taken chunks before it could see the flag.
      if (push(c)) {
        waiting_.store(false);
        co_return true;
      }
      auto [ec, token] = co_await room_.async_receive(
          boost::asio::as_tuple(boost::asio::use_awaitable_t<Executor>{}));
      if (ec) co_return false;
    }
  }

  // On the writer's thread: the next chunk, none once stopped.
  Task<std::optional<HandoffChunk>> Receive() {
    auto [ec, c] = co_await full_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable_t<Executor>{}));
    if (ec) co_return std::nullopt;
    // queued_ may lag the chunks really queued by the reader's count still
    // to come, never lead them: a held reader is let go no later than due.
    const auto left = queued_.fetch_sub(1) - 1;
    if (left <= static_cast<std::ptrdiff_t>(kHandoffChunks - kHandoffRoom) && waiting_.exchange(false))
      room_.try_send(boost::system::error_code{}, true);
    co_return std::move(c);
  }

  // The writer is gone: a waiting or later send fails.
  void Stop() {
    full_.cancel();
    full_.close();
    room_.cancel();
    room_.close();
  }

  const std::shared_ptr<HandoffBlocks> blocks = std::make_shared<HandoffBlocks>();

 private:
  // Queues c when there is room (c is left as it was when there is none).
  bool push(HandoffChunk& c) {
    if (!full_.try_send(boost::system::error_code{}, std::move(c))) return false;
    queued_.fetch_add(1);
    return true;
  }

  XChan<HandoffChunk> full_;
  XChan<bool> room_;  // a token for a reader held by a full queue
  std::atomic<std::ptrdiff_t> queued_{0};  // sent and not yet taken, each side counting after the fact
  std::atomic<bool> waiting_{false};       // a reader is held, or about to be
};

}  // namespace drovane::net
