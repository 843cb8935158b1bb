/*
 * Queues the frames bound for the app and writes them to its socket from one coroutine. Senders on
 * any thread put finished frames in the reply or event queue, or a long reply in the parted queue,
 * all under mu_; the coroutine takes a batch, releases the lock and writes. With nothing queued it
 * sleeps on wake_, a timer used like a condition variable: a sender clears idle_ or gathering_
 * under the lock and posts a cancel to ex_. Nothing is queued before Attach has set the socket.
 * After Close the queues still empty out, whereas GiveUp discards the waiting replies and shuts
 * the socket down.
 */
#include "channel.h"

#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "common/async/parallel.h"
#include "common/async/spawn.h"

namespace kalvento::core {

Channel::Channel(drovane::Executor ex) : Channel(std::move(ex), Limits{}) {}

// wake_ is built from the member ex_, because the parameter has been moved from by then; this
// relies on ex_ being declared before wake_.
Channel::Channel(drovane::Executor ex, Limits limits) : ex_(std::move(ex)), limits_(limits), wake_(ex_) {}

Channel::~Channel() = default;

void Channel::Attach(std::shared_ptr<Socket> socket) {
  {
    std::lock_guard lk(mu_);
    // A second call returns here without starting another writer. socket_ is not replaced
    // afterwards, so Writer can keep one copy of it and GiveUp's handler can read it without mu_.
    if (socket_) return;
    socket_ = std::move(socket);
  }
  drovane::spawn(ex_, Writer(), "core frame writer");
}

std::shared_ptr<Socket> Channel::Connection() const {
  std::lock_guard lk(mu_);
  return socket_;
}

void Channel::SendReply(const ActionResult& r) { SendReplyText(r.id, r.method, Encode(r)); }

namespace {

// The checks and cuts of a reply's payload, without its parts' frames.
Channel::Prepared Cut(std::string id, std::string method, std::string payload) {
  Channel::Prepared p{std::move(id), std::move(method), std::move(payload), {}, {}, {}};
  // Empty cuts and an empty error mean one plain frame; SendPrepared picks its path by these two
  // fields.
  if (p.payload.size() <= kMaxFrameLength) return p;
  auto ok = CheckOutgoingReply(p.payload.size());
  if (ok) {
    p.cuts = CutReply(p.payload, p.id, p.method);
    if (p.cuts.empty())
      ok = drovane::Fail(drovane::Errorf("core reply of {} bytes does not fit {} parts", p.payload.size(), kMaxReplyParts));
  }
  if (!ok) p.error = ok.error().text();
  return p;
}

// Part i's frame of a payload cut where cuts say.
std::string PartFrame(const std::string& id, const std::string& method, std::string_view payload,
                      const std::vector<std::size_t>& cuts, std::size_t i) {
  // cuts holds end offsets: with {100, 250, 300}, part 1 starts at 100 and takes 150 bytes.
  const std::size_t from = i == 0 ? 0 : cuts[i - 1];
  return EncodeReplyPart(id, method, payload.substr(from, cuts[i] - from), i, cuts.size());
}

}  // namespace

Channel::Prepared Channel::Prepare(std::string id, std::string method, std::string payload) {
  Prepared p = Cut(std::move(id), std::move(method), std::move(payload));
  if (!p.error.empty() || p.cuts.empty()) return p;
  // Sized before the parallel work starts, so each task fills a slot of its own and needs no lock.
  p.frames.resize(p.cuts.size());
  drovane::ParallelFor(p.frames.size(), 1,
                       [&p](std::size_t i) { p.frames[i] = PartFrame(p.id, p.method, p.payload, p.cuts, i); });
  return p;
}

void Channel::SendReplyText(std::string id, std::string method, std::string payload) {
  SendPrepared(Cut(std::move(id), std::move(method), std::move(payload)));
}

void Channel::SendPrepared(Prepared reply) {
  if (reply.error.empty() && reply.cuts.empty()) {
    Push(EncodeFrame(reply.payload), false, nullptr);
    return;
  }
  if (!reply.error.empty()) {
    logError("reply too large: method={} id={} err={}", reply.method, reply.id, reply.error);
    Push(EncodeFrame(Encode(ActionResult{reply.id, reply.method, reply.error, -1})), false, nullptr);
    return;
  }
  PushParted(std::make_shared<Parted>(Parted{std::move(reply.id), std::move(reply.method), std::move(reply.payload),
                                             std::move(reply.cuts), std::move(reply.frames)}));
}

void Channel::PushParted(std::shared_ptr<Parted> reply) {
  bool no_conn = false;
  std::size_t waiting = 0;
  {
    std::lock_guard lk(mu_);
    if (!socket_ || closed_) {
      no_conn = !socket_;
    } else if (!parted_.empty() && parted_bytes_ + reply->payload.size() > kMaxReplyLength) {
      // Reached only with a parted reply already queued, so waiting is above 0 and doubles as the
      // flag for GiveUp below.
      waiting = reply_bytes_ + parted_bytes_;
    } else {
      parted_bytes_ += reply->payload.size();
      parted_.push_back(std::move(reply));
      // The exchange lets only the first push post a wake-up. The writer sets its flag under the
      // lock and reaches async_wait without suspending, so a cancel posted to the control thread
      // runs once the wait has begun; a direct call from here could come too early and be lost.
      if (std::exchange(idle_, false) || std::exchange(gathering_, false))
        boost::asio::post(ex_, [this] { wake_.cancel(); });
      return;
    }
  }
  if (no_conn) logError("send conn nil");
  if (waiting) GiveUp(waiting);
}

// Call it without mu_: it takes the lock itself, and its log line may come back through Push as an
// event.
void Channel::GiveUp(std::size_t waiting) {
  {
    std::lock_guard lk(mu_);
    if (gave_up_) return;
    replies_.clear();
    reply_bytes_ = 0;
    parted_.clear();
    parted_bytes_ = 0;
    closed_ = gave_up_ = true;
  }
  logError("the app does not read its replies ({} bytes waiting, {} events dropped): closing the connection", waiting,
           Dropped());
  // The reading side sees the end and shuts the kernel down.
  boost::asio::post(ex_, [this] {
    boost::system::error_code ignored;
    // This also ends a write stuck on a full socket, which cancelling wake_ alone would not.
    socket_->shutdown(Socket::shutdown_both, ignored);
    wake_.cancel();
  });
}

bool Channel::SendEvent(const ActionResult& r) {
  std::string payload = Encode(r);
  if (!CheckOutgoing(payload.size())) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  bool dropped = false;
  Push(EncodeFrame(payload), true, &dropped);
  return !dropped;
}

bool Channel::SendEventFrame(std::string frame) {
  // The first 4 bytes are not payload and stay out of the length check; on a shorter string the
  // subtraction would wrap to a huge size.
  if (frame.size() < 4 || !CheckOutgoing(frame.size() - 4)) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  bool dropped = false;
  Push(std::move(frame), true, &dropped);
  return !dropped;
}

std::size_t Channel::Queued() const {
  std::lock_guard lk(mu_);
  // A reply in parts counts with its whole payload until its last part is written, while frames
  // already taken into the writer's batch no longer count.
  return reply_bytes_ + event_bytes_ + parted_bytes_;
}

bool Channel::Listening() const {
  std::lock_guard lk(mu_);
  return socket_ && !closed_;
}

bool Channel::GaveUp() const {
  std::lock_guard lk(mu_);
  return gave_up_;
}

void Channel::DropEvents() {
  // The senders of these events were already told true, so only the counter records the loss.
  dropped_.fetch_add(events_.size(), std::memory_order_relaxed);
  events_.clear();
  event_bytes_ = 0;
}

void Channel::Push(std::string frame, bool event, bool* dropped) {
  bool no_conn = false, first_drop = false, give_up = false;
  std::size_t waiting = 0;
  {
    std::lock_guard lk(mu_);
    const std::size_t size = frame.size();
    // With the default 64 MiB, 50 MiB of replies and 8 MiB of events, a 10 MiB reply does not fit
    // (68). Dropping the events leaves 60, so the check on reply_bytes_ alone then lets it in.
    const bool fits = reply_bytes_ + event_bytes_ + size <= limits_.bytes;
    // A reply that does not fit makes room by pushing the waiting events out.
    if (!event && !fits && socket_ && !closed_) DropEvents();
    if (!socket_ || closed_) {
      no_conn = !socket_;
    } else if (event && (!fits || events_.size() >= limits_.events || event_bytes_ + size > limits_.event_bytes)) {
      first_drop = dropped_.fetch_add(1, std::memory_order_relaxed) == 0;
    } else if (!event && reply_bytes_ + size > limits_.bytes) {
      // Replies the app does not take: it has stopped reading.
      waiting = reply_bytes_ + parted_bytes_;
      // A separate flag, since waiting can be 0 here: a single reply larger than limits_.bytes
      // gives up even on empty queues.
      give_up = true;
    } else {
      (event ? event_bytes_ : reply_bytes_) += size;
      (event ? events_ : replies_).push_back(std::move(frame));
      if (std::exchange(idle_, false) || (!event && std::exchange(gathering_, false)))
        boost::asio::post(ex_, [this] { wake_.cancel(); });
      return;
    }
  }
  if (dropped) *dropped = true;
  // Outside the lock: each line may itself become an event.
  if (no_conn) logError("send conn nil");
  // Once: a reader that keeps falling behind would otherwise fill the log.
  if (first_drop) drovane::log::Warnln("[Core] the app reads too slowly: events that do not fit are dropped and counted");
  if (give_up) GiveUp(waiting);
}

void Channel::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  // A writer busy with a write needs no wake-up: it finds closed_ set once the queues are empty.
  if (idle_ || gathering_) {
    idle_ = gathering_ = false;
    boost::asio::post(ex_, [this] { wake_.cancel(); });
  }
}

drovane::Task<void> Channel::Writer() {
  // Frames waiting together leave in one write, replies first as before;
  // a batch is bounded in count (one gathered write takes up to 64) and
  // in bytes.
  constexpr std::size_t kBatchFrames = 64;
  constexpr std::size_t kBatchBytes = 256 * 1024;
  auto socket = Connection();
  std::vector<std::string> batch;
  std::vector<boost::asio::const_buffer> buffers;
  for (;;) {
    batch.clear();
    bool wait = false;
    std::shared_ptr<Parted> parted;
    {
      std::lock_guard lk(mu_);
      std::size_t bytes = 0;
      for (auto [q, queued] : {std::pair{&replies_, &reply_bytes_}, std::pair{&events_, &event_bytes_}}) {
        // The first frame is taken whatever its size, or one above 256 KiB would never leave.
        // After a 200 KiB reply, a 100 KiB one waits for the next write (300), yet a 40 KiB event
        // may still join (240), so order holds within a queue but not between the two.
        while (!q->empty() && batch.size() < kBatchFrames && (batch.empty() || bytes + q->front().size() <= kBatchBytes)) {
          bytes += q->front().size();
          *queued -= q->front().size();
          batch.push_back(std::move(q->front()));
          q->pop_front();
        }
      }
      // The shared pointer keeps the reply alive through the write even if GiveUp clears the queue
      // meanwhile.
      if (!parted_.empty()) parted = parted_.front();
      if (batch.empty() && !parted) {
        if (closed_) co_return;
        idle_ = wait = true;
      }
    }
    // One part of the first reply in parts joins each write, cut here
    // outside the lock: other frames keep leaving between its parts.
    if (parted) {
      const std::size_t i = parted->next;
      if (i < parted->frames.size()) {
        batch.push_back(std::move(parted->frames[i]));
      } else {
        batch.push_back(PartFrame(parted->id, parted->method, parted->payload, parted->cuts, i));
      }
    }
    if (wait) {
      wake_.expires_at(boost::asio::steady_timer::time_point::max());
      co_await wake_.async_wait(drovane::kAwaitTuple);
      // Woken by events alone: let the next few join them. Pushes meanwhile
      // post nothing (idle_ is off); a reply or Close ends the wait.
      bool gather = false;
      {
        std::lock_guard lk(mu_);
        // Checked under the lock because a reply or Close arriving after idle_ was cleared posted
        // no cancel; missed here, it would sit out the gather time.
        gather = gathering_ = replies_.empty() && parted_.empty() && !events_.empty() && !closed_;
      }
      if (gather) {
        wake_.expires_after(kEventGather);
        co_await wake_.async_wait(drovane::kAwaitTuple);
        std::lock_guard lk(mu_);
        gathering_ = false;
      }
      continue;
    }
    // Filled only once batch is complete: the buffers point into its strings, which a growing
    // vector would move. batch must then stay untouched until the write ends.
    buffers.clear();
    for (const auto& f : batch) buffers.push_back(boost::asio::buffer(f));
    auto [ec, n] = co_await boost::asio::async_write(*socket, buffers, drovane::kAwaitTuple);
    if (ec) logError("server write error: {}", drovane::Error::FromCode(ec).text());
    // With 3 cuts, next goes 1, 2, 3 over three writes, and the third one removes the reply from
    // the queue.
    if (parted && ++parted->next == parted->cuts.size()) {
      std::lock_guard lk(mu_);
      // Unless a give-up emptied the queue meanwhile.
      if (!parted_.empty() && parted_.front() == parted) {
        // GiveUp has already set this to 0 when it cleared the queue; subtracting again would wrap
        // the unsigned count.
        parted_bytes_ -= parted->payload.size();
        parted_.pop_front();
      }
    }
  }
}

}  // namespace kalvento::core
