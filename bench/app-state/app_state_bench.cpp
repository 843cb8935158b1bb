// Two figures of the state layer, each a ratio against a baseline in the same run:
//  1. 60 x 1,000 request events appended to the 1,000-entry requests cell (a
//     listener watching) against copying the bounded list per append, as a
//     list without persistence must; and the resident memory per 1,000 events.
//  2. One write seen by 1,000 QML bindings through 1,000 adapters against a
//     plain Qt property change signalled to 1,000 bindings.

#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/stats.h"
#include "common/timing.h"
#include "state/app_state.h"
#include "state/cell_adapter.h"

using namespace kalvento;
using Clock = std::chrono::steady_clock;

namespace {


// The index makes the id unique within the 1,000 events, while hosts repeat every 97: request(97)
// has id conn-97 but host-0.example.com again.
TrackerInfo request(int i) {
  TrackerInfo t;
  t.id = QStringLiteral("conn-%1").arg(i);
  t.upload = i;
  t.download = 2 * i;
  t.start = QDateTime::currentDateTimeUtc();
  t.metadata.network = QStringLiteral("tcp");
  t.metadata.host = QStringLiteral("host-%1.example.com").arg(i % 97);
  t.chains = {QStringLiteral("DIRECT")};
  t.rule = QStringLiteral("MATCH");
  return t;
}

// Returns the cost of one append to the cell divided by the cost of one append by copying, so
// below 1 means the cell is cheaper; main compares it with 0.05.
double appendFigures() {
  cells::Container c(buildAppStateOverrides(AppState::atStart(Brightness::light, 14)));
  // Counting starts before the fill, so the number printed at the end is not limited to the timed
  // appends.
  int told = 0;
  auto watch = c.listen(state::requestsProvider, [&](const auto&, const auto&) { ++told; });
  auto requests = c.notifier(state::requestsProvider);
  std::vector<TrackerInfo> events;
  for (int i = 0; i < 1000; ++i) events.push_back(request(i));
  // Fill first: the measured appends all run on a full list.
  for (const auto& e : events) requests->add(e);

  // Read after the fill, so later growth comes from appends to a full list and not from filling
  // it.
  const long rssStart = bench::residentKiB();
  long rssMax = rssStart;
  Clock::duration ours{};
  // A "second" is one batch of 1,000 events run without waiting. 60 batches give the 60,000 that
  // the average below divides by, so the two must change together.
  for (int second = 0; second < 60; ++second) {
    const auto t0 = Clock::now();
    for (const auto& e : events) requests->add(e);
    ours += Clock::now() - t0;
    // Sampled once per batch, outside the timed span; a peak within a batch is not seen.
    rssMax = std::max(rssMax, bench::residentKiB());
    if (second % 10 == 9) std::printf("requests: after %2d s of events resident %ld kB\n", second + 1, bench::residentKiB());
  }
  const long rssEnd = bench::residentKiB();

  // The baseline: copy the 1,000 entries, append, drop the oldest.
  FixedList<TrackerInfo> list(1000, QList<TrackerInfo>(events.begin(), events.end()));
  Clock::duration copy{};
  // Ten batches are enough, since only the average per append is compared; they give the divisor
  // of 10,000.
  for (int second = 0; second < 10; ++second) {
    const auto t0 = Clock::now();
    for (const auto& e : events) {
      FixedList<TrackerInfo> next = list.copyWith();
      next.add(e);
      list = std::move(next);
    }
    copy += Clock::now() - t0;
  }
  const double oursPer = std::chrono::duration<double, std::nano>(ours).count() / 60000.0;
  const double copyPer = std::chrono::duration<double, std::nano>(copy).count() / 10000.0;
  std::printf("requests: %d appends, %.0f ns each (listener told %d times); copying the list: %.0f ns each\n", 60000,
              oursPer, told, copyPer);
  std::printf("requests: append / copy = %.4f (target <= 0.05)\n", oursPer / copyPer);
  std::printf("requests: resident %ld kB after the fill, at most %ld kB, %ld kB at the end\n", rssStart, rssMax,
              rssEnd);
  return oursPer / copyPer;
}

// A plain property, the baseline of the bindings.
class Plain : public QObject {
  Q_OBJECT
  Q_PROPERTY(int value READ value NOTIFY valueChanged)
 public:
  int value() const { return v_; }
  // Signals on every call, without comparing the old value. The bindings run inside the emit, as
  // everything is on one thread, so a caller's timing includes them.
  void set(int v) {
    v_ = v;
    emit valueChanged();
  }
 signals:
  void valueChanged();

 private:
  int v_ = 0;
};

class Count : public cells::Notifier<int> {
 public:
  int build(cells::Ref&) override { return 0; }
};
const cells::NotifierCell<Count> countCell("countProvider");

// Returns adapter time over plain property time, or -1 if the QML fails to load or a binding shows
// a wrong value.
double bindingFigures() {
  constexpr int kBindings = 1000;
  constexpr int kWrites = 100;
  constexpr int kRounds = 7;
  QQmlEngine engine;
  QQmlComponent component(&engine);
  component.setData("import QtQuick\nItem { property int v: src.value }", QUrl());
  if (!component.isReady()) {
    std::fprintf(stderr, "%s\n", qPrintable(component.errorString()));
    return -1;
  }
  // makeSource runs once per item: the plain side hands out the same object each time, the cell
  // side a new adapter. Each item needs its own context so that the one name src can stand for a
  // different object.
  auto bind = [&](auto makeSource) {
    std::vector<std::unique_ptr<QObject>> items;
    for (int i = 0; i < kBindings; ++i) {
      auto* ctx = new QQmlContext(engine.rootContext());
      ctx->setContextProperty(QStringLiteral("src"), makeSource());
      QObject* item = component.create(ctx);
      // Ties the context's lifetime to its item, so deleting the item frees both.
      ctx->setParent(item);
      items.emplace_back(item);
    }
    return items;
  };
  // Called straight after the writes with no event loop in between, so it holds only if updates
  // arrive synchronously.
  auto follows = [](const std::vector<std::unique_ptr<QObject>>& items, int want) {
    return std::all_of(items.begin(), items.end(), [&](const auto& i) { return i->property("v").toInt() == want; });
  };

  // Order of declaration matters here: locals are destroyed in reverse, so the items go before the
  // plain object, adapters and container that their bindings read from.
  Plain plain;
  auto plainItems = bind([&] { return static_cast<QObject*>(&plain); });
  cells::Container c;
  auto count = c.notifier(countCell);
  std::vector<std::unique_ptr<cells::CellAdapter>> adapters;
  auto cellItems = bind([&] {
    // The vector owns the adapters, as setting a context property does not take ownership.
    adapters.emplace_back(cells::CellAdapter::make(c, countCell));
    return static_cast<QObject*>(adapters.back().get());
  });

  // Shared by both sides and never reset, so no write repeats a value: the first round writes 1 to
  // 100, the next 101 to 200.
  int next = 0;
  auto round = [&](auto write) {
    const auto t0 = Clock::now();
    for (int w = 0; w < kWrites; ++w) write(++next);
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / kWrites;
  };
  bool ok = true;
  const auto [baseline, ours] = bench::bestInTurn(
      kRounds,
      [&] {
        const double t = round([&](int w) { plain.set(w); });
        // Checked after the time is taken, so reading back 1,000 items is not measured; one
        // failure keeps ok false for good.
        ok = ok && follows(plainItems, next);
        return t;
      },
      [&] {
        const double t = round([&](int w) { count->setState(w); });
        ok = ok && follows(cellItems, next);
        return t;
      });
  if (!ok) std::fprintf(stderr, "bindings did not follow\n");
  std::printf("bindings: one write to %d bindings: plain property %.0f us, through adapters %.0f us\n", kBindings,
              baseline, ours);
  std::printf("bindings: adapters / plain = %.2f (target <= 2)\n", ours / baseline);
  return ok ? ours / baseline : -1;
}

}  // namespace

int main(int argc, char** argv) {
  // Must come before the application object, which picks its platform plugin when constructed. A
  // platform already set is kept.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  const double append = appendFigures();
  const double bindings = bindingFigures();
  // The test for above 0 rejects the -1 of a failed run, which would otherwise pass as under 2.
  const bool ok = append <= 0.05 && bindings > 0 && bindings <= 2.0;
  std::printf("%s\n", ok ? "within targets" : "OUTSIDE targets");
  return ok ? 0 : 1;
}

#include "app_state_bench.moc"
