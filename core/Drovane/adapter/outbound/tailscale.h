#pragma once

// The "tailscale" kind. No tailnet node library exists in this build, so
// the options are read and checked, the tailnet's DNS is registered for
// "tailscale://<name>" name servers, and every dial, listen and DNS query
// fails with a clear error rather than going anywhere else.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "adapter/outbound/base.h"
#include "adapter/outbound/option.h"

namespace drovane::outbound {

struct TailscaleOption {
  BasicOption Basic;
  std::string Name;
  std::string Hostname;
  std::string AuthKey;  // never logged, shown or put in the proxy's JSON
  std::string ControlURL;
  std::string StateDir;
  bool Ephemeral = false;
  bool UDP = false;
  std::optional<bool> AcceptRoutes;
  std::string ExitNode;
  std::optional<bool> ExitNodeAllowLANAccess;
};
STRUCTURE_DECLARE(TailscaleOption);

// "tailscale outbound is not available in this build: no tailnet node".
extern const Error kTailscaleUnavailable;

// The preferences the node would be given at start; only those set.
struct TailscaleMaskedPrefs {
  std::optional<bool> RouteAll;
  std::optional<std::string> AutoExitNode;
  std::optional<bool> ExitNodeAllowLANAccess;
  friend bool operator==(const TailscaleMaskedPrefs&, const TailscaleMaskedPrefs&) = default;
};

// True when the exit node can only be chosen once the node knows its peers.
bool tailscaleExitNodeNeedsStatus(const std::string& exitNode);
// None when nothing is to be changed.
std::optional<TailscaleMaskedPrefs> buildTailscaleMaskedPrefs(const TailscaleOption& o);

class Tailscale final : public Base {
 public:
  ~Tailscale() override;
  Task<Result<constant::ConnPtr>> DialContext(Context::Ptr ctx, std::shared_ptr<constant::Metadata> metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context::Ptr ctx,
                                                            std::shared_ptr<constant::Metadata> metadata) override;
  Task<Status> ResolveUDP(Context::Ptr ctx, std::shared_ptr<constant::Metadata> metadata) override;
  constant::ProxyInfo ProxyInfo() const override;
  bool IsL3Protocol(const constant::Metadata&) const override { return true; }
  Status Close() override;

  const TailscaleOption& Option() const noexcept { return option_; }
  // The start's outcome, shared by every caller.
  Task<Status> ensureStarted(Context::Ptr ctx);

 private:
  friend Result<std::shared_ptr<Tailscale>> NewTailscale(TailscaleOption option);
  explicit Tailscale(const TailscaleOption& o);

  TailscaleOption option_;
  std::mutex mu_;
  bool started_ = false;  // the once-guard of the start
  Error startErr_;
  std::atomic<bool> closed_{false};
  std::function<void()> unregisterDNSResolver_;
};

Result<std::shared_ptr<Tailscale>> NewTailscale(TailscaleOption option);

}  // namespace drovane::outbound
