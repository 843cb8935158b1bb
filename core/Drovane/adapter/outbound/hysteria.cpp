/*
 * Builds a Hysteria adapter from its options and runs TCP and UDP dials through the one client it
 * owns. NewHysteria turns the options into TLS, QUIC and client settings, then fills settings_ and
 * client_; the dial methods use client_ unchecked, so an adapter made by the constructor alone
 * cannot dial. Each dial hands the client a packet dialer that joins the adapter's own dialer to
 * the caller's context, and wraps what comes back as a kernel connection.
 */
#include "adapter/outbound/hysteria.h"

#include <algorithm>

#include "adapter/outbound/tls_options.h"
#include "common/async/io_pool.h"
#include "common/net/packet/packet.h"
#include "common/netip/hostport.h"
#include "constant/metadata.h"
#include "common/structure/fields.h"
#include "common/utils/bandwidth.h"
#include "common/utils/base64.h"
#include "component/tls/config.h"
#include "transport/hysteria/congestion/brutal.h"
#include "transport/tuic/common/quic.h"

namespace drovane::outbound {

namespace hy = transport::hysteria;

// Ties members to their configuration keys. Some keys differ from the member's name, such as
// auth-str for AuthString and recv-window-conn for ReceiveWindowConn, so a member can be renamed
// freely while a changed key breaks existing configurations.
STRUCTURE_FIELDS(HysteriaOption,
  STRUCTURE_EMBED(Basic),
  STRUCTURE_FIELD(Name, R"(proxy:"name")"),
  STRUCTURE_FIELD(Server, R"(proxy:"server")"),
  STRUCTURE_FIELD(Port, R"(proxy:"port,omitempty")"),
  STRUCTURE_FIELD(Ports, R"(proxy:"ports,omitempty")"),
  STRUCTURE_FIELD(Protocol, R"(proxy:"protocol,omitempty")"),
  STRUCTURE_FIELD(ObfsProtocol, R"(proxy:"obfs-protocol,omitempty")"),
  STRUCTURE_FIELD(Up, R"(proxy:"up")"),
  STRUCTURE_FIELD(UpSpeed, R"(proxy:"up-speed,omitempty")"),
  STRUCTURE_FIELD(Down, R"(proxy:"down")"),
  STRUCTURE_FIELD(DownSpeed, R"(proxy:"down-speed,omitempty")"),
  STRUCTURE_FIELD(Auth, R"(proxy:"auth,omitempty")"),
  STRUCTURE_FIELD(AuthString, R"(proxy:"auth-str,omitempty")"),
  STRUCTURE_FIELD(Obfs, R"(proxy:"obfs,omitempty")"),
  STRUCTURE_FIELD(SNI, R"(proxy:"sni,omitempty")"),
  STRUCTURE_FIELD(ECHOpts, R"(proxy:"ech-opts,omitempty")"),
  STRUCTURE_EMBED(Cert),
  STRUCTURE_FIELD(ALPN, R"(proxy:"alpn,omitempty")"),
  STRUCTURE_FIELD(ReceiveWindowConn, R"(proxy:"recv-window-conn,omitempty")"),
  STRUCTURE_FIELD(ReceiveWindow, R"(proxy:"recv-window,omitempty")"),
  STRUCTURE_FIELD(DisableMTUDiscovery, R"(proxy:"disable-mtu-discovery,omitempty")"),
  STRUCTURE_FIELD(FastOpen, R"(proxy:"fast-open,omitempty")"),
  STRUCTURE_FIELD(HopInterval, R"(proxy:"hop-interval,omitempty")"))

namespace {

// Used where the matching option is 0. A stream starts at 1.5 MiB and may grow to 15 MiB; the
// connection starts near 6.4 MiB and may grow to 64 MiB.
inline constexpr std::uint64_t kDefaultStreamWindow = 1'572'864, kDefaultMaxStreamWindow = 15'728'640;
inline constexpr std::uint64_t kDefaultConnWindow = 6'710'886, kDefaultMaxConnWindow = 67'108'864;

// The client's packet dialer, bound to the adapter's dialer and the
// caller's context.
class hyDialerWithContext final : public hy::utils::PacketDialer {
 public:
  // Shares ownership of the dialer and the context, because the object may be used after the dial
  // that created it has returned. Both must be non-null: they are dereferenced unchecked.
  hyDialerWithContext(std::shared_ptr<constant::Dialer> d, Context::Ptr ctx, constant::DNSPrefer prefer)
      : d_(std::move(d)), ctx_(std::move(ctx)), prefer_(prefer) {}
  // Not ctx_: whatever the client ties to this context must not end when the request that happened
  // to dial first does.
  Context::Ptr Ctx() override { return Context::Background(); }
  // The context is chosen anew on each call, so a socket opened while the request still runs can
  // be cancelled with it, and only later ones fall back to the background context.
  Task<Result<net::PacketConnPtr>> ListenPacket(netip::AddrPort remote) override {
    // Hops open sockets long after the request that made the connection
    // has ended; its finished context must not refuse them.
    Context::Ptr ctx = ctx_->Done() ? Context::Background() : ctx_;
    co_return co_await d_->ListenPacket(std::move(ctx), "udp", "", remote);
  }
  // Lookups stay on the caller's context, without the fallback that ListenPacket has.
  Task<Result<netip::AddrPort>> RemoteAddr(std::string hostport) override {
    co_return co_await ResolveUDPAddr(ctx_, "udp", std::move(hostport), prefer_);
  }

 private:
  std::shared_ptr<constant::Dialer> d_;
  Context::Ptr ctx_;
  constant::DNSPrefer prefer_;
};

// The client's UDP session as a kernel packet connection.
class hyPacketConn final : public net::PacketConn {
 public:
  explicit hyPacketConn(hy::core::UDPConnPtr c) : c_(std::move(c)) {}
  Executor executor() const override { return c_->executor(); }
  // One call consumes one whole message. What does not fit in p is dropped with m: a 1,400-byte
  // message read into 1,200 bytes returns 1,200, and the next call starts at the next message.
  Task<net::PacketResult> ReadFrom(std::span<std::uint8_t> p) override {
    auto m = co_await c_->ReadFrom();
    if (m.err) co_return net::PacketResult{0, nullptr, m.err};
    const std::size_t n = std::min(p.size(), m.data.size());
    std::copy_n(m.data.begin(), n, p.begin());
    // The session gives the sender as text. If that is not an IP and port, the bytes are already
    // in p and their count is returned, but with an error and a null address.
    auto ap = netip::AddrPort::Parse(m.addr);
    if (!ap) co_return net::PacketResult{n, nullptr, ap.error()};
    co_return net::PacketResult{n, std::make_shared<const netip::UDPAddr>(*ap), {}};
  }
  // Needs an address that yields an IP and port; a null one or any other kind fails before
  // anything is sent. The session reports only a status, so success counts as all of p written.
  Task<net::IoResult> WriteTo(std::span<const std::uint8_t> p, net::AddrPtr addr) override {
    auto ap = addr ? addr->AddrPort() : std::nullopt;
    if (!ap) co_return net::IoResult{0, Error::New("invalid address")};
    auto s = co_await c_->WriteTo(p, ap->String());
    if (!s) co_return net::IoResult{0, s.error()};
    co_return net::IoResult{p.size(), {}};
  }
  Status Close() override { return c_->Close(); }
  net::AddrPtr LocalAddr() const override { return c_->LocalAddr(); }
  Status SetReadDeadline(net::Deadline) override { return {}; }
  Status SetWriteDeadline(net::Deadline) override { return {}; }

 private:
  hy::core::UDPConnPtr c_;
};

}  // namespace

// Keeps the class private to this file while letting the Hysteria2 adapter share the same dialer
// and its context rules.
hy::utils::PacketDialerPtr NewHysteriaPacketDialer(std::shared_ptr<constant::Dialer> d, Context::Ptr ctx,
                                                  constant::DNSPrefer prefer) {
  return std::make_shared<hyDialerWithContext>(std::move(d), std::move(ctx), prefer);
}

// A rate of 0 from the parser counts as unreadable, so a text that means zero is refused as well.
// The upload text is checked first and decides the error when both are bad.
Result<std::pair<std::uint64_t, std::uint64_t>> HysteriaOption::Speed() const {
  std::uint64_t up = utils::StringToBps(Up);
  if (up == 0) return Fail(Errorf("invaild upload speed: {}", Up));
  std::uint64_t down = utils::StringToBps(Down);
  if (down == 0) return Fail(Errorf("invaild download speed: {}", Down));
  // One Mbit/s is 1,000,000 / 8 = 125,000 bytes per second, so 100 gives 12,500,000. The cast
  // comes before the multiplication because 20,000 * 125,000 would already overflow a 32-bit int.
  if (UpSpeed != 0) up = static_cast<std::uint64_t>(UpSpeed) * 125'000;
  if (DownSpeed != 0) down = static_cast<std::uint64_t>(DownSpeed) * 125'000;
  return std::pair{up, down};
}

// The lambda reads the option argument, not option_, since Base is initialized before any member.
// The dialer is set in the body, once Base exists to supply DialOptions().
Hysteria::Hysteria(const HysteriaOption& option)
    : Base([&] {
        auto p = ParamsOf(option.Basic, option.Name,
                          netip::JoinHostPort(option.Server, static_cast<std::uint16_t>(option.Port)),
                          constant::AdapterType::Hysteria, true);
        p.TFO = option.FastOpen;
        p.MPTCP = false;
        return p;
      }()),
      option_(option) {
  SetDialer(NewDialer(option.Basic, DialOptions()));
}

hy::utils::PacketDialerPtr Hysteria::packetDialer(Context::Ptr ctx) {
  return NewHysteriaPacketDialer(Dialer(), std::move(ctx), Prefer());
}

// A host name goes to the client as it stands, with no lookup here; the destination IP is used
// only when there is no name.
Task<Result<constant::ConnPtr>> Hysteria::DialContext(Context::Ptr ctx, std::shared_ptr<constant::Metadata> metadata) {
  std::string host = metadata->Host.empty() ? metadata->DstIP.String() : metadata->Host;
  auto d = packetDialer(ctx);
  auto c = co_await client_->DialTCP(std::move(host), metadata->DstPort, std::move(d));
  if (!c) co_return Fail(c.error());
  co_return NewConn(std::move(*c), *this);
}

// The destination is resolved before the session is opened, so a failed lookup leaves nothing to
// close.
Task<Result<constant::PacketConnPtr>> Hysteria::ListenPacketContext(Context::Ptr ctx,
                                                                    std::shared_ptr<constant::Metadata> metadata) {
  if (auto st = co_await ResolveUDP(ctx, metadata); !st) co_return Fail(st.error());
  auto d = packetDialer(ctx);
  auto u = co_await client_->DialUDP(std::move(d));
  if (!u) co_return Fail(u.error());
  auto pc = std::make_shared<hyPacketConn>(std::move(*u));
  // The packet connection gets a shared pointer to the adapter. shared_from_this needs an adapter
  // already held by a shared_ptr, as NewHysteria makes it; on a stack object it would throw.
  auto self = std::static_pointer_cast<Hysteria>(shared_from_this());
  co_return NewPacketConn(std::move(pc), std::move(self));
}

constant::ProxyInfo Hysteria::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.Basic.DialerProxy;
  return info;
}

// An adapter that never got a client closes successfully.
Status Hysteria::Close() {
  if (client_) return client_->Close();
  return {};
}

// The first failing step decides the error, and the client is created last, so a refused
// configuration leaves none behind. The option is taken by value because a default is written into
// it below.
Result<std::shared_ptr<Hysteria>> NewHysteria(HysteriaOption option) {
  const std::string addr = netip::JoinHostPort(option.Server, static_cast<std::uint16_t>(option.Port));

  // The server's own name stands in for a missing SNI.
  auto built = QuicTLSSettings(option.Cert, option.SNI.empty() ? option.Server : option.SNI, option.ALPN, {"hysteria"});
  if (!built) return Fail(built.error());
  tls::ConfigPtr tlsConfig = *built;

  auto ech = Parse(option.ECHOpts);
  if (!ech) return Fail(ech.error());
  // Our QUIC handshake has no Encrypted Client Hello.
  if (*ech) return Fail(Error::New("ECH over QUIC is not available in this build"));

  transport::tuic::common::QuicConfig quic;
  // A configured size sets both the start and the limit, so that window does not grow.
  // ReceiveWindowConn governs each stream and ReceiveWindow the whole connection.
  quic.initial_stream_window = quic.max_stream_window = static_cast<std::uint64_t>(option.ReceiveWindowConn);
  quic.initial_connection_window = quic.max_connection_window = static_cast<std::uint64_t>(option.ReceiveWindow);
  quic.keep_alive_period = 10'000 * platform::quic::kMillisecond;
  quic.disable_mtu_discovery = option.DisableMTUDiscovery;
  quic.enable_datagrams = true;
  // The two zero checks are independent: with only ReceiveWindow set, the connection window is
  // fixed while streams keep the growing defaults.
  if (option.ReceiveWindowConn == 0) {
    quic.initial_stream_window = kDefaultStreamWindow;
    quic.max_stream_window = kDefaultMaxStreamWindow;
  }
  if (option.ReceiveWindow == 0) {
    quic.initial_connection_window = kDefaultConnWindow;
    quic.max_connection_window = kDefaultMaxConnWindow;
  }

  // ObfsProtocol wins over Protocol when both are set.
  std::string protocol = !option.ObfsProtocol.empty() ? option.ObfsProtocol : option.Protocol;
  if (protocol.empty()) protocol = "udp";
  // Written back into the option so that the adapter's stored copy and the client's settings agree
  // on 10 seconds.
  if (option.HopInterval == 0) option.HopInterval = 10;

  // Auth wins over AuthString, whose bytes are used undecoded. Bad Base64 in Auth ends
  // construction rather than falling back to AuthString.
  std::vector<std::uint8_t> auth;
  if (!option.Auth.empty()) {
    auto decoded = utils::Base64DecodeBytes(option.Auth, utils::Base64Reading{.form = utils::kBase64Std});
    if (!decoded) return Fail(decoded.error());
    auth = std::move(*decoded);
  } else {
    auth.assign(option.AuthString.begin(), option.AuthString.end());
  }
  hy::obfs::ObfuscatorPtr obfuscator;
  if (!option.Obfs.empty())
    obfuscator = std::make_shared<hy::obfs::XPlusObfuscator>(std::vector<std::uint8_t>(option.Obfs.begin(), option.Obfs.end()));

  auto speed = option.Speed();
  if (!speed) return Fail(speed.error());

  auto cfg = transport::tuic::common::ClientConfigFor(tlsConfig, quic);
  if (!cfg) return Fail(cfg.error());

  hy::core::ClientSettings s;
  s.serverAddr = addr;
  s.serverPorts = option.Ports;
  s.protocol = protocol;
  s.sendBPS = speed->first;
  s.recvBPS = speed->second;
  s.auth = std::move(auth);
  // The rate is a parameter, not a capture: the client supplies it when it asks for a sender.
  s.congestionFactory = [](std::uint64_t bps) -> std::unique_ptr<platform::quic::CongestionControl> {
    return hy::congestion::NewBrutalSender(bps);
  };
  s.obfuscator = std::move(obfuscator);
  s.quicConfig = std::move(*cfg);
  s.hopInterval = std::chrono::seconds(option.HopInterval);
  s.fastOpen = option.FastOpen;

  auto h = std::make_shared<Hysteria>(option);
  // The copy must come before the move below, or Settings() would show a moved-from object.
  h->settings_ = s;
  h->client_ = std::make_shared<hy::core::Client>(io_pool().next(), std::move(s));
  return h;
}

}  // namespace drovane::outbound
