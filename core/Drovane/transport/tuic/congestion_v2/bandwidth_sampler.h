/*
 * Keeps the bookkeeping that turns sent and acknowledged packets into bandwidth samples. Sending a
 * packet records it in connectionStateMap together with the connection's totals at that moment,
 * and a congestion event uses those records to return one congestionEventSample. The running
 * totals, the last-acknowledged fields and the application-limited mark are shared between the two
 * paths. Records may be pruned only after the event that needs them has been handled.
 */
#pragma once

// Delivery-rate samples for the BBR v2 sender: counters recorded per sent
// packet, a send rate and an acknowledgement rate over the same stretch of
// the connection (the smaller is the sample), and the acknowledgement
// aggregation beyond what the bandwidth estimate explains.

#include <cstdint>
#include <span>

#include "platform/quic/cc_math.h"
#include "platform/quic/congestion.h"
#include "transport/tuic/congestion_v2/packet_number_indexed_queue.h"
#include "transport/tuic/congestion_v2/rate_fraction.h"
#include "transport/tuic/congestion_v2/ringbuffer.h"
#include "transport/tuic/congestion_v2/windowed_filter.h"

namespace drovane::transport::tuic::congestion_v2 {

namespace quic = platform::quic;
using quic::Bandwidth;
using quic::kInfiniteBandwidth;

// A snapshot of the connection's counters taken for one packet. A default-constructed state has
// isValid false, so readers must check that flag before they use isAppLimited or bytesInFlight.
struct sendTimeState {
  bool isValid = false;
  bool isAppLimited = false;
  quic::ByteCount totalBytesSent = 0;
  quic::ByteCount totalBytesAcked = 0;
  quic::ByteCount totalBytesLost = 0;
  quic::ByteCount bytesInFlight = 0;
};

struct connectionStateOnSentPacket {
  quic::MonoTime sentTime = 0;
  quic::ByteCount size = 0;
  quic::ByteCount totalBytesSentAtLastAckedPacket = 0;
  quic::MonoTime lastAckedPacketSentTime = 0;
  quic::MonoTime lastAckedPacketAckTime = 0;
  sendTimeState state;
};

struct ackPoint {
  quic::MonoTime ackTime = 0;
  quic::ByteCount totalBytesAcked = 0;
};

struct recentAckPoints {
  ackPoint ackPoints[2];
  void Update(quic::MonoTime t, quic::ByteCount total);
  void Clear() { ackPoints[0] = ackPoints[1] = {}; }
  const ackPoint& MostRecentPoint() const { return ackPoints[1]; }
  // While ackPoints[0] holds a zero total, as after Clear(), this returns the newer slot. Both
  // accessors then give the same point, and the difference between them is zero.
  const ackPoint& LessRecentPoint() const { return ackPoints[0].totalBytesAcked != 0 ? ackPoints[0] : ackPoints[1]; }
};

struct extraAckedEvent {
  quic::ByteCount extraAcked = 0;
  quic::ByteCount bytesAcked = 0;
  quic::Duration timeDelta = 0;
  std::uint64_t round = 0;
};
int maxExtraAckedEventFunc(const extraAckedEvent& a, const extraAckedEvent& b);

struct maxAckHeightTracker {
  // The filter is keyed by round-trip count and not by a clock, so window is a number of rounds.
  explicit maxAckHeightTracker(std::uint64_t window) : maxAckHeightFilter(window, maxExtraAckedEventFunc) {}
  quic::ByteCount Get() const { return maxAckHeightFilter.GetBest().extraAcked; }
  quic::ByteCount Update(Bandwidth estimate, bool is_new_max, std::uint64_t round, quic::MonoTime ack_time,
                         quic::ByteCount newly_acked);
  // Seeds the filter with an event that carries only a height and a round. The sender calls it
  // with height 0 when Startup still finds more bandwidth, so that aggregation measured at a lower
  // rate does not linger.
  void Reset(quic::ByteCount height, std::uint64_t round) {
    maxAckHeightFilter.Reset(extraAckedEvent{height, 0, 0, round}, round);
  }

  WindowedFilter<extraAckedEvent, std::uint64_t> maxAckHeightFilter;
  quic::MonoTime aggregationEpochStartTime = 0;
  quic::ByteCount aggregationEpochBytes = 0;
  double ackAggregationBandwidthThreshold = 1.0;
  bool reduceExtraAckedOnBandwidthIncrease = false;
};

struct bandwidthSample {
  Bandwidth bandwidth = 0;
  quic::Duration rtt = 0;
  // Infinity is the neutral value for a minimum: without a send rate, the acknowledgement rate
  // alone decides the sample.
  Bandwidth sendRate = kInfiniteBandwidth;
  sendTimeState stateAtSend;
};

// The defaults describe an event that gave no sample. Bandwidth 0 is not flagged as
// application-limited, so the caller must also check that totalBytesAcked moved before it feeds
// the value to its filter.
struct congestionEventSample {
  Bandwidth sampleMaxBandwidth = 0;
  bool sampleIsAppLimited = false;
  quic::Duration sampleRtt = INT64_MAX;  // INT64_MAX: no sample
  sendTimeState lastPacketSendState;
  quic::ByteCount extraAcked = 0;
};

class bandwidthSampler {
 public:
  explicit bandwidthSampler(std::uint64_t max_height_window);

  void OnPacketSent(quic::MonoTime sent_time, quic::PacketNumber n, quic::ByteCount bytes,
                    quic::ByteCount bytes_in_flight, bool retransmittable);
  // The sender reads totalBytesAcked and totalBytesLost before and after this call and takes the
  // differences as the event's bytes. max_bandwidth is therefore the best estimate from before
  // this event.
  congestionEventSample OnCongestionEvent(quic::MonoTime ack_time, std::span<const quic::AckedPacketInfo> acked,
                                          std::span<const quic::LostPacketInfo> lost, Bandwidth max_bandwidth,
                                          Bandwidth upper_bound, std::uint64_t round);
  sendTimeState OnPacketLost(quic::PacketNumber n, quic::ByteCount bytes);
  // Each further call moves the end of the phase to the newest packet sent, so a sender that stays
  // limited keeps extending it.
  void OnAppLimited() {
    isAppLimited = true;
    endOfAppLimitedPhase = lastSentPacket;
  }
  void RemoveObsoletePackets(quic::PacketNumber n) { connectionStateMap.RemoveUpTo(n); }
  void EnableOverestimateAvoidance();
  void ResetMaxAckHeightTracker(quic::ByteCount height, std::uint64_t round) {
    tracker.Reset(height, round);
  }
  quic::ByteCount MaxAckHeight() const { return tracker.Get(); }
  // For the trace tests and the memory bench: per-packet records held.
  std::size_t RecordSlots() const { return connectionStateMap.EntrySlotsUsed(); }

  // Exposed for tests.
  bandwidthSample onPacketAcknowledged(quic::MonoTime t, quic::PacketNumber n);
  // The same for n's record p (null: none), with the rates left as
  // fractions; the state recorded at send (valid until the records are
  // pruned), or null for the empty sample.
  const sendTimeState* acknowledge(quic::MonoTime t, quic::PacketNumber n, connectionStateOnSentPacket* p,
                                   rateFraction& send_rate, rateFraction& bandwidth, quic::Duration& rtt);
  bool chooseA0Point(quic::ByteCount total_bytes_acked, ackPoint& out);

  // The sender depends on the acknowledged and lost totals only growing, since it subtracts two
  // readings of them.
  quic::ByteCount totalBytesSent = 0;
  quic::ByteCount totalBytesAcked = 0;
  quic::ByteCount totalBytesLost = 0;
  quic::ByteCount totalBytesSentAtLastAckedPacket = 0;
  quic::MonoTime lastAckedPacketSentTime = 0;
  quic::MonoTime lastAckedPacketAckTime = 0;
  // QUIC packet numbers start at 0, so -1 lies below all of them and means none yet. Calling
  // OnAppLimited() before the first send stores this -1 as the end of the phase.
  quic::PacketNumber lastSentPacket = -1;
  quic::PacketNumber lastAckedPacket = -1;
  bool isAppLimited = false;
  quic::PacketNumber endOfAppLimitedPhase = -1;
  packetNumberIndexedQueue<connectionStateOnSentPacket> connectionStateMap{256};
  recentAckPoints recentAckPoints_;
  RingBuffer<ackPoint> a0Candidates;
  maxAckHeightTracker tracker;
  quic::ByteCount totalBytesAckedAfterLastAckEvent = 0;
  bool overestimateAvoidance = false;

 private:
  quic::ByteCount onAckEventEnd(Bandwidth estimate, bool is_new_max, std::uint64_t round);
};

}  // namespace drovane::transport::tuic::congestion_v2
