#pragma once

// The "wireguard" kind: the kernel's connections through a WireGuard (or
// AmneziaWG) tunnel run in user space by our own engine, terminated in a
// stack device whose addresses are the tunnel's. The engine is configured
// and started on the first connection; server names are resolved again
// while the proxy is in use.

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "adapter/outbound/base.h"
#include "adapter/outbound/option.h"
#include "adapter/outbound/stackdevice/device.h"
#include "adapter/outbound/tunnel_device.h"
#include "adapter/outbound/wireguard/device.h"
#include "common/netip/netip.h"
#include "dns/nameserver.h"

namespace drovane::outbound {

struct WireGuardPeerOption {
  std::string Server;
  int Port = 0;
  std::string PublicKey;
  std::string PreSharedKey;
  std::vector<std::uint8_t> Reserved;
  std::vector<std::string> AllowedIPs;

  // The configured socket address: an IP literal or a name, with the port.
  std::string Addr() const;
};
STRUCTURE_DECLARE(WireGuardPeerOption);

struct AmneziaWGOption {
  int JC = 0, JMin = 0, JMax = 0, S1 = 0, S2 = 0, S3 = 0, S4 = 0;
  std::string H1, H2, H3, H4, I1, I2, I3, I4, I5, J1, J2, J3;
  std::int64_t ITime = 0;
};
STRUCTURE_DECLARE(AmneziaWGOption);

struct WireGuardOption {
  BasicOption Basic;
  WireGuardPeerOption Peer;  // the top-level peer keys
  std::string Name;
  std::string Ip;
  std::string Ipv6;
  std::string PrivateKey;
  int Workers = 0;
  int MTU = 0;
  bool UDP = false;
  int PersistentKeepalive = 0;
  std::optional<AmneziaWGOption> AmneziaWGOption_;
  std::vector<WireGuardPeerOption> Peers;
  bool RemoteDnsResolve = false;
  std::vector<std::string> Dns;
  int RefreshServerIPInterval = 0;

  // The tunnel's local prefixes, IPv4 first.
  Result<std::vector<netip::Prefix>> Prefixes() const;
};
STRUCTURE_DECLARE(WireGuardOption);

// The stack device's MTU when `mtu` is 0.
inline constexpr int kWireGuardDefaultMTU = 1408;

class WireGuard final : public TunnelDeviceBase {
 public:
  ~WireGuard() override;
  Status Close() override;

  // The configuration text; update asks for changed endpoints only. It
  // holds the keys: it never reaches a log line or an error.
  Task<Result<std::string>> genIpcConf(Context::Ptr ctx, bool update);

  // For tests.
  const WireGuardOption& Option() const noexcept { return option_; }
  const std::vector<netip::Prefix>& LocalPrefixes() const noexcept { return localPrefixes_; }
  const std::shared_ptr<stackdevice::Device>& TunDevice() const noexcept { return tunDevice_; }
  const std::shared_ptr<wireguard::Bind>& UdpBind() const noexcept { return bind_; }
  wireguard::Device* WgDevice() const noexcept { return device_.get(); }
  // Replaces the engine (tests count its IpcSet calls).
  // The engine it replaces is kept (closing it would close the stack device).
  void SetDeviceForTest(std::shared_ptr<wireguard::Device> d) {
    replaced_ = std::move(device_);
    device_ = std::move(d);
  }
  bool Started() const noexcept { return initOk_; }
  std::optional<netip::AddrPort> ServerAddr(const std::string& configured) const;

 private:
  friend Result<std::shared_ptr<WireGuard>> NewWireGuard(WireGuardOption option);
  explicit WireGuard(const WireGuardOption& option);

  // The start step: the engine set up once, then the servers' addresses
  // refreshed when due.
  Task<Status> start(Context::Ptr ctx) override { return init(std::move(ctx)); }
  Task<Status> init(Context::Ptr ctx);
  Task<Status> init0(Context::Ptr ctx);
  Task<void> updateServerAddr(Context::Ptr ctx);
  Task<Result<netip::AddrPort>> resolve(Context::Ptr ctx, const std::string& addr);

  // What a generated text changes once IpcSet has taken it.
  struct Pending {
    std::map<std::string, netip::AddrPort> addrs;
    std::optional<netip::AddrPort> connect;
  };
  Task<Result<std::string>> gen(Context::Ptr ctx, bool update, Pending* pending);
  void apply(const Pending& p);

  std::shared_ptr<wireguard::Bind> bind_;
  std::shared_ptr<wireguard::Device> device_, replaced_;
  std::atomic<bool> initOk_{false};
  std::shared_ptr<std::mutex> initMutex_ = std::make_shared<std::mutex>();
  std::atomic<bool> initBusy_{false};
  Error initErr_;
  WireGuardOption option_;
  std::optional<std::string> connectAddr_;
  std::vector<netip::Prefix> localPrefixes_;
  mutable std::mutex mapMu_;
  std::map<std::string, netip::AddrPort> serverAddrMap_;
  std::atomic<std::chrono::steady_clock::rep> serverAddrTime_{0};
  std::atomic<bool> serverAddrBusy_{false};
};

Result<std::shared_ptr<WireGuard>> NewWireGuard(WireGuardOption option);

}  // namespace drovane::outbound
