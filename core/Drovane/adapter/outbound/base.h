#pragma once

// What every outbound kind is built on: the contract of a kind, the base
// record with its identity and dial settings, the dialer a kind reaches its
// server with, the steps that give each connection it returns its chain,
// the lifetime wrapper that closes an adapter once nothing holds it, and
// the resolution and address encoding the kinds share.
//
// A protocol kind is an option record (option.h, beginning with
// BasicOption), a row in the type table (ProxyKinds in adapter/parser.cpp:
// {"foo", Kind<FooOption>(NewFoo)}), and a class over Base:
//
//   class Foo final : public Base {
//    public:
//     explicit Foo(const FooOption& o)
//         : Base(ParamsOf(o.Basic, o.Name, netip::JoinHostPort(o.Server, o.Port), AdapterType::Foo, o.UDP)) {
//       SetDialer(NewDialer(o.Basic, DialOptions()));
//     }
//     // The protocol over a stream to the server.
//     Task<Result<net::ConnPtr>> StreamConnContext(Context::Ptr, net::ConnPtr,
//                                                  std::shared_ptr<constant::Metadata>) override;
//     // DialStream: DialServer, StreamConnContext over it, NewConn(c, *this).
//     Task<Result<constant::ConnPtr>> DialContext(Context::Ptr, std::shared_ptr<constant::Metadata>) override;
//     // The same for UDP, ending in NewPacketConn(pc, shared_from_this()).
//     Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context::Ptr,
//                                                               std::shared_ptr<constant::Metadata>) override;
//   };

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "adapter/outbound/option.h"
#include "common/net/conn.h"
#include "common/utils/uuid.h"
#include "component/dialer/dialer.h"
#include "component/resolver/resolver.h"
#include "constant/adapters.h"

namespace drovane::outbound {

// "no support": a kind that offers no stream or no packet dial.
extern const Error kNoSupport;
// "host name too long": a destination name the SOCKS address form cannot carry.
extern const Error kHostTooLong;

// The contract of an outbound kind: the kernel's, plus the dial options of
// its own server connections, the resolution of UDP destinations and its id.
class ProxyAdapter : public constant::ProxyAdapter {
 public:
  // The options the adapter's server connections use (see Base).
  virtual std::vector<dialer::Option> DialOptions() const = 0;
  // Makes sure metadata's DstIP is set before a UDP association opens.
  virtual Task<Status> ResolveUDP(Context::Ptr ctx, std::shared_ptr<constant::Metadata> metadata) = 0;
  // Canonical lower-case UUID text.
  virtual std::string Id() const = 0;
};

using ProxyAdapterPtr = std::shared_ptr<ProxyAdapter>;

struct BaseParams {
  std::string Name;
  std::string Addr;  // server "host:port" (IPv6 in brackets); empty without a server
  constant::AdapterType Type = constant::AdapterType::Direct;
  std::string ProviderName;
  bool UDP = false;
  bool XUDP = false;
  bool TFO = false;
  bool MPTCP = false;
  std::string Interface;
  int RoutingMark = 0;
  constant::DNSPrefer Prefer = constant::DNSPrefer::DualStack;
};

// Only a name and a kind: the built-ins' parameters.
BaseParams NamedParams(std::string name, constant::AdapterType type);
// The parameters a kind gives Base from its option block.
BaseParams ParamsOf(const BasicOption& basic, std::string name, std::string addr, constant::AdapterType type,
                    bool udp);

// The record every kind derives from. Fixed once the kind's constructor has
// set its dialer; read from any thread.
class Base : public ProxyAdapter, public std::enable_shared_from_this<Base> {
 public:
  // A fresh random id.
  explicit Base(BaseParams params);
  // A given id (the all-zero one of PASS and PASS-RULE).
  Base(BaseParams params, utils::UUID id);

  std::string Addr() const override { return p_.Addr; }
  Status Close() override { return {}; }
  // "no support".
  Task<Result<constant::ConnPtr>> DialContext(Context::Ptr ctx, std::shared_ptr<constant::Metadata> metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context::Ptr ctx,
                                                            std::shared_ptr<constant::Metadata> metadata) override;
  bool IsL3Protocol(const constant::Metadata&) const override { return false; }
  // {"id": Id(), "type": the kind's text}, in that order.
  Result<std::string> MarshalJSON() const override;
  std::string Name() const override { return p_.Name; }
  // The base's settings; DialerProxy empty (kinds that keep it fill it in).
  constant::ProxyInfo ProxyInfo() const override;
  bool SupportUDP() const override { return p_.UDP; }
  bool SupportUOT() const override { return false; }
  constant::AdapterType Type() const override { return p_.Type; }
  std::shared_ptr<constant::Proxy> Unwrap(const constant::Metadata&, bool) override { return nullptr; }

  // In this order, each only when it applies: the interface, the routing
  // mark, the IP version (only-v4, only-v6, prefer-v4, prefer-v6; nothing
  // for dual), TCP Fast Open, Multipath TCP.
  std::vector<dialer::Option> DialOptions() const override;
  // An unset DstIP is resolved from Host by the IP preference with the
  // default resolver; "can't resolve ip: <cause>" on failure. A set DstIP
  // is left alone.
  Task<Status> ResolveUDP(Context::Ptr ctx, std::shared_ptr<constant::Metadata> metadata) override;
  std::string Id() const override { return id_.String(); }

  const utils::UUID& UUID() const noexcept { return id_; }
  constant::DNSPrefer Prefer() const noexcept { return p_.Prefer; }
  // How the kind reaches its server.
  const std::shared_ptr<constant::Dialer>& Dialer() const noexcept { return dialer_; }

  // A stream kind's protocol over an open stream to its server; "no
  // support" here.
  virtual Task<Result<net::ConnPtr>> StreamConnContext(Context::Ptr ctx, net::ConnPtr c,
                                                       std::shared_ptr<constant::Metadata> metadata);
  // The stream to the server: TCP to Addr() through Dialer() here.
  virtual Task<Result<net::ConnPtr>> DialServer(Context::Ptr ctx);

 protected:
  // How a failed StreamConnContext is reported by OpenStream.
  enum class StepErrors { kUnchanged, kConnectError };
  // DialServer, its failure "<server> connect error: <cause>"; then
  // StreamConnContext over it. When that fails the raw stream is closed
  // (unless REALITY's fallback browse took it over) and the error comes
  // back unchanged or as "<server> connect error: <cause>".
  Task<Result<net::ConnPtr>> OpenStream(Context::Ptr ctx, std::shared_ptr<constant::Metadata> metadata,
                                        StepErrors errors);
  // OpenStream readied by NewConn: a stream kind's DialContext.
  Task<Result<constant::ConnPtr>> DialStream(Context::Ptr ctx, std::shared_ptr<constant::Metadata> metadata,
                                             StepErrors errors);

  // Called by the kind's constructor, right after Base's.
  void SetDialer(std::shared_ptr<constant::Dialer> d) { dialer_ = std::move(d); }

 private:
  BaseParams p_;
  utils::UUID id_;
  std::shared_ptr<constant::Dialer> dialer_;
};

// The dialer of an option block, first match wins: the one handed in
// (DialerForAPI, the options ignored); for a dialer-proxy name, a dialer
// that looks the name up in TunnelForAPI at each dial ("proxyName[<name>]
// not found" then, never at construction); else the kernel dialer with the
// options.
std::shared_ptr<constant::Dialer> NewDialer(const BasicOption& basic, std::vector<dialer::Option> options);

// Readies a stream an adapter opened: a stream with a layer that is not
// cancel-safe gets emulated deadlines first; the stream's hooks get the adapter's name (and provider)
// as the next chain entry and the adapter's server host as the dialled host.
constant::ConnPtr NewConn(net::ConnPtr c, const constant::ProxyAdapter& adapter);
// The same for a user-space stream that keeps its own read deadlines.
constant::ConnPtr NewConnOwnDeadlines(net::ConnPtr c, const constant::ProxyAdapter& adapter);
// Readies a packet connection an adapter opened: the outbound form whose
// ResolveUDP is the adapter's, whose LocalAddr is unique per association
// (network the adapter's name, text a fresh UUID, carrying the socket's own
// address), with emulated deadlines for a user-space connection and the
// chain in its hooks. The adapter is kept alive by the connection.
constant::PacketConnPtr NewPacketConn(net::PacketConnPtr pc, std::shared_ptr<ProxyAdapter> adapter);

// Wraps an adapter so that it is closed once: by Close, or when the last
// holder (the proxy record and every connection made through it, which
// keep it in their hooks) lets go. Logs "Closing outdated proxy [name]".
ProxyAdapterPtr NewAutoCloseProxyAdapter(ProxyAdapterPtr adapter);

// One address of host by preference: v4 only, v6 only, v6 first, or the
// resolver's ordinary choice (dual, prefer-v4).
Task<Result<netip::Addr>> ResolveIPWithResolver(Context::Ptr ctx, std::string host, constant::DNSPrefer prefer,
                                                resolver::ResolverPtr r);
// A server's "host:port" as a UDP address through the proxy-server
// resolver and the IP4P conversion.
Task<Result<netip::AddrPort>> ResolveUDPAddr(Context::Ptr ctx, std::string network, std::string address,
                                             constant::DNSPrefer prefer);

// The destination in SOCKS5 address form: 3, length, name (when Host is
// set or there is no IP); 1 and 4 bytes; 4 and 16 bytes; then the port
// big-endian. A name longer than 255 bytes fails with kHostTooLong.
Result<std::vector<std::uint8_t>> SerializesSocksAddr(const constant::Metadata& metadata);

}  // namespace drovane::outbound
