/*
 * Applies keep-alive settings to a TCP socket through setsockopt. ApplyKeepAlive first settles
 * which part of the settings counts, then passes a single configuration to TCPConn. A failed call
 * ends the sequence and returns its errno as a Status, while options set before it stay in force.
 */
#include "component/keepalive/platform.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>

namespace drovane::keepalive {

namespace {

Status setInt(int fd, int level, int option, int value) {
  if (::setsockopt(fd, level, option, &value, sizeof value) != 0)
    return Fail(Errorf("setsockopt: {}", Error::FromErrno(errno)));
  return {};
}

// Whole seconds, rounded up without overflowing; the system refuses what
// does not fit its range.
int secondsUp(std::chrono::nanoseconds d) {
  constexpr std::int64_t kSecond = 1'000'000'000;
  const std::int64_t ns = d.count();
  // 1,500,000,000 ns gives 1 + 1 = 2, and exactly 2 s stays 2.
  std::int64_t s = ns / kSecond + (ns % kSecond != 0 ? 1 : 0);
  return s > INT_MAX ? INT_MAX : static_cast<int>(s);
}

Status setTime(int fd, int option, std::chrono::nanoseconds d, std::chrono::seconds fallback) {
  if (d.count() < 0) return {};
  if (d.count() == 0) d = fallback;
  return setInt(fd, IPPROTO_TCP, option, secondsUp(d));
}

}  // namespace

Status TCPConn::SetKeepAlive(bool on) const { return setInt(fd_, SOL_SOCKET, SO_KEEPALIVE, on ? 1 : 0); }

Status TCPConn::SetKeepAliveConfig(const KeepAliveConfig& config) const {
  if (auto st = SetKeepAlive(config.Enable); !st) return st;
  if (auto st = setTime(fd_, TCP_KEEPIDLE, config.Idle, kDefaultIdle); !st) return st;
  if (auto st = setTime(fd_, TCP_KEEPINTVL, config.Interval, kDefaultInterval); !st) return st;
  if (config.Count < 0) return {};
  return setInt(fd_, IPPROTO_TCP, TCP_KEEPCNT, config.Count == 0 ? kDefaultCount : config.Count);
}

int SystemProbeCount() {
  // The first caller reads the file while concurrent ones wait for the result; a later change of
  // the system's value is not seen.
  static const int count = [] {
    int n = -1;
    if (FILE* f = std::fopen("/proc/sys/net/ipv4/tcp_keepalive_probes", "re")) {
      if (std::fscanf(f, "%d", &n) != 1) n = -1;
      std::fclose(f);
    }
    return n;
  }();
  return count;
}

Status ApplyKeepAlive(int fd, const KeepAliveSettings& settings) { return ApplyKeepAlive(fd, settings, false); }

// Where the system's count is 9, a fresh socket with Count 0 needs no call for it. An unreadable
// count is -1 and never matches.
Status ApplyKeepAlive(int fd, const KeepAliveSettings& settings, bool fresh) {
  KeepAliveConfig config = settings.Config;
  // A KeepAlive of 30 s becomes idle 30 s with the default interval and count; -1 ns leaves Enable
  // false.
  if (!config.Enable && settings.KeepAlive.count() >= 0) config = KeepAliveConfig{true, settings.KeepAlive, {}, 0};
  TCPConn conn(fd);
  // Off is set explicitly too: an accepted socket would otherwise inherit
  // whatever its listening socket had.
  if (!config.Enable) return conn.SetKeepAlive(false);
  // A negative count leaves the socket's own, which is the system's here.
  if (fresh && config.Count >= 0 && (config.Count == 0 ? kDefaultCount : config.Count) == SystemProbeCount())
    config.Count = -1;
  return conn.SetKeepAliveConfig(config);
}

}  // namespace drovane::keepalive
