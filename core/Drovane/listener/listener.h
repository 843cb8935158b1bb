#pragma once

// The global listener set: the listeners of the top-level port settings,
// the `tunnels` forwards and the named listeners, each kept while its
// address and settings stay the same and re-created when they change.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "constant/rules.h"
#include "listener/config/tun.h"
#include "listener/tuic/tuic.h"

namespace drovane::listener {

void SetAllowLan(bool allow);
bool AllowLan();
void SetBindAddress(std::string address);
std::string BindAddress();

// ":%d" for "*" with allow-lan, "bind:%d" with it, else "127.0.0.1:%d".
std::string GenAddr(const std::string& bind, int port, bool allow_lan);

// Each keeps a running listener with the same address, else closes it and
// opens the new one (none for port 0). Failures are logged.
void ReCreateHTTP(int port, const constant::TunnelPtr& tunnel);
void ReCreateSocks(int port, const constant::TunnelPtr& tunnel);
void ReCreateRedir(int port, const constant::TunnelPtr& tunnel);
void ReCreateTProxy(int port, const constant::TunnelPtr& tunnel);
void ReCreateMixed(int port, const constant::TunnelPtr& tunnel);

// The legacy server settings (ss-config, vmess-config) and the TUIC server
// section. A Shadowsocks server is kept while its settings stay the same;
// the VMess and TUIC servers are not in this build, so settings that ask
// for one are refused with the kind's start error instead of being dropped.
void ReCreateShadowSocks(const std::string& config, const constant::TunnelPtr& tunnel);
void ReCreateVmess(const std::string& config, const constant::TunnelPtr& tunnel);
void ReCreateTuic(const tuic_listener::TuicServer& config, const constant::TunnelPtr& tunnel);

// One `tunnels` entry.
struct Tunnel {
  std::vector<std::string> Network;
  std::string Address;
  std::string Target;
  std::string Proxy;
};

// Opens the forwards that are new and closes those that are gone; the
// others keep running.
void PatchTunnel(const std::vector<Tunnel>& tunnels, const constant::TunnelPtr& tunnel);

using InboundMap = std::map<std::string, std::shared_ptr<constant::InboundListener>>;
// A named listener whose configuration is Equal to the running one's is
// kept; otherwise the running one is closed and the new one listens. With
// drop_old, names not given are closed.
void PatchInboundListeners(const InboundMap& listeners, const constant::TunnelPtr& tunnel, bool drop_old);
// The running named listeners.
InboundMap InboundListeners();

struct Ports {
  int Port = 0;
  int SocksPort = 0;
  int RedirPort = 0;
  int TProxyPort = 0;
  int MixedPort = 0;
};
Ports GetPorts();

// The global TUN listener. The settings are sorted; while a listener runs
// with settings Equal to the last ones it is kept (OnReload), else it is
// closed and, when enabled, created again. A failed start is logged and
// recorded as disabled, so the next enabled call retries.
void ReCreateTun(listener_config::Tun settings, const constant::TunnelPtr& tunnel);
// The running TUN listener's settings, else the last ones given.
listener_config::Tun GetTunConf();
// The running TUN listener's description; empty when none runs.
std::string TunAddress();
// The routing mark the core's own sockets carry with the user's
// routing-mark (0: none): the user's when set, else the running TUN's when
// it needs one; a running TUN's rule for marked sockets is moved to it.
std::int32_t FollowTunRoutingMark(std::int32_t user);
// Closes the TUN listener (the core's shutdown).
void Cleanup();

// Closes the listeners of the port settings and the TUN; named listeners
// and forwards stay up.
void StopListener();

// The running forwards' listen addresses by "%s/%s/%s" key, TCP then UDP;
// for tests.
std::vector<std::string> TunnelKeys();

}  // namespace drovane::listener
