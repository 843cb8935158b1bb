/*
 * Builds the tailscale outbound from its options, checks its state directory and registers a DNS
 * client under its name, while traffic sent through it ends in an error. Dials, packet listens,
 * host lookups and DNS queries go through ensureStarted, which settles one start outcome under the
 * mutex and gives later callers the same error. Close before the first use settles that outcome as
 * closed; after a first use the earlier error stays. The DNS client holds the outbound weakly, so
 * its registration does not keep the outbound alive.
 */
#include "adapter/outbound/tailscale.h"

#include "common/structure/fields.h"
#include "common/structure/structure.h"
#include "constant/path/path.h"
#include "dns/client.h"

namespace drovane::outbound {

STRUCTURE_FIELDS(TailscaleOption,
  STRUCTURE_EMBED(Basic),
  STRUCTURE_FIELD(Name, R"(proxy:"name")"),
  STRUCTURE_FIELD(Hostname, R"(proxy:"hostname,omitempty")"),
  STRUCTURE_FIELD(AuthKey, R"(proxy:"auth-key,omitempty")"),
  STRUCTURE_FIELD(ControlURL, R"(proxy:"control-url,omitempty")"),
  STRUCTURE_FIELD(StateDir, R"(proxy:"state-dir,omitempty")"),
  STRUCTURE_FIELD(Ephemeral, R"(proxy:"ephemeral,omitempty")"),
  STRUCTURE_FIELD(UDP, R"(proxy:"udp,omitempty")"),
  STRUCTURE_FIELD(AcceptRoutes, R"(proxy:"accept-routes,omitempty")"),
  STRUCTURE_FIELD(ExitNode, R"(proxy:"exit-node,omitempty")"),
  STRUCTURE_FIELD(ExitNodeAllowLANAccess, R"(proxy:"exit-node-allow-lan-access,omitempty")"))

const Error kTailscaleUnavailable =
    Error::Sentinel("tailscale outbound is not available in this build: no tailnet node");

namespace {

const Error kTailscaleClosed = Error::Sentinel("tailscale outbound closed");

// The tailnet's DNS as a client of the kernel's resolver.
class TailscaleDNSTransport final : public dns::dnsClient {
 public:
  TailscaleDNSTransport(std::weak_ptr<Tailscale> t, std::string name) : tailscale(std::move(t)), name_(std::move(name)) {}
  std::string Address() override { return "tailscale://" + name_; }
  Task<Result<dns::Msg>> ExchangeContext(Context::Ptr ctx, dns::Msg m) override {
    if (m.Question.empty()) co_return Fail(Error::New("should have one question at least"));
    // The lock fails once the outbound is destroyed, and a query still held by a caller then gets
    // the closed error instead of touching freed memory.
    auto t = tailscale.lock();
    if (!t) co_return Fail(kTailscaleClosed);
    if (auto st = co_await t->ensureStarted(ctx); !st) co_return Fail(st.error());
    co_return Fail(kTailscaleUnavailable);
  }
  void ResetConnection() override {}
  std::weak_ptr<Tailscale> tailscale;

 private:
  std::string name_;
};

}  // namespace

bool tailscaleExitNodeNeedsStatus(const std::string& exitNode) {
  // "auto:any" gives false, but a bare "auto:" names no choice and gives true, just like an
  // address or a node name.
  return !exitNode.empty() && (!exitNode.starts_with("auto:") || exitNode == "auto:");
}

std::optional<TailscaleMaskedPrefs> buildTailscaleMaskedPrefs(const TailscaleOption& o) {
  TailscaleMaskedPrefs p;
  bool any = false;
  // The optional separates unset from false: an explicit false is still a preference to send.
  if (o.AcceptRoutes) {
    p.RouteAll = *o.AcceptRoutes;
    any = true;
  }
  // The prefix is five characters long, so "auto:any" yields "any" and a bare "auto:" sets
  // nothing.
  if (o.ExitNode.starts_with("auto:") && o.ExitNode.size() > 5) {
    p.AutoExitNode = o.ExitNode.substr(5);
    any = true;
  }
  if (o.ExitNodeAllowLANAccess && !tailscaleExitNodeNeedsStatus(o.ExitNode)) {
    p.ExitNodeAllowLANAccess = *o.ExitNodeAllowLANAccess;
    any = true;
  }
  if (!any) return std::nullopt;
  return p;
}

Tailscale::Tailscale(const TailscaleOption& o)
    : Base([&] {
        // Base is initialised before option_, so this reads the argument o and not the member.
        auto p = ParamsOf(o.Basic, o.Name, o.ControlURL.empty() ? "tailscale" : o.ControlURL,
                          constant::AdapterType::Tailscale, o.UDP);
        p.XUDP = p.TFO = p.MPTCP = false;
        return p;
      }()),
      option_(o) {
  SetDialer(NewDialer(o.Basic, DialOptions()));
}

Tailscale::~Tailscale() {
  // Close leaves this function empty, so the registration is not removed a second time here.
  if (unregisterDNSResolver_) unregisterDNSResolver_();
}

Result<std::shared_ptr<Tailscale>> NewTailscale(TailscaleOption option) {
  // The path is resolved before the check, so that "../" parts are judged by where they lead; the
  // resolved form is also what Option() reports.
  const std::string dir = constant::Path().Resolve(option.StateDir.empty() ? "tailscale" : option.StateDir);
  if (!constant::Path().IsSafePath(dir)) return Fail(constant::Path().ErrNotSafePath(dir));
  option.StateDir = dir;
  auto t = std::shared_ptr<Tailscale>(new Tailscale(option));
  // Registration needs the finished shared_ptr, because the transport takes a weak_ptr from it.
  t->unregisterDNSResolver_ =
      dns::RegisterTailscaleDnsClient(option.Name, std::make_shared<TailscaleDNSTransport>(t, option.Name));
  return t;
}

Task<Status> Tailscale::ensureStarted(Context::Ptr ctx) {
  // A cancelled context returns before started_ is touched, so it does not use up the single
  // start.
  if (auto e = ctx->Err()) co_return Fail(e);
  std::lock_guard lock(mu_);
  if (!started_) {
    started_ = true;
    startErr_ = kTailscaleUnavailable;
  }
  co_return Fail(startErr_);
}

Task<Result<constant::ConnPtr>> Tailscale::DialContext(Context::Ptr ctx, std::shared_ptr<constant::Metadata>) {
  auto st = co_await ensureStarted(ctx);
  co_return Fail(st ? kTailscaleUnavailable : st.error());
}

Task<Result<constant::PacketConnPtr>> Tailscale::ListenPacketContext(Context::Ptr ctx,
                                                                     std::shared_ptr<constant::Metadata>) {
  auto st = co_await ensureStarted(ctx);
  co_return Fail(st ? kTailscaleUnavailable : st.error());
}

Task<Status> Tailscale::ResolveUDP(Context::Ptr ctx, std::shared_ptr<constant::Metadata> metadata) {
  // Without a host there is no name to resolve, so this succeeds without triggering the start.
  if (metadata->Host.empty()) co_return Status{};
  // The tailnet's DNS is the only resolver this kind uses.
  auto st = co_await ensureStarted(ctx);
  co_return Fail(Errorf("can't resolve ip: {}", st ? kTailscaleUnavailable : st.error()));
}

constant::ProxyInfo Tailscale::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.SMUX = false;
  info.DialerProxy = option_.Basic.DialerProxy;
  return info;
}

Status Tailscale::Close() {
  closed_ = true;
  std::function<void()> unreg;
  {
    std::lock_guard lock(mu_);
    // The function is taken out under the lock but called after it is released, so the registry's
    // code never runs while mu_ is held. A second Close finds it empty.
    unreg = std::move(unregisterDNSResolver_);
    unregisterDNSResolver_ = nullptr;
    // Claiming the start here makes a later ensureStarted skip its own branch and return the
    // closed error.
    if (!started_) {
      started_ = true;
      startErr_ = kTailscaleClosed;
    }
  }
  if (unreg) unreg();
  return {};
}

}  // namespace drovane::outbound
