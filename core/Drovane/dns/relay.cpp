#include "dns/relay.h"

#include <atomic>
#include <cstring>
#include <vector>

#include "common/async/spawn.h"
#include "component/resolver/resolver.h"

namespace drovane::dns {

namespace {

Task<Error> readExact(net::Conn& conn, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    auto r = co_await conn.Read(std::span<std::uint8_t>(p, n));
    if (r.n == 0 && !r.err) r.err = kEOF;
    p += r.n;
    n -= r.n;
    if (n > 0 && r.err) co_return r.err;
  }
  co_return Error{};
}

}  // namespace

Task<Result<Msg>> ServeMsg(Context::Ptr ctx, Msg m) {
  auto s = resolver::DefaultService();
  if (!s) co_return Fail(resolver::kIPNotFound);
  co_return co_await s->ServeMsg(std::move(ctx), std::move(m));
}

void setReply(Msg& m, const Msg& query, int rcode) {
  m.Id = query.Id;
  m.Response = true;
  m.Opcode = query.Opcode;
  if (query.Opcode == OpcodeQuery) {
    m.RecursionDesired = query.RecursionDesired;
    m.CheckingDisabled = query.CheckingDisabled;
  }
  if (query.Question.empty()) {
    m.Question.clear();
  } else if (m.Question.size() != 1 || m.Question[0] != query.Question[0]) {
    m.Question = {query.Question[0]};
  }
  m.Rcode = rcode;
}

Msg servfailReply(const Msg& query) {
  Msg m;
  setReply(m, query, RcodeServerFailure);
  return m;
}

void truncateMsg(Msg& m, std::size_t size) {
  auto packed = m.Pack(true);
  if (packed && packed->size() <= size) return;
  std::erase_if(m.Extra, [](const RR& rr) { return rr.Type != TypeOPT; });
  auto fits = [&] {
    auto p = m.Pack(true);
    return p && p->size() <= size;
  };
  if (fits()) return;
  // Whole sections first, then answers one by one from the end.
  if (!m.Ns.empty()) {
    m.Ns.clear();
    m.Truncated = true;
    if (fits()) return;
  }
  if (m.Answer.empty()) return;
  m.Truncated = true;
  std::size_t lo = 0, hi = m.Answer.size();  // lo answers fit, hi do not
  std::vector<RR> all = std::move(m.Answer);
  while (hi - lo > 1) {
    const std::size_t mid = (lo + hi) / 2;
    m.Answer.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(mid));
    if (fits()) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  m.Answer.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(lo));
}

Task<Result<std::string>> relayDnsPacket(Context::Ptr ctx, std::span<const std::uint8_t> query, std::size_t cap) {
  auto q = Msg::Unpack(query);
  if (!q) co_return Fail(q.error());
  Msg copy = *q;
  auto answer = co_await ServeMsg(std::move(ctx), std::move(copy));
  Msg reply;
  if (!answer) {
    reply = servfailReply(*q);
  } else {
    reply = std::move(*answer);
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
  struct Done {
    ~Done() { g_relayInFlight.fetch_sub(1, std::memory_order_relaxed); }
  } done;
  auto out = co_await RelayDnsPacket(
      std::move(ctx), std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(query.data()), query.size()));
  if (!out) co_return;
  auto delivered = deliver(std::move(*out));
  co_await std::move(delivered);
}
}  // namespace

bool StartRelayDnsPacketDelivered(const Executor& ex, Context::Ptr ctx, std::string query, RelayDeliver deliver) {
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

Task<Status> serveDnsStream(net::ConnPtr conn, std::chrono::milliseconds readTimeout, std::size_t maxLen,
                            StreamAnswer answer) {
  struct Closer {
    net::ConnPtr c;
    ~Closer() { (void)c->Close(); }
  } closer{conn};
  std::vector<std::uint8_t> buf(maxLen + 2);
  for (;;) {
    if (readTimeout.count() > 0) (void)conn->SetReadDeadline(net::Clock::now() + readTimeout);
    std::uint8_t len[2];
    if (co_await readExact(*conn, len, 2)) co_return Status{};
    const std::size_t n = (std::size_t{len[0]} << 8) | len[1];
    if (n > maxLen) co_return Status{};
    if (co_await readExact(*conn, buf.data(), n)) co_return Status{};
    auto reply = co_await answer(std::span<const std::uint8_t>(buf.data(), n));
    if (!reply) co_return Fail(reply.error());
    if (reply->size() > 0xffff) co_return Fail(kErrTooLarge);
    // One write: the length and the reply, in the buffer when it fits.
    std::vector<std::uint8_t> big;
    std::uint8_t* out = buf.data();
    if (reply->size() > maxLen) {
      big.resize(reply->size() + 2);
      out = big.data();
    }
    out[0] = static_cast<std::uint8_t>(reply->size() >> 8);
    out[1] = static_cast<std::uint8_t>(reply->size());
    std::memcpy(out + 2, reply->data(), reply->size());
    auto w = co_await conn->Write(std::span<const std::uint8_t>(out, reply->size() + 2));
    if (w.err) co_return Fail(w.err);
  }
}

Task<Status> RelayDnsConn(Context::Ptr ctx, net::ConnPtr conn, std::chrono::milliseconds readTimeout) {
  StreamAnswer answer = [ctx](std::span<const std::uint8_t> q) -> Task<Result<std::string>> {
    auto limited = Context::WithTimeout(ctx, std::chrono::seconds(5));
    co_return co_await relayDnsPacket(limited, q, 0);
  };
  co_return co_await serveDnsStream(std::move(conn), readTimeout, kRelayBufferSize, std::move(answer));
}

}  // namespace drovane::dns
