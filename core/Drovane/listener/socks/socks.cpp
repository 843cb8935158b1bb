/*
 * Serves SOCKS clients and passes their streams and datagrams to a tunnel. A TCP connection is
 * sorted by its first byte, goes through the handshake of that version, and then either becomes a
 * tunnel connection or, for UDP ASSOCIATE, is merely held open. The TCP and UDP sides meet in a
 * process-wide registry of client IPs: a datagram is dropped unless its sender's IP has an
 * association open at that moment. A client therefore has to complete the TCP handshake first and
 * keep that connection for as long as it sends.
 */
#include "listener/socks/socks.h"

#include <sys/socket.h>

#include <map>
#include <mutex>

#include "common/async/io_pool.h"
#include "common/async/spawn.h"
#include "common/buf/buf.h"
#include "common/net/packet/packet.h"
#include "common/net/relay/handle_listener.h"
#include "common/net/wrap/buffered_conn.h"
#include "common/pool/pool.h"
#include "listener/received_packet.h"
#include "log/log.h"
#include "transport/socks4/socks4.h"
#include "transport/socks5/socks5.h"

namespace drovane::socks_listener {

namespace socks4 = transport::socks4;
namespace socks5 = transport::socks5;

namespace {

netip::Addr registryKey(const net::AddrPtr& addr) {
  if (!addr) return {};
  auto ap = addr->AddrPort();
  if (!ap) return {};
  return ap->Addr().Unmap().WithZone("");
}

// Client IP → open UDP ASSOCIATE control connections.
struct Registry {
  std::mutex mu;
  // A count instead of a set, because one client may hold several associations: with two open,
  // closing one leaves 1 and its datagrams still pass.
  std::map<netip::Addr, int> open;

  void Add(const netip::Addr& ip) {
    std::lock_guard lk(mu);
    ++open[ip];
  }
  void Remove(const netip::Addr& ip) {
    std::lock_guard lk(mu);
    auto it = open.find(ip);
    // The decrement sits in the condition. An entry that reaches zero is erased, so the map holds
    // only clients with an open association.
    if (it != open.end() && --it->second <= 0) open.erase(it);
  }
  int Count(const netip::Addr& ip) {
    std::lock_guard lk(mu);
    auto it = open.find(ip);
    return it == open.end() ? 0 : it->second;
  }
};

// Built on first use and shared by all listeners, so an association made through one of them
// counts for every UDP listener in the process.
Registry& registry() {
  static Registry r;
  return r;
}

// A datagram the UDP relay hands to the engine: a view of the payload in
// its pooled receive buffer.
class SocksPacket final : public listener::ReceivedPacket {
 public:
  SocksPacket(net::packet::EnhancePacketConnPtr pc, net::AddrPtr from, buf::Buffer data,
              std::span<const std::uint8_t> payload)
      : ReceivedPacket(std::move(pc), std::move(from), std::move(data), payload) {}

  // Puts the SOCKS5 UDP header with the answer's source in front of the payload and sends both to
  // the client. A source without a numeric address is parsed from its text form.
  Task<net::IoResult> WriteBack(std::span<const std::uint8_t> b, net::AddrPtr addr) override {
    socks5::Addr source;
    if (addr) {
      if (auto ap = addr->AddrPort())
        source = socks5::AddrFromStdAddrPort(ap->Addr().Unmap(), ap->Port());
      else
        source = socks5::ParseAddr(addr->String());
    }
    auto framed = socks5::EncodeUDPPacket(source, b);
    if (!framed) co_return net::IoResult{0, framed.error()};
    // The caller counts its payload, not our framing.
    auto w = co_await pc_->WriteTo(*framed, from_);
    if (w.err) co_return net::IoResult{0, std::move(w.err)};
    co_return net::IoResult{b.size(), {}};
  }
};

}  // namespace

Result<listener::ListenerPtr> NewWithConfig(const http_listener::AuthServer& cfg, constant::TunnelPtr tunnel,
                                            inbound::Additions additions) {
  auto serve = [](net::ConnPtr c, constant::TunnelPtr t, listener_auth::StorePtr s, inbound::Additions a,
                  http_listener::HandshakePtr h) {
    // The null handler means that a connection starting with neither 4 nor 5 is closed.
    return HandleByFirstByte(std::move(c), std::move(t), std::move(s), std::move(a), nullptr, std::move(h));
  };
  return http_listener::NewListener(cfg, std::move(tunnel), std::move(additions), "DEFAULT-SOCKS", serve);
}

Result<listener::ListenerPtr> New(std::string_view address, constant::TunnelPtr tunnel) {
  http_listener::AuthServer cfg;
  cfg.Enable = true;
  cfg.Listen = std::string(address);
  cfg.AuthStore = listener_auth::Default();
  return socks_listener::NewWithConfig(cfg, std::move(tunnel), {});
}

// Peek leaves the version byte in the buffer, so the chosen handshake reads it again. From here on
// only bc may be used, since bytes already taken from conn may sit in its buffer.
Task<void> HandleByFirstByte(net::ConnPtr conn, constant::TunnelPtr tunnel, listener_auth::StorePtr store,
                             inbound::Additions additions, OtherHandler other, http_listener::HandshakePtr handshake) {
  auto bc = net::NewBufferedConn(conn);
  auto first = co_await bc->Peek(1);
  if (first.err || first.data.empty()) {
    (void)bc->Close();
    co_return;
  }
  switch (first.data[0]) {
    case 4:
      co_await HandleSocks4(bc, std::move(tunnel), std::move(store), std::move(additions), std::move(handshake));
      break;
    case 5:
      co_await HandleSocks5(bc, std::move(tunnel), std::move(store), std::move(additions), std::move(handshake));
      break;
    default:
      if (other)
        co_await other(bc, std::move(tunnel), std::move(store), std::move(additions), std::move(handshake));
      else
        (void)bc->Close();
  }
}

Task<void> HandleSocks4(net::ConnPtr conn, constant::TunnelPtr tunnel, listener_auth::StorePtr store,
                        inbound::Additions additions, http_listener::HandshakePtr handshake) {
  const auto au = store ? store->Authenticator() : nullptr;
  auto r = co_await socks4::ServerHandshake(*conn, au);
  if (!r) {
    (void)conn->Close();
    co_return;
  }
  // Reported before the tunnel takes over, because that call may last as long as the connection.
  if (handshake) handshake->Done();
  // additions is this call's own copy, so the user name stays with this connection.
  additions.push_back(inbound::WithInUser(r->user));
  // Made in a statement of its own, because it reads *conn, which the next line moves away.
  auto metadata = inbound::NewSocket(socks5::ParseAddr(r->address), *conn, constant::Type::Socks4, additions);
  co_await tunnel->HandleTCPConn(std::move(conn), std::move(metadata));
}

Task<void> HandleSocks5(net::ConnPtr conn, constant::TunnelPtr tunnel, listener_auth::StorePtr store,
                        inbound::Additions additions, http_listener::HandshakePtr handshake) {
  const auto au = store ? store->Authenticator() : nullptr;
  auto r = co_await socks5::ServerHandshake(*conn, au);
  if (!r) {
    (void)conn->Close();
    co_return;
  }
  if (handshake) handshake->Done();
  if (r->command == socks5::kCmdUDPAssociate) {
    // Computed once, so that Add and Remove are sure to use the same key.
    const auto key = registryKey(conn->RemoteAddr());
    registry().Add(key);
    // What the client sends here is thrown away. Only a failing read, as when the client closes,
    // ends the association.
    std::vector<std::uint8_t> sink(512);
    for (;;) {
      auto rd = co_await conn->Read(sink);
      if (rd.err) break;
    }
    registry().Remove(key);
    (void)conn->Close();
    co_return;
  }
  additions.push_back(inbound::WithInUser(r->user));
  auto metadata = inbound::NewSocket(r->target, *conn, constant::Type::Socks5, additions);
  co_await tunnel->HandleTCPConn(std::move(conn), std::move(metadata));
}

Result<UDPListenerPtr> NewUDP(std::string_view address, constant::TunnelPtr tunnel, inbound::Additions additions) {
  // Callers that bring no additions get the default inbound name and empty special rules.
  if (additions.empty()) additions = {inbound::WithInName("DEFAULT-SOCKS"), inbound::WithSpecialRules("")};
  const auto ex = io_pool().next();
  auto pc = inbound::ListenPacket(ex, "udp", address);
  if (!pc) return Fail(pc.error());
  const int one = 1;
  if (::setsockopt((*pc)->NativeHandle(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    log::Warnln("Failed to Reuse UDP Address: {}", Error::FromErrno(errno));
  auto serve = [tunnel = std::move(tunnel), additions = std::move(additions)](
                   const net::packet::EnhancePacketConnPtr& writer, net::packet::WaitReadResult r) {
    // Checked before decoding, so a sender without an association costs no parsing and gets no
    // answer.
    if (registry().Count(registryKey(r.addr)) == 0) return;
    auto decoded = socks5::DecodeUDPPacket(r.data.Bytes());
    if (decoded.err || decoded.target.empty()) return;
    // The packet holds the datagram, which the target and payload still
    // point into; both are made on this thread and dropped on the session's.
    auto packet = std::allocate_shared<SocksPacket>(pool::ObjectAllocator<SocksPacket>(), writer, r.addr,
                                                    std::move(r.data), decoded.payload);
    // Reads the packet before the next line gives it away.
    auto metadata = inbound::NewPacket(decoded.target, *packet, constant::Type::Socks5, additions);
    tunnel->HandleUDPPacket(std::move(packet), std::move(metadata));
  };
  return listener::ServeDatagrams(std::move(*pc), std::string(address), ex, std::move(serve), "socks udp receive");
}

// Normalises like registryKey, so a mapped IPv4 address finds its association too.
int Associations(const netip::Addr& ip) { return registry().Count(ip.Unmap().WithZone("")); }

}  // namespace drovane::socks_listener
