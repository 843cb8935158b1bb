/*
 * Ties the members of each option record to the configuration keys they are read from, so that the
 * decoder can fill the records declared in the header. Each described field carries a tag string:
 * the part before the comma is the key, and omitempty marks a key that an entry may leave out. A
 * record listed with STRUCTURE_EMBED has no key of its own, so its fields sit among the owner's
 * keys, while a nested record such as the one under "ws-opts" is a map of its own. ECHOptions and
 * TLSCertOption carry a second tag, "obfs", because plugins read them too.
 */
#include "adapter/outbound/option.h"

#include "common/structure/fields.h"

namespace drovane::outbound {

// The record of each outbound kind embeds this block, so a key added here becomes valid in all of
// them and must not clash with a key that a kind already uses. DialerForAPI, TunnelForAPI and
// ProviderName are left out on purpose: listing one would let a configuration set what only the
// caller may supply. Keys do not always follow the member names, as with Interface, which is read
// from "interface-name"; renaming a member is harmless to users, but changing its key breaks
// existing configurations.
STRUCTURE_FIELDS(BasicOption,
  STRUCTURE_FIELD(TFO, R"(proxy:"tfo,omitempty")"),
  STRUCTURE_FIELD(MPTCP, R"(proxy:"mptcp,omitempty")"),
  STRUCTURE_FIELD(Interface, R"(proxy:"interface-name,omitempty")"),
  STRUCTURE_FIELD(RoutingMark, R"(proxy:"routing-mark,omitempty")"),
  STRUCTURE_FIELD(IPVersion, R"(proxy:"ip-version,omitempty")"),
  STRUCTURE_FIELD(DialerProxy, R"(proxy:"dialer-proxy,omitempty")"))

STRUCTURE_FIELDS(DirectOption, STRUCTURE_EMBED(Basic), STRUCTURE_FIELD(Name, R"(proxy:"name")"))
STRUCTURE_FIELDS(RejectOption, STRUCTURE_EMBED(Basic), STRUCTURE_FIELD(Name, R"(proxy:"name")"))
STRUCTURE_FIELDS(DnsOption, STRUCTURE_EMBED(Basic), STRUCTURE_FIELD(Name, R"(proxy:"name")"))

STRUCTURE_FIELDS(ECHOptions,
  STRUCTURE_FIELD(Enable, R"(proxy:"enable,omitempty" obfs:"enable,omitempty")"),
  STRUCTURE_FIELD(Config, R"(proxy:"config,omitempty" obfs:"config,omitempty")"),
  STRUCTURE_FIELD(QueryServerName, R"(proxy:"query-server-name,omitempty" obfs:"query-server-name,omitempty")"))

STRUCTURE_FIELDS(RealityOptions,
  STRUCTURE_FIELD(PublicKey, R"(proxy:"public-key")"),
  STRUCTURE_FIELD(ShortID, R"(proxy:"short-id,omitempty")"),
  STRUCTURE_FIELD(SupportX25519MLKEM768, R"(proxy:"support-x25519mlkem768,omitempty")"))

STRUCTURE_FIELDS(TLSCertOption,
  STRUCTURE_FIELD(SkipCertVerify, R"(proxy:"skip-cert-verify,omitempty" obfs:"skip-cert-verify,omitempty")"),
  STRUCTURE_FIELD(Fingerprint, R"(proxy:"fingerprint,omitempty" obfs:"fingerprint,omitempty")"),
  STRUCTURE_FIELD(Certificate, R"(proxy:"certificate,omitempty" obfs:"certificate,omitempty")"),
  STRUCTURE_FIELD(PrivateKey, R"(proxy:"private-key,omitempty" obfs:"private-key,omitempty")"))

STRUCTURE_FIELDS(StreamTLSOption,
  STRUCTURE_EMBED(Cert),
  STRUCTURE_FIELD(ALPN, R"(proxy:"alpn,omitempty")"),
  STRUCTURE_FIELD(ECHOpts, R"(proxy:"ech-opts,omitempty")"),
  STRUCTURE_FIELD(RealityOpts, R"(proxy:"reality-opts,omitempty")"),
  STRUCTURE_FIELD(ClientFingerprint, R"(proxy:"client-fingerprint,omitempty")"))

STRUCTURE_FIELDS(ShadowSocksOption,
  STRUCTURE_EMBED(Basic),
  STRUCTURE_FIELD(Name, R"(proxy:"name")"),
  STRUCTURE_FIELD(Server, R"(proxy:"server")"),
  STRUCTURE_FIELD(Port, R"(proxy:"port")"),
  STRUCTURE_FIELD(Password, R"(proxy:"password")"),
  STRUCTURE_FIELD(Cipher, R"(proxy:"cipher")"),
  STRUCTURE_FIELD(UDP, R"(proxy:"udp,omitempty")"),
  STRUCTURE_FIELD(Plugin, R"(proxy:"plugin,omitempty")"),
  STRUCTURE_FIELD(PluginOpts, R"(proxy:"plugin-opts,omitempty")"),
  STRUCTURE_FIELD(UDPOverTCP, R"(proxy:"udp-over-tcp,omitempty")"),
  STRUCTURE_FIELD(UDPOverTCPVersion, R"(proxy:"udp-over-tcp-version,omitempty")"),
  STRUCTURE_FIELD(ClientFingerprint, R"(proxy:"client-fingerprint,omitempty")"))

STRUCTURE_FIELDS(Socks5Option,
  STRUCTURE_EMBED(Basic),
  STRUCTURE_FIELD(Name, R"(proxy:"name")"),
  STRUCTURE_FIELD(Server, R"(proxy:"server")"),
  STRUCTURE_FIELD(Port, R"(proxy:"port")"),
  STRUCTURE_FIELD(UserName, R"(proxy:"username,omitempty")"),
  STRUCTURE_FIELD(Password, R"(proxy:"password,omitempty")"),
  STRUCTURE_FIELD(TLS, R"(proxy:"tls,omitempty")"),
  STRUCTURE_FIELD(UDP, R"(proxy:"udp,omitempty")"),
  STRUCTURE_EMBED(TLSOpts))

STRUCTURE_FIELDS(HttpOption,
  STRUCTURE_EMBED(Basic),
  STRUCTURE_FIELD(Name, R"(proxy:"name")"),
  STRUCTURE_FIELD(Server, R"(proxy:"server")"),
  STRUCTURE_FIELD(Port, R"(proxy:"port")"),
  STRUCTURE_FIELD(UserName, R"(proxy:"username,omitempty")"),
  STRUCTURE_FIELD(Password, R"(proxy:"password,omitempty")"),
  STRUCTURE_FIELD(TLS, R"(proxy:"tls,omitempty")"),
  STRUCTURE_FIELD(SNI, R"(proxy:"sni,omitempty")"),
  STRUCTURE_EMBED(TLSOpts),
  STRUCTURE_FIELD(Headers, R"(proxy:"headers,omitempty")"))

STRUCTURE_FIELDS(HTTPOptions,
  STRUCTURE_FIELD(Method, R"(proxy:"method,omitempty")"),
  STRUCTURE_FIELD(Path, R"(proxy:"path,omitempty")"),
  STRUCTURE_FIELD(Headers, R"(proxy:"headers,omitempty")"))

STRUCTURE_FIELDS(HTTP2Options,
  STRUCTURE_FIELD(Host, R"(proxy:"host,omitempty")"),
  STRUCTURE_FIELD(Path, R"(proxy:"path,omitempty")"))

STRUCTURE_FIELDS(GrpcOptions,
  STRUCTURE_FIELD(GrpcServiceName, R"(proxy:"grpc-service-name,omitempty")"),
  STRUCTURE_FIELD(GrpcUserAgent, R"(proxy:"grpc-user-agent,omitempty")"),
  STRUCTURE_FIELD(PingInterval, R"(proxy:"ping-interval,omitempty")"),
  STRUCTURE_FIELD(MaxConnections, R"(proxy:"max-connections,omitempty")"),
  STRUCTURE_FIELD(MinStreams, R"(proxy:"min-streams,omitempty")"),
  STRUCTURE_FIELD(MaxStreams, R"(proxy:"max-streams,omitempty")"))

STRUCTURE_FIELDS(WSOptions,
  STRUCTURE_FIELD(Path, R"(proxy:"path,omitempty")"),
  STRUCTURE_FIELD(Headers, R"(proxy:"headers,omitempty")"),
  STRUCTURE_FIELD(MaxEarlyData, R"(proxy:"max-early-data,omitempty")"),
  STRUCTURE_FIELD(EarlyDataHeaderName, R"(proxy:"early-data-header-name,omitempty")"),
  STRUCTURE_FIELD(V2rayHttpUpgrade, R"(proxy:"v2ray-http-upgrade,omitempty")"),
  STRUCTURE_FIELD(V2rayHttpUpgradeFastOpen, R"(proxy:"v2ray-http-upgrade-fast-open,omitempty")"))

STRUCTURE_FIELDS(VmessOption,
  STRUCTURE_EMBED(Basic),
  STRUCTURE_FIELD(Name, R"(proxy:"name")"),
  STRUCTURE_FIELD(Server, R"(proxy:"server")"),
  STRUCTURE_FIELD(Port, R"(proxy:"port")"),
  STRUCTURE_FIELD(UUID, R"(proxy:"uuid")"),
  STRUCTURE_FIELD(AlterID, R"(proxy:"alterId")"),
  STRUCTURE_FIELD(Cipher, R"(proxy:"cipher")"),
  STRUCTURE_FIELD(UDP, R"(proxy:"udp,omitempty")"),
  STRUCTURE_FIELD(Network, R"(proxy:"network,omitempty")"),
  STRUCTURE_FIELD(TLS, R"(proxy:"tls,omitempty")"),
  STRUCTURE_EMBED(TLSOpts),
  STRUCTURE_FIELD(ServerName, R"(proxy:"servername,omitempty")"),
  STRUCTURE_FIELD(HTTPOpts, R"(proxy:"http-opts,omitempty")"),
  STRUCTURE_FIELD(HTTP2Opts, R"(proxy:"h2-opts,omitempty")"),
  STRUCTURE_FIELD(GrpcOpts, R"(proxy:"grpc-opts,omitempty")"),
  STRUCTURE_FIELD(WSOpts, R"(proxy:"ws-opts,omitempty")"),
  STRUCTURE_FIELD(PacketAddr, R"(proxy:"packet-addr,omitempty")"),
  STRUCTURE_FIELD(XUDP, R"(proxy:"xudp,omitempty")"),
  STRUCTURE_FIELD(PacketEncoding, R"(proxy:"packet-encoding,omitempty")"),
  STRUCTURE_FIELD(GlobalPadding, R"(proxy:"global-padding,omitempty")"),
  STRUCTURE_FIELD(AuthenticatedLength, R"(proxy:"authenticated-length,omitempty")"))


STRUCTURE_FIELDS(VlessOption,
  STRUCTURE_EMBED(Basic),
  STRUCTURE_FIELD(Name, R"(proxy:"name")"),
  STRUCTURE_FIELD(Server, R"(proxy:"server")"),
  STRUCTURE_FIELD(Port, R"(proxy:"port")"),
  STRUCTURE_FIELD(UUID, R"(proxy:"uuid")"),
  STRUCTURE_FIELD(Flow, R"(proxy:"flow,omitempty")"),
  STRUCTURE_FIELD(TLS, R"(proxy:"tls,omitempty")"),
  STRUCTURE_FIELD(UDP, R"(proxy:"udp,omitempty")"),
  STRUCTURE_FIELD(PacketAddr, R"(proxy:"packet-addr,omitempty")"),
  STRUCTURE_FIELD(XUDP, R"(proxy:"xudp,omitempty")"),
  STRUCTURE_FIELD(PacketEncoding, R"(proxy:"packet-encoding,omitempty")"),
  STRUCTURE_FIELD(Encryption, R"(proxy:"encryption,omitempty")"),
  STRUCTURE_FIELD(Network, R"(proxy:"network,omitempty")"),
  STRUCTURE_FIELD(HTTPOpts, R"(proxy:"http-opts,omitempty")"),
  STRUCTURE_FIELD(HTTP2Opts, R"(proxy:"h2-opts,omitempty")"),
  STRUCTURE_FIELD(GrpcOpts, R"(proxy:"grpc-opts,omitempty")"),
  STRUCTURE_FIELD(WSOpts, R"(proxy:"ws-opts,omitempty")"),
  STRUCTURE_FIELD(XHTTPOpts, R"(proxy:"xhttp-opts,omitempty")"),
  STRUCTURE_EMBED(TLSOpts),
  STRUCTURE_FIELD(ServerName, R"(proxy:"servername,omitempty")"))

STRUCTURE_FIELDS(TrojanSSOption,
  STRUCTURE_FIELD(Enabled, R"(proxy:"enabled,omitempty")"),
  STRUCTURE_FIELD(Method, R"(proxy:"method,omitempty")"),
  STRUCTURE_FIELD(Password, R"(proxy:"password,omitempty")"))

STRUCTURE_FIELDS(TrojanOption,
  STRUCTURE_EMBED(Basic),
  STRUCTURE_FIELD(Name, R"(proxy:"name")"),
  STRUCTURE_FIELD(Server, R"(proxy:"server")"),
  STRUCTURE_FIELD(Port, R"(proxy:"port")"),
  STRUCTURE_FIELD(Password, R"(proxy:"password")"),
  STRUCTURE_FIELD(SNI, R"(proxy:"sni,omitempty")"),
  STRUCTURE_EMBED(TLSOpts),
  STRUCTURE_FIELD(UDP, R"(proxy:"udp,omitempty")"),
  STRUCTURE_FIELD(Network, R"(proxy:"network,omitempty")"),
  STRUCTURE_FIELD(GrpcOpts, R"(proxy:"grpc-opts,omitempty")"),
  STRUCTURE_FIELD(WSOpts, R"(proxy:"ws-opts,omitempty")"),
  STRUCTURE_FIELD(SSOpts, R"(proxy:"ss-opts,omitempty")"))

STRUCTURE_FIELDS(AnyTLSOption,
  STRUCTURE_EMBED(Basic),
  STRUCTURE_FIELD(Name, R"(proxy:"name")"),
  STRUCTURE_FIELD(Server, R"(proxy:"server")"),
  STRUCTURE_FIELD(Port, R"(proxy:"port")"),
  STRUCTURE_FIELD(Password, R"(proxy:"password")"),
  STRUCTURE_FIELD(ALPN, R"(proxy:"alpn,omitempty")"),
  STRUCTURE_FIELD(SNI, R"(proxy:"sni,omitempty")"),
  STRUCTURE_FIELD(ECHOpts, R"(proxy:"ech-opts,omitempty")"),
  STRUCTURE_FIELD(ClientFingerprint, R"(proxy:"client-fingerprint,omitempty")"),
  STRUCTURE_EMBED(Cert),
  STRUCTURE_FIELD(UDP, R"(proxy:"udp,omitempty")"),
  STRUCTURE_FIELD(IdleSessionCheckInterval, R"(proxy:"idle-session-check-interval,omitempty")"),
  STRUCTURE_FIELD(IdleSessionTimeout, R"(proxy:"idle-session-timeout,omitempty")"),
  STRUCTURE_FIELD(MinIdleSession, R"(proxy:"min-idle-session,omitempty")"))

STRUCTURE_FIELDS(TuicOption,
  STRUCTURE_EMBED(Basic),
  STRUCTURE_FIELD(Name, R"(proxy:"name")"),
  STRUCTURE_FIELD(Server, R"(proxy:"server")"),
  STRUCTURE_FIELD(Port, R"(proxy:"port")"),
  STRUCTURE_FIELD(Token, R"(proxy:"token,omitempty")"),
  STRUCTURE_FIELD(UUID, R"(proxy:"uuid,omitempty")"),
  STRUCTURE_FIELD(Password, R"(proxy:"password,omitempty")"),
  STRUCTURE_FIELD(Ip, R"(proxy:"ip,omitempty")"),
  STRUCTURE_FIELD(HeartbeatInterval, R"(proxy:"heartbeat-interval,omitempty")"),
  STRUCTURE_FIELD(ALPN, R"(proxy:"alpn,omitempty")"),
  STRUCTURE_FIELD(ReduceRtt, R"(proxy:"reduce-rtt,omitempty")"),
  STRUCTURE_FIELD(RequestTimeout, R"(proxy:"request-timeout,omitempty")"),
  STRUCTURE_FIELD(UdpRelayMode, R"(proxy:"udp-relay-mode,omitempty")"),
  STRUCTURE_FIELD(CongestionController, R"(proxy:"congestion-controller,omitempty")"),
  STRUCTURE_FIELD(DisableSni, R"(proxy:"disable-sni,omitempty")"),
  STRUCTURE_FIELD(MaxUdpRelayPacketSize, R"(proxy:"max-udp-relay-packet-size,omitempty")"),
  STRUCTURE_FIELD(FastOpen, R"(proxy:"fast-open,omitempty")"),
  STRUCTURE_FIELD(MaxOpenStreams, R"(proxy:"max-open-streams,omitempty")"),
  STRUCTURE_FIELD(CWND, R"(proxy:"cwnd,omitempty")"),
  STRUCTURE_FIELD(BBRProfile, R"(proxy:"bbr-profile,omitempty")"),
  STRUCTURE_EMBED(Cert),
  STRUCTURE_FIELD(ReceiveWindowConn, R"(proxy:"recv-window-conn,omitempty")"),
  STRUCTURE_FIELD(ReceiveWindow, R"(proxy:"recv-window,omitempty")"),
  STRUCTURE_FIELD(DisableMTUDiscovery, R"(proxy:"disable-mtu-discovery,omitempty")"),
  STRUCTURE_FIELD(MaxDatagramFrameSize, R"(proxy:"max-datagram-frame-size,omitempty")"),
  STRUCTURE_FIELD(SNI, R"(proxy:"sni,omitempty")"),
  STRUCTURE_FIELD(ECHOpts, R"(proxy:"ech-opts,omitempty")"),
  STRUCTURE_FIELD(UDPOverStream, R"(proxy:"udp-over-stream,omitempty")"),
  STRUCTURE_FIELD(UDPOverStreamVersion, R"(proxy:"udp-over-stream-version,omitempty")"))

}  // namespace drovane::outbound
