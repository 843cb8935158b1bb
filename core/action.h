#pragma once

// Core main's request handling: the dispatcher with its failure net, the
// process lock, the handlers, and the seams through which subsystems that
// are built later (the executor, listeners, groups, providers, geodata)
// plug into their handlers. A seam left empty makes its handler answer that
// the feature is not available, with code -1.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/steady_timer.hpp>

#include "channel.h"
#include "common/async/task.h"
#include "common/error/error.h"
#include "config/config.h"
#include "log/log.h"
#include "protocol.h"
#include "validated_document.h"

namespace kalvento::core {

namespace config = drovane::config;

// A lock for coroutines of one executor: waiters are served in order, and
// nothing blocks the thread while they wait.
class AsyncSemaphore {
 public:
  AsyncSemaphore(drovane::Executor ex, std::size_t slots) : ex_(std::move(ex)), free_(slots) {}

  class Permit {
   public:
    Permit() = default;
    explicit Permit(AsyncSemaphore* s) : s_(s) {}
    Permit(Permit&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        Release();
        s_ = std::exchange(o.s_, nullptr);
      }
      return *this;
    }
    ~Permit() { Release(); }
    void Release() {
      if (s_) std::exchange(s_, nullptr)->Give();
    }

   private:
    AsyncSemaphore* s_ = nullptr;
  };

  // Waits for a free slot; to be awaited on the semaphore's executor.
  drovane::Task<Permit> Acquire();
  std::size_t Waiting() const noexcept { return waiters_.size(); }

 private:
  void Give();

  drovane::Executor ex_;
  std::size_t free_;
  std::deque<std::shared_ptr<boost::asio::steady_timer>> waiters_;
};

// The kernel's built-in connectivity-check address.
inline constexpr std::string_view kDefaultTestURL = "https://www.gstatic.com/generate_204";

// The handlers' links to subsystems not built yet. Each is optional.
struct Seams {
  // The parse context for setupConfig (the builders of proxies, groups,
  // providers and listeners).
  std::function<config::ParseContext()> ParseContext;
  // Sets the kernel's default test URL (groups without a url of their own).
  std::function<void(const std::string& url)> SetTestURL;
  // The executor's apply of a parsed configuration; unset: ApplyBasics.
  std::function<drovane::Task<drovane::Status>(const config::ConfigPtr&)> ApplyConfig;
  // Force-sets a group's selection (setupConfig's selected map).
  // Selects proxy in group; nullopt when the entry is not a selectable group.
  // A task: a fallback group's switch waits for the test of a dead member.
  std::function<drovane::Task<std::optional<drovane::Status>>(std::shared_ptr<drovane::constant::Proxy> group,
                                                              std::string proxy, bool force)>
      SelectProxy;
  // Re-creates the listeners and TUN from a configuration; stops them all.
  std::function<void(const config::ConfigPtr&)> UpdateListeners;
  std::function<void()> StopListeners;
  // The TUN settings in force (device, enable) and whether its interface is up.
  std::function<Json(bool running)> TunStatus;
  // The executor's shutdown.
  std::function<void()> ExecutorShutdown;
  // Live patches that need other subsystems (allow-lan, mixed-port,
  // interface, unified-delay, external-controller, tun, geo settings).
  std::function<void(const Json& params, const config::ConfigPtr& patched)> PatchConfig;
  // The provider view for getExternalProviders and friends.
  std::function<drovane::Task<Json>(const std::string& method, const Json& data)> Providers;
  // The geodata updater for one kind.
  std::function<drovane::Task<void>(std::string kind)> UpdateGeoData;
  // After an apply or a patch of the geodata settings: registers the
  // periodic geodata updater anew when auto-update is on, stops it when off.
  std::function<void(bool auto_update)> GeoUpdater;
  // The first country code of an address, or "".
  std::function<std::string(const std::string& ip)> CountryCode;
};

// Core main's state, for the life of the process.
class Core {
 public:
  Core(drovane::Executor ex, Channel& channel);
  ~Core();

  Seams& seams() { return seams_; }
  Channel& channel() { return channel_; }

  // Runs one request on the calling task (the control executor): picks the
  // handler, catches what escapes it and answers with code -1.
  drovane::Task<void> HandleAction(Action action);

  // stop listeners, executor shutdown, collection, initialised flag off.
  void Shutdown();

  bool Initialised() const noexcept { return initialised_; }
  config::ConfigPtr Current() const { return current_; }

  // What a configuration apply does while the executor is not built: the
  // tunnel mode, the log level, the process lookup mode, the proxy tables
  // and their name list.
  static void ApplyBasics(const config::ConfigPtr& cfg);

  // Log forwarding (startLog / stopLog).
  void StartLog();
  void StopLog();

  // The document validateConfig accepted last, for getConfig of the same bytes.
  ValidatedDocument& Validated() { return validated_; }

 private:
  using Handler = drovane::Task<void> (Core::*)(Action&, ActionResult&);
  static const std::map<std::string, Handler, std::less<>>& Table();

  void Reply(const ActionResult& r, Json data, int code = 0) {
    ActionResult out{r.id, r.method, std::move(data), code};
    channel_.SendReply(out);
  }
  void Unavailable(const ActionResult& r, std::string_view what);

  drovane::Task<void> handleInitVantor(Action&, ActionResult&);
  drovane::Task<void> handleGetIsInit(Action&, ActionResult&);
  drovane::Task<void> handleForceGC(Action&, ActionResult&);
  drovane::Task<void> handleShutdown(Action&, ActionResult&);
  drovane::Task<void> handleSetupConfig(Action&, ActionResult&);
  drovane::Task<void> handleUpdateConfig(Action&, ActionResult&);
  drovane::Task<void> handleValidateConfig(Action&, ActionResult&);
  drovane::Task<void> handleGetConfig(Action&, ActionResult&);
  drovane::Task<void> handleGetProxies(Action&, ActionResult&);
  drovane::Task<void> handleChangeProxy(Action&, ActionResult&);
  drovane::Task<void> handleGetTraffic(Action&, ActionResult&);
  drovane::Task<void> handleGetTotalTraffic(Action&, ActionResult&);
  drovane::Task<void> handleResetTraffic(Action&, ActionResult&);
  drovane::Task<void> handleAsyncTestDelay(Action&, ActionResult&);
  drovane::Task<void> handleGetConnections(Action&, ActionResult&);
  drovane::Task<void> handleCloseConnections(Action&, ActionResult&);
  drovane::Task<void> handleResetConnections(Action&, ActionResult&);
  drovane::Task<void> handleCloseConnection(Action&, ActionResult&);
  drovane::Task<void> handleProviders(Action&, ActionResult&);
  drovane::Task<void> handleUpdateGeoData(Action&, ActionResult&);
  drovane::Task<void> handleStartLog(Action&, ActionResult&);
  drovane::Task<void> handleStopLog(Action&, ActionResult&);
  drovane::Task<void> handleStartListener(Action&, ActionResult&);
  drovane::Task<void> handleStopListener(Action&, ActionResult&);
  drovane::Task<void> handleGetCountryCode(Action&, ActionResult&);
  drovane::Task<void> handleGetMemory(Action&, ActionResult&);
  drovane::Task<void> handleTunStatus(Action&, ActionResult&);
  drovane::Task<void> handleDelFile(Action&, ActionResult&);
  drovane::Task<void> handleCrash(Action&, ActionResult&);

  drovane::Task<void> TestDelay(std::string params, ActionResult reply);
  drovane::Task<void> ChangeProxyLocked(AsyncSemaphore::Permit permit, std::string params, ActionResult reply);
  void UpdateListeners();
  // Ends the validated document's hold on time, while something is held.
  void WatchValidated();
  drovane::Task<void> ExpireValidated();

  drovane::Executor ex_;
  Channel& channel_;
  Seams seams_;
  AsyncSemaphore lock_;
  AsyncSemaphore batch_;
  bool initialised_ = false;
  bool running_ = false;
  std::int64_t version_ = 0;
  config::ConfigPtr current_;
  std::string test_url_{kDefaultTestURL};
  ValidatedDocument validated_;
  boost::asio::steady_timer validated_timer_{ex_};
  bool validated_watched_ = false;

  struct Forwarder;
  std::unique_ptr<Forwarder> forwarder_;
};

// The data of a request that needs a text; anything else is a fault that
// the failure net answers.
const std::string& TextData(const Action& a);
bool BoolData(const Action& a);

// Removes a file or a whole tree below dir without following any symbolic
// link: a link is removed, never what it points to.
drovane::Status RemoveTree(const std::string& path);

// The checks deleteFile, validateConfig and getConfig make of a path from
// the app: inside the home directory or a safe path after links are
// resolved. For deletion also: not the home directory or a safe path root.
drovane::Result<std::string> SafeReadPath(std::string_view path);
drovane::Result<std::string> SafeDeletePath(std::string_view path);

}  // namespace kalvento::core
