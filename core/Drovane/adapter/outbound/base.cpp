/*
 * Holds what outbound adapters share. For TCP, DialStream calls OpenStream, which dials the
 * server, lets StreamConnContext build the protocol on top and cleans up after a failure; NewConn
 * then adds deadlines where needed and records the chain. For UDP, ResolveUDP supplies the
 * destination IP and NewPacketConn wraps the opened connection so that it holds its adapter. The
 * dialer must be set before DialServer runs. The auto-close wrapper is in turn held by the
 * connections it opened, so its adapter is not closed under them merely because other holders let
 * go.
 */
#include "adapter/outbound/base.h"

#include <mutex>
#include <optional>
#include <utility>

#include "common/net/deadline/conn.h"
#include "common/net/deadline/packet_conn.h"
#include "common/net/packet/packet.h"
#include "common/netip/hostport.h"
#include "component/proxydialer/proxydialer.h"
#include "constant/metadata.h"
#include "log/log.h"
#include "transport/vmess/tls.h"
#include "tunnel/statistic/manager.h"

namespace drovane::outbound {

// Returned by the default dial, packet and stream methods; an adapter overrides those it can
// serve.
const Error kNoSupport = Error::Sentinel("no support");
const Error kHostTooLong = Error::Sentinel("host name too long");

// Sets the name and kind alone. Addr stays empty, and the dialled host recorded for such an
// adapter's connections is then empty too.
BaseParams NamedParams(std::string name, constant::AdapterType type) {
  BaseParams p;
  p.Name = std::move(name);
  p.Type = type;
  return p;
}

// XUDP starts as false because the shared options have no say in it. Designated initializers must
// follow the order in which BaseParams declares its fields, so a new field has to be put in its
// place here.
BaseParams ParamsOf(const BasicOption& basic, std::string name, std::string addr, constant::AdapterType type,
                    bool udp) {
  return BaseParams{.Name = std::move(name),
                    .Addr = std::move(addr),
                    .Type = type,
                    .ProviderName = basic.ProviderName,
                    .UDP = udp,
                    .XUDP = false,
                    .TFO = basic.TFO,
                    .MPTCP = basic.MPTCP,
                    .Interface = basic.Interface,
                    .RoutingMark = basic.RoutingMark,
                    .Prefer = basic.IPVersion};
}

// Gives the adapter a fresh random id; the other constructor takes the id from its caller.
Base::Base(BaseParams params) : Base(std::move(params), utils::NewUUIDV4()) {}

Base::Base(BaseParams params, utils::UUID id) : p_(std::move(params)), id_(id) {}

Task<Result<constant::ConnPtr>> Base::DialContext(Context::Ptr, std::shared_ptr<constant::Metadata>) {
  co_return Fail(kNoSupport);
}

Task<Result<constant::PacketConnPtr>> Base::ListenPacketContext(Context::Ptr, std::shared_ptr<constant::Metadata>) {
  co_return Fail(kNoSupport);
}

Result<std::string> Base::MarshalJSON() const {
  // A UUID's hex form and a kind's name need no escapes; written as text,
  // as a line's report does for each of its tens of thousands of proxies.
  const std::string id = Id();
  const std::string_view type = constant::String(p_.Type);
  std::string out;
  // The fixed pieces have 7, 10 and 2 characters, 19 in all, so this one reservation holds the
  // whole text without growing.
  out.reserve(id.size() + type.size() + 20);
  out += R"({"id":")";
  out += id;
  out += R"(","type":")";
  out += type;
  out += R"("})";
  return out;
}

constant::ProxyInfo Base::ProxyInfo() const {
  return constant::ProxyInfo{.XUDP = p_.XUDP,
                             .TFO = p_.TFO,
                             .MPTCP = p_.MPTCP,
                             .SMUX = false,
                             .Interface = p_.Interface,
                             .RoutingMark = p_.RoutingMark,
                             .ProviderName = p_.ProviderName,
                             .DialerProxy = {}};
}

std::vector<dialer::Option> Base::DialOptions() const {
  std::vector<dialer::Option> out;
  if (!p_.Interface.empty()) out.push_back(dialer::WithInterface(p_.Interface));
  if (p_.RoutingMark != 0) out.push_back(dialer::WithRoutingMark(p_.RoutingMark));
  // WithOnlySingleStack takes true for IPv4 and false for IPv6. DualStack adds no option, which
  // leaves the choice to the dialer.
  switch (p_.Prefer) {
    case constant::DNSPrefer::IPv4Only: out.push_back(dialer::WithOnlySingleStack(true)); break;
    case constant::DNSPrefer::IPv6Only: out.push_back(dialer::WithOnlySingleStack(false)); break;
    case constant::DNSPrefer::IPv4Prefer: out.push_back(dialer::WithPreferIPv4()); break;
    case constant::DNSPrefer::IPv6Prefer: out.push_back(dialer::WithPreferIPv6()); break;
    case constant::DNSPrefer::DualStack: break;
  }
  if (p_.TFO) out.push_back(dialer::WithTFO(true));
  if (p_.MPTCP) out.push_back(dialer::WithMPTCP(true));
  return out;
}

Task<Status> Base::ResolveUDP(Context::Ptr ctx, std::shared_ptr<constant::Metadata> metadata) {
  // An IP that is already there is kept and no lookup is made. Otherwise the answer is written
  // into the caller's metadata, so code that reads DstIP after this call sees it.
  if (metadata->DstIP.IsValid()) co_return Status{};
  auto ip = co_await ResolveIPWithResolver(std::move(ctx), metadata->Host, p_.Prefer, resolver::DefaultResolver());
  if (!ip) co_return Fail(Errorf("can't resolve ip: {}", ip.error()));
  metadata->DstIP = *ip;
  co_return Status{};
}

std::shared_ptr<constant::Dialer> NewDialer(const BasicOption& basic, std::vector<dialer::Option> options) {
  // A dialer handed in directly wins, then a proxy chosen by name. Only the last case uses the
  // options, so with either of the first two the interface, routing mark and address preference
  // passed here have no effect.
  if (basic.DialerForAPI) return basic.DialerForAPI;
  if (!basic.DialerProxy.empty())
    return proxydialer::NewByNameProxyDialer(basic.DialerProxy, basic.TunnelForAPI, statistic::DefaultManager());
  return dialer::NewDialer(std::move(options));
}

namespace {

// The host part of "host:port" ("[v6]:port" too); the text itself when it
// has no port.
std::string host_of(const std::string& addr) {
  if (addr.empty()) return addr;
  auto hp = netip::SplitHostPort(addr);
  return hp ? hp->host : addr;
}

// Unique per association: the adapter's name as network, a fresh UUID as
// text, the socket's own address inside.
class associationAddr final : public netip::NetAddr {
 public:
  associationAddr(std::string network, std::string text, net::AddrPtr raw)
      : network_(std::move(network)), text_(std::move(text)), raw_(std::move(raw)) {}
  std::string Network() const override { return network_; }
  std::string String() const override { return text_; }
  std::shared_ptr<const NetAddr> RawAddr() const override { return raw_; }

 private:
  std::string network_;
  std::string text_;
  net::AddrPtr raw_;
};

// The outbound form of a packet connection an adapter opened. It changes
// no bytes: copies may read and write the inner connection directly, and
// the hooks are the inner connection's.
class packetConn final : public constant::PacketConn {
 public:
  packetConn(net::packet::EnhancePacketConnPtr inner, std::shared_ptr<ProxyAdapter> adapter)
      : inner_(std::move(inner)),
        adapter_(std::move(adapter)),
        name_(adapter_->Name()),
        connID_(utils::NewUUIDV4().String()) {}

  Executor executor() const override { return inner_->executor(); }
  Task<net::PacketResult> ReadFrom(std::span<std::uint8_t> p) override { return inner_->ReadFrom(p); }
  Task<net::IoResult> WriteTo(std::span<const std::uint8_t> p, net::AddrPtr addr) override {
    return inner_->WriteTo(p, std::move(addr));
  }
  Task<net::packet::WaitReadResult> WaitReadFrom() override { return inner_->WaitReadFrom(); }
  std::optional<net::packet::WaitReadResult> TryReadFrom() override { return inner_->TryReadFrom(); }
  Status Close() override { return inner_->Close(); }
  net::AddrPtr LocalAddr() const override {
    // Each call makes a new address object, but the name and id are fixed at construction, so its
    // text stays the same for the life of the association.
    return std::make_shared<associationAddr>(name_, connID_, inner_->LocalAddr());
  }
  Status SetDeadline(net::Deadline t) override { return inner_->SetDeadline(t); }
  Status SetReadDeadline(net::Deadline t) override { return inner_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return inner_->SetWriteDeadline(t); }
  std::shared_ptr<net::PacketConn> Upstream() const override { return inner_; }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
  bool NeedAdditionalReadDeadline() const override { return inner_->NeedAdditionalReadDeadline(); }
  Task<Status> ResolveUDP(Context::Ptr ctx, std::shared_ptr<constant::Metadata> metadata) override {
    // Goes to the adapter and not to the inner connection, so a name is resolved by the adapter's
    // own rules.
    return adapter_->ResolveUDP(std::move(ctx), std::move(metadata));
  }

 private:
  // The order of these members matters: they are initialised as declared, and name_ reads adapter_
  // after the constructor's parameter has been moved from. Holding adapter_ also keeps the adapter
  // alive while the association exists.
  net::packet::EnhancePacketConnPtr inner_;
  std::shared_ptr<ProxyAdapter> adapter_;
  std::string name_;
  std::string connID_;
};

}  // namespace

Task<Result<net::ConnPtr>> Base::StreamConnContext(Context::Ptr, net::ConnPtr, std::shared_ptr<constant::Metadata>) {
  co_return Fail(kNoSupport);
}

Task<Result<net::ConnPtr>> Base::DialServer(Context::Ptr ctx) {
  // Uses the dialer given through SetDialer, and Addr() is the server, not the destination the
  // client asked for.
  co_return co_await dialer_->DialContext(std::move(ctx), "tcp", Addr());
}

Task<Result<net::ConnPtr>> Base::OpenStream(Context::Ptr ctx, std::shared_ptr<constant::Metadata> metadata,
                                            StepErrors errors) {
  auto raw = co_await DialServer(ctx);
  if (!raw) co_return Fail(Errorf("{} connect error: {}", Addr(), raw.error()));
  // The raw connection is copied and not moved, because the failure path below may still have to
  // close it.
  auto c = co_await StreamConnContext(std::move(ctx), *raw, std::move(metadata));
  if (c) co_return std::move(*c);
  // A failed protocol step leaves the raw connection to be closed here, except for errors that
  // LeftToFallback picks out, where it stays open.
  if (!transport::vmess::LeftToFallback(c.error())) (void)(*raw)->Close();
  // The choice concerns only errors after the server was reached. A failed server dial gets the
  // "connect error" text in either mode.
  if (errors == StepErrors::kUnchanged) co_return Fail(c.error());
  co_return Fail(Errorf("{} connect error: {}", Addr(), c.error()));
}

Task<Result<constant::ConnPtr>> Base::DialStream(Context::Ptr ctx, std::shared_ptr<constant::Metadata> metadata,
                                                 StepErrors errors) {
  auto c = co_await OpenStream(std::move(ctx), std::move(metadata), errors);
  if (!c) co_return Fail(c.error());
  co_return NewConn(std::move(*c), *this);
}

// Adds the deadline layer only where the connection needs emulation and is not such a layer
// already, so two are never stacked. NewConnOwnDeadlines is the entry for a stream that must not
// get one.
constant::ConnPtr NewConn(net::ConnPtr c, const constant::ProxyAdapter& adapter) {
  // Deadlines of cancel-safe layers over a socket are the socket's.
  if (net::NeedsDeadlineEmulation(c) && !net::deadline::IsConn(c)) c = net::deadline::NewConn(std::move(c));
  return NewConnOwnDeadlines(std::move(c), adapter);
}

constant::ConnPtr NewConnOwnDeadlines(net::ConnPtr c, const constant::ProxyAdapter& adapter) {
  // The chain and the dialled host are hooks of the stream itself: no layer.
  auto& hooks = c->Hooks();
  hooks.SetDialedHost(host_of(adapter.Addr()));
  constant::AppendToChains(*c, adapter);
  return c;
}

constant::PacketConnPtr NewPacketConn(net::PacketConnPtr pc, std::shared_ptr<ProxyAdapter> adapter) {
  auto enhanced = net::packet::NewEnhancePacketConn(std::move(pc));
  // A connection without a native handle gets the deadline layer; one with a handle is used as it
  // is.
  if (enhanced->NativeHandle() < 0) enhanced = net::deadline::NewEnhancePacketConn(std::move(enhanced));
  // The adapter is copied and not moved here, since the next two lines still read it.
  auto out = std::make_shared<packetConn>(std::move(enhanced), adapter);
  out->Hooks().SetDialedHost(host_of(adapter->Addr()));
  constant::AppendToChains(*out, *adapter);
  return out;
}

namespace {

// Closes its adapter once, by Close or when the last holder lets go.
class autoCloseProxyAdapter final : public ProxyAdapter,
                                    public std::enable_shared_from_this<autoCloseProxyAdapter> {
 public:
  explicit autoCloseProxyAdapter(ProxyAdapterPtr adapter) : adapter_(std::move(adapter)) {}
  // Does nothing more if Close has already run. The result is dropped because a destructor has
  // nobody to report it to.
  ~autoCloseProxyAdapter() override { (void)Close(); }

  std::string Addr() const override { return adapter_->Addr(); }
  Status Close() override {
    // A second caller at the same moment waits until the first close has finished, so closeErr_ is
    // written before anyone reads it. Later calls get that first result back without closing
    // again.
    std::call_once(once_, [this] {
      log::Debugln("Closing outdated proxy [{}]", adapter_->Name());
      closeErr_ = adapter_->Close();
    });
    return closeErr_;
  }
  Task<Result<constant::ConnPtr>> DialContext(Context::Ptr ctx, std::shared_ptr<constant::Metadata> metadata) override {
    // Holds the wrapper across the await. If the last outside holder let go during the dial, the
    // destructor would otherwise close the adapter in the middle of it. shared_from_this needs an
    // object owned by a shared pointer, which is how NewAutoCloseProxyAdapter makes it.
    auto self = shared_from_this();
    auto c = co_await adapter_->DialContext(std::move(ctx), std::move(metadata));
    // The connection now holds the wrapper, so the adapter stays open until the last such
    // connection is gone, unless Close is called outright.
    if (c) (*c)->Hooks().KeepAlive(self);
    co_return c;
  }
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context::Ptr ctx,
                                                            std::shared_ptr<constant::Metadata> metadata) override {
    auto self = shared_from_this();
    auto pc = co_await adapter_->ListenPacketContext(std::move(ctx), std::move(metadata));
    // A failed open has no connection to attach to, so the wrapper is then held only by its other
    // owners.
    if (pc) (*pc)->Hooks().KeepAlive(self);
    co_return pc;
  }
  bool IsL3Protocol(const constant::Metadata& m) const override { return adapter_->IsL3Protocol(m); }
  Result<std::string> MarshalJSON() const override { return adapter_->MarshalJSON(); }
  // Name, id and kind are those of the wrapped adapter, so lookups and reports by these do not
  // show that a wrapper is in between.
  std::string Name() const override { return adapter_->Name(); }
  constant::ProxyInfo ProxyInfo() const override { return adapter_->ProxyInfo(); }
  bool SupportUDP() const override { return adapter_->SupportUDP(); }
  bool SupportUOT() const override { return adapter_->SupportUOT(); }
  constant::AdapterType Type() const override { return adapter_->Type(); }
  std::shared_ptr<constant::Proxy> Unwrap(const constant::Metadata& m, bool touch) override {
    return adapter_->Unwrap(m, touch);
  }
  std::vector<dialer::Option> DialOptions() const override { return adapter_->DialOptions(); }
  Task<Status> ResolveUDP(Context::Ptr ctx, std::shared_ptr<constant::Metadata> metadata) override {
    return adapter_->ResolveUDP(std::move(ctx), std::move(metadata));
  }
  std::string Id() const override { return adapter_->Id(); }

 private:
  ProxyAdapterPtr adapter_;
  std::once_flag once_;
  Status closeErr_;
};

}  // namespace

ProxyAdapterPtr NewAutoCloseProxyAdapter(ProxyAdapterPtr adapter) {
  return std::make_shared<autoCloseProxyAdapter>(std::move(adapter));
}

Task<Result<netip::Addr>> ResolveIPWithResolver(Context::Ptr ctx, std::string host, constant::DNSPrefer prefer,
                                                resolver::ResolverPtr r) {
  switch (prefer) {
    case constant::DNSPrefer::IPv4Only:
      co_return co_await resolver::ResolveIPv4WithResolver(std::move(ctx), std::move(host), std::move(r));
    case constant::DNSPrefer::IPv6Only:
      co_return co_await resolver::ResolveIPv6WithResolver(std::move(ctx), std::move(host), std::move(r));
    case constant::DNSPrefer::IPv6Prefer:
      co_return co_await resolver::ResolveIPPrefer6WithResolver(std::move(ctx), std::move(host), std::move(r));
    // IPv4Prefer and DualStack share this branch and resolve alike; the difference between them
    // shows only in DialOptions.
    default:
      co_return co_await resolver::ResolveIPWithResolver(std::move(ctx), std::move(host), std::move(r));
  }
}

// The second argument is not used. The host is looked up with the resolver for proxy servers,
// whereas Base::ResolveUDP uses the default one for destinations.
Task<Result<netip::AddrPort>> ResolveUDPAddr(Context::Ptr ctx, std::string, std::string address,
                                             constant::DNSPrefer prefer) {
  auto hp = netip::SplitHostPort(address);
  if (!hp) co_return Fail(hp.error());
  const std::string host = hp->host;
  const std::string port_text = hp->port;
  auto ip = co_await ResolveIPWithResolver(std::move(ctx), host, prefer, resolver::ProxyServerHostResolver());
  if (!ip) co_return Fail(ip.error());
  // This call returns both an address and a port, so the port is checked afterwards and the text
  // from the input is not parsed directly.
  auto [addr, port] = resolver::LookupIP4P(*ip, port_text);
  std::uint32_t n = 0;
  // Five digits at most keep n at or below 99999, far from overflow, and the range check then
  // refuses a value such as 70000. Leading zeros count towards the length: "00080" gives 80, but
  // "000080" is refused.
  if (port.empty() || port.size() > 5) co_return Fail(Errorf("strconv.ParseUint: parsing \"{}\": invalid syntax", port));
  for (char ch : port) {
    if (ch < '0' || ch > '9') co_return Fail(Errorf("strconv.ParseUint: parsing \"{}\": invalid syntax", port));
    n = n * 10 + static_cast<std::uint32_t>(ch - '0');
  }
  if (n > 0xffff) co_return Fail(Errorf("strconv.ParseUint: parsing \"{}\": value out of range", port));
  co_return netip::AddrPort(addr, static_cast<std::uint16_t>(n));
}

// Writes the type, the address and the port with its high byte first. A host name wins over an IP
// when both are set. For host "a.b" and port 443 the bytes are 3, 3, the three letters of the
// name, then 1 and 187.
Result<std::vector<std::uint8_t>> SerializesSocksAddr(const constant::Metadata& metadata) {
  std::vector<std::uint8_t> out;
  // Metadata with neither a name nor a valid IP also comes this way and gives a name of length 0.
  // The branches below can therefore count on a valid IP.
  if (!metadata.Host.empty() || !metadata.DstIP.IsValid()) {
    // One length byte: a longer name would wrap it and corrupt the request.
    if (metadata.Host.size() > 255) return Fail(Errorf("{}: {} bytes", kHostTooLong, metadata.Host.size()));
    // The 4 covers the type byte, the length byte and the two port bytes.
    out.reserve(4 + metadata.Host.size());
    out.push_back(3);
    out.push_back(static_cast<std::uint8_t>(metadata.Host.size()));
    out.insert(out.end(), metadata.Host.begin(), metadata.Host.end());
  } else if (metadata.DstIP.Is4()) {
    const auto b = metadata.DstIP.As4();
    out.push_back(1);
    out.insert(out.end(), b.begin(), b.end());
  } else {
    const auto b = metadata.DstIP.As16();
    out.push_back(4);
    out.insert(out.end(), b.begin(), b.end());
  }
  out.push_back(static_cast<std::uint8_t>(metadata.DstPort >> 8));
  out.push_back(static_cast<std::uint8_t>(metadata.DstPort & 0xff));
  return out;
}

}  // namespace drovane::outbound
