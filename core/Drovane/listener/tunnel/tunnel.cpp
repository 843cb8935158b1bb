/*
 * Opens a local TCP or UDP socket and hands whatever arrives to the tunnel with a destination
 * fixed at start-up. Each constructor opens its socket, parses the target, and builds a serve
 * callback that owns the target, tunnel and additions for as long as the accept or receive loop
 * runs. TCP connections get a coroutine of their own, while datagrams are wrapped as packets that
 * remember the client and are passed on directly.
 */
#include "listener/tunnel/tunnel.h"

#include <mutex>

#include "common/async/io_pool.h"
#include "common/async/spawn.h"
#include "common/buf/buf.h"
#include "common/net/packet/packet.h"
#include "common/net/relay/handle_listener.h"
#include "common/net/socket.h"
#include "transport/socks5/socks5.h"

namespace drovane::tunnel_listener {

namespace socks5 = transport::socks5;

namespace {

// A datagram for the target; replies go back unframed from the listening
// socket to the client, whatever peer they came from.
class ForwardPacket final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  ForwardPacket(net::packet::EnhancePacketConnPtr pc, net::AddrPtr from, buf::Buffer data)
      : pc_(std::move(pc)), from_(std::move(from)), data_(std::move(data)) {}

  std::span<const std::uint8_t> Data() const override { return data_.Bytes(); }
  void Drop() override {
    std::lock_guard lk(mu_);
    data_.Release();
  }
  // This is the client's address, the same one WriteBack sends to; the listening socket's own
  // address is InAddr.
  net::AddrPtr LocalAddr() const override { return from_; }
  net::AddrPtr InAddr() const override { return pc_->LocalAddr(); }
  Task<net::IoResult> WriteBack(std::span<const std::uint8_t> b, net::AddrPtr) override {
    co_return co_await pc_->WriteTo(b, from_);
  }
  Task<net::IoResult> WriteBackBatch(std::span<const std::span<const std::uint8_t>> payloads,
                                     net::AddrPtr) override {
    co_return co_await pc_->WriteBatchTo(payloads, from_);
  }

 private:
  net::packet::EnhancePacketConnPtr pc_;
  net::AddrPtr from_;
  std::mutex mu_;
  buf::Buffer data_;
};

inbound::Additions withProxy(std::string_view proxy, inbound::Additions additions) {
  // The proxy goes in front of the caller's additions, and an empty name leaves them as they were.
  // The name is copied because the additions live on in the serve callback, where a view could
  // dangle.
  if (!proxy.empty()) additions.insert(additions.begin(), inbound::WithSpecialProxy(std::string(proxy)));
  return additions;
}

}  // namespace

Result<listener::ListenerPtr> New(std::string_view address, std::string_view target, std::string_view proxy,
                                  constant::TunnelPtr tunnel, inbound::Additions additions) {
  const auto lanes = io_pool().executors();
  // Listen receives all the executors, while the accept loop itself runs on the first.
  const auto ex = lanes.front();
  auto l = inbound::Listen(lanes, "tcp", address);
  if (!l) return Fail(l.error());
  auto to = socks5::ParseAddr(target);
  // The socket is already open here, so a bad target has to close it before the error is returned.
  if (to.empty()) {
    (void)(*l)->Close();
    return Fail(Errorf("invalid target address {}", target));
  }
  auto serve = [target = std::move(to), tunnel = std::move(tunnel),
                additions = withProxy(proxy, std::move(additions))](net::ConnPtr c) {
    // The callback runs once per connection, so target and additions are passed without being
    // moved from; a move would leave the next connection without a destination.
    auto metadata = inbound::NewSocket(target, *c, constant::Type::Tunnel, additions);
    // The executor is read before the spawn call because the capture there moves c, and the order
    // in which arguments are evaluated is not fixed.
    const auto conn_ex = c->executor();
    spawn(
        conn_ex,
        [tunnel, c = std::move(c), metadata = std::move(metadata)]() mutable -> Task<void> {
          co_await tunnel->HandleTCPConn(std::move(c), std::move(metadata));
        },
        "forward connection");
  };
  return listener::ServeAccepts(std::move(*l), std::string(address), ex, std::move(serve), "forward accept loop");
}

Result<listener::PacketListenerPtr> NewUDP(std::string_view address, std::string_view target, std::string_view proxy,
                                           constant::TunnelPtr tunnel, inbound::Additions additions) {
  const auto ex = io_pool().next();
  auto pc = inbound::ListenPacket(ex, "udp", address);
  if (!pc) return Fail(pc.error());
  auto to = socks5::ParseAddr(target);
  if (to.empty()) {
    (void)(*pc)->Close();
    return Fail(Errorf("invalid target address {}", target));
  }
  auto serve = [target = std::move(to), tunnel = std::move(tunnel), additions = withProxy(proxy, std::move(additions))](
                   const net::packet::EnhancePacketConnPtr& writer, net::packet::WaitReadResult r) {
    // The buffer moves into the packet, and r.addr becomes both the source and the address for
    // replies.
    auto packet = std::make_shared<ForwardPacket>(writer, r.addr, std::move(r.data));
    // Metadata is built from the packet first, since the next call gives the pointer away.
    auto metadata = inbound::NewPacket(target, *packet, constant::Type::Tunnel, additions);
    tunnel->HandleUDPPacket(std::move(packet), std::move(metadata));
  };
  return listener::ServeDatagrams(std::move(*pc), std::string(address), ex, std::move(serve), "forward udp receive");
}

}  // namespace drovane::tunnel_listener
