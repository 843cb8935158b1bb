#pragma once

// Plain DNS over UDP to one server on a few shared sockets per io thread,
// in place of a new socket for every query.
//
// An answer is outside input; one is taken only when it
//  - arrives on a socket connected to the server (the kernel drops
//    datagrams from any other address or port),
//  - carries the random ID this query was given on the wire (unique among
//    the socket's queries in flight; the caller's own ID is restored in the
//    answer), and
//  - repeats the query's question (names compared without case); only an
//    error answer (FORMERR, SERVFAIL, NOTIMP, REFUSED) may leave it out.
// Anything else is dropped and the query keeps waiting. A socket takes new
// queries for at most kUpstreamSocketUses queries or kUpstreamSocketLife,
// then closes once its last query has its answer: the local port, chosen at
// random by the kernel, keeps changing under load and when idle.
//
// The server has one window of queries in flight, shared by the io
// threads (it has one receive queue); the others wait their turn in about
// the order they came, within their own timeout. A burst of thousands of
// new names sent at once overflowed the server's receive queue. The window
// starts at kUpstreamWindow and grows while answers come back and queries
// wait for it (up to kUpstreamWindowMax), and halves when one is lost
// (never below kUpstreamWindow). A query still unanswered after its hold
// (see below) gives its place up and is sent again, then again after twice
// that, until its own timeout.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/async/task.h"
#include "common/netip/netip.h"
#include "context/context.h"
#include "dns/msg.h"

namespace drovane::dns {

inline constexpr int kUpstreamSocketUses = 64;
inline constexpr std::chrono::seconds kUpstreamSocketLife{1};
inline constexpr int kUpstreamWindow = 32;
// The most the window grows to while the server keeps up.
inline constexpr int kUpstreamWindowMax = 512;
// How long a query unanswered keeps its place in the window before it is
// sent again: at least this, twice the server's usual round trip when that
// is longer, at most kUpstreamHoldMax.
inline constexpr std::chrono::milliseconds kUpstreamWindowHold{250};
inline constexpr std::chrono::seconds kUpstreamHoldMax{2};

class udpUpstream {
 public:
  explicit udpUpstream(netip::AddrPort server);
  ~udpUpstream();
  udpUpstream(const udpUpstream&) = delete;
  udpUpstream& operator=(const udpUpstream&) = delete;

  // One exchange, on a socket of the caller's io thread (of one io thread
  // for a caller elsewhere): the answer, "i/o timeout" after timeout, or
  // the context's error when it ends first.
  Task<Result<Msg>> Exchange(Context::Ptr ctx, const Msg& m, std::chrono::steady_clock::duration timeout);

  // The sockets in use take no new queries.
  void Reset();

  // Answers dropped for failing the checks above (for tests).
  std::uint64_t Dropped() const;

  struct Shard;

 private:
  std::vector<std::shared_ptr<Shard>> shards_;  // one per io thread, in the pool's order
};

// The end of the question section of a packed message with count questions
// (the offset after it), or 0 when it does not read.
std::size_t questionEnd(std::span<const std::uint8_t> wire, unsigned count);

// Whether the answer's question section (from offset 12) repeats the
// query's, question by question: names without regard to ASCII case,
// types and classes exactly.
bool sameQuestion(std::span<const std::uint8_t> query, std::span<const std::uint8_t> answer);

}  // namespace drovane::dns
