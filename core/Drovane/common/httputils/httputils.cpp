/*
 * Carries a connection's local and remote addresses through contexts. A caller puts a shared
 * NetAddr into a context with NewAddrContext; RecordConnAddrs, given that context, fills it in,
 * and the caller reads the result from its own pointer. A request's context instead holds the
 * local address as a plain value, which SetAddrFromRequest stores next to the remote address it
 * parses.
 */
#include "common/httputils/httputils.h"

#include "constant/metadata.h"

namespace drovane::httputils {

namespace {

const ContextKey<std::shared_ptr<NetAddr>> kAddrKey{"httputils.addr"};
const ContextKey<AddrPtr> kLocalAddrKey{"httputils.local-addr"};

}  // namespace

AddrPtr NetAddr::RemoteAddr() const {
  std::lock_guard lock(mu_);
  return remoteAddr_;
}

AddrPtr NetAddr::LocalAddr() const {
  std::lock_guard lock(mu_);
  return localAddr_;
}

void NetAddr::SetRemoteAddr(AddrPtr a) {
  std::lock_guard lock(mu_);
  remoteAddr_ = std::move(a);
}

void NetAddr::SetLocalAddr(AddrPtr a) {
  std::lock_guard lock(mu_);
  localAddr_ = std::move(a);
}

Context::Ptr NewAddrContext(std::shared_ptr<NetAddr> addr, const Context::Ptr& parent) {
  return Context::WithValue(parent, kAddrKey, std::move(addr));
}

void RecordConnAddrs(const Context::Ptr& ctx, AddrPtr local, AddrPtr remote) {
  if (!ctx) return;
  const auto slot = ctx->Value(kAddrKey);
  // Without a NetAddr in the context there is nowhere to record, and the call does nothing.
  if (!slot || !*slot) return;
  (*slot)->SetLocalAddr(std::move(local));
  (*slot)->SetRemoteAddr(std::move(remote));
}

Context::Ptr WithLocalAddr(const Context::Ptr& parent, AddrPtr local) {
  return Context::WithValue(parent, kLocalAddrKey, std::move(local));
}

// Each address is replaced only when the request supplies a usable one; otherwise addr keeps what
// it had.
void SetAddrFromRequest(NetAddr& addr, std::string_view remote_addr, const Context::Ptr& request_ctx) {
  if (!remote_addr.empty()) {
    constant::Metadata m;
    // Only an IP address and port: a host name is no connection's address.
    if (!m.SetRemoteAddress(remote_addr) && m.DstIP.IsValid()) {
      addr.SetRemoteAddr(std::make_shared<const netip::TCPAddr>(m.AddrPort()));
    }
  }
  if (request_ctx) {
    if (const auto local = request_ctx->Value(kLocalAddrKey); local && *local) addr.SetLocalAddr(*local);
  }
}

}  // namespace drovane::httputils
