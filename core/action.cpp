/*
 * Answers requests by method name: HandleAction looks the name up in Table, runs the matching
 * coroutine handler and turns an exception from it into an error reply. Handlers read their input
 * through TextData or BoolData, which throw on a wrong JSON type, and answer through Reply.
 * AsyncSemaphore lets coroutines queue for a permit without blocking a thread, and
 * handleInitVantor uses it to guard setup. Log lines take a separate path: StartLog runs a thread
 * that reads a subscription and sends events to the channel until StopLog ends and joins it.
 */
#include "action.h"
#include "action_data.h"
#include "kernel.h"

#include <cxxabi.h>
#include <malloc.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "constant/path/caller.h"
#include "constant/path/path.h"

namespace kalvento::core {

// ---- the async lock ----

Task<AsyncSemaphore::Permit> AsyncSemaphore::Acquire() {
  if (free_ > 0 && waiters_.empty()) {
    --free_;
    co_return Permit(this);
  }
  // The timer never expires by itself, so the wait ends by cancellation. With one slot: A takes it
  // (free_ 0), B queues here, A's Give cancels B's timer and leaves free_ at 0, and B's own Give,
  // with nobody waiting, brings it back to 1.
  auto timer = std::make_shared<boost::asio::steady_timer>(ex_, boost::asio::steady_timer::time_point::max());
  waiters_.push_back(timer);
  // Give hands the slot over by cancelling the timer; the slot count stays
  // taken, so nobody overtakes the waiter.
  co_await timer->async_wait(drovane::kAwaitTuple);
  co_return Permit(this);
}

void AsyncSemaphore::Give() {
  if (waiters_.empty()) {
    ++free_;
    return;
  }
  // Oldest waiter first. The waiting coroutine holds its own shared_ptr, so the timer outlives its
  // removal from the queue.
  auto next = std::move(waiters_.front());
  waiters_.pop_front();
  next->cancel();
}

// ---- data of requests ----

namespace {

// A fault inside a handler, answered by the failure net.
class HandlerFault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The type of the exception being handled, readable (the trace a fault
// leaves; the stack itself is unwound by then).
std::string ExceptionTypeName() {
  // Works only inside a catch block; once the exception is finished with, there is no current type
  // to ask for.
  auto* t = abi::__cxa_current_exception_type();
  if (!t) return "exception of unknown type";
  int status = 0;
  // The demangled name is malloc'ed and must be freed here; on failure it is null, which free
  // accepts, and the raw name is used.
  char* name = abi::__cxa_demangle(t->name(), nullptr, nullptr, &status);
  std::string out = "exception of type " + std::string(status == 0 && name ? name : t->name());
  std::free(name);
  return out;
}

}  // namespace

std::string KindName(const Json& j) { return j.is_null() ? "nothing" : std::string("a JSON ") + j.type_name(); }

// A JSON document held in a request's text; nullopt when it does not parse.
std::optional<Json> ParseText(const std::string& text) {
  try {
    return Json::parse(text);
  } catch (const Json::parse_error&) {
    return std::nullopt;
  }
}

// Compact output. Bytes that are not valid UTF-8 become replacement characters; the strict handler
// would throw on them.
std::string DumpText(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The text of a JSON decoding failure, without the document's content.
std::string DecodeError(const std::string& text) {
  // Parses again just to learn the position: {"a":} gives "invalid JSON at byte 6", counted from
  // 1.
  try {
    Json ignored = Json::parse(text);
    (void)ignored;
  } catch (const Json::parse_error& e) {
    return fmt::format("invalid JSON at byte {}", e.byte);
  }
  return "invalid JSON";
}

std::string ErrnoText(const char* op, const std::string& path, int err) {
  std::string msg = std::strerror(err);
  // Lower-cased to read on after the colon, as in "open /x: no such file or directory". The
  // unsigned char cast matters because tolower is undefined for negative values.
  if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  return fmt::format("{} {}: {}", op, path, msg);
}

// The reference points into the action's own data, so it holds only while the action lives and its
// data is unchanged. HandleAction keeps the action for the handler's whole run.
const std::string& TextData(const Action& a) {
  if (!a.data.is_string()) throw HandlerFault("data is " + KindName(a.data) + ", not a text");
  return a.data.get_ref<const std::string&>();
}

bool BoolData(const Action& a) {
  // No conversion: the number 1 or the text "true" is refused.
  if (!a.data.is_boolean()) throw HandlerFault("data is " + KindName(a.data) + ", not a boolean");
  return a.data.get<bool>();
}

// ---- log forwarding ----

struct Core::Forwarder {
  std::mutex mu;
  log::Subscription sub;  // under mu: the thread renews it when dropped
  bool stop = false;      // under mu
  std::thread thread;

  log::Subscription Current() {
    // A copy is handed out so that the blocking Read runs without mu; StopLog could otherwise not
    // take the lock while a read waits.
    std::lock_guard lk(mu);
    return sub;
  }
};

void Core::StartLog() {
  // At most one forwarder exists. Replacing one whose thread is still joinable would terminate the
  // process.
  StopLog();
  auto f = std::make_unique<Forwarder>();
  f->sub = log::Subscribe();
  // The Forwarder stays at the same heap address when the unique_ptr moves into forwarder_, so the
  // thread may keep this pointer until StopLog has joined it.
  Forwarder* fp = f.get();
  Channel* ch = &channel_;
  // A thread of its own: the subscription is read by blocking, and it must
  // keep draining the log's fan-out however slowly the app reads.
  f->thread = std::thread([fp, ch] {
    for (;;) {
      log::Subscription sub = fp->Current();
      auto ev = sub.Read(std::chrono::milliseconds(500));
      if (!ev) {
        // An empty result is either the 500 ms timeout or the end of the stream; only the end
        // needs handling.
        if (!sub.Ended()) continue;
        // Checking stop and renewing sub happen under one lock. Either StopLog has set stop and
        // the thread returns, or the new subscription is in place before StopLog fetches the one
        // to end.
        std::lock_guard lk(fp->mu);
        if (fp->stop) return;
        // Dropped by the fan-out for falling behind: take up the stream again.
        fp->sub = log::Subscribe();
        log::Warnln("[Core] log forwarding fell behind and lost lines");
        continue;
      }
      if (ev->LogLevel < log::Level()) continue;
      Json data = Json::object();
      data["LogLevel"] = std::string(ev->Type());
      data["Payload"] = std::move(ev->Payload);
      ch->SendEvent(Event(kMessageLog, std::move(data)));
    }
  });
  forwarder_ = std::move(f);
}

void Core::StopLog() {
  if (!forwarder_) return;
  {
    std::lock_guard lk(forwarder_->mu);
    forwarder_->stop = true;
  }
  // Its stream ends; the thread sees the end and returns.
  log::UnSubscribe(forwarder_->Current());
  // Joined before the reset, since the thread still uses the Forwarder. The caller blocks
  // meanwhile, and must not be the forwarding thread itself.
  if (forwarder_->thread.joinable()) forwarder_->thread.join();
  forwarder_.reset();
}

// ---- the core ----

Core::Core(drovane::Executor ex, Channel& channel)
    : ex_(ex), channel_(channel), seams_(KernelSeams()), lock_(ex, 1), batch_(ex, 50) {}

Core::~Core() { StopLog(); }

void Core::Unavailable(const ActionResult& r, std::string_view what) {
  Reply(r, fmt::format("{} is not available in this build", what), -1);
}

const std::map<std::string, Core::Handler, std::less<>>& Core::Table() {
  static const std::map<std::string, Handler, std::less<>> table = {
      {"initVantor", &Core::handleInitVantor},
      {"getIsInit", &Core::handleGetIsInit},
      {"forceGc", &Core::handleForceGC},
      {"shutdown", &Core::handleShutdown},
      {"setupConfig", &Core::handleSetupConfig},
      {"updateConfig", &Core::handleUpdateConfig},
      {"validateConfig", &Core::handleValidateConfig},
      {"getConfig", &Core::handleGetConfig},
      {"getProxies", &Core::handleGetProxies},
      {"changeProxy", &Core::handleChangeProxy},
      {"getTraffic", &Core::handleGetTraffic},
      {"getTotalTraffic", &Core::handleGetTotalTraffic},
      {"resetTraffic", &Core::handleResetTraffic},
      {"asyncTestDelay", &Core::handleAsyncTestDelay},
      {"getConnections", &Core::handleGetConnections},
      {"closeConnections", &Core::handleCloseConnections},
      {"resetConnections", &Core::handleResetConnections},
      {"closeConnection", &Core::handleCloseConnection},
      {"getExternalProviders", &Core::handleProviders},
      {"getExternalProvider", &Core::handleProviders},
      {"updateExternalProvider", &Core::handleProviders},
      {"sideLoadExternalProvider", &Core::handleProviders},
      {"updateGeoData", &Core::handleUpdateGeoData},
      {"startLog", &Core::handleStartLog},
      {"stopLog", &Core::handleStopLog},
      {"startListener", &Core::handleStartListener},
      {"stopListener", &Core::handleStopListener},
      {"getCountryCode", &Core::handleGetCountryCode},
      {"getMemory", &Core::handleGetMemory},
      {"getTunStatus", &Core::handleTunStatus},
      {"deleteFile", &Core::handleDelFile},
      {"crash", &Core::handleCrash},
  };
  return table;
}

Task<void> Core::HandleAction(Action action) {
  const auto& table = Table();
  auto it = table.find(action.method);
  if (it == table.end()) co_return;  // unknown: no reply at all
  // Carries the request's id and method into whatever answer follows, with code 0 unless a reply
  // sets another.
  ActionResult reply{action.id, action.method, "", 0};
  std::string fault, kind;
  try {
    co_await (this->*(it->second))(action, reply);
  } catch (const std::exception& e) {
    // Text and type are copied out here because the exception object may be gone once the catch
    // block ends.
    fault = e.what();
    kind = ExceptionTypeName();
  } catch (...) {
    fault = "unknown fault";
    kind = ExceptionTypeName();
  }
  if (fault.empty()) co_return;
  logError("panic in handleAction({}): {}\n{}", action.method, fault, kind);
  Reply(reply, fmt::format("internal panic: {}", fault), -1);
}

// Either hook may be unset and is then skipped. Clearing initialised_ makes getIsInit answer
// false; version_, the home directory and log forwarding are not touched here.
void Core::Shutdown() {
  validated_.Clear();
  if (seams_.StopListeners) seams_.StopListeners();
  if (seams_.ExecutorShutdown) seams_.ExecutorShutdown();
  log::Infoln("[APP] request force GC");
  ::malloc_trim(0);
  initialised_ = false;
}

Task<void> Core::handleInitVantor(Action& a, ActionResult& r) {
  // Read before queueing for the lock, so data of the wrong type fails at once through
  // HandleAction.
  const std::string& text = TextData(a);
  auto permit = co_await lock_.Acquire();
  auto j = ParseText(text);
  bool ok = j && j->is_object();
  std::string home;
  std::int64_t version = 0;
  if (ok) {
    // A missing or null key keeps its default, while a wrong type rejects the whole request:
    // {"version":3} passes this step, {"version":"3"} and {"version":3.0} do not.
    if (auto it = j->find("home-dir"); it != j->end() && !it->is_null()) {
      if (it->is_string()) home = it->get<std::string>();
      else ok = false;
    }
    if (auto it = j->find("version"); it != j->end() && !it->is_null()) {
      if (it->is_number_integer()) version = it->get<std::int64_t>();
      else ok = false;
    }
  }
  if (ok && drovane::constant::RunsPrivileged()) {
    // The caller could name any directory: only one of its own is a home.
    if (auto st = drovane::constant::CheckCallerHome(home); !st) {
      logError("initVantor: {}", st.error().text());
      ok = false;
    }
  }
  // State changes only after every check has passed, so a refused request leaves an earlier setup
  // as it was and is answered with false.
  if (ok) {
    version_ = version;
    drovane::constant::Path().SetHomeDir(home);
    initialised_ = true;
  }
  Reply(r, ok);
}

Task<void> Core::handleGetIsInit(Action&, ActionResult& r) {
  Reply(r, initialised_);
  // Makes the function a coroutine; without it, it would be a plain function that returns no Task.
  co_return;
}

Task<void> Core::handleForceGC(Action&, ActionResult& r) {
  // There is no collector here: malloc_trim hands free heap memory back to the system.
  log::Infoln("[APP] request force GC");
  ::malloc_trim(0);
  Reply(r, true);
  co_return;
}

Task<void> Core::handleShutdown(Action&, ActionResult& r) {
  Shutdown();
  Reply(r, true);
  co_return;
}

Task<void> Core::handleStartLog(Action&, ActionResult& r) {
  StartLog();
  Reply(r, true);
  co_return;
}

Task<void> Core::handleStopLog(Action&, ActionResult& r) {
  StopLog();
  Reply(r, true);
  co_return;
}

Task<void> Core::handleCrash(Action&, ActionResult& r) {
  Reply(r, true);
  // Caught in HandleAction, so the process keeps running; the request, already answered with true,
  // then also gets "internal panic: handle invoke crash" with code -1.
  throw HandlerFault("handle invoke crash");
  co_return;
}

}  // namespace kalvento::core
