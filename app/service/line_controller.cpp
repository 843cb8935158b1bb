/*
 * Brings the account's line up to date: gets the plan, fetches a configuration, applies it through
 * the profile adapter, caches it, and publishes the outcome as a KalventoLineState. Syncs and
 * offline restores run as shared flights that later callers can join, while profile, policy and
 * cache changes pass through one queue that runs them in turn. A run carries the account id and
 * the generation it began with and compares them again after waiting, because an auth change or a
 * logout can make its result obsolete. When the service fails, an earlier configuration may stand
 * in, unless the plan or a stored denial forbids it.
 */
#include "service/line_controller.h"

#include <QtConcurrent/QtConcurrent>
#include <QCoroFuture>
#include <typeinfo>

#include "state/settings_cells.h"

namespace kalvento {

namespace {

QString lineText(const char* utf8) { return QString::fromUtf8(utf8); }

// Codes that end the session: _sync stops the official connection and passes the error to the auth
// controller.
const QStringList kSessionCodes = {"AUTH_TOKEN_INVALID", "AUTH_TOKEN_EXPIRED", "AUTH_REFRESH_INVALID",
                                   "AUTH_REFRESH_EXPIRED", "AUTH_REQUIRED", "ACCOUNT_DISABLED"};
// Codes that refuse the line itself: _sync stores them as the denial of the policy, so that they
// still hold on a later offline start.
const QStringList kPlanCodes = {"PLAN_EXPIRED", "TRAFFIC_EXHAUSTED", "NO_ACTIVE_PLAN", "NO_AVAILABLE_NODES"};

const char kApplyFailedMessage[] = "新线路无法加载，已保留上一次可用线路";

// While the auth state is still being settled nothing can be said about the line; every other
// status counts as not synced.
KalventoLineStatus lineIdleStatus(const KalventoAuthState& auth) {
  switch (auth.status) {
    case KalventoAuthStatus::unknown:
    case KalventoAuthStatus::restoring:
    case KalventoAuthStatus::authenticating: return KalventoLineStatus::unknown;
    default: return KalventoLineStatus::notSynced;
  }
}

KalventoLineState lineIdleState(const KalventoAuthState& auth) {
  KalventoLineState s;
  s.status = lineIdleStatus(auth);
  return s;
}

std::optional<qint64> lineAccountId(const KalventoAuthState& auth) {
  if (!auth.account) return std::nullopt;
  const QJsonValue id = auth.account->value(QStringLiteral("id"));
  if (!id.isDouble()) return std::nullopt;
  return id.toInteger();
}

bool lineActiveOrOffline(KalventoAuthStatus s) {
  return s == KalventoAuthStatus::active || s == KalventoAuthStatus::offline;
}

// The current UTC time in microseconds since the epoch, in base 36.
QString newLineTraceId(const QDateTime& now, quint64 sequence) {
  // The sequence fills the three digits below the millisecond, so syncs started in the same one
  // get different ids: 1700000000123 ms with sequence 1005 gives 1700000000123005 before the
  // conversion to base 36.
  const qint64 micros = now.toMSecsSinceEpoch() * 1000 + static_cast<qint64>(sequence % 1000);
  return QString::number(micros, 36);
}

DiagnosticFields lineErrorFields(const KalventoApiException& e) {
  DiagnosticFields f = {{"code", e.code()}};
  if (e.status) f.append({"status", *e.status});
  return f;
}

// Runs a task to its end on its own; its failure is only logged.
QCoro::Task<void> detachedLineTask(QCoro::Task<bool> task) {
  try {
    co_await std::move(task);
  } catch (const std::exception& e) {
    logKalventoDiagnosticEvent(QStringLiteral("line_background_failed"), {{"error_type", typeid(e).name()}},
                               LogLevel::warning);
  }
}

}  // namespace

// Separates a configuration that arrived but was not acceptable from one that could not be
// obtained; a code not listed here counts as the latter.
KalventoLineStatus kalventoLineFailureStatus(const QString& code) {
  if (code == QLatin1String("NO_AVAILABLE_NODES")) return KalventoLineStatus::noNodes;
  if (code == QLatin1String("CONFIG_INVALID") || code == QLatin1String("CONFIG_VALIDATION_FAILED") ||
      code == QLatin1String("CONFIG_REVISION_MISMATCH"))
    return KalventoLineStatus::loadFailed;
  return KalventoLineStatus::syncFailed;
}

// Without a plan there is no error, so callers have to deal with a missing plan themselves.
// useLocalExpiry is for plans that may come from storage: one still marked active whose expiresAt
// lies an hour before now gives PLAN_EXPIRED with it and passes without it. Plans just fetched are
// taken at the status they came with.
std::optional<KalventoApiException> kalventoPlanPolicyError(const std::optional<KalventoPlan>& plan,
                                                            bool useLocalExpiry, const QDateTime& now) {
  if (!plan) return std::nullopt;
  KalventoPlanStatus status = plan->status;
  if (useLocalExpiry && status == KalventoPlanStatus::active && plan->expiresAt && *plan->expiresAt < now)
    status = KalventoPlanStatus::expired;
  switch (status) {
    case KalventoPlanStatus::active: return std::nullopt;
    case KalventoPlanStatus::expired:
      return KalventoApiException(QStringLiteral("PLAN_EXPIRED"), lineText("套餐已到期，请续费后重试"));
    case KalventoPlanStatus::trafficExhausted:
      return KalventoApiException(QStringLiteral("TRAFFIC_EXHAUSTED"), lineText("套餐流量已用完，请购买套餐或充值"));
    case KalventoPlanStatus::none: break;
  }
  return KalventoApiException(QStringLiteral("NO_ACTIVE_PLAN"), lineText("当前没有有效套餐，请先购买套餐"));
}

// ---- the environment -------------------------------------------------------------

std::shared_ptr<const KalventoLineEnvironment> KalventoLineController::env() const {
  // An empty environment takes the place of a null one, so callers need to test only the member
  // they use.
  static const auto none = std::make_shared<const KalventoLineEnvironment>();
  std::shared_ptr<const KalventoLineEnvironment> e = container().read(state::kalventoLineEnvironmentProvider);
  return e ? e : none;
}

QDateTime KalventoLineController::now() const {
  const auto e = env();
  return e->now ? e->now().toUTC() : QDateTime::currentDateTimeUtc();
}

void KalventoLineController::log(const QString& traceId, const char* event, const char* stage, DiagnosticFields more,
                                 LogLevel level) const {
  DiagnosticFields f = {{"trace_id", traceId}, {"stage", QString::fromLatin1(stage)}};
  // Fields holding an invalid QVariant are dropped, which lets callers pass QVariant() for a value
  // that is absent, such as warning_code.
  for (auto& field : more)
    if (field.second.isValid()) f.append(std::move(field));
  const auto e = env();
  if (e->log) e->log(QString::fromLatin1(event), f, level);
  else logKalventoDiagnosticEvent(QString::fromLatin1(event), f, level);
}

KalventoAuthState KalventoLineController::authState() const {
  return container().read(state::kalventoAuthControllerProvider);
}

std::optional<qint64> KalventoLineController::currentAccountId() const { return lineAccountId(authState()); }

// The id alone could not tell a run from a later one for the same account; the generation can.
// mounted() comes first because reading the auth state needs the container.
bool KalventoLineController::_isCurrentAccount(qint64 accountId, quint64 generation) const {
  if (!mounted() || generation != generation_) return false;
  const KalventoAuthState auth = authState();
  return lineActiveOrOffline(auth.status) && lineAccountId(auth) == accountId;
}

// ---- build and the auth state --------------------------------------------------------

KalventoLineState KalventoLineController::build(cells::Ref& ref) {
  cells::Container& c = ref.container();
  auth_ = c.listen(state::kalventoAuthControllerProvider,
                   [this](const std::optional<KalventoAuthState>& prev, const KalventoAuthState& next) {
                     _handleAuthChanged(prev, next);
                   });
  ref.onDispose([this] {
    // Makes coroutines still waiting see themselves as outdated when they resume.
    ++generation_;
    auth_.reset();
  });
  return lineIdleState(c.read(state::kalventoAuthControllerProvider));
}

void KalventoLineController::_handleAuthChanged(const std::optional<KalventoAuthState>& prev,
                                                const KalventoAuthState& next) {
  const std::optional<qint64> before = prev ? lineAccountId(*prev) : std::nullopt;
  // Moving between active and offline with the same account keeps the line and any sync under way;
  // everything else starts over from the idle state.
  if (before == lineAccountId(next) && lineActiveOrOffline(next.status)) return;
  _invalidateSync();
  setState(lineIdleState(next));
  // The account can no longer use the line, so a running official connection is stopped. This goes
  // through the local queue, behind any profile change still in progress.
  if (prev && prev->account &&
      (next.status == KalventoAuthStatus::suspended || next.status == KalventoAuthStatus::sessionExpired)) {
    const auto keep = shared_from_this();
    // Read after _invalidateSync, so the stop belongs to the state just entered; if the generation
    // moves on before its turn comes, it does nothing.
    const quint64 generation = generation_;
    const std::function<QCoro::Task<void>()> stop = [keep, generation]() -> QCoro::Task<void> {
      if (keep->mounted() && keep->generation_ == generation) co_await keep->_stopCurrentOfficialConnection();
    };
    // _runLocal takes its own copy of stop, and that copy holds keep, so the controller lives
    // until the step has ended even though these local lambdas are gone by then.
    const std::function<QCoro::Task<bool>()> queued = [keep, stop]() -> QCoro::Task<bool> {
      co_await keep->_runLocal(stop);
      co_return true;
    };
    QCoro::Task<void> running = detachedLineTask(queued());
    (void)running;
  }
}

// ---- the local queue -------------------------------------------------------------------

QCoro::Task<void> KalventoLineController::_runLocal(std::function<QCoro::Task<void>()> operation) {
  // The queue is a chain of flights: each caller makes its own flight the tail and then waits for
  // the one it replaced. Both happen before the first suspension; otherwise two callers could wait
  // for the same predecessor and run side by side.
  const std::shared_ptr<Flight<bool>> before = localTail_;
  const auto mine = std::make_shared<Flight<bool>>();
  localTail_ = mine;
  if (before) {
    try {
      co_await Flight<bool>::wait(before);
    } catch (...) {
    }
  }
  std::exception_ptr failure;
  try {
    co_await operation();
  } catch (...) {
    // Held back until the flight is completed: the step behind must run whatever happened here,
    // and the failure concerns only this caller.
    failure = std::current_exception();
  }
  mine->complete(true);
  // A step queued meanwhile has put its own flight at the tail, and that one must stay.
  if (localTail_ == mine) localTail_.reset();
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> KalventoLineController::_applyConfiguration(KalventoCachedConfig configuration, qint64 accountId,
                                                              quint64 generation) {
  // The step below uses a bare this, so this frame holds the controller alive while it waits for
  // its turn.
  const auto keep = shared_from_this();
  const std::function<QCoro::Task<void>()> op = [this, configuration, accountId,
                                                 generation]() -> QCoro::Task<void> {
    // Checked when the turn comes and not when the call is made, since the account may have
    // changed while earlier steps ran. The false says that no earlier profile was put back.
    if (configuration.accountId != accountId || !_isCurrentAccount(accountId, generation))
      throw KalventoProfileApplyException(false);
    const std::shared_ptr<KalventoProfileAdapter> adapter = env()->adapter;
    if (!adapter) throw KalventoProfileApplyException(false);
    // Handed to the adapter so that it can ask, during its own work, whether this configuration is
    // still wanted.
    const std::function<bool()> isCurrent = [keep = shared_from_this(), accountId, generation] {
      return keep->_isCurrentAccount(accountId, generation);
    };
    co_await adapter->apply(configuration, isCurrent);
  };
  co_await _runLocal(op);
}

QCoro::Task<void> KalventoLineController::_savePolicy(qint64 accountId, KalventoLinePolicy policy, quint64 generation) {
  const auto keep = shared_from_this();
  const std::function<QCoro::Task<void>()> op = [this, accountId, policy, generation]() -> QCoro::Task<void> {
    // An outdated write is dropped without an error; the policy on disk is then left to the newer
    // run.
    if (!_isCurrentAccount(accountId, generation)) co_return;
    const std::shared_ptr<KalventoResourceRepository> repo = env()->repository;
    try {
      if (repo) repo->savePolicy(accountId, policy);
    } catch (...) {
      // The policy is advisory; the next fresh line writes it again.
    }
  };
  co_await _runLocal(op);
}

// The official profile must be selected, and then either a run time or a connection reported as up
// is enough. Looking at both covers a connection that is up before or after a run time is shown.
bool KalventoLineController::_officialConnectionRequested() const {
  cells::Container& c = container();
  if (c.read(state::currentProfileIdProvider) != kOfficialProfileId) return false;
  if (c.read(state::runTimeProvider).has_value()) return true;
  const std::shared_ptr<KalventoLineConnection> connection = env()->connection;
  return connection && connection->connectionUp();
}

// True means that no official connection is left, also when there was none to begin with. After
// stopping, the state is asked again instead of relying on the call having worked; an exception, a
// missing connection object or an unmounted controller gives false.
QCoro::Task<bool> KalventoLineController::_stopCurrentOfficialConnection() {
  if (!_officialConnectionRequested()) co_return true;
  const auto keep = shared_from_this();
  try {
    const std::shared_ptr<KalventoLineConnection> connection = env()->connection;
    if (!connection) co_return false;
    co_await connection->stopConnection();
    co_return mounted() && !_officialConnectionRequested();
  } catch (...) {
    co_return false;
  }
}

QCoro::Task<bool> KalventoLineController::_stopOfficialConnection(qint64 accountId, quint64 generation) {
  // An outdated run must not stop a connection that may belong to the session after it.
  if (!_isCurrentAccount(accountId, generation)) co_return false;
  co_return co_await _stopCurrentOfficialConnection();
}

// ---- states ------------------------------------------------------------------------------

void KalventoLineController::_setConfigurationState(const KalventoCachedConfig& c, std::optional<KalventoPlan> plan,
                                                    KalventoLineStatus status, std::optional<QString> warningCode,
                                                    std::optional<QString> warningMessage) {
  // Built from an empty state, so the code and message of an earlier failure do not linger beside
  // a usable configuration.
  KalventoLineState s;
  s.status = status;
  s.plan = std::move(plan);
  s.revision = c.revision;
  s.nodeCount = c.nodeCount;
  s.generatedAt = c.generatedAt.toUTC();
  s.lastUpdated = c.cachedAt.toUTC();
  s.warningCode = std::move(warningCode);
  s.warningMessage = std::move(warningMessage);
  setState(std::move(s));
}

void KalventoLineController::_setRestricted(std::optional<KalventoPlan> plan, const QString& code) {
  std::optional<KalventoPlanStatus> status;
  if (code == QLatin1String("PLAN_EXPIRED")) status = KalventoPlanStatus::expired;
  else if (code == QLatin1String("TRAFFIC_EXHAUSTED")) status = KalventoPlanStatus::trafficExhausted;
  else if (code == QLatin1String("NO_ACTIVE_PLAN")) status = KalventoPlanStatus::none;
  // The plan at hand may predate the refusal. An active plan with TRAFFIC_EXHAUSTED is changed to
  // trafficExhausted, so that plan and code agree and the message below, which is derived from the
  // plan, fits. Codes without a plan status, such as NO_AVAILABLE_NODES, leave it as it is.
  if (plan && status && plan->status != *status) plan->status = *status;
  KalventoLineState s;
  s.status = code == QLatin1String("NO_AVAILABLE_NODES") ? KalventoLineStatus::noNodes : KalventoLineStatus::syncFailed;
  s.plan = plan;
  s.code = code;
  if (const auto error = kalventoPlanPolicyError(plan, false, now())) s.message = error->message();
  setState(std::move(s));
}

void KalventoLineController::_setProfileFailure(const KalventoProfileApplyException& e,
                                                std::optional<KalventoPlan> plan, const KalventoLineState& prev) {
  KalventoLineState s;
  // If the adapter put the earlier profile back, the line still works: its state stays, with the
  // failure shown as a warning. Without that, or with no earlier configuration to show, the line
  // counts as failed to load.
  if (e.restored && prev.hasConfiguration()) {
    s = prev;
    s.status = KalventoLineStatus::staleCache;
    s.plan = plan ? plan : prev.plan;
    s.code.reset();
    s.message.reset();
    s.warningCode = QStringLiteral("PROFILE_APPLY_FAILED");
    s.warningMessage = lineText(kApplyFailedMessage);
  } else {
    s.status = KalventoLineStatus::loadFailed;
    s.plan = std::move(plan);
    s.code = QStringLiteral("PROFILE_APPLY_FAILED");
    s.message = lineText(kApplyFailedMessage);
  }
  setState(std::move(s));
}

// ---- synchronisation ---------------------------------------------------------------------

QCoro::Task<bool> KalventoLineController::_startSync(std::optional<std::chrono::seconds> maxAge) {
  // No maxAge asks for a full sync; a given one lets a recent enough cache serve instead and must
  // be positive.
  if (maxAge && maxAge->count() <= 0) throw ArgumentError(QStringLiteral("Invalid argument: maxAge"));
  const auto keep = shared_from_this();
  // Repeats only after waiting for an offline restore: account, status and mounting may all have
  // changed by then and are read afresh.
  for (;;) {
    if (deactivating_ || !mounted()) co_return false;
    const KalventoAuthState auth = authState();
    const std::optional<qint64> account = lineAccountId(auth);
    if (auth.status == KalventoAuthStatus::offline) {
      // Offline there is nothing to fetch; a configuration already shown counts as success, and
      // otherwise the cache is tried.
      if (!state().hasConfiguration()) co_return co_await restoreOffline();
      co_return true;
    }
    if (auth.status != KalventoAuthStatus::active || !account) {
      setState(lineIdleState(auth));
      co_return false;
    }
    if (const std::shared_ptr<Flight<bool>> restoring = restoring_) {
      try {
        co_await Flight<bool>::wait(restoring);
      } catch (...) {
      }
      continue;
    }
    // Joined only for the same account, and the caller then gets the outcome of that run whatever
    // its own maxAge. For another account a new flight takes over running_.
    if (const std::shared_ptr<Flight<bool>> running = running_; running && runningAccount_ == account)
      co_return co_await Flight<bool>::wait(running);
    const quint64 generation = generation_;
    const qint64 id = *account;
    auto flight = std::make_shared<Flight<bool>>();
    // Registered before _sync starts, so that a call arriving while it is suspended finds the
    // flight and joins it.
    running_ = flight;
    runningAccount_ = id;
    try {
      // The result or the exception goes into the flight, so the caller that started the sync and
      // those that joined it see the same outcome.
      flight->complete(co_await _sync(id, generation, maxAge));
    } catch (...) {
      flight->fail(std::current_exception());
    }
    // Clears only its own entry; a newer run may have replaced it in the meantime.
    if (running_ == flight && generation_ == generation) {
      running_.reset();
      runningAccount_.reset();
    }
    co_return co_await Flight<bool>::wait(flight);
  }
}

// Works through recent cache, plan, subscription, profile and cache commit, with stage naming the
// current step for the log. True means that a line is in use, even an older one shown with a
// warning. A run that finds itself outdated returns false without publishing anything, because the
// state then belongs to its successor.
QCoro::Task<bool> KalventoLineController::_sync(qint64 accountId, quint64 generation,
                                                std::optional<std::chrono::seconds> maxAge) {
  const QString trace = newLineTraceId(now(), ++traces_);
  log(trace, "line_sync_started", "start", {{"trigger", maxAge ? "scheduled" : "manual"}});
  // Kept from before the syncing state is published; the failure paths go back to its plan and
  // configuration.
  const KalventoLineState prev = state();
  {
    // Plan, revision, node count and times carry over so that the line stays described during the
    // sync; old codes and warnings do not.
    KalventoLineState s;
    s.status = KalventoLineStatus::syncing;
    s.plan = prev.plan;
    s.revision = prev.revision;
    s.nodeCount = prev.nodeCount;
    s.generatedAt = prev.generatedAt;
    s.lastUpdated = prev.lastUpdated;
    setState(std::move(s));
  }
  const std::shared_ptr<KalventoResourceRepository> repo = env()->repository;
  const char* stage = "start";
  std::optional<KalventoPlan> plan;
  std::optional<QString> denial;
  std::optional<KalventoCachedConfig> cache;
  bool cacheRead = false;

  // Failures are stored and dealt with after the try block, because co_await is not allowed inside
  // a catch handler.
  std::optional<KalventoProfileApplyException> applyFailure;
  std::optional<KalventoApiException> apiFailure;
  QString otherType;
  try {
    if (!repo) throw AppError(QStringLiteral("UNKNOWN_ERROR"), QStringLiteral("no line repository"));
    std::optional<KalventoLinePolicy> policy;
    try {
      policy = repo->readPolicy(accountId);
    } catch (...) {
      policy.reset();
    }
    // A denial kept from an earlier refusal. It rules out the recent-cache shortcut and any stale
    // result until a configuration has been obtained and committed.
    if (policy) denial = policy->denialCode;

    if (maxAge && !denial) {
      stage = "recent_cache";
      log(trace, "line_cache_lookup_started", stage);
      cache = co_await repo->readCachedConfiguration(accountId);
      cacheRead = true;
      if (!_isCurrentAccount(accountId, generation)) co_return false;
      // Negative without a cache, and also when cachedAt lies in the future, as after the clock
      // was set back; both count as a miss. With a maxAge of 86400 s, an age of 86,399,999 ms is a
      // hit and 86,400,000 ms is not.
      const qint64 age = cache ? cache->cachedAt.msecsTo(now()) : -1;
      if (cache && age >= 0 && age < qint64(maxAge->count()) * 1000) {
        log(trace, "line_cache_hit", stage, {{"cache_state", "recent"}});
        stage = "plan";
        log(trace, "line_plan_started", stage);
        // Asked for even on a hit: the recent cache saves fetching the configuration, not checking
        // the plan.
        plan = co_await repo->getPlan(trace);
        if (!_isCurrentAccount(accountId, generation)) co_return false;
        const KalventoLinePolicy recent{plan, std::nullopt};
        co_await _savePolicy(accountId, recent, generation);
        log(trace, "line_plan_succeeded", stage);
        if (auto error = kalventoPlanPolicyError(plan, false, now())) throw *error;
        stage = "profile_apply";
        co_await _applyConfiguration(*cache, accountId, generation);
        if (!_isCurrentAccount(accountId, generation)) co_return false;
        _setConfigurationState(*cache, plan, KalventoLineStatus::ready);
        log(trace, "line_sync_completed", "complete", {{"freshness", "recent_cache"}});
        co_return true;
      }
      log(trace, "line_cache_miss", stage, {{"cache_state", cache ? "stale" : "missing_or_invalid"}});
    }

    stage = "plan";
    log(trace, "line_plan_started", stage);
    plan = co_await repo->getPlan(trace);
    if (!_isCurrentAccount(accountId, generation)) co_return false;
    // The old denial is stored again with the new plan, since a plan that looks active does not
    // lift it by itself.
    const KalventoLinePolicy fetched{plan, denial};
    co_await _savePolicy(accountId, fetched, generation);
    log(trace, "line_plan_succeeded", stage);
    // Thrown so that it ends up in the same handling as a refusal by the service, which stores the
    // denial and stops the connection.
    if (auto error = kalventoPlanPolicyError(plan, false, now())) throw *error;

    stage = "subscription_sync";
    KalventoConfigSyncResult result = co_await repo->syncConfiguration(accountId, trace);
    if (!_isCurrentAccount(accountId, generation)) co_return false;
    // The repository may answer with its cache instead of a new configuration. Under a denial that
    // must not bring the line back, so the restriction is shown again.
    if (denial && result.freshness == KalventoConfigFreshness::staleCache) {
      _setRestricted(plan, *denial);
      co_await _stopOfficialConnection(accountId, generation);
      co_return false;
    }
    log(trace, "line_configuration_prepared", stage,
        {{"freshness", result.freshness == KalventoConfigFreshness::fresh ? "fresh" : "staleCache"},
         {"warning_code", result.warningCode ? QVariant(*result.warningCode) : QVariant()}});

    stage = "profile_apply";
    log(trace, "line_profile_apply_started", stage);
    // The cache file is megabytes to hash and escape: made on a worker while
    // the profile applies, written only once it has.
    QFuture<QByteArray> encoding = QtConcurrent::run([repo, result] { return repo->encodeConfiguration(result); });
    co_await _applyConfiguration(result.configuration, accountId, generation);
    if (!_isCurrentAccount(accountId, generation)) co_return false;
    log(trace, "line_profile_apply_succeeded", stage);

    stage = "cache_commit";
    KalventoConfigSyncResult committed = result;
    // The step refers to locals of this coroutine, which holds because _runLocal is awaited to its
    // end before they go away. If the run is outdated at its turn, nothing is written and
    // committed keeps the value of result.
    const std::function<QCoro::Task<void>()> commit = [this, &committed, &result, &encoding, repo, accountId,
                                                       generation]() -> QCoro::Task<void> {
      if (!_isCurrentAccount(accountId, generation)) co_return;
      const QByteArray encoded = co_await encoding;
      // Synced to disk: on a worker.
      QFuture<KalventoConfigSyncResult> writing =
          QtConcurrent::run([repo, result, encoded] { return repo->commitConfiguration(result, encoded); });
      committed = co_await writing;
    };
    co_await _runLocal(commit);
    if (!_isCurrentAccount(accountId, generation)) co_return false;
    log(trace, "line_cache_commit_completed", stage,
        {{"warning_code", committed.warningCode ? QVariant(*committed.warningCode) : QVariant()}},
        committed.warningCode ? LogLevel::warning : LogLevel::info);
    // After a failed write the denial stays in force: the file on disk may still be the
    // configuration from before the refusal, and a later fallback could pick it up.
    if (denial && committed.warningCode != QStringLiteral("CACHE_WRITE_FAILED")) {
      const KalventoLinePolicy lifted{plan, std::nullopt};
      co_await _savePolicy(accountId, lifted, generation);
    }
    if (!_isCurrentAccount(accountId, generation)) co_return false;
    const bool fresh = committed.freshness == KalventoConfigFreshness::fresh;
    _setConfigurationState(committed.configuration, plan, fresh ? KalventoLineStatus::ready : KalventoLineStatus::staleCache,
                           committed.warningCode, committed.warningMessage);
    log(trace, "line_sync_completed", "complete",
        {{"freshness", fresh ? "fresh" : "staleCache"},
         {"warning_code", committed.warningCode ? QVariant(*committed.warningCode) : QVariant()}});
    co_return true;
  } catch (const KalventoProfileApplyException& e) {
    applyFailure = e;
  } catch (const KalventoApiException& e) {
    apiFailure = e;
  } catch (const std::exception& e) {
    otherType = QString::fromLatin1(typeid(e).name());
  } catch (...) {
    otherType = QStringLiteral("unknown");
  }
  // Covers failures too: an error from an outdated run must not overwrite the state of the one
  // after it.
  if (!_isCurrentAccount(accountId, generation)) co_return false;

  if (applyFailure) {
    log(trace, "line_profile_apply_failed", stage,
        {{"code", "PROFILE_APPLY_FAILED"}, {"restored", applyFailure->restored}}, LogLevel::error);
    _setProfileFailure(*applyFailure, plan, prev);
    co_return false;
  }
  if (!apiFailure) {
    KalventoLineState s;
    s.status = KalventoLineStatus::syncFailed;
    s.plan = plan;
    s.code = QStringLiteral("UNKNOWN_ERROR");
    s.message = lineText("线路同步失败，请稍后重试");
    setState(std::move(s));
    log(trace, "line_sync_failed", stage, {{"code", "UNKNOWN_ERROR"}, {"error_type", otherType}}, LogLevel::error);
    co_return false;
  }

  const KalventoApiException error = *apiFailure;
  log(trace, "line_sync_error", stage, lineErrorFields(error), LogLevel::warning);
  // Reported to the auth controller without returning: the line still goes on to the cache
  // fallback below.
  if (error.code() == QLatin1String("RESTORE_REFRESH_UNCERTAIN"))
    container().notifier(state::kalventoAuthControllerProvider)->handleProtectedResourceFailure(error);
  if (kSessionCodes.contains(error.code())) {
    _setRestricted(prev.plan, error.code());
    // The connection is stopped before the auth controller hears of the error. Its reaction may
    // make this run outdated, and _stopOfficialConnection does nothing for an outdated run.
    co_await _stopOfficialConnection(accountId, generation);
    log(trace, "line_sync_failed", stage, lineErrorFields(error), LogLevel::error);
    if (mounted()) container().notifier(state::kalventoAuthControllerProvider)->handleProtectedResourceFailure(error);
    co_return false;
  }
  if (kPlanCodes.contains(error.code())) {
    // The plan may not have been fetched when the refusal came, so the one from before the sync is
    // used. Storing it with the code makes offline restores and later fallbacks refuse as well.
    const std::optional<KalventoPlan> denied = plan ? plan : prev.plan;
    _setRestricted(denied, error.code());
    const KalventoLinePolicy denying{denied, error.code()};
    co_await _savePolicy(accountId, denying, generation);
    co_await _stopOfficialConnection(accountId, generation);
    co_return false;
  }

  std::optional<KalventoPlan> fallbackPlan;
  if (canUseKalventoStaleCache(error)) {
    std::optional<KalventoLinePolicy> policy;
    try {
      policy = repo->readPolicy(accountId);
    } catch (...) {
    }
    // The newest knowledge comes first: the plan fetched in this run, then the stored one, then
    // the one shown before the sync.
    fallbackPlan = plan ? plan : (policy && policy->plan ? policy->plan : prev.plan);
    // With neither a plan nor a denial nothing tells whether the account may use a line, so the
    // cache is left alone and the error is shown.
    if (fallbackPlan || denial) {
      std::optional<QString> denial2 = denial;
      // The plan may come from storage here, so its expiry is measured against the local clock.
      if (!denial2)
        if (const auto e = kalventoPlanPolicyError(fallbackPlan, true, now())) denial2 = e->code();
      if (denial2) {
        _setRestricted(fallbackPlan, *denial2);
        co_await _stopOfficialConnection(accountId, generation);
        co_return false;
      }
      log(trace, "line_cache_lookup_started", "cache_fallback");
      // A lookup already made for the recent-cache check is not repeated: a cache too old for that
      // check still serves here, and a missing one stays missing.
      if (!cacheRead) {
        std::optional<KalventoCachedConfig> read;
        try {
          read = co_await repo->readCachedConfiguration(accountId);
        } catch (...) {
        }
        cache = read;
        if (!_isCurrentAccount(accountId, generation)) co_return false;
      }
      if (cache && cache->accountId == accountId) {
        log(trace, "line_cache_hit", "cache_fallback", {{"cache_state", "valid"}}, LogLevel::warning);
        std::optional<KalventoProfileApplyException> fallbackFailure;
        try {
          co_await _applyConfiguration(*cache, accountId, generation);
        } catch (const KalventoProfileApplyException& e) {
          fallbackFailure = e;
        } catch (...) {
          fallbackFailure = KalventoProfileApplyException(false);
        }
        if (!_isCurrentAccount(accountId, generation)) co_return false;
        if (fallbackFailure) {
          log(trace, "line_profile_apply_failed", "profile_apply",
              {{"code", "PROFILE_APPLY_FAILED"}, {"restored", fallbackFailure->restored}}, LogLevel::error);
          _setProfileFailure(*fallbackFailure, fallbackPlan, prev);
          co_return false;
        }
        _setConfigurationState(*cache, fallbackPlan, KalventoLineStatus::staleCache, error.code(), error.message());
        log(trace, "line_sync_completed", "complete", {{"freshness", "stale_cache"}}, LogLevel::warning);
        co_return true;
      }
      // No cache could be read, but a configuration was shown before this sync. Its state returns
      // with the error as a warning, and nothing is applied again.
      if (prev.hasConfiguration()) {
        KalventoLineState s = prev;
        s.status = KalventoLineStatus::staleCache;
        s.plan = fallbackPlan;
        s.code.reset();
        s.message.reset();
        s.warningCode = error.code();
        s.warningMessage = error.message();
        setState(std::move(s));
        log(trace, "line_sync_completed", "complete", {{"freshness", "previous_state"}}, LogLevel::warning);
        co_return true;
      }
      log(trace, "line_cache_miss", "cache_fallback", {{"cache_state", "missing_or_invalid"}}, LogLevel::warning);
    }
  }
  KalventoLineState s;
  // Reached when the error does not allow the cache, or when there was no plan or nothing to fall
  // back on.
  s.status = kalventoLineFailureStatus(error.code());
  s.plan = fallbackPlan ? fallbackPlan : plan;
  s.code = error.code();
  s.message = error.message();
  setState(std::move(s));
  log(trace, "line_sync_failed", stage, lineErrorFields(error), LogLevel::error);
  co_return false;
}

// ---- offline and logout ----------------------------------------------------------------------

QCoro::Task<bool> KalventoLineController::restoreOffline() {
  const KalventoAuthState auth = authState();
  const std::optional<qint64> account = lineAccountId(auth);
  // Refused during a logout as well, since the restore would apply the profile that the logout is
  // removing.
  if (deactivating_ || auth.status != KalventoAuthStatus::offline || !account) co_return false;
  // Later callers share the restore under way, and _startSync waits for the same flight before it
  // syncs.
  if (const std::shared_ptr<Flight<bool>> running = restoring_) co_return co_await Flight<bool>::wait(running);
  const auto keep = shared_from_this();
  const quint64 generation = generation_;
  auto flight = std::make_shared<Flight<bool>>();
  restoring_ = flight;
  try {
    flight->complete(co_await runRestore(*account, generation));
  } catch (...) {
    flight->fail(std::current_exception());
  }
  if (restoring_ == flight) restoring_.reset();
  co_return co_await Flight<bool>::wait(flight);
}

QCoro::Task<bool> KalventoLineController::runRestore(qint64 accountId, quint64 generation) {
  try {
    const std::shared_ptr<KalventoResourceRepository> repo = env()->repository;
    if (!repo) throw AppError(QStringLiteral("UNKNOWN_ERROR"), QStringLiteral("no line repository"));
    std::optional<KalventoLinePolicy> policy;
    try {
      policy = repo->readPolicy(accountId);
    } catch (...) {
    }
    if (!_isCurrentAccount(accountId, generation)) co_return false;
    const std::optional<KalventoPlan> plan = policy ? policy->plan : std::nullopt;
    std::optional<QString> denial = policy ? policy->denialCode : std::nullopt;
    // Offline the service cannot be asked, so a stored plan still marked active is also checked
    // against the local clock. A missing plan raises no denial here and leads to notSynced further
    // down.
    if (!denial)
      if (const auto e = kalventoPlanPolicyError(plan, true, now())) denial = e->code();
    if (denial) {
      _setRestricted(plan, *denial);
      co_return false;
    }
    std::optional<KalventoCachedConfig> cache;
    // Without a stored plan the cache is not even read: a configuration alone does not show that
    // the account may use it.
    if (plan) cache = co_await repo->readCachedConfiguration(accountId);
    if (!_isCurrentAccount(accountId, generation)) co_return false;
    if (cache && cache->accountId == accountId) {
      co_await _applyConfiguration(*cache, accountId, generation);
      if (!_isCurrentAccount(accountId, generation)) co_return false;
      _setConfigurationState(*cache, plan, KalventoLineStatus::staleCache);
      co_return true;
    }
    KalventoLineState s;
    s.status = KalventoLineStatus::notSynced;
    s.plan = plan;
    setState(std::move(s));
    co_return false;
  } catch (...) {
  }
  // Any exception above, from the repository or from applying the profile, ends as loadFailed,
  // provided the run is still current.
  if (_isCurrentAccount(accountId, generation)) {
    KalventoLineState s;
    s.status = KalventoLineStatus::loadFailed;
    setState(std::move(s));
  }
  co_return false;
}

QCoro::Task<void> KalventoLineController::deactivateForLogout() {
  if (deactivating_) throw AppError(QStringLiteral("STATE_ERROR"), QStringLiteral("Line cache operation in progress"));
  const auto keep = shared_from_this();
  // Set before the first wait, so that syncs and restores asked for from now on return false while
  // the profile is being removed.
  deactivating_ = true;
  _invalidateSync();
  KalventoLineState idle;
  idle.status = KalventoLineStatus::notSynced;
  setState(std::move(idle));
  std::exception_ptr failure;
  try {
    // A step already running may be applying a profile; deactivating before it ends could let it
    // put the profile back. Its own failure does not matter here.
    if (const std::shared_ptr<Flight<bool>> tail = localTail_) {
      try {
        co_await Flight<bool>::wait(tail);
      } catch (...) {
      }
    }
    const std::shared_ptr<KalventoProfileAdapter> adapter = env()->adapter;
    if (adapter) co_await adapter->deactivate();
  } catch (...) {
    failure = std::current_exception();
  }
  // Cleared after a failure too, before it is passed on; otherwise the controller would refuse
  // every later sync and logout.
  deactivating_ = false;
  if (failure) std::rethrow_exception(failure);
}

}  // namespace kalvento
