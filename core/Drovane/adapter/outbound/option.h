#pragma once

// The option records of outbound kinds as the configuration decoder fills
// them (tag "proxy"). Fields the configuration never sets (the dialer, the
// tunnel and the provider name handed in by the caller) stay outside the
// description.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/structure/structure.h"
#include "constant/enums.h"

namespace drovane::constant {
class Dialer;
class Proxy;
}  // namespace drovane::constant

namespace drovane::outbound {

// The block at the head of every outbound option record.
struct BasicOption {
  bool TFO = false;
  bool MPTCP = false;
  std::string Interface;
  int RoutingMark = 0;
  constant::DNSPrefer IPVersion = constant::DNSPrefer::DualStack;
  std::string DialerProxy;
  // Set by the caller only, never by the configuration:
  std::shared_ptr<constant::Dialer> DialerForAPI;  // used in place of every other dial setting
  // The routing engine's proxy table, where dialer-proxy names are looked
  // up at each dial (the by-name proxy dialer's lookup).
  std::function<std::shared_ptr<constant::Proxy>(const std::string& name)> TunnelForAPI;
  std::string ProviderName;
};
STRUCTURE_DECLARE(BasicOption);

// The built-in kinds as configuration entries: the common block and a name.
struct DirectOption {
  BasicOption Basic;
  std::string Name;
};
STRUCTURE_DECLARE(DirectOption);

struct RejectOption {
  BasicOption Basic;
  std::string Name;
};
STRUCTURE_DECLARE(RejectOption);

struct DnsOption {
  BasicOption Basic;
  std::string Name;
};
STRUCTURE_DECLARE(DnsOption);

// "ech-opts" of the kinds that open TLS to their server.
struct ECHOptions {
  bool Enable = false;
  std::string Config;           // base64 (standard, padded) configuration list
  std::string QueryServerName;  // looked up in DNS when Config is empty
};
STRUCTURE_DECLARE(ECHOptions);

// "reality-opts"; PublicKey is required once the map is given.
struct RealityOptions {
  std::string PublicKey;  // X25519, base64 URL alphabet without padding
  std::string ShortID;    // hexadecimal, at most 8 bytes
  bool SupportX25519MLKEM768 = false;
};
STRUCTURE_DECLARE(RealityOptions);

// The certificate keys of every kind that opens TLS to its server (and of
// the plugins, under their own tag): verification, the pin, the client pair.
struct TLSCertOption {
  bool SkipCertVerify = false;
  std::string Fingerprint;  // pinned server certificate
  std::string Certificate;  // client certificate, as the key-pair loader takes it
  std::string PrivateKey;
};
STRUCTURE_DECLARE(TLSCertOption);

// The TLS keys of the stream kinds (VMess, VLESS, Trojan): the certificate
// keys, the offered protocols, ECH, REALITY and the browser fingerprint. The
// server name and the TLS switch stay with each kind, under its own key.
struct StreamTLSOption {
  TLSCertOption Cert;
  std::vector<std::string> ALPN;
  ECHOptions ECHOpts;
  RealityOptions RealityOpts;
  std::string ClientFingerprint;
};
STRUCTURE_DECLARE(StreamTLSOption);

struct ShadowSocksOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Password;
  std::string Cipher;
  bool UDP = false;
  std::string Plugin;
  std::map<std::string, structure::Value> PluginOpts;
  bool UDPOverTCP = false;
  int UDPOverTCPVersion = 0;
  std::string ClientFingerprint;
};
STRUCTURE_DECLARE(ShadowSocksOption);

struct Socks5Option {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string UserName;
  std::string Password;
  bool TLS = false;
  bool UDP = false;
  TLSCertOption TLSOpts;
};
STRUCTURE_DECLARE(Socks5Option);

struct HttpOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string UserName;
  std::string Password;
  bool TLS = false;
  std::string SNI;
  TLSCertOption TLSOpts;
  std::map<std::string, std::string> Headers;
};
STRUCTURE_DECLARE(HttpOption);

// The transport sub-records of the stream kinds (VMess, VLESS).
struct HTTPOptions {
  std::string Method;
  std::vector<std::string> Path;
  std::map<std::string, std::vector<std::string>> Headers;
};
STRUCTURE_DECLARE(HTTPOptions);

struct HTTP2Options {
  std::vector<std::string> Host;
  std::string Path;
};
STRUCTURE_DECLARE(HTTP2Options);

struct GrpcOptions {
  std::string GrpcServiceName;
  std::string GrpcUserAgent;
  int PingInterval = 0;
  int MaxConnections = 0;
  int MinStreams = 0;
  int MaxStreams = 0;
};
STRUCTURE_DECLARE(GrpcOptions);

struct WSOptions {
  std::string Path;
  std::map<std::string, std::string> Headers;
  int MaxEarlyData = 0;
  std::string EarlyDataHeaderName;
  bool V2rayHttpUpgrade = false;
  bool V2rayHttpUpgradeFastOpen = false;
};
STRUCTURE_DECLARE(WSOptions);

struct VmessOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string UUID;
  int AlterID = 0;
  std::string Cipher;
  bool UDP = false;
  std::string Network;
  bool TLS = false;
  StreamTLSOption TLSOpts;
  std::string ServerName;
  HTTPOptions HTTPOpts;
  HTTP2Options HTTP2Opts;
  GrpcOptions GrpcOpts;
  WSOptions WSOpts;
  bool PacketAddr = false;
  bool XUDP = false;
  std::string PacketEncoding;
  bool GlobalPadding = false;
  bool AuthenticatedLength = false;
};
STRUCTURE_DECLARE(VmessOption);

struct VlessOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string UUID;
  std::string Flow;
  bool TLS = false;
  bool UDP = false;
  bool PacketAddr = false;
  bool XUDP = false;
  std::string PacketEncoding;
  std::string Encryption;
  std::string Network;
  HTTPOptions HTTPOpts;
  HTTP2Options HTTP2Opts;
  GrpcOptions GrpcOpts;
  WSOptions WSOpts;
  // The split-HTTP settings, kept as given until that transport is built.
  std::map<std::string, structure::Value> XHTTPOpts;
  StreamTLSOption TLSOpts;
  std::string ServerName;
};
STRUCTURE_DECLARE(VlessOption);

// "ss-opts" of the trojan kind: a Shadowsocks AEAD layer between the
// transport and the Trojan request.
struct TrojanSSOption {
  bool Enabled = false;
  std::string Method;  // empty: AES-128-GCM
  std::string Password;
};
STRUCTURE_DECLARE(TrojanSSOption);

struct TrojanOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Password;
  StreamTLSOption TLSOpts;
  std::string SNI;
  bool UDP = false;
  std::string Network;
  GrpcOptions GrpcOpts;
  WSOptions WSOpts;
  TrojanSSOption SSOpts;
};
STRUCTURE_DECLARE(TrojanOption);

// The "anytls" kind; the idle durations are in seconds, 5 or less meaning 30.
struct AnyTLSOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Password;
  std::vector<std::string> ALPN;
  std::string SNI;
  ECHOptions ECHOpts;
  std::string ClientFingerprint;
  TLSCertOption Cert;
  bool UDP = false;
  int IdleSessionCheckInterval = 0;
  int IdleSessionTimeout = 0;
  int MinIdleSession = 0;
};
STRUCTURE_DECLARE(AnyTLSOption);

// The "tuic" kind; zero values are replaced by the defaults in NewTuic.
struct TuicOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Token;
  std::string UUID;
  std::string Password;
  std::string Ip;
  int HeartbeatInterval = 0;
  std::vector<std::string> ALPN;
  bool ReduceRtt = false;
  int RequestTimeout = 0;
  std::string UdpRelayMode;
  std::string CongestionController;
  bool DisableSni = false;
  int MaxUdpRelayPacketSize = 0;
  bool FastOpen = false;
  int MaxOpenStreams = 0;
  int CWND = 0;
  std::string BBRProfile;
  TLSCertOption Cert;
  int ReceiveWindowConn = 0;
  int ReceiveWindow = 0;
  bool DisableMTUDiscovery = false;
  int MaxDatagramFrameSize = 0;
  std::string SNI;
  ECHOptions ECHOpts;
  bool UDPOverStream = false;
  int UDPOverStreamVersion = 0;
};
STRUCTURE_DECLARE(TuicOption);

}  // namespace drovane::outbound
