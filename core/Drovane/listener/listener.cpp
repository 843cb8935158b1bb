/*
 * Keeps the process-wide set of listeners and changes it to match new settings. Each re-create or
 * patch function locks its own part of the shared State, compares what runs with what is wanted,
 * closes what differs and then opens the replacement. A listener is recorded only after it has
 * opened, so a failed start leaves its place empty and a later call with the same settings tries
 * again. The port listeners are compared by listen address, which is built from the bind address
 * and the allow-lan flag; set those two before calling the ReCreate functions. The servers are
 * compared by their settings text, the forwards by key and the named listeners by their
 * configuration.
 */
#include "listener/listener.h"

#include <mutex>
#include <set>
#include <tuple>

#include "common/atomic/shared_ptr.h"
#include "common/netip/hostport.h"
#include "listener/auth/auth.h"
#include "listener/http/http.h"
#include "listener/mixed/mixed.h"
#include "listener/redir/redir.h"
#include "listener/shadowsocks/shadowsocks.h"
#include "listener/socks/socks.h"
#include "listener/tproxy/tproxy.h"
#include "listener/tunnel/tunnel.h"
#include "listener/tuic/tuic.h"
#include "listener/vmess/vmess.h"
#include "log/log.h"

namespace drovane::listener {

namespace {

using TcpPtr = listener::ListenerPtr;
using UdpPtr = listener::PacketListenerPtr;

// The mutex makes one re-creation finish before the next begins. The slots are atomic besides,
// because GetPorts reads them and StopListener empties them without taking it.
struct Pair {
  std::mutex mu;
  atomic::SharedPtr<listener::Listener> tcp;
  atomic::SharedPtr<listener::PacketListener> udp;
};

// A mutex guards the fields that follow it, one group per kind, so re-creating one kind does not
// wait for another. The allow_lan flag is atomic and needs no lock.
struct State {
  std::atomic<bool> allow_lan{false};
  std::mutex bind_mu;
  std::string bind = "*";
  Pair http, socks, redir, tproxy, mixed;
  std::mutex tunnel_mu;
  // Both maps are keyed "address/target/proxy"; the same key may stand in each, once for TCP and
  // once for UDP.
  std::map<std::string, TcpPtr> tunnel_tcp;
  std::map<std::string, UdpPtr> tunnel_udp;
  std::mutex inbound_mu;
  InboundMap inbound;
  // The server of the legacy "ss-config" key and the text it was made from.
  std::mutex ss_mu;
  // Null while no server runs. The text is set and cleared together with it and means something
  // only while it is set.
  ss_listener::ListenerPtr ss;
  std::string ss_text;
  // The same for "vmess-config".
  std::mutex vmess_mu;
  vmess_listener::ListenerPtr vmess;
  std::string vmess_text;
  std::mutex tuic_mu;
  tuic_listener::ListenerPtr tuic;
  std::string tuic_text;
};

// Built on the first call, which the language makes thread-safe, and shared by the functions
// below.
State& state() {
  static State s;
  return s;
}

// True when the address is off: no port, or port 0.
bool portIsZero(const std::string& addr) {
  auto hp = netip::SplitHostPort(addr);
  return !hp || hp->port.empty() || hp->port == "0";
}

void closeTcp(atomic::SharedPtr<listener::Listener>& slot) {
  // The exchange takes the listener out in one step, so of two concurrent callers just one gets it
  // and closes it; an empty slot is left alone.
  if (auto l = slot.exchange(nullptr)) (void)l->Close();
}
void closeUdp(atomic::SharedPtr<listener::PacketListener>& slot) {
  if (auto l = slot.exchange(nullptr)) (void)l->Close();
}

int portOf(const TcpPtr& l) {
  if (!l) return 0;
  auto hp = netip::SplitHostPort(l->Address());
  if (!hp) return 0;
  try {
    return std::stoi(hp->port);
  } catch (...) {
    return 0;
  }
}

std::string currentAddr(int port) {
  // Taken while the caller holds its pair's mutex, so the order is pair first, then bind_mu. Code
  // holding bind_mu must not go on to lock a pair.
  std::lock_guard lk(state().bind_mu);
  return GenAddr(state().bind, port, state().allow_lan.load());
}

// SOCKS and mixed: a TCP listener and a SOCKS UDP listener on one address,
// both or neither.
template <typename MakeTcp, typename LogStart, typename LogFail>
void recreatePair(Pair& p, int port, const constant::TunnelPtr& tunnel, MakeTcp make_tcp, LogStart log_start,
                  LogFail log_fail) {
  std::lock_guard lk(p.mu);
  const auto addr = currentAddr(port);
  auto tcp = p.tcp.load();
  auto udp = p.udp.load();
  if (tcp && tcp->RawAddress() != addr) closeTcp(p.tcp);
  if (udp && udp->RawAddress() != addr) closeUdp(p.udp);
  // Loaded again because the locals still point to listeners that were just closed, while their
  // slots are now empty.
  tcp = p.tcp.load();
  udp = p.udp.load();
  // Kept only when both halves survived the address check. If one is missing, the other is closed
  // below and both are opened anew, which keeps the both-or-neither rule.
  if (tcp && udp) return;
  closeTcp(p.tcp);
  closeUdp(p.udp);
  if (portIsZero(addr)) return;
  auto t = make_tcp(addr);
  if (!t) {
    log_fail(t.error());
    return;
  }
  // The TCP listener is open but not yet stored, so when UDP fails it has to be closed here by
  // hand; neither slot is ever filled with half a pair.
  auto u = socks_listener::NewUDP(addr, tunnel, {});
  if (!u) {
    (void)(*t)->Close();
    log_fail(u.error());
    return;
  }
  p.tcp.store(*t);
  p.udp.store(*u);
  log_start((*t)->Address());
}

// Redir and TProxy: a TCP listener and a transparent UDP listener on one
// address; the UDP one may fail alone. kind names the listener in failures,
// started in the line that reports it listening.
void recreateTransparent(Pair& p, int port, const constant::TunnelPtr& tunnel,
                         Result<TcpPtr> (*make_tcp)(std::string_view, constant::TunnelPtr, inbound::Additions),
                         std::string_view kind, std::string_view started) {
  std::lock_guard lk(p.mu);
  const auto addr = currentAddr(port);
  // A TCP listener already on this address settles it, so a UDP half that failed earlier is not
  // tried again by a call with the same address.
  if (auto l = p.tcp.load()) {
    if (l->RawAddress() == addr) return;
    closeTcp(p.tcp);
  }
  if (auto u = p.udp.load()) {
    if (u->RawAddress() == addr) return;
    closeUdp(p.udp);
  }
  if (portIsZero(addr)) return;
  auto l = make_tcp(addr, tunnel, {});
  if (!l) {
    log::Errorln("Start {} server error: {}", kind, l.error());
    return;
  }
  // Stored before UDP is tried, since TCP stays up whatever happens to the UDP half.
  p.tcp.store(*l);
  auto u = tproxy_listener::NewUDP(addr, tunnel, {});
  if (!u)
    log::Warnln("Failed to start {} UDP Listener: {}", kind, u.error());
  else
    p.udp.store(*u);
  log::Infoln("{} listening at: {}", started, (*l)->Address());
}

}  // namespace

// Only stores the flag. Running listeners keep their address until the next ReCreate call compares
// it with the new one.
void SetAllowLan(bool allow) { state().allow_lan.store(allow); }
bool AllowLan() { return state().allow_lan.load(); }
void SetBindAddress(std::string address) {
  std::lock_guard lk(state().bind_mu);
  state().bind = std::move(address);
}
std::string BindAddress() {
  std::lock_guard lk(state().bind_mu);
  return state().bind;
}

// Without allow-lan the bind address is ignored. With it the text is used as given, so an IPv6
// address must already carry its brackets: "[::1]" and 7890 give "[::1]:7890".
std::string GenAddr(const std::string& bind, int port, bool allow_lan) {
  if (allow_lan) {
    if (bind == "*") return fmt::format(":{}", port);
    return fmt::format("{}:{}", bind, port);
  }
  return fmt::format("127.0.0.1:{}", port);
}

// Uses only the TCP slot of its pair. The old listener is closed before the new one opens, so if
// that fails no HTTP listener is left running.
void ReCreateHTTP(int port, const constant::TunnelPtr& tunnel) {
  auto& p = state().http;
  std::lock_guard lk(p.mu);
  const auto addr = currentAddr(port);
  if (auto l = p.tcp.load()) {
    if (l->RawAddress() == addr) return;
    closeTcp(p.tcp);
  }
  if (portIsZero(addr)) return;
  auto l = http_listener::New(addr, tunnel);
  if (!l) {
    log::Errorln("Start HTTP server error: {}", l.error());
    return;
  }
  p.tcp.store(*l);
  log::Infoln("HTTP proxy listening at: {}", (*l)->Address());
}

void ReCreateSocks(int port, const constant::TunnelPtr& tunnel) {
  // The lambdas capture the tunnel by reference, which is fine because recreatePair calls them
  // before it returns.
  recreatePair(
      state().socks, port, tunnel, [&](const std::string& addr) { return socks_listener::New(addr, tunnel); },
      [](const std::string& a) { log::Infoln("SOCKS proxy listening at: {}", a); },
      [](const Error& e) { log::Errorln("Start SOCKS server error: {}", e); });
}

void ReCreateMixed(int port, const constant::TunnelPtr& tunnel) {
  recreatePair(
      state().mixed, port, tunnel, [&](const std::string& addr) { return mixed_listener::New(addr, tunnel); },
      [](const std::string& a) { log::Infoln("Mixed(http+socks) proxy listening at: {}", a); },
      [](const Error& e) { log::Errorln("Start Mixed(http+socks) server error: {}", e); });
}

void ReCreateRedir(int port, const constant::TunnelPtr& tunnel) {
  // Opens the redirect TCP listener, but the UDP half comes from tproxy_listener, as it does for
  // TProxy.
  recreateTransparent(state().redir, port, tunnel, redir_listener::New, "Redir", "Redirect proxy");
}

void ReCreateTProxy(int port, const constant::TunnelPtr& tunnel) {
  recreateTransparent(state().tproxy, port, tunnel, tproxy_listener::New, "TProxy", "TProxy server");
}

void ReCreateShadowSocks(const std::string& config, const constant::TunnelPtr& tunnel) {
  auto& s = state();
  std::lock_guard lk(s.ss_mu);
  ss_listener::ShadowsocksServer want;
  if (!config.empty()) {
    auto url = ss_listener::ParseSSURL(config);
    if (!url) {
      // Returns before anything is closed, so text that does not parse leaves the running server
      // as it was.
      log::Errorln("Start ShadowSocks server error: {}", url.error());
      return;
    }
    want.Enable = true;
    want.Listen = url->Listen;
    want.Cipher = url->Cipher;
    want.Password = url->Password;
    want.Udp = true;
  }
  // The whole text, credentials included, decides; it is never logged.
  if (s.ss && want.Enable && s.ss_text == want.String()) return;
  // The old server goes first because the new one may want the same address, for example when only
  // the password changed.
  if (s.ss) {
    (void)s.ss->Close();
    s.ss = nullptr;
    s.ss_text.clear();
  }
  // Empty config text ends here, with the old server closed and none started.
  if (!want.Enable) return;
  auto l = ss_listener::New(tunnel, {}, want);
  if (!l) {
    log::Errorln("Start ShadowSocks server error: {}", l.error());
    return;
  }
  s.ss = std::move(*l);
  s.ss_text = want.String();
  std::string addrs;
  // Joins the addresses with commas: the first gets no separator, so two addresses a and b give
  // "a,b".
  for (const auto& a : s.ss->AddrList()) addrs += (addrs.empty() ? "" : ",") + a;
  log::Infoln("ShadowSocks proxy listening at: {}", addrs);
}

// Follows the same steps as ReCreateShadowSocks: parse, compare, close, open, record. The parsed
// user name and password become the server's single user.
void ReCreateVmess(const std::string& config, const constant::TunnelPtr& tunnel) {
  auto& s = state();
  std::lock_guard lk(s.vmess_mu);
  vmess_listener::VmessServer want;
  if (!config.empty()) {
    auto url = vmess_listener::ParseVmessURL(config);
    if (!url) {
      log::Errorln("Start Vmess server error: {}", url.error());
      return;
    }
    want.Enable = true;
    want.Listen = url->Listen;
    want.Users = {{url->Username, url->Password, 1}};
  }
  // The whole text, credentials included, decides; it is never logged.
  if (s.vmess && want.Enable && s.vmess_text == want.String()) return;
  if (s.vmess) {
    (void)s.vmess->Close();
    s.vmess = nullptr;
    s.vmess_text.clear();
  }
  if (!want.Enable) return;
  auto l = vmess_listener::New(tunnel, {}, want);
  if (!l) {
    log::Errorln("Start Vmess server error: {}", l.error());
    return;
  }
  s.vmess = std::move(*l);
  s.vmess_text = want.String();
  std::string addrs;
  for (const auto& a : s.vmess->AddrList()) addrs += (addrs.empty() ? "" : ",") + a;
  log::Infoln("Vmess proxy listening at: {}", addrs);
}

// Takes settings that are already decoded, so there is no parse step; Enable being false closes
// the running server and starts none.
void ReCreateTuic(const tuic_listener::TuicServer& config, const constant::TunnelPtr& tunnel) {
  auto& s = state();
  std::lock_guard lk(s.tuic_mu);
  // The whole text, credentials included, decides; it is never logged.
  const std::string text = config.String();
  if (s.tuic && config.Enable && s.tuic_text == text) return;
  if (s.tuic) {
    (void)s.tuic->Close();
    s.tuic = nullptr;
    s.tuic_text.clear();
  }
  if (!config.Enable) return;
  auto l = tuic_listener::New(tunnel, {}, config);
  if (!l) {
    log::Errorln("Start Tuic server error: {}", l.error());
    return;
  }
  s.tuic = std::move(*l);
  s.tuic_text = text;
  std::string addrs;
  for (const auto& a : s.tuic->AddrList()) addrs += (addrs.empty() ? "" : ",") + a;
  log::Infoln("Tuic proxy listening at: {}", addrs);
}

void PatchTunnel(const std::vector<Tunnel>& tunnels, const constant::TunnelPtr& tunnel) {
  auto& s = state();
  std::lock_guard lk(s.tunnel_mu);
  using Element = std::tuple<std::string, std::string, std::string, std::string>;  // network, address, target, proxy
  auto split = [](const std::string& network, const std::string& key) {
    const auto a = key.find('/');
    const auto b = key.find('/', a + 1);
    return Element{network, key.substr(0, a), key.substr(a + 1, b - a - 1), key.substr(b + 1)};
  };
  std::set<Element> old_elements;
  for (const auto& [key, l] : s.tunnel_tcp) old_elements.insert(split("tcp", key));
  for (const auto& [key, l] : s.tunnel_udp) old_elements.insert(split("udp", key));
  // The vector keeps the order of the settings for opening, and the set drops repeats, so a
  // forward listed twice is opened once.
  std::vector<Element> wanted;
  std::set<Element> wanted_set;
  for (const auto& t : tunnels)
    for (const auto& n : t.Network) {
      Element e{n, t.Address, t.Target, t.Proxy};
      if (wanted_set.insert(e).second) wanted.push_back(std::move(e));
    }
  // Closing comes before opening: a forward whose target changed is a new element on the same
  // address, and the old listener must free that address first.
  for (const auto& e : old_elements) {
    if (wanted_set.contains(e)) continue;
    const auto key = fmt::format("{}/{}/{}", std::get<1>(e), std::get<2>(e), std::get<3>(e));
    if (std::get<0>(e) == "tcp") {
      if (auto it = s.tunnel_tcp.find(key); it != s.tunnel_tcp.end()) {
        (void)it->second->Close();
        s.tunnel_tcp.erase(it);
      }
    } else if (auto it = s.tunnel_udp.find(key); it != s.tunnel_udp.end()) {
      (void)it->second->Close();
      s.tunnel_udp.erase(it);
    }
  }
  for (const auto& e : wanted) {
    if (old_elements.contains(e)) continue;
    const auto& [network, address, target, proxy] = e;
    const auto key = fmt::format("{}/{}/{}", address, target, proxy);
    if (network == "tcp") {
      auto l = tunnel_listener::New(address, target, proxy, tunnel, {});
      if (!l) {
        log::Errorln("Start tunnel {} error: {}", target, l.error());
        // Not recorded in the map, so the next call sees this forward as new and tries it again;
        // the remaining ones still go on.
        continue;
      }
      s.tunnel_tcp[key] = *l;
      log::Infoln("Tunnel(tcp/{}) proxy {} listening at: {}", target, proxy, (*l)->Address());
    } else {
      auto l = tunnel_listener::NewUDP(address, target, proxy, tunnel, {});
      if (!l) {
        log::Errorln("Start tunnel {} error: {}", target, l.error());
        continue;
      }
      s.tunnel_udp[key] = *l;
      log::Infoln("Tunnel(udp/{}) proxy {} listening at: {}", target, proxy, (*l)->Address());
    }
  }
}

std::vector<std::string> TunnelKeys() {
  auto& s = state();
  std::lock_guard lk(s.tunnel_mu);
  std::vector<std::string> out;
  // The maps are sorted, so within each network the keys come in key order, not in the order of
  // the settings.
  for (const auto& [key, l] : s.tunnel_tcp) out.push_back("tcp " + key);
  for (const auto& [key, l] : s.tunnel_udp) out.push_back("udp " + key);
  return out;
}

void PatchInboundListeners(const InboundMap& listeners, const constant::TunnelPtr& tunnel, bool drop_old) {
  auto& s = state();
  std::lock_guard lk(s.inbound_mu);
  for (const auto& [name, fresh] : listeners) {
    if (auto it = s.inbound.find(name); it != s.inbound.end()) {
      // A missing configuration on either side counts as a difference and the listener is
      // replaced. When both are equal the running object stays in the map and the fresh one is
      // never started.
      const auto old_cfg = it->second->Config();
      const auto new_cfg = fresh->Config();
      if (old_cfg && new_cfg && old_cfg->Equal(*new_cfg)) continue;
      (void)it->second->Close();
      // Removed before the new one listens, so if Listen fails the name is absent instead of
      // pointing to a closed listener.
      s.inbound.erase(it);
    }
    if (auto st = fresh->Listen(tunnel); !st) {
      log::Errorln("Listener {} listen err: {}", name, st.error());
      continue;
    }
    s.inbound[name] = fresh;
  }
  if (!drop_old) return;
  for (auto it = s.inbound.begin(); it != s.inbound.end();) {
    if (listeners.contains(it->first)) {
      ++it;
      continue;
    }
    (void)it->second->Close();
    // erase returns the next iterator, which is why the loop header does not advance by itself.
    it = s.inbound.erase(it);
  }
}

InboundMap InboundListeners() {
  auto& s = state();
  std::lock_guard lk(s.inbound_mu);
  // Returns a copy of the map that shares the listeners, so the caller can walk it after the lock
  // is released.
  return s.inbound;
}

// Reads each slot on its own without the pair mutexes, so during a re-creation the ports need not
// belong to one moment; a kind that is not running shows 0.
Ports GetPorts() {
  auto& s = state();
  Ports p;
  p.Port = portOf(s.http.tcp.load());
  p.SocksPort = portOf(s.socks.tcp.load());
  p.RedirPort = portOf(s.redir.tcp.load());
  p.TProxyPort = portOf(s.tproxy.tcp.load());
  p.MixedPort = portOf(s.mixed.tcp.load());
  return p;
}

// Empties the slots directly and leaves them null, so a later ReCreate call with the same port
// opens its listener again. HTTP has no UDP half to close.
void StopListener() {
  auto& s = state();
  closeTcp(s.socks.tcp);
  closeUdp(s.socks.udp);
  closeTcp(s.http.tcp);
  closeTcp(s.redir.tcp);
  closeUdp(s.redir.udp);
  closeTcp(s.tproxy.tcp);
  closeUdp(s.tproxy.udp);
  closeTcp(s.mixed.tcp);
  closeUdp(s.mixed.udp);
  Cleanup();
}

}  // namespace drovane::listener
