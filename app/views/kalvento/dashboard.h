#pragma once

// The dashboard's texts and rules: the greeting, the connection card's rows,
// the method and mode labels, the card heights, the plan card's figures and
// the server-clock check of a connection card.

#include <QDateTime>
#include <QString>
#include <QCoroTask>
#include <functional>
#include <memory>
#include <optional>

#include "models/enums.h"
#include "service/line_resources.h"
#include "service/server_clock.h"

namespace kalvento {

// "夜深了" before 6, "上午好" before 12, "晚上好" from 18, else "下午好".
QString kalventoGreeting(int hour);

QString kalventoConnectionMethodLabel(bool systemProxy, bool tun, const QString& virtualAdapterMode);
QString kalventoModeLabel(Mode mode);

// What decides the connection card's three texts; the first matching row
// of the card's table wins.
struct KalventoCardInputs {
  bool lineUnavailable = false;
  QString lineTitle{};  // the line presentation's title
  bool needsAttention = false;
  bool busy = false;
  bool connected = false;
  std::optional<int> nodeDelay{};
  bool tun = false;
  bool systemProxy = false;
};
struct KalventoCardTexts {
  QString status;
  QString title;
  QString description;
  bool operator==(const KalventoCardTexts&) const = default;
};
// The catalogue's texts the table shows.
struct KalventoCardMessages {
  QString needsAttention;     // connectionNeedsAttention
  QString tunUnavailable;     // connectionTunUnavailable
  QString pendingHint;        // connectionPendingHint, with the platform's words
  QString nodeUnavailable;    // connectionNodeUnavailable
  QString startTun;           // kalventoStartTunHint
  QString startSystemProxy;   // kalventoStartSystemProxyHint
  QString startLocalProxy;    // kalventoStartLocalProxyHint
};
KalventoCardTexts kalventoConnectionCardTexts(const KalventoCardInputs& in, const KalventoCardMessages& m);

// The account line profile's id.
inline constexpr qint64 kKalventoLineProfileId = -2026081401;

// 316 compact or 500, +46 when 340·s exceeds the width less 34, +160·(s−1) above 1.
double kalventoConnectionCardHeight(bool compact, double width, double textScale);
// "1.5 KB/s".
QString kalventoTrafficRate(double bytesPerSecond);

// "1 KB" below a MiB, "12 MB" below a GiB, "1.5 GB" (no decimals from 100).
QString formatKalventoBytes(qint64 bytes);
// "未提供到期时间" or "2026 年 3 月 8 日" in local time.
QString formatKalventoDate(const std::optional<QDateTime>& time);
// The plan's used share, 0..1.
double kalventoUsedShare(const KalventoPlan& plan);
QString kalventoPlanStatusText(KalventoPlanStatus status);
QColor kalventoPlanStatusColor(KalventoPlanStatus status);

// The connection card's server-clock check: a result is kept 10 minutes
// (a cache time in the future is stale), concurrent callers share the one
// check in flight, an empty answer is not kept, and the warning is asked
// for at most once in the card's life.
class KalventoClockGate {
 public:
  using Check = std::function<QCoro::Task<std::optional<KalventoClockCheckResult>>()>;
  using Clock = std::function<QDateTime()>;
  KalventoClockGate(Check check, Clock clock = &QDateTime::currentDateTime);
  ~KalventoClockGate();

  QCoro::Task<std::optional<KalventoClockCheckResult>> read();
  // Reads; true when the warning should be shown now (marks it shown).
  QCoro::Task<bool> shouldWarn();
  bool warned() const { return warned_; }
  int checksStarted() const { return started_; }

 private:
  struct Flight;
  struct FlightAwaiter;
  Check check_;
  Clock clock_;
  std::optional<KalventoClockCheckResult> cached_;
  std::optional<QDateTime> cached_at_;
  std::shared_ptr<Flight> flight_;
  bool warned_ = false;
  int started_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kalvento
