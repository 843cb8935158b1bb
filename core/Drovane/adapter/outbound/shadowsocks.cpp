#include "adapter/outbound/shadowsocks.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "adapter/outbound/header_first.h"
#include "adapter/outbound/tls_options.h"
#include "common/net/layer.h"
#include "common/net/relay/context_conn.h"
#include "common/net/relay/early.h"
#include "common/net/packet/packet.h"
#include "common/netip/hostport.h"
#include "common/netip/netip.h"
#include "common/structure/fields.h"
#include "common/structure/structure.h"
#include "constant/metadata.h"
#include "ntp/time.h"
#include "transport/shadowsocks/core/cipher.h"
#include "transport/shadowsocks/core/datagram.h"
#include "transport/simple-obfs/obfs.h"
#include "transport/socks5/socks5.h"
#include "transport/uot/uot.h"
#include "transport/vmess/tls.h"

namespace drovane::outbound {

namespace socks5 = transport::socks5;

namespace {

// Every method name the kind accepts, spelled exactly so; the cipher table
// itself is more lenient about case and aliases.
constexpr std::array<std::string_view, 39> kSsMethods = {
    "none",
    "aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305",
    "chacha8-ietf-poly1305", "xchacha8-ietf-poly1305", "rabbit128-poly1305", "aes-128-ccm", "aes-192-ccm",
    "aes-256-ccm", "aes-128-gcm-siv", "aes-256-gcm-siv", "aegis-128l", "aegis-256", "aez-384",
    "deoxys-ii-256-128", "lea-128-gcm", "lea-192-gcm", "lea-256-gcm", "ascon128", "ascon128a",
    "2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm", "2022-blake3-chacha20-poly1305",
    "2022-blake3-chacha8-poly1305", "2022-blake3-aes-128-ccm", "2022-blake3-aes-256-ccm",
    "aes-128-ctr", "aes-192-ctr", "aes-256-ctr", "aes-128-cfb", "aes-192-cfb", "aes-256-cfb", "rc4-md5",
    "chacha20-ietf", "xchacha20", "chacha20",
};

// The plugin names that select a plugin stage.
constexpr std::array<std::string_view, 6> kSsPlugins = {"obfs", "v2ray-plugin", "gost-plugin",
                                                        "shadow-tls",  "restls",       "kcptun"};

// The host the obfuscation presents when the options name none.
constexpr const char* kSsDefaultObfsHost = "www.bing.com";

// Options of the obfs plugin, filled by ssDecodePluginOpts; NewShadowSocks sets the default host
// beforehand and accepts only the modes tls and http.
struct simpleObfsOption {
  std::string Mode;
  std::string Host;
};
STRUCTURE_FIELDS(simpleObfsOption, STRUCTURE_FIELD(Mode, R"(obfs:"mode,omitempty")"),
                 STRUCTURE_FIELD(Host, R"(obfs:"host,omitempty")"))

struct v2rayObfsOption {
  // Has to come out as "websocket"; NewShadowSocks refuses anything else, the empty string
  // included.
  std::string Mode;
  std::string Host;
  std::string Path;
  bool TLS = false;
  TLSCertOption Cert;
  std::map<std::string, std::string> Headers;
  // On by default: unless the options say otherwise, StreamConnContext lays the plugin's Mux over
  // the WebSocket stream.
  bool Mux = true;
  bool V2rayHttpUpgrade = false;
  bool V2rayHttpUpgradeFastOpen = false;
  ECHOptions ECHOpts;
};
STRUCTURE_FIELDS(v2rayObfsOption, STRUCTURE_FIELD(Mode, R"(obfs:"mode")"),
                 STRUCTURE_FIELD(Host, R"(obfs:"host,omitempty")"), STRUCTURE_FIELD(Path, R"(obfs:"path,omitempty")"),
                 STRUCTURE_FIELD(TLS, R"(obfs:"tls,omitempty")"),
                 STRUCTURE_FIELD(ECHOpts, R"(obfs:"ech-opts,omitempty")"), STRUCTURE_EMBED(Cert),
                 STRUCTURE_FIELD(Headers, R"(obfs:"headers,omitempty")"),
                 STRUCTURE_FIELD(Mux, R"(obfs:"mux,omitempty")"),
                 STRUCTURE_FIELD(V2rayHttpUpgrade, R"(obfs:"v2ray-http-upgrade,omitempty")"),
                 STRUCTURE_FIELD(V2rayHttpUpgradeFastOpen, R"(obfs:"v2ray-http-upgrade-fast-open,omitempty")"))

struct kcpTunOption {
  // With empty plugin-opts nothing is decoded, so these reach ConfigOf just as initialized here,
  // empty and zero.
  std::string Key, Crypt, Mode;
  int Conn = 0, AutoExpire = 0, ScavengeTTL = 0, MTU = 0, RateLimit = 0, SndWnd = 0, RcvWnd = 0, DataShard = 0,
      ParityShard = 0, DSCP = 0;
  bool NoComp = false, AckNodelay = false;
  int NoDelay = 0, Interval = 0, Resend = 0, NoCongestion = 0, SockBuf = 0, SmuxVer = 0, SmuxBuf = 0, FrameSize = 0,
      StreamBuf = 0, KeepAlive = 0;
};
// Most keys are the field name in lower case, but NoCongestion is read from "nc".
STRUCTURE_FIELDS(kcpTunOption, STRUCTURE_FIELD(Key, R"(obfs:"key,omitempty")"),
                 STRUCTURE_FIELD(Crypt, R"(obfs:"crypt,omitempty")"), STRUCTURE_FIELD(Mode, R"(obfs:"mode,omitempty")"),
                 STRUCTURE_FIELD(Conn, R"(obfs:"conn,omitempty")"),
                 STRUCTURE_FIELD(AutoExpire, R"(obfs:"autoexpire,omitempty")"),
                 STRUCTURE_FIELD(ScavengeTTL, R"(obfs:"scavengettl,omitempty")"),
                 STRUCTURE_FIELD(MTU, R"(obfs:"mtu,omitempty")"), STRUCTURE_FIELD(RateLimit, R"(obfs:"ratelimit,omitempty")"),
                 STRUCTURE_FIELD(SndWnd, R"(obfs:"sndwnd,omitempty")"), STRUCTURE_FIELD(RcvWnd, R"(obfs:"rcvwnd,omitempty")"),
                 STRUCTURE_FIELD(DataShard, R"(obfs:"datashard,omitempty")"),
                 STRUCTURE_FIELD(ParityShard, R"(obfs:"parityshard,omitempty")"),
                 STRUCTURE_FIELD(DSCP, R"(obfs:"dscp,omitempty")"), STRUCTURE_FIELD(NoComp, R"(obfs:"nocomp,omitempty")"),
                 STRUCTURE_FIELD(AckNodelay, R"(obfs:"acknodelay,omitempty")"),
                 STRUCTURE_FIELD(NoDelay, R"(obfs:"nodelay,omitempty")"),
                 STRUCTURE_FIELD(Interval, R"(obfs:"interval,omitempty")"),
                 STRUCTURE_FIELD(Resend, R"(obfs:"resend,omitempty")"), STRUCTURE_FIELD(NoCongestion, R"(obfs:"nc,omitempty")"),
                 STRUCTURE_FIELD(SockBuf, R"(obfs:"sockbuf,omitempty")"),
                 STRUCTURE_FIELD(SmuxVer, R"(obfs:"smuxver,omitempty")"),
                 STRUCTURE_FIELD(SmuxBuf, R"(obfs:"smuxbuf,omitempty")"),
                 STRUCTURE_FIELD(FrameSize, R"(obfs:"framesize,omitempty")"),
                 STRUCTURE_FIELD(StreamBuf, R"(obfs:"streambuf,omitempty")"),
                 STRUCTURE_FIELD(KeepAlive, R"(obfs:"keepalive,omitempty")"))

// plugin-opts are read like the proxy options, under their own tag.
Error ssDecodePluginOpts(const std::map<std::string, structure::Value>& opts, auto* dst) {
  if (opts.empty()) return {};
  // Being static in a template, the decoder is built once for each option struct, on the first
  // call that gets this far.
  static const structure::Decoder d(
      {.TagKey = "obfs", .WeakTyping = true, .KeyRewriter = structure::DashKeyRewriter(), .ExactKeys = false});
  std::vector<std::pair<std::string, structure::Value>> entries(opts.begin(), opts.end());
  return d.Decode(structure::Value::TextMap(std::move(entries)), dst);
}

Result<transport::shadowsocks::CipherPtr> ssMethod(const std::string& name, const std::string& password) {
  // The comparison is exact, so "AES-128-GCM" is refused here, and so is "dummy", the internal
  // name that "none" is mapped to below.
  if (std::find(kSsMethods.begin(), kSsMethods.end(), name) == kSsMethods.end())
    return Fail(Errorf("unknown method: {}", name));
  if (Error err = transport::shadowsocks::Unavailable(name)) return Fail(std::move(err));
  // The 2022 methods have their own constructor, which is also given the NTP-based clock; they
  // must be split off before PickCipher, which takes no clock.
  if (transport::ss2022::IsMethod(name)) return transport::shadowsocks::New2022Cipher(name, password, ntp::Now);
  return transport::shadowsocks::PickCipher(name == "none" ? "dummy" : name, {}, password);
}

}  // namespace

// The option is copied into option_, so the factory has to finish its changes to it, such as the
// UDP-over-TCP version, before constructing.
ShadowSocks::ShadowSocks(const ShadowSocksOption& option, transport::shadowsocks::CipherPtr method)
    : Base(ParamsOf(option.Basic, option.Name, netip::JoinHostPort(option.Server, static_cast<std::uint16_t>(option.Port)),
                    constant::AdapterType::Shadowsocks, option.UDP)),
      method_(std::move(method)),
      option_(option) {
  // Built in the body because it needs option_ and the Base part to be in place; the UDP path and
  // the kcptun socket opener both dial through it.
  SetDialer(NewDialer(option_.Basic, DialOptions()));
}

constant::ProxyInfo ShadowSocks::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.Basic.DialerProxy;
  return info;
}

Task<Result<net::ConnPtr>> ShadowSocks::StreamConnContext(Context::Ptr ctx, net::ConnPtr c,
                                                          std::shared_ptr<constant::Metadata> metadata) {
  if (obfsMode_ == "tls") {
    c = transport::obfs::NewTLSObfs(std::move(c), obfsHost_);
  } else if (obfsMode_ == "http") {
    c = transport::obfs::NewHTTPObfs(std::move(c), obfsHost_, std::to_string(option_.Port));
  } else if (obfsMode_ == "websocket" && v2rayLayer_) {
    // Wrapping may wait on the network and may fail, unlike the two obfs layers above, which are
    // plain constructions; the error is given the server address.
    auto ws = co_await v2rayLayer_->Wrap(ctx, std::move(c));
    if (!ws) co_return Fail(Errorf("{} connect error: {}", Addr(), ws.error()));
    c = std::move(*ws);
    if (v2rayMux_) c = std::make_shared<transport::v2rayplugin::Mux>(std::move(c));
  }
  // Asked before the cipher wraps the connection, because c is moved away there and the answer is
  // still needed afterwards.
  const bool early = net::NeedHandshake(c);
  socks5::Addr target;
  // A UDP session carried over TCP names no real target here: the server is sent the magic address
  // of the chosen version with port 0, which marks the stream as UDP over TCP.
  if (metadata->NetWork == constant::NetWork::UDP && option_.UDPOverTCP) {
    target = socks5::ParseAddr(fmt::format("{}:0", transport::uot::MagicAddress(option_.UDPOverTCPVersion)));
  } else {
    target = socks5::ParseAddr(metadata->RemoteAddress());
    // The address did not parse into a SOCKS5 target, so the dial stops before anything is written
    // to the server.
    if (target.empty()) co_return Fail(kHostTooLong);
  }
  auto sc = method_->StreamConn(std::move(c));
  // A server stream that still owes its own handshake: the header joins it.
  if (early) {
    // Copied into a vector because the header goes out later, after target has left scope.
    const auto h = target.Bytes();
    co_return NewHeaderFirstConn(std::move(sc), std::vector<std::uint8_t>(h.begin(), h.end()), false);
  }
  // Ties the header write to ctx, so that a cancelled or expired dial does not hang in it.
  auto done = net::SetupContextForConn(ctx, sc);
  auto w = co_await sc->Write(target.Bytes());
  Error err = std::move(w.err);
  // done must run before err is looked at: it is handed the error's address and may change the
  // outcome of the write.
  done(&err);
  if (err) co_return Fail(err);
  co_return sc;
}

Task<Result<net::ConnPtr>> ShadowSocks::DialServer(Context::Ptr ctx) {
  // Without a kcptun client the server is dialled in the ordinary way.
  if (!kcptunClient_) co_return co_await Base::DialServer(std::move(ctx));
  // The opener below captures this shared pointer, so the adapter stays alive as long as the
  // opener is held.
  auto self = std::static_pointer_cast<ShadowSocks>(shared_from_this());
  // The socket opener of the UDP path: through this adapter's dialer, so
  // that a dialer-proxy carries the tunnel too.
  transport::kcptun::DialFunc dial = [self](Context::Ptr c) -> Task<Result<transport::kcptun::DialResult>> {
    // Resolved inside the opener, so each new tunnel socket looks up the server address afresh.
    auto server = co_await ResolveUDPAddr(c, "udp", self->Addr(), self->Prefer());
    if (!server) co_return Fail(server.error());
    auto sock = co_await self->Dialer()->ListenPacket(c, "udp", "", *server);
    if (!sock) co_return Fail(sock.error());
    co_return transport::kcptun::DialResult{std::move(*sock),
                                            std::make_shared<netip::UDPAddr>(server->Addr(), server->Port())};
  };
  co_return co_await kcptunClient_->OpenStream(std::move(ctx), std::move(dial));
}

Status ShadowSocks::Close() {
  // Only the kcptun client is shut down here; it exists only when that plugin was chosen.
  if (kcptunClient_) kcptunClient_->Close();
  return {};
}

Task<Result<constant::ConnPtr>> ShadowSocks::DialContext(Context::Ptr ctx,
                                                         std::shared_ptr<constant::Metadata> metadata) {
  co_return co_await DialStream(std::move(ctx), std::move(metadata), StepErrors::kUnchanged);
}

Task<Result<constant::PacketConnPtr>> ShadowSocks::ListenPacketContext(Context::Ptr ctx,
                                                                       std::shared_ptr<constant::Metadata> metadata) {
  auto self = std::static_pointer_cast<ShadowSocks>(shared_from_this());
  if (option_.UDPOverTCP) {
    // Works on a clone, so that marking the stream as UDP, which makes StreamConnContext send the
    // magic address, does not alter the caller's metadata.
    auto tcp = metadata->Clone();
    tcp->NetWork = constant::NetWork::UDP;
    auto c = co_await OpenStream(ctx, tcp, StepErrors::kUnchanged);
    if (!c) co_return Fail(c.error());
    // Has to come before AddrPort is read below, which needs the destination as an IP address. On
    // failure the stream is already open and is closed by hand.
    if (auto st = co_await ResolveUDP(ctx, metadata); !st) {
      (void)(*c)->Close();
      co_return Fail(st.error());
    }
    auto pc = transport::uot::NewPacketConn(std::move(*c), option_.UDPOverTCPVersion, metadata->AddrPort());
    co_return NewPacketConn(net::packet::NewThreadSafePacketConn(std::move(pc)), std::move(self));
  }
  // The datagram path: resolve the destination, then the server, open a local socket through the
  // dialer, and let the cipher wrap each packet sent to the server address.
  if (auto st = co_await ResolveUDP(ctx, metadata); !st) co_return Fail(st.error());
  auto server = co_await ResolveUDPAddr(ctx, "udp", Addr(), Prefer());
  if (!server) co_return Fail(server.error());
  auto sock = co_await Dialer()->ListenPacket(ctx, "udp", "", *server);
  if (!sock) co_return Fail(sock.error());
  // One shared address object serves both the cipher layer and the client packet layer, so both
  // refer to the same server.
  auto server_addr = std::make_shared<netip::UDPAddr>(server->Addr(), server->Port());
  auto pc = method_->PacketConn(std::move(*sock), server_addr);
  // Moving server_addr is fine here because the cipher layer was given its own copy of the pointer
  // on the line before.
  co_return NewPacketConn(transport::shadowsocks::NewClientPacketConn(std::move(pc), std::move(server_addr)),
                          std::move(self));
}

// Checks the configuration in order, cipher, plugin and then UDP-over-TCP version, and returns the
// first error with the server address in it. No connection is opened here. The option is taken by
// value because some fields are adjusted before the adapter copies it.
Result<std::shared_ptr<ShadowSocks>> NewShadowSocks(ShadowSocksOption option) {
  const std::string addr = netip::JoinHostPort(option.Server, static_cast<std::uint16_t>(option.Port));
  auto method = ssMethod(option.Cipher, option.Password);
  if (!method) return Fail(Errorf("ss {} cipher: {} initialize error: {}", addr, option.Cipher, method.error()));
  std::string obfs_mode, obfs_host;
  StreamLayerPtr v2ray;
  bool v2ray_mux = false;
  std::shared_ptr<transport::kcptun::Client> kcptun;
  if (option.Plugin == "obfs") {
    // The default host goes in before decoding, so options that leave it out keep it; the mode has
    // no default and must be given.
    simpleObfsOption opts{.Mode = "", .Host = kSsDefaultObfsHost};
    if (Error err = ssDecodePluginOpts(option.PluginOpts, &opts))
      return Fail(Errorf("ss {} initialize obfs error: {}", addr, err));
    if (opts.Mode != "tls" && opts.Mode != "http") return Fail(Errorf("ss {} obfs mode error: {}", addr, opts.Mode));
    obfs_mode = opts.Mode;
    obfs_host = opts.Host;
  } else if (option.Plugin == "v2ray-plugin") {
    v2rayObfsOption opts;
    opts.Host = kSsDefaultObfsHost;
    if (Error err = ssDecodePluginOpts(option.PluginOpts, &opts))
      return Fail(Errorf("ss {} initialize v2ray-plugin error: {}", addr, err));
    if (opts.Mode != "websocket") return Fail(Errorf("ss {} obfs mode error: {}", addr, opts.Mode));
    obfs_mode = opts.Mode;
    // The plugin's WebSocket to host (also the TLS server name unless a
    // Host header names another); its TLS keys count only with TLS on.
    StreamLayerOption v{.Server = opts.Host,
                        .Port = 0,
                        .Network = "ws",
                        .TLS = opts.TLS,
                        .ServerName = {},
                        .TLSOpts = {},
                        .WSHost = {},
                        .WSALPN = {},
                        .HTTPOpts = {},
                        .HTTP2Opts = {},
                        .GrpcOpts = {},
                        .WSOpts = {.Path = opts.Path,
                                   .Headers = opts.Headers,
                                   .MaxEarlyData = 0,
                                   .EarlyDataHeaderName = {},
                                   .V2rayHttpUpgrade = opts.V2rayHttpUpgrade,
                                   .V2rayHttpUpgradeFastOpen = opts.V2rayHttpUpgradeFastOpen}};
    // Stays null with TLS off; ech-opts are then not even parsed, so a bad value there cannot fail
    // the build of the adapter.
    std::shared_ptr<const ECHConfig> ech;
    if (opts.TLS) {
      v.TLSOpts.Cert = opts.Cert;
      auto parsed = Parse(opts.ECHOpts);
      if (!parsed) return Fail(Errorf("ss {} initialize v2ray-plugin error: {}", addr, parsed.error()));
      ech = std::move(*parsed);
    }
    auto layer = StreamLayer::New(std::move(v), nullptr, std::move(ech));
    if (!layer) return Fail(Errorf("ss {} initialize v2ray-plugin error: {}", addr, layer.error()));
    v2ray = std::move(*layer);
    v2ray_mux = opts.Mux;
  } else if (option.Plugin == "kcptun") {
    kcpTunOption opts;
    if (Error err = ssDecodePluginOpts(option.PluginOpts, &opts))
      return Fail(Errorf("ss {} initialize kcptun-plugin error: {}", addr, err));
    kcptun = transport::kcptun::Client::NewClient(transport::kcptun::ConfigOf(opts));
    // Forced on whatever the user set: otherwise ListenPacketContext would send cipher datagrams
    // straight to the server address, outside the KCP tunnel.
    option.UDPOverTCP = true;
  } else if (std::find(kSsPlugins.begin(), kSsPlugins.end(), option.Plugin) != kSsPlugins.end()) {
    // The first three names in the list were handled above or are refused here: obfs, v2ray-plugin
    // and kcptun never get this far, while gost-plugin, shadow-tls and restls do. An empty plugin
    // name passes by with no stage set.
    return Fail(Errorf("ss {} plugin {}: plugins are not available in this build", addr, option.Plugin));
  }
  // Zero means not set and becomes the legacy version; any other value must be one of the two
  // known ones. This is checked even when UDP over TCP is off.
  if (option.UDPOverTCPVersion == 0) option.UDPOverTCPVersion = transport::uot::kLegacyVersion;
  if (option.UDPOverTCPVersion != transport::uot::kLegacyVersion && option.UDPOverTCPVersion != transport::uot::kVersion)
    return Fail(Errorf("ss {} unknown udp over tcp protocol version: {}", addr, option.UDPOverTCPVersion));
  auto ss = std::make_shared<ShadowSocks>(option, std::move(*method));
  // The stages are set after construction but before the pointer is returned, so no caller can
  // dial with only some of them in place.
  ss->obfsMode_ = std::move(obfs_mode);
  ss->obfsHost_ = std::move(obfs_host);
  ss->v2rayLayer_ = std::move(v2ray);
  ss->v2rayMux_ = v2ray_mux;
  ss->kcptunClient_ = std::move(kcptun);
  return ss;
}

}  // namespace drovane::outbound
