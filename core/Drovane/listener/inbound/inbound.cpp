/*
 * Turns entries of the listeners list into listener objects and opens them on request.
 * ParseListener picks a builder by the type text; the builder decodes the entry over preset
 * defaults, lets Base::New check address and ports, and returns an object that owns both records.
 * Building opens no socket: that waits for Listen, while Config gives a comparable text at any
 * time. Several kinds share the Kind template, which opens listeners address by address or hands
 * the whole address list to one server; the others derive from ServerKind, apart from tun, which
 * wraps its own TUN listener.
 */
#include "listener/inbound/inbound.h"

#include <functional>

#include <nlohmann/json.hpp>

#include "common/netip/hostport.h"
#include "common/structure/fields.h"
#include "common/utils/kind_table.h"
#include "component/auth/auth.h"
#include "listener/http/http.h"
#include "listener/mixed/mixed.h"
#include "listener/redir/redir.h"
#include "listener/serve.h"
#include "listener/shadowsocks/shadowsocks.h"
#include "listener/trojan/trojan.h"
#include "listener/anytls/anytls.h"
#include "listener/vless/vless.h"
#include "listener/vmess/vmess.h"
#include "listener/tuic/tuic.h"
#include "listener/inbound/hysteria2.h"
#include "listener/socks/socks.h"
#include "listener/tproxy/tproxy.h"
#include "listener/tunnel/tunnel.h"
#include "listener/tun/tun.h"
#include "log/log.h"

namespace drovane::named {

// These lists tie each member to its key in a listener entry. The word before the colon is the tag
// name that decoder() asks for, so the two must be changed together. An embedded record has no key
// of its own. A new option member needs a line here as well, or neither Decode nor the comparison
// text made by EncodeOption will take it in.
STRUCTURE_FIELDS(BaseOption, STRUCTURE_FIELD(NameStr, R"(inbound:"name")"),
                 STRUCTURE_FIELD(Listen, R"(inbound:"listen,omitempty")"),
                 STRUCTURE_FIELD(Port, R"(inbound:"port,omitempty")"),
                 STRUCTURE_FIELD(SpecialRules, R"(inbound:"rule,omitempty")"),
                 STRUCTURE_FIELD(SpecialProxy, R"(inbound:"proxy,omitempty")"))
STRUCTURE_FIELDS(AuthUser, STRUCTURE_FIELD(Username, R"(inbound:"username")"),
                 STRUCTURE_FIELD(Password, R"(inbound:"password")"))
STRUCTURE_FIELDS(RealityLimitFallback, STRUCTURE_FIELD(AfterBytes, R"(inbound:"after-bytes,omitempty")"),
                 STRUCTURE_FIELD(BytesPerSec, R"(inbound:"bytes-per-sec,omitempty")"),
                 STRUCTURE_FIELD(BurstBytesPerSec, R"(inbound:"burst-bytes-per-sec,omitempty")"))
STRUCTURE_FIELDS(RealityConfig, STRUCTURE_FIELD(Dest, R"(inbound:"dest")"),
                 STRUCTURE_FIELD(PrivateKey, R"(inbound:"private-key")"),
                 STRUCTURE_FIELD(ShortID, R"(inbound:"short-id")"),
                 STRUCTURE_FIELD(ServerNames, R"(inbound:"server-names")"),
                 STRUCTURE_FIELD(MaxTimeDifference, R"(inbound:"max-time-difference,omitempty")"),
                 STRUCTURE_FIELD(Proxy, R"(inbound:"proxy,omitempty")"),
                 STRUCTURE_FIELD(LimitFallbackUpload, R"(inbound:"limit-fallback-upload,omitempty")"),
                 STRUCTURE_FIELD(LimitFallbackDownload, R"(inbound:"limit-fallback-download,omitempty")"))
STRUCTURE_FIELDS(HTTPOption, STRUCTURE_EMBED(Base), STRUCTURE_FIELD(Users, R"(inbound:"users,omitempty")"),
                 STRUCTURE_FIELD(Certificate, R"(inbound:"certificate,omitempty")"),
                 STRUCTURE_FIELD(PrivateKey, R"(inbound:"private-key,omitempty")"),
                 STRUCTURE_FIELD(ClientAuthType, R"(inbound:"client-auth-type,omitempty")"),
                 STRUCTURE_FIELD(ClientAuthCert, R"(inbound:"client-auth-cert,omitempty")"),
                 STRUCTURE_FIELD(EchKey, R"(inbound:"ech-key,omitempty")"),
                 STRUCTURE_FIELD(Reality, R"(inbound:"reality-config,omitempty")"))
STRUCTURE_FIELDS(SocksOption, STRUCTURE_EMBED(Base), STRUCTURE_FIELD(Users, R"(inbound:"users,omitempty")"),
                 STRUCTURE_FIELD(UDP, R"(inbound:"udp,omitempty")"),
                 STRUCTURE_FIELD(Certificate, R"(inbound:"certificate,omitempty")"),
                 STRUCTURE_FIELD(PrivateKey, R"(inbound:"private-key,omitempty")"),
                 STRUCTURE_FIELD(ClientAuthType, R"(inbound:"client-auth-type,omitempty")"),
                 STRUCTURE_FIELD(ClientAuthCert, R"(inbound:"client-auth-cert,omitempty")"),
                 STRUCTURE_FIELD(EchKey, R"(inbound:"ech-key,omitempty")"),
                 STRUCTURE_FIELD(Reality, R"(inbound:"reality-config,omitempty")"))
STRUCTURE_FIELDS(MixedOption, STRUCTURE_EMBED(Base), STRUCTURE_FIELD(Users, R"(inbound:"users,omitempty")"),
                 STRUCTURE_FIELD(UDP, R"(inbound:"udp,omitempty")"),
                 STRUCTURE_FIELD(Certificate, R"(inbound:"certificate,omitempty")"),
                 STRUCTURE_FIELD(PrivateKey, R"(inbound:"private-key,omitempty")"),
                 STRUCTURE_FIELD(ClientAuthType, R"(inbound:"client-auth-type,omitempty")"),
                 STRUCTURE_FIELD(ClientAuthCert, R"(inbound:"client-auth-cert,omitempty")"),
                 STRUCTURE_FIELD(EchKey, R"(inbound:"ech-key,omitempty")"),
                 STRUCTURE_FIELD(Reality, R"(inbound:"reality-config,omitempty")"))
STRUCTURE_FIELDS(RedirOption, STRUCTURE_EMBED(Base))
STRUCTURE_FIELDS(TProxyOption, STRUCTURE_EMBED(Base), STRUCTURE_FIELD(UDP, R"(inbound:"udp,omitempty")"))
STRUCTURE_FIELDS(TunnelOption, STRUCTURE_EMBED(Base), STRUCTURE_FIELD(Network, R"(inbound:"network")"),
                 STRUCTURE_FIELD(Target, R"(inbound:"target")"))
STRUCTURE_FIELDS(TunOption, STRUCTURE_EMBED(Base), STRUCTURE_EMBED(Tun))
STRUCTURE_FIELDS(MuxBrutal, STRUCTURE_FIELD(Enabled, R"(inbound:"enabled,omitempty")"),
                 STRUCTURE_FIELD(Up, R"(inbound:"up,omitempty")"), STRUCTURE_FIELD(Down, R"(inbound:"down,omitempty")"))
STRUCTURE_FIELDS(MuxOption, STRUCTURE_FIELD(Padding, R"(inbound:"padding,omitempty")"),
                 STRUCTURE_FIELD(Brutal, R"(inbound:"brutal,omitempty")"))
STRUCTURE_FIELDS(ShadowTLSUser, STRUCTURE_FIELD(Name, R"(inbound:"name,omitempty")"),
                 STRUCTURE_FIELD(Password, R"(inbound:"password,omitempty")"))
STRUCTURE_FIELDS(ShadowTLSHandshakeOptions, STRUCTURE_FIELD(Dest, R"(inbound:"dest")"),
                 STRUCTURE_FIELD(Proxy, R"(inbound:"proxy,omitempty")"))
STRUCTURE_FIELDS(ShadowTLS, STRUCTURE_FIELD(Enable, R"(inbound:"enable")"),
                 STRUCTURE_FIELD(Version, R"(inbound:"version,omitempty")"),
                 STRUCTURE_FIELD(Password, R"(inbound:"password,omitempty")"),
                 STRUCTURE_FIELD(Users, R"(inbound:"users,omitempty")"),
                 STRUCTURE_FIELD(Handshake, R"(inbound:"handshake,omitempty")"),
                 STRUCTURE_FIELD(HandshakeForServerName, R"(inbound:"handshake-for-server-name,omitempty")"),
                 STRUCTURE_FIELD(StrictMode, R"(inbound:"strict-mode,omitempty")"),
                 STRUCTURE_FIELD(WildcardSNI, R"(inbound:"wildcard-sni,omitempty")"))
STRUCTURE_FIELDS(KcpTun, STRUCTURE_FIELD(Enable, R"(inbound:"enable")"), STRUCTURE_FIELD(Key, R"(inbound:"key,omitempty")"),
                 STRUCTURE_FIELD(Crypt, R"(inbound:"crypt,omitempty")"),
                 STRUCTURE_FIELD(Mode, R"(inbound:"mode,omitempty")"), STRUCTURE_FIELD(Conn, R"(inbound:"conn,omitempty")"),
                 STRUCTURE_FIELD(AutoExpire, R"(inbound:"autoexpire,omitempty")"),
                 STRUCTURE_FIELD(ScavengeTTL, R"(inbound:"scavengettl,omitempty")"),
                 STRUCTURE_FIELD(MTU, R"(inbound:"mtu,omitempty")"),
                 STRUCTURE_FIELD(RateLimit, R"(inbound:"ratelimit,omitempty")"),
                 STRUCTURE_FIELD(SndWnd, R"(inbound:"sndwnd,omitempty")"),
                 STRUCTURE_FIELD(RcvWnd, R"(inbound:"rcvwnd,omitempty")"),
                 STRUCTURE_FIELD(DataShard, R"(inbound:"datashard,omitempty")"),
                 STRUCTURE_FIELD(ParityShard, R"(inbound:"parityshard,omitempty")"),
                 STRUCTURE_FIELD(DSCP, R"(inbound:"dscp,omitempty")"),
                 STRUCTURE_FIELD(NoComp, R"(inbound:"nocomp,omitempty")"),
                 STRUCTURE_FIELD(AckNodelay, R"(inbound:"acknodelay,omitempty")"),
                 STRUCTURE_FIELD(NoDelay, R"(inbound:"nodelay,omitempty")"),
                 STRUCTURE_FIELD(Interval, R"(inbound:"interval,omitempty")"),
                 STRUCTURE_FIELD(Resend, R"(inbound:"resend,omitempty")"),
                 STRUCTURE_FIELD(NoCongestion, R"(inbound:"nc,omitempty")"),
                 STRUCTURE_FIELD(SockBuf, R"(inbound:"sockbuf,omitempty")"),
                 STRUCTURE_FIELD(SmuxVer, R"(inbound:"smuxver,omitempty")"),
                 STRUCTURE_FIELD(SmuxBuf, R"(inbound:"smuxbuf,omitempty")"),
                 STRUCTURE_FIELD(FrameSize, R"(inbound:"framesize,omitempty")"),
                 STRUCTURE_FIELD(StreamBuf, R"(inbound:"streambuf,omitempty")"),
                 STRUCTURE_FIELD(KeepAlive, R"(inbound:"keepalive,omitempty")"))
STRUCTURE_FIELDS(SimpleObfsOption, STRUCTURE_FIELD(Enable, R"(inbound:"enable,omitempty")"),
                 STRUCTURE_FIELD(Mode, R"(inbound:"mode,omitempty")"))
STRUCTURE_FIELDS(ShadowSocksOption, STRUCTURE_EMBED(Base), STRUCTURE_FIELD(Password, R"(inbound:"password")"),
                 STRUCTURE_FIELD(Cipher, R"(inbound:"cipher")"), STRUCTURE_FIELD(UDP, R"(inbound:"udp,omitempty")"),
                 STRUCTURE_FIELD(Mux, R"(inbound:"mux-option,omitempty")"),
                 STRUCTURE_FIELD(ShadowTLSOpt, R"(inbound:"shadow-tls,omitempty")"),
                 STRUCTURE_FIELD(KcpTunOpt, R"(inbound:"kcp-tun,omitempty")"),
                 STRUCTURE_FIELD(SimpleObfs, R"(inbound:"simple-obfs,omitempty")"))
STRUCTURE_FIELDS(VmessUserOption, STRUCTURE_FIELD(Username, R"(inbound:"username,omitempty")"),
                 STRUCTURE_FIELD(UUID, R"(inbound:"uuid")"), STRUCTURE_FIELD(AlterID, R"(inbound:"alterId,omitempty")"))
STRUCTURE_FIELDS(VmessOption, STRUCTURE_EMBED(Base), STRUCTURE_FIELD(Users, R"(inbound:"users")"),
                 STRUCTURE_FIELD(WsPath, R"(inbound:"ws-path,omitempty")"),
                 STRUCTURE_FIELD(GrpcServiceName, R"(inbound:"grpc-service-name,omitempty")"),
                 STRUCTURE_FIELD(Certificate, R"(inbound:"certificate,omitempty")"),
                 STRUCTURE_FIELD(PrivateKey, R"(inbound:"private-key,omitempty")"),
                 STRUCTURE_FIELD(ClientAuthType, R"(inbound:"client-auth-type,omitempty")"),
                 STRUCTURE_FIELD(ClientAuthCert, R"(inbound:"client-auth-cert,omitempty")"),
                 STRUCTURE_FIELD(EchKey, R"(inbound:"ech-key,omitempty")"),
                 STRUCTURE_FIELD(Reality, R"(inbound:"reality-config,omitempty")"),
                 STRUCTURE_FIELD(Mux, R"(inbound:"mux-option,omitempty")"))
STRUCTURE_FIELDS(VlessUserOption, STRUCTURE_FIELD(Username, R"(inbound:"username,omitempty")"),
                 STRUCTURE_FIELD(UUID, R"(inbound:"uuid")"), STRUCTURE_FIELD(Flow, R"(inbound:"flow,omitempty")"))
STRUCTURE_FIELDS(XHTTPConfigOption, STRUCTURE_FIELD(Path, R"(inbound:"path,omitempty")"),
                 STRUCTURE_FIELD(Host, R"(inbound:"host,omitempty")"), STRUCTURE_FIELD(Mode, R"(inbound:"mode,omitempty")"))
STRUCTURE_FIELDS(VlessOption, STRUCTURE_EMBED(Base), STRUCTURE_FIELD(Users, R"(inbound:"users")"),
                 STRUCTURE_FIELD(Decryption, R"(inbound:"decryption,omitempty")"),
                 STRUCTURE_FIELD(WsPath, R"(inbound:"ws-path,omitempty")"),
                 STRUCTURE_FIELD(XHTTPConfig, R"(inbound:"xhttp-config,omitempty")"),
                 STRUCTURE_FIELD(GrpcServiceName, R"(inbound:"grpc-service-name,omitempty")"),
                 STRUCTURE_FIELD(Certificate, R"(inbound:"certificate,omitempty")"),
                 STRUCTURE_FIELD(PrivateKey, R"(inbound:"private-key,omitempty")"),
                 STRUCTURE_FIELD(ClientAuthType, R"(inbound:"client-auth-type,omitempty")"),
                 STRUCTURE_FIELD(ClientAuthCert, R"(inbound:"client-auth-cert,omitempty")"),
                 STRUCTURE_FIELD(EchKey, R"(inbound:"ech-key,omitempty")"),
                 STRUCTURE_FIELD(AllowInsecure, R"(inbound:"allow-insecure,omitempty")"),
                 STRUCTURE_FIELD(Reality, R"(inbound:"reality-config,omitempty")"),
                 STRUCTURE_FIELD(Mux, R"(inbound:"mux-option,omitempty")"))
STRUCTURE_FIELDS(TrojanUserOption, STRUCTURE_FIELD(Username, R"(inbound:"username,omitempty")"),
                 STRUCTURE_FIELD(Password, R"(inbound:"password")"))
STRUCTURE_FIELDS(TrojanSSOption, STRUCTURE_FIELD(Enabled, R"(inbound:"enabled,omitempty")"),
                 STRUCTURE_FIELD(Method, R"(inbound:"method,omitempty")"),
                 STRUCTURE_FIELD(Password, R"(inbound:"password,omitempty")"))
STRUCTURE_FIELDS(TrojanOption, STRUCTURE_EMBED(Base), STRUCTURE_FIELD(Users, R"(inbound:"users")"),
                 STRUCTURE_FIELD(WsPath, R"(inbound:"ws-path,omitempty")"),
                 STRUCTURE_FIELD(GrpcServiceName, R"(inbound:"grpc-service-name,omitempty")"),
                 STRUCTURE_FIELD(Certificate, R"(inbound:"certificate,omitempty")"),
                 STRUCTURE_FIELD(PrivateKey, R"(inbound:"private-key,omitempty")"),
                 STRUCTURE_FIELD(ClientAuthType, R"(inbound:"client-auth-type,omitempty")"),
                 STRUCTURE_FIELD(ClientAuthCert, R"(inbound:"client-auth-cert,omitempty")"),
                 STRUCTURE_FIELD(EchKey, R"(inbound:"ech-key,omitempty")"),
                 STRUCTURE_FIELD(AllowInsecure, R"(inbound:"allow-insecure,omitempty")"),
                 STRUCTURE_FIELD(Reality, R"(inbound:"reality-config,omitempty")"),
                 STRUCTURE_FIELD(Mux, R"(inbound:"mux-option,omitempty")"),
                 STRUCTURE_FIELD(SSOption, R"(inbound:"ss-option,omitempty")"))

STRUCTURE_FIELDS(AnyTLSOption, STRUCTURE_EMBED(Base), STRUCTURE_FIELD(Users, R"(inbound:"users,omitempty")"),
                 STRUCTURE_FIELD(Certificate, R"(inbound:"certificate")"),
                 STRUCTURE_FIELD(PrivateKey, R"(inbound:"private-key")"),
                 STRUCTURE_FIELD(ClientAuthType, R"(inbound:"client-auth-type,omitempty")"),
                 STRUCTURE_FIELD(ClientAuthCert, R"(inbound:"client-auth-cert,omitempty")"),
                 STRUCTURE_FIELD(EchKey, R"(inbound:"ech-key,omitempty")"),
                 STRUCTURE_FIELD(AllowInsecure, R"(inbound:"allow-insecure,omitempty")"),
                 STRUCTURE_FIELD(PaddingScheme, R"(inbound:"padding-scheme,omitempty")"))
STRUCTURE_FIELDS(TuicOption, STRUCTURE_EMBED(Base), STRUCTURE_FIELD(Token, R"(inbound:"token,omitempty")"),
                 STRUCTURE_FIELD(Users, R"(inbound:"users,omitempty")"),
                 STRUCTURE_FIELD(Certificate, R"(inbound:"certificate")"),
                 STRUCTURE_FIELD(PrivateKey, R"(inbound:"private-key")"),
                 STRUCTURE_FIELD(ClientAuthType, R"(inbound:"client-auth-type,omitempty")"),
                 STRUCTURE_FIELD(ClientAuthCert, R"(inbound:"client-auth-cert,omitempty")"),
                 STRUCTURE_FIELD(EchKey, R"(inbound:"ech-key,omitempty")"),
                 STRUCTURE_FIELD(CongestionController, R"(inbound:"congestion-controller,omitempty")"),
                 STRUCTURE_FIELD(MaxIdleTime, R"(inbound:"max-idle-time,omitempty")"),
                 STRUCTURE_FIELD(AuthenticationTimeout, R"(inbound:"authentication-timeout,omitempty")"),
                 STRUCTURE_FIELD(ALPN, R"(inbound:"alpn,omitempty")"),
                 STRUCTURE_FIELD(MaxUdpRelayPacketSize, R"(inbound:"max-udp-relay-packet-size,omitempty")"),
                 STRUCTURE_FIELD(CWND, R"(inbound:"cwnd,omitempty")"),
                 STRUCTURE_FIELD(BBRProfile, R"(inbound:"bbr-profile,omitempty")"),
                 STRUCTURE_FIELD(Mux, R"(inbound:"mux-option,omitempty")"))

template <typename Option>
std::string EncodeOption(const Option& option) {
  // A tag no field has: every field under its field name, none left out.
  return structure::Encode(option, "equal").dump();
}

// Separates three cases: users that were never given fall back to the default store, a list given
// but empty selects the Nil store, and a filled list gets a store of its own. The first two must
// stay apart. Testing for emptiness alone would either take the default store away from an entry
// that omits the key or bring it back for one that writes an empty list.
listener_auth::StorePtr GetAuthStore(const AuthUsers& users) {
  if (!users) return listener_auth::Default();
  if (users->empty()) return listener_auth::Nil();
  std::vector<auth::AuthUser> list;
  for (const auto& u : *users) list.push_back({u.Username, u.Password});
  return listener_auth::NewAuthStore(auth::NewAuthenticator(list));
}

void LogListening(std::string_view tag, const std::string& name, const std::string& address) {
  log::Infoln("{}[{}] proxy listening at: {}", tag, name, address);
}

Result<Base> Base::New(BaseOption& option) {
  if (option.Listen.empty()) option.Listen = "0.0.0.0";
  auto ip = netip::Addr::Parse(option.Listen);
  if (!ip) return Fail(ip.error());
  auto ports = utils::NewUnsignedRanges<std::uint16_t>(option.Port);
  if (!ports) return Fail(ports.error());
  Base b;
  b.name_ = option.NameStr;
  b.listen_ = *ip;
  b.ports_ = std::move(*ports);
  b.rules_ = option.SpecialRules;
  b.proxy_ = option.SpecialProxy;
  return b;
}

// Joins the one host with each port into a comma-separated list, the form that SplitAddresses
// takes apart again in Kind::Listen. Ranges 1000-1001 and 2000-2000 give
// host:1000,host:1001,host:2000. The text comes from the configuration alone, so it is the same
// before and after opening.
std::string Base::RawAddress() const {
  const std::string host = listen_.String();
  // No range means port 0, the usual way to ask the system for a free port. Without this line the
  // loop would run zero times and the list would be empty.
  if (ports_.empty()) return netip::JoinHostPort(host, std::uint16_t{0});
  std::string out;
  for (const auto& r : ports_) {
    // The counter is wider than a port. For a range ending at 65535 a 16-bit counter would wrap to
    // 0 after the last step, the condition would stay true and the loop would not end. With 32
    // bits p reaches 65536 and the loop stops; the cast loses nothing, because inside the loop p
    // is at most End.
    for (std::uint32_t p = r.Start(); p <= r.End(); ++p) {
      if (!out.empty()) out += ',';
      out += netip::JoinHostPort(host, static_cast<std::uint16_t>(p));
    }
  }
  return out;
}

inbound::Additions Base::Additions() const {
  return {inbound::WithInName(name_), inbound::WithSpecialRules(rules_), inbound::WithSpecialProxy(proxy_)};
}

namespace {

// An absent limit gives a value-initialised record. The three numbers are passed by position, so
// their order must follow the members of LimitFallback.
reality_server::LimitFallback limitOf(const std::optional<RealityLimitFallback>& l) {
  return l ? reality_server::LimitFallback{l->AfterBytes, l->BytesPerSec, l->BurstBytesPerSec}
           : reality_server::LimitFallback{};
}

// Copies the REALITY options into the server's own record. The callers store the private key a
// second time in the RealityPrivateKey field beside it, so a change in how the key is read
// concerns both places.
reality_server::Config realityServer(const RealityConfig& r) {
  reality_server::Config c;
  c.Dest = r.Dest;
  c.PrivateKey = r.PrivateKey;
  c.ShortID = r.ShortID;
  c.ServerNames = r.ServerNames;
  c.MaxTimeDifference = r.MaxTimeDifference;
  c.Proxy = r.Proxy;
  if (r.LimitFallbackUpload) c.LimitFallbackUpload = limitOf(r.LimitFallbackUpload);
  if (r.LimitFallbackDownload) c.LimitFallbackDownload = limitOf(r.LimitFallbackDownload);
  return c;
}


// The kind's name, the option's name and its JSON text; two configurations
// are equal when both kind and text are.
class OptionConfig final : public constant::InboundConfig {
 public:
  OptionConfig(std::string kind, std::string name, std::string json)
      : kind_(std::move(kind)), name_(std::move(name)), json_(std::move(json)) {}
  bool Equal(const constant::InboundConfig& other) const override {
    // A configuration of another class casts to null and counts as different. name_ stays out of
    // the test, yet a renamed entry still differs, because the option text includes the name from
    // Base.
    const auto* o = dynamic_cast<const OptionConfig*>(&other);
    return o && o->kind_ == kind_ && o->json_ == json_;
  }
  std::string Name() const override { return name_; }

 private:
  std::string kind_, name_, json_;
};

// What listenOne has opened so far. TCP and packet listeners are separate interface types, and
// Address and closeAll treat them differently.
struct Opened {
  std::vector<listener::ListenerPtr> tcp;
  std::vector<listener::PacketListenerPtr> udp;
};

// Closes every listener even when an earlier one fails, and only then reports. Two failures give
// one error with a line of text for each and the single errors wrapped inside; an empty record
// gives success. The lists are left filled, so a caller that wants to reuse the record has to
// clear it, as Listen does after a failed start.
Status closeAll(Opened& o, std::string_view tcp_text) {
  std::vector<Error> errs;
  for (const auto& l : o.tcp)
    if (auto st = l->Close(); !st) errs.push_back(Errorf("{} {} err: {}", tcp_text, l->Address(), st.error()));
  for (const auto& l : o.udp)
    if (auto st = l->Close(); !st) errs.push_back(Errorf("close udp listener {} err: {}", l->Address(), st.error()));
  if (errs.empty()) return {};
  std::string text;
  for (const auto& e : errs) {
    if (!text.empty()) text += '\n';
    text += e.text();
  }
  return Fail(Error::Wrap(std::move(text), std::move(errs)));
}

bool isLoopback(const std::string& listen) {
  auto ip = netip::Addr::Parse(listen);
  return ip && ip->IsLoopback();
}

// Listener object for the kinds whose differences fit into compile-time branches on Option.
// Shadowsocks and VMess hold one server object for the whole address list; the rest collect
// separate listeners in opened_. Adding an option type means checking every if constexpr chain
// here, above all the final else branches in listeningLine and listenOne, which rely on members of
// TunnelOption.
template <typename Option>
class Kind final : public constant::InboundListener {
 public:
  Kind(std::string kind, Option option, Base base)
      : kind_(std::move(kind)), option_(std::move(option)), base_(std::move(base)) {}

  std::string Name() const override { return base_.Name(); }
  std::string RawAddress() const override { return base_.RawAddress(); }
  std::shared_ptr<const constant::InboundConfig> Config() const override {
    return std::make_shared<OptionConfig>(kind_, option_.Base.NameStr, EncodeOption(option_));
  }
  // Reports what has been opened, unlike RawAddress, which reports what was asked for; before
  // Listen the result is empty. Only the tunnel kind lists its UDP listeners, and it marks each
  // address with its network, so one address opened for both appears twice. For the other kinds
  // that fill opened_, a UDP listener on the same address is not shown.
  std::string Address() const override {
    std::string out;
    auto add = [&](const std::string& a) {
      if (!out.empty()) out += ',';
      out += a;
    };
    if constexpr (std::is_same_v<Option, ShadowSocksOption>) {
      if (server_)
        for (const auto& a : server_->AddrList()) add(a);
    } else if constexpr (std::is_same_v<Option, VmessOption>) {
      if (vmess_)
        for (const auto& a : vmess_->AddrList()) add(a);
    } else if constexpr (std::is_same_v<Option, TunnelOption>) {
      for (const auto& l : opened_.tcp) add("tcp://" + l->Address());
      for (const auto& l : opened_.udp) add("udp://" + l->Address());
    } else {
      for (const auto& l : opened_.tcp) add(l->Address());
    }
    return out;
  }
  // Before Listen, or after a failed first Listen, this does nothing and succeeds, because the
  // server pointers are null and opened_ is empty.
  Status Close() override {
    if constexpr (std::is_same_v<Option, ShadowSocksOption>) {
      if (!server_) return {};
      return server_->Close();
    }
    if constexpr (std::is_same_v<Option, VmessOption>) {
      if (!vmess_) return {};
      return vmess_->Close();
    }
    return closeAll(opened_, std::is_same_v<Option, RedirOption> ? "close redir listener" : "close tcp listener");
  }

  // For the kinds opened address by address, the first failure stops the loop and undoes the
  // addresses before it. The tunnel is moved away in the two single-server branches but only lent
  // to listenOne, since the loop needs it again for the next address.
  Status Listen(constant::TunnelPtr tunnel) override {
    if constexpr (std::is_same_v<Option, ShadowSocksOption>) {
      // The listener closes what it opened when a later address fails.
      auto l = ss_listener::New(std::move(tunnel), base_.Additions(), shadowsocksServer());
      if (!l) return Fail(l.error());
      // Must be stored before the log line is made: listeningLine asks Address, which reads
      // server_.
      server_ = std::move(*l);
      log::Infoln("{}", listeningLine());
      return {};
    }
    if constexpr (std::is_same_v<Option, VmessOption>) {
      auto l = vmess_listener::New(std::move(tunnel), base_.Additions(), vmessServer());
      if (!l) return Fail(l.error());
      // Stored before logging for the same reason, as Address reads vmess_ here.
      vmess_ = std::move(*l);
      log::Infoln("{}", listeningLine());
      return {};
    }
    for (const auto& addr : listener::SplitAddresses(base_.RawAddress())) {
      // The error is held in st during the clean-up, so a failure to close cannot replace the
      // reason the start failed.
      if (auto st = listenOne(addr, tunnel); !st) {
        // What this call opened before the failure is closed again.
        (void)Close();
        // closeAll leaves the closed listeners in the lists. Without clearing them, Address would
        // still show them and another Listen would add to them.
        opened_ = {};
        return st;
      }
    }
    log::Infoln("{}", listeningLine());
    return {};
  }

 private:
  // Has to be called after opening, as the address comes from the open listeners. The last branch
  // reads option_.Target, which of the option types used with Kind only the tunnel one has, so a
  // new type without a branch of its own would fail to compile there.
  std::string listeningLine() const {
    const auto& name = base_.Name();
    const auto addr = Address();
    if constexpr (std::is_same_v<Option, HTTPOption>)
      return fmt::format("HTTP[{}] proxy listening at: {}", name, addr);
    else if constexpr (std::is_same_v<Option, SocksOption>)
      return fmt::format("SOCKS[{}] proxy listening at: {}", name, addr);
    else if constexpr (std::is_same_v<Option, MixedOption>)
      return fmt::format("Mixed(http+socks)[{}] proxy listening at: {}", name, addr);
    else if constexpr (std::is_same_v<Option, RedirOption>)
      return fmt::format("Redir[{}] proxy listening at: {}", name, addr);
    else if constexpr (std::is_same_v<Option, TProxyOption>)
      return fmt::format("TProxy[{}] proxy listening at: {}", name, addr);
    else if constexpr (std::is_same_v<Option, ShadowSocksOption>)
      return fmt::format("ShadowSocks[{}] proxy listening at: {}", name, addr);
    else if constexpr (std::is_same_v<Option, VmessOption>)
      return fmt::format("Vmess[{}] proxy listening at: {}", name, addr);
    else
      return fmt::format("Tunnel[{}]({})proxy listening at: {}", name, option_.Target, addr);
  }

  // Builds the settings that the HTTP, SOCKS and mixed listeners take. It runs once for each
  // address, so with a filled user list each address gets a store of its own, and a warning from
  // the check at the end is logged three times for ports 1000-1002.
  template <typename O>
  http_listener::AuthServer authServer(const O& o, const std::string& addr) {
    http_listener::AuthServer cfg;
    cfg.Enable = true;
    cfg.Listen = addr;
    cfg.AuthStore = GetAuthStore(o.Users);
    cfg.Certificate = o.Certificate;
    cfg.PrivateKey = o.PrivateKey;
    cfg.ClientAuthType = o.ClientAuthType;
    cfg.ClientAuthCert = o.ClientAuthCert;
    cfg.EchKey = o.EchKey;
    // Without a reality-config key both fields keep the defaults of a fresh record.
    if (o.Reality) {
      cfg.RealityPrivateKey = o.Reality->PrivateKey;
      cfg.Reality = realityServer(*o.Reality);
    }
    // Asks the store instead of the option, so users that come from the default store count as
    // authentication too. The host is taken from Listen because addr also carries a port and would
    // not parse as a bare address.
    if (!cfg.AuthStore->Authenticator() && !isLoopback(o.Base.Listen))
      log::Warnln("listener {} accepts clients on {} without authentication", base_.Name(), addr);
    return cfg;
  }

  // The legacy-form record the Shadowsocks listener takes.
  ss_listener::ShadowsocksServer shadowsocksServer() const {
    // Compiled only for ShadowSocksOption, since its one caller sits in a branch for that type.
    // The members named here therefore need not exist in the other options.
    ss_listener::ShadowsocksServer s;
    s.Enable = true;
    s.Listen = base_.RawAddress();
    s.Password = option_.Password;
    s.Cipher = option_.Cipher;
    s.Udp = option_.UDP;
    s.ShadowTLS = option_.ShadowTLSOpt.Enable;
    s.KcpTun = option_.KcpTunOpt.Enable;
    s.Kcp = transport::kcptun::ConfigOf(option_.KcpTunOpt);
    s.Obfs = {option_.SimpleObfs.Enable, option_.SimpleObfs.Mode};
    // Filled by position: the four values must stay in the member order of the target.
    s.Mux = {option_.Mux.Padding, option_.Mux.Brutal.Enabled, option_.Mux.Brutal.Up, option_.Mux.Brutal.Down};
    // The full text of three option records, so that members without a field of their own above,
    // such as the ShadowTLS users, still travel with the server record.
    s.Kept = structure::Encode(option_.Mux, "equal").dump() + structure::Encode(option_.ShadowTLSOpt, "equal").dump() +
             structure::Encode(option_.KcpTunOpt, "equal").dump();
    return s;
  }

  // The legacy-form record the VMess listener takes.
  vmess_listener::VmessServer vmessServer() const {
    vmess_listener::VmessServer s;
    // This check lets the body name VMess members inside a template; for another option type the
    // result would be a default record.
    if constexpr (std::is_same_v<Option, VmessOption>) {
      s.Enable = true;
      s.Listen = base_.RawAddress();
      for (const auto& u : option_.Users) s.Users.push_back({u.Username, u.UUID, u.AlterID});
      s.WsPath = option_.WsPath;
      s.GrpcServiceName = option_.GrpcServiceName;
      s.Certificate = option_.Certificate;
      s.PrivateKey = option_.PrivateKey;
      s.ClientAuthType = option_.ClientAuthType;
      s.ClientAuthCert = option_.ClientAuthCert;
      s.EchKey = option_.EchKey;
      if (option_.Reality) {
        s.RealityPrivateKey = option_.Reality->PrivateKey;
        s.Reality = realityServer(*option_.Reality);
      }
      s.Mux = {option_.Mux.Padding, option_.Mux.Brutal.Enabled, option_.Mux.Brutal.Up, option_.Mux.Brutal.Down};
      // The mux text comes first and the REALITY text follows only when that option is present, so
      // adding or removing reality-config changes Kept even if nothing else does.
      s.Kept = structure::Encode(option_.Mux, "equal").dump();
      if (option_.Reality) s.Kept += structure::Encode(*option_.Reality, "equal").dump();
    }
    return s;
  }

  // Opens what one address needs and files each listener in opened_ at once, before trying the
  // next. That order matters when the TCP side opens and the UDP side fails: the TCP listener is
  // already recorded, so the Close call in Listen finds it. A failure is returned without any
  // clean-up here.
  Status listenOne(const std::string& addr, const constant::TunnelPtr& tunnel) {
    // Listen returns before its loop for these two types, but the loop is still compiled for them
    // because it does not stand in an else branch. This empty branch keeps them out of the last
    // one, where option_.Network would not compile.
    if constexpr (std::is_same_v<Option, ShadowSocksOption> || std::is_same_v<Option, VmessOption>) {
      (void)addr;
      (void)tunnel;
    } else if constexpr (std::is_same_v<Option, HTTPOption>) {
      auto l = http_listener::NewWithConfig(authServer(option_, addr), tunnel, base_.Additions());
      if (!l) return Fail(l.error());
      opened_.tcp.push_back(*l);
    } else if constexpr (std::is_same_v<Option, SocksOption> || std::is_same_v<Option, MixedOption>) {
      auto cfg = authServer(option_, addr);
      // An ordinary conditional, so both calls are compiled for both option types and need a
      // common result type; only the matching one runs.
      auto l = std::is_same_v<Option, SocksOption> ? socks_listener::NewWithConfig(cfg, tunnel, base_.Additions())
                                                   : mixed_listener::NewWithConfig(cfg, tunnel, base_.Additions());
      if (!l) return Fail(l.error());
      opened_.tcp.push_back(*l);
      // The UDP listener gets the same address text as the TCP one. The kind table starts this
      // option with UDP switched on, so it is skipped only when the entry says so.
      if (option_.UDP) {
        auto u = socks_listener::NewUDP(addr, tunnel, base_.Additions());
        if (!u) return Fail(u.error());
        opened_.udp.push_back(*u);
      }
    } else if constexpr (std::is_same_v<Option, RedirOption>) {
      auto l = redir_listener::New(addr, tunnel, base_.Additions());
      if (!l) return Fail(l.error());
      opened_.tcp.push_back(*l);
    } else if constexpr (std::is_same_v<Option, TProxyOption>) {
      auto l = tproxy_listener::New(addr, tunnel, base_.Additions());
      if (!l) return Fail(l.error());
      opened_.tcp.push_back(*l);
      if (option_.UDP) {
        auto u = tproxy_listener::NewUDP(addr, tunnel, base_.Additions());
        if (!u) return Fail(u.error());
        opened_.udp.push_back(*u);
      }
    } else {
      // Each listed network opens its own listener on the address, so tcp and udp together give
      // two. The names are compared exactly; an unknown one is logged and passed over and does not
      // fail the start.
      for (const auto& n : option_.Network) {
        if (n == "tcp") {
          // The special proxy is handed over directly as well as inside the additions.
          auto l = tunnel_listener::New(addr, option_.Target, option_.Base.SpecialProxy, tunnel, base_.Additions());
          if (!l) return Fail(l.error());
          opened_.tcp.push_back(*l);
        } else if (n == "udp") {
          auto u = tunnel_listener::NewUDP(addr, option_.Target, option_.Base.SpecialProxy, tunnel, base_.Additions());
          if (!u) return Fail(u.error());
          opened_.udp.push_back(*u);
        } else {
          log::Warnln("unknown network type: {}, passed", n);
        }
      }
    }
    return {};
  }

  std::string kind_;
  Option option_;
  Base base_;
  // Filled by the kinds that open address by address; stays empty for Shadowsocks and VMess.
  Opened opened_;
  // Null until Listen succeeds, and null for good in every kind but Shadowsocks; vmess_ follows
  // the same rule for VMess.
  ss_listener::ListenerPtr server_;
  vmess_listener::ListenerPtr vmess_;
};

// A named tun: its own TUN listener, opened by Listen.
class TunKind final : public constant::InboundListener {
 public:
  TunKind(TunOption option, Base base) : option_(std::move(option)), base_(std::move(base)) {
    // Reads option_, not the parameter, which has been moved from by now. Enable is set on this
    // copy alone, so the option text that Config returns stays as the entry gave it.
    tun_ = option_.Tun;
    tun_.Enable = true;
  }
  std::string Name() const override { return base_.Name(); }
  std::string RawAddress() const override { return base_.RawAddress(); }
  std::shared_ptr<const constant::InboundConfig> Config() const override {
    return std::make_shared<OptionConfig>("tun", option_.Base.NameStr, EncodeOption(option_));
  }
  std::string Address() const override { return l_ ? l_->Address() : std::string(); }
  Status Close() override {
    if (!l_) return {};
    auto st = l_->Close();
    // Dropping the pointer makes a second Close succeed without effect and Address return an empty
    // text, whatever the first Close reported.
    l_.reset();
    return st;
  }
  Status Listen(constant::TunnelPtr tunnel) override {
    // Opens with tun_, the copy that is sure to have Enable set. On failure l_ is not touched.
    auto l = tun::Listener::New(tun_, std::move(tunnel), base_.Additions());
    if (!l) return Fail(l.error());
    l_ = *l;
    log::Infoln("Tun[{}] proxy listening at: {}", base_.Name(), l_->Address());
    return {};
  }

 private:
  TunOption option_;
  Base base_;
  listener_config::Tun tun_;
  std::shared_ptr<tun::Listener> l_;
};

// A named TUIC server: one protocol server per listen address.
class TuicKind final : public ServerKind<tuic_listener::ListenerPtr> {
 public:
  TuicKind(TuicOption option, Base base) : ServerKind(std::move(base), "Tuic"), option_(std::move(option)) {}
  std::shared_ptr<const constant::InboundConfig> Config() const override {
    // The kind text is fixed here and equals the row name in ListenerKinds. OptionConfig compares
    // it along with the option text, so entries of two kinds do not count as equal even if their
    // texts agree.
    return std::make_shared<OptionConfig>("tuic", option_.Base.NameStr, EncodeOption(option_));
  }

 private:
  Result<tuic_listener::ListenerPtr> open(constant::TunnelPtr tunnel) const override {
    return tuic_listener::New(std::move(tunnel), base_.Additions(), server());
  }
  tuic_listener::TuicServer server() const {
    tuic_listener::TuicServer s;
    s.Enable = true;
    s.Listen = base_.RawAddress();
    s.Token = option_.Token;
    s.Users = option_.Users.items;
    s.Certificate = option_.Certificate;
    s.PrivateKey = option_.PrivateKey;
    s.ClientAuthType = option_.ClientAuthType;
    s.ClientAuthCert = option_.ClientAuthCert;
    s.EchKey = option_.EchKey;
    s.CongestionController = option_.CongestionController;
    s.MaxIdleTime = option_.MaxIdleTime;
    s.AuthenticationTimeout = option_.AuthenticationTimeout;
    s.ALPN = option_.ALPN;
    s.MaxUdpRelayPacketSize = option_.MaxUdpRelayPacketSize;
    s.CWND = option_.CWND;
    s.BBRProfile = option_.BBRProfile;
    // Mux goes into the record as text, with each member present even at its default value.
    s.MuxOption = structure::Encode(option_.Mux, "equal").dump();
    return s;
  }

  TuicOption option_;
};

// The TLS, REALITY and kept-text fields the Trojan and VLESS servers share.
template <typename Option, typename Server>
void FillTlsAndReality(const Option& o, Server& s) {
  // Both template types are matched by member name alone, so a rename in either option or either
  // server record must be made here as well. Kept is overwritten, not appended to, so a caller
  // that adds text of its own must do so after this call.
  s.Certificate = o.Certificate;
  s.PrivateKey = o.PrivateKey;
  s.ClientAuthType = o.ClientAuthType;
  s.ClientAuthCert = o.ClientAuthCert;
  s.EchKey = o.EchKey;
  s.AllowInsecure = o.AllowInsecure;
  if (o.Reality) {
    s.RealityPrivateKey = o.Reality->PrivateKey;
    s.Reality = realityServer(*o.Reality);
  }
  s.Kept = structure::Encode(o.Mux, "equal").dump();
  if (o.Reality) s.Kept += structure::Encode(*o.Reality, "equal").dump();
}

// A named VLESS server: one protocol server over every listen address.
class VlessKind final : public ServerKind<vless_listener::ListenerPtr> {
 public:
  VlessKind(VlessOption option, Base base) : ServerKind(std::move(base), "Vless"), option_(std::move(option)) {}
  std::shared_ptr<const constant::InboundConfig> Config() const override {
    return std::make_shared<OptionConfig>("vless", option_.Base.NameStr, EncodeOption(option_));
  }

 private:
  Result<vless_listener::ListenerPtr> open(constant::TunnelPtr tunnel) const override {
    return vless_listener::New(std::move(tunnel), base_.Additions(), server());
  }
  // The mux options reach this record only as text, through Kept, which FillTlsAndReality sets.
  vless_listener::VlessServer server() const {
    vless_listener::VlessServer s;
    s.Enable = true;
    s.Listen = base_.RawAddress();
    for (const auto& u : option_.Users) s.Users.push_back({u.Username, u.UUID, u.Flow});
    s.Decryption = option_.Decryption;
    s.WsPath = option_.WsPath;
    // Path, host and mode are passed by position and must keep this order.
    s.XHTTP = {option_.XHTTPConfig.Path, option_.XHTTPConfig.Host, option_.XHTTPConfig.Mode};
    s.GrpcServiceName = option_.GrpcServiceName;
    FillTlsAndReality(option_, s);
    return s;
  }

  VlessOption option_;
};

// A named Trojan server: one protocol server over every listen address.
class TrojanKind final : public ServerKind<trojan_listener::ListenerPtr> {
 public:
  TrojanKind(TrojanOption option, Base base) : ServerKind(std::move(base), "Trojan"), option_(std::move(option)) {}
  std::shared_ptr<const constant::InboundConfig> Config() const override {
    return std::make_shared<OptionConfig>("trojan", option_.Base.NameStr, EncodeOption(option_));
  }

 private:
  Result<trojan_listener::ListenerPtr> open(constant::TunnelPtr tunnel) const override {
    return trojan_listener::New(std::move(tunnel), base_.Additions(), server());
  }
  trojan_listener::TrojanServer server() const {
    trojan_listener::TrojanServer s;
    s.Enable = true;
    s.Listen = base_.RawAddress();
    for (const auto& u : option_.Users) s.Users.push_back({u.Username, u.Password});
    s.WsPath = option_.WsPath;
    s.GrpcServiceName = option_.GrpcServiceName;
    FillTlsAndReality(option_, s);
    // FillTlsAndReality does not write Mux or SSOption, so these two lines could stand before or
    // after it. Both records are filled by position.
    s.Mux = {option_.Mux.Padding, option_.Mux.Brutal.Enabled, option_.Mux.Brutal.Up, option_.Mux.Brutal.Down};
    s.SSOption = {option_.SSOption.Enabled, option_.SSOption.Method, option_.SSOption.Password};
    return s;
  }

  TrojanOption option_;
};

// A named AnyTLS server: one protocol server over every listen address.
class AnyTLSKind final : public ServerKind<anytls_listener::ListenerPtr> {
 public:
  AnyTLSKind(AnyTLSOption option, Base base) : ServerKind(std::move(base), "AnyTLS"), option_(std::move(option)) {}
  std::shared_ptr<const constant::InboundConfig> Config() const override {
    return std::make_shared<OptionConfig>("anytls", option_.Base.NameStr, EncodeOption(option_));
  }

 private:
  Result<anytls_listener::ListenerPtr> open(constant::TunnelPtr tunnel) const override {
    // The record is built right here because open is its only user: Config compares the option
    // text, not the server record as the hysteria2 kind does.
    anytls_listener::AnyTLSServer s;
    s.Enable = true;
    s.Listen = base_.RawAddress();
    // Filled by name, so a later pair with the same name would replace the earlier password.
    for (const auto& [name, password] : option_.Users.items) s.Users[name] = password;
    s.Certificate = option_.Certificate;
    s.PrivateKey = option_.PrivateKey;
    s.ClientAuthType = option_.ClientAuthType;
    s.ClientAuthCert = option_.ClientAuthCert;
    s.EchKey = option_.EchKey;
    s.AllowInsecure = option_.AllowInsecure;
    s.PaddingScheme = option_.PaddingScheme;
    return anytls_listener::New(std::move(tunnel), base_.Additions(), s);
  }

  AnyTLSOption option_;
};

// One decoder for the builders of this file, made on first use and shared afterwards; C++ runs
// that construction once even when threads race for it. BuildHysteria2 keeps its own with the same
// settings, so a change here belongs there too.
const structure::Decoder& decoder() {
  static const structure::Decoder d(
      {.TagKey = "inbound", .WeakTyping = true, .KeyRewriter = structure::DashKeyRewriter(), .ExactKeys = false});
  return d;
}

using ListenerMake =
    std::function<Result<std::shared_ptr<constant::InboundListener>>(const std::string& kind,
                                                                     const structure::Value& mapping)>;

// Common path of the kinds served by Kind. The option comes in by value, already holding its
// defaults, and Decode writes the entry's values over them. The order is fixed: Base::New needs
// the decoded address and writes the default back into option.Base, and only then may the option
// be moved into the object. A failure is returned before any object exists.
template <typename Option>
Result<std::shared_ptr<constant::InboundListener>> build(const std::string& kind, const structure::Value& mapping,
                                                         Option option) {
  if (Error err = decoder().Decode(mapping, &option)) return Fail(err);
  auto base = Base::New(option.Base);
  if (!base) return Fail(base.error());
  return std::make_shared<Kind<Option>>(kind, std::move(option), std::move(*base));
}

// Same order of steps as build, but ending in a class of its own. The kind argument goes unused,
// since TuicKind writes its kind text itself.
Result<std::shared_ptr<constant::InboundListener>> buildTuic(const std::string&, const structure::Value& mapping) {
  TuicOption o;
  if (Error err = decoder().Decode(mapping, &o)) return Fail(err);
  auto base = Base::New(o.Base);
  if (!base) return Fail(base.error());
  return std::make_shared<TuicKind>(std::move(o), std::move(*base));
}

Result<std::shared_ptr<constant::InboundListener>> buildVless(const std::string&, const structure::Value& mapping) {
  VlessOption o;
  if (Error err = decoder().Decode(mapping, &o)) return Fail(err);
  auto base = Base::New(o.Base);
  if (!base) return Fail(base.error());
  return std::make_shared<VlessKind>(std::move(o), std::move(*base));
}

Result<std::shared_ptr<constant::InboundListener>> buildTrojan(const std::string&, const structure::Value& mapping) {
  TrojanOption o;
  if (Error err = decoder().Decode(mapping, &o)) return Fail(err);
  auto base = Base::New(o.Base);
  if (!base) return Fail(base.error());
  return std::make_shared<TrojanKind>(std::move(o), std::move(*base));
}

Result<std::shared_ptr<constant::InboundListener>> buildAnyTLS(const std::string&, const structure::Value& mapping) {
  AnyTLSOption o;
  if (Error err = decoder().Decode(mapping, &o)) return Fail(err);
  auto base = Base::New(o.Base);
  if (!base) return Fail(base.error());
  return std::make_shared<AnyTLSKind>(std::move(o), std::move(*base));
}

Result<std::shared_ptr<constant::InboundListener>> buildTun(const std::string&, const structure::Value& mapping) {
  TunOption o;
  // Preset before Decode, so it is what an entry that does not set DNSHijack ends up with. Setting
  // it afterwards would overwrite the value the entry asks for.
  o.Tun.DNSHijack = {"0.0.0.0:53"};
  if (Error err = decoder().Decode(mapping, &o)) return Fail(err);
  auto base = Base::New(o.Base);
  if (!base) return Fail(base.error());
  return std::make_shared<TunKind>(std::move(o), std::move(*base));
}

// The kind decoded from the entry, starting from the given option record.
template <typename Option>
ListenerMake local(Option start = {}) {
  // start is captured by value and copied again into build on every call, so entries decoded
  // through the same table row cannot see each other's values.
  return [start](const std::string& kind, const structure::Value& mapping) { return build(kind, mapping, start); };
}

// A server kind this build does not have: refused by name rather than
// taken for a typing error.
Result<std::shared_ptr<constant::InboundListener>> unavailable(const std::string& kind, const structure::Value&) {
  // The mapping is not looked at, so even an entry with other mistakes gets this message.
  return Fail(Errorf("listener type {} is not available in this build", kind));
}

// Start record for kinds whose UDP side is on by default: an entry has to write udp: false to
// switch it off. Works for option types that have a UDP member.
template <typename Option>
Option withUDP() {
  Option o;
  o.UDP = true;
  return o;
}

// The "type" texts of the listeners list, compared exactly.
const utils::KindTable<ListenerMake>& ListenerKinds() {
  // Built once, on first use. Functions and the lambdas from local both fit ListenerMake, so a row
  // may hold either: local for the kinds served by Kind, a named builder for those with a class of
  // their own. A row with withUDP differs from a plain one only in the defaults it starts from.
  static const utils::KindTable<ListenerMake> table = {
      {"http", local<HTTPOption>()},
      {"socks", local(withUDP<SocksOption>())},
      {"mixed", local(withUDP<MixedOption>())},
      {"redir", local<RedirOption>()},
      {"tproxy", local(withUDP<TProxyOption>())},
      {"tunnel", local<TunnelOption>()},
      {"tun", &buildTun},
      {"shadowsocks", local<ShadowSocksOption>()},
      {"vmess", local<VmessOption>()},
      {"vless", &buildVless},
      {"trojan", &buildTrojan},
      {"tuic", &buildTuic},
      {"hysteria2", &BuildHysteria2},
      {"hysteria2-realm", &unavailable},
      {"anytls", &buildAnyTLS},
      {"mieru", &unavailable},
      {"snell", &unavailable},
      {"sudoku", &unavailable},
      {"trusttunnel", &unavailable},
  };
  return table;
}

}  // namespace

// EncodeOption is defined in this file, so other files can link only to the types instantiated
// here, and a further option type they encode needs its own line. Hysteria2Option has none, as
// Hysteria2Kind makes its comparison text without EncodeOption.
template std::string EncodeOption(const HTTPOption&);
template std::string EncodeOption(const SocksOption&);
template std::string EncodeOption(const MixedOption&);
template std::string EncodeOption(const RedirOption&);
template std::string EncodeOption(const TProxyOption&);
template std::string EncodeOption(const TunnelOption&);
template std::string EncodeOption(const TunOption&);
template std::string EncodeOption(const ShadowSocksOption&);
template std::string EncodeOption(const VmessOption&);
template std::string EncodeOption(const TuicOption&);
template std::string EncodeOption(const TrojanOption&);
template std::string EncodeOption(const VlessOption&);
template std::string EncodeOption(const AnyTLSOption&);

// Entry point for one item of the listeners list. It returns a listener that is built but not
// opened; the caller still has to call Listen. The type is checked first because it decides which
// option record the entry is decoded into.
Result<std::shared_ptr<constant::InboundListener>> ParseListener(const structure::Value& mapping) {
  const structure::Value* type = mapping.Find("type");
  // The null test has to come before IsString, as an absent key gives no value to ask. A type that
  // is present but not a string, such as a number, is reported the same way as a missing one.
  if (type == nullptr || !type->IsString()) return Fail(Error::New("missing type"));
  const std::string& kind = type->AsString();
  const ListenerMake* make = ListenerKinds().Find(kind);
  // Reached only for a text that has no row. The refused kinds do have one, so they pass this test
  // and fail in their own builder with a different message.
  if (!make) return Fail(Errorf("unsupport proxy type: {}", kind));
  return (*make)(kind, mapping);
}

}  // namespace drovane::named
