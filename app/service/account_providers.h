#pragma once

// What the account screens reach of the account layer: the repository, the
// asynchronous values it loads (each reloaded by invalidating it), the
// pending-payment store and recovery, the payment notices, the window-focus
// counter, the coordinator that starts payment recovery on sign-in, and the
// launchers of the checkout and client download links.

#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QCoroTask>
#include <functional>
#include <memory>
#include <optional>

#include "service/account_records.h"
#include "service/account_repository.h"
#include "service/auth_controller.h"
#include "service/pending_payment.h"
#include "service/reload_cells.h"
#include "state/app_state.h"
#include "state/cells.h"

namespace kalvento {

struct KalventoPaymentRecoveryNotice {
  qint64 sequence = 0;  // 1 for the first notice of the process
  QString message;
  bool operator==(const KalventoPaymentRecoveryNotice&) const = default;
};

class KalventoPaymentRecoveryNoticeController : public cells::Notifier<std::optional<KalventoPaymentRecoveryNotice>> {
 public:
  std::optional<KalventoPaymentRecoveryNotice> build(cells::Ref&) override { return std::nullopt; }
  // The same text twice gives two notices.
  void publish(const QString& message) { setState(KalventoPaymentRecoveryNotice{++last_, message}); }

 private:
  qint64 last_ = 0;
};

class KalventoWindowFocusController : public cells::Notifier<qint64> {
 public:
  qint64 build(cells::Ref&) override { return 0; }
  // Called when the window gains focus or is restored; gives the new count.
  qint64 notifyFocus() {
    setState(state() + 1);
    return state();
  }
};

// One of the origins, picked at random (not a secret: it only spreads
// invitation links over the service roots); none for an empty list.
std::optional<QUrl> chooseKalventoInvitationOrigin(const QStringList& origins);

// Opens a link with the system's default handler; false when refused.
using KalventoLinkLauncher = std::shared_ptr<const std::function<bool(const QUrl&)>>;
using KalventoLineSync = std::shared_ptr<const std::function<QCoro::Task<bool>()>>;

// The one account-id lookup of the auth state's account object.
std::optional<qint64> kalventoAccountIdOf(const std::optional<QJsonObject>& account);

// Keeps the payment recovery running on every change into the active state,
// or change of account while active.
class KalventoPaymentRecoveryCoordinator {
 public:
  explicit KalventoPaymentRecoveryCoordinator(cells::Container& container);
  void recoverWhenActivated(const std::optional<KalventoAuthState>& previous, const KalventoAuthState& next);

 private:
  cells::Container& container_;
  cells::Subscription listening_;
};

namespace state {

// Filled by the layer that builds the session; rebuilt with it.
inline const NotifierCell<Slot<std::shared_ptr<KalventoAccountRemote>>> kalventoAccountRemoteProvider(
    "kalventoAccountRemoteProvider");
std::shared_ptr<KalventoAccountRepository> buildAccountRepository(cells::Ref& ref);
inline const cells::DerivedCell<std::shared_ptr<KalventoAccountRepository>> kalventoAccountRepositoryProvider(
    "kalventoAccountRepositoryProvider", cells::Lifetime::keepAlive, buildAccountRepository);

// The asynchronous values. A KalventoApiException goes to the auth
// controller's protected-resource handling, then the value fails with it.
// invalidateKalventoValue(container, provider name) reloads one.
QCoro::Task<KalventoPlanCatalog> loadPlanCatalog(cells::Ref& ref);
inline const cells::FutureCell<KalventoPlanCatalog> kalventoPlanCatalogProvider(
    "kalventoPlanCatalogProvider", cells::Lifetime::autoDispose, loadPlanCatalog);
QCoro::Task<KalventoOrderPage> loadOrders(cells::Ref& ref);
inline const cells::FutureCell<KalventoOrderPage> kalventoOrdersProvider("kalventoOrdersProvider",
                                                                       cells::Lifetime::autoDispose, loadOrders);
QCoro::Task<KalventoOrderPage> loadOrderHistoryPage(cells::Ref& ref, const int& page);
inline const cells::FutureFamily<int, KalventoOrderPage> kalventoOrderHistoryPageProvider(
    "kalventoOrderHistoryPageProvider", cells::Lifetime::autoDispose, loadOrderHistoryPage);
QCoro::Task<KalventoTrafficReport> loadTraffic(cells::Ref& ref);
inline const cells::FutureCell<KalventoTrafficReport> kalventoTrafficProvider("kalventoTrafficProvider",
                                                                            cells::Lifetime::autoDispose, loadTraffic);
QCoro::Task<KalventoInvitations> loadInvitations(cells::Ref& ref);
inline const cells::FutureCell<KalventoInvitations> kalventoInvitationsProvider(
    "kalventoInvitationsProvider", cells::Lifetime::autoDispose, loadInvitations);
QCoro::Task<QList<KalventoPaymentChannel>> loadPaymentChannels(cells::Ref& ref);
inline const cells::FutureCell<QList<KalventoPaymentChannel>> kalventoPaymentChannelsProvider(
    "kalventoPaymentChannelsProvider", cells::Lifetime::autoDispose, loadPaymentChannels);
QCoro::Task<KalventoRechargeQuote> loadRechargeQuote(cells::Ref& ref, const QString& amount);
inline const cells::FutureFamily<QString, KalventoRechargeQuote> kalventoRechargeQuoteProvider(
    "kalventoRechargeQuoteProvider", cells::Lifetime::autoDispose, loadRechargeQuote);

// The one-slot file under the application's data directory; tests put
// their own store.
class PendingPaymentStoreSlot : public Notifier<std::shared_ptr<KalventoPendingPaymentStore>> {
 public:
  std::shared_ptr<KalventoPendingPaymentStore> build(Ref&) override;
};
inline const NotifierCell<PendingPaymentStoreSlot> kalventoPendingPaymentStoreProvider(
    "kalventoPendingPaymentStoreProvider");

// The line synchronisation the recovery runs after a plan purchase (true
// when it succeeded); filled by the layer that owns the line.
inline const NotifierCell<Slot<KalventoLineSync>> kalventoLineSyncProvider(
    "kalventoLineSyncProvider");

std::shared_ptr<KalventoPendingPaymentRecoveryService> buildPendingPaymentRecovery(cells::Ref& ref);
inline const cells::DerivedCell<std::shared_ptr<KalventoPendingPaymentRecoveryService>>
    kalventoPendingPaymentRecoveryProvider("kalventoPendingPaymentRecoveryProvider", cells::Lifetime::keepAlive,
                                           buildPendingPaymentRecovery);

inline const cells::DerivedCell<std::shared_ptr<KalventoPaymentRecoveryCoordinator>>
    kalventoPaymentRecoveryCoordinatorProvider(
        "kalventoPaymentRecoveryCoordinatorProvider", cells::Lifetime::keepAlive,
        [](Ref& ref) { return std::make_shared<KalventoPaymentRecoveryCoordinator>(ref.container()); });

inline const NotifierCell<KalventoPaymentRecoveryNoticeController> kalventoPaymentRecoveryNoticeProvider(
    "kalventoPaymentRecoveryNoticeProvider");
inline const NotifierCell<KalventoWindowFocusController> kalventoWindowFocusProvider("kalventoWindowFocusProvider");

KalventoLinkLauncher desktopLinkLauncher();
inline const cells::DerivedCell<KalventoLinkLauncher> kalventoCheckoutLauncherProvider(
    "kalventoCheckoutLauncherProvider", cells::Lifetime::keepAlive, [](Ref&) { return desktopLinkLauncher(); });
inline const cells::DerivedCell<KalventoLinkLauncher> kalventoClientDownloadLauncherProvider(
    "kalventoClientDownloadLauncherProvider", cells::Lifetime::keepAlive,
    [](Ref& ref) { return ref.watch(kalventoCheckoutLauncherProvider); });
inline const cells::DerivedCell<QString> kalventoClientDownloadPlatformProvider(
    "kalventoClientDownloadPlatformProvider", cells::Lifetime::keepAlive, [](Ref&) { return QStringLiteral("macos"); });

}  // namespace state

}  // namespace kalvento
