#pragma once

// The one connection to the app and everything that writes to it. Frames
// leave through a single writer task on the control thread, so a frame is
// always written whole. Replies wait in a queue of their own and are never
// dropped; events (hooks, log forwarding) go through a bounded queue that
// drops and counts what does not fit, so a slow reader on the app's side
// never holds up the task that raised the event.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "common/async/task.h"
#include "log/log.h"
#include "protocol.h"

namespace kalvento::core {

using Socket = boost::asio::generic::stream_protocol::socket;

// Every error of core main is written through here, at error level.
template <typename... Args>
void logError(fmt::format_string<Args...> format, Args&&... args) {
  drovane::log::Errorln(format, std::forward<Args>(args)...);
}

class Channel {
 public:
  // Events waiting beyond this many are dropped.
  static constexpr std::size_t kEventLimit = 4096;

  explicit Channel(drovane::Executor ex, std::size_t event_limit = kEventLimit);
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Sets the current connection once and starts the writer. Before, every
  // send is refused ("send conn nil").
  void Attach(std::shared_ptr<Socket> socket);
  std::shared_ptr<Socket> Connection() const;

  // Queues a reply; from any thread. A reply whose encoding exceeds the
  // frame limit is replaced by an error reply with the same id.
  void SendReply(const ActionResult& r);
  // Queues an event; from any thread, never waits. False when it was dropped.
  bool SendEvent(const ActionResult& r);
  // The same for an event frame already written (BeginEventFrame ...
  // EndEventFrame).
  bool SendEventFrame(std::string frame);
  // Events dropped so far.
  std::uint64_t Dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }

  // Ends the writer once the queues are written out; later sends are dropped.
  void Close();

 private:
  void Push(std::string frame, bool event, bool* dropped);
  drovane::Task<void> Writer();

  drovane::Executor ex_;
  std::size_t event_limit_;
  mutable std::mutex mu_;
  std::shared_ptr<Socket> socket_;
  std::deque<std::string> replies_;
  std::deque<std::string> events_;
  bool idle_ = false;
  bool closed_ = false;
  std::uint64_t unreported_ = 0;
  std::atomic<std::uint64_t> dropped_{0};
  boost::asio::steady_timer wake_;
};

}  // namespace kalvento::core
