/*
 * Opens the packet connection a protocol name asks for and dials QUIC over it. QUICDial resolves
 * the server, gets the connection from quicPacketConn, lets the caller wrap it and then picks a
 * path: the common one for a connection with a native handle on the current executor, otherwise
 * ServerPath, which works through ReadFrom and WriteTo. Until a path holds the packet connection,
 * a failure has to close it here. Port hopping starts last, after the dial has succeeded.
 */
#include "transport/hysteria/transport/client.h"

#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/net/addr.h"
#include "transport/hysteria/conns/udp/hop.h"
#include "transport/hysteria/conns/udp/obfs.h"
#include "transport/hysteria/conns/wechat/obfs.h"
#include "transport/tuic/common/quic.h"

namespace drovane::transport::hysteria::transport {

namespace {

// A path over a packet connection that speaks to one server only: every
// datagram read is the server's (a hopping connection reports a
// pseudo-address), every datagram goes to it. The QUIC connection lives on
// the dialling executor; a packet connection of another one (a chain
// through another proxy) is used on its own.
class ServerPath final : public quic::DatagramPath {
 public:
  ServerPath(Executor ex, net::PacketConnPtr pc, quic::PeerAddress server, net::AddrPtr to)
      : ex_(std::move(ex)), pc_(std::move(pc)), server_(server), to_(std::move(to)) {}
  Executor executor() const override { return ex_; }
  Task<std::size_t> Receive(std::span<quic::InDatagram> batch) override {
    // Fills at most one datagram, batch[0], however large the batch is. The result is 0 when the
    // path is closed, the batch is empty or the read timed out; other errors without data, and
    // empty datagrams, lead to another read.
    for (;;) {
      if (closed_ || batch.empty()) co_return 0;
      auto r = co_await read(std::span<std::uint8_t>(batch[0].data, batch[0].cap));
      if (r.err && r.n == 0) {
        if (r.err.is(kClosed) || closed_) co_return 0;
        // A refused send (ICMP) shows on the next read; the path stays.
        if (!r.err.is(kTimeout)) continue;
        co_return 0;
      }
      if (r.n == 0) continue;
      batch[0].len = r.n;
      batch[0].from = server_;
      co_return 1;
    }
  }
  Task<void> Send(std::span<const quic::OutDatagram> batch) override {
    for (const auto& d : batch) {
      // Checked for each datagram, because Close may run while the previous write is suspended.
      // The outcome of a write is not reported: QUIC recovers from lost datagrams itself.
      if (closed_) co_return;
      co_await write(std::span<const std::uint8_t>(d.data, d.len));
    }
  }
  void Close() override {
    if (closed_) return;
    // Set before the connection is closed, so a pending read that wakes with some other error
    // still sees the flag and ends instead of trying again.
    closed_ = true;
    (void)pc_->Close();
  }
  bool IsClosed() const override { return closed_; }
  quic::PeerAddress LocalAddress() const override {
    auto ep = net::UdpEndpointFromAddr(pc_->LocalAddr());
    quic::PeerAddress a;
    // Without a UDP endpoint to copy, the caller gets a default-constructed address.
    if (!ep) return a;
    std::memcpy(&a.ss, ep->data(), ep->size());
    a.len = static_cast<socklen_t>(ep->size());
    return a;
  }

 private:
  Task<net::PacketResult> read(std::span<std::uint8_t> p) {
    if (pc_->executor() == ex_) co_return co_await pc_->ReadFrom(p);
    // The task does not run until it is spawned on the packet connection's own executor; this
    // coroutine then resumes on its own one with the result. The buffer stays valid meanwhile,
    // since the caller is suspended on this read.
    Task<net::PacketResult> t = pc_->ReadFrom(p);
    auto r = co_await boost::asio::co_spawn(pc_->executor(), std::move(t),
                                            boost::asio::as_tuple(boost::asio::use_awaitable_t<Executor>{}));
    // as_tuple delivers an exception as a value. Turning it into kClosed makes Receive finish
    // rather than loop on it.
    if (std::get<0>(r)) co_return net::PacketResult{0, nullptr, kClosed};
    co_return std::move(std::get<1>(r));
  }
  Task<void> write(std::span<const std::uint8_t> p) {
    if (pc_->executor() == ex_) {
      co_await pc_->WriteTo(p, to_);
      co_return;
    }
    Task<net::IoResult> t = pc_->WriteTo(p, to_);
    // The resulting tuple is ignored, so an exception thrown by the write costs one datagram and
    // does not reach Send.
    co_await boost::asio::co_spawn(pc_->executor(), std::move(t),
                                   boost::asio::as_tuple(boost::asio::use_awaitable_t<Executor>{}));
  }

  Executor ex_;
  net::PacketConnPtr pc_;
  quic::PeerAddress server_;
  net::AddrPtr to_;
  bool closed_ = false;
};

}  // namespace

Task<Result<net::PacketConnPtr>> ClientTransport::quicPacketConn(const std::string& protocol,
                                                                 const std::string& server, netip::AddrPort resolved,
                                                                 const std::string& serverPorts,
                                                                 obfs::ObfuscatorPtr obfs,
                                                                 std::chrono::steady_clock::duration hopInterval,
                                                                 utils::PacketDialerPtr dialer) {
  (void)server;
  if (protocol.empty() || protocol == "udp") {
    // A port list selects hopping, and this is the one branch that uses serverPorts and
    // hopInterval; the wechat-video branch ignores both.
    if (!serverPorts.empty()) {
      // Built from the resolved address, so hopping resolves nothing again.
      auto hop = co_await conns::NewObfsUDPHopClientPacketConn(resolved.String(), serverPorts, hopInterval,
                                                               std::move(obfs), dialer);
      if (!hop) co_return Fail(hop.error());
      co_return net::PacketConnPtr(*hop);
    }
    auto pc = co_await dialer->ListenPacket(resolved);
    if (!pc) co_return pc;
    if (obfs) co_return net::PacketConnPtr(std::make_shared<conns::ObfsUDPConn>(*pc, std::move(obfs)));
    co_return pc;
  }
  if (protocol == "wechat-video") {
    auto pc = co_await dialer->ListenPacket(resolved);
    if (!pc) co_return pc;
    if (!obfs) obfs = std::make_shared<obfs::DummyObfuscator>();
    co_return net::PacketConnPtr(conns::NewObfsWeChatUDPConn(*pc, std::move(obfs)));
  }
  if (protocol == "faketcp") co_return Fail(Error::New("faketcp is not supported on this platform"));
  co_return Fail(Errorf("unsupported protocol: {}", protocol));
}

Task<Result<quic::ConnPtr>> ClientTransport::QUICDial(std::string protocol, std::string server,
                                                      std::string serverPorts, quic::ConnectionConfig cfg,
                                                      obfs::ObfuscatorPtr obfs,
                                                      std::chrono::steady_clock::duration hopInterval,
                                                      utils::PacketDialerPtr dialer, PacketWrap wrap) {
  // Resolved once: the same address serves to open the packet connection, to build the hopping
  // targets and as the QUIC peer.
  auto resolved = co_await dialer->RemoteAddr(server);
  if (!resolved) co_return Fail(resolved.error());
  auto pc = co_await quicPacketConn(protocol, server, *resolved, serverPorts, std::move(obfs), hopInterval, dialer);
  if (!pc) co_return Fail(pc.error());
  // Taken before wrap, which may return another type and hide the hopping connection. For the
  // other kinds the cast gives null, and startHopping is skipped at the end.
  auto hopping = std::dynamic_pointer_cast<conns::ObfsUDPHopClientPacketConn>(*pc);
  if (wrap) *pc = wrap(std::move(*pc));
  const netip::AddrPort to = *resolved;
  // Unmap turns an IPv4 address written in its IPv6-mapped form back into plain IPv4, so the peer
  // is parsed as IPv4.
  auto peer = quic::PeerAddress::Parse(to.Addr().Unmap().String(), to.Port());
  if (!peer) {
    (void)(*pc)->Close();
    co_return Fail(Errorf("unusable address {}", to.String()));
  }
  quic::DatagramPathPtr path;
  const Executor ex = co_await boost::asio::this_coro::executor;
  // Both conditions are needed for the direct path. A connection without a native handle, or one
  // living on another executor, gets ServerPath, which calls the connection's own methods and
  // switches executors where needed.
  if ((*pc)->NativeHandle() >= 0 && (*pc)->executor() == ex) {
    path = tuic::common::PathOf(*pc);
  } else {
    auto udp_to = std::make_shared<const netip::UDPAddr>(to);
    path = std::make_shared<ServerPath>(ex, *pc, *peer, udp_to);
  }
  // The path belongs to the connection from here: a failed dial closes it.
  const quic::PeerAddress server_peer = *peer;
  auto conn = co_await quic::Dial(path, server_peer, std::move(cfg));
  if (!conn) co_return Fail(tuic::common::FromQuic(conn.error()));
  // Hopping moves the client: only once the handshake is done (a server
  // keeps answering the address it began with until then).
  if (hopping) hopping->startHopping();
  co_return *conn;
}

}  // namespace drovane::transport::hysteria::transport
