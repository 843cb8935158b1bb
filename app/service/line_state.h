#pragma once

// The account's line as the screens see it: whether a configuration is in
// force, which one, the plan it runs under and what went wrong. Immutable;
// the line controller (service/line_controller.h) replaces it whole and
// holds it in kalventoLineControllerProvider.

#include <QDateTime>
#include <QString>
#include <array>
#include <optional>
#include <string_view>

#include "models/record.h"
#include "service/line_resources.h"

namespace kalvento {

enum class KalventoLineStatus {
  unknown,     // sign-in state not settled yet
  notSynced,   // no line in force
  syncing,     // a synchronisation runs; a previous configuration may be in force
  ready,       // the line is in force and current
  staleCache,  // a cached or previous configuration is in force; the warning says why
  syncFailed,  // synchronisation failed or the line is restricted
  loadFailed,  // the configuration failed validation or application
  noNodes      // the service reports no available nodes
};

template <>
struct EnumInfo<KalventoLineStatus> {
  static constexpr std::string_view kName = "KalventoLineStatus";
  static constexpr std::array kNames = {std::string_view("unknown"),    std::string_view("notSynced"),
                                        std::string_view("syncing"),    std::string_view("ready"),
                                        std::string_view("staleCache"), std::string_view("syncFailed"),
                                        std::string_view("loadFailed"), std::string_view("noNodes")};
};

struct KalventoLineState {
  KalventoLineStatus status = KalventoLineStatus::unknown;
  std::optional<KalventoPlan> plan;
  // The configuration in force: all present exactly when one is.
  std::optional<QString> revision;
  std::optional<int> nodeCount;
  std::optional<QDateTime> generatedAt;  // UTC, by the server
  std::optional<QDateTime> lastUpdated;  // UTC, when it was downloaded and cached
  // A non-fatal problem while the line stays usable.
  std::optional<QString> warningCode;
  std::optional<QString> warningMessage;
  // The error of a failed or restricted line.
  std::optional<QString> code;
  std::optional<QString> message;

  // Ready or staleCache, or syncing over a configuration still in force.
  bool hasConfiguration() const {
    return status == KalventoLineStatus::ready || status == KalventoLineStatus::staleCache ||
           (status == KalventoLineStatus::syncing && revision.has_value());
  }
  // Whether the official line may be started. requirePlanCheck (the start
  // action passes it while the account is offline) and a staleCache line
  // also need an active plan that has not expired by now.
  bool canConnect(bool requirePlanCheck = false, const QDateTime& now = QDateTime::currentDateTimeUtc()) const {
    if (!hasConfiguration()) return false;
    if (!requirePlanCheck && status != KalventoLineStatus::staleCache) return true;
    return plan && plan->status == KalventoPlanStatus::active && (!plan->expiresAt || *plan->expiresAt > now);
  }
  bool operator==(const KalventoLineState&) const = default;
};

}  // namespace kalvento
