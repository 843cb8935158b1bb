#pragma once

// The named listeners of the `listeners` list: the common option part and
// base, the local kinds (http, socks, mixed, redir, tproxy, tunnel), their
// parsing from an entry's map, and the equality that decides whether a
// running listener is kept.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/inbound/inbound.h"
#include "common/error/error.h"
#include "common/netip/netip.h"
#include "common/structure/structure.h"
#include "common/structure/value.h"
#include "common/utils/ranges.h"
#include "constant/rules.h"
#include "listener/auth/auth.h"
#include "listener/config/tun.h"

namespace drovane::named {

struct BaseOption {
  std::string NameStr;
  std::string Listen;
  std::string Port;
  std::string SpecialRules;
  std::string SpecialProxy;
};

struct AuthUser {
  std::string Username;
  std::string Password;
};
// Absent: the default store; empty: no authentication; else these users.
using AuthUsers = std::optional<std::vector<AuthUser>>;
listener_auth::StorePtr GetAuthStore(const AuthUsers& users);

struct RealityLimitFallback {
  std::uint64_t AfterBytes = 0;
  std::uint64_t BytesPerSec = 0;
  std::uint64_t BurstBytesPerSec = 0;
};
// REALITY server settings of the http, socks and mixed kinds; when the key
// is given, its first four fields are required.
struct RealityConfig {
  std::string Dest;
  std::string PrivateKey;
  std::vector<std::string> ShortID;
  std::vector<std::string> ServerNames;
  std::int64_t MaxTimeDifference = 0;
  std::string Proxy;
  std::optional<RealityLimitFallback> LimitFallbackUpload;
  std::optional<RealityLimitFallback> LimitFallbackDownload;
};

struct HTTPOption {
  BaseOption Base;
  AuthUsers Users;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::optional<RealityConfig> Reality;
};
// Socks and mixed share the layout.
struct SocksOption {
  BaseOption Base;
  AuthUsers Users;
  bool UDP = false;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::optional<RealityConfig> Reality;
};
struct MixedOption : SocksOption {};
struct RedirOption {
  BaseOption Base;
};
struct TProxyOption {
  BaseOption Base;
  bool UDP = false;
};
struct TunnelOption {
  BaseOption Base;
  std::vector<std::string> Network;
  std::string Target;
};

// The multiplex settings of the server kinds; kept, not applied yet.
struct MuxBrutal {
  bool Enabled = false;
  std::string Up;
  std::string Down;
};
struct MuxOption {
  bool Padding = false;
  MuxBrutal Brutal;
};

struct ShadowTLSUser {
  std::string Name;
  std::string Password;
};
struct ShadowTLSHandshakeOptions {
  std::string Dest;
  std::string Proxy;
};
struct ShadowTLS {
  bool Enable = false;
  int Version = 0;
  std::string Password;
  std::optional<std::vector<ShadowTLSUser>> Users;
  ShadowTLSHandshakeOptions Handshake;
  std::map<std::string, ShadowTLSHandshakeOptions> HandshakeForServerName;
  bool StrictMode = false;
  std::string WildcardSNI;
};
struct KcpTun {
  bool Enable = false;
  std::string Key, Crypt, Mode;
  int Conn = 0, AutoExpire = 0, ScavengeTTL = 0, MTU = 0, RateLimit = 0, SndWnd = 0, RcvWnd = 0, DataShard = 0,
      ParityShard = 0, DSCP = 0;
  bool NoComp = false, AckNodelay = false;
  int NoDelay = 0, Interval = 0, Resend = 0, NoCongestion = 0, SockBuf = 0, SmuxVer = 0, SmuxBuf = 0, FrameSize = 0,
      StreamBuf = 0, KeepAlive = 0;
};
struct SimpleObfsOption {
  bool Enable = false;
  std::string Mode;
};

// The "shadowsocks" server kind; "udp" is on unless the entry turns it off.
struct ShadowSocksOption {
  BaseOption Base;
  std::string Password;
  std::string Cipher;
  bool UDP = true;
  MuxOption Mux;
  ShadowTLS ShadowTLSOpt;
  KcpTun KcpTunOpt;
  SimpleObfsOption SimpleObfs;
};

struct VmessUserOption {
  std::string Username;
  std::string UUID;
  int AlterID = 0;
};
// The "vmess" server kind.
struct VmessOption {
  BaseOption Base;
  std::vector<VmessUserOption> Users;
  std::string WsPath;
  std::string GrpcServiceName;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::optional<RealityConfig> Reality;
  MuxOption Mux;
};

struct VlessUserOption {
  std::string Username;
  std::string UUID;
  std::string Flow;
};
// The split-HTTP keys this build reads; the others are kept as given.
struct XHTTPConfigOption {
  std::string Path;
  std::string Host;
  std::string Mode;
};
// The "vless" server kind.
struct VlessOption {
  BaseOption Base;
  std::vector<VlessUserOption> Users;
  std::string Decryption;
  std::string WsPath;
  XHTTPConfigOption XHTTPConfig;
  std::string GrpcServiceName;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  bool AllowInsecure = false;
  std::optional<RealityConfig> Reality;
  MuxOption Mux;
};

struct TrojanUserOption {
  std::string Username;
  std::string Password;
};
struct TrojanSSOption {
  bool Enabled = false;
  std::string Method;
  std::string Password;
};
// The "trojan" server kind.
struct TrojanOption {
  BaseOption Base;
  std::vector<TrojanUserOption> Users;
  std::string WsPath;
  std::string GrpcServiceName;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  bool AllowInsecure = false;
  std::optional<RealityConfig> Reality;
  MuxOption Mux;
  TrojanSSOption SSOption;
};

// The "anytls" server kind; "certificate" and "private-key" must be given
// (empty when no certificate is served).
struct AnyTLSOption {
  BaseOption Base;
  structure::Ordered<std::string> Users;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  bool AllowInsecure = false;
  std::string PaddingScheme;
};

// The "tuic" server kind; the presets are filled before the entry is read.
struct TuicOption {
  BaseOption Base;
  std::vector<std::string> Token;
  structure::Ordered<std::string> Users;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::string CongestionController = "bbr";
  int MaxIdleTime = 15000;
  int AuthenticationTimeout = 1000;
  std::vector<std::string> ALPN{"h3"};
  int MaxUdpRelayPacketSize = 1500;
  int CWND = 0;
  std::string BBRProfile;
  MuxOption Mux;
};

// A named TUN interface: the common keys and every TUN setting under the
// keys of the tun section (enable is set by the listener itself).
struct TunOption {
  BaseOption Base;
  listener_config::Tun Tun;
};

STRUCTURE_DECLARE(BaseOption);
STRUCTURE_DECLARE(AuthUser);
STRUCTURE_DECLARE(RealityLimitFallback);
STRUCTURE_DECLARE(RealityConfig);
STRUCTURE_DECLARE(HTTPOption);
STRUCTURE_DECLARE(SocksOption);
STRUCTURE_DECLARE(MixedOption);
STRUCTURE_DECLARE(RedirOption);
STRUCTURE_DECLARE(TProxyOption);
STRUCTURE_DECLARE(TunnelOption);
STRUCTURE_DECLARE(TunOption);
STRUCTURE_DECLARE(MuxBrutal);
STRUCTURE_DECLARE(MuxOption);
STRUCTURE_DECLARE(ShadowTLSUser);
STRUCTURE_DECLARE(ShadowTLSHandshakeOptions);
STRUCTURE_DECLARE(ShadowTLS);
STRUCTURE_DECLARE(KcpTun);
STRUCTURE_DECLARE(SimpleObfsOption);
STRUCTURE_DECLARE(ShadowSocksOption);
STRUCTURE_DECLARE(VmessUserOption);
STRUCTURE_DECLARE(VmessOption);
STRUCTURE_DECLARE(TuicOption);
STRUCTURE_DECLARE(AnyTLSOption);
STRUCTURE_DECLARE(VlessUserOption);
STRUCTURE_DECLARE(XHTTPConfigOption);
STRUCTURE_DECLARE(VlessOption);
STRUCTURE_DECLARE(TrojanUserOption);
STRUCTURE_DECLARE(TrojanSSOption);
STRUCTURE_DECLARE(TrojanOption);

// What every kind rests on: the name, the parsed listen address and ports.
class Base {
 public:
  // Empty listen becomes "0.0.0.0" in the record itself; the address must be
  // an IP literal and the port text a list of at most 28 ranges.
  static Result<Base> New(BaseOption& option);

  const std::string& Name() const noexcept { return name_; }
  // Every address to bind, "," between them; port 0 when no port is given.
  std::string RawAddress() const;
  // The name, the sub-rules and the proxy of the listener, as additions.
  inbound::Additions Additions() const;

 private:
  std::string name_;
  netip::Addr listen_;
  utils::IntRanges<std::uint16_t> ports_;
  std::string rules_, proxy_;
};

// Logs that a named protocol server listens.
void LogListening(std::string_view tag, const std::string& name, const std::string& address);

// A named protocol server over every listen address, opened by Listen: what
// the server kinds share. Each says how its server is opened and what its
// configuration compares by.
template <typename ListenerPtr>
class ServerKind : public constant::InboundListener {
 public:
  ServerKind(Base base, std::string tag) : base_(std::move(base)), tag_(std::move(tag)) {}
  std::string Name() const override { return base_.Name(); }
  std::string RawAddress() const override { return base_.RawAddress(); }
  std::string Address() const override {
    std::string out;
    if (l_)
      for (const auto& a : l_->AddrList()) out += (out.empty() ? "" : ",") + a;
    return out;
  }
  Status Close() override {
    if (!l_) return {};
    auto st = l_->Close();
    l_.reset();
    return st;
  }
  Status Listen(constant::TunnelPtr tunnel) override {
    auto l = open(std::move(tunnel));
    if (!l) return Fail(l.error());
    l_ = *l;
    LogListening(tag_, base_.Name(), Address());
    return {};
  }
  // The protocol listener while open; null before Listen and after Close.
  const ListenerPtr& Opened() const { return l_; }

 protected:
  virtual Result<ListenerPtr> open(constant::TunnelPtr tunnel) const = 0;
  Base base_;

 private:
  std::string tag_;
  ListenerPtr l_;
};

// The JSON text Equal compares: every field under its field name.
template <typename Option>
std::string EncodeOption(const Option& option);

// Builds the listener of one entry; it opens nothing until Listen.
// "missing type", "unsupport proxy type: %s", the decoder's errors and the
// base's.
Result<std::shared_ptr<constant::InboundListener>> ParseListener(const structure::Value& mapping);

}  // namespace drovane::named
