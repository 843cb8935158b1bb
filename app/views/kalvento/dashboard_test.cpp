/*
 * Checks the dashboard's text, number, clock and chart helpers by comparing them with fixed
 * expected values. The card, height and byte cases sit on the edges where one rule gives way to
 * the next. The clock tests drive a gate through a fixture with a hand-set time and a check that
 * stays suspended until the test answers it, so waiting, caching and expiry run without real time
 * passing. The painter tests read the computed points and path instead of drawing.
 */
#include "views/kalvento/dashboard.h"

#include <gtest/gtest.h>

#include "core/completer.h"
#include "testing/app_test_util.h"
#include "views/kalvento/traffic_painter.h"

namespace kalvento {
namespace {
using testing::Await;

// Cases come in pairs, the first and last hour of a band: 0 to 5, 6 to 11, 12 to 17 and 18 to 23.
// A boundary moved by one hour fails one of them, and the streamed hour says which.
TEST(Dashboard, GreetingByHour) {
  const std::pair<int, const char*> cases[] = {{0, "夜深了"},  {5, "夜深了"},  {6, "上午好"}, {11, "上午好"},
                                               {12, "下午好"}, {17, "下午好"}, {18, "晚上好"}, {23, "晚上好"}};
  for (const auto& [hour, text] : cases) EXPECT_EQ(kalventoGreeting(hour), QString::fromUtf8(text)) << hour;
}

// Several flags are set at once on purpose, so each expectation shows which state outranks the
// others. Reordering the rows of the tested function changes these results even though the single
// texts stay the same.
TEST(Dashboard, CardTextsFirstMatchingRowWins) {
  const KalventoCardMessages m{"attention", "tun", "pending", "node", "startTun", "startProxy", "startLocal"};
  auto texts = [&](KalventoCardInputs in) { return kalventoConnectionCardTexts(in, m); };
  using T = KalventoCardTexts;
  // An unavailable line beats both attention and busy, and its own title becomes the second text.
  EXPECT_EQ(texts({.lineUnavailable = true, .lineTitle = "套餐已到期", .needsAttention = true, .busy = true}),
            (T{"线路暂不可用", "套餐已到期", "完成线路同步后即可开始连接"}));
  EXPECT_EQ(texts({.needsAttention = true, .busy = true}), (T{"attention", "attention", "tun"}));
  EXPECT_EQ(texts({.busy = true}), (T{"未连接", "准备连接", "pending"}));
  // Busy decides the message but not the title: a connected card keeps its connected texts and
  // shows "pending", even with a delay of -1. Without busy, that same -1 selects the "node"
  // message, while 0 does not count as a failure.
  EXPECT_EQ(texts({.busy = true, .connected = true, .nodeDelay = -1}), (T{"已连接", "已连接", "pending"}));
  EXPECT_EQ(texts({.connected = true, .nodeDelay = -1}), (T{"已连接", "已连接", "node"}));
  EXPECT_EQ(texts({.connected = true, .nodeDelay = 0}), (T{"已连接", "已连接", "Tellurio正在保护当前网络连接"}));
  EXPECT_EQ(texts({.tun = true, .systemProxy = true}), (T{"未连接", "准备连接", "startTun"}));
  EXPECT_EQ(texts({.systemProxy = true}), (T{"未连接", "准备连接", "startProxy"}));
  EXPECT_EQ(texts({}), (T{"未连接", "准备连接", "startLocal"}));
  EXPECT_EQ(kalventoConnectionMethodLabel(true, true, "VA"), "系统代理 + TUN");
  // With just the second flag set, the label passed in comes back unchanged; with both set, a
  // fixed combined text replaces it.
  EXPECT_EQ(kalventoConnectionMethodLabel(false, true, "VA"), "VA");
  EXPECT_EQ(kalventoConnectionMethodLabel(false, false, "VA"), "仅本地代理");
  EXPECT_EQ(kalventoModeLabel(Mode::direct), "直连模式");
}

TEST(Dashboard, CardHeightAndFigures) {
  EXPECT_EQ(kalventoConnectionCardHeight(false, 600, 1), 500);
  // One unit of width decides the compact height: 374 gives 316, while 373 steps up to 362.
  EXPECT_EQ(kalventoConnectionCardHeight(true, 374, 1), 316);
  EXPECT_EQ(kalventoConnectionCardHeight(true, 373, 1), 362);
  EXPECT_DOUBLE_EQ(kalventoConnectionCardHeight(false, 1000, 1.5), 500 + 80);
  EXPECT_EQ(kalventoTrafficRate(0), "0 B/s");
  EXPECT_EQ(kalventoTrafficRate(1536), "1.5 KB/s");
  EXPECT_EQ(formatKalventoBytes(0), "0 KB");
  // The unit is picked before rounding: 1048575 bytes is one short of a megabyte, so it stays in
  // KB and 1023.999 rounds to 1024.
  EXPECT_EQ(formatKalventoBytes(1048575), "1024 KB");
  EXPECT_EQ(formatKalventoBytes(1048576), "1 MB");
  EXPECT_EQ(formatKalventoBytes(1610612736), "1.5 GB");
  // The cast comes before the shift because 100 << 30 does not fit in a 32-bit int.
  EXPECT_EQ(formatKalventoBytes(qint64(100) << 30), "100 GB");
  EXPECT_EQ(formatKalventoDate(std::nullopt), "未提供到期时间");
  EXPECT_EQ(formatKalventoDate(QDateTime(QDate(2026, 3, 8), QTime(12, 0))), "2026 年 3 月 8 日");
  KalventoPlan p;
  p.usedBytes = 5;
  EXPECT_EQ(kalventoUsedShare(p), 0);  // no total: an empty bar
  p.totalBytes = 4;
  // 5 used of 4 would be 1.25; the share is capped at 1 so the bar cannot overflow.
  EXPECT_EQ(kalventoUsedShare(p), 1);
}

// Stands in for time and for the clock check. The gate's check counts itself, leaves a completer
// in pending and suspends on it, so answer() must follow a read that really started a check;
// otherwise there is no completer to take.
struct ClockFixture : ::testing::Test {
  QDateTime now = QDateTime(QDate(2026, 3, 8), QTime(10, 0));
  int checks = 0;
  std::optional<Completer<std::optional<KalventoClockCheckResult>>> pending;
  KalventoClockGate gate{[this]() -> QCoro::Task<std::optional<KalventoClockCheckResult>> {
                           ++checks;
                           Completer<std::optional<KalventoClockCheckResult>> c;
                           pending = c;
                           co_return co_await c;
                         },
                         [this] { return now; }};
  void answer(std::optional<KalventoClockStatus> s) {
    auto c = *pending;
    // Emptied before completing, because complete() can resume waiting coroutines, and a check
    // started from there would otherwise have its new completer wiped.
    pending.reset();
    std::optional<KalventoClockCheckResult> r;
    if (s) r = KalventoClockCheckResult{*s};
    c.complete(r);
  }
};

TEST_F(ClockFixture, OneCheckInFlightAndTenMinutesOfCache) {
  QCoro::Task<std::optional<KalventoClockCheckResult>> first = gate.read();
  // A second read while the first is unanswered joins it: the count stays 1 and one answer
  // finishes both tasks.
  QCoro::Task<std::optional<KalventoClockCheckResult>> second = gate.read();
  EXPECT_EQ(checks, 1);
  answer(KalventoClockStatus::warning);
  EXPECT_EQ(Await(std::move(first))->status, KalventoClockStatus::warning);
  EXPECT_EQ(Await(std::move(second))->status, KalventoClockStatus::warning);
  now = now.addSecs(5 * 60);
  EXPECT_TRUE(Await(gate.read()).has_value());
  EXPECT_EQ(checks, 1);
  now = now.addSecs(6 * 60);  // 11 minutes after the answer
  QCoro::Task<std::optional<KalventoClockCheckResult>> third = gate.read();
  EXPECT_EQ(checks, 2);
  answer(KalventoClockStatus::accurate);
  EXPECT_EQ(Await(std::move(third))->status, KalventoClockStatus::accurate);
  // A cache time in the future is stale.
  now = now.addSecs(-3600);
  // The last answer was cached at 10:11 and the clock now says 9:11. An age of minus 60 minutes is
  // below the ten-minute limit, so the gate has to reject it explicitly.
  QCoro::Task<std::optional<KalventoClockCheckResult>> fourth = gate.read();
  EXPECT_EQ(checks, 3);
  answer(std::nullopt);
  EXPECT_FALSE(Await(std::move(fourth)).has_value());
  // An empty answer is not kept.
  QCoro::Task<std::optional<KalventoClockCheckResult>> fifth = gate.read();
  EXPECT_EQ(checks, 4);
  answer(KalventoClockStatus::accurate);
  Await(std::move(fifth));
}

TEST_F(ClockFixture, WarnsOnceInTheGatesLife) {
  QCoro::Task<bool> first = gate.shouldWarn();
  answer(KalventoClockStatus::critical);
  EXPECT_TRUE(Await(std::move(first)));
  // No answer is supplied here: the critical result is still cached, and the earlier warning makes
  // this one false.
  EXPECT_FALSE(Await(gate.shouldWarn()));
  now = now.addSecs(3600);
  QCoro::Task<bool> later = gate.shouldWarn();
  // An hour later the cache has expired, so shouldWarn() runs a new check although it has already
  // warned; that is why an answer is needed.
  answer(KalventoClockStatus::warning);
  EXPECT_FALSE(Await(std::move(later)));
  EXPECT_TRUE(gate.warned());
}

// Makes a new shared list on each call, so two calls with equal samples still differ as pointers,
// which the repaint test relies on.
std::shared_ptr<const QList<Traffic>> list(QList<Traffic> t) { return std::make_shared<const QList<Traffic>>(std::move(t)); }

TEST(TrafficPainter, NoSampleDrawsTwoFlatLinesAboveTheBottom) {
  const KalventoTrafficPainter p(list({}), QColor(Qt::gray));
  for (bool down : {true, false}) {
    const QList<QPointF> pts = p.points(QSizeF(200, 60), down);
    ASSERT_EQ(pts.size(), 2);
    EXPECT_EQ(pts[0], QPointF(0, 58));
    EXPECT_EQ(pts[1], QPointF(200, 58));
  }
}

TEST(TrafficPainter, OneSampleRisesFromTheLeftEdgeToTheRight) {
  const KalventoTrafficPainter p(list({{50, 100}}), QColor(Qt::gray));
  const QList<QPointF> down = p.points(QSizeF(200, 60), true);
  ASSERT_EQ(down.size(), 2);
  EXPECT_EQ(down[0], QPointF(0, 58));
  EXPECT_EQ(down[1], QPointF(200, 2));  // the peak, 2 below the top
  // Both directions share one scale. The peak is 100 and the usable height is 60 - 2 - 2 = 56, so
  // a value of 50 rises 28 above the baseline at 58.
  EXPECT_EQ(p.points(QSizeF(200, 60), false)[1], QPointF(200, 58 - 28));
  // Control points at the horizontal midpoint, at each end's height.
  const QPainterPath c = p.curve(QSizeF(200, 60), true);
  // A move plus one cubic curve makes four path elements: start, two control points and end.
  ASSERT_EQ(c.elementCount(), 4);
  EXPECT_EQ(QPointF(c.elementAt(1)), QPointF(100, 58));
  EXPECT_EQ(QPointF(c.elementAt(2)), QPointF(100, 2));
}

TEST(TrafficPainter, PeakHeldAtOneForTinyValues) {
  const KalventoTrafficPainter p(list({{0, 1}, {1, 0}, {0, 0}}), QColor(Qt::gray));
  EXPECT_EQ(p.peak(), 1.0);
  const QList<QPointF> down = p.points(QSizeF(100, 40), true);
  EXPECT_EQ(down[0], QPointF(0, 2));
  // Three samples across 100 are 50 apart, and a zero lies on the baseline, 40 - 2 = 38.
  EXPECT_EQ(down[1], QPointF(50, 38));
}

TEST(TrafficPainter, AnEqualNewListRepaintsAndSoDoesTheGrid) {
  const auto samples = list({{1, 2}});
  const KalventoTrafficPainter old(samples, QColor(Qt::gray));
  EXPECT_FALSE(KalventoTrafficPainter(samples, QColor(Qt::gray)).shouldRepaint(old));
  // The samples are compared by pointer, not by content, so a new list repaints even when its
  // values are equal.
  EXPECT_TRUE(KalventoTrafficPainter(list({{1, 2}}), QColor(Qt::gray)).shouldRepaint(old));
  EXPECT_TRUE(KalventoTrafficPainter(samples, QColor(Qt::red)).shouldRepaint(old));
}

}  // namespace
}  // namespace kalvento
