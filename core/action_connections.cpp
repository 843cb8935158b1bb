// The handlers of traffic, connections and memory.

#include "action.h"
#include "action_data.h"

#include "common/async/offload.h"
#include "common/async/spawn.h"
#include "component/resolver/resolver.h"
#include "tunnel/statistic/manager.h"

namespace kalvento::core {

namespace {
// The pair is ordered up, then down: {100, 2000} gives "down" 2000 and "up" 100.
std::string TrafficText(std::pair<std::int64_t, std::int64_t> up_down) {
  Json j = Json::object();
  j["down"] = up_down.second;
  j["up"] = up_down.first;
  return DumpText(j);
}
}  // namespace

// Does not take lock_, so it need not wait for a running setupConfig.
Task<void> Core::handleGetTraffic(Action& a, ActionResult& r) {
  Reply(r, TrafficText(drovane::statistic::DefaultManager()->NowTraffic(BoolData(a))));
  co_return;
}

Task<void> Core::handleGetTotalTraffic(Action& a, ActionResult& r) {
  Reply(r, TrafficText(drovane::statistic::DefaultManager()->TotalTraffic(BoolData(a))));
  co_return;
}

Task<void> Core::handleResetTraffic(Action&, ActionResult& r) {
  drovane::statistic::DefaultManager()->ResetStatistic();
  Reply(r, true);
  co_return;
}

Task<void> Core::handleGetConnections(Action&, ActionResult& r) {
  auto permit = co_await lock_.Acquire();
  nlohmann::ordered_json j;
  std::string text;
  // The text is assigned last, so a failure while the snapshot is turned into JSON is logged and
  // answered with an empty text.
  try {
    to_json(j, drovane::statistic::DefaultManager()->Snapshot());
    text = DumpText(j);
  } catch (const std::exception& e) {
    logError("Error: {}", e.what());
  }
  Reply(r, text);
}

Task<void> Core::handleCloseConnections(Action&, ActionResult& r) {
  auto permit = co_await lock_.Acquire();
  drovane::statistic::DefaultManager()->Range([](const drovane::statistic::TrackerPtr& t) {
    return static_cast<bool>(t->Close());
  });
  Reply(r, true);
}

Task<void> Core::handleResetConnections(Action&, ActionResult& r) {
  auto permit = co_await lock_.Acquire();
  drovane::resolver::ResetConnection();
  Reply(r, true);
}

Task<void> Core::handleCloseConnection(Action& a, ActionResult& r) {
  // The reference points into the action, which must therefore outlive the wait for lock_.
  const std::string& id = TextData(a);
  auto permit = co_await lock_.Acquire();
  auto t = drovane::statistic::DefaultManager()->Get(id);
  // False means that no connection has this id. Once one is found the reply is true, whatever
  // Close returns.
  if (!t) {
    Reply(r, false);
    co_return;
  }
  (void)t->Close();
  Reply(r, true);
}

Task<void> Core::handleGetMemory(Action&, ActionResult& r) {
  // Runs as a task of its own, so the handler returns without waiting for the figure. The reply
  // header is copied because r may be gone by then.
  auto work = [this, reply = r]() mutable -> Task<void> {
    auto job = [] { return drovane::statistic::DefaultManager()->Memory(); };
    auto mem = co_await drovane::offload(std::move(job));
    Reply(reply, std::to_string(mem));
  };
  // The captures live in the lambda object and not in the coroutine's frame, so the lambda itself
  // is handed over, not the task it would return.
  drovane::spawn(ex_, std::move(work), "getMemory");
  co_return;
}
}  // namespace kalvento::core
