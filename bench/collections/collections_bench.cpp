// Two figures of the collections, each a ratio within one run:
//  1. 500 delay events within a second: each reaches the delay store and the
//     delay cells the screens watch, and asks for a regroup through the
//     debouncer, so the burst ends in one regroup. Against it: the same
//     events each followed by recomputing the sorted groups.
//  2. A move of one rule in a list of 10,000: the collection's order (key
//     between the neighbours, write handed over, the rule moved within the
//     list shown and published beside it) awaited until its write is done,
//     against the DAO's bare update of that link's key. The re-read that
//     each write starts is let finish outside both timings.
#include <QCoreApplication>
#include <QTemporaryDir>
#include <QCoroTask>
#include <chrono>
#include <malloc.h>
#include <sys/resource.h>
#include <cstdio>
#include <vector>

#include "bench/stats.h"
#include "common/compute.h"
#include "common/indexing.h"
#include "common/timing.h"
#include "database/stored_forms.h"
#include "state/collection_cells.h"
#include "state/group_cells.h"

namespace {

using namespace kalvento;
using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void Pump(int ms = 0) {
  const auto until = Clock::now() + std::chrono::milliseconds(ms);
  do {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  } while (Clock::now() < until);
}

// Lets the re-read a write started run and land.
void Settle(Database& db) {
  Pump(10);
  QCoro::waitFor(db.run([](SqlEngine&) {}));
  Pump(10);
}

// 20 select groups of 50 members each, every member a plain proxy.
QList<Group> MakeGroups(const QString& url) {
  QList<Group> groups;
  for (int g = 0; g < 20; ++g) {
    Group group;
    group.name = QStringLiteral("group-%1").arg(g);
    group.type = GroupType::Selector;
    group.hidden = false;
    group.testUrl = url;
    for (int m = 0; m < 50; ++m) group.all.append(Proxy{QStringLiteral("proxy-%1").arg(g * 50 + m), "Shadowsocks", {}});
    group.now = group.all.first().name;
    groups.append(group);
  }
  return groups;
}

void DelayBurst() {
  const QString url = QStringLiteral("https://delay.test/generate_204");
  const QList<Group> groups = MakeGroups(url);
  constexpr int kEvents = 500;
  std::vector<double> cells, baseline;
  int regroups = 0, groupsTold = 0;
  for (int round = 0; round < 5; ++round) {
    ManualScheduler clock;
    Debouncer debouncer(clock);
    cells::Container c{{state::profilesProvider.overrideWithValue({}), state::currentProfileIdProvider.overrideWithValue(std::nullopt)}};
    c.notifier(state::groupsProvider)->setState(cells::Shared<QList<Group>>(groups));
    std::vector<cells::Subscription> subs;
    subs.push_back(c.listen(state::currentGroupsStateProvider, [&](const auto&, const auto&) { ++groupsTold; }));
    for (const Group& g : groups) {
      subs.push_back(c.listen(state::delayProvider(state::DelayKey{g.name, std::nullopt}), [](const auto&, const auto&) {}));
      for (const Proxy& p : g.all)
        subs.push_back(c.listen(state::delayProvider(state::DelayKey{p.name, std::nullopt}), [](const auto&, const auto&) {}));
    }
    auto delays = c.notifier(state::delayDataSourceProvider);
    QList<Group> sorted;
    const auto regroup = [&] {
      ++regroups;
      sorted = computeSort(groups, ProxiesSortType::delay, *c.read(state::delayDataSourceProvider), {}, url);
    };
    const auto t0 = Clock::now();
    for (int i = 0; i < kEvents; ++i) {
      delays->setDelay(Delay{QStringLiteral("proxy-%1").arg(i * 2), url, 10 + i});
      debouncer.call(FunctionTag::updateGroups, regroup, std::chrono::milliseconds(200));
      clock.advance(std::chrono::milliseconds(1));  // 500 events in 0.5 s
    }
    clock.advance(std::chrono::milliseconds(200));
    cells.push_back(Ms(Clock::now() - t0));

    DelayMap map;
    const auto t1 = Clock::now();
    for (int i = 0; i < kEvents; ++i) {
      map[url][QStringLiteral("proxy-%1").arg(i * 2)] = 10 + i;
      sorted = computeSort(groups, ProxiesSortType::delay, map, {}, url);
    }
    baseline.push_back(Ms(Clock::now() - t1));
  }
  const double a = bench::median(cells), b = bench::median(baseline);
  std::printf("delay burst: %d events, %d regroups per burst, groups state told %d times\n", kEvents, regroups / 5,
              groupsTold);
  std::printf("  through the cells with one regroup: %.2f ms; a regroup per event: %.2f ms; ratio %.3f (target <= 0.2)\n",
              a, b, a / b);
}

// Minor page faults of the whole process so far.
long MinorFaults() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

void RuleMove(const char* allocator) {
  constexpr int kRules = 10000;
  constexpr qint64 kProfile = 1;
  QTemporaryDir dir;
  Database db(dir.filePath("database.sqlite"));
  Profile profile;
  profile.id = kProfile;
  profile.autoUpdateDuration = std::chrono::hours(24);
  QList<Rule> rules;
  QList<ProfileRuleLink> links;
  const QStringList keys = indexing().generateNKeysBetween(kRules);
  for (int i = 0; i < kRules; ++i) {
    Rule r;
    r.id = i + 1;
    r.ruleAction = RuleAction::DOMAIN_SUFFIX;
    r.content = QStringLiteral("host-%1.example.com").arg(i);
    r.ruleTarget = QStringLiteral("DIRECT");
    rules.append(r);
    links.append({kProfile, r.id, RuleScene::custom, keys[i]});
  }
  QCoro::waitFor(db.restore({profile}, {}, rules, links, {}));

  cells::Container c{{state::databaseProvider.overrideWithValue(&db)}};
  auto sub = c.listen(state::profileCustomRulesProvider(kProfile), [](const auto&, const auto&) {});
  while (c.read(state::profileCustomRulesProvider(kProfile)).value().size() != kRules) Pump();
  auto list = c.notifier(state::profileCustomRulesProvider(kProfile));

  std::vector<double> moves, bare, sync;
  long moveFaults = 0, bareFaults = 0;
  for (int round = 0; round < 40; ++round) {
    // The cell's move of the rule at 100 to 5000, and back, awaited to its write.
    const qsizetype from = round % 2 ? 5000 : 100, to = round % 2 ? 100 : 5000;
    const long f0 = MinorFaults();
    const auto t0 = Clock::now();
    list->order(from, to);
    sync.push_back(Ms(Clock::now() - t0));
    QCoro::waitFor(db.run([](SqlEngine&) {}));  // the write was queued before this: it is done
    moves.push_back(Ms(Clock::now() - t0));
    moveFaults += MinorFaults() - f0;
    Settle(db);  // the re-read lands outside the timing

    const QList<Rule> now = list->value();
    const QString key = indexing().generateKeyBetween(now.at(199).order, now.at(200).order);
    const qint64 id = now.at(4000).id;
    // Timed as the move is: the write handed over, then an empty job after it awaited.
    const long f1 = MinorFaults();
    const auto t1 = Clock::now();
    QCoro::Task<int> update = db.rulesDao().orderProfileCustomRule(kProfile, key, id);
    QCoro::waitFor(db.run([](SqlEngine&) {}));
    bare.push_back(Ms(Clock::now() - t1));
    bareFaults += MinorFaults() - f1;
    QCoro::waitFor(std::move(update));
    Settle(db);
  }
  const double a = bench::median(moves), b = bench::median(bare);
  std::printf("rule move in %d rules, %s: cell %.3f ms (%.3f ms in the call), bare DAO update %.3f ms, "
              "ratio %.2f (target <= 1.5)\n",
              kRules, allocator, a, bench::median(sync), b, a / b);
  std::printf("  minor page faults per move: cell %ld, bare DAO update %ld\n", moveFaults / 40, bareFaults / 40);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  // One part alone when named: "delays" or "move".
  const QString only = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
  if (only.isEmpty() || only == u"delays") DelayBurst();
  if (only.isEmpty() || only == u"move") {
    RuleMove("default allocator");
    // A list of 10,000 records is about 2 MB: by default each new one (the
    // re-read's, outside the timing) comes fresh from the system and goes
    // back to it when freed. Kept by the allocator, as in a long-running
    // process that tunes it:
    ::mallopt(M_MMAP_THRESHOLD, 64 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 256 << 20);
    RuleMove("memory kept by the allocator");
  }
  return 0;
}
