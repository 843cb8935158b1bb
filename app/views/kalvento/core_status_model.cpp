/*
 * Puts the core's state, mode and connection method into texts for the status page, and starts or
 * restarts the core. The texts are not cached: each getter reads the container again, and the
 * subscriptions made in the constructor only emit changed(). A restart passes through a guard into
 * a coroutine that may ask first, then awaits the context's restart action and judges success by
 * the core status it leaves behind.
 */
#include "views/kalvento/core_status_model.h"

#include <QPointer>

#include "l10n/localizations.h"
#include "state/app_state.h"
#include "state/run_cells.h"
#include "state/settings_cells.h"

namespace kalvento {

KalventoCoreStatusModel::KalventoCoreStatusModel(QObject* parent)
    : QObject(parent), context_(KalventoServiceContext::current()) {
  cells::Container* c = context_.container;
  if (!c) return;
  const auto tell = [this](const auto&, const auto&) { emit changed(); };
  watches_.push_back(c->listen(state::coreStatusProvider, tell));
  watches_.push_back(c->listen(state::isStartProvider, tell));
  watches_.push_back(c->listen(state::connectionNeedsAttentionProvider, tell));
  watches_.push_back(c->listen(state::realTunEnableProvider, tell));
  // Only the mode is picked from the configuration and, below, only systemProxy from the network
  // settings, as the texts use nothing else of them.
  watches_.push_back(c->listen(
      cells::select(state::patchVantorConfigProvider, [](const PatchVantorConfig& p) { return p.mode; }), tell));
  watches_.push_back(c->listen(
      cells::select(state::networkSettingProvider, [](const NetworkProps& n) { return n.systemProxy; }), tell));
}

QString KalventoCoreStatusModel::coreStatus() const {
  if (!context_.container) return name(CoreStatus::disconnected);
  return name(context_.container->read(state::coreStatusProvider));
}

QString KalventoCoreStatusModel::connectionText() const {
  const AppLocalizations l = AppLocalizations::maybeOf(this).value_or(currentAppLocalizations());
  if (!context_.container) return l.disconnected();
  // Tested before the running state, so a started connection that needs attention is not shown as
  // connected.
  if (context_.container->read(state::connectionNeedsAttentionProvider)) return l.connectionNeedsAttention();
  return context_.container->read(state::isStartProvider) ? l.connected() : l.disconnected();
}

QString KalventoCoreStatusModel::modeText() const {
  const Mode mode = context_.container ? context_.container->read(state::patchVantorConfigProvider).mode : Mode::rule;
  switch (mode) {
    case Mode::global:
      return QStringLiteral("全局模式");
    case Mode::direct:
      return QStringLiteral("直连模式");
    case Mode::rule:
      break;
  }
  return QStringLiteral("智能模式");
}

QString KalventoCoreStatusModel::methodText() const {
  if (!context_.container) return QStringLiteral("仅本地代理");
  // TUN comes first: with the system proxy on as well, the page names only TUN.
  if (context_.container->read(state::realTunEnableProvider)) return QStringLiteral("TUN 模式");
  if (context_.container->read(state::networkSettingProvider).systemProxy) return QStringLiteral("系统代理");
  return QStringLiteral("仅本地代理");
}

void KalventoCoreStatusModel::restart(bool confirm) {
  // Also refused while the core is connecting, even if this model did not start that.
  if (busy_ || coreStatus() == name(CoreStatus::connecting)) return;
  QCoro::Task<void> running = run(confirm);
  (void)running;
}

QCoro::Task<void> KalventoCoreStatusModel::run(bool confirm) {
  QPointer<KalventoCoreStatusModel> self(this);
  // A copy in the coroutine's own frame, so the callbacks stay alive if the model is destroyed
  // during a wait.
  const KalventoServiceContext context = context_;
  // Held while asking, so a second press cannot open a second question.
  busy_ = true;
  const bool connected = coreStatus() == name(CoreStatus::connected);
  if (confirm) {
    // Anything but a clear yes stops here: a question that throws, or no confirm callback at all,
    // leaves the core alone.
    bool yes = false;
    try {
      if (context.confirm) {
        // A local, not a conditional inside the co_await: g++ 12 destroys
        // such a temporary twice.
        QString question = connected ? QStringLiteral("确认重新启动核心？") : QStringLiteral("确认启动核心？");
        QCoro::Task<bool> asking = context.confirm(std::move(question));
        yes = co_await std::move(asking);
      }
    } catch (...) {
    }
    if (!self) co_return;
    if (!yes) {
      busy_ = false;
      co_return;
    }
  }
  // Only now does the view learn of busy_; a declined question sets and clears it without a
  // signal.
  emit changed();
  // Without a restart action the attempt counts as failed from the start.
  bool failed = !context.restartCore;
  try {
    if (context.restartCore) co_await context.restartCore();
  } catch (...) {
    failed = true;
  }
  if (!self) co_return;
  // The core lifecycle gives up quietly on a core it could not reach: a
  // restart that leaves it unconnected failed too.
  if (!failed && context.container)
    failed = context.container->read(state::coreStatusProvider) != CoreStatus::connected;
  // Sent while busy_ is still set, so a directly connected slot that calls restart() is turned
  // away.
  if (failed) emit recoveryRequested();
  busy_ = false;
  emit changed();
}

}  // namespace kalvento
