/*
 * Builds a Hysteria2 adapter from its options and runs TCP and UDP dials through the one client it
 * owns. NewHysteria2 checks the options in a fixed order, turns them into a client configuration
 * and only then creates the adapter and its client, which the dial methods use unchecked. Each
 * dial passes a fresh packet dialer, shared in kind with the Hysteria adapter, and wraps the
 * resulting stream or UDP session for the kernel.
 */
#include "adapter/outbound/hysteria2.h"

#include <algorithm>

#include "adapter/outbound/hysteria.h"
#include "adapter/outbound/tls_options.h"
#include "common/async/io_pool.h"
#include "common/netip/hostport.h"
#include "common/structure/fields.h"
#include "common/utils/bandwidth.h"
#include "common/utils/ranges.h"
#include "component/tls/config.h"
#include "constant/metadata.h"
#include "transport/hysteria/congestion/brutal.h"
#include "transport/hysteria2/salamander.h"
#include "transport/tuic/common/congestion.h"
#include "transport/tuic/common/quic.h"

namespace drovane::outbound {

namespace hy = transport::hysteria;
namespace hy2 = transport::hysteria2;

STRUCTURE_FIELDS(Hysteria2RealmOption, STRUCTURE_FIELD(Enable, R"(proxy:"enable,omitempty")"))

STRUCTURE_FIELDS(Hysteria2Option,
  STRUCTURE_EMBED(Basic),
  STRUCTURE_FIELD(Name, R"(proxy:"name")"),
  STRUCTURE_FIELD(Server, R"(proxy:"server")"),
  STRUCTURE_FIELD(Port, R"(proxy:"port,omitempty")"),
  STRUCTURE_FIELD(Ports, R"(proxy:"ports,omitempty")"),
  STRUCTURE_FIELD(HopInterval, R"(proxy:"hop-interval,omitempty")"),
  STRUCTURE_FIELD(Up, R"(proxy:"up,omitempty")"),
  STRUCTURE_FIELD(Down, R"(proxy:"down,omitempty")"),
  STRUCTURE_FIELD(Password, R"(proxy:"password,omitempty")"),
  STRUCTURE_FIELD(Obfs, R"(proxy:"obfs,omitempty")"),
  STRUCTURE_FIELD(ObfsPassword, R"(proxy:"obfs-password,omitempty")"),
  STRUCTURE_FIELD(ObfsMinPacketSize, R"(proxy:"obfs-min-packet-size,omitempty")"),
  STRUCTURE_FIELD(ObfsMaxPacketSize, R"(proxy:"obfs-max-packet-size,omitempty")"),
  STRUCTURE_FIELD(SNI, R"(proxy:"sni,omitempty")"),
  STRUCTURE_FIELD(ECHOpts, R"(proxy:"ech-opts,omitempty")"),
  STRUCTURE_EMBED(Cert),
  STRUCTURE_FIELD(ALPN, R"(proxy:"alpn,omitempty")"),
  STRUCTURE_FIELD(CWND, R"(proxy:"cwnd,omitempty")"),
  STRUCTURE_FIELD(BBRProfile, R"(proxy:"bbr-profile,omitempty")"),
  STRUCTURE_FIELD(UdpMTU, R"(proxy:"udp-mtu,omitempty")"),
  STRUCTURE_FIELD(RealmOpts, R"(proxy:"realm-opts,omitempty")"),
  STRUCTURE_FIELD(InitialStreamReceiveWindow, R"(proxy:"initial-stream-receive-window,omitempty")"),
  STRUCTURE_FIELD(MaxStreamReceiveWindow, R"(proxy:"max-stream-receive-window,omitempty")"),
  STRUCTURE_FIELD(InitialConnectionReceiveWindow, R"(proxy:"initial-connection-receive-window,omitempty")"),
  STRUCTURE_FIELD(MaxConnectionReceiveWindow, R"(proxy:"max-connection-receive-window,omitempty")"))

namespace {

// Presents a Hysteria2 UDP session as a kernel packet connection, converting between the session's
// text addresses and IP and port values. The session must be non-null, since no method checks it.
class hy2PacketConn final : public net::PacketConn {
 public:
  explicit hy2PacketConn(hy2::UDPConnPtr c) : c_(std::move(c)) {}
  Executor executor() const override { return c_->executor(); }
  Task<net::PacketResult> ReadFrom(std::span<std::uint8_t> p) override {
    auto m = co_await c_->ReadFrom();
    if (m.err) co_return net::PacketResult{0, nullptr, m.err};
    // A message longer than p is cut to p's size and its tail is lost with m; the next read starts
    // at the next message.
    const std::size_t n = std::min(p.size(), m.data.size());
    std::copy_n(m.data.begin(), n, p.begin());
    auto ap = netip::AddrPort::Parse(m.addr);
    // The payload is already copied by now, so an unparsable sender returns the byte count
    // together with an error and a null address.
    if (!ap) co_return net::PacketResult{n, nullptr, ap.error()};
    co_return net::PacketResult{n, std::make_shared<const netip::UDPAddr>(*ap), {}};
  }
  Task<net::IoResult> WriteTo(std::span<const std::uint8_t> p, net::AddrPtr addr) override {
    // A null address and one without an IP and port end alike, in "invalid address", before the
    // session is touched.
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
  hy2::UDPConnPtr c_;
};

// Any colon is taken as the mark of an IPv6 address: "::1" with 443 gives "[::1]:443", a plain
// name gives "name:443". The server must therefore come without brackets or a port of its own.
std::string serverAddr(const std::string& server, int port) {
  if (server.find(':') != std::string::npos) return "[" + server + "]:" + std::to_string(port);
  return server + ":" + std::to_string(port);
}

}  // namespace

// Base is initialized before option_, so the lambda works from the argument. client_ stays null
// until NewHysteria2 fills it.
Hysteria2::Hysteria2(const Hysteria2Option& option)
    : Base([&] {
        auto p = ParamsOf(option.Basic, option.Name, serverAddr(option.Server, option.Port),
                          constant::AdapterType::Hysteria2, true);
        p.TFO = false;
        p.MPTCP = false;
        return p;
      }()),
      option_(option) {
  SetDialer(NewDialer(option.Basic, DialOptions()));
}

Task<Result<constant::ConnPtr>> Hysteria2::DialContext(Context::Ptr ctx, std::shared_ptr<constant::Metadata> metadata) {
  std::string host = metadata->Host.empty() ? metadata->DstIP.String() : metadata->Host;
  auto d = NewHysteriaPacketDialer(Dialer(), ctx, Prefer());
  // This client takes host and port as one string, where the Hysteria client takes them apart.
  auto c = co_await client_->DialTCP(netip::JoinHostPort(host, metadata->DstPort), std::move(d));
  if (!c) co_return Fail(c.error());
  co_return NewConn(std::move(*c), *this);
}

Task<Result<constant::PacketConnPtr>> Hysteria2::ListenPacketContext(Context::Ptr ctx,
                                                                     std::shared_ptr<constant::Metadata> metadata) {
  if (auto st = co_await ResolveUDP(ctx, metadata); !st) co_return Fail(st.error());
  auto d = NewHysteriaPacketDialer(Dialer(), ctx, Prefer());
  auto u = co_await client_->ListenUDP(std::move(d));
  if (!u) co_return Fail(u.error());
  // A successful call may still carry a null session; it is stopped here because hy2PacketConn
  // would dereference it.
  if (!*u) co_return Fail(Error::New("packetConn is nil"));
  auto pc = std::make_shared<hy2PacketConn>(std::move(*u));
  // Requires that a shared_ptr already owns the adapter, which NewHysteria2 ensures; the packet
  // connection is given a share in it.
  auto self = std::static_pointer_cast<Hysteria2>(shared_from_this());
  co_return NewPacketConn(std::move(pc), std::move(self));
}

constant::ProxyInfo Hysteria2::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.Basic.DialerProxy;
  return info;
}

Status Hysteria2::Close() {
  if (client_) return client_->CloseWithError("proxy removed");
  return {};
}

Result<std::shared_ptr<Hysteria2>> NewHysteria2(Hysteria2Option option) {
  // Obfuscation: the password is checked before the type.
  hy::obfs::ObfuscatorPtr obfs;
  std::optional<hy2::GeckoSizes> gecko;
  // Without an Obfs type the password and packet sizes are not looked at. Type names are
  // case-sensitive, so "Salamander" is unknown.
  if (!option.Obfs.empty()) {
    if (option.ObfsPassword.empty()) return Fail(Error::New("missing obfs password"));
    if (option.Obfs != "salamander" && option.Obfs != "gecko") return Fail(Errorf("unknown obfs type: {}", option.Obfs));
    if (option.Obfs == "gecko") {
      auto sizes = hy2::NewGeckoSizes(option.ObfsMinPacketSize, option.ObfsMaxPacketSize);
      if (!sizes) return Fail(sizes.error());
      gecko = *sizes;
    }
    // Gecko runs inside Salamander with the same password.
    auto s = hy2::SalamanderObfuscator::New(option.ObfsPassword);
    if (!s) return Fail(s.error());
    obfs = *s;
  }

  auto built = QuicTLSSettings(option.Cert, option.SNI.empty() ? option.Server : option.SNI, option.ALPN, {"h3"});
  if (!built) return Fail(built.error());
  tls::ConfigPtr tlsConfig = *built;
  auto ech = Parse(option.ECHOpts);
  if (!ech) return Fail(ech.error());
  if (*ech) return Fail(Error::New("ECH over QUIC is not available in this build"));

  // An unset MTU takes the transport's default.
  const std::size_t mtu = option.UdpMTU == 0 ? hy2::kDefaultUDPMTU : static_cast<std::size_t>(option.UdpMTU);
  transport::tuic::common::QuicConfig quic;
  // Each of the four windows falls back alone, to 8 MiB for a stream and 20 MiB for the
  // connection, so setting an initial size does not move its maximum.
  quic.initial_stream_window = option.InitialStreamReceiveWindow ? option.InitialStreamReceiveWindow : 8'388'608;
  quic.max_stream_window = option.MaxStreamReceiveWindow ? option.MaxStreamReceiveWindow : 8'388'608;
  quic.initial_connection_window = option.InitialConnectionReceiveWindow ? option.InitialConnectionReceiveWindow : 20'971'520;
  quic.max_connection_window = option.MaxConnectionReceiveWindow ? option.MaxConnectionReceiveWindow : 20'971'520;
  // The keep-alive must stay below the idle timeout: at 10 against 30 seconds, a quiet connection
  // sends several before it would expire.
  quic.max_idle_timeout = 30'000 * platform::quic::kMillisecond;
  quic.keep_alive_period = 10'000 * platform::quic::kMillisecond;
  quic.enable_datagrams = true;

  // Unlike HysteriaOption::Speed, a rate of 0 is no error here and goes to the client as it is:
  // "100" gives 12,500,000 bytes per second, while "100 mbps" gives 0.
  const std::uint64_t up = utils::StringToBps(option.Up);
  const std::uint64_t down = utils::StringToBps(option.Down);

  // Port hopping: every port of every range, in order, repetitions kept.
  std::string portList;
  std::chrono::seconds hopMin{30}, hopMax{30};
  if (!option.Ports.empty()) {
    auto ranges = utils::NewUnsignedRanges<std::uint16_t>(option.Ports);
    if (!ranges) return Fail(ranges.error());
    // "20000-20002" becomes "20000,20001,20002". Returning true keeps the walk going to the last
    // port.
    ranges->Range([&](std::uint16_t p) {
      portList += (portList.empty() ? "" : ",") + std::to_string(p);
      return true;
    });
  }
  // The interval is parsed only when there are ports to hop between, so a malformed one goes
  // unnoticed without them.
  if (!portList.empty()) {
    auto hop = utils::NewUnsignedRange<std::uint64_t>(option.HopInterval);
    if (!hop) return Fail(hop.error());
    // The ends may come in either order: "60-10" gives a = 10 and b = 60, hence hops after 10 to
    // 60 seconds.
    std::uint64_t a = std::min(hop->start, hop->end), b = std::max(hop->start, hop->end);
    // Without a dash the interval is fixed, whatever end the parser returned.
    if (option.HopInterval.find('-') == std::string::npos) b = a;
    // A lower end of 0 means the default 30, and anything else is raised to at least 5: "3"
    // becomes 5 to 5.
    const std::uint64_t lo = a == 0 ? 30 : std::max<std::uint64_t>(a, 5);
    hopMin = std::chrono::seconds(lo);
    // Raising the lower end may pass the upper one, so the upper follows: "2-4" ends as 5 to 5.
    hopMax = std::chrono::seconds(std::max(lo, b));
  }
  // Port may be 0 as long as Ports named at least one port.
  if (option.Port == 0 && portList.empty()) return Fail(Error::New("invalid port"));
  // An enabled realm is refused either way; the ports only decide which error is given.
  if (option.RealmOpts.Enable) {
    if (!portList.empty()) return Fail(Error::New("realm and port hopping are mutually exclusive"));
    return Fail(Error::New("hysteria2 realm is not available in this build"));
  }

  auto cfg = transport::tuic::common::ClientConfigFor(tlsConfig, quic);
  if (!cfg) return Fail(cfg.error());

  hy2::ClientConfig s;
  // With hopping alone there is no single port, and the address then carries 443.
  s.ServerAddr = serverAddr(option.Server, option.Port == 0 ? 443 : option.Port);
  s.ServerPorts = portList;
  s.HopIntervalMin = hopMin;
  s.HopIntervalMax = hopMax;
  s.Auth = option.Password;
  s.BandwidthTx = up;
  s.BandwidthRx = down;
  s.Obfs = std::move(obfs);
  s.Gecko = gecko;
  s.QUIC = std::move(*cfg);
  s.UDPMTU = mtu;
  s.Brutal = [](std::uint64_t bps) -> std::unique_ptr<platform::quic::CongestionControl> {
    return hy::congestion::NewBrutalSender(bps);
  };
  const int cwnd = option.CWND == 0 ? 32 : option.CWND;
  // Captures by value, since the client keeps this callback after option has gone out of scope.
  s.BBR = [cwnd, profile = option.BBRProfile](const platform::quic::ConnPtr& c) {
    transport::tuic::common::SetCongestionController(*c, "bbr", cwnd, profile);
  };

  auto h = std::make_shared<Hysteria2>(option);
  // Copied first because the next line moves s into the client.
  h->settings_ = s;
  h->client_ = std::make_shared<hy2::Client>(io_pool().next(), std::move(s));
  return h;
}

}  // namespace drovane::outbound
