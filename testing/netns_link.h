#pragma once

// Two network namespaces joined by a veth pair, each end rate-limited with
// tbf (this kernel has no netem: delay and loss come from a relay), for
// transport tests and benches. Addresses 10.77.0.1 (a, the client side) and
// 10.77.0.2 (b, the server side).

#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "testing/peer.h"

namespace kalvento::testing {

class NetnsLink {
 public:
  static constexpr std::uint32_t kAddrA = 0x0a4d0001;  // 10.77.0.1
  static constexpr std::uint32_t kAddrB = 0x0a4d0002;  // 10.77.0.2

  // rate_mbit: each direction's limit; 0: none. Null with the reason in *error.
  static std::unique_ptr<NetnsLink> Create(int rate_mbit, std::string* error) {
    static int serial = 0;
    const std::string tag = fmt::format("kcc{}x{}", ::getpid(), serial++);
    auto link = std::unique_ptr<NetnsLink>(new NetnsLink);
    link->a_ = NetNs::Create(tag + "a", error);
    if (!link->a_) return nullptr;
    link->b_ = NetNs::Create(tag + "b", error);
    if (!link->b_) return nullptr;
    auto r = Run({"ip", "link", "add", "v" + tag + "a", "netns", link->a_->name(), "type", "veth", "peer", "name",
                  "v" + tag + "b", "netns", link->b_->name()});
    if (!r.ok()) {
      if (error) *error = r.output;
      return nullptr;
    }
    for (auto* ns : {link->a_.get(), link->b_.get()}) {
      const bool is_a = ns == link->a_.get();
      const std::string dev = "v" + tag + (is_a ? "a" : "b");
      std::vector<std::vector<std::string>> steps = {{"link", "set", "lo", "up"},
                                                     {"link", "set", dev, "up"},
                                                     {"addr", "add", is_a ? "10.77.0.1/24" : "10.77.0.2/24", "dev", dev}};
      for (const auto& args : steps) {
        auto rr = ns->Ip(args);
        if (!rr.ok()) {
          if (error) *error = rr.output;
          return nullptr;
        }
      }
      if (rate_mbit > 0) {
        // A queue of about 50 ms at the rate.
        const int burst = std::max(rate_mbit * 1000 / 8 * 4, 16000);
        auto rr = Run(ns->Exec({"tc", "qdisc", "add", "dev", dev, "root", "tbf", "rate",
                                std::to_string(rate_mbit) + "mbit", "burst", std::to_string(burst), "latency", "50ms"}));
        if (!rr.ok()) {
          if (error) *error = rr.output;
          return nullptr;
        }
      }
    }
    return link;
  }

  const NetNs& a() const { return *a_; }
  const NetNs& b() const { return *b_; }

 private:
  NetnsLink() = default;
  std::unique_ptr<NetNs> a_, b_;
};

// Runs fn on a thread of its own inside ns and waits for it.
template <class F>
bool RunInNs(const NetNs& ns, F&& fn) {
  bool ok = false;
  std::thread t([&] {
    if (!ns.Enter()) return;
    ok = true;
    fn();
  });
  t.join();
  return ok;
}

}  // namespace kalvento::testing
