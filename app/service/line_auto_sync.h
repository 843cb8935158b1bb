#pragma once

// Keeps the account's line current without the user pressing anything: a
// sync when an account becomes active, the offline restore when it is
// offline, the next sync one update interval after the line was cached, and
// a retry shortly after the network comes back when the last failure was a
// network failure. The coordinator lives while someone watches its cell
// (the auth gate); disposal cancels its timers.

#include <QStringList>
#include <chrono>
#include <optional>
#include <variant>

#include "common/timing.h"
#include "service/line_controller.h"
#include "state/app_state.h"
#include "state/cells.h"

namespace kalvento {

// Whether any network is connected: none until the first report.
class KalventoNetworkAvailability : public cells::Notifier<std::optional<bool>> {
 public:
  std::optional<bool> build(cells::Ref&) override { return std::nullopt; }
  void update(std::optional<bool> available) {
    if (state() != available) setState(available);
  }
  // The connection kinds of a connectivity report ("wifi", "ethernet",
  // "vpn", "none", ...): available when any is other than "none".
  void updateFromKinds(const QStringList& kinds);
};

class KalventoLineAutoSyncCoordinator : public cells::Notifier<std::monostate>,
                                        public std::enable_shared_from_this<KalventoLineAutoSyncCoordinator> {
 public:
  std::monostate build(cells::Ref& ref) override;

 private:
  void syncWhenActivated(const std::optional<KalventoAuthState>& prev, const KalventoAuthState& next);
  void scheduleNextSync(const KalventoLineState& next);
  void retryWhenNetworkRecovers(const std::optional<bool>& prev, const std::optional<bool>& next);
  void runScheduledSync();
  void cancel(std::optional<Scheduler::TimerId>& timer);
  // A full synchronisation (no cache reuse), its outcome left to the line state.
  void startFullSync();
  QDateTime now() const;

  Scheduler* scheduler_ = nullptr;
  std::chrono::seconds interval_{};
  milliseconds recovery_{};
  std::optional<Scheduler::TimerId> schedule_;
  std::optional<Scheduler::TimerId> retry_;
  cells::Subscription line_, auth_, network_;
  std::shared_ptr<bool> alive_;
};

// The codes that count as the network failing.
bool isKalventoNetworkFailure(const std::optional<QString>& code);

namespace state {
class KalventoLineUpdateInterval : public Plain<std::chrono::seconds> {
 public:
  KalventoLineUpdateInterval() : Plain(std::chrono::seconds(86'400)) {}
};
class KalventoNetworkRecoveryDelay : public Plain<milliseconds> {
 public:
  KalventoNetworkRecoveryDelay() : Plain(milliseconds(5'000)) {}
};
inline const NotifierCell<KalventoLineUpdateInterval> kalventoLineUpdateIntervalProvider(
    "kalventoLineUpdateIntervalProvider");
inline const NotifierCell<KalventoNetworkRecoveryDelay> kalventoNetworkRecoveryDelayProvider(
    "kalventoNetworkRecoveryDelayProvider");
inline const NotifierCell<KalventoNetworkAvailability> kalventoNetworkAvailabilityProvider(
    "kalventoNetworkAvailabilityProvider");
inline const NotifierCell<KalventoLineAutoSyncCoordinator> kalventoLineAutoSyncCoordinatorProvider(
    "kalventoLineAutoSyncCoordinatorProvider", Lifetime::autoDispose);
}  // namespace state

}  // namespace kalvento
