/*
 * Carries the app's requests to host handlers found by channel name, and puts the TUN
 * authorisation, the system proxy and the guarded connection start on top. A proxy request waits
 * its turn in SystemProxyLayer, goes to MacosSystemProxy, which secures the authorisation before a
 * start, and reaches the host through ChannelRegistry. The pending flag and the stored mark are
 * raised before a start and lowered only when a restore succeeded or the host needs none.
 * MacosConnectionGate gets its steps as functions and does not depend on the other classes.
 */
#include "actions/native_channels.h"

#include "common/app_logger.h"

namespace kalvento {

// The arguments are taken by value so that they live in the coroutine while the handler is
// suspended. A missing channel is reported to whoever awaits the task.
QCoro::Task<Json> ChannelRegistry::invoke(QString channel, QString method, Json arguments) {
  const auto it = handlers_.constFind(channel);
  if (it == handlers_.constEnd()) throw ChannelNotImplemented(channel);
  const Handler handler = *it;  // a handler may replace itself while it runs
  QCoro::Task<Json> call = handler(std::move(method), std::move(arguments));
  co_return co_await std::move(call);
}

void ChannelRegistry::setHandler(const QString& channel, Handler handler) { handlers_.insert(channel, std::move(handler)); }

namespace {

// A host's boolean answer; anything else (none included) is false.
bool answer(const Json& reply) { return reply.is_boolean() && reply.get<bool>(); }

}  // namespace

// A host without this channel counts as not authorised; other errors go on to the caller.
QCoro::Task<bool> MacosTunAuthorization::authorized() {
  Json reply;
  try {
    QCoro::Task<Json> call = channels_.invoke(QString::fromLatin1(kTunChannel), QStringLiteral("status"));
    reply = co_await std::move(call);
  } catch (const ChannelNotImplemented&) {
    co_return false;
  }
  if (!reply.is_object()) co_return false;
  const auto a = reply.find("authorized");
  const auto l = reply.find("launcher");
  // Types are checked before get(), which throws on a mismatch. An answer with authorized true and
  // another launcher path gives false.
  const bool ok = a != reply.end() && a->is_boolean() && a->get<bool>() && l != reply.end() && l->is_string() &&
                  l->get<std::string>() == kTunLauncherPath;
  co_return ok;
}

// A yes from the host is not enough: the status is asked again, so the launcher path is checked
// here too.
QCoro::Task<bool> MacosTunAuthorization::authorize() {
  QCoro::Task<Json> call = channels_.invoke(QString::fromLatin1(kTunChannel), QStringLiteral("authorize"));
  const Json reply = co_await std::move(call);
  if (!answer(reply)) co_return false;
  co_return co_await authorized();
}

// The user is asked to authorise only when the status says no, and without authorisation the proxy
// is not touched.
QCoro::Task<bool> MacosSystemProxy::startProxy(int port, QStringList bypass) {
  bool ready = co_await tun_.authorized();
  if (!ready) ready = co_await tun_.authorize();
  if (!ready) co_return false;
  Json list = Json::array();
  for (const QString& b : bypass) list.push_back(b.toStdString());
  Json args = Json::object();
  args["port"] = port;
  args["bypass"] = std::move(list);
  QCoro::Task<Json> call = channels_.invoke(QString::fromLatin1(kProxyChannel), QStringLiteral("start"), std::move(args));
  const Json reply = co_await std::move(call);
  co_return answer(reply);
}

QCoro::Task<bool> MacosSystemProxy::stopProxy() {
  QCoro::Task<Json> call = channels_.invoke(QString::fromLatin1(kProxyChannel), QStringLiteral("restore"));
  const Json reply = co_await std::move(call);
  co_return answer(reply);
}

QCoro::Task<bool> MacosSystemProxy::recoveryRequired() {
  QCoro::Task<Json> call = channels_.invoke(QString::fromLatin1(kProxyChannel), QStringLiteral("recoveryRequired"));
  const Json reply = co_await std::move(call);
  co_return answer(reply);
}

QCoro::Task<bool> SystemProxyLayer::applySystemProxyState(bool enabled, int port, QStringList bypassDomain) {
  const Completer<bool> before = pending_;
  Completer<bool> mine;
  // Swapped in before the first suspension, which fixes the order: with A running, B waits for A's
  // completer and C for B's.
  pending_ = mine;
  co_await before;  // always completes with true: failures stay with their callers
  std::exception_ptr failure;
  bool result = false;
  try {
    QCoro::Task<bool> applying = apply(enabled, port, std::move(bypassDomain));
    result = co_await std::move(applying);
  } catch (...) {
    failure = std::current_exception();
  }
  // Completed before the rethrow, or a failed switch would leave the next request waiting forever.
  mine.complete(true);
  if (failure) std::rethrow_exception(failure);
  co_return result;
}

QCoro::Task<bool> SystemProxyLayer::apply(bool enabled, int port, QStringList bypass) {
  // Checked when the request's turn comes, so a start queued before the exit began is refused as
  // well.
  if (enabled && systemProxyExitStarted) co_return false;
  if (!enabled && !systemProxyRestorePending && !mark_.get()) co_return true;  // nothing of ours to restore
  if (enabled) {
    // Before the host is asked: a crash from here on leaves the mark behind.
    systemProxyRestorePending = true;
    mark_.set(true);
  }
  bool ok = false;
  if (enabled) {
    QCoro::Task<bool> starting = proxy_.startProxy(port, std::move(bypass));
    ok = co_await std::move(starting);
  } else {
    ok = co_await proxy_.stopProxy();
  }
  // A failed restore keeps the flag and the mark, so a later switch-off asks the host again.
  if (!enabled && ok) {
    systemProxyRestorePending = false;
    mark_.set(false);
  }
  co_return ok;
}

QCoro::Task<bool> SystemProxyLayer::shouldOfferMacSystemProxyRecovery() {
  if (!mark_.get()) co_return false;
  try {
    QCoro::Task<bool> requiredAsked = proxy_.recoveryRequired();
    const bool required = co_await std::move(requiredAsked);
    if (required) co_return true;
  } catch (const std::exception& e) {
    commonPrint().log(QStringLiteral("system proxy recovery check failed: ") + QString::fromUtf8(e.what()),
                      LogLevel::warning);
    co_return true;  // the mark stays
  }
  systemProxyRestorePending = false;
  mark_.set(false);
  co_return false;
}

QCoro::Task<bool> KalventoSystemProxySafety::restore(std::function<QCoro::Task<bool>()> restoreFn,
                                                     std::function<void(bool)> setPending) {
  try {
    bool restored = true;
    if (restoreFn) {
      QCoro::Task<bool> restoredAsked = restoreFn();
      restored = co_await std::move(restoredAsked);
    }
    // With no restore function the value is still true, so the pending flag is cleared.
    if (!restored) co_return false;
    if (setPending) setPending(false);
    co_return true;
  } catch (const std::exception& e) {
    commonPrint().log(QStringLiteral("system proxy restore failed: ") + QString::fromUtf8(e.what()), LogLevel::error);
    co_return false;
  }
}

QCoro::Task<void> MacosConnectionGate::run(Steps steps) {
  std::exception_ptr failure;
  try {
    QCoro::Task<bool> listeningAsked = steps.startListener();
    const bool listening = co_await std::move(listeningAsked);
    if (!listening) throw codeError("LISTENER_FAILED");
    // The wish is checked again after each wait, since it can change while a step is suspended;
    // commit comes last.
    if (!steps.stillWanted()) throw codeError("CONNECTION_CANCELLED");
    QCoro::Task<bool> appliedAsked = steps.applyProxy();
    const bool applied = co_await std::move(appliedAsked);
    if (!applied) throw codeError("PROXY_APPLY_FAILED");
    if (!steps.stillWanted()) throw codeError("CONNECTION_CANCELLED");
    steps.commit();
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  // A handler cannot contain co_await, so the error is kept and the rollback runs out here. If
  // applyProxy answers false, the rollback is done where needed and the caller then gets
  // PROXY_APPLY_FAILED.
  QCoro::Task<bool> restoredAsked = steps.needsRollback();
  const bool restored = co_await std::move(restoredAsked);
  if (restored) co_await steps.rollback();
  std::rethrow_exception(failure);
}

}  // namespace kalvento
