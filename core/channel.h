#pragma once

// The one connection to the app and everything that writes to it. Frames
// leave through a single writer task on the control thread, so a frame is
// always written whole. Replies and events wait in queues of their own,
// bounded together in bytes: events (hooks, log forwarding) that do not fit
// are dropped and counted, so a slow reader on the app's side never holds up
// the task that raised the event; a reply that does not fit first pushes the
// waiting events out, and when even then it cannot wait, the app has stopped
// reading: the connection is closed (which ends the core) rather than let
// the queue grow without bound. An event that finds the writer idle waits
// up to kEventGather for others (a connection each, on a busy port), so
// that they leave in one write; a reply ends that wait at once.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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
  static constexpr std::chrono::milliseconds kEventGather{2};

  struct Limits {
    // Events waiting beyond this many, or these many bytes, are dropped.
    std::size_t events = 4096;
    std::size_t event_bytes = std::size_t{8} << 20;
    // All frames waiting, replies and events; room for a few of the largest
    // replies (16 MiB each).
    std::size_t bytes = std::size_t{64} << 20;
  };

  explicit Channel(drovane::Executor ex);
  Channel(drovane::Executor ex, Limits limits);
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Sets the current connection once and starts the writer. Before, every
  // send is refused ("send conn nil").
  void Attach(std::shared_ptr<Socket> socket);
  std::shared_ptr<Socket> Connection() const;

  // Queues a reply; from any thread. A reply longer than a frame leaves in
  // parts (protocol.h), cut one at a time as the writer gets to them, with
  // other frames between them; one longer than kMaxReplyLength is replaced
  // by an error reply with the same id.
  void SendReply(const ActionResult& r);
  // The same for a reply's payload written already (Encode's form).
  void SendReplyText(std::string id, std::string method, std::string payload);

  // A reply's payload made ready to queue, on whatever thread makes it: a
  // reply longer than a frame is cut and its parts' frames written, on
  // several threads of the blocking pool, so that the writer only writes
  // them (a line's report of megabytes was cut and escaped part by part
  // on the control thread).
  struct Prepared {
    std::string id;
    std::string method;
    std::string payload;
    std::vector<std::size_t> cuts;   // where each piece ends; none: one frame
    std::vector<std::string> frames; // each part's frame, when made ahead
    std::string error;               // why it cannot leave as it is
  };
  static Prepared Prepare(std::string id, std::string method, std::string payload);
  // Queues a prepared reply, as SendReplyText does its payload.
  void SendPrepared(Prepared reply);
  // Queues an event; from any thread, never waits. False when it was dropped.
  bool SendEvent(const ActionResult& r);
  // The same for an event frame already written (BeginEventFrame ...
  // EndEventFrame).
  bool SendEventFrame(std::string frame);
  // Events dropped so far.
  std::uint64_t Dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }
  // Bytes of frames waiting to be written.
  std::size_t Queued() const;
  // True once the connection was closed for replies that could not leave.
  bool GaveUp() const;

  // True while a connection is attached and open: an event built before
  // then would only be dropped.
  bool Listening() const;

  // Ends the writer once the queues are written out; later sends are dropped.
  void Close();

 private:
  struct Parted {
    std::string id;
    std::string method;
    std::string payload;
    std::vector<std::size_t> cuts;   // where each piece ends
    std::vector<std::string> frames; // made ahead, or none
    std::size_t next = 0;            // the writer's alone
  };

  void Push(std::string frame, bool event, bool* dropped);
  void PushParted(std::shared_ptr<Parted> reply);
  // The connection goes: the app has stopped taking replies.
  void GiveUp(std::size_t waiting);
  // Under mu_: drops every waiting event.
  void DropEvents();
  drovane::Task<void> Writer();

  drovane::Executor ex_;
  const Limits limits_;
  mutable std::mutex mu_;
  std::shared_ptr<Socket> socket_;
  std::deque<std::string> replies_;
  std::deque<std::string> events_;
  // Replies in parts, one after the other: their payloads are held once
  // and their parts cut only as they leave, so they count apart from the
  // frame bound; beyond one longest reply's worth waiting, the app is not
  // reading.
  std::deque<std::shared_ptr<Parted>> parted_;
  std::size_t parted_bytes_ = 0;
  std::size_t reply_bytes_ = 0;  // under mu_, as the next two
  std::size_t event_bytes_ = 0;
  bool idle_ = false;
  // The writer waits a moment for more events to join the first one.
  bool gathering_ = false;
  bool closed_ = false;
  bool gave_up_ = false;
  std::atomic<std::uint64_t> dropped_{0};
  boost::asio::steady_timer wake_;
};

}  // namespace kalvento::core
