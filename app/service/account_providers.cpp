/*
 * Loads account data through the repository and takes up pending payments when a session becomes
 * active. The load functions go through loadWith and accountLoad, which tell the auth controller
 * of an API failure before the caller gets it. The coordinator listens to the auth state and runs
 * the recovery service, which buildPendingPaymentRecovery wires to the auth controller, the line
 * sync and the order and catalog values. A recovery is tied to an account id and a session
 * generation, checked through activeGeneration, because the session can change while it waits.
 */
#include "service/account_providers.h"

#include <QDesktopServices>
#include <QRandomGenerator>
#include <QTimer>

#include "common/app_logger.h"
#include "common/app_path.h"
#include "service/api_client.h"

namespace kalvento {

std::optional<QUrl> chooseKalventoInvitationOrigin(const QStringList& origins) {
  // bounded(n) draws from 0 to n-1, so three origins give index 0, 1 or 2; an empty list has no
  // valid index and must leave first.
  if (origins.isEmpty()) return std::nullopt;
  return QUrl(origins.at(qsizetype(QRandomGenerator::global()->bounded(quint32(origins.size())))));
}

std::optional<qint64> kalventoAccountIdOf(const std::optional<QJsonObject>& account) {
  if (!account) return std::nullopt;
  const QJsonValue id = account->value(QStringLiteral("id"));
  // An id that is missing or sent as text counts as no id.
  if (!id.isDouble()) return std::nullopt;
  // toInteger returns its argument when the number is not whole, so 42 stays 42 and 42.5 is cut to
  // 42.
  return id.toInteger(qint64(id.toDouble()));
}

namespace {

// The auth controller's session generation while the account is active.
std::optional<quint64> activeGeneration(cells::Container& c, qint64 accountId) {
  const KalventoAuthState s = c.read(state::kalventoAuthControllerProvider);
  // An account without a usable id gives an empty optional, which is unequal to any accountId, so
  // it ends here too.
  if (s.status != KalventoAuthStatus::active || kalventoAccountIdOf(s.account) != accountId) return std::nullopt;
  return c.notifier(state::kalventoAuthControllerProvider)->identityGeneration();
}

// Runs the loader; an API failure is reported to the auth controller first.
template <class T>
QCoro::Task<T> accountLoad(std::shared_ptr<KalventoAuthController> auth, std::function<QCoro::Task<T>()> loader) {
  std::optional<KalventoApiException> failure;
  try {
    T value = co_await loader();
    co_return value;
  } catch (const KalventoApiException& e) {
    failure = e;
  }
  // failure is set whenever this line is reached: success has already returned, and other
  // exceptions have left the coroutine unreported.
  if (auth) auth->handleProtectedResourceFailure(*failure);
  throw *failure;
}

// What every loaded value watches: its reload tick and the repository.
template <class T>
QCoro::Task<T> loadWith(cells::Ref& ref, const char* name,
                        std::function<QCoro::Task<T>(std::shared_ptr<KalventoAccountRepository>)> call) {
  // ref is used only before the co_await; afterwards the coroutine works with its own shared_ptrs.
  // The tick is watched ahead of the repository check, so a load that fails for want of a
  // repository has still registered for its reload.
  ref.watch(state::kalventoReloadTickProvider(QString::fromLatin1(name)));
  std::shared_ptr<KalventoAccountRepository> repository = ref.watch(state::kalventoAccountRepositoryProvider);
  std::shared_ptr<KalventoAuthController> auth = ref.notifier(state::kalventoAuthControllerProvider);
  if (!repository) throw AppError(QStringLiteral("STATE_ERROR"), QStringLiteral("No account service"));
  std::function<QCoro::Task<T>()> loader = [repository, call]() { return call(repository); };
  QCoro::Task<T> loading = accountLoad<T>(std::move(auth), std::move(loader));
  T value = co_await std::move(loading);
  co_return value;
}

}  // namespace

KalventoPaymentRecoveryCoordinator::KalventoPaymentRecoveryCoordinator(cells::Container& container)
    : container_(container) {
  listening_ = container_.listen(state::kalventoAuthControllerProvider,
                                 [this](const std::optional<KalventoAuthState>& previous, const KalventoAuthState& next) {
                                   recoverWhenActivated(previous, next);
                                 });
  // A session that was active before the listener was set up is caught here, with no previous
  // state to compare.
  recoverWhenActivated(std::nullopt, container_.read(state::kalventoAuthControllerProvider));
}

void KalventoPaymentRecoveryCoordinator::recoverWhenActivated(const std::optional<KalventoAuthState>& previous,
                                                              const KalventoAuthState& next) {
  const std::optional<qint64> id = kalventoAccountIdOf(next.account);
  if (next.status != KalventoAuthStatus::active || !id) return;
  // Changes within one active account are skipped: active 7 to active 7 does nothing, while active
  // 7 to active 9, or inactive to active 7, goes on.
  if (previous && previous->status == KalventoAuthStatus::active && kalventoAccountIdOf(previous->account) == id)
    return;
  cells::Container* c = &container_;
  const quint64 generation = c->notifier(state::kalventoAuthControllerProvider)->identityGeneration();
  const qint64 accountId = *id;
  // Runs later, from the event loop. With c as the context object, the call is dropped if the
  // container is destroyed first.
  QTimer::singleShot(0, c, [c, accountId, generation]() {
    // An empty result never equals a generation, so an inactive session, another account and a new
    // generation of the same account all make this false.
    auto current = [c, accountId, generation] { return activeGeneration(*c, accountId) == generation; };
    if (!current()) return;
    std::shared_ptr<KalventoPendingPaymentRecoveryService> service = c->read(state::kalventoPendingPaymentRecoveryProvider);
    if (!service) return;
    // The lambda captures nothing and takes its values as parameters, which are copied into the
    // coroutine. Captures would live in task itself, which is gone once the timer callback
    // returns, while recover may still be awaited.
    auto task = [](cells::Container* c, std::shared_ptr<KalventoPendingPaymentRecoveryService> service,
                   qint64 accountId, std::function<bool()> current) -> QCoro::Task<void> {
      std::optional<KalventoApiException> failure;
      try {
        const std::optional<KalventoPaymentRecoveryResult> r = co_await service->recover(accountId);
        // The session may have changed during the await, so it is checked again before the notice
        // is published.
        if (current() && r && r->message) c->notifier(state::kalventoPaymentRecoveryNoticeProvider)->publish(*r->message);
      } catch (const KalventoApiException& e) {
        failure = e;
      } catch (const std::exception& e) {
        // Not the session's concern (a file that cannot be read): logged, and
        // the intent stays for the next recovery.
        commonPrint().log(QStringLiteral("payment recovery failed: ") + QString::fromUtf8(e.what()), LogLevel::warning);
      }
      // The same check keeps a failure of the old session away from a newer one.
      if (failure && current()) c->notifier(state::kalventoAuthControllerProvider)->handleProtectedResourceFailure(*failure);
    };
    // The returned Task is dropped; a QCoro coroutine starts at once and runs on without it.
    task(c, std::move(service), accountId, current);
  });
}

namespace state {

std::shared_ptr<KalventoAccountRepository> buildAccountRepository(Ref& ref) {
  std::shared_ptr<KalventoAccountRemote> remote = ref.watch(kalventoAccountRemoteProvider);
  // A null repository is what loadWith turns into STATE_ERROR.
  if (!remote) return nullptr;
  return std::make_shared<DefaultKalventoAccountRepository>(std::move(remote));
}

using Repo = std::shared_ptr<KalventoAccountRepository>;

QCoro::Task<KalventoPlanCatalog> loadPlanCatalog(Ref& ref) {
  // The name picks the reload tick and has to match the text invalidateCatalog passes below; a
  // misspelt one still compiles.
  return loadWith<KalventoPlanCatalog>(ref, "kalventoPlanCatalogProvider", [](Repo r) { return r->getCatalog(); });
}
QCoro::Task<KalventoOrderPage> loadOrders(Ref& ref) {
  return loadWith<KalventoOrderPage>(ref, "kalventoOrdersProvider", [](Repo r) { return r->getOrders(1); });
}
QCoro::Task<KalventoOrderPage> loadOrderHistoryPage(Ref& ref, const int& page) {
  // page is a reference, so the loader gets a copy of its own. All pages share one tick name.
  const int p = page;
  return loadWith<KalventoOrderPage>(ref, "kalventoOrderHistoryPageProvider", [p](Repo r) { return r->getOrders(p); });
}
QCoro::Task<KalventoTrafficReport> loadTraffic(Ref& ref) {
  return loadWith<KalventoTrafficReport>(ref, "kalventoTrafficProvider", [](Repo r) { return r->getTraffic(); });
}
QCoro::Task<KalventoInvitations> loadInvitations(Ref& ref) {
  return loadWith<KalventoInvitations>(ref, "kalventoInvitationsProvider", [](Repo r) { return r->getInvitations(); });
}
QCoro::Task<QList<KalventoPaymentChannel>> loadPaymentChannels(Ref& ref) {
  return loadWith<QList<KalventoPaymentChannel>>(ref, "kalventoPaymentChannelsProvider",
                                                 [](Repo r) { return r->getPaymentChannels(); });
}
QCoro::Task<KalventoRechargeQuote> loadRechargeQuote(Ref& ref, const QString& amount) {
  const QString a = amount;
  return loadWith<KalventoRechargeQuote>(ref, "kalventoRechargeQuoteProvider",
                                         [a](Repo r) { return r->getRechargeQuote(a); });
}

std::shared_ptr<KalventoPendingPaymentStore> PendingPaymentStoreSlot::build(Ref&) {
  return std::make_shared<FileKalventoPendingPaymentStore>(appPath().homeDirPath());
}

std::shared_ptr<KalventoPendingPaymentRecoveryService> buildPendingPaymentRecovery(Ref& ref) {
  Repo repository = ref.read(kalventoAccountRepositoryProvider);
  std::shared_ptr<KalventoPendingPaymentStore> store = ref.read(kalventoPendingPaymentStoreProvider);
  // Null is an accepted result: the coordinator then skips the recovery.
  if (!repository || !store) return nullptr;
  // The operations run after this build has returned, so they keep the container instead of ref
  // and look up the controller and the sync when called.
  cells::Container* c = &ref.container();
  KalventoPendingPaymentRecoveryService::Operations ops;
  ops.sessionFor = [c](qint64 accountId) { return activeGeneration(*c, accountId); };
  ops.refreshAccount = [c]() -> QCoro::Task<bool> {
    std::shared_ptr<KalventoAuthController> auth = c->notifier(kalventoAuthControllerProvider);
    // The local shared_ptr keeps the controller alive through the await.
    const bool replaced = co_await auth->refreshAccount();
    co_return replaced;
  };
  ops.synchroniseLine = [c]() -> QCoro::Task<bool> {
    const KalventoLineSync sync = c->read(kalventoLineSyncProvider);
    // Having no line sync counts as not synchronised.
    if (!sync) co_return false;
    const bool synced = co_await (*sync)();
    co_return synced;
  };
  ops.invalidateOrders = [c] { invalidateKalventoValue(*c, QStringLiteral("kalventoOrdersProvider")); };
  ops.invalidateCatalog = [c] { invalidateKalventoValue(*c, QStringLiteral("kalventoPlanCatalogProvider")); };
  ops.reportFailure = [c](std::exception_ptr e) {
    try {
      // An exception_ptr can be told apart by type only by throwing it again; API failures go on
      // to the auth controller.
      std::rethrow_exception(e);
    } catch (const KalventoApiException& api) {
      c->notifier(kalventoAuthControllerProvider)->handleProtectedResourceFailure(api);
    } catch (...) {
    }
  };
  Scheduler* scheduler = ref.read(schedulerProvider);
  // Where the provider holds no scheduler, realScheduler takes its place.
  return std::make_shared<KalventoPendingPaymentRecoveryService>(std::move(repository), std::move(store), std::move(ops),
                                                                 scheduler ? *scheduler : realScheduler());
}

KalventoLinkLauncher desktopLinkLauncher() {
  return std::make_shared<const std::function<bool(const QUrl&)>>(
      [](const QUrl& url) { return QDesktopServices::openUrl(url); });
}

}  // namespace state

}  // namespace kalvento
