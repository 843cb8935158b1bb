#pragma once

// Raw DNS messages answered by the installed DNS service: over a stream
// (2-byte length framing) or as single packets, with SERVFAIL for a query
// the service cannot answer.

#include <chrono>
#include <cstddef>
#include <functional>
#include <span>
#include <string>

#include "common/async/task.h"
#include "common/error/error.h"
#include "common/net/conn.h"
#include "component/resolver/service.h"
#include "context/context.h"
#include "dns/msg.h"

namespace drovane::dns {

// The largest query a stream relay reads.
inline constexpr std::size_t kRelayBufferSize = 16384;
inline constexpr std::size_t kRelayPacketCap = 2048;

// The installed service's answer; "couldn't find ip" without one.
Task<Result<Msg>> ServeMsg(Context::Ptr ctx, Msg m);

// Serves queries over the stream one at a time until the peer stops, sends
// a length above kRelayBufferSize, a read fails or times out (a positive
// readTimeout bounds each wait for a query; those end without error), a
// query is malformed or a write fails (those end with the error). The
// connection is closed on every exit.
Task<Status> RelayDnsConn(Context::Ptr ctx, net::ConnPtr conn, std::chrono::milliseconds readTimeout);

// The packed reply to the query bytes: the service's answer under the
// query's ID and first question (truncated to cap when cap is positive), or
// SERVFAIL when the service fails. A malformed query is an error.
Task<Result<std::string>> relayDnsPacket(Context::Ptr ctx, std::span<const std::uint8_t> query, std::size_t cap);
Task<Result<std::string>> RelayDnsPacket(Context::Ptr ctx, std::span<const std::uint8_t> query);

// Hijacked DNS datagrams arrive one by one from the TUN stack and the "dns"
// outbound: each is answered on a task of its own, at most this many at once
// in the process. Above that the datagram is dropped and counted (false is
// returned), so a flood waits on nothing and holds no memory.
inline constexpr int kMaxRelayPacketsInFlight = 4096;
// reply gets the packed answer (RelayDnsPacket's); it is not called for a
// malformed query. Runs on ex.
bool StartRelayDnsPacket(const Executor& ex, Context::Ptr ctx, std::string query,
                         std::function<void(std::string reply)> reply);
// The same where handing the answer on may wait (for a reader to take it):
// the datagram counts as in flight until deliver has finished.
using RelayDeliver = std::function<Task<void>(std::string reply)>;
bool StartRelayDnsPacketDelivered(const Executor& ex, Context::Ptr ctx, std::string query, RelayDeliver deliver);
// Datagrams StartRelayDnsPacket dropped since the process started.
std::uint64_t RelayPacketsDropped() noexcept;

}  // namespace drovane::dns
