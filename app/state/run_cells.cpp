/*
 * Works out the connection's state for the cells declared in the header. The functions read
 * through ref.watch, so their results follow the cells they read, and select narrows a settings
 * object to the fields in use, so that changes to its other fields do not matter. They hold no
 * state of their own.
 */
#include "state/run_cells.h"

namespace kalvento::state {

namespace {
// Running: the run-time cell holds a value.
bool running(Ref& ref) {
  return ref.watch(cells::select(runTimeProvider, [](const std::optional<qint64>& t) { return t.has_value(); }));
}
qint64 mixedPort(Ref& ref) {
  return ref.watch(cells::select(patchVantorConfigProvider, [](const PatchVantorConfig& p) { return p.mixedPort; }));
}
}  // namespace

bool suspended(Ref& ref) {
  const std::optional<QString> ssid = ref.watch(currentSSIDProvider);
  // Without a known SSID nothing is suspended, whatever the exclusion list holds.
  if (!ssid) return false;
  return ref.watch(excludeSSIDsProvider)->contains(*ssid);
}

// In this order, stopping at the first false step.
bool isStart(Ref& ref) {
  if (!running(ref)) return false;
  if (!ref.watch(macosProxyReadyProvider)) return false;
  // Verification counts just while tun is on; with tun off this step passes.
  if (ref.watch(realTunEnableProvider) && !ref.watch(macosTunVerifiedProvider)) return false;
  if (ref.watch(suspendProvider)) return false;
  return ref.watch(coreStatusProvider) == CoreStatus::connected;
}

ProxyState proxyRequest(Ref& ref) {
  ProxyState s;
  // Built from running and not from isStart, which would make the request depend on
  // macosProxyReadyProvider and the core's status.
  s.isStart = running(ref) && !ref.watch(suspendProvider);
  s.systemProxy = ref.watch(cells::select(networkSettingProvider, [](const NetworkProps& n) { return n.systemProxy; }));
  s.bassDomain =
      ref.watch(cells::select(networkSettingProvider, [](const NetworkProps& n) { return n.bypassDomain; }));
  s.port = mixedPort(ref);
  return s;
}

ProxyState proxyStateOf(Ref& ref) {
  ProxyState s;
  s.isStart = ref.watch(suspendProvider) ? false : ref.watch(isStartProvider);
  const auto pair = ref.watch(cells::select(networkSettingProvider, [](const NetworkProps& n) {
    return VM2<bool, QStringList>{n.systemProxy, n.bypassDomain};
  }));
  s.systemProxy = pair.a;
  s.bassDomain = pair.b;
  s.port = mixedPort(ref);
  return s;
}

bool tunObservation(Ref& ref) {
  return running(ref) && ref.watch(coreStatusProvider) == CoreStatus::connected && ref.watch(realTunEnableProvider) &&
         !ref.watch(suspendProvider);
}

UpdateParams updateParamsOf(Ref& ref) {
  const RouteMode route =
      ref.watch(cells::select(networkSettingProvider, [](const NetworkProps& n) { return n.routeMode; }));
  // The route is captured by value, and since it is watched above, a new route mode builds a new
  // selector.
  return ref.watch(cells::select(patchVantorConfigProvider, [route](const PatchVantorConfig& p) {
    return UpdateParams::from(p, p.tun.getRealTun(route));
  }));
}

}  // namespace kalvento::state
