// Two figures, each a ratio against a baseline in the same run:
//  1. 16 seeds x 9 variants x 2 brightnesses, every role, against the
//     reference library running the same seeds under node (target <= 0.5).
//  2. 2,000 logger lines a second for 60 s into the in-app store (a watcher
//     told of each), the store's time per line against copying the
//     1,000-line list per line (target <= 0.05); resident memory every 10 s.
// The baseline needs node and `npm ci` in app/testing/color_golden (done here
// when its node_modules is missing).

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QPointer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "common/app_logger.h"
#include "common/dynamic_color.h"
#include "bench/stats.h"
#include "common/timing.h"
#include "state/log_store.h"

using namespace kalvento;
using Clock = std::chrono::steady_clock;

namespace {

// Sixteen ARGB seeds; the last is the only one whose alpha is not 0xff. schemeFigures counts them
// with a literal 16, so adding or removing a seed here means changing that factor too.
constexpr quint32 kSeeds[] = {0xffd8c0c3, 0xff795548, 0xff03a9f4, 0xffffff00, 0xffbbc9cc, 0xffabd397,
                              0xff665390, 0xff6750a4, 0xff000000, 0xffffffff, 0xffff0000, 0xff00ff00,
                              0xff0000ff, 0xff808080, 0xfff0a000, 0x80123456};


// Makes one scheme per seed, variant and brightness, 16 x 9 x 2 = 288 in a call, and XORs the
// first colour of each into one word, so every scheme's result is read without being stored.
quint32 schemesOnce() {
  quint32 sink = 0;
  for (quint32 seed : kSeeds)
    for (SchemeVariant v : enumValues<SchemeVariant>())
      for (Brightness b : {Brightness::light, Brightness::dark}) sink ^= color::schemeFromSeed(seed, v, b).colors[0];
  return sink;
}

// Runs the baseline script and gives the milliseconds it reports, or -1 when the install, the run
// or the reading of its output fails. Both child processes are waited for, so the call blocks.
double nodeMs(int rounds) {
  const QString dir = QStringLiteral(KALVENTO_COLOR_BASELINE_DIR);
  if (!QDir(dir + QStringLiteral("/node_modules/@material/material-color-utilities")).exists()) {
    QProcess npm;
    npm.setWorkingDirectory(dir);
    npm.start(QStringLiteral("npm"), {"ci", "--no-audit", "--no-fund"});
    // waitForFinished is also false when npm could not be started or ran past four minutes; the
    // exit code is read only once the process has ended.
    if (!npm.waitForFinished(240000) || npm.exitCode() != 0) {
      std::fprintf(stderr, "npm ci failed in %s: %s\n", qPrintable(dir), npm.readAllStandardError().constData());
      return -1;
    }
  }
  QProcess node;
  node.setWorkingDirectory(dir);
  node.start(QStringLiteral("node"), {"bench.mjs", QString::number(rounds)});
  if (!node.waitForFinished(600000) || node.exitCode() != 0) {
    std::fprintf(stderr, "node failed: %s\n", node.readAllStandardError().constData());
    return -1;
  }
  // Output that is not JSON, or has no numeric "ms", falls through to the default and gives -1,
  // the same value as a failed run.
  return QJsonDocument::fromJson(node.readAllStandardOutput()).object().value("ms").toDouble(-1);
}

// Times three trials of five rounds, keeps the fastest and divides it by node's figure for the
// same number of rounds. Gives -1 when node has no figure, which main counts as a miss.
double schemeFigures() {
  constexpr int kRounds = 5;
  schemesOnce();  // warm
  double best = 1e300;
  for (int trial = 0; trial < 3; ++trial) {
    const auto t0 = Clock::now();
    for (int i = 0; i < kRounds; ++i) schemesOnce();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  const double node = nodeMs(kRounds);
  // 5 x 16 x 9 x 2 = 1,440 schemes, so a best trial of 14.4 ms prints as 10 us each.
  const int schemes = kRounds * 16 * 9 * 2;
  std::printf("schemes: %d in %.1f ms here (%.1f us each), %.1f ms under node (%.1f us each)\n", schemes, best,
              best * 1000 / schemes, node, node * 1000 / schemes);
  if (node <= 0) return -1;
  std::printf("schemes: ours / node = %.4f (target <= 0.5)\n", best / node);
  return best / node;
}

// Fills the store, feeds it at a steady pace while timing it, then times the list copy on the
// entries left in it. Gives store time per line over copy time per line.
double logFigures() {
  constexpr int kPerSecond = 2000;
  constexpr int kSeconds = 60;
  constexpr int kBatches = 20;  // a batch every 50 ms
  cells::Container c(buildAppStateOverrides(AppState::atStart(Brightness::light, kLinuxOsMajorVersion)));
  CommonPrint::Options o;
  // An empty console sink keeps terminal output out of the time of a log call.
  o.console = [](const QString&) {};
  CommonPrint logger(o);
  // The store's share of each line: the time inside the logger's sink.
  Clock::duration inStore{};
  QPointer<cells::Container> cp(&c);
  logger.attach([&inStore, cp](const Log& entry) {
    const auto t0 = Clock::now();
    cp->notifier(state::logsProvider)->add(entry);
    inStore += Clock::now() - t0;
  });
  int told = 0;
  auto watch = c.listen(state::logsProvider, [&](const auto&, const auto&) { ++told; });
  // The texts are built beforehand so that formatting them is in neither timing.
  QStringList texts;
  for (int i = 0; i < 1000; ++i)
    texts << QStringLiteral("[TCP] 10.0.0.%1:%2 --> host-%3.example.com:443 match RuleSet(proxy) using node-%4")
                 .arg(i % 250).arg(40000 + i).arg(i % 97).arg(i % 13);
  for (int i = 0; i < 1000; ++i) logger.log(texts[i]);  // full from the start
  // Drops the time of the 1,000 filling lines; line starts at 0 after them, so the averages cover
  // the paced lines only.
  inStore = {};

  const long rssStart = bench::residentKiB();
  long rssMax = rssStart;
  Clock::duration logging{};
  int line = 0;
  const auto begin = Clock::now();
  for (int second = 0; second < kSeconds; ++second) {
    for (int batch = 0; batch < kBatches; ++batch) {
      const auto t0 = Clock::now();
      // 2,000 / 20 = 100 lines a batch, 120,000 over the whole run.
      for (int i = 0; i < kPerSecond / kBatches; ++i, ++line) logger.log(texts[line % 1000]);
      logging += Clock::now() - t0;
      QCoreApplication::processEvents();
      // Due times count from begin, not from the last wake-up, so lateness does not add up: second
      // 1, batch 0 is due at 50 x 21 = 1,050 ms. A late batch does not sleep.
      const auto due = begin + std::chrono::milliseconds(50 * (second * kBatches + batch + 1));
      std::this_thread::sleep_until(due);
    }
    rssMax = std::max(rssMax, bench::residentKiB());
    if (second % 10 == 9) std::printf("logs: after %2d s resident %ld kB\n", second + 1, bench::residentKiB());
  }
  const long rssEnd = bench::residentKiB();

  // The baseline: the store copying its 1,000 entries for each line.
  const cells::Ring<Log> seeded = c.read(state::logsProvider);
  FixedList<Log> list(1000, seeded.list());
  Clock::duration copy{};
  constexpr int kCopies = 20000;
  for (int i = 0; i < kCopies; ++i) {
    // Built before the clock starts, since the store's sink is handed a finished entry as well.
    const Log entry{LogLevel::info, texts[i % 1000], QStringLiteral("2026-12-17 07:00:00")};
    const auto t0 = Clock::now();
    FixedList<Log> next = list.copyWith();
    next.add(entry);
    list = std::move(next);
    copy += Clock::now() - t0;
  }
  const double storePer = std::chrono::duration<double, std::nano>(inStore).count() / line;
  const double logPer = std::chrono::duration<double, std::nano>(logging).count() / line;
  const double copyPer = std::chrono::duration<double, std::nano>(copy).count() / kCopies;
  std::printf("logs: %d lines in %d s, %.0f ns each in the store (%.0f ns the whole log call), watcher told %d times\n",
              line, kSeconds, storePer, logPer, told);
  std::printf("logs: copying the 1,000-line list: %.0f ns a line\n", copyPer);
  std::printf("logs: store / copy = %.4f (target <= 0.05)\n", storePer / copyPer);
  std::printf("logs: resident %ld kB at the start, at most %ld kB, %ld kB at the end\n", rssStart, rssMax, rssEnd);
  return storePer / copyPer;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  app.setApplicationName(QStringLiteral("bench_theme_logs"));
  const double schemes = schemeFigures();
  const double logs = logFigures();
  // Both figures are taken even if the first misses; the schemes > 0 test keeps a -1 from passing
  // as a low ratio.
  return schemes > 0 && schemes <= 0.5 && logs <= 0.05 ? 0 : 1;
}
