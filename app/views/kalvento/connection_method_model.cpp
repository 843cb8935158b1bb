/*
 * Backs the TUN readiness notice and the dialog that switches the connection method. The notice
 * reads the shared readiness status and stays hidden once dismissed, while beginManage and
 * endManage bracket the manage action. In the dialog, select and authorize each start a coroutine
 * that holds busy_ while it runs, calls the matching action and, unless a switch succeeded, checks
 * the status again before it sets the message. The dialog can be destroyed during any wait, so
 * each coroutine keeps a QPointer to it and tests that before touching members again.
 */
#include "views/kalvento/connection_method_model.h"

#include <QPointer>

#include "l10n/localizations.h"

namespace kalvento {

namespace {

const char* statusName(ConnectionServiceStatus s) {
  switch (s) {
    case ConnectionServiceStatus::ready:
      return "ready";
    case ConnectionServiceStatus::missing:
      return "missing";
    case ConnectionServiceStatus::approvalRequired:
      return "approvalRequired";
    case ConnectionServiceStatus::signingRequired:
      return "signingRequired";
    case ConnectionServiceStatus::tunPending:
      return "tunPending";
    case ConnectionServiceStatus::repairRequired:
      return "repairRequired";
    case ConnectionServiceStatus::unsupported:
      return "unsupported";
  }
  // Reached only by a value outside the enum; it reads as needing repair rather than as ready.
  return "repairRequired";
}

// The exact inverse of methodName, case included; a method added to one must be added to the
// other. An unknown name gives nullopt, which select ignores and setCurrentMethod stores as no
// method.
std::optional<KalventoConnectionMethod> methodByName(const QString& name) {
  if (name == QLatin1String("systemProxy")) return KalventoConnectionMethod::systemProxy;
  if (name == QLatin1String("tun")) return KalventoConnectionMethod::tun;
  if (name == QLatin1String("localProxy")) return KalventoConnectionMethod::localProxy;
  return std::nullopt;
}

QString methodName(KalventoConnectionMethod m) {
  switch (m) {
    case KalventoConnectionMethod::systemProxy:
      return QStringLiteral("systemProxy");
    case KalventoConnectionMethod::tun:
      return QStringLiteral("tun");
    case KalventoConnectionMethod::localProxy:
      return QStringLiteral("localProxy");
  }
  return {};
}

}  // namespace

KalventoServiceNoticeModel::KalventoServiceNoticeModel(QObject* parent)
    : QObject(parent), context_(KalventoServiceContext::current()) {
  if (!context_.container) return;
  watch_ = context_.container->listen(state::connectionServiceStatusProvider,
                                      [this](const auto&, const auto&) { emit changed(); });
}

bool KalventoServiceNoticeModel::shown() const {
  // Nothing sets dismissed_ back, so "later" holds for the life of this object.
  if (dismissed_ || !context_.container) return false;
  const cells::AsyncValue<ConnectionServiceStatus> v = context_.container->read(state::connectionServiceStatusProvider);
  // Only a finished check that needs repair; none while the first one runs.
  return v.hasData() && *v.value == ConnectionServiceStatus::repairRequired;
}

// The caller that gets true must call endManage when its action ends, or each later call is
// refused.
bool KalventoServiceNoticeModel::beginManage() {
  if (busy_) return false;
  busy_ = true;
  emit changed();
  return true;
}

void KalventoServiceNoticeModel::endManage() {
  // An end without a begin does nothing, not even a new check.
  if (!busy_) return;
  // Invalidated before changed() goes out, so the view's next read of shown() comes after it.
  if (context_.container) state::invalidateConnectionServiceStatus(*context_.container);
  busy_ = false;
  emit changed();
}

void KalventoServiceNoticeModel::later() {
  dismissed_ = true;
  emit changed();
}

ConnectionMethodDialogModel::ConnectionMethodDialogModel(QObject* parent)
    : QObject(parent), context_(KalventoServiceContext::current()) {}

QString ConnectionMethodDialogModel::currentMethod() const { return current_ ? methodName(*current_) : QString(); }

void ConnectionMethodDialogModel::setCurrentMethod(const QString& method) {
  current_ = methodByName(method);
  emit changed();
}

QString ConnectionMethodDialogModel::status() const {
  return status_ ? QString::fromLatin1(statusName(*status_)) : QString();
}

// Null without a container. The coroutines keep the returned pointer in a local, so the actions
// outlive the dialog while one is awaited.
std::shared_ptr<const ConnectionMethodActions> ConnectionMethodDialogModel::actions() const {
  if (!context_.container) return nullptr;
  return context_.container->read(state::connectionMethodActionsProvider);
}

void ConnectionMethodDialogModel::start() {
  QCoro::Task<void> running = checkStatus();
  (void)running;
}

QCoro::Task<void> ConnectionMethodDialogModel::checkStatus() {
  QPointer<ConnectionMethodDialogModel> self(this);
  cells::Container* c = context_.container;
  // Stays repairRequired when there is no container, so the dialog still leaves its empty first
  // status.
  ConnectionServiceStatus s = ConnectionServiceStatus::repairRequired;
  if (c) {
    try {
      // The stored result is dropped first, so the await below waits for a new check.
      state::invalidateConnectionServiceStatus(*c);
      s = co_await c->await(state::connectionServiceStatusProvider);
    } catch (...) {
      s = ConnectionServiceStatus::repairRequired;
    }
  }
  // The result is in a local up to here, because this may be gone after the await.
  if (!self) co_return;
  status_ = s;
  emit changed();
}

void ConnectionMethodDialogModel::select(const QString& name) {
  const std::optional<KalventoConnectionMethod> method = methodByName(name);
  if (!method || busy_) return;
  if (*method == KalventoConnectionMethod::tun && !tunReady()) return;
  // Choosing the method already in use applies nothing: the empty name just closes the dialog.
  if (current_ == method) {
    emit done(QString());
    return;
  }
  QCoro::Task<void> running = runSelect(*method);
  (void)running;
}

QCoro::Task<void> ConnectionMethodDialogModel::runSelect(KalventoConnectionMethod method) {
  QPointer<ConnectionMethodDialogModel> self(this);
  const std::shared_ptr<const ConnectionMethodActions> a = actions();
  busy_ = true;
  message_.clear();
  emit changed();
  bool applied = false;
  try {
    // A missing action leaves applied false and ends in the failure text, like an action that
    // throws or returns false.
    if (a && a->select) applied = co_await a->select(method);
  } catch (...) {
    applied = false;
  }
  if (!self) co_return;
  if (applied) {
    // busy_ stays set on this path, so further taps are ignored while the dialog closes.
    emit done(methodName(method));
    co_return;
  }
  // A failed switch may have changed the readiness, so it is checked again while busy_ still
  // blocks a second operation.
  co_await checkStatus();
  if (!self) co_return;
  const std::optional<ConnectionFailure> failure = a && a->lastFailure ? a->lastFailure() : std::nullopt;
  const AppLocalizations l = AppLocalizations::maybeOf(this).value_or(currentAppLocalizations());
  busy_ = false;
  // The failure texts are written for one platform; this one's name goes in.
  message_ = failure ? kalvento::message(*failure).replace(QStringLiteral("macOS"), context_.platform.name)
                     : l.connectionMethodFailed();
  emit changed();
}

void ConnectionMethodDialogModel::authorize() {
  if (busy_) return;
  QCoro::Task<void> running = runAuthorize();
  (void)running;
}

QCoro::Task<void> ConnectionMethodDialogModel::runAuthorize() {
  QPointer<ConnectionMethodDialogModel> self(this);
  const std::shared_ptr<const ConnectionMethodActions> a = actions();
  // Taken before the first wait, while this surely exists; the texts are used only after it.
  const AppLocalizations l = AppLocalizations::maybeOf(this).value_or(currentAppLocalizations());
  busy_ = true;
  message_.clear();
  emit changed();
  bool authorized = false;
  bool cancelled = false;
  try {
    if (a && a->authorize) authorized = co_await a->authorize();
  } catch (const AppError& e) {
    // Only this code counts as the user's own cancel; any other error falls through to the general
    // failure text.
    cancelled = e.code() == QLatin1String("TUN_AUTH_CANCELLED");
  } catch (...) {
  }
  if (!self) co_return;
  // Runs after every outcome, since the message below depends on the fresh status and not on the
  // action's answer alone.
  co_await checkStatus();
  if (!self) co_return;
  if (cancelled) message_ = l.macosTunAuthorizationCancelled();
  busy_ = false;
  // Success needs both the action's yes and a ready status: authorised but still approvalRequired
  // gives the failure text. A cancel has already filled message_, so its text is kept.
  if (!(authorized && tunReady()) && message_.isEmpty()) message_ = l.macosTunAuthorizationFailed();
  emit changed();
}

}  // namespace kalvento
