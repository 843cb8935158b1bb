#pragma once

// The app-wide holder of the account's line: synchronises it with the
// service (plan, subscription, download), applies it as the official
// profile, commits it to the offline cache, falls back to that cache,
// restricts the line when the plan denies service and stops a running
// official connection then, restores the line offline, and tears it down at
// logout. Its state drives the line banner, the start button and the start
// action's gate.
//
// Screens read state() / watch kalventoLineControllerProvider; the header's
// re-sync calls startSync() and shows syncing() meanwhile.

#include <QDateTime>
#include <QString>
#include <QCoroTask>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "features/kalvento/logging/diagnostic_events.h"
#include "service/auth_controller.h"
#include "service/line_resources.h"
#include "service/line_state.h"
#include "service/official_profile.h"
#include "service/single_flight.h"
#include "state/app_state.h"
#include "state/cells.h"

namespace kalvento {

// The running connection as far as the line cares about it.
class KalventoLineConnection {
 public:
  virtual ~KalventoLineConnection() = default;
  // The connection reports itself up (besides a recorded run time).
  virtual bool connectionUp() const = 0;
  // Asks the start action to stop the connection.
  virtual QCoro::Task<void> stopConnection() = 0;
};

// What the line controller reaches outside the cells; filled once by the
// layer that builds the session, the profile runtime and the connection.
struct KalventoLineEnvironment {
  std::shared_ptr<KalventoResourceRepository> repository;
  std::shared_ptr<KalventoProfileAdapter> adapter;
  std::shared_ptr<KalventoLineConnection> connection;  // none: never up, nothing to stop
  std::function<QDateTime()> now;                      // none: the wall clock (UTC)
  // The service diagnostic log; none: logKalventoDiagnosticEvent.
  std::function<void(const QString&, const DiagnosticFields&, LogLevel)> log;
};

class KalventoLineController : public cells::Notifier<KalventoLineState>,
                               public std::enable_shared_from_this<KalventoLineController> {
 public:
  KalventoLineState build(cells::Ref& ref) override;

  // A full synchronisation (no cache reuse) for the signed-in account;
  // true when a line is in force afterwards. Joins a running one.
  QCoro::Task<bool> startSync() { return _startSync(std::nullopt); }
  // Reuses a cache younger than maxAge (still fetching the plan); a maxAge
  // that is not positive is an invalid argument.
  QCoro::Task<bool> syncIfDue(std::chrono::seconds maxAge) { return _startSync(maxAge); }
  QCoro::Task<bool> restoreOffline();
  // Invalidates running work and removes the official profile; refuses to
  // run twice at once ("Line cache operation in progress").
  QCoro::Task<void> deactivateForLogout();
  bool syncing() const { return running_ != nullptr; }

  QCoro::Task<bool> _startSync(std::optional<std::chrono::seconds> maxAge);

 private:
  QCoro::Task<bool> _sync(qint64 accountId, quint64 generation, std::optional<std::chrono::seconds> maxAge);
  QCoro::Task<bool> runRestore(qint64 accountId, quint64 generation);
  // The local queue: one local side effect at a time, in call order.
  QCoro::Task<void> _runLocal(std::function<QCoro::Task<void>()> operation);
  QCoro::Task<void> _applyConfiguration(KalventoCachedConfig configuration, qint64 accountId, quint64 generation);
  QCoro::Task<void> _savePolicy(qint64 accountId, KalventoLinePolicy policy, quint64 generation);
  QCoro::Task<bool> _stopOfficialConnection(qint64 accountId, quint64 generation);
  QCoro::Task<bool> _stopCurrentOfficialConnection();
  bool _officialConnectionRequested() const;
  void _handleAuthChanged(const std::optional<KalventoAuthState>& prev, const KalventoAuthState& next);
  void _invalidateSync() {
    ++generation_;
    running_.reset();
    runningAccount_.reset();
    restoring_.reset();
  }
  bool _isCurrentAccount(qint64 accountId, quint64 generation) const;
  std::optional<qint64> currentAccountId() const;
  KalventoAuthState authState() const;
  std::shared_ptr<const KalventoLineEnvironment> env() const;
  QDateTime now() const;
  void log(const QString& traceId, const char* event, const char* stage, DiagnosticFields more = {},
           LogLevel level = LogLevel::info) const;

  void _setConfigurationState(const KalventoCachedConfig& c, std::optional<KalventoPlan> plan, KalventoLineStatus s,
                              std::optional<QString> warningCode = {}, std::optional<QString> warningMessage = {});
  void _setRestricted(std::optional<KalventoPlan> plan, const QString& code);
  void _setProfileFailure(const KalventoProfileApplyException& e, std::optional<KalventoPlan> plan,
                          const KalventoLineState& prev);

  quint64 generation_ = 0;
  std::shared_ptr<Flight<bool>> running_;
  std::optional<qint64> runningAccount_;
  std::shared_ptr<Flight<bool>> restoring_;
  bool deactivating_ = false;
  std::shared_ptr<Flight<bool>> localTail_;  // none: nothing queued
  cells::Subscription auth_;
  quint64 traces_ = 0;
};

// What the failure of a line means for its status.
KalventoLineStatus kalventoLineFailureStatus(const QString& code);
// The plan's own verdict: none, or PLAN_EXPIRED / TRAFFIC_EXHAUSTED /
// NO_ACTIVE_PLAN (marked as not coming from the API).
std::optional<KalventoApiException> kalventoPlanPolicyError(const std::optional<KalventoPlan>& plan,
                                                            bool useLocalExpiry, const QDateTime& now);

namespace state {
inline const NotifierCell<Slot<std::shared_ptr<KalventoLineEnvironment>>> kalventoLineEnvironmentProvider(
    "kalventoLineEnvironmentProvider");
inline const NotifierCell<KalventoLineController> kalventoLineControllerProvider("kalventoLineControllerProvider");
}  // namespace state

}  // namespace kalvento
