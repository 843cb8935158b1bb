#pragma once

// Holding an io thread up from a test: whatever must complete meanwhile
// cannot need that thread.

#include <future>

#include <boost/asio/post.hpp>

#include "common/async/task.h"

namespace kalvento::testing {

// Holds ex's thread from construction (it runs nothing else once this is
// made) until Release or destruction.
class HoldThread {
 public:
  explicit HoldThread(const drovane::Executor& ex) {
    std::promise<void> holding;
    auto on = holding.get_future();
    boost::asio::post(ex, [held = release_.get_future().share(), holding = std::move(holding)]() mutable {
      holding.set_value();
      held.wait();
    });
    on.wait();
  }
  ~HoldThread() { Release(); }
  HoldThread(const HoldThread&) = delete;
  HoldThread& operator=(const HoldThread&) = delete;

  void Release() {
    if (!released_) release_.set_value();
    released_ = true;
  }

 private:
  std::promise<void> release_;
  bool released_ = false;
};

}  // namespace kalvento::testing
