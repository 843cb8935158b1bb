/*
 * Connects through a SOCKS5 server, either as a stream to one target or as a UDP association. Both
 * paths pass the server connection through withTLS and then socksHandshake, and differ in the
 * command they send. A stream is handed back as soon as the handshake succeeds. For UDP, the
 * handshake's reply names a relay address, and SocksPacketConn frames datagrams to and from it
 * while a spawned task watches the control stream. User's Close and that task both close the same
 * control stream and socket.
 */
#include "adapter/outbound/socks5.h"

#include <cstring>
#include <utility>
#include <vector>

#include "adapter/outbound/proxy_tls.h"
#include "common/async/spawn.h"
#include "common/net/relay/context_conn.h"
#include "common/netip/hostport.h"
#include "constant/metadata.h"
#include "transport/internal/io.h"
#include "transport/socks5/socks5.h"

namespace drovane::outbound {

namespace {

namespace s5 = transport::socks5;

// Runs the client handshake with c tied to ctx: a context that ends first
// closes c, and the error is then the context's.
Task<Result<s5::Addr>> socksHandshake(const Context::Ptr& ctx, net::ConnPtr c, const s5::Addr& target,
                                      std::uint8_t command, const s5::User* user) {
  // Must come before the handshake, so that a context ending in mid-handshake can close c and wake
  // the pending read or write.
  auto done = net::SetupContextForConn(ctx, c);
  auto r = co_await s5::ClientHandshake(*c, target, command, user);
  Error err = r ? Error{} : r.error();
  // done gets err by pointer and may replace it, so err rather than r is tested below: a handshake
  // that finished can still fail here.
  done(&err);
  if (err) co_return Fail(err);
  co_return std::move(*r);
}

// One UDP association: datagrams with the SOCKS UDP header to and from the
// relay, beside the control stream that keeps the association alive.
class SocksPacketConn final : public net::PacketConn {
 public:
  SocksPacketConn(net::PacketConnPtr sock, net::AddrPtr relay, net::ConnPtr control)
      : sock_(std::move(sock)), relay_(std::move(relay)), control_(std::move(control)) {}

  Executor executor() const override { return sock_->executor(); }

  // The datagram is sent to relay_, whatever addr is; addr travels in the SOCKS header, where the
  // server reads the real destination. On failure the count is 0, never a partial one.
  Task<net::IoResult> WriteTo(std::span<const std::uint8_t> p, net::AddrPtr addr) override {
    auto packet = s5::EncodeUDPPacket(s5::ParseAddrToSocksAddr(addr), p);
    if (!packet) co_return net::IoResult{0, packet.error()};
    auto w = co_await sock_->WriteTo(*packet, relay_);
    if (w.err) co_return net::IoResult{0, std::move(w.err)};
    // The caller's payload, not the framed datagram.
    co_return net::IoResult{p.size(), {}};
  }

  // Receives the framed datagram straight into p, so p needs room for the SOCKS header as well as
  // the payload. A datagram from another source is skipped and the wait goes on, but one from the
  // relay that can't be decoded ends the call with an error.
  Task<net::PacketResult> ReadFrom(std::span<std::uint8_t> p) override {
    for (;;) {
      auto r = co_await sock_->ReadFrom(p);
      if (r.err) co_return net::PacketResult{0, nullptr, std::move(r.err)};
      // Only the relay may answer: anything else could be injected.
      if (!transport::SameSource(relay_, r.addr)) continue;
      const auto packet = s5::DecodeUDPPacket(p.first(r.n));
      if (packet.err) co_return net::PacketResult{0, nullptr, packet.err};
      // Taken before the move below, which overwrites the front of p where the header was.
      const auto from = s5::Addr(packet.target).UDPAddr();
      if (!from) co_return net::PacketResult{0, nullptr, Error::New("parse udp addr error")};
      const std::size_t n = packet.payload.size();
      // Source and destination can overlap, hence memmove: with a 10-byte IPv4 header, a 100-byte
      // datagram has its 90 payload bytes shifted from offset 10 to 0.
      std::memmove(p.data(), packet.payload.data(), n);
      co_return net::PacketResult{n, std::make_shared<netip::UDPAddr>(from->Addr(), from->Port()), {}};
    }
  }

  // Closing the control stream also ends the read loop started in ListenPacketContext, which then
  // closes both again. The caller gets the socket's status; the control stream's is dropped.
  Status Close() override {
    (void)control_->Close();
    return sock_->Close();
  }
  net::AddrPtr LocalAddr() const override { return sock_->LocalAddr(); }
  Status SetReadDeadline(net::Deadline t) override { return sock_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return sock_->SetWriteDeadline(t); }
  net::PacketConnPtr Upstream() const override { return sock_; }

 private:
  net::PacketConnPtr sock_;
  // Destination of the writes and the one source ReadFrom accepts.
  net::AddrPtr relay_;
  net::ConnPtr control_;
};

}  // namespace

// A null tls_config means plain TCP: withTLS tests the pointer, not option.TLS.
Socks5::Socks5(const Socks5Option& option, tls::ConfigPtr tls_config)
    : Base(ParamsOf(option.Basic, option.Name, netip::JoinHostPort(option.Server, static_cast<std::uint16_t>(option.Port)),
                    constant::AdapterType::Socks5, option.UDP)),
      option_(option),
      tls_(std::move(tls_config)) {
  SetDialer(NewDialer(option_.Basic, DialOptions()));
}

constant::ProxyInfo Socks5::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.Basic.DialerProxy;
  return info;
}

// Callers must go on with the returned connection, not the one they passed in: with TLS it is the
// encrypted layer over c.
Task<Result<net::ConnPtr>> Socks5::withTLS(Context::Ptr ctx, net::ConnPtr c) const {
  if (!tls_) co_return c;
  co_return co_await ServerTLSHandshake(std::move(ctx), std::move(c), *tls_, Addr());
}

Task<Result<net::ConnPtr>> Socks5::StreamConnContext(Context::Ptr ctx, net::ConnPtr c,
                                                     std::shared_ptr<constant::Metadata> metadata) {
  auto t = co_await withTLS(ctx, std::move(c));
  if (!t) co_return Fail(t.error());
  auto target = SerializesSocksAddr(*metadata);
  if (!target) co_return Fail(target.error());
  // Lives in this coroutine's frame, so the pointer given to the handshake stays valid across its
  // suspensions. With an empty user name a null pointer goes instead, and a configured password is
  // ignored.
  const s5::User user{option_.UserName, option_.Password};
  auto r = co_await socksHandshake(ctx, *t, s5::Addr(*target), s5::kCmdConnect,
                                   option_.UserName.empty() ? nullptr : &user);
  if (!r) co_return Fail(r.error());
  co_return std::move(*t);
}

Task<Result<constant::ConnPtr>> Socks5::DialContext(Context::Ptr ctx, std::shared_ptr<constant::Metadata> metadata) {
  co_return co_await DialStream(std::move(ctx), std::move(metadata), StepErrors::kUnchanged);
}

// Sets up in a fixed order: control connection, optional TLS, associate command, relay address,
// local socket. The metadata's destination is not part of the request, since WriteTo names one per
// datagram.
Task<Result<constant::PacketConnPtr>> Socks5::ListenPacketContext(Context::Ptr ctx,
                                                                  std::shared_ptr<constant::Metadata> metadata) {
  if (auto st = co_await ResolveUDP(ctx, metadata); !st) co_return Fail(st.error());
  auto raw = co_await Dialer()->DialContext(ctx, "tcp", Addr());
  if (!raw) co_return Fail(Errorf("{} connect error: {}", Addr(), raw.error()));
  net::ConnPtr control = *raw;
  // Captures control by reference, so it closes whichever layer is current: the raw connection up
  // to the TLS step, the result of withTLS after it.
  auto fail = [&](Error e) -> Result<constant::PacketConnPtr> {
    (void)control->Close();
    return Fail(std::move(e));
  };
  auto t = co_await withTLS(ctx, control);
  if (!t) co_return fail(t.error());
  control = *t;
  const s5::User user{option_.UserName, option_.Password};
  // The unspecified address with port 0 tells the server that the client's UDP endpoint isn't
  // known yet; the local socket is opened further down.
  auto bound = co_await socksHandshake(ctx, control, s5::AddrFromStdAddrPort(netip::Addr::IPv4Unspecified(), 0),
                                       s5::kCmdUDPAssociate, option_.UserName.empty() ? nullptr : &user);
  if (!bound) co_return fail(Errorf("client hanshake error: {}", bound.error()));
  auto relay = bound->UDPAddr();
  if (!relay) co_return fail(Error::New("invalid UDP bind address"));
  // A server may answer with an unspecified address, which can't be sent to, and mean its own
  // host.
  if (relay->Addr().IsUnspecified()) {
    // The server's own address, IPv4 first whatever the IP version says.
    auto server = co_await ResolveUDPAddr(ctx, "udp", Addr(), constant::DNSPrefer::IPv4Prefer);
    if (!server) co_return fail(server.error());
    // Only the address is replaced. If the server listens on port 1080 and replies with port
    // 40000, datagrams go to the server's address at port 40000.
    relay = netip::AddrPort(server->Addr(), relay->Port());
  }
  // Opened last, so the earlier failures have just the control stream to close.
  auto sock = co_await Dialer()->ListenPacket(ctx, "udp", "", *relay);
  if (!sock) co_return fail(sock.error());
  // Unmap turns an IPv4-mapped IPv6 address into plain IPv4 for the address kept as relay_.
  auto pc = std::make_shared<SocksPacketConn>(*sock, std::make_shared<netip::UDPAddr>(relay->Addr().Unmap(), relay->Port()),
                                              control);
  // The control stream carries nothing more; its end is the association's.
  spawn(
      control->executor(),
      [control, sock = *sock]() -> Task<void> {
        // Scratch space whose content is ignored; its size bounds one read, not how much the
        // server may send. The task holds its own references to control and sock, not to pc.
        std::vector<std::uint8_t> sink(256);
        for (;;) {
          auto r = co_await control->Read(sink);
          // End of stream and a local Close arrive here alike, as a read error.
          if (r.err) break;
        }
        (void)control->Close();
        (void)sock->Close();
      },
      "socks5 association control");
  // Needs this object to be owned by a shared_ptr, as NewSocks5 creates it.
  auto self = std::static_pointer_cast<Socks5>(shared_from_this());
  co_return NewPacketConn(std::move(pc), std::move(self));
}

Result<std::shared_ptr<Socks5>> NewSocks5(const Socks5Option& option) {
  // Stays null when TLS is off; a bad TLS setting returns its error before any Socks5 is built.
  tls::ConfigPtr cfg;
  if (option.TLS) {
    auto c = ServerTLSConfig(option.TLSOpts, option.Server);
    if (!c) return Fail(c.error());
    cfg = std::move(*c);
  }
  return std::make_shared<Socks5>(option, std::move(cfg));
}

}  // namespace drovane::outbound
