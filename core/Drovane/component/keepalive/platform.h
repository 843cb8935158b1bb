#pragma once

// TCP keep-alive on a socket descriptor, as the networking layer does it:
// zero values stand for the defaults below, which are set explicitly (the
// system's own are far longer), and negative values leave the system's
// setting alone.

#include <chrono>

#include "common/error/error.h"

namespace drovane::keepalive {

inline constexpr std::chrono::seconds kDefaultIdle{15};
inline constexpr std::chrono::seconds kDefaultInterval{15};
inline constexpr int kDefaultCount = 9;

// A keep-alive configuration: probes on or off, idle time before the first
// probe, time between probes, unanswered probes before the connection drops.
// Times are applied in whole seconds, rounded up.
struct KeepAliveConfig {
  bool Enable = false;
  std::chrono::nanoseconds Idle{0};
  std::chrono::nanoseconds Interval{0};
  int Count = 0;

  friend bool operator==(const KeepAliveConfig&, const KeepAliveConfig&) = default;
};

// The keep-alive part of the socket settings of one dial (the dialer's own
// copy) or of a listen configuration (for each connection it accepts).
// Config wins when its Enable is set; otherwise KeepAlive is the idle time
// (0 for the default), and a negative KeepAlive means off.
struct KeepAliveSettings {
  std::chrono::nanoseconds KeepAlive{0};
  KeepAliveConfig Config;
};

// The keep-alive contract on the raw socket of a TCP connection. It does not
// own the descriptor.
class TCPConn {
 public:
  explicit TCPConn(int fd) noexcept : fd_(fd) {}

  // SO_KEEPALIVE alone.
  Status SetKeepAlive(bool on) const;
  // SO_KEEPALIVE, TCP_KEEPIDLE, TCP_KEEPINTVL and TCP_KEEPCNT in that order;
  // stops at the first failure.
  Status SetKeepAliveConfig(const KeepAliveConfig& config) const;

  int fd() const noexcept { return fd_; }

 private:
  int fd_;
};

// What a dialer does with a new connection and a listener with an accepted
// one: switch keep-alive on as the settings say, or off. The caller uses the
// connection whatever the result.
Status ApplyKeepAlive(int fd, const KeepAliveSettings& settings);
// The same for a socket just made here (a dial's), which still has the
// system's own values: a probe count equal to the system's is already in
// force there and is not set again (one system call per connection).
Status ApplyKeepAlive(int fd, const KeepAliveSettings& settings, bool fresh);
// The system's count of unanswered probes (net.ipv4.tcp_keepalive_probes,
// read once); -1 when it cannot be read.
int SystemProbeCount();

}  // namespace drovane::keepalive
