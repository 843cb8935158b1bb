/*
 * Binds the core's request handling to the proxy kernel through a table of functions, so that the
 * handler needs no kernel headers of its own. KernelSeams fills the table, mostly with small
 * adapters that turn requests into calls on the executor, hub, listeners, geodata updater and
 * country database. The listener functions work on process-wide state and all pass on the one
 * shared tunnel. Work that may block is awaited as a task, while the other entries run directly on
 * the caller.
 */
#include "kernel.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "adapter/adapter.h"
#include "adapter/inbound/inbound.h"
#include "adapter/outboundgroup/builders.h"
#include "adapter/outboundgroup/group.h"
#include "common/async/offload.h"
#include "component/geodata/updater.h"
#include "component/mmdb/mmdb.h"
#include "hub/executor/executor.h"
#include "hub/hub.h"
#include "listener/listener.h"
#include "providers.h"
#include "tunnel/tunnel.h"

namespace kalvento::core {

using drovane::Task;

void RecreateListeners(const config::Config& cfg) {
  namespace listener = drovane::listener;
  const auto& tunnel = drovane::tunnel::Tunnel();
  const auto& in = cfg.General.Inbound;
  listener::PatchInboundListeners(cfg.Listeners, tunnel, true);
  // These setters come before the ReCreate calls, which receive only a port or a protocol's own
  // settings: the LAN flag, address filters and bind address reach them as shared listener state.
  listener::SetAllowLan(in.AllowLan);
  drovane::inbound::SetSkipAuthPrefixes(in.SkipAuthPrefixes);
  drovane::inbound::SetAllowedIPs(in.LanAllowedIPs);
  drovane::inbound::SetDisAllowedIPs(in.LanDisAllowedIPs);
  listener::SetBindAddress(in.BindAddress);
  listener::ReCreateHTTP(in.Port, tunnel);
  listener::ReCreateSocks(in.SocksPort, tunnel);
  listener::ReCreateRedir(in.RedirPort, tunnel);
  listener::ReCreateTProxy(in.TProxyPort, tunnel);
  listener::ReCreateMixed(in.MixedPort, tunnel);
  listener::ReCreateShadowSocks(in.ShadowSocksConfig, tunnel);
  listener::ReCreateVmess(in.VmessConfig, tunnel);
  {
    // The configuration and the listener have separate types for this server, so it is copied
    // field by field. A field added to both takes effect only once it is copied here as well.
    const auto& t = in.TuicServer;
    drovane::tuic_listener::TuicServer s;
    s.Enable = t.Enable;
    s.Listen = t.Listen;
    s.Token = t.Token;
    s.Users = t.Users.items;
    s.Certificate = t.Certificate;
    s.PrivateKey = t.PrivateKey;
    s.ClientAuthType = t.ClientAuthType;
    s.ClientAuthCert = t.ClientAuthCert;
    s.EchKey = t.EchKey;
    s.CongestionController = t.CongestionController;
    s.MaxIdleTime = t.MaxIdleTime;
    s.AuthenticationTimeout = t.AuthenticationTimeout;
    s.ALPN = t.ALPN;
    s.MaxUdpRelayPacketSize = t.MaxUdpRelayPacketSize;
    s.MaxDatagramFrameSize = t.MaxDatagramFrameSize;
    s.CWND = t.CWND;
    s.BBRProfile = t.BBRProfile;
    listener::ReCreateTuic(s, tunnel);
  }
  listener::ReCreateTun(in.Tun, tunnel);
}

namespace {

// Asks the system for the interface's flags; the datagram socket is only a handle for the ioctl
// and sends nothing. Any failure, such as an interface that does not exist, counts as not up.
bool InterfaceUp(const std::string& name) {
  // ifr_name holds IFNAMSIZ bytes including the terminating null, 16 on Linux: a name of 15
  // characters fits, one of 16 is refused.
  if (name.empty() || name.size() >= IFNAMSIZ) return false;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Zeroed, because the memcpy below brings no terminating null.
  ifreq req{};
  std::memcpy(req.ifr_name, name.data(), name.size());
  const bool up = ::ioctl(fd, SIOCGIFFLAGS, &req) == 0 && (req.ifr_flags & IFF_UP) != 0;
  ::close(fd);
  return up;
}

}  // namespace

void CloseListeners() {
  drovane::listener::StopListener();
  // An empty set replaces the named listeners, which closes those that are open.
  drovane::listener::PatchInboundListeners({}, drovane::tunnel::Tunnel(), true);
}

Seams KernelSeams() {
  // The controller's routes reach the same executor and listener set.
  drovane::hub::InstallControllerHooks();
  Seams s;
  s.ParseContext = drovane::executor::NewParseContext;
  s.SetTestURL = [](const std::string& url) { drovane::outboundgroup::SetDefaultTestURL(url); };
  // cfg is a reference and is not copied into the coroutine's frame, so the caller's pointer must
  // outlive the awaited task.
  s.ApplyConfig = [](const config::ConfigPtr& cfg) -> Task<drovane::Status> {
    // Blocking steps (provider files, geodata) run on the blocking pool; the
    // executor lock is awaited without holding one of its threads.
    drovane::Error err = co_await drovane::hub::ApplyConfigAsync(cfg);
    if (err) co_return drovane::Fail(err);
    co_return drovane::Status{};
  };
  s.SelectProxy = drovane::outboundgroup::SelectProxyAsync;
  s.UpdateListeners = [](const config::ConfigPtr& cfg) { RecreateListeners(*cfg); };
  s.StopListeners = CloseListeners;
  s.TunStatus = [](bool running) {
    const auto tun = drovane::listener::GetTunConf();
    Json j = Json::object();
    // All three must hold: with the core running and tun enabled, a device that is missing or down
    // still gives false.
    j["active"] = running && tun.Enable && InterfaceUp(tun.Device);
    j["device"] = tun.Device;
    // The effective uid counts: a core started by a set-uid launcher for uid 65534 still reports
    // true.
    j["privileged"] = ::geteuid() == 0;
    return j;
  };
  // The controller's servers close with the kernel, releasing their ports.
  s.ExecutorShutdown = drovane::hub::Shutdown;
  // p only tells which keys were patched. The values are taken from cfg, which must therefore
  // already contain the patch.
  s.PatchConfig = [](const Json& p, const config::ConfigPtr& cfg) {
    const auto& g = cfg->General;
    if (p.contains("unified-delay")) drovane::adapter::SetUnifiedDelay(g.UnifiedDelay);
    if (p.contains("geo-auto-update")) drovane::geodata::SetGeoAutoUpdate(g.GeoAutoUpdate);
    if (p.contains("geo-update-interval")) drovane::geodata::SetGeoUpdateInterval(g.GeoUpdateInterval);
    // external-controller: the REST controller moves to the patched address.
    if (p.contains("external-controller")) drovane::hub::ApplyController(*cfg);
  };
  s.Providers = [](const std::string& method, const Json& data) { return HandleProviderView(method, data); };
  s.GeoUpdater = [](bool on) {
    // Off stops the task an earlier registration started.
    if (on) {
      drovane::geodata::RegisterGeoUpdaterWithCancel(drovane::tunnel::Tunnel());
    } else {
      drovane::geodata::StopGeoUpdater();
    }
  };
  // kind is taken by value, so it lives in the coroutine's frame and does not depend on the
  // caller's string. The job's result is dropped here; errors reach the app through the updater's
  // status hook, set in hub.cpp.
  s.UpdateGeoData = [](std::string kind) -> Task<void> {
    // The updater blocks on its downloads: it runs on the blocking pool.
    auto job = [kind] { return drovane::geodata::UpdateGeoData(kind, drovane::tunnel::Tunnel()); };
    (void)co_await drovane::offload(std::move(job));
  };
  s.CountryCode = [](const std::string& ip) -> std::string {
    std::uint8_t buf[16];
    std::vector<std::string> codes;
    if (::inet_pton(AF_INET, ip.c_str(), buf) == 1) {
      codes = drovane::mmdb::IPInstance()->LookupCode(std::span<const std::uint8_t>(buf, 4));
    } else if (::inet_pton(AF_INET6, ip.c_str(), buf) == 1) {
      codes = drovane::mmdb::IPInstance()->LookupCode(std::span<const std::uint8_t>(buf, 16));
    }
    // An address can have several codes; the first one is reported.
    return codes.empty() ? std::string() : codes.front();
  };
  return s;
}

}  // namespace kalvento::core
