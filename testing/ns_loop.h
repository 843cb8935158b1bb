/*
 * Runs an io_context on one thread that first enters the namespace, so sockets opened by tasks on
 * ex() belong there while the constructing thread stays in its own.
 */
#pragma once

// An io thread inside a network namespace, for tests whose sockets must live
// there.

#include <future>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "common/async/task.h"
#include "testing/peer.h"

namespace kalvento::testing {

class NsLoop {
 public:
  explicit NsLoop(const NetNs& ns) : work_(boost::asio::make_work_guard(io_)) {
    std::promise<bool> entered;
    auto f = entered.get_future();
    thread_ = std::thread([&] {
      const bool ok = ns.Enter();
      entered.set_value(ok);
      if (ok) io_.run();
    });
    // Blocks until Enter has returned; when false, run() is never called and work given to ex()
    // stays unrun.
    ok_ = f.get();
  }
  ~NsLoop() {
    work_.reset();
    // Makes run() return even with handlers still pending, so join() cannot hang on them.
    io_.stop();
    thread_.join();
  }
  NsLoop(const NsLoop&) = delete;
  NsLoop& operator=(const NsLoop&) = delete;

  bool ok() const { return ok_; }
  drovane::Executor ex() { return io_.get_executor(); }

 private:
  // Declared before work_, which is built from it.
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
  bool ok_ = false;
};

}  // namespace kalvento::testing
