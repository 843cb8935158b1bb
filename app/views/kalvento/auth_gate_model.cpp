#include "views/kalvento/auth_gate_model.h"

#include "views/kalvento/access_forms.h"

namespace kalvento {

KalventoAuthGateModel::KalventoAuthGateModel(QObject* parent)
    : QObject(parent), context_(KalventoServiceContext::current()) {
  timer_.setSingleShot(true);
  connect(&timer_, &QTimer::timeout, this, [this] {
    attempts_ += 1;
    emit changed();
    restore();
  });
  watch_ = watchAuthState(context_, [this] {
    scheduleRestore();
    emit changed();
  });
}

KalventoAuthState KalventoAuthGateModel::state() const { return currentAuthState(context_); }

QString KalventoAuthGateModel::screen() const {
  const KalventoAuthState s = state();
  if (s.status == KalventoAuthStatus::active) return QStringLiteral("home");
  if (s.status == KalventoAuthStatus::offline) return s.account ? QStringLiteral("home") : QStringLiteral("restore");
  return QStringLiteral("login");
}

void KalventoAuthGateModel::setForeground(bool v) {
  if (foreground_ == v) return;
  foreground_ = v;
  emit foregroundChanged();
  scheduleRestore();
  emit changed();
}

void KalventoAuthGateModel::setRetryBase(int ms) {
  base_ms_ = std::max(1, ms);
  emit changed();
}

void KalventoAuthGateModel::firstFrame() {
  if (state().status == KalventoAuthStatus::unknown) restore();
  scheduleRestore();
}

void KalventoAuthGateModel::restore() {
  if (!context_.container) return;
  QCoro::Task<void> running = context_.container->notifier(state::kalventoAuthControllerProvider)->restore();
  (void)running;
}

void KalventoAuthGateModel::scheduleRestore() {
  timer_.stop();
  const KalventoAuthState s = state();
  if (s.status != KalventoAuthStatus::offline) {
    attempts_ = 0;
    return;
  }
  if (!foreground_) return;
  if (!s.canRetryRestore || s.retryingRestore) return;
  if (attempts_ >= kMaxRetries) return;
  timer_.setInterval(base_ms_ * (1 << attempts_));
  timer_.start();
}

}  // namespace kalvento

namespace kalvento {

KalventoRestoreNoticeModel::KalventoRestoreNoticeModel(QObject* parent)
    : QObject(parent), context_(KalventoServiceContext::current()) {
  watch_ = watchAuthState(context_, [this] { emit changed(); });
}

KalventoAuthState KalventoRestoreNoticeModel::state() const { return currentAuthState(context_); }

void KalventoRestoreNoticeModel::reconnect() {
  if (!context_.container || !shown() || retrying()) return;
  QCoro::Task<void> running = context_.container->notifier(state::kalventoAuthControllerProvider)->restore();
  (void)running;
}

void KalventoRestoreNoticeModel::signInAgain() {
  if (!context_.container || retrying()) return;
  QCoro::Task<bool> running = context_.container->notifier(state::kalventoAuthControllerProvider)->logout();
  (void)running;
}

}  // namespace kalvento
