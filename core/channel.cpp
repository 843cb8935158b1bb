#include "channel.h"

#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "common/async/spawn.h"

namespace kalvento::core {

Channel::Channel(drovane::Executor ex, std::size_t event_limit)
    : ex_(std::move(ex)), event_limit_(event_limit), wake_(ex_) {}

Channel::~Channel() = default;

void Channel::Attach(std::shared_ptr<Socket> socket) {
  {
    std::lock_guard lk(mu_);
    if (socket_) return;
    socket_ = std::move(socket);
  }
  drovane::spawn(ex_, Writer(), "core frame writer");
}

std::shared_ptr<Socket> Channel::Connection() const {
  std::lock_guard lk(mu_);
  return socket_;
}

void Channel::SendReply(const ActionResult& r) {
  std::string payload = Encode(r);
  if (auto ok = CheckOutgoing(payload.size()); !ok) {
    logError("reply too large: method={} id={} err={}", r.method, r.id, ok.error().text());
    ActionResult small{r.id, r.method, ok.error().text(), -1};
    payload = Encode(small);
  }
  Push(EncodeFrame(payload), false, nullptr);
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
  if (frame.size() < 4 || !CheckOutgoing(frame.size() - 4)) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  bool dropped = false;
  Push(std::move(frame), true, &dropped);
  return !dropped;
}

void Channel::Push(std::string frame, bool event, bool* dropped) {
  bool no_conn = false;
  {
    std::lock_guard lk(mu_);
    if (!socket_ || closed_) {
      no_conn = !socket_;
    } else if (event && events_.size() >= event_limit_) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      ++unreported_;
    } else {
      (event ? events_ : replies_).push_back(std::move(frame));
      if (std::exchange(idle_, false)) boost::asio::post(ex_, [this] { wake_.cancel(); });
      return;
    }
  }
  if (dropped) *dropped = true;
  // Outside the lock: the line may itself become an event.
  if (no_conn) logError("send conn nil");
}

void Channel::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  if (idle_) {
    idle_ = false;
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
    std::uint64_t report = 0;
    bool wait = false;
    {
      std::lock_guard lk(mu_);
      std::size_t bytes = 0;
      for (auto* q : {&replies_, &events_}) {
        while (!q->empty() && batch.size() < kBatchFrames && (batch.empty() || bytes + q->front().size() <= kBatchBytes)) {
          bytes += q->front().size();
          batch.push_back(std::move(q->front()));
          q->pop_front();
        }
      }
      if (batch.empty()) {
        if (closed_) co_return;
        report = std::exchange(unreported_, 0);
        if (report == 0) idle_ = wait = true;
      }
    }
    if (report != 0) {
      drovane::log::Warnln("[Core] {} events dropped: the app reads too slowly ({} in all)", report, Dropped());
      continue;
    }
    if (wait) {
      wake_.expires_at(boost::asio::steady_timer::time_point::max());
      co_await wake_.async_wait(drovane::kAwaitTuple);
      continue;
    }
    buffers.clear();
    for (const auto& f : batch) buffers.push_back(boost::asio::buffer(f));
    auto [ec, n] = co_await boost::asio::async_write(*socket, buffers, drovane::kAwaitTuple);
    if (ec) logError("server write error: {}", drovane::Error::FromCode(ec).text());
  }
}

}  // namespace kalvento::core
