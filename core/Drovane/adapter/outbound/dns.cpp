// The Dns outbound: DNS queries carried on a connection are answered by the
// kernel's own resolver, never sent anywhere.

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
#include "log/log.h"

namespace drovane::outbound {

namespace {

using namespace std::chrono_literals;

constexpr auto kDnsAnswerLimit = 5s;
// The stream relay's message room.
constexpr std::size_t kDnsStreamBuffer = 16384;

dns::Msg serverFailure(const dns::Msg& query) {
  dns::Msg m;
  m.Id = query.Id;
  m.Response = true;
  m.Opcode = query.Opcode;
  m.RecursionDesired = query.RecursionDesired;
  m.RecursionAvailable = true;
  m.Rcode = 2;
  if (!query.Question.empty()) m.Question.push_back(query.Question.front());
  return m;
}

// Drops records from the end until the message fits, marking it truncated
// when an answer or authority record had to go.
Result<std::string> packWithin(dns::Msg m, std::size_t limit) {
  auto wire = m.Pack(true);
  if (!wire || limit == 0 || wire->size() <= limit) return wire;
  // Additional records go first, except the OPT record.
  std::vector<dns::RR> opt;
  for (auto& rr : m.Extra) {
    if (rr.Type == 41) opt.push_back(std::move(rr));
  }
  m.Extra = std::move(opt);
  while (true) {
    wire = m.Pack(true);
    if (!wire || wire->size() <= limit) return wire;
    if (!m.Ns.empty()) {
      m.Ns.pop_back();
    } else if (!m.Answer.empty()) {
      m.Answer.pop_back();
    } else if (!m.Extra.empty()) {
      m.Extra.clear();
    } else {
      return wire;  // the header and question alone: nothing left to drop
    }
    m.Truncated = true;
  }
}

}  // namespace

Task<Result<std::string>> RelayDnsPacket(Context::Ptr ctx, std::span<const std::uint8_t> query, std::size_t limit) {
  auto msg = dns::Msg::Unpack(query);
  if (!msg) co_return Fail(msg.error());
  dns::Msg answer;
  auto r = resolver::DefaultResolver();
  Result<dns::Msg> got = Fail(Error::New("dns is not enabled"));
  if (r) got = co_await r->ExchangeContext(std::move(ctx), *msg);
  if (got) {
    answer = std::move(*got);
    answer.Id = msg->Id;
    answer.Question = msg->Question;
  } else {
    answer = serverFailure(*msg);
  }
  co_return packWithin(std::move(answer), limit);
}

namespace {

Task<Error> readFull(net::Conn& c, std::span<std::uint8_t> p) {
  std::size_t got = 0;
  while (got < p.size()) {
    auto r = co_await c.Read(p.subspan(got));
    got += r.n;
    if (got < p.size() && r.err) co_return r.err;
  }
  co_return Error{};
}

// Serves length-framed queries on one end of the pipe until it ends.
Task<void> relayDnsConn(net::ConnPtr conn) {
  std::vector<std::uint8_t> room(kDnsStreamBuffer);
  const auto ex = co_await boost::asio::this_coro::executor;
  for (;;) {
    std::uint8_t head[2];
    if (co_await readFull(*conn, head)) break;
    const std::size_t n = (std::size_t{head[0]} << 8) | head[1];
    if (n > room.size()) break;
    if (co_await readFull(*conn, std::span(room).first(n))) break;
    auto ctx = Context::WithTimeout(Context::Background(), kDnsAnswerLimit, ex);
    auto answer = co_await RelayDnsPacket(ctx, std::span<const std::uint8_t>(room).first(n), 0);
    if (!answer) {
      log::Debugln("[DNS] relay answer failed: {}", answer.error());
      break;
    }
    std::string framed;
    framed.reserve(2 + answer->size());
    framed.push_back(static_cast<char>(answer->size() >> 8));
    framed.push_back(static_cast<char>(answer->size() & 0xff));
    framed += *answer;
    auto w = co_await conn->Write(std::span(reinterpret_cast<const std::uint8_t*>(framed.data()), framed.size()));
    if (w.err) break;
  }
  (void)conn->Close();
}

struct dnsPacket {
  buf::Buffer data;
  net::AddrPtr addr;
};

// The queries' answers waiting for the reader (room for one), and the
// connection's own context: its end wakes readers and waiting answers.
struct dnsState {
  dnsState(Executor ex) : response(ex, 1), ctx(Context::WithCancel(Context::Background())) {}
  Chan<dnsPacket> response;
  Context::Ptr ctx;
};

// Waits for the next answer; none once the connection is closed.
Task<std::optional<dnsPacket>> nextAnswer(std::shared_ptr<dnsState> st) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (st->ctx->Done()) co_return std::nullopt;
  auto receive = st->response.async_receive(kAwaitTuple);
  auto r = co_await (st->ctx->Wait() || std::move(receive));
  if (r.index() == 0) co_return std::nullopt;
  auto [ec, packet] = std::move(std::get<1>(r));
  if (ec) co_return std::nullopt;
  co_return std::move(packet);
}

// Answers one query into its own buffer and hands it to the reader.
Task<void> answerQuery(std::shared_ptr<dnsState> st, buf::Buffer b, net::AddrPtr addr) {
  using namespace boost::asio::experimental::awaitable_operators;
  const auto ex = co_await boost::asio::this_coro::executor;
  auto ctx = Context::WithTimeout(st->ctx, kDnsAnswerLimit, ex);
  auto answer = co_await RelayDnsPacket(ctx, b.Bytes(), kDnsPacketSize);
  if (!answer) co_return;  // b goes back to the pool
  b.Reset();
  if (!b.WriteString(*answer)) co_return;
  if (st->ctx->Done()) co_return;
  auto send = st->response.async_send(boost::system::error_code{}, dnsPacket{std::move(b), std::move(addr)},
                                      kAwaitTuple);
  (void)co_await (st->ctx->Wait() || std::move(send));
}

class dnsPacketConn final : public net::packet::EnhancePacketConn {
 public:
  explicit dnsPacketConn(Executor ex) : ex_(ex), st_(std::make_shared<dnsState>(ex)) {}
  ~dnsPacketConn() override { st_->ctx->Cancel(); }

  Executor executor() const override { return ex_; }

  Task<net::IoResult> WriteTo(std::span<const std::uint8_t> p, net::AddrPtr addr) override {
    if (st_->ctx->Done()) co_return net::IoResult{0, kClosed};
    hooks_.CountWritten(p.size());
    // Too large for the answer room: taken and dropped.
    if (p.size() > kDnsPacketSize) co_return net::IoResult{p.size(), {}};
    auto b = buf::Buffer::New(kDnsPacketSize);
    (void)b.Write(p);
    spawn(ex_, answerQuery(st_, std::move(b), std::move(addr)), "dns outbound query");
    co_return net::IoResult{p.size(), {}};
  }

  Task<net::PacketResult> ReadFrom(std::span<std::uint8_t> p) override {
    auto got = co_await nextAnswer(st_);
    if (!got) co_return net::PacketResult{0, nullptr, kClosed};
    const std::size_t n = got->data.Read(p);
    hooks_.CountRead(n);
    co_return net::PacketResult{n, std::move(got->addr), {}};
  }

  Task<net::packet::WaitReadResult> WaitReadFrom() override {
    auto got = co_await nextAnswer(st_);
    if (!got) co_return net::packet::WaitReadResult{buf::Buffer(), nullptr, kClosed};
    hooks_.CountRead(got->data.Len());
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
  Status SetDeadline(net::Deadline) override { return {}; }
  Status SetReadDeadline(net::Deadline) override { return {}; }
  Status SetWriteDeadline(net::Deadline) override { return {}; }

 private:
  Executor ex_;
  std::shared_ptr<dnsState> st_;
};

}  // namespace

Dns::Dns(BaseParams params) : Base([&] {
  params.UDP = true;
  return std::move(params);
}()) {}

Task<Result<constant::ConnPtr>> Dns::DialContext(Context::Ptr, std::shared_ptr<constant::Metadata>) {
  const auto ex = co_await boost::asio::this_coro::executor;
  auto [near, far] = net::deadline::Pipe(ex);
  spawn(ex, relayDnsConn(std::move(far)), "dns outbound relay");
  co_return NewConn(std::move(near), *this);
}

Task<Result<constant::PacketConnPtr>> Dns::ListenPacketContext(Context::Ptr ctx,
                                                               std::shared_ptr<constant::Metadata> metadata) {
  log::Debugln("[DNS] hijack udp:{} from {}", metadata->RemoteAddress(), metadata->SourceAddress());
  (void)co_await ResolveUDP(std::move(ctx), metadata);
  const auto ex = co_await boost::asio::this_coro::executor;
  co_return NewPacketConn(std::make_shared<dnsPacketConn>(ex), std::static_pointer_cast<Dns>(shared_from_this()));
}

Task<Status> Dns::ResolveUDP(Context::Ptr, std::shared_ptr<constant::Metadata> metadata) {
  if (!metadata->DstIP.IsValid()) metadata->DstIP = netip::Addr::From4({127, 0, 0, 2});
  co_return Status{};
}

std::shared_ptr<Dns> NewDnsWithOption(const DnsOption& option) {
  return std::make_shared<Dns>(ParamsOf(option.Basic, option.Name, "", constant::AdapterType::Dns, true));
}

}  // namespace drovane::outbound
