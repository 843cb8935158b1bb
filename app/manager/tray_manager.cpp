#include "manager/tray_manager.h"

#include "common/app_logger.h"
#include "common/utils.h"
#include "service/auth_controller.h"
#include "state/global_state.h"
#include "state/layout_cells.h"
#include "state/settings_cells.h"

namespace kalvento {

namespace {

void logFailure(const QString& what, const std::exception_ptr& e) {
  commonPrint().log(what + QStringLiteral(" failed: ") + describeError(e).text, LogLevel::warning);
}

}  // namespace

// ---- the tray -------------------------------------------------------------------------

TrayManager::TrayManager(cells::Container& container, TrayPlugin& tray, Render& render, Steps steps)
    : container_(container), tray_(tray), render_(render), steps_(std::move(steps)) {
  tray_.onLeftClick = [this] {
    try {
      if (steps_.show) steps_.show();
    } catch (...) {
      logFailure(QStringLiteral("tray show"), std::current_exception());
    }
  };
  tray_.onMenuAction = [this](const TrayAction& a) { onMenuAction(a); };
  // None fires for the value at start: the start-up draws the first tray.
  subs_.push_back(container_.listen(state::trayStateProvider, [this](const auto&, const auto&) { updateTray(); }));
  subs_.push_back(container_.listen(
      cells::select(state::kalventoAuthControllerProvider,
                    [](const KalventoAuthState& s) { return s.status == KalventoAuthStatus::active; }),
      [this](const auto&, const auto&) { updateTray(); }));
  subs_.push_back(container_.listen(state::trayTitleStateProvider, [this](const auto&, const TrayTitleState& t) {
    // At once: turning the setting off clears the title without a rebuild.
    // A new sample each second mostly reads as the same text: the tray (a
    // D-Bus signal and the host's fetch, or the tooltip) is told only of a
    // new one.
    QString title = Tray::updateTrayTitle(t.showTrayTitle, t.traffic);
    if (title_ && *title_ == title) return;
    tray_.setTitle(title);
    title_ = std::move(title);
  }));
}

TrayManager::~TrayManager() {
  tray_.onLeftClick = {};
  tray_.onMenuAction = {};
}

void TrayManager::updateTray() {
  try {
    TrayState s = container_.read(state::trayStateProvider);
    s.signedIn = steps_.signedIn && steps_.signedIn();
    const TrayTitleState title = container_.read(state::trayTitleStateProvider);
    TrayView view = Tray::update(title.traffic, s);
    view.title = Tray::updateTrayTitle(title.showTrayTitle, title.traffic);
    title_ = view.title;
    tray_.draw(view);
  } catch (...) {
    logFailure(QStringLiteral("updateTray"), std::current_exception());
  }
}

void TrayManager::removeTray() { tray_.remove(); }

void TrayManager::onMenuAction(const TrayAction& action) {
  try {
    if (steps_.run) steps_.run(action);
  } catch (...) {
    logFailure(QStringLiteral("tray action"), std::current_exception());
  }
  render_.active();
}

// ---- hot keys ---------------------------------------------------------------------------

HotKeyManager::HotKeyManager(cells::Container& container, HotKeyPlugin& plugin, Run run)
    : container_(container), plugin_(plugin), run_(std::move(run)) {
  const auto apply = [this](const auto& prev, const auto& next) {
    // A new list, even one with the same keys in another order, replaces them all.
    if (prev && **prev == *next) return;
    QCoro::Task<void> updating = updateHotKeys(*next);
    (void)updating;
  };
  sub_ = container_.listen(state::hotKeyActionsProvider, apply, true);
}

HotKeyManager::~HotKeyManager() { *alive_ = false; }

QCoro::Task<void> HotKeyManager::updateHotKeys(QList<HotKeyAction> actions) {
  const std::shared_ptr<bool> alive = alive_;
  const std::shared_ptr<int> updating = updating_;
  ++*updating;
  try {
    QCoro::Task<void> clearing = plugin_.unregisterAll();
    co_await std::move(clearing);
    if (!*alive) {
      --*updating;
      co_return;
    }
    std::vector<QCoro::Task<void>> registrations;
    for (const HotKeyAction& a : actions) {
      // A bare key never becomes a system-wide hot key.
      if (!a.key || a.modifiers.isEmpty()) continue;
      HotKeySpec spec{Utils::uuidV4(), static_cast<int>(*a.key), {}};
      for (KeyboardModifier m : a.modifiers) spec.modifiers.append(m);
      const HotAction what = a.action;
      Run run = run_;
      registrations.push_back(plugin_.registerKey(std::move(spec), [run, what, alive] {
        if (!*alive || !run) return;
        try {
          run(what);
        } catch (...) {
          logFailure(QStringLiteral("hot key ") + name(what), std::current_exception());
        }
      }));
    }
    // All registrations at once; one refused leaves the others registered.
    for (QCoro::Task<void>& r : registrations) {
      try {
        co_await std::move(r);
      } catch (...) {
        logFailure(QStringLiteral("hot key registration"), std::current_exception());
      }
    }
  } catch (...) {
    logFailure(QStringLiteral("hot keys"), std::current_exception());
  }
  --*updating;
}

}  // namespace kalvento
