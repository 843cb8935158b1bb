// The Dns outbound: DNS queries carried on a connection are answered by the
// kernel's own DNS service (hosts, fake IPs, mapping, resolver), never sent
// anywhere.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/this_coro.hpp>

#include "adapter/outbound/outbound.h"
#include "common/async/chan.h"
#include "common/async/spawn.h"
#include "common/buf/buf.h"
#include "common/net/deadline/pipe.h"
#include "common/net/packet/packet.h"
#include "common/netip/net_addr.h"
#include "component/resolver/resolver.h"
#include "constant/metadata.h"
#include "dns/msg.h"
#include "dns/relay.h"
#include "log/log.h"

namespace drovane::outbound {

namespace {

using namespace std::chrono_literals;

// Bounds one packet query, counted from its WriteTo; stream queries don't use it.
constexpr auto kDnsAnswerLimit = 5s;

// One answer on its way to the reader. The address is the one the query was written to, and the
// reader gets it back as the answer's source.
struct dnsPacket {
  buf::Buffer data;
  net::AddrPtr addr;
};

// The queries' answers waiting for the reader (room for one), and the
// connection's own context: its end wakes readers and waiting answers.
struct dnsState {
  // The context starts from the background one, so the end of the context that opened the
  // connection doesn't end the connection.
  dnsState(Executor ex) : response(ex, 1), ctx(Context::WithCancel(Context::Background())) {}
  Chan<dnsPacket> response;
  Context::Ptr ctx;
};

// Waits for the next answer; none once the connection is closed.
Task<std::optional<dnsPacket>> nextAnswer(std::shared_ptr<dnsState> st) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Looked at first, so that a closed connection gives nothing even while an answer is still
  // queued.
  if (st->ctx->Done()) co_return std::nullopt;
  auto receive = st->response.async_receive(kAwaitTuple);
  // The first of the two to finish cancels the other. Index 0 means that the context ended, index
  // 1 that the channel gave a result, whose error code arrives in the tuple instead of being
  // thrown.
  auto r = co_await (st->ctx->Wait() || std::move(receive));
  if (r.index() == 0) co_return std::nullopt;
  auto [ec, packet] = std::move(std::get<1>(r));
  if (ec) co_return std::nullopt;
  co_return std::move(packet);
}

// Serves the far end of the pipe until it ends; no read deadline.
Task<void> relayDnsStream(net::ConnPtr conn) {
  // The relay runs as a detached task with no caller to take its error, so the error goes to the
  // debug log.
  auto st = co_await dns::RelayDnsConn(Context::Background(), std::move(conn), std::chrono::milliseconds(0));
  if (!st) log::Debugln("[DNS] dns outbound stream: {}", st.error());
}

// Hands one answer to the reader: waits until the queue takes it or the
// connection closes (the buffer then goes back to the pool).
Task<void> deliverAnswer(std::shared_ptr<dnsState> st, std::string answer, net::AddrPtr addr) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (st->ctx->Done()) co_return;
  // An answer that doesn't fit into the buffer is dropped, and the query's sender hears nothing.
  auto b = buf::Buffer::New(kDnsPacketSize);
  if (!b.WriteString(answer)) co_return;
  // While one answer fills the queue, the next one waits here, so a slow reader holds back
  // deliveries instead of losing them.
  auto send = st->response.async_send(boost::system::error_code{}, dnsPacket{std::move(b), std::move(addr)},
                                      kAwaitTuple);
  (void)co_await (st->ctx->Wait() || std::move(send));
}

// WriteTo starts a query and returns without waiting for it; the answer later passes through
// deliverAnswer into the shared state, where ReadFrom or WaitReadFrom picks it up. The state is
// held by shared_ptr because a query may still be running when the connection object is gone.
class dnsPacketConn final : public net::packet::EnhancePacketConn {
 public:
  explicit dnsPacketConn(Executor ex) : ex_(ex), st_(std::make_shared<dnsState>(ex)) {}
  ~dnsPacketConn() override { st_->ctx->Cancel(); }

  Executor executor() const override { return ex_; }

  // A query that is too large or one too many still reports its full size, as a datagram lost on
  // the way would; only a closed connection gives an error.
  Task<net::IoResult> WriteTo(std::span<const std::uint8_t> p, net::AddrPtr addr) override {
    if (st_->ctx->Done()) co_return net::IoResult{0, kClosed};
    hooks_.CountWritten(p.size());
    // Too large for the answer room: taken and dropped.
    if (p.size() > kDnsPacketSize) co_return net::IoResult{p.size(), {}};
    // Derived from the connection's context, so a query ends with the connection or after five
    // seconds, whichever comes first.
    auto ctx = Context::WithTimeout(st_->ctx, kDnsAnswerLimit, ex_);
    // Captures the state and not this, since the answer may come after the connection object is
    // destroyed.
    dns::RelayDeliver deliver = [st = st_, addr = std::move(addr)](std::string answer) -> Task<void> {
      auto delivered = deliverAnswer(st, std::move(answer), addr);
      co_await std::move(delivered);
    };
    // The bytes belong to the caller, who may reuse them once WriteTo returns, so the running
    // query gets its own copy.
    std::string query(reinterpret_cast<const char*>(p.data()), p.size());
    if (!dns::StartRelayDnsPacketDelivered(ex_, std::move(ctx), std::move(query), std::move(deliver)))
      log::Debugln("[DNS] hijack udp: too many queries in flight, one dropped");
    co_return net::IoResult{p.size(), {}};
  }

  Task<net::PacketResult> ReadFrom(std::span<std::uint8_t> p) override {
    auto got = co_await nextAnswer(st_);
    if (!got) co_return net::PacketResult{0, nullptr, kClosed};
    // What doesn't fit into p is lost with the packet; a later read starts with the next answer.
    const std::size_t n = got->data.Read(p);
    hooks_.CountRead(n);
    co_return net::PacketResult{n, std::move(got->addr), {}};
  }

  Task<net::packet::WaitReadResult> WaitReadFrom() override {
    auto got = co_await nextAnswer(st_);
    if (!got) co_return net::packet::WaitReadResult{buf::Buffer(), nullptr, kClosed};
    hooks_.CountRead(got->data.Len());
    // The buffer itself moves to the caller, so unlike ReadFrom this neither copies nor cuts the
    // answer.
    co_return net::packet::WaitReadResult{std::move(got->data), std::move(got->addr), {}};
  }

  Status Close() override {
    hooks_.RunClose();
    st_->ctx->Cancel();
    return {};
  }
  net::AddrPtr LocalAddr() const override {
    return std::make_shared<netip::UDPAddr>(netip::Addr::From4({127, 0, 0, 1}), std::uint16_t{53});
  }
  // Deadlines are accepted but change nothing in this class: a read here ends with an answer or
  // with the end of the connection's context.
  Status SetDeadline(net::Deadline) override { return {}; }
  Status SetReadDeadline(net::Deadline) override { return {}; }
  Status SetWriteDeadline(net::Deadline) override { return {}; }

 private:
  Executor ex_;
  std::shared_ptr<dnsState> st_;
};

}  // namespace

// Base takes the parameters when it is constructed, so UDP has to be switched on inside the
// initializer, whatever the caller passed.
Dns::Dns(BaseParams params) : Base([&] {
  params.UDP = true;
  return std::move(params);
}()) {}

// Dials nothing and ignores the target: the caller gets one end of an in-memory pipe, and a
// detached task answers the queries arriving at the other end.
Task<Result<constant::ConnPtr>> Dns::DialContext(Context::Ptr, std::shared_ptr<constant::Metadata>) {
  const auto ex = co_await boost::asio::this_coro::executor;
  auto [near, far] = net::deadline::Pipe(ex);
  spawn(ex, relayDnsStream(std::move(far)), "dns outbound relay");
  co_return NewConn(std::move(near), *this);
}

Task<Result<constant::PacketConnPtr>> Dns::ListenPacketContext(Context::Ptr ctx,
                                                               std::shared_ptr<constant::Metadata> metadata) {
  // Logged before ResolveUDP, which may fill in the destination address.
  log::Debugln("[DNS] hijack udp:{} from {}", metadata->RemoteAddress(), metadata->SourceAddress());
  (void)co_await ResolveUDP(std::move(ctx), metadata);
  const auto ex = co_await boost::asio::this_coro::executor;
  // The outbound must already be owned by a shared_ptr for shared_from_this to work, as it is when
  // NewDnsWithOption makes it.
  co_return NewPacketConn(std::make_shared<dnsPacketConn>(ex), std::static_pointer_cast<Dns>(shared_from_this()));
}

Task<Status> Dns::ResolveUDP(Context::Ptr, std::shared_ptr<constant::Metadata> metadata) {
  // No name is looked up: a destination without an address gets this loopback one, and a valid
  // address is left alone. The queries are answered inside the process, so nothing is sent to it.
  if (!metadata->DstIP.IsValid()) metadata->DstIP = netip::Addr::From4({127, 0, 0, 2});
  co_return Status{};
}

std::shared_ptr<Dns> NewDnsWithOption(const DnsOption& option) {
  return std::make_shared<Dns>(ParamsOf(option.Basic, option.Name, "", constant::AdapterType::Dns, true));
}

}  // namespace drovane::outbound
