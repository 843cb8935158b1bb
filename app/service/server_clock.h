#pragma once

// Compares the local clock with the service's, read from the Date header of
// an open API answer, and grades the difference. A check never fails: no
// answer gives no result.

#include <QDateTime>
#include <QCoroTask>
#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

#include "models/record.h"

namespace kalvento {

enum class KalventoClockStatus { accurate, warning, critical };

template <>
struct EnumInfo<KalventoClockStatus> {
  static constexpr std::string_view kName = "KalventoClockStatus";
  static constexpr std::array kNames = {std::string_view("accurate"), std::string_view("warning"),
                                        std::string_view("critical")};
};

struct KalventoClockCheckResult {
  KalventoClockStatus status = KalventoClockStatus::accurate;
  bool operator==(const KalventoClockCheckResult&) const = default;
};

// At most 10 s apart: accurate; at most 120 s: warning; more: critical. The
// sign does not matter.
KalventoClockStatus gradeClockSkew(std::chrono::milliseconds skew);

class KalventoServerClock {
 public:
  using ServerTime = std::function<QCoro::Task<std::optional<QDateTime>>()>;
  using LocalClock = std::function<QDateTime()>;

  explicit KalventoServerClock(ServerTime serverTime, LocalClock localClock = &QDateTime::currentDateTimeUtc)
      : serverTime_(std::move(serverTime)), localClock_(std::move(localClock)) {}

  QCoro::Task<std::optional<KalventoClockCheckResult>> check();

 private:
  ServerTime serverTime_;
  LocalClock localClock_;
};

}  // namespace kalvento
