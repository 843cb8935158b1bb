/*
 * Turns configuration documents into parsed configs and puts them in force across the kernel's
 * subsystems. Parses and applies share one process-wide lock: blocking callers take it with a
 * lock_guard, coroutines go through RunLocked, which offloads the job while the coroutine holds
 * the lock. A parse gets a hook that swaps in the download settings of its document and can put
 * the old ones back, while an apply installs everything in a fixed order and leaves provider
 * loading to separate tasks. GetGeneral reads the live settings back from the subsystems, which is
 * what makes the temporary swaps reversible.
 */
#include "hub/executor/executor.h"

#include <malloc.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <deque>
#include <future>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "adapter/adapter.h"
#include "adapter/inbound/inbound.h"
#include "adapter/outboundgroup/builders.h"
#include "common/async/io_pool.h"
#include "common/async/offload.h"
#include "common/async/spawn.h"
#include "common/utils/file.h"
#include "component/auth/auth.h"
#include "component/ca/ca.h"
#include "component/dialer/dialer.h"
#include "component/fakeip/pool.h"
#include "component/geodata/init.h"
#include "component/geodata/loader.h"
#include "component/geodata/matcher.h"
#include "component/geodata/updater.h"
#include "component/http/http.h"
#include "component/iface/iface.h"
#include "component/keepalive/keepalive.h"
#include "component/profile/cachefile/cachefile.h"
#include "component/profile/profile.h"
#include "component/resolver/enhancer.h"
#include "component/resolver/resolver.h"
#include "component/resolver/service.h"
#include "component/resource/vehicle.h"
#include "component/sniffer/dispatcher.h"
#include "component/updater/ui.h"
#include "constant/path/caller.h"
#include "dns/enhancer.h"
#include "dns/middleware.h"
#include "dns/resolver.h"
#include "dns/server.h"
#include "listener/auth/auth.h"
#include "listener/listener.h"
#include "listener/inbound/inbound.h"
#include "log/log.h"
#include "ntp/ntp/service.h"
#include "tunnel/statistic/manager.h"
#include "tunnel/tunnel.h"
#include "tunnel/update_tables.h"

namespace drovane::executor {

namespace {

// Serialises whole parses and whole applies. Coroutines wait for it
// without holding a thread: a caller queued behind the holder must not sit
// on a blocking-pool thread that the holder's own work (downloads, name
// lookups, file reads) needs.
class ExecutorLock {
 public:
  // Blocks the calling thread until the lock is its own. After the wait held_ is not checked
  // again: unlock() leaves it true when it wakes a waiter, so waking up already means holding the
  // lock.
  void lock() {
    std::unique_lock lk(mu_);
    if (!held_) {
      held_ = true;
      return;
    }
    // Shared because std::function needs a copyable callable and a promise can only be moved.
    auto granted = std::make_shared<std::promise<void>>();
    auto ready = granted->get_future();
    waiters_.push_back([granted] { granted->set_value(); });
    // mu_ must be free before the wait: unlock() needs it to reach the queue, so waiting with it
    // held would deadlock.
    lk.unlock();
    ready.wait();
  }

  // Cannot overtake the queue: held_ stays true while the lock passes from one holder to the next,
  // so a newcomer fails here even at the moment of a hand-over.
  bool try_lock() {
    std::lock_guard lk(mu_);
    if (held_) return false;
    held_ = true;
    return true;
  }

  // Hands the lock to the first waiter, which then holds it.
  void unlock() {
    std::function<void()> next;
    {
      std::lock_guard lk(mu_);
      // held_ turns false only when nobody waits. With A holding and B and C queued, A's unlock
      // wakes B and C stays queued; held_ is true throughout, until C unlocks with the queue
      // empty.
      if (waiters_.empty()) {
        held_ = false;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    // Called after mu_ is released, so that whatever the wake-up runs can use this lock without
    // meeting its own mutex.
    next();
  }

  // Resumes on the caller's executor holding the lock.
  Task<void> async_lock() {
    // An uncontended lock is taken without suspending the coroutine.
    if (try_lock()) co_return;
    auto init = [this](auto handler) {
      using Handler = decltype(handler);
      // The awaitable's handler is move-only, while waiters_ holds copyable functions; the shared
      // pointer lets the copies refer to one handler, which is moved out and called once.
      auto h = std::make_shared<Handler>(std::move(handler));
      auto resume = [h] {
        auto ex = boost::asio::get_associated_executor(*h);
        // Posted, not called: unlock() runs on the previous holder's thread, and the waiting
        // coroutine must continue on its own executor instead of inside that call.
        boost::asio::post(ex, [h] { std::move (*h)(); });
      };
      std::unique_lock lk(mu_);
      // The holder may have unlocked between the failed try_lock and this point. Without the
      // second check the coroutine would queue behind nobody and might never be resumed.
      if (!held_) {
        held_ = true;
        lk.unlock();
        resume();
        return;
      }
      waiters_.push_back(std::move(resume));
    };
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<Executor>&, void()>(
        std::move(init), boost::asio::use_awaitable_t<Executor>{});
  }

 private:
  // Guards the two fields below and is held only for the bookkeeping, not for as long as the lock
  // itself is held.
  std::mutex mu_;
  // True whenever waiters_ is not empty.
  bool held_ = false;
  // First come, first served, with blocked threads and suspended coroutines in the same queue;
  // each entry wakes one of them.
  std::deque<std::function<void()>> waiters_;
};

ExecutorLock& executorLock() {
  static ExecutorLock lock;
  return lock;
}

// Releases the lock that async_lock took, at the end of the scope.
struct LockHeld {
  ~LockHeld() { executorLock().unlock(); }
};

// Guards g_loadedHook, which provider tasks read on the io threads while SetLoadedHook may be
// replacing it.
std::mutex g_hookMu;
std::function<void(std::string_view)> g_loadedHook;

// The routing-mark last applied. The dialer's mark is not it while a TUN
// lends its own, and a read-back must not hand the TUN's mark back as the
// user's.
std::atomic<std::int32_t> g_userRoutingMark{0};

// The hook is copied out and called without the mutex, so a slow hook blocks nobody and a hook may
// itself call SetLoadedHook.
void callLoaded(std::string_view name) {
  std::function<void(std::string_view)> hook;
  {
    std::lock_guard lk(g_hookMu);
    hook = g_loadedHook;
  }
  if (hook) hook(name);
}

// Builds the message as operation, path and reason, with the first letter of the reason in lower
// case: "open", "/tmp/a.yaml" and ENOENT give "open /tmp/a.yaml: no such file or directory". The
// cast to unsigned char is needed because tolower is undefined for negative char values.
std::string errnoText(const char* op, const std::string& path, int err) {
  std::string msg = std::strerror(err);
  if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  return fmt::format("{} {}: {}", op, path, msg);
}

// Searches the proxies installed at the time of the call. The function itself is handed to the
// proxy builders and to NTP, so a later call sees the tables of a later apply. An unknown name
// gives null.
tunnel::ProxyPtr lookupProxy(const std::string& name) {
  auto all = tunnel::AllProxies();
  auto it = all.find(name);
  return it == all.end() ? nullptr : it->second;
}

// The QUIC layer reads these switches when it opens its sockets; once set
// they stay for the life of the process.
void updateExperimental(const config::Experimental& e) {
  if (e.Ngtcp2DisableGSO) ::setenv("DROVANE_QUIC_DISABLE_GSO", "true", 1);
  if (e.Ngtcp2DisableECN) ::setenv("DROVANE_QUIC_DISABLE_ECN", "true", 1);
  resolver::SetIP4PEnable(e.IP4PEnable);
}

void updateUsers(const std::vector<auth::AuthUser>& users) {
  auto au = auth::NewAuthenticator(users);
  // Set even when the result is null, so that users of an earlier configuration do not stay in
  // force; only the log line depends on there being an authenticator.
  listener_auth::Default()->SetAuthenticator(au);
  if (au) log::Infoln("Authentication of local server updated");
}

void updateSniffer(const config::Sniffer& s) {
  sniffer::Config sc;
  sc.Enable = s.Enable;
  for (const auto& [kind, c] : s.Sniffers) sc.Sniffers[kind] = {c.OverrideDest, c.Ports};
  sc.ForceDomain = config::Unconst(s.ForceDomain);
  sc.SkipSrcAddress = config::Unconst(s.SkipSrcAddress);
  sc.SkipDstAddress = config::Unconst(s.SkipDstAddress);
  sc.SkipDomain = config::Unconst(s.SkipDomain);
  sc.ForceDnsMapping = s.ForceDnsMapping;
  sc.ParsePureIp = s.ParsePureIp;
  auto [dispatcher, err] = sniffer::NewDispatcher(sc);
  if (err) log::Warnln("initial sniffer failed, err:{}", err.text());
  tunnel::UpdateSniffer(dispatcher);
  if (s.Enable) {
    log::Infoln("Sniffer is loaded and working");
  } else {
    log::Infoln("Sniffer is closed");
  }
}

void updateHosts(const std::shared_ptr<const config::HostsTrie>& hosts) {
  // A configuration without hosts installs null, which drops the table of the previous one.
  resolver::SetDefaultHosts(hosts ? std::make_shared<resolver::Hosts>(hosts) : nullptr);
}

void updateTunnels(const std::vector<config::Tunnel>& tunnels) {
  std::vector<listener::Tunnel> out;
  out.reserve(tunnels.size());
  for (const auto& t : tunnels) out.push_back({t.Network, t.Address, t.Target, t.Proxy});
  listener::PatchTunnel(out, tunnel::Tunnel());
}

// Each provider loads on a task of its own; the apply goes on at once.
template <typename Map>
void loadProvider(const Map& providers, const char* kind) {
  for (const auto& [name, p] : providers) {
    if (!p) continue;
    // The task takes its own copy of p, since it may still be running after the configuration that
    // owns the map has been replaced.
    auto task = [p, kind]() -> Task<void> {
      const std::string name = p->Name();
      if (p->VehicleType() == constant::provider::VehicleType::Compatible) {
        log::Infoln("Start initial compatible provider {}", name);
      } else {
        log::Infoln("Start initial provider {}", name);
      }
      auto st = co_await p->Initial();
      if (!st) {
        // A provider that fails is only logged. The others carry on, the apply does not learn of
        // it, and the loaded hook is not called for its name.
        log::Warnln("initial {} provider {} error: {}", kind, name, st.error().text());
        co_return;
      }
      callLoaded(name);
    };
    spawn(io_pool().next(), std::move(task), "initial provider");
  }
}

void updateProfile(const config::Config& cfg) {
  // The switch is stored on every apply, on or off, but saved selections are put back only when it
  // is on.
  profile::StoreSelected.store(cfg.Profile.StoreSelected);
  if (cfg.Profile.StoreSelected) patchSelectGroup(cfg.Proxies);
}

void updateUpdater(const config::Config& cfg) {
  geodata::SetGeoAutoUpdate(cfg.General.GeoAutoUpdate);
  geodata::SetGeoUpdateInterval(cfg.General.GeoUpdateInterval);
  auto ui = updater::NewUiUpdater(tunnel::Tunnel(), cfg.Controller.ExternalUI, cfg.Controller.ExternalUIURL,
                                  cfg.Controller.ExternalUIName);
  updater::SetDefaultUiUpdater(ui);
  // A dashboard download can take its whole time-out: the apply does not
  // wait for it.
  if (ui->AutoDownload()) boost::asio::post(blocking_pool(), [ui] { ui->AutoDownloadUI(); });
}

}  // namespace

// Gives the parser what it needs from the running kernel: proxy builders tied to the live tunnel
// and statistics, and a listener parser. Passing them in through the context keeps the parser from
// having to reach for them itself.
config::ParseContext NewParseContext() {
  config::ParseContext ctx;
  ctx.builders = outboundgroup::WithProxyBuilders({}, lookupProxy, statistic::DefaultManager(), tunnel::Tunnel());
  ctx.builders.Listener = [](const structure::Value& mapping, const config::ParseContext&) {
    return named::ParseListener(mapping);
  };
  return ctx;
}

Result<std::string> readConfig(const std::string& path) {
  auto read = utils::ReadWholeFile(path);
  if (!read) {
    const std::string text = errnoText(read.error().op, path, read.error().err);
    // Only a failed stat keeps its errno in the error, so a caller can tell a missing file from
    // other causes; later failures carry text alone.
    return Fail(std::string_view(read.error().op) == "stat" ? Error::FromErrno(read.error().err, text)
                                                            : Error::New(text));
  }
  // An empty file is refused here, before it can reach the parser as a document with no settings.
  if (read->empty()) return Fail(Errorf("configuration file {} is empty", path));
  return std::move(*read);
}

namespace {

// The settings a parse's own work reads (geodata loading, downloads and
// their dialing) from the document being parsed; the rest of the general
// section waits for the apply, so live connections never see a document
// that may still fail.
std::function<void()> putParseSettingsInForce(const config::General& general) {
  // The old settings must be read before the new ones are written. The returned function owns its
  // copy, so it can restore them after the parsed document is gone.
  auto old = GetGeneral();
  updateDownloadSettings(general, false);
  return [old] { updateDownloadSettings(old, false); };
}

// The caller must hold the executor lock: the hook set here changes process-wide settings, and two
// parses at once would restore each other's values. The context is copied because the caller's is
// const.
Result<config::ConfigPtr> parseLocked(std::string_view buf, const config::ParseContext& ctx) {
  config::ParseContext own = ctx;
  own.PutInForce = putParseSettingsInForce;
  return config::Parse(buf, own);
}

// The caller must hold the executor lock. A DNS failure does not stop the apply: it is kept, the
// remaining steps run, and it is returned at the end. Bad certificates and failed providers are
// only logged.
Error applyLocked(const config::ConfigPtr& cfg) {
  log::SetLevel(cfg->General.LogLevel);
  // The tunnel stays suspended while tables, sniffer, hosts and DNS are replaced, so traffic does
  // not run on a mix of old and new parts. OnInnerLoading and then OnRunning open it again in two
  // stages.
  tunnel::OnSuspend();
  // Reset before the loop adds to it; otherwise certificates from earlier configurations would
  // stay trusted after being removed from the document.
  ca::ResetCertificate();
  for (const auto& cert : cfg->TLS.CustomTrustCert) {
    if (auto st = ca::AddCertificate(cert); !st) log::Warnln("{}\nadd error: {}", cert, st.error().text());
  }
  updateExperimental(cfg->Experimental);
  updateUsers(cfg->Users);
  tunnel::Tables tables;
  tables.proxies = cfg->Proxies;
  tables.providers = cfg->Providers;
  tables.rules = cfg->Rules;
  // SubRules may be null; the table then stays empty and replaces the earlier one all the same.
  if (cfg->SubRules) tables.subRules = tunnel::SubRuleMap(cfg->SubRules->begin(), cfg->SubRules->end());
  tables.ruleProviders = cfg->RuleProviders;
  tunnel::UpdateTables(std::move(tables));
  config::SetProxyNameList(cfg->ProxyNames);
  updateSniffer(cfg->Sniffer);
  updateHosts(cfg->Hosts);
  updateGeneral(cfg->General, true);
  updateNTP(cfg->NTP);
  // On failure updateDNS has installed nothing, so the resolvers and the DNS server of the
  // previous configuration remain in use.
  Error failed = updateDNS(cfg->DNS, cfg->General.IPv6);
  updateTunnels(cfg->Tunnels);
  tunnel::OnInnerLoading();
  // The providers' downloads enter the engine they were parsed for, which
  // now lets the kernel's own connections through.
  loadProvider(cfg->Providers, "proxy");
  updateProfile(*cfg);
  loadProvider(cfg->RuleProviders, "rule");
  ::malloc_trim(0);
  tunnel::OnRunning();
  updateUpdater(*cfg);
  resolver::ResetConnection();
  return failed;
}

}  // namespace

namespace {

// The app's document, read with its user's rights in a privileged core.
Result<std::string> readConfigAsCaller(const std::string& path) {
  // The caller's rights last as long as this object, so it must outlive the read. Its status is
  // checked first: if the switch failed, the file must not be read with the core's own rights.
  constant::AsCaller as;
  if (auto st = as.status(); !st) return Fail(st.error());
  return readConfig(path);
}

}  // namespace

// The file is read before the lock is taken, so slow storage does not hold up other parses and
// applies.
Result<config::ConfigPtr> ParseWithPath(const std::string& path, const config::ParseContext& ctx) {
  auto buf = readConfigAsCaller(path);
  if (!buf) return Fail(buf.error());
  return ParseBytes(*buf, ctx);
}

Result<config::ConfigPtr> ParseBytes(std::string_view buf, const config::ParseContext& ctx) {
  // The lock is not recursive: calling this or ApplyConfig from a job that already holds it would
  // wait forever.
  std::lock_guard lk(executorLock());
  return parseLocked(buf, ctx);
}

// Blocks the calling thread for the wait and the whole apply; coroutines use ApplyConfigAsync. The
// error returned is that of the DNS step.
Error ApplyConfig(const config::ConfigPtr& cfg, bool /*force*/) {
  std::lock_guard lk(executorLock());
  return applyLocked(cfg);
}

// Waits for the lock without a thread, then runs the job through offload. LockHeld is created only
// once the lock is owned and releases it after the job ends, also when the job throws. The job
// must not take the lock again.
Task<void> RunLocked(std::function<void()> job) {
  co_await executorLock().async_lock();
  LockHeld held;
  co_await offload(std::move(job));
}

Task<Result<config::ConfigPtr>> ParseWithPathAsync(std::string path, config::ParseContext ctx) {
  auto read = [path] { return readConfigAsCaller(path); };
  auto buf = co_await offload(std::move(read));
  if (!buf) co_return Fail(buf.error());
  co_return co_await ParseBytesAsync(std::move(*buf), std::move(ctx));
}

Task<Result<config::ConfigPtr>> ParseBytesAsync(std::string buf, config::ParseContext ctx) {
  Result<config::ConfigPtr> out = Fail(Error::New("configuration not parsed"));
  // Capturing by reference is sound because this coroutine stays suspended, with its frame alive,
  // until RunLocked has finished the job.
  std::function<void()> job = [&] { out = parseLocked(buf, ctx); };
  co_await RunLocked(std::move(job));
  co_return out;
}

Task<Error> ApplyConfigAsync(config::ConfigPtr cfg) {
  Error out;
  std::function<void()> job = [&] { out = applyLocked(cfg); };
  co_await RunLocked(std::move(job));
  co_return out;
}

// Covers only part of the general section: ports, log level and geodata auto-update are not
// touched here. With with_log false the changes are silent, which suits temporary swaps and their
// undoing.
void updateGeneral(const config::General& g, bool with_log) {
  tunnel::SetMode(g.Mode);
  tunnel::SetFindProcessMode(g.FindProcessMode);
  resolver::SetDisableIPv6(!g.IPv6);
  dialer::SetGlobalConcurrentDial(g.TCPConcurrent);
  if (g.TCPConcurrent && with_log) log::Infoln("Use tcp concurrent");
  inbound::SetTfo(g.Inbound.InboundTfo);
  inbound::SetMPTCP(g.Inbound.InboundMPTCP);
  keepalive::SetKeepAliveIdle(std::chrono::seconds(g.KeepAliveIdle));
  keepalive::SetKeepAliveInterval(std::chrono::seconds(g.KeepAliveInterval));
  keepalive::SetDisableKeepAlive(g.DisableKeepAlive);
  adapter::SetUnifiedDelay(g.UnifiedDelay);
  updateDownloadSettings(g, with_log);
}

// Kept apart from updateGeneral so that a parse can switch these settings alone, leaving mode,
// IPv6 and keep-alive as they are for live connections.
void updateDownloadSettings(const config::General& g, bool with_log) {
  dialer::SetGlobalInterface(std::string(g.Interface));
  // A running TUN's output mark stays in force while the user sets none
  // (without it the core's own connections would loop into the TUN), and
  // its rule for marked sockets follows the user's mark when one is set.
  g_userRoutingMark.store(g.RoutingMark);
  dialer::SetGlobalRoutingMark(listener::FollowTunRoutingMark(g.RoutingMark));
  // Logged in hexadecimal: a mark of 255 reads 0xff. Zero means that the user set none.
  if (g.RoutingMark > 0 && with_log) log::Infoln("Use routing mark: {:#x}", g.RoutingMark);
  iface::FlushCache();
  geodata::SetGeodataMode(g.GeodataMode);
  // The short name "memc" becomes "memconservative"; other names are passed on unchanged.
  geodata::SetLoader(g.GeodataLoader == "memc" ? std::string_view("memconservative") : std::string_view(g.GeodataLoader));
  // Both "mph" and "hybrid" select "mph"; any other value, the empty one included, selects
  // "succinct".
  geodata::SetSiteMatcher(g.GeositeMatcher == "mph" || g.GeositeMatcher == "hybrid" ? "mph" : "succinct");
  geodata::SetGeoIpUrl(g.GeoXUrl.GeoIp);
  geodata::SetMmdbUrl(g.GeoXUrl.Mmdb);
  geodata::SetASNUrl(g.GeoXUrl.ASN);
  geodata::SetGeoSiteUrl(g.GeoXUrl.GeoSite);
  http::SetUA(g.GlobalUA);
  resource::SetETagSupport(g.ETagSupport);
}

// Reads each value from the subsystem that uses it, not from the last document, so changes made by
// a patch show up too. It takes no lock, and fields not set here keep their defaults.
config::General GetGeneral() {
  config::General g;
  auto ports = listener::GetPorts();
  g.Inbound.Port = ports.Port;
  g.Inbound.SocksPort = ports.SocksPort;
  g.Inbound.RedirPort = ports.RedirPort;
  g.Inbound.TProxyPort = ports.TProxyPort;
  g.Inbound.MixedPort = ports.MixedPort;
  // No shadowsocks, vmess, TUN or TUIC inbound runs in this kernel: their
  // settings stay empty.
  if (auto au = listener_auth::Default()->Authenticator()) g.Inbound.Authentication = au->Users();
  g.Inbound.SkipAuthPrefixes = inbound::SkipAuthPrefixes();
  g.Inbound.LanAllowedIPs = inbound::AllowedIPs();
  g.Inbound.LanDisAllowedIPs = inbound::DisAllowedIPs();
  g.Inbound.AllowLan = listener::AllowLan();
  g.Inbound.BindAddress = listener::BindAddress();
  g.Inbound.InboundTfo = inbound::Tfo();
  g.Inbound.InboundMPTCP = inbound::MPTCP();
  g.Mode = tunnel::Mode();
  g.FindProcessMode = tunnel::FindProcessMode();
  g.UnifiedDelay = adapter::UnifiedDelay();
  g.LogLevel = log::Level();
  g.IPv6 = !resolver::DisableIPv6();
  g.Interface = dialer::GlobalInterface();
  // The user's own mark, not the dialer's: restoring from this result would otherwise turn a TUN's
  // borrowed mark into a user setting.
  g.RoutingMark = g_userRoutingMark.load();
  g.GeoXUrl = {geodata::GeoIpUrl(), geodata::MmdbUrl(), geodata::ASNUrl(), geodata::GeoSiteUrl()};
  g.GeoAutoUpdate = geodata::GeoAutoUpdate();
  g.GeoUpdateInterval = geodata::GeoUpdateInterval();
  g.GeodataMode = geodata::GeodataMode();
  g.GeodataLoader = geodata::LoaderName();
  g.GeositeMatcher = geodata::SiteMatcherName();
  g.TCPConcurrent = dialer::GlobalConcurrentDial();
  g.Sniffing = tunnel::IsSniffing();
  g.GlobalUA = http::UA();
  g.ETagSupport = resource::ETagSupport();
  // The cast drops fractions of a second; nothing is lost for values set by updateGeneral, which
  // are whole seconds.
  g.KeepAliveIdle = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(keepalive::KeepAliveIdle()).count());
  g.KeepAliveInterval =
      static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(keepalive::KeepAliveInterval()).count());
  g.DisableKeepAlive = keepalive::DisableKeepAlive();
  return g;
}

// Puts the settings in force at once and returns the function that undoes it; the caller must run
// that function, since nothing restores them otherwise. Only what updateGeneral writes is swapped
// and restored.
std::function<void()> temporaryUpdateGeneral(const config::General& general) {
  auto old = GetGeneral();
  updateGeneral(general, false);
  return [old] { updateGeneral(old, false); };
}

std::string NTPServerAddress(const std::string& server, int port) {
  if (server.find(':') != std::string::npos) return fmt::format("[{}]:{}", server, port);
  return fmt::format("{}:{}", server, port);
}

void updateNTP(const config::NTP& n) {
  if (!n.Enable) {
    // Called even with NTP off, because an earlier configuration may have started the service.
    ntp::ReCreateNTPService("", 0, "", lookupProxy, false);
    return;
  }
  ntp::ReCreateNTPService(NTPServerAddress(n.Server, n.Port), n.Interval, n.DialerProxy, lookupProxy,
                          n.WriteToSystem);
}

// Builds the resolvers, both fake-IP pools and the enhancer before installing any of them, so each
// error return leaves the previous DNS setup whole. New steps that can fail belong before the
// first Set call.
Error updateDNS(const config::DNS& c, bool general_ipv6) {
  if (!c.Enable) {
    // With DNS off every default is cleared, the two host resolvers included; one left behind
    // would keep answering from the old configuration.
    resolver::SetDefaultResolver(nullptr);
    resolver::SetDefaultEnhancer(nullptr);
    resolver::SetDefaultService(nullptr);
    resolver::SetProxyServerHostResolver(nullptr);
    resolver::SetDirectHostResolver(nullptr);
    dns::ReCreateServer("", nullptr);
    return {};
  }
  // Both switches must be on: with IPv6 on in the DNS section but off in the general one, the
  // enhancer gets false.
  const bool ipv6 = c.IPv6 && general_ipv6;
  auto built = dns::NewResolver(config::ResolverConfig(c));
  if (!built) return Errorf("[DNS] {}", built.error());
  auto resolvers = std::make_shared<dns::Resolvers>(std::move(*built));
  dns::EnhancerConfig ec;
  ec.IPv6 = ipv6;
  ec.EnhancedMode = c.EnhancedMode;
  ec.FakeIPTTL = c.FakeIPTTL;
  ec.UseHosts = c.UseHosts;
  auto skipper = std::make_shared<fakeip::Skipper>();
  skipper->Rules = c.FakeIPSkipper.Rules;
  skipper->Host = config::Unconst(c.FakeIPSkipper.Host);
  skipper->Mode = c.FakeIPSkipper.Mode;
  ec.FakeIPSkipper = skipper;
  auto makePool = [](const std::optional<config::FakeIPPoolOptions>& o) -> Result<std::shared_ptr<fakeip::Pool>> {
    // No options means no pool, which is not an error; the enhancer then receives null for that
    // address family.
    if (!o) return nullptr;
    // A persistent pool lives in the cache file and takes only the network; the size applies to
    // the in-memory pool.
    auto p = o->Persist ? fakeip::Pool::NewWithCacheFile(o->IPNet, cachefile::Cache())
                        : fakeip::Pool::New(o->IPNet, o->Size, false);
    if (!p) return Fail(Errorf("[DNS] fake-ip pool {}: {}", o->IPNet.String(), p.error()));
    return *p;
  };
  auto pool = makePool(c.FakeIPPool);
  if (!pool) return pool.error();
  auto pool6 = makePool(c.FakeIPPool6);
  if (!pool6) return pool6.error();
  ec.Pool = std::move(*pool);
  ec.Pool6 = std::move(*pool6);
  auto enhancer = dns::NewEnhancer(ec);
  // Must run before the new enhancer is installed, while the default is still the previous one. On
  // a first start, or after DNS was off, the cast gives null and there is nothing to take over.
  if (auto prev = std::dynamic_pointer_cast<dns::ResolverEnhancer>(resolver::DefaultEnhancer())) enhancer->PatchFrom(*prev);
  auto service = dns::NewService(dns::newHandler(resolvers, enhancer));
  resolver::SetDefaultResolver(resolvers);
  resolver::SetDefaultEnhancer(enhancer);
  resolver::SetDefaultService(service);
  resolver::SetUseSystemHosts(c.UseSystemHosts);
  // Without lists of their own both fall back to the main resolver, not to
  // the set installed as the default: a direct UDP flow tells "DNS on" by the
  // two differing, and then resolves a known address again.
  resolver::SetProxyServerHostResolver(resolvers->ProxyResolver ? resolver::ResolverPtr(resolvers->ProxyResolver)
                                                                : resolver::ResolverPtr(resolvers->Main));
  resolver::SetDirectHostResolver(resolvers->DirectResolver ? resolver::ResolverPtr(resolvers->DirectResolver)
                                                            : resolver::ResolverPtr(resolvers->Main));
  // The listening server comes last, once the resolvers behind it are in place, and shares its
  // service with the kernel's own lookups.
  dns::ReCreateServer(c.Listen, service);
  return {};
}

// Puts the saved choice of each group back, matched by name. Groups without an entry are left
// alone, and the result of a selection is ignored so that one stale choice does not stop the rest.
// Without a cache file or saved map nothing happens.
void patchSelectGroup(const tunnel::ProxyMap& proxies) {
  const auto& file = cachefile::Cache();
  if (!file) return;
  auto selected = file->SelectedMap();
  if (!selected) return;
  for (const auto& [name, proxy] : proxies) {
    auto it = selected->find(name);
    if (it == selected->end()) continue;
    (void)outboundgroup::SelectProxy(proxy, it->second, true);
  }
}

// An empty function turns the notice off. The hook is called from provider tasks, possibly several
// at once, so it must be thread-safe, and it has to be set before an apply to hear of every
// provider.
void SetLoadedHook(std::function<void(std::string_view name)> hook) {
  std::lock_guard lk(g_hookMu);
  g_loadedHook = std::move(hook);
}

// Stores the fake-IP state through the enhancer, if there is one, so the cache must still be open:
// a restart calls this first and closes the cache file afterwards. It does not take the executor
// lock.
void Shutdown() {
  listener::Cleanup();
  if (auto e = resolver::DefaultEnhancer()) e->StoreFakePoolState();
  log::Warnln("Nabiro shutting down");
}

}  // namespace drovane::executor
