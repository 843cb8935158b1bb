// The app database with 10,000 rules: restoring them with one link each in
// one transaction (what the legacy migration and a profile's custom rule
// reset do), reading the joined list back, reading a profile's applied rules
// (global rules minus its disabled ones, plus its added ones), and putting
// rules one by one, each in its own transaction. Every step is a job on the
// database's worker, awaited from the event loop's thread, so the figures
// include the hand-over both ways; they are wall-clock times, as the work is
// done on another thread.
#include <QCoreApplication>
#include <QTemporaryDir>
#include <QCoroTask>
#include <benchmark/benchmark.h>

#include <memory>

#include "database/daos.h"
#include "database/database.h"
#include "database/rules_dao.h"

namespace {

using namespace kalvento;

QList<Rule> MakeRules(int n, qint64 first) {
  QList<Rule> rules;
  rules.reserve(n);
  for (int i = 0; i < n; ++i) {
    Rule r;
    r.id = first + i;
    r.ruleAction = i % 3 ? RuleAction::DOMAIN_SUFFIX : RuleAction::IP_CIDR;
    r.content = QStringLiteral("host-%1.example.com").arg(i);
    r.ruleTarget = i % 2 ? QStringLiteral("DIRECT") : QStringLiteral("Proxy");
    r.noResolve = i % 3 == 0;
    rules.append(r);
  }
  return rules;
}

QList<ProfileRuleLink> GlobalLinks(const QList<Rule>& rules) {
  QList<ProfileRuleLink> links;
  links.reserve(rules.size());
  for (const Rule& r : rules) links.append({std::nullopt, r.id, std::nullopt, std::nullopt});
  return links;
}

void BM_RestoreRules(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const QList<Rule> rules = MakeRules(n, 1);
  const QList<ProfileRuleLink> links = GlobalLinks(rules);
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = std::make_unique<QTemporaryDir>();
    auto db = std::make_unique<Database>(dir->filePath("database.sqlite"));
    QCoro::waitFor(db->userVersion());  // create the schema outside the timing
    state.ResumeTiming();
    QCoro::waitFor(db->restore({}, {}, rules, links, {}));
    state.PauseTiming();
    db.reset();  // the checkpoint on close is not part of the write
    dir.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_RestoreRules)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_ReadRules(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  QTemporaryDir dir;
  Database db(dir.filePath("database.sqlite"));
  const QList<Rule> rules = MakeRules(n, 1);
  QCoro::waitFor(db.restore({}, {}, rules, GlobalLinks(rules), {}));
  for (auto _ : state) {
    const QList<Rule> back = QCoro::waitFor(db.rulesDao()._query().get());
    if (back.size() != n) state.SkipWithError("wrong number of rules read back");
    benchmark::DoNotOptimize(back);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ReadRules)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadAddedRules(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  QTemporaryDir dir;
  Database db(dir.filePath("database.sqlite"));
  QList<Rule> rules = MakeRules(n, 1);
  QList<ProfileRuleLink> links = GlobalLinks(rules);
  // A tenth disabled in profile 5 and 1,000 rules of its own.
  for (int i = 0; i < n; i += 10) links.append({5, rules[i].id, RuleScene::disabled, std::nullopt});
  const QList<Rule> own = MakeRules(1000, n + 1);
  for (const Rule& r : own) links.append({5, r.id, RuleScene::added, std::nullopt});
  rules += own;
  QCoro::waitFor(db.restore({}, {}, rules, links, {}));
  const int want = n - n / 10 + 1000;
  for (auto _ : state) {
    const QList<Rule> back = QCoro::waitFor(db.rulesDao().queryAddedRules(5).get());
    if (back.size() != want) state.SkipWithError("wrong number of applied rules");
    benchmark::DoNotOptimize(back);
  }
  state.SetItemsProcessed(state.iterations() * want);
}
BENCHMARK(BM_ReadAddedRules)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PutCustomRules(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const QList<Rule> rules = MakeRules(n, 1);
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = std::make_unique<QTemporaryDir>();
    auto db = std::make_unique<Database>(dir->filePath("database.sqlite"));
    QCoro::waitFor(db->userVersion());
    state.ResumeTiming();
    for (const Rule& r : rules) QCoro::waitFor(db->rulesDao().putProfileCustomRule(5, r));
    state.PauseTiming();
    db.reset();
    dir.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_PutCustomRules)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
