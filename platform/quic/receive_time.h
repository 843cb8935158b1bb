#pragma once

// Datagrams timed when the kernel took them in rather than when our loop
// reads them: an acknowledgement that waited in the socket behind a send
// burst or a busy thread would otherwise look later than it came, and
// several read together would look as if they came at once (a delivery
// rate above the path's).
//
// The kernel stamps a datagram with the wall clock (SO_TIMESTAMPNS); our
// times are the monotonic clock's. The stamp is taken over through the
// clocks' offset read at the time of the read, and only when it is no
// older than kMaxReceiveAge and not ahead of the read: a wall clock that
// steps makes the stamp meaningless, and then the read's own time serves.

#include <sys/socket.h>
#include <time.h>

#include <cstdint>
#include <cstring>

#include "platform/quic/congestion.h"

namespace platform::quic {

inline constexpr Duration kMaxReceiveAge = 1'000 * kMillisecond;

// The two clocks read together: the wall clock between two monotonic reads
// close enough to each other that a preemption cannot sit between them. The
// later monotonic read is kept, so a stamp taken over is never earlier than
// the truth (later by at most the gap).
struct ClockPair {
  MonoTime mono = 0;
  std::int64_t real = 0;  // ns since the epoch
};

inline std::int64_t ToNs(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

inline ClockPair ReadClocks() {
  ClockPair best;
  Duration best_gap = INT64_MAX;
  for (int i = 0; i < 3; ++i) {
    timespec a, r, b;
    ::clock_gettime(CLOCK_MONOTONIC, &a);
    ::clock_gettime(CLOCK_REALTIME, &r);
    ::clock_gettime(CLOCK_MONOTONIC, &b);
    const Duration gap = ToNs(b) - ToNs(a);
    if (gap < best_gap) {
      best_gap = gap;
      best = {ToNs(b), ToNs(r)};
    }
    if (gap < 20'000) break;
  }
  return best;
}

// A receive's control message: true when it is the kernel's stamp, taken
// into stamp (ns since the epoch; 0 when malformed).
inline bool ReadStamp(const cmsghdr* c, std::int64_t& stamp) {
  if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS || c->cmsg_len < CMSG_LEN(sizeof(timespec)))
    return false;
  timespec ts;
  std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
  stamp = ts.tv_sec >= 0 && ts.tv_nsec >= 0 && ts.tv_nsec < 1'000'000'000 ? ToNs(ts) : 0;
  return true;
}

// The monotonic time of a wall-clock stamp taken by the kernel; 0 when
// there is none or it cannot be trusted (ahead of the read by more than
// the clocks' reading error, or older than kMaxReceiveAge).
inline MonoTime ReceiveTimeOf(std::int64_t stamp_real, const ClockPair& at_read) {
  if (stamp_real <= 0) return 0;
  const Duration age = at_read.real - stamp_real;
  if (age < -kMillisecond || age > kMaxReceiveAge) return 0;
  return age < 0 ? at_read.mono : at_read.mono - age;
}

}  // namespace platform::quic
