/*
 * Adapts the connection and the TUN authorization to the set of callbacks in
 * ConnectionMethodActions, and loads the service status for the state layer. The typed overload
 * wraps the two objects in plain functions and passes them to the general one. A status request
 * runs under a time limit, and a missing, late or failed answer becomes repairRequired. Raising
 * the tick makes the watched status load again.
 */
#include "actions/connection_methods.h"

#include "actions/connection.h"
#include "actions/native_channels.h"
#include "core/completer.h"

namespace kalvento {

ConnectionMethodActions makeConnectionMethodActions(ConnectionMethodSources sources) {
  ConnectionMethodActions a;
  a.isSupported = true;
  a.lastFailure = sources.lastFailure;
  a.status = [authorized = sources.authorized]() -> QCoro::Task<ConnectionServiceStatus> {
    const bool ready = co_await authorized();
    // A plain no becomes missing; repairRequired comes from checkConnectionServiceStatus, when no
    // answer was had.
    co_return ready ? ConnectionServiceStatus::ready : ConnectionServiceStatus::missing;
  };
  a.authorize = sources.authorize;
  // Turns the method into two switches: systemProxy gives true and false, tun gives false and
  // true.
  a.select = [set = sources.setConnectionMethod](KalventoConnectionMethod method) -> QCoro::Task<bool> {
    // Local proxy only: neither the system proxy nor TUN.
    const bool applied =
        co_await set(method == KalventoConnectionMethod::systemProxy, method == KalventoConnectionMethod::tun);
    co_return applied;
  };
  return a;
}

ConnectionMethodActions makeConnectionMethodActions(MacosTunAuthorization& tun, ConnectionAction& connection) {
  // The callbacks keep bare pointers, so both objects must outlive the returned actions.
  MacosTunAuthorization* t = &tun;
  ConnectionAction* c = &connection;
  ConnectionMethodSources s;
  s.authorized = [t] { return t->authorized(); };
  s.authorize = [t] { return t->authorize(); };
  s.setConnectionMethod = [c](bool systemProxy, bool useTun) { return c->setConnectionMethod(systemProxy, useTun); };
  // Read at each call, so it gives the failure of the latest switch, not the one at creation.
  s.lastFailure = [c] { return c->lastConnectionFailure; };
  return makeConnectionMethodActions(std::move(s));
}

QCoro::Task<ConnectionServiceStatus> checkConnectionServiceStatus(ConnectionMethodActions actions,
                                                                  std::chrono::milliseconds limit, Scheduler& scheduler) {
  if (!actions.status) co_return ConnectionServiceStatus::repairRequired;
  Completer<ConnectionServiceStatus> answer;
  try {
    QCoro::Task<ConnectionServiceStatus> asking = actions.status();
    // Routes the answer through a completer because that one can be waited on with a limit.
    completeFrom(std::move(asking), answer);
    const std::optional<ConnectionServiceStatus> status = co_await answer.wait(scheduler, limit);
    // Empty when the limit passed before an answer.
    co_return status.value_or(ConnectionServiceStatus::repairRequired);
  } catch (...) {
    co_return ConnectionServiceStatus::repairRequired;
  }
}

namespace state {

QCoro::Task<ConnectionServiceStatus> loadConnectionServiceStatus(cells::Ref& ref) {
  // Watched before the first await; its value is not used, only its change matters.
  ref.watch(connectionServiceStatusTickProvider);
  const std::shared_ptr<const ConnectionMethodActions> actions = ref.watch(connectionMethodActionsProvider);
  Scheduler* scheduler = ref.read(schedulerProvider);
  if (!actions) co_return ConnectionServiceStatus::repairRequired;
  const ConnectionServiceStatus status =
      co_await checkConnectionServiceStatus(*actions, kConnectionServiceStatusLimit, scheduler ? *scheduler : realScheduler());
  co_return status;
}

void invalidateConnectionServiceStatus(cells::Container& c) {
  auto tick = c.notifier(connectionServiceStatusTickProvider);
  // Adding one makes the value differ each time, which is what sets off the reload.
  tick->setState(tick->state() + 1);
}

}  // namespace state

}  // namespace kalvento
