/*
 * Answers raw DNS queries through the installed resolver service, for single packets and for
 * streams. Both ways meet in relayDnsPacket, which unpacks the query, asks the service and packs a
 * reply that matches the query. The packet entry points share a process-wide in-flight counter,
 * raised before a task is spawned and lowered when that task ends.
 */
#include "dns/relay.h"

#include <atomic>

#include "common/async/spawn.h"
#include "component/resolver/resolver.h"
#include "dns/reply.h"
#include "dns/stream.h"

namespace drovane::dns {

Task<Result<Msg>> ServeMsg(Context::Ptr ctx, Msg m) {
  auto s = resolver::DefaultService();
  if (!s) co_return Fail(resolver::kIPNotFound);
  co_return co_await s->ServeMsg(std::move(ctx), std::move(m));
}

Task<Result<std::string>> relayDnsPacket(Context::Ptr ctx, std::span<const std::uint8_t> query, std::size_t cap) {
  auto q = Msg::Unpack(query);
  if (!q) co_return Fail(q.error());
  // The service takes its message by move, while q is still needed below for the ID, question and
  // flags of the reply.
  Msg copy = *q;
  auto answer = co_await ServeMsg(std::move(ctx), std::move(copy));
  Msg reply;
  if (!answer) {
    reply = servfailReply(*q);
  } else {
    reply = std::move(*answer);
    // Passing the reply's own code keeps the service's result, such as a name error, while the
    // rest is matched to the query.
    setReply(reply, *q, reply.Rcode);
    if (cap > 0) truncateMsg(reply, cap);
  }
  auto packed = reply.Pack(true);
  if (!packed) co_return Fail(packed.error());
  co_return std::move(*packed);
}

Task<Result<std::string>> RelayDnsPacket(Context::Ptr ctx, std::span<const std::uint8_t> query) {
  return relayDnsPacket(std::move(ctx), query, kRelayPacketCap);
}

namespace {
std::atomic<int> g_relayInFlight{0};
std::atomic<std::uint64_t> g_relayDropped{0};

Task<void> relayOnePacket(Context::Ptr ctx, std::string query, RelayDeliver deliver) {
  // Gives the slot back on each way out of the coroutine, including the early return and an
  // exception.
  struct Done {
    ~Done() { g_relayInFlight.fetch_sub(1, std::memory_order_relaxed); }
  } done;
  auto out = co_await RelayDnsPacket(
      std::move(ctx), std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(query.data()), query.size()));
  if (!out) co_return;
  // deliver stays in this frame until its task ends, as a coroutine lambda reads its captures from
  // the function object.
  auto delivered = deliver(std::move(*out));
  co_await std::move(delivered);
}
}  // namespace

bool StartRelayDnsPacketDelivered(const Executor& ex, Context::Ptr ctx, std::string query, RelayDeliver deliver) {
  // Adding before checking keeps two threads from both taking the last slot. fetch_add returns the
  // old value, so 4095 is admitted and 4096 is refused and undone.
  if (g_relayInFlight.fetch_add(1, std::memory_order_relaxed) >= kMaxRelayPacketsInFlight) {
    g_relayInFlight.fetch_sub(1, std::memory_order_relaxed);
    g_relayDropped.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  spawn(ex, relayOnePacket(std::move(ctx), std::move(query), std::move(deliver)), "dns relay packet");
  return true;
}

bool StartRelayDnsPacket(const Executor& ex, Context::Ptr ctx, std::string query,
                         std::function<void(std::string reply)> reply) {
  RelayDeliver deliver = [reply = std::move(reply)](std::string answer) -> Task<void> {
    reply(std::move(answer));
    co_return;
  };
  return StartRelayDnsPacketDelivered(ex, std::move(ctx), std::move(query), std::move(deliver));
}

std::uint64_t RelayPacketsDropped() noexcept { return g_relayDropped.load(std::memory_order_relaxed); }

Task<Status> RelayDnsConn(Context::Ptr ctx, net::ConnPtr conn, std::chrono::milliseconds readTimeout) {
  StreamAnswer answer = [ctx](std::span<const std::uint8_t> q) -> Task<Result<std::string>> {
    // Made inside the callback, so each query gets its own five seconds, not the connection as a
    // whole.
    auto limited = Context::WithTimeout(ctx, std::chrono::seconds(5));
    co_return co_await relayDnsPacket(limited, q, 0);
  };
  co_return co_await serveDnsStream(std::move(conn), readTimeout, kRelayBufferSize, std::move(answer));
}

}  // namespace drovane::dns
