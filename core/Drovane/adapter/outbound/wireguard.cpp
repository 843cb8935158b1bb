/*
 * Builds a WireGuard outbound from its options and drives its engine from then on. NewWireGuard
 * checks the options, turns the keys into hex and joins bind, stack device and engine, but sends
 * nothing. The first connection's init runs gen to resolve the servers and write the configuration
 * text, hands it to the engine, and only then records the addresses through apply. Later
 * connections pass through updateServerAddr, which asks gen for a shorter text with changed
 * endpoints. The address map is guarded by mapMu_, while atomic flags keep two tasks from starting
 * or refreshing at once.
 */
#include "adapter/outbound/wireguard.h"

#include <fmt/format.h>

#include "common/netip/hostport.h"
#include "common/structure/fields.h"
#include "common/structure/structure.h"
#include "common/utils/base64.h"
#include "common/utils/hex.h"
#include "component/slowdown/slowdown.h"
#include "log/log.h"

namespace drovane::outbound {

// This table serves twice: embedded in WireGuardOption it reads the top-level peer keys, and it
// also reads each element of "peers".
STRUCTURE_FIELDS(WireGuardPeerOption,
  STRUCTURE_FIELD(Server, R"(proxy:"server,omitempty")"),
  STRUCTURE_FIELD(Port, R"(proxy:"port,omitempty")"),
  STRUCTURE_FIELD(PublicKey, R"(proxy:"public-key,omitempty")"),
  STRUCTURE_FIELD(PreSharedKey, R"(proxy:"pre-shared-key,omitempty")"),
  STRUCTURE_FIELD(Reserved, R"(proxy:"reserved,omitempty")"),
  STRUCTURE_FIELD(AllowedIPs, R"(proxy:"allowed-ips,omitempty")"))

STRUCTURE_FIELDS(AmneziaWGOption,
  STRUCTURE_FIELD(JC, R"(proxy:"jc,omitempty")"),
  STRUCTURE_FIELD(JMin, R"(proxy:"jmin,omitempty")"),
  STRUCTURE_FIELD(JMax, R"(proxy:"jmax,omitempty")"),
  STRUCTURE_FIELD(S1, R"(proxy:"s1,omitempty")"),
  STRUCTURE_FIELD(S2, R"(proxy:"s2,omitempty")"),
  STRUCTURE_FIELD(S3, R"(proxy:"s3,omitempty")"),
  STRUCTURE_FIELD(S4, R"(proxy:"s4,omitempty")"),
  STRUCTURE_FIELD(H1, R"(proxy:"h1,omitempty")"),
  STRUCTURE_FIELD(H2, R"(proxy:"h2,omitempty")"),
  STRUCTURE_FIELD(H3, R"(proxy:"h3,omitempty")"),
  STRUCTURE_FIELD(H4, R"(proxy:"h4,omitempty")"),
  STRUCTURE_FIELD(I1, R"(proxy:"i1,omitempty")"),
  STRUCTURE_FIELD(I2, R"(proxy:"i2,omitempty")"),
  STRUCTURE_FIELD(I3, R"(proxy:"i3,omitempty")"),
  STRUCTURE_FIELD(I4, R"(proxy:"i4,omitempty")"),
  STRUCTURE_FIELD(I5, R"(proxy:"i5,omitempty")"),
  STRUCTURE_FIELD(J1, R"(proxy:"j1,omitempty")"),
  STRUCTURE_FIELD(J2, R"(proxy:"j2,omitempty")"),
  STRUCTURE_FIELD(J3, R"(proxy:"j3,omitempty")"),
  STRUCTURE_FIELD(ITime, R"(proxy:"itime,omitempty")"))

STRUCTURE_FIELDS(WireGuardOption,
  STRUCTURE_EMBED(Basic),
  STRUCTURE_EMBED(Peer),
  STRUCTURE_FIELD(Name, R"(proxy:"name")"),
  STRUCTURE_FIELD(Ip, R"(proxy:"ip,omitempty")"),
  STRUCTURE_FIELD(Ipv6, R"(proxy:"ipv6,omitempty")"),
  STRUCTURE_FIELD(PrivateKey, R"(proxy:"private-key")"),
  STRUCTURE_FIELD(Workers, R"(proxy:"workers,omitempty")"),
  STRUCTURE_FIELD(MTU, R"(proxy:"mtu,omitempty")"),
  STRUCTURE_FIELD(UDP, R"(proxy:"udp,omitempty")"),
  STRUCTURE_FIELD(PersistentKeepalive, R"(proxy:"persistent-keepalive,omitempty")"),
  STRUCTURE_FIELD(AmneziaWGOption_, R"(proxy:"amnezia-wg-option,omitempty")"),
  STRUCTURE_FIELD(Peers, R"(proxy:"peers,omitempty")"),
  STRUCTURE_FIELD(RemoteDnsResolve, R"(proxy:"remote-dns-resolve,omitempty")"),
  STRUCTURE_FIELD(Dns, R"(proxy:"dns,omitempty")"),
  STRUCTURE_FIELD(RefreshServerIPInterval, R"(proxy:"refresh-server-ip-interval,omitempty")"))

namespace {

// The bind's dialer: the base's behind the slow-down guard, so that a
// server that keeps failing is not hammered.
class SlowDialer final : public constant::Dialer {
 public:
  explicit SlowDialer(std::shared_ptr<constant::Dialer> inner)
      : inner_(std::move(inner)),
        slow_(slowdown::Backoff(2, true, std::chrono::milliseconds(10), std::chrono::seconds(1))) {}
  Task<Result<net::ConnPtr>> DialContext(Context::Ptr ctx, std::string network, std::string address) override {
    // Capturing by reference holds because this coroutine's frame, with its parameters, lives
    // until the awaited call is done.
    co_return co_await slowdown::Do(slow_, ctx, [&] { return inner_->DialContext(ctx, network, address); });
  }
  Task<Result<net::PacketConnPtr>> ListenPacket(Context::Ptr ctx, std::string network, std::string address,
                                                netip::AddrPort remote) override {
    co_return co_await slowdown::Do(slow_, ctx, [&] { return inner_->ListenPacket(ctx, network, address, remote); });
  }

 private:
  std::shared_ptr<constant::Dialer> inner_;
  // Shared by DialContext and ListenPacket, so both go through the same back-off state.
  slowdown::SlowDown slow_;
};

// `what` becomes the prefix of the error, as in "decode private key: ...", so the message names
// the option at fault without showing the key.
Result<std::string> KeyHex(const std::string& b64, const std::string& what) {
  auto raw = utils::Base64DecodeBytes(b64, utils::Base64Reading{.form = utils::kBase64Std, .max_bytes = 64});
  if (!raw) return Fail(Errorf("{}: {}", what, raw.error()));
  return utils::HexEncode(*raw);
}

std::string EndpointText(const netip::AddrPort& a) { return a.String(); }

}  // namespace

// The text is both what gets resolved and the key in serverAddrMap_, so a change of its form would
// make known addresses look new.
std::string WireGuardPeerOption::Addr() const {
  return netip::JoinHostPort(Server, static_cast<std::uint16_t>(Port));
}

Result<std::vector<netip::Prefix>> WireGuardOption::Prefixes() const {
  std::vector<netip::Prefix> out;
  if (!Ip.empty()) {
    auto p = netip::Prefix::Parse(Ip.find('/') == std::string::npos ? Ip + "/32" : Ip);
    if (!p) return Fail(Errorf("ip address parse error: {}", p.error()));
    out.push_back(*p);
  }
  if (!Ipv6.empty()) {
    auto p = netip::Prefix::Parse(Ipv6.find('/') == std::string::npos ? Ipv6 + "/128" : Ipv6);
    if (!p) return Fail(Errorf("ipv6 address parse error: {}", p.error()));
    out.push_back(*p);
  }
  // One family is enough; only when both are empty is there no address to give the stack device.
  if (out.empty()) return Fail(Error::New("missing local address"));
  return out;
}

WireGuard::WireGuard(const WireGuardOption& o)
    : TunnelDeviceBase([&] {
        // Computed inside the base's initializer because the base needs the finished parameters
        // before any member of this class exists. The address is the top-level peer's, even when a
        // peers list is configured.
        auto p = ParamsOf(o.Basic, o.Name, netip::JoinHostPort(o.Peer.Server, static_cast<std::uint16_t>(o.Peer.Port)),
                          constant::AdapterType::WireGuard, o.UDP);
        p.XUDP = p.TFO = p.MPTCP = false;
        return p;
      }(), o.Basic.DialerProxy) {
  // Needs the base already built, since DialOptions comes from it. NewWireGuard then wraps this
  // dialer for the bind.
  SetDialer(NewDialer(o.Basic, DialOptions()));
}

Result<std::shared_ptr<WireGuard>> NewWireGuard(WireGuardOption option) {
  // Plain new, because the constructor is private and make_shared could not reach it; this
  // function is a friend.
  auto w = std::shared_ptr<WireGuard>(new WireGuard(option));
  auto bindDialer = std::make_shared<SlowDialer>(w->Dialer());
  if (!option.Peer.Reserved.empty() && option.Peer.Reserved.size() != 3)
    return Fail(Errorf("invalid reserved value, required 3 bytes, got {}", option.Peer.Reserved.size()));
  // With two or more peers there is no single address to connect to, so connectAddr_ stays unset
  // and gen takes each peer's own.
  if (option.Peers.size() == 1) w->connectAddr_ = option.Peers[0].Addr();
  else if (option.Peers.empty()) w->connectAddr_ = option.Peer.Addr();

  wireguard::Bind::Options bo;
  bo.dialer = bindDialer;
  // Copied out because the callbacks below are kept by the bind and the engine, which outlive this
  // call's option.
  const std::string name = option.Name;
  bo.on_error = [name](const Error& e) {
    // These errors come with an ordinary shutdown, so they go to the debug level rather than being
    // reported as failures.
    if (e.is(kClosed) || e.is(kCanceled) || e.is(kEOF))
      log::Debugln("[WG]({}) connection closed: {}", name, e.text());
    else
      log::Errorln("[WG]({}) {}", name, e.text());
  };
  // With no list or a list of one, the bind keeps a socket to one address and sends everything
  // there. With two or more, each datagram goes to its own endpoint. The engine's roaming is
  // switched off for a connected bind, so this must be set before the engine is created.
  bo.connected = option.Peers.size() < 2;
  // The fallback for endpoints with no entry of their own in the bind's table. With {1, 2, 3},
  // bytes 1 to 3 of an outgoing datagram become 1, 2, 3; on arrival the bind sets those bytes to 0
  // before the engine sees them.
  if (!option.Peer.Reserved.empty()) std::copy_n(option.Peer.Reserved.begin(), 3, bo.reserved.begin());
  bo.stamp = true;
  w->bind_ = std::make_shared<wireguard::Bind>(bo);

  auto prefixes = option.Prefixes();
  if (!prefixes) return Fail(prefixes.error());
  w->localPrefixes_ = *prefixes;

  auto priv = KeyHex(option.PrivateKey, "decode private key");
  if (!priv) return Fail(priv.error());
  // From here on the option holds hex, the form the configuration text takes. Decoding a key again
  // from option_ would therefore be wrong.
  option.PrivateKey = *priv;
  if (!option.Peers.empty()) {
    for (std::size_t i = 0; i < option.Peers.size(); ++i) {
      auto& p = option.Peers[i];
      auto pub = KeyHex(p.PublicKey, fmt::format("decode public key for peer {}", i));
      if (!pub) return Fail(pub.error());
      p.PublicKey = *pub;
      if (!p.PreSharedKey.empty()) {
        auto psk = KeyHex(p.PreSharedKey, fmt::format("decode pre shared key for peer {}", i));
        if (!psk) return Fail(psk.error());
        p.PreSharedKey = *psk;
      }
      // A listed peer must say which addresses it carries, as several peers share the tunnel. The
      // single top-level peer gets its ranges from the local prefixes in gen.
      if (p.AllowedIPs.empty()) return Fail(Errorf("missing allowed_ips for peer {}", i));
      if (!p.Reserved.empty() && p.Reserved.size() != 3)
        return Fail(Errorf("invalid reserved value for peer {}, required 3 bytes, got {}", i, p.Reserved.size()));
    }
  } else {
    auto pub = KeyHex(option.Peer.PublicKey, "decode peer public key");
    if (!pub) return Fail(pub.error());
    option.Peer.PublicKey = *pub;
    if (!option.Peer.PreSharedKey.empty()) {
      auto psk = KeyHex(option.Peer.PreSharedKey, "decode pre shared key");
      if (!psk) return Fail(psk.error());
      option.Peer.PreSharedKey = *psk;
    }
  }
  // Stored only after every key has been converted, since gen copies the keys from option_
  // straight into the text.
  w->option_ = option;

  // The engine hands over only packets it opened and authenticated.
  auto tun = stackdevice::Device::Create(w->localPrefixes_, option.MTU == 0 ? kWireGuardDefaultMTU : option.MTU,
                                         stackdevice::Checksums::kTrust);
  if (!tun) return Fail(Errorf("create WireGuard device: {}", tun.error()));
  w->tunDevice_ = *tun;

  // AmneziaWG may put padding or its own header values where the reserved bytes would go, so the
  // bind must leave bytes 1 to 3 alone in both directions.
  if (option.AmneziaWGOption_) w->bind_->SetStamp(false);
  auto logger = [name](bool error, const std::string& line) {
    if (error) log::Errorln("[WG]({}) {}", name, line);
    else log::Debugln("[WG]({}) {}", name, line);
  };
  // This also starts the bind's writer, but the engine stays down until init0 brings it up. If a
  // later step here fails, dropping `w` runs the destructor, which closes the engine.
  w->device_ = wireguard::EngineDevice::Create(w->tunDevice_, w->bind_, logger, option.Workers,
                                               option.AmneziaWGOption_.has_value());

  if (option.RemoteDnsResolve && !option.Dns.empty()) {
    auto r = w->remoteResolver(option.Dns, w->localPrefixes_);
    if (!r) return Fail(r.error());
    w->resolver_ = std::move(*r);
  }
  return w;
}

Task<Result<netip::AddrPort>> WireGuard::resolve(Context::Ptr ctx, const std::string& addr) {
  auto hp = netip::ParseHostPort(addr);
  if (!hp) co_return Fail(hp.error());
  if (auto ip = netip::Addr::Parse(hp->host)) co_return netip::AddrPort(ip->Unmap(), hp->port);
  auto r = co_await ResolveUDPAddr(ctx, "udp", addr, Prefer());
  if (!r) co_return Fail(r.error());
  co_return netip::AddrPort(r->Addr().Unmap(), r->Port());
}

// Writes the engine's text and collects the new addresses in `pending` without touching
// serverAddrMap_. A full text has the private key and every peer; an update has a block for each
// changed peer only, and is empty if nothing moved.
Task<Result<std::string>> WireGuard::gen(Context::Ptr ctx, bool update, Pending* pending) {
  std::string s;
  if (!update) {
    s += "private_key=" + option_.PrivateKey + "\n";
    if (const auto& a = option_.AmneziaWGOption_) {
      auto num = [&s](const char* k, std::int64_t v) {
        // Zero counts as not set and is left out, so the engine keeps its own value; empty texts
        // are treated alike.
        if (v != 0) s += fmt::format("{}={}\n", k, v);
      };
      auto text = [&s](const char* k, const std::string& v) {
        if (!v.empty()) s += fmt::format("{}={}\n", k, v);
      };
      num("jc", a->JC);
      num("jmin", a->JMin);
      num("jmax", a->JMax);
      num("s1", a->S1);
      num("s2", a->S2);
      num("s3", a->S3);
      num("s4", a->S4);
      text("h1", a->H1);
      text("h2", a->H2);
      text("h3", a->H3);
      text("h4", a->H4);
      text("i1", a->I1);
      text("i2", a->I2);
      text("i3", a->I3);
      text("i4", a->I4);
      text("i5", a->I5);
      text("j1", a->J1);
      text("j2", a->J2);
      text("j3", a->J3);
      num("itime", a->ITime);
    }
  }
  // Returns a copy and holds the lock for the lookup alone, so the lock is never held across a
  // co_await.
  auto known = [this](const std::string& k) -> std::optional<netip::AddrPort> {
    std::lock_guard lock(mapMu_);
    auto it = serverAddrMap_.find(k);
    if (it == serverAddrMap_.end()) return std::nullopt;
    return it->second;
  };
  if (!option_.Peers.empty()) {
    for (std::size_t i = 0; i < option_.Peers.size(); ++i) {
      const auto& p = option_.Peers[i];
      const std::string key = p.Addr();
      auto r = co_await resolve(ctx, key);
      if (!r) co_return Fail(Errorf("resolve endpoint domain for peer {}: {}", i, r.error()));
      // A name not seen before gives nullopt, which differs from any address and so counts as
      // changed. A full text writes the peer even if its address is known.
      if (known(key) == *r && update) continue;
      pending->addrs[key] = *r;
      if (option_.Peers.size() == 1) pending->connect = *r;
      s += "public_key=" + p.PublicKey + "\n";
      // Tells the engine to alter a peer it already has and not to add one. An update for a moved
      // server is just public_key, update_only and endpoint.
      if (update) s += "update_only=true\n";
      s += "endpoint=" + EndpointText(*r) + "\n";
      // The table is keyed by resolved address, so a server that moved needs an entry under its
      // new one.
      if (p.Reserved.size() == 3) bind_->SetReserved(*r, {p.Reserved[0], p.Reserved[1], p.Reserved[2]});
      // The pre-shared key, allowed ranges and keepalive were set by the full text and do not
      // change with the address.
      if (update) continue;
      if (!p.PreSharedKey.empty()) s += "preshared_key=" + p.PreSharedKey + "\n";
      for (const auto& a : p.AllowedIPs) s += "allowed_ip=" + a + "\n";
      if (option_.PersistentKeepalive != 0)
        s += fmt::format("persistent_keepalive_interval={}\n", option_.PersistentKeepalive);
    }
    co_return s;
  }
  const std::string key = connectAddr_.value_or(option_.Peer.Addr());
  auto r = co_await resolve(ctx, key);
  if (!r) co_return Fail(Errorf("resolve endpoint domain: {}", r.error()));
  if (known(key) == *r && update) co_return std::string();
  pending->addrs[key] = *r;
  pending->connect = *r;
  s += "public_key=" + option_.Peer.PublicKey + "\n";
  if (update) s += "update_only=true\n";
  s += "endpoint=" + EndpointText(*r) + "\n";
  if (update) co_return s;
  if (!option_.Peer.PreSharedKey.empty()) s += "preshared_key=" + option_.Peer.PreSharedKey + "\n";
  bool v4 = false, v6 = false;
  for (const auto& p : localPrefixes_) (IsV6Prefix(p) || p.Addr().Is4In6() ? v6 : v4) = true;
  // An IPv4-mapped prefix has IPv4 traffic as well.
  for (const auto& p : localPrefixes_)
    if (p.Addr().Is4() || p.Addr().Is4In6()) v4 = true;
  if (v4) s += "allowed_ip=0.0.0.0/0\n";
  if (v6) s += "allowed_ip=::/0\n";
  if (option_.PersistentKeepalive != 0)
    s += fmt::format("persistent_keepalive_interval={}\n", option_.PersistentKeepalive);
  co_return s;
}

// Applies the addresses as soon as the text is made. The start and the refresh call gen directly
// instead, because they must put IpcSet between the two steps.
Task<Result<std::string>> WireGuard::genIpcConf(Context::Ptr ctx, bool update) {
  Pending pending;
  auto r = co_await gen(ctx, update, &pending);
  if (r) apply(pending);
  co_return r;
}

// Only once the engine has the text: a refused text leaves both as they
// were, so the next refresh finds the change again.
void WireGuard::apply(const Pending& p) {
  // SetConnectAddr takes the bind's own mutex while mapMu_ is held, so the order is mapMu_ first;
  // code holding the bind's mutex must not ask for this one.
  std::lock_guard lock(mapMu_);
  for (const auto& [k, v] : p.addrs) serverAddrMap_[k] = v;
  if (p.connect) bind_->SetConnectAddr(*p.connect);
}

// `configured` is the text Addr gives, host and port together. The result is empty until an
// address for it has been applied.
std::optional<netip::AddrPort> WireGuard::ServerAddr(const std::string& configured) const {
  std::lock_guard lock(mapMu_);
  auto it = serverAddrMap_.find(configured);
  if (it == serverAddrMap_.end()) return std::nullopt;
  return it->second;
}

static std::chrono::steady_clock::rep NowRep() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

// Starts the tunnel once. A failure to resolve is forgotten, so a later connection tries again,
// but a text the engine refuses or a stack device that does not start is kept in initErr_ and
// returned to later callers.
Task<Status> WireGuard::init0(Context::Ptr ctx) {
  if (initOk_) co_return Status{};
  // The start resolves names, so it must not hold a thread's mutex across
  // a suspension: one task starts, the others wait for its outcome.
  while (initBusy_.exchange(true)) {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(5));
    co_await t.async_wait(kAwaitTuple);
    // The starter may have finished during the wait; checking this before the context lets a
    // caller succeed even if its context ended meanwhile.
    if (initOk_) co_return Status{};
    if (ctx->Err()) co_return Fail(ctx->Err());
  }
  // Clears the flag on each way out, error returns included; otherwise the waiting tasks would
  // keep polling until their contexts ended.
  struct Release {
    std::atomic<bool>& b;
    ~Release() { b = false; }
  } release{initBusy_};
  // Looked at again now that the flag is ours: another task may have finished, or failed for good,
  // between the first check and the exchange.
  if (initOk_) co_return Status{};
  if (initErr_) co_return Fail(initErr_);
  // An earlier attempt may have resolved some peers and then failed, so its reserved bytes and
  // addresses are dropped first.
  bind_->ResetReserved();
  {
    std::lock_guard lock(mapMu_);
    serverAddrMap_.clear();
  }
  Pending pending;
  auto text = co_await gen(ctx, false, &pending);
  if (!text) co_return Fail(text.error());  // not kept: the next connection tries again
  if (auto st = device_->IpcSet(*text); !st) {
    initErr_ = Errorf("setup wireguard: {}", st.error());
    co_return Fail(initErr_);
  }
  apply(pending);
  serverAddrTime_ = NowRep();
  if (auto st = tunDevice_->Start(); !st) {
    initErr_ = st.error();
    co_return Fail(initErr_);
  }
  // A device put in through SetDeviceForTest need not be an EngineDevice; then there is nothing to
  // bring up.
  if (auto* e = dynamic_cast<wireguard::EngineDevice*>(device_.get())) e->Up();
  // Set last, so the unlocked check at the top passes only once everything is running.
  initOk_ = true;
  co_return Status{};
}

Task<Status> WireGuard::init(Context::Ptr ctx) {
  if (auto st = co_await init0(ctx); !st) co_return st;
  // Its result is void on purpose of use: a failed refresh is logged and the connection goes on
  // with the addresses already set.
  co_await updateServerAddr(ctx);
  co_return Status{};
}

// Runs on the back of a connection, not on a timer. With an interval of 60, the first connection
// more than 60 seconds after the last successful start or refresh resolves the names again; 0
// turns this off.
Task<void> WireGuard::updateServerAddr(Context::Ptr ctx) {
  if (option_.RefreshServerIPInterval == 0) co_return;
  const auto interval = std::chrono::seconds(option_.RefreshServerIPInterval);
  const auto last = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(serverAddrTime_.load()));
  if (std::chrono::steady_clock::now() - last <= interval) co_return;
  // Others do not wait for a refresh under way; they carry on with the current addresses.
  if (serverAddrBusy_.exchange(true)) co_return;
  struct Release {
    std::atomic<bool>& b;
    ~Release() { b = false; }
  } release{serverAddrBusy_};
  Pending pending;
  auto text = co_await gen(ctx, true, &pending);
  // Returning before serverAddrTime_ is set leaves the refresh due, so the next connection tries
  // again.
  if (!text) {
    log::Warnln("[WG]({})UpdateServerAddr failed to generate wireguard ipc conf: {}", Name(), text.error().text());
    co_return;
  }
  // An empty text means no server moved. The engine is not called, but the time is still renewed
  // below, so the next lookup waits a full interval.
  if (!text->empty()) {
    if (auto st = device_->IpcSet(*text); !st) {
      log::Warnln("[WG]({})UpdateServerAddr failed to update wireguard ipc conf: {}", Name(), st.error().text());
      co_return;
    }
  }
  apply(pending);
  serverAddrTime_ = NowRep();
}

// The engine's tasks hold it until it is closed.
WireGuard::~WireGuard() {
  // Closing again after Close() does no harm, as the engine's first close sets a flag that later
  // ones return on.
  if (device_) (void)device_->Close();
  if (replaced_) (void)replaced_->Close();
}

Status WireGuard::Close() {
  // Closing the engine also closes the bind and the stack device, so they need no calls of their
  // own here.
  if (device_) (void)device_->Close();
  resolver_.reset();
  return {};
}

}  // namespace drovane::outbound
