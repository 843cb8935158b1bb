#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/error/error.h"

namespace drovane::observable {

// Subscribing after Close.
extern const Error kObservableClosed;  // "observable is closed"

// Room in a subscriber's queue.
inline constexpr std::size_t kBufferSize = 200;

// The fan-out never waits for a reader, so a reader that stops draining would
// otherwise hold events without bound. Once this many items wait beyond its
// full queue (kBufferSize + kMaxOverflow pending in all), the next item drops
// the subscriber: its stream is closed and its reader sees the end after the
// items already queued. A reader that keeps up within that margin receives
// every item, in order.
inline constexpr std::size_t kMaxOverflow = 4096;
inline constexpr std::size_t kMaxPending = kBufferSize + kMaxOverflow;

template <typename T>
class Subscriber;
template <typename T>
class Observable;

// The receiving end of one subscriber: a shared handle, also the key by which
// the subscriber is unsubscribed. A default-constructed handle has ended.
template <typename T>
class Subscription {
 public:
  Subscription() = default;

  // The next item if one is queued now.
  std::optional<T> TryRead() const;
  // The next item, waiting up to timeout for one; nothing when the time ran
  // out or the stream ended (tell them apart with Ended).
  std::optional<T> Read(std::chrono::nanoseconds timeout) const;
  // True once the stream is closed and every queued item has been read.
  bool Ended() const;

  explicit operator bool() const noexcept { return sub_ != nullptr; }
  friend bool operator==(const Subscription&, const Subscription&) = default;

 private:
  friend class Subscriber<T>;
  friend class Observable<T>;
  explicit Subscription(std::shared_ptr<Subscriber<T>> sub) : sub_(std::move(sub)) {}
  std::shared_ptr<Subscriber<T>> sub_;
};

template <typename T>
class Subscriber : public std::enable_shared_from_this<Subscriber<T>> {
 public:
  // Queues the item without waiting. False when the subscriber already holds
  // kMaxPending items: it is too far behind and must be dropped.
  bool Emit(T item) {
    {
      std::lock_guard lk(mu_);
      if (closed_) return true;
      if (items_.size() >= kMaxPending) return false;
      items_.push_back(std::move(item));
    }
    cv_.notify_one();
    return true;
  }

  // Ends the stream; only the first call has an effect.
  void Close() {
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
    }
    cv_.notify_all();
  }

  Subscription<T> Out() { return Subscription<T>(this->shared_from_this()); }

 private:
  friend class Subscription<T>;

  std::optional<T> PopLocked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    return item;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
};

// Fans items out to every subscriber. The owner drives it from one fan-out
// thread with Publish, and Close when its source ends; Subscribe and
// UnSubscribe may be called from anywhere.
template <typename T>
class Observable {
 public:
  Observable() = default;
  Observable(const Observable&) = delete;
  Observable& operator=(const Observable&) = delete;

  Result<Subscription<T>> Subscribe() {
    std::lock_guard lk(mux_);
    if (done_) return Fail(kObservableClosed);
    auto sub = std::make_shared<Subscriber<T>>();
    listener_.push_back(sub);
    return sub->Out();
  }

  // Removes and closes the subscriber; true when it was registered. Unknown or
  // already removed subscriptions are ignored.
  bool UnSubscribe(const Subscription<T>& subscription) {
    std::shared_ptr<Subscriber<T>> sub;
    {
      std::lock_guard lk(mux_);
      auto it = std::find(listener_.begin(), listener_.end(), subscription.sub_);
      if (!subscription.sub_ || it == listener_.end()) return false;
      sub = std::move(*it);
      listener_.erase(it);
    }
    sub->Close();
    return true;
  }

  // Hands the item to every subscriber without waiting; subscribers that are
  // too far behind are removed and closed. Returns how many were dropped.
  std::size_t Publish(const T& item) {
    std::lock_guard lk(mux_);
    if (done_) return 0;
    std::size_t dropped = 0;
    for (auto it = listener_.begin(); it != listener_.end();) {
      if ((*it)->Emit(item)) {
        ++it;
        continue;
      }
      (*it)->Close();
      it = listener_.erase(it);
      ++dropped;
    }
    return dropped;
  }

  // The source has ended: refuse new subscribers and end every stream.
  void Close() {
    std::lock_guard lk(mux_);
    if (done_) return;
    done_ = true;
    for (auto& sub : listener_) sub->Close();
  }

 private:
  std::mutex mux_;
  std::vector<std::shared_ptr<Subscriber<T>>> listener_;
  bool done_ = false;
};

template <typename T>
std::optional<T> Subscription<T>::TryRead() const {
  if (!sub_) return std::nullopt;
  std::lock_guard lk(sub_->mu_);
  return sub_->PopLocked();
}

template <typename T>
std::optional<T> Subscription<T>::Read(std::chrono::nanoseconds timeout) const {
  if (!sub_) return std::nullopt;
  // Far-off deadlines would overflow the clock; a year is "forever" here.
  timeout = std::clamp<std::chrono::nanoseconds>(timeout, std::chrono::nanoseconds::zero(),
                                                 std::chrono::hours(24 * 365));
  std::unique_lock lk(sub_->mu_);
  sub_->cv_.wait_for(lk, timeout, [&] { return !sub_->items_.empty() || sub_->closed_; });
  return sub_->PopLocked();
}

template <typename T>
bool Subscription<T>::Ended() const {
  if (!sub_) return true;
  std::lock_guard lk(sub_->mu_);
  return sub_->closed_ && sub_->items_.empty();
}

}  // namespace drovane::observable
