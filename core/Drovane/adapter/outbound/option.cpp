#include "adapter/outbound/option.h"

#include "common/structure/fields.h"

namespace drovane::outbound {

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
  STRUCTURE_FIELD(SkipCertVerify, R"(proxy:"skip-cert-verify,omitempty")"),
  STRUCTURE_FIELD(Fingerprint, R"(proxy:"fingerprint,omitempty")"),
  STRUCTURE_FIELD(Certificate, R"(proxy:"certificate,omitempty")"),
  STRUCTURE_FIELD(PrivateKey, R"(proxy:"private-key,omitempty")"))

STRUCTURE_FIELDS(HttpOption,
  STRUCTURE_EMBED(Basic),
  STRUCTURE_FIELD(Name, R"(proxy:"name")"),
  STRUCTURE_FIELD(Server, R"(proxy:"server")"),
  STRUCTURE_FIELD(Port, R"(proxy:"port")"),
  STRUCTURE_FIELD(UserName, R"(proxy:"username,omitempty")"),
  STRUCTURE_FIELD(Password, R"(proxy:"password,omitempty")"),
  STRUCTURE_FIELD(TLS, R"(proxy:"tls,omitempty")"),
  STRUCTURE_FIELD(SNI, R"(proxy:"sni,omitempty")"),
  STRUCTURE_FIELD(SkipCertVerify, R"(proxy:"skip-cert-verify,omitempty")"),
  STRUCTURE_FIELD(Fingerprint, R"(proxy:"fingerprint,omitempty")"),
  STRUCTURE_FIELD(Certificate, R"(proxy:"certificate,omitempty")"),
  STRUCTURE_FIELD(PrivateKey, R"(proxy:"private-key,omitempty")"),
  STRUCTURE_FIELD(Headers, R"(proxy:"headers,omitempty")"))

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
  STRUCTURE_FIELD(ALPN, R"(proxy:"alpn,omitempty")"),
  STRUCTURE_FIELD(SNI, R"(proxy:"sni,omitempty")"),
  STRUCTURE_FIELD(SkipCertVerify, R"(proxy:"skip-cert-verify,omitempty")"),
  STRUCTURE_FIELD(Fingerprint, R"(proxy:"fingerprint,omitempty")"),
  STRUCTURE_FIELD(Certificate, R"(proxy:"certificate,omitempty")"),
  STRUCTURE_FIELD(PrivateKey, R"(proxy:"private-key,omitempty")"),
  STRUCTURE_FIELD(UDP, R"(proxy:"udp,omitempty")"),
  STRUCTURE_FIELD(Network, R"(proxy:"network,omitempty")"),
  STRUCTURE_FIELD(ECHOpts, R"(proxy:"ech-opts,omitempty")"),
  STRUCTURE_FIELD(RealityOpts, R"(proxy:"reality-opts,omitempty")"),
  STRUCTURE_FIELD(GrpcOpts, R"(proxy:"grpc-opts,omitempty")"),
  STRUCTURE_FIELD(WSOpts, R"(proxy:"ws-opts,omitempty")"),
  STRUCTURE_FIELD(SSOpts, R"(proxy:"ss-opts,omitempty")"),
  STRUCTURE_FIELD(ClientFingerprint, R"(proxy:"client-fingerprint,omitempty")"))

}  // namespace drovane::outbound
