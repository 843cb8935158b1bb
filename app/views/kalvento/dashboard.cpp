/*
 * Holds the dashboard's text, colour and size rules as plain functions of their inputs, and a gate
 * that limits how often the clock is checked and the user warned. The gate's read() answers from a
 * recent result, joins a check already running or starts one itself. Readers that join are
 * suspended on the shared flight and resumed by the reader that started it. shouldWarn() builds on
 * read() and says yes at most once per gate. A flag shared with the coroutines tells them whether
 * the gate still exists after a wait.
 */
#include "views/kalvento/dashboard.h"

#include <QColor>
#include <coroutine>

#include "common/formatting.h"

namespace kalvento {

QString kalventoGreeting(int hour) {
  if (hour < 6) return QStringLiteral("夜深了");
  if (hour < 12) return QStringLiteral("上午好");
  // Hours 12 to 17 fall through to the afternoon text; 18 is the first evening hour.
  if (hour > 17) return QStringLiteral("晚上好");
  return QStringLiteral("下午好");
}

QString kalventoConnectionMethodLabel(bool systemProxy, bool tun, const QString& virtualAdapterMode) {
  if (systemProxy && tun) return QStringLiteral("系统代理 + TUN");
  if (systemProxy) return QStringLiteral("系统代理");
  if (tun) return virtualAdapterMode;
  return QStringLiteral("仅本地代理");
}

QString kalventoModeLabel(Mode mode) {
  switch (mode) {
    case Mode::global: return QStringLiteral("全局模式");
    case Mode::direct: return QStringLiteral("直连模式");
    case Mode::rule: break;
  }
  return QStringLiteral("智能模式");
}

KalventoCardTexts kalventoConnectionCardTexts(const KalventoCardInputs& in, const KalventoCardMessages& m) {
  const QString connected = QStringLiteral("已连接"), idle = QStringLiteral("未连接"),
                ready = QStringLiteral("准备连接");
  // The first match wins, so the order is the priority: a missing line hides everything else, and
  // a pending switch hides the node's failure.
  if (in.lineUnavailable) return {QStringLiteral("线路暂不可用"), in.lineTitle, QStringLiteral("完成线路同步后即可开始连接")};
  if (in.needsAttention) return {m.needsAttention, m.needsAttention, m.tunUnavailable};
  if (in.busy) return {in.connected ? connected : idle, in.connected ? connected : ready, m.pendingHint};
  // Only a negative delay marks the node as unavailable; with no delay at all the normal connected
  // text is used.
  if (in.connected && in.nodeDelay && *in.nodeDelay < 0) return {connected, connected, m.nodeUnavailable};
  if (in.connected) return {connected, connected, QStringLiteral("Tellurio正在保护当前网络连接")};
  if (in.tun) return {idle, ready, m.startTun};
  if (in.systemProxy) return {idle, ready, m.startSystemProxy};
  return {idle, ready, m.startLocalProxy};
}

double kalventoConnectionCardHeight(bool compact, double width, double textScale) {
  double h = compact ? 316 : 500;
  // A compact card 360 wide at scale 1 needs 340 but has 326, so it grows from 316 to 362. Text at
  // scale 1.25 adds another 40.
  if (340 * textScale > width - 34) h += 46;
  if (textScale > 1) h += 160 * (textScale - 1);
  return h;
}

QString kalventoTrafficRate(double bytesPerSecond) {
  const TrafficShow t = NumExt::traffic(bytesPerSecond);
  return t.value + QLatin1Char(' ') + t.unit + QStringLiteral("/s");
}

QString formatKalventoBytes(qint64 bytes) {
  constexpr double kMiB = 1048576.0, kGiB = 1073741824.0;
  const double b = static_cast<double>(bytes);
  // Units step by 1024 and only GB below 100 gets a decimal: 1.5 GiB reads "1.5 GB", 150 GiB "150
  // GB", and 500 bytes round to "0 KB".
  if (b < kMiB) return QString::number(b / 1024.0, 'f', 0) + QStringLiteral(" KB");
  if (b < kGiB) return QString::number(b / kMiB, 'f', 0) + QStringLiteral(" MB");
  const double g = b / kGiB;
  return QString::number(g, 'f', g >= 100 ? 0 : 1) + QStringLiteral(" GB");
}

QString formatKalventoDate(const std::optional<QDateTime>& time) {
  if (!time || !time->isValid()) return QStringLiteral("未提供到期时间");
  // The day is taken in local time, so it can differ from the UTC date.
  const QDate d = time->toLocalTime().date();
  return QStringLiteral("%1 年 %2 月 %3 日").arg(d.year()).arg(d.month()).arg(d.day());
}

double kalventoUsedShare(const KalventoPlan& plan) {
  // Also keeps a plan without a total from dividing by zero. Use beyond the total is capped below:
  // 120 of 100 gives 1, not 1.2.
  if (plan.totalBytes <= 0) return 0;
  return std::clamp(static_cast<double>(plan.usedBytes) / static_cast<double>(plan.totalBytes), 0.0, 1.0);
}

QString kalventoPlanStatusText(KalventoPlanStatus status) {
  switch (status) {
    case KalventoPlanStatus::active: return QStringLiteral("使用中");
    case KalventoPlanStatus::expired: return QStringLiteral("已到期");
    case KalventoPlanStatus::trafficExhausted: return QStringLiteral("流量已用完");
    case KalventoPlanStatus::none: break;
  }
  return QStringLiteral("暂无套餐");
}

QColor kalventoPlanStatusColor(KalventoPlanStatus status) {
  switch (status) {
    case KalventoPlanStatus::active: return QColor(0xFF2F9468u);
    case KalventoPlanStatus::expired:
    case KalventoPlanStatus::trafficExhausted: return QColor(0xFFC64F4Fu);
    case KalventoPlanStatus::none: break;
  }
  return QColor(0xFFB87516u);
}

// The check in flight and those waiting for it.
struct KalventoClockGate::Flight {
  // Set before the waiters run, so a reader that comes later takes the result at once and does not
  // join a list already emptied.
  bool done = false;
  std::optional<KalventoClockCheckResult> result;
  std::vector<std::function<void()>> waiters;
};

namespace {
}  // namespace

// Resumes when the flight lands.
struct KalventoClockGate::FlightAwaiter {
  std::shared_ptr<Flight> flight;
  bool await_ready() const noexcept { return flight->done; }
  // The handle is resumed straight from the loop at the end of read(), on the stack of the reader
  // that ran the check.
  void await_suspend(std::coroutine_handle<> h) { flight->waiters.push_back([h] { h.resume(); }); }
  void await_resume() const noexcept {}
};

KalventoClockGate::KalventoClockGate(Check check, Clock clock) : check_(std::move(check)), clock_(std::move(clock)) {}

// A read still waiting holds its own reference to this flag and skips the members once it is
// false.
KalventoClockGate::~KalventoClockGate() { *alive_ = false; }

QCoro::Task<std::optional<KalventoClockCheckResult>> KalventoClockGate::read() {
  if (cached_ && cached_at_) {
    const qint64 age = cached_at_->msecsTo(clock_());
    // A result serves for under ten minutes: one from 12:00:00 still counts at 12:09:59 but not at
    // 12:10:00. A negative age means the clock was set back, and that calls for a new check.
    if (age >= 0 && age < 600'000) co_return cached_;
  }
  std::shared_ptr<Flight> flight = flight_;
  if (!flight) {
    flight = std::make_shared<Flight>();
    // Published before the first wait, so a reader arriving meanwhile joins this check and does
    // not start a second.
    flight_ = flight;
    ++started_;
    const std::shared_ptr<bool> alive = alive_;
    std::optional<KalventoClockCheckResult> result;
    try {
      QCoro::Task<std::optional<KalventoClockCheckResult>> checking = check_();
      result = co_await std::move(checking);
    } catch (...) {
      result.reset();  // a failed check shows nothing
    }
    flight->done = true;
    flight->result = result;
    if (*alive) {
      // An empty result is not cached, so the next read tries again.
      if (result) {
        cached_ = result;
        cached_at_ = clock_();
      }
      // Cleared before the waiters resume, so one that reads again does not meet the finished
      // flight. No member is used after this point, as a waiter might destroy the gate.
      if (flight_ == flight) flight_.reset();
    }
    auto waiters = std::move(flight->waiters);
    for (auto& w : waiters) w();
    co_return result;
  }
  FlightAwaiter waiting{flight};
  co_await waiting;
  co_return flight->result;
}

QCoro::Task<bool> KalventoClockGate::shouldWarn() {
  const std::shared_ptr<bool> alive = alive_;
  QCoro::Task<std::optional<KalventoClockCheckResult>> reading = read();
  const std::optional<KalventoClockCheckResult> result = co_await std::move(reading);
  // alive is tested first because warned_ belongs to the gate. An accurate or missing result does
  // not use up the warning.
  if (!*alive || !result || result->status == KalventoClockStatus::accurate || warned_) co_return false;
  // Set without a wait after the test, so of two callers sharing one check only the first to
  // resume gets true.
  warned_ = true;
  co_return true;
}

}  // namespace kalvento
