#include "channel.h"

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
  auto socket = Connection();
  for (;;) {
    std::string frame;
    std::uint64_t report = 0;
    {
      std::lock_guard lk(mu_);
      if (!replies_.empty()) {
        frame = std::move(replies_.front());
        replies_.pop_front();
      } else if (!events_.empty()) {
        frame = std::move(events_.front());
        events_.pop_front();
      } else if (closed_) {
        co_return;
      } else {
        report = std::exchange(unreported_, 0);
        if (report == 0) idle_ = true;
      }
    }
    if (report != 0) {
      drovane::log::Warnln("[Core] {} events dropped: the app reads too slowly ({} in all)", report, Dropped());
      continue;
    }
    if (frame.empty()) {
      wake_.expires_at(boost::asio::steady_timer::time_point::max());
      co_await wake_.async_wait(drovane::kAwaitTuple);
      continue;
    }
    auto [ec, n] = co_await boost::asio::async_write(*socket, boost::asio::buffer(frame), drovane::kAwaitTuple);
    if (ec) logError("server write error: {}", drovane::Error::FromCode(ec).text());
  }
}

}  // namespace kalvento::core
