#pragma once

// Reading the kernel's log and waiting for contexts in tests. Test support
// only.

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/context.h"
#include "log/log.h"

namespace drovane::ntp::testing {

using namespace std::chrono_literals;

// The kernel's log as a test reads it: every message, in order.
class LogWatch {
 public:
  LogWatch() : sub_(log::Subscribe()) {}
  ~LogWatch() { log::UnSubscribe(sub_); }

  // The next message (after those already read) that pred accepts.
  std::optional<std::string> Next(const std::function<bool(const std::string&)>& pred) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
      auto e = sub_.Read(100ms);
      if (!e) continue;
      seen_.push_back(e->Payload);
      if (pred(e->Payload)) return e->Payload;
    }
    return std::nullopt;
  }
  std::optional<std::string> Next(std::string_view prefix) {
    return Next([prefix](const std::string& m) { return m.starts_with(prefix); });
  }
  // Messages with the prefix among all logged so far.
  int Count(std::string_view prefix) {
    log::Flush();
    while (auto e = sub_.TryRead()) seen_.push_back(e->Payload);
    int n = 0;
    for (const auto& m : seen_) n += m.starts_with(prefix) ? 1 : 0;
    return n;
  }

 private:
  log::Subscription sub_;
  std::vector<std::string> seen_;
};

// Waits (up to 20 s) until the context is done.
inline bool WaitDone(const Context::Ptr& ctx) {
  auto p = std::make_shared<std::promise<void>>();
  auto f = p->get_future();
  ctx->OnDone([p] { p->set_value(); });
  return f.wait_for(20s) == std::future_status::ready;
}

}  // namespace drovane::ntp::testing
