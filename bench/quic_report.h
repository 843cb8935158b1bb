/*
 * Carries a connection's statistics from where they are read to a printed summary. A reading taken
 * in another process is flattened by EncodeReport into space-separated fields and rebuilt by
 * DecodeReport, which relies on position alone, so the two must list the same fields in the same
 * order. PrintReport then takes two readings of one connection, the earlier first, and writes one
 * line to stdout. Nothing is kept between calls.
 */
#pragma once

// A QUIC connection's statistics over one transfer, printed the same way
// for every bench that carries bytes on our QUIC: the counters as the
// difference of two readings, the controller and round-trip times as the
// last reading has them. A reading can cross a process as one text line.

#include <cstdio>
#include <sstream>
#include <string>

#include "platform/quic/endpoint.h"

namespace kalvento::bench {

namespace quic = ::platform::quic;

// One line of numbers (and the controller's name and mode), for a reading
// taken in another process.
inline std::string EncodeReport(const quic::ConnectionReport& r) {
  const quic::ConnectionStats& s = r.stats;
  // Without a path the socket fields are still written, from a default UdpOffload, so later fields
  // keep their positions; the 1 or 0 written before them tells the reader whether they count.
  const quic::UdpOffload o = r.path.value_or(quic::UdpOffload{});
  std::ostringstream out;
  // An empty name or mode goes out as "-", because extraction skips blanks and would take the next
  // field in its place. For the same reason neither may contain a space.
  out << s.packets_sent << ' ' << s.packets_received << ' ' << s.packets_lost << ' ' << s.bytes_sent << ' '
      << s.bytes_received << ' ' << s.bytes_retransmitted << ' ' << s.spurious_losses << ' ' << s.ptos << ' '
      << s.stream_blocked_time << ' ' << s.connection_blocked_time << ' ' << r.congestion.window << ' '
      << r.congestion.pacing_rate << ' ' << r.smoothed_rtt << ' ' << r.min_rtt << ' ' << (r.path ? 1 : 0) << ' '
      << o.sends << ' ' << o.datagrams_sent << ' ' << o.send_waits << ' ' << o.datagrams << ' ' << o.coalesced_reads
      << ' ' << o.gso << ' ' << o.gro << ' ' << (r.congestion.name.empty() ? "-" : r.congestion.name) << ' '
      << (r.congestion.mode.empty() ? "-" : r.congestion.mode) << ' ' << s.datagrams_sent << ' '
      << s.datagrams_received << ' ' << s.window_held_time << ' ' << s.pacing_held_time;
  return out.str();
}

// Fills r in place as fields are extracted, so after a false return it may be partly overwritten.
// A "-" for the name or mode stays "-".
inline bool DecodeReport(const std::string& line, quic::ConnectionReport& r) {
  quic::ConnectionStats& s = r.stats;
  quic::UdpOffload o;
  int has_path = 0;
  std::istringstream in(line);
  in >> s.packets_sent >> s.packets_received >> s.packets_lost >> s.bytes_sent >> s.bytes_received >>
      s.bytes_retransmitted >> s.spurious_losses >> s.ptos >> s.stream_blocked_time >> s.connection_blocked_time >>
      r.congestion.window >> r.congestion.pacing_rate >> r.smoothed_rtt >> r.min_rtt >> has_path >> o.sends >>
      o.datagrams_sent >> o.send_waits >> o.datagrams >> o.coalesced_reads >> o.gso >> o.gro >> r.congestion.name >>
      r.congestion.mode >> s.datagrams_sent >> s.datagrams_received >> s.window_held_time >> s.pacing_held_time;
  // With a flag of 0, r.path keeps whatever it held before the call.
  if (has_path) r.path = o;
  // Reading the last number may reach the end of the line, which sets eof but not fail; a missing
  // or malformed field sets fail.
  return !in.fail();
}

// who: which end; mib: the transfer's size, for the figures a MiB.
inline void PrintReport(const char* who, const quic::ConnectionReport& before, const quic::ConnectionReport& after,
                        double mib) {
  const quic::ConnectionStats& a = before.stats;
  const quic::ConnectionStats& b = after.stats;
  // Subtracts as unsigned integers before converting, so the later reading must not be smaller:
  // 1000 then 1500 gives 500, the reverse a huge number.
  auto d = [](std::uint64_t x, std::uint64_t y) { return static_cast<double>(y - x); };
  const double sent = d(a.packets_sent, b.packets_sent);
  // With 2000 packets sent, 5 lost and mib 100, this prints 20 a MiB and 0.250%. Times are held in
  // nanoseconds, hence 1e6 for ms and 1e3 for us.
  std::printf("    %s QUIC: packets sent %.0f (%.0f a MiB), received %.0f, lost %.0f (%.3f%%), spurious %.0f; "
              "retransmitted %.0f KiB; PTOs %.0f; blocked on credit: stream %.1f ms, connection %.1f ms; "
              "held by the window %.1f ms, by pacing %.1f ms; %s %s window %.0f KiB, pacing %.0f MiB/s; RTT smoothed %.0f us, min %.0f us",
              who, sent, mib > 0 ? sent / mib : 0.0, d(a.packets_received, b.packets_received),
              d(a.packets_lost, b.packets_lost), sent > 0 ? 100 * d(a.packets_lost, b.packets_lost) / sent : 0.0,
              d(a.spurious_losses, b.spurious_losses), d(a.bytes_retransmitted, b.bytes_retransmitted) / 1024,
              d(a.ptos, b.ptos), static_cast<double>(b.stream_blocked_time - a.stream_blocked_time) / 1e6,
              static_cast<double>(b.connection_blocked_time - a.connection_blocked_time) / 1e6,
              static_cast<double>(b.window_held_time - a.window_held_time) / 1e6,
              static_cast<double>(b.pacing_held_time - a.pacing_held_time) / 1e6,
              after.congestion.name.c_str(), after.congestion.mode.c_str(),
              static_cast<double>(after.congestion.window) / 1024,
              static_cast<double>(after.congestion.pacing_rate) / (1 << 20),
              static_cast<double>(after.smoothed_rtt) / 1e3, static_cast<double>(after.min_rtt) / 1e3);
  if (after.path) {
    // If only the later reading has a path, the earlier counts as zeros and the totals stand
    // undiminished.
    const quic::UdpOffload o0 = before.path.value_or(quic::UdpOffload{}), o1 = *after.path;
    const double sends = d(o0.sends, o1.sends), reads = d(o0.datagrams, o1.datagrams);
    std::printf("; its UDP socket: %.1f datagrams a send (GSO %s), the send buffer full %.0f times, %.0f datagrams "
                "read, %.0f reads of several",
                sends > 0 ? d(o0.datagrams_sent, o1.datagrams_sent) / sends : 0.0, o1.gso ? "on" : "off",
                d(o0.send_waits, o1.send_waits), reads, d(o0.coalesced_reads, o1.coalesced_reads));
  }
  std::printf("\n");
}

}  // namespace kalvento::bench
