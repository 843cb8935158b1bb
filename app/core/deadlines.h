#pragma once

// Many timers on one: requests each have two deadlines (the reply's limit and
// the entry's removal 0.3 s later), and thousands of them in flight would
// each hold a timer of the event loop. These share one, armed for the
// earliest deadline.

#include <QHash>
#include <functional>
#include <map>
#include <optional>
#include <utility>

#include "common/timing.h"

namespace kalvento {

class Deadlines : public Scheduler {
 public:
  explicit Deadlines(Scheduler& base) : base_(base) {}
  ~Deadlines() override {
    if (armed_) base_.cancel(*armed_);
  }
  Deadlines(const Deadlines&) = delete;
  Deadlines& operator=(const Deadlines&) = delete;

  TimerId start(milliseconds delay, std::function<void()> fn) override {
    const TimerId id = next_++;
    const auto at = base_.now() + std::max(delay, milliseconds(0));
    queue_.emplace(std::make_pair(at, id), std::move(fn));
    due_.insert(id, at);
    if (!armed_at_ || at < *armed_at_) arm(at);
    return id;
  }
  void cancel(TimerId id) override {
    auto it = due_.find(id);
    if (it == due_.end()) return;
    queue_.erase({*it, id});
    due_.erase(it);
  }
  std::chrono::steady_clock::time_point now() const override { return base_.now(); }
  int pending() const { return static_cast<int>(queue_.size()); }

 private:
  void arm(std::chrono::steady_clock::time_point at) {
    if (armed_) base_.cancel(*armed_);
    armed_at_ = at;
    const auto wait = std::chrono::ceil<milliseconds>(at - base_.now());
    armed_ = base_.start(std::max(wait, milliseconds(0)), [this] { fire(); });
  }
  void fire() {
    armed_.reset();
    armed_at_.reset();
    while (!queue_.empty() && queue_.begin()->first.first <= base_.now()) {
      auto node = queue_.extract(queue_.begin());
      due_.remove(node.key().second);
      node.mapped()();
    }
    if (!queue_.empty() && !armed_) arm(queue_.begin()->first.first);
  }

  Scheduler& base_;
  TimerId next_ = 1;
  std::map<std::pair<std::chrono::steady_clock::time_point, TimerId>, std::function<void()>> queue_;
  QHash<TimerId, std::chrono::steady_clock::time_point> due_;
  std::optional<TimerId> armed_;
  std::optional<std::chrono::steady_clock::time_point> armed_at_;
};

}  // namespace kalvento
