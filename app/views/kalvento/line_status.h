#pragma once

// What the user is told about the account's line and the problems with a
// known way out: the line's headline and tone, the recovery issue an error
// code stands for, each issue's page texts, and the buttons the line
// recovery offers. Pure functions; the screens' models read them.

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <optional>

#include <array>
#include <string_view>

#include "models/record.h"
#include "service/line_state.h"
#include "views/kalvento/service_context.h"

namespace kalvento {

enum class KalventoLineTone { neutral, primary, success, warning, error };
template <>
struct EnumInfo<KalventoLineTone> {
  static constexpr std::string_view kName = "KalventoLineTone";
  static constexpr std::array kNames = {std::string_view("neutral"), std::string_view("primary"),
                                        std::string_view("success"), std::string_view("warning"),
                                        std::string_view("error")};
};

struct KalventoLinePresentation {
  QString title;
  QString description;
  KalventoLineTone tone = KalventoLineTone::neutral;
  bool operator==(const KalventoLinePresentation&) const = default;
};

KalventoLinePresentation presentKalventoLine(const KalventoLineState& state,
                                             const QDateTime& now = QDateTime::currentDateTimeUtc());
QString formatKalventoLastUpdated(const std::optional<QDateTime>& time,
                                  const QDateTime& now = QDateTime::currentDateTimeUtc());
// The tone's accent colour (0xAARRGGBB); neutral takes the muted token given.
quint32 kalventoLineToneAccent(KalventoLineTone tone, quint32 muted);

enum class KalventoRecoveryIssue {
  systemProxyFailed,
  permissionDenied,
  portInUse,
  coreUnavailable,
  lineSyncFailed,
  noAvailableNodes,
  planExpired,
  trafficExhausted,
  accountDisabled,
  helperServiceDamaged,
  proxyRestoreFailed,
  diskSpaceInsufficient,
  updateIntegrityFailed,
};
template <>
struct EnumInfo<KalventoRecoveryIssue> {
  static constexpr std::string_view kName = "KalventoRecoveryIssue";
  static constexpr std::array kNames = {std::string_view("systemProxyFailed"),
                                        std::string_view("permissionDenied"),
                                        std::string_view("portInUse"),
                                        std::string_view("coreUnavailable"),
                                        std::string_view("lineSyncFailed"),
                                        std::string_view("noAvailableNodes"),
                                        std::string_view("planExpired"),
                                        std::string_view("trafficExhausted"),
                                        std::string_view("accountDisabled"),
                                        std::string_view("helperServiceDamaged"),
                                        std::string_view("proxyRestoreFailed"),
                                        std::string_view("diskSpaceInsufficient"),
                                        std::string_view("updateIntegrityFailed")};
};

// Trimmed and upper-cased before the lookup; none for a code without an issue.
std::optional<KalventoRecoveryIssue> kalventoRecoveryIssueForCode(const std::optional<QString>& code);
// The issue of the state's code (never its warning code), else of its status.
std::optional<KalventoRecoveryIssue> lineRecoveryIssue(const KalventoLineState& state);

enum class KalventoRecoveryTone { warning, error };

struct KalventoRecoveryPresentation {
  QString group;
  QString title;
  QString description;
  QString icon;  // icon font ligature
  KalventoRecoveryTone tone = KalventoRecoveryTone::error;
  QStringList steps;  // always three
};
// The texts name the platform the app runs on.
KalventoRecoveryPresentation kalventoRecoveryPresentation(KalventoRecoveryIssue issue, const PlatformInfo& platform);

// The buttons of the line recovery: what each one does.
enum class KalventoLineRecoveryAction { purchase, recharge, support, sync };
template <>
struct EnumInfo<KalventoLineRecoveryAction> {
  static constexpr std::string_view kName = "KalventoLineRecoveryAction";
  static constexpr std::array kNames = {std::string_view("purchase"), std::string_view("recharge"),
                                        std::string_view("support"), std::string_view("sync")};
};
struct KalventoLineRecoveryButtons {
  QString primaryLabel;
  KalventoLineRecoveryAction primary = KalventoLineRecoveryAction::sync;
  std::optional<QString> secondaryLabel;
  std::optional<KalventoLineRecoveryAction> secondary;
};
KalventoLineRecoveryButtons kalventoLineRecoveryButtons(KalventoRecoveryIssue issue);

// The online support address when it is usable: https with a host.
std::optional<QUrl> kalventoSupportAddress(const QString& configured);

}  // namespace kalvento
