#include <fstream>
#include <iterator>
#include <set>

#include <nlohmann/json.hpp>

#include "adapter/inbound/inbound.h"
#include "common/structure/structure.h"
#include "common/structure/value.h"
#include "component/dialer/dialer.h"
#include "component/geodata/updater.h"
#include "component/process/process.h"
#include "component/profile/cachefile/cachefile.h"
#include "component/resolver/resolver.h"
#include "component/updater/core.h"
#include "component/updater/ui.h"
#include "hub/executor/executor.h"
#include "hub/hub.h"
#include "listener/listener.h"
#include "log/log.h"
#include "tunnel/tunnel.h"

namespace drovane::hub {

namespace {

using PatchJson = nlohmann::json;

// The TUN settings a "tun" patch may name; the others (the IPv4 address,
// the port exclusions) keep their last value.
const std::set<std::string>& patchableTunKeys() {
  static const std::set<std::string> keys = {
      "enable", "device", "stack", "dns-hijack", "auto-route", "auto-detect-interface", "mtu", "gso",
      "gso-max-size", "inet6-address", "iproute2-table-index", "iproute2-rule-index", "auto-redirect",
      "auto-redirect-input-mark", "auto-redirect-output-mark", "auto-redirect-iproute2-fallback-rule-index",
      "loopback-address", "strict-route", "route-address", "route-address-set", "route-exclude-address",
      "route-exclude-address-set", "include-interface", "exclude-interface", "include-uid", "include-uid-range",
      "exclude-uid", "exclude-uid-range", "include-android-user", "include-package", "exclude-package",
      "include-mac-address", "exclude-mac-address", "endpoint-independent-nat", "udp-timeout", "file-descriptor",
      "inet4-route-address", "inet6-route-address", "inet4-route-exclude-address", "inet6-route-exclude-address",
      "recvmsgx", "sendmsgx"};
  return keys;
}

Result<std::vector<netip::Prefix>> patchPrefixes(const PatchJson& list, const char* key) {
  std::vector<netip::Prefix> out;
  for (const auto& e : list) {
    auto p = netip::Prefix::Parse(e.get<std::string>());
    if (!p) return Fail(Errorf("{}: {}", key, p.error().text()));
    out.push_back(*p);
  }
  return out;
}

// The process's own arguments, argv[0] included, as the system keeps them.
std::vector<std::string> processArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

// Shuts the kernel down and replaces the process image; returns only by
// ending the process when the exec fails. The listen sockets are closed
// first: they would otherwise live on in the new image and hold the ports.
void restartExecutable(const std::string& path) {
  listener::StopListener();
  listener::PatchInboundListeners({}, tunnel::Tunnel(), true);
  Shutdown();
  auto args = processArguments();
  if (args.empty()) args.push_back(path);
  std::string quoted;
  for (std::size_t i = 1; i < args.size(); ++i) quoted += (i > 1 ? " " : "") + PatchJson(args[i]).dump();
  log::Infoln("restarting: {} [{}]", PatchJson(path).dump(), quoted);
  // The new image runs no exit handler of this one: the cache file's open
  // batch is committed now, as is what the log writer still holds.
  cachefile::CloseCache();
  log::Flush();
  Error err = updater::ReExec(path, args);
  log::Fatalln("restarting: {}", err.text());
}

}  // namespace

Result<listener_config::Tun> PatchedTun(const listener_config::Tun& last, const std::string& tun_json) {
  auto obj = PatchJson::parse(tun_json, nullptr, false);
  if (obj.is_discarded() || !obj.is_object()) return Fail(Error::New("tun: not an object"));
  PatchJson picked = PatchJson::object();
  for (const auto& [k, v] : obj.items())
    if (patchableTunKeys().contains(k)) picked[k] = v;
  if (!picked.contains("enable")) picked["enable"] = false;
  listener_config::Tun out = last;
  // Exact keys: no setting is required, the absent ones keep their value.
  structure::Decoder dec({.TagKey = "json", .ExactKeys = true});
  if (Error err = dec.Decode(structure::FromJSON(picked), &out)) return Fail(err);
  return out;
}

Error PatchGeneral(const std::string& body) {
  auto p = PatchJson::parse(body, nullptr, false);
  if (p.is_discarded() || !p.is_object()) return Error::New("Body invalid");
  auto has = [&](const char* key) { return p.contains(key) && !p[key].is_null(); };
  // Everything is checked before the first setting changes, so a refused
  // body leaves the kernel as it was.
  std::optional<std::vector<netip::Prefix>> skipAuth, allowed, disallowed;
  for (auto [key, dst] : {std::pair{"skip-auth-prefixes", &skipAuth}, std::pair{"lan-allowed-ips", &allowed},
                          std::pair{"lan-disallowed-ips", &disallowed}}) {
    if (!has(key)) continue;
    auto list = patchPrefixes(p[key], key);
    if (!list) return list.error();
    *dst = std::move(*list);
  }
  std::optional<listener_config::Tun> tun;
  if (has("tun")) {
    auto t = PatchedTun(listener::GetTunConf(), p["tun"].dump());
    if (!t) return t.error();
    tun = std::move(*t);
  }
  std::optional<tunnel::TunnelMode> mode;
  if (has("mode")) {
    tunnel::TunnelMode m{};
    if (Error err = tunnel::UnmarshalText(m, p["mode"].get<std::string>())) return err;
    mode = m;
  }
  std::optional<process::FindProcessMode> findProcess;
  if (has("find-process-mode")) {
    process::FindProcessMode m{};
    if (Error err = process::Set(m, p["find-process-mode"].get<std::string>())) return err;
    findProcess = m;
  }
  std::optional<log::LogLevel> level;
  if (has("log-level")) {
    log::LogLevel l{};
    if (Error err = log::UnmarshalText(l, p["log-level"].get<std::string>())) return err;
    level = l;
  }

  const auto& tunnel = tunnel::Tunnel();
  if (has("allow-lan")) listener::SetAllowLan(p["allow-lan"].get<bool>());
  if (skipAuth) inbound::SetSkipAuthPrefixes(std::move(*skipAuth));
  if (allowed) inbound::SetAllowedIPs(std::move(*allowed));
  if (disallowed) inbound::SetDisAllowedIPs(std::move(*disallowed));
  if (has("bind-address")) listener::SetBindAddress(p["bind-address"].get<std::string>());
  if (has("sniffing")) tunnel::SetSniffing(p["sniffing"].get<bool>());
  if (has("tcp-concurrent")) dialer::SetGlobalConcurrentDial(p["tcp-concurrent"].get<bool>());
  if (has("interface-name")) dialer::SetGlobalInterface(p["interface-name"].get<std::string>());
  // The port listeners and the TUN on every patch: a changed allow-lan or
  // bind address moves them; an unchanged one is kept running.
  const auto ports = listener::GetPorts();
  auto port = [&](const char* key, int current) { return has(key) ? p[key].get<int>() : current; };
  listener::ReCreateHTTP(port("port", ports.Port), tunnel);
  listener::ReCreateSocks(port("socks-port", ports.SocksPort), tunnel);
  listener::ReCreateRedir(port("redir-port", ports.RedirPort), tunnel);
  listener::ReCreateTProxy(port("tproxy-port", ports.TProxyPort), tunnel);
  listener::ReCreateMixed(port("mixed-port", ports.MixedPort), tunnel);
  listener::ReCreateTun(tun ? *tun : listener::GetTunConf(), tunnel);
  // No shadowsocks or vmess inbound and no TUIC server in this kernel:
  // ss-config, vmess-config and tuic-server change nothing.
  if (mode) tunnel::SetMode(*mode);
  if (findProcess) tunnel::SetFindProcessMode(*findProcess);
  if (level) log::SetLevel(*level);
  if (has("ipv6")) resolver::SetDisableIPv6(!p["ipv6"].get<bool>());
  return {};
}

route::Hooks ControllerHooks() {
  route::Hooks h;
  // A reload applies the kernel's settings only: the port listeners, the
  // TUN and the controller itself stay as they are.
  h.ReloadPayload = [](std::string payload) -> Task<Error> {
    auto ctx = executor::NewParseContext();
    auto cfg = co_await executor::ParseBytesAsync(std::move(payload), std::move(ctx));
    if (!cfg) co_return cfg.error();
    co_return co_await executor::ApplyConfigAsync(*cfg);
  };
  h.ReloadPath = [](std::string path) -> Task<Error> {
    auto ctx = executor::NewParseContext();
    auto cfg = co_await executor::ParseWithPathAsync(std::move(path), std::move(ctx));
    if (!cfg) co_return cfg.error();
    co_return co_await executor::ApplyConfigAsync(*cfg);
  };
  h.PatchConfigs = PatchGeneral;
  h.GetGeneral = []() -> Result<std::string> { return config::GeneralJSON(executor::GetGeneral()).dump(); };
  h.Restart = restartExecutable;
  h.UpgradeCore = [](const std::string& exe, const std::string& channel, bool force) -> Error {
    auto st = updater::DefaultCoreUpdater().Update(exe, channel, force, tunnel::Tunnel());
    return st ? Error{} : st.error();
  };
  h.UpdateUI = []() -> Error {
    auto ui = updater::DefaultUiUpdater();
    if (!ui) return Error::New("no UI updater");
    auto st = ui->DownloadUI();
    return st ? Error{} : st.error();
  };
  h.UpdateGeo = []() -> Error {
    auto st = geodata::UpdateGeoDatabases(tunnel::Tunnel());
    return st ? Error{} : st.error();
  };
  return h;
}

void InstallControllerHooks() { route::SetHooks(ControllerHooks()); }

}  // namespace drovane::hub
