/*
 * Computes what applying or editing a profile needs from the settings cells, the database and the
 * core. SetupStateNotifier takes a snapshot of its inputs, reads the matching overrides in a
 * coroutine and publishes the outcome, with generation_ deciding whether a computation that ends
 * is still the current one. Separately, loadVantorConfig asks the core for the parsed document,
 * and customOverwriteDateOf joins its names with the stored groups into the lists the override
 * checks look in.
 */
#include "state/profile_cells.h"

#include "common/app_logger.h"

namespace kalvento::state {

// ---- SetupState -----------------------------------------------------------------

SetupInputs setupInputsOf(cells::Container& c, std::optional<qint64> id, std::optional<Profile> profile) {
  return {id, std::move(profile), c.read(overrideDnsProvider), c.read(patchVantorConfigProvider).dns};
}

QCoro::Task<SetupState> readSetupState(Database* db, SetupInputs in) {
  SetupState s;
  s.profileId = in.profileId;
  s.overrideDns = in.overrideDns;
  s.dns = in.dns;
  std::optional<qint64> scriptId;
  // An id without a stored profile skips this and keeps the default type, which then picks the
  // branch below.
  if (in.profile) {
    s.overwriteType = in.profile->overwriteType;
    scriptId = in.profile->scriptId;
    if (in.profile->lastUpdateDate) s.profileLastUpdateDate = in.profile->lastUpdateDate->toMSecsSinceEpoch();
  }
  // The settings copied above still go out; without an id there is nothing to look up in the
  // database.
  if (!in.profileId) co_return s;
  const qint64 id = *in.profileId;
  switch (s.overwriteType) {
    case OverwriteType::standard: {
      QCoro::Task<QList<Rule>> added = db->rulesDao().queryAddedRules(id).get();
      s.addedRules = co_await std::move(added);
      break;
    }
    case OverwriteType::custom: {
      QCoro::Task<QList<Rule>> rules = db->rulesDao().queryProfileCustomRules(id).get();
      s.rules = co_await std::move(rules);
      QCoro::Task<QList<ProxyGroup>> groups = db->proxyGroupsDao().query(id).get();
      s.proxyGroups = co_await std::move(groups);
      break;
    }
    case OverwriteType::script:
      // A missing script id and a query that finds no row both leave s.script empty rather than
      // failing the state.
      if (scriptId) {
        QCoro::Task<std::optional<Script>> script = db->scriptsDao().get(*scriptId).get();
        s.script = co_await std::move(script);
      }
      break;
  }
  co_return s;
}

cells::AsyncValue<SetupState> SetupStateNotifier::build(Ref& ref) {
  db_ = ref.read(databaseProvider);
  cells::Container& c = ref.container();
  // Every input is subscribed to before the first read.
  const auto again = [this](const auto&, const auto&) { recompute(); };
  inputs_.push_back(c.listen(profileProvider(id_), again));
  // Narrowed to the DNS section, so other patch edits don't start a computation.
  inputs_.push_back(c.listen(cells::select(patchVantorConfigProvider, [](const PatchVantorConfig& p) { return p.dns; }), again));
  inputs_.push_back(c.listen(overrideDnsProvider, again));
  ref.onDispose([this] {
    inputs_.clear();
    ++generation_;  // a computation still out is dropped
  });
  // While build() runs, the state is its return value, not setState. A computation that ends
  // without suspending has finish() park its value in first_, which is returned below in place of
  // loading.
  building_ = true;
  recompute();
  building_ = false;
  return first_ ? *std::exchange(first_, std::nullopt) : cells::AsyncValue<SetupState>::loading();
}

void SetupStateNotifier::recompute() {
  // Raised before the inputs are read, which makes a computation still out stale: if 5 is reading
  // when a change starts 6, finish(5) returns without writing.
  const quint64 generation = ++generation_;
  cells::Container& c = container();
  SetupInputs in = setupInputsOf(c, id_, c.read(profileProvider(id_)));
  if (!building_) setState(cells::AsyncValue<SetupState>::loading());
  QCoro::Task<void> run = compute(generation, std::move(in));
  (void)run;  // runs on; its end is checked against the generation
}

QCoro::Task<void> SetupStateNotifier::compute(quint64 generation, SetupInputs inputs) {
  // Holds the notifier through the await, since disposal may drop the last other owner before the
  // read ends.
  auto self = shared_from_this();
  cells::AsyncValue<SetupState> result;
  try {
    QCoro::Task<SetupState> read = readSetupState(db_, std::move(inputs));
    result = cells::AsyncValue<SetupState>::data(co_await std::move(read));
  } catch (const std::exception& e) {
    result = cells::AsyncValue<SetupState>::failure(QString::fromUtf8(e.what()));
  }
  self->finish(generation, std::move(result));
}

void SetupStateNotifier::finish(quint64 generation, cells::AsyncValue<SetupState> value) {
  if (generation != generation_) return;
  if (building_) {
    first_ = std::move(value);
    return;
  }
  setState(std::move(value));
}

// ---- custom override checks ---------------------------------------------------------

QCoro::Task<VantorConfig> loadVantorConfig(std::shared_ptr<CoreController> core, qint64 profileId) {
  // Thrown inside the coroutine, so it reaches the caller when the task is awaited.
  if (!core) throw AppError(QString::fromLatin1(kCoreNoAnswer), QStringLiteral("The core is not connected"));
  QCoro::Task<Json> ask = core->getConfig(profileId);
  const Json doc = co_await std::move(ask);
  VantorConfig config = VantorConfig::fromJson(doc);
  StringMap types;
  for (const Proxy& p : config.proxies) types.set(p.name, p.type);
  for (const ProxyGroup& g : config.proxyGroups) types.set(g.name, jsonText(g.type));
  config.proxyTypeMap = std::move(types);
  co_return config;
}

CustomOverwriteDate customOverwriteDateOf(Ref& ref, qint64 profileId) {
  using DocNames = VM3<QList<Proxy>, QStringList, QStringList>;
  // Loading or failed: no document names, so only the base targets and the
  // custom groups check out.
  const DocNames doc = ref.watch(cells::select(vantorConfigProvider(profileId), [](const cells::AsyncValue<VantorConfig>& v) {
    return v.value ? DocNames{v.value->proxies, v.value->subRules, v.value->proxyProviders} : DocNames{};
  }));
  const VM<QList<ProxyGroup>> groups = ref.watch(cells::select(
      proxyGroupsProvider(profileId), [](const ListState<ProxyGroup>& s) { return VM<QList<ProxyGroup>>{s.value()}; }));
  CustomOverwriteDate d;
  d.proxies = doc.a;
  d.proxyGroups = groups.a;
  for (const QString& s : doc.b) {
    if (!d.subRules.contains(s)) d.subRules.append(s);
  }
  for (const QString& p : doc.c) {
    if (!d.proxyProviders.contains(p)) d.proxyProviders.append(p);
  }
  // Repeats are dropped and the first place kept: proxies A, B and a group A give DIRECT, REJECT,
  // A, B.
  const auto target = [&](const QString& name) {
    if (!d.ruleTargets.contains(name)) d.ruleTargets.append(name);
  };
  target(QStringLiteral("DIRECT"));
  target(QStringLiteral("REJECT"));
  for (const Proxy& p : d.proxies) target(p.name);
  for (const ProxyGroup& g : d.proxyGroups) target(g.name);
  return d;
}

// Overriding the cell with a value bypasses this, so a read outside an editor scope fails instead
// of handing out a blank rule.
Rule RuleDraft::build(Ref&) {
  throw AppError(QStringLiteral("UNINITIALIZED"), QStringLiteral("Initialization RuleProvider error"));
}
ProxyGroup ProxyGroupDraft::build(Ref&) {
  throw AppError(QStringLiteral("UNINITIALIZED"), QStringLiteral("Initialization proxyGroupProvider error"));
}

}  // namespace kalvento::state
