/*
 * Holds the line texts, the code lookup, the recovery guidance, the buttons and the support
 * address check to literal expected values. States come from a small helper and ages are counted
 * from one fixed instant, so no result depends on the clock. The table-driven tests stream part of
 * the case into the failure message, since a failure inside a loop does not otherwise show its
 * row. The line texts are compared in full, so rewording one means changing it here as well.
 */
#include "views/kalvento/line_status.h"

#include <gtest/gtest.h>

#include <set>

namespace kalvento {
namespace {

using S = KalventoLineStatus;
using I = KalventoRecoveryIssue;
using T = KalventoLineTone;

// Code and message are unset by default, so a bare Line(status) exercises the fallback texts. The
// code comes before the message; both are optional strings, and swapping them would compile.
KalventoLineState Line(S status, std::optional<QString> code = {}, std::optional<QString> message = {}) {
  KalventoLineState s;
  s.status = status;
  s.code = std::move(code);
  s.message = std::move(message);
  return s;
}

// Passed as "now" in place of the functions' default, the current time.
const QDateTime kNow = QDateTime::fromString("2026-03-07T12:00:00Z", Qt::ISODate);

// Each of the eight statuses appears at least once. Some repeat to show what the revision, the
// message, the warning message and the code change.
TEST(LinePresentation, EachStatusHasItsHeadlineAndTone) {
  struct Case {
    KalventoLineState state;
    const char* title;
    const char* description;
    T tone;
  };
  KalventoLineState syncingOver = Line(S::syncing);
  // Only the presence of a revision is read, so the value itself does not matter.
  syncingOver.revision = "r7";
  KalventoLineState ready = Line(S::ready);
  // 300 s are 300000 / 60000 = 5 whole minutes, hence the "5 分钟前更新" in the table.
  ready.lastUpdated = kNow.addSecs(-5 * 60);
  KalventoLineState staleWarned = Line(S::staleCache);
  // The message stays unset here, so the warning message has to take the place of the fallback
  // text.
  staleWarned.warningMessage = "上次同步超时";
  // The lower-case "traffic_exhausted" row fixes that headlines match codes exactly. The
  // PLAN_EXPIRED row sets both code and message, showing that one picks the headline and the other
  // the description.
  const Case cases[] = {
      {Line(S::unknown), "正在准备线路", "正在读取登录与线路状态", T::neutral},
      {Line(S::notSynced), "等待线路同步", "登录后会自动同步，也可以手动重试", T::neutral},
      {Line(S::syncing), "正在同步线路", "请稍候，完成后即可连接", T::primary},
      {syncingOver, "正在同步线路", "正在获取更新，当前线路可继续使用", T::primary},
      {ready, "线路已同步", "5 分钟前更新", T::success},
      {Line(S::staleCache), "正在使用上次可用线路", "线路更新暂时失败，可以继续连接或稍后重试", T::warning},
      {staleWarned, "正在使用上次可用线路", "上次同步超时", T::warning},
      {Line(S::syncFailed), "线路同步失败", "请重试；仍无法同步时请联系在线客服", T::error},
      {Line(S::syncFailed, "PLAN_EXPIRED", "套餐已于昨日到期"), "套餐已到期", "套餐已于昨日到期", T::error},
      {Line(S::syncFailed, "TRAFFIC_EXHAUSTED"), "套餐流量已用完", "请重试；仍无法同步时请联系在线客服", T::error},
      {Line(S::syncFailed, "traffic_exhausted"), "线路同步失败", "请重试；仍无法同步时请联系在线客服", T::error},
      {Line(S::syncFailed, "NO_ACTIVE_PLAN"), "当前没有有效套餐", "请重试；仍无法同步时请联系在线客服", T::error},
      {Line(S::syncFailed, "ACCOUNT_SUSPENDED"), "账户已停用", "请重试；仍无法同步时请联系在线客服", T::error},
      {Line(S::loadFailed), "线路配置无法加载", "已保留原配置，请重新同步或联系在线客服", T::error},
      {Line(S::noNodes), "暂无可用节点", "请重新同步；仍无节点时请联系在线客服", T::error},
      {Line(S::noNodes, "NO_AVAILABLE_NODES", "节点维护中"), "暂无可用节点", "节点维护中", T::error},
  };
  for (const Case& c : cases) {
    const KalventoLinePresentation p = presentKalventoLine(c.state, kNow);
    EXPECT_EQ(p.title, QString::fromUtf8(c.title)) << c.title;
    EXPECT_EQ(p.description, QString::fromUtf8(c.description)) << c.title;
    EXPECT_EQ(p.tone, c.tone) << c.title;
  }
}

TEST(LinePresentation, LastUpdatedCountsWholeMinutesHoursAndDays) {
  // Rows sit on both sides of the unit changes: 59 s and 60 s, then 86399 s (1439 minutes, so 23
  // hours) and 86400 s (1 day). Three days and 5 s are 72 whole hours, so 3 days. The row an hour
  // ahead of kNow covers negative ages.
  const std::pair<std::optional<QDateTime>, const char*> cases[] = {
      {std::nullopt, "刚刚更新"},
      {kNow.addSecs(-59), "刚刚更新"},
      {kNow.addSecs(-60), "1 分钟前更新"},
      {kNow.addSecs(-59 * 60 - 59), "59 分钟前更新"},
      {kNow.addSecs(-90 * 60), "1 小时前更新"},
      {kNow.addSecs(-(23 * 3600 + 3599)), "23 小时前更新"},
      {kNow.addSecs(-24 * 3600), "1 天前更新"},
      {kNow.addDays(-3).addSecs(-5), "3 天前更新"},
      {kNow.addSecs(3600), "刚刚更新"},
      // Another zone's clock reading of the same instant.
      {kNow.addSecs(-2 * 3600).toOffsetFromUtc(8 * 3600), "2 小时前更新"},
  };
  for (const auto& [time, expected] : cases)
    EXPECT_EQ(formatKalventoLastUpdated(time, kNow), QString::fromUtf8(expected)) << expected;
}

TEST(RecoveryIssue, CodesAreTrimmedAndReadInAnyCase) {
  // Holds every code of the lookup table, so a code added there needs a row here. The two port
  // codes are written in other cases, one of them with outer blanks, to exercise the normalising.
  const std::pair<const char*, I> cases[] = {
      {"SYSTEM_PROXY_FAILED", I::systemProxyFailed},
      {"SYSTEM_PROXY_START_FAILED", I::systemProxyFailed},
      {"PERMISSION_DENIED", I::permissionDenied},
      {"HELPER_PERMISSION_DENIED", I::permissionDenied},
      {"  port_in_use \t", I::portInUse},
      {"Local_Port_In_Use", I::portInUse},
      {"CORE_UNAVAILABLE", I::coreUnavailable},
      {"CORE_START_FAILED", I::coreUnavailable},
      {"LINE_SYNC_FAILED", I::lineSyncFailed},
      {"CONFIG_LOAD_FAILED", I::lineSyncFailed},
      {"PROFILE_APPLY_FAILED", I::lineSyncFailed},
      {"NO_AVAILABLE_NODES", I::noAvailableNodes},
      {"PLAN_EXPIRED", I::planExpired},
      {"NO_ACTIVE_PLAN", I::planExpired},
      {"TRAFFIC_EXHAUSTED", I::trafficExhausted},
      {"ACCOUNT_DISABLED", I::accountDisabled},
      {"ACCOUNT_SUSPENDED", I::accountDisabled},
      {"HELPER_SERVICE_MISSING", I::helperServiceDamaged},
      {"HELPER_SERVICE_DAMAGED", I::helperServiceDamaged},
      {"SYSTEM_PROXY_RESTORE_FAILED", I::proxyRestoreFailed},
      {"DISK_SPACE_INSUFFICIENT", I::diskSpaceInsufficient},
      {"UPDATE_INTEGRITY_FAILED", I::updateIntegrityFailed},
      {"UPDATE_SIGNATURE_INVALID", I::updateIntegrityFailed},
  };
  for (const auto& [code, issue] : cases)
    EXPECT_EQ(kalventoRecoveryIssueForCode(QString::fromUtf8(code)), issue) << code;
  // Only outer blanks are removed and the whole key must match, so inner spaces or a trailing
  // underscore find nothing.
  for (const char* code : {"", "  ", "PORT IN USE", "PORT_IN_USE_", "NETWORK_UNAVAILABLE"})
    EXPECT_EQ(kalventoRecoveryIssueForCode(QString::fromUtf8(code)), std::nullopt) << code;
  EXPECT_EQ(kalventoRecoveryIssueForCode(std::nullopt), std::nullopt);
}

TEST(RecoveryIssue, ALineStatesCodeWinsOverItsStatusButNotItsWarning) {
  // The status alone would give noAvailableNodes, so this answer can only come from the code.
  EXPECT_EQ(lineRecoveryIssue(Line(S::noNodes, "TRAFFIC_EXHAUSTED")), I::trafficExhausted);
  EXPECT_EQ(lineRecoveryIssue(Line(S::noNodes)), I::noAvailableNodes);
  EXPECT_EQ(lineRecoveryIssue(Line(S::syncFailed)), I::lineSyncFailed);
  // An unknown code must not suppress the answer the status gives.
  EXPECT_EQ(lineRecoveryIssue(Line(S::syncFailed, "SOMETHING_ELSE")), I::lineSyncFailed);
  EXPECT_EQ(lineRecoveryIssue(Line(S::loadFailed)), I::lineSyncFailed);
  EXPECT_EQ(lineRecoveryIssue(Line(S::staleCache)), std::nullopt);
  KalventoLineState warned = Line(S::staleCache);
  // As the state's code this would give planExpired; as a warning code it must have no effect.
  warned.warningCode = "PLAN_EXPIRED";
  EXPECT_EQ(lineRecoveryIssue(warned), std::nullopt);
  for (S s : {S::unknown, S::notSynced, S::syncing, S::ready}) EXPECT_EQ(lineRecoveryIssue(Line(s)), std::nullopt);
}

TEST(RecoveryPresentation, FiveWarningsThreeStepsEachAndThePlatformsName) {
  // With Linux as the platform, a Windows or macOS name written into a description or step is
  // caught by the search in the loop.
  const PlatformInfo platform{"Linux"};
  const std::set<I> warnings = {I::permissionDenied, I::portInUse, I::planExpired, I::trafficExhausted,
                                I::diskSpaceInsufficient};
  std::set<QString> titles;
  // Walks the issues by index, which needs the enumerators to run from 0 without gaps and one
  // entry in kNames for each. An issue missing from kNames would not be visited.
  for (std::size_t i = 0; i < EnumInfo<I>::kNames.size(); ++i) {
    const I issue = static_cast<I>(i);
    const KalventoRecoveryPresentation p = kalventoRecoveryPresentation(issue, platform);
    EXPECT_EQ(p.tone, warnings.contains(issue) ? KalventoRecoveryTone::warning : KalventoRecoveryTone::error) << i;
    // A wrong count ends the test here, before the checks after the loop index into the steps.
    ASSERT_EQ(p.steps.size(), 3) << i;
    for (const QString& step : p.steps) EXPECT_FALSE(step.isEmpty()) << i;
    EXPECT_FALSE(p.group.isEmpty() || p.description.isEmpty() || p.icon.isEmpty()) << i;
    titles.insert(p.title);
    const QString all = p.description + p.steps.join(' ');
    EXPECT_FALSE(all.contains("Windows") || all.contains("macOS")) << all.toStdString();
  }
  // A set drops duplicates, so the sizes agree only if no two issues share a title.
  EXPECT_EQ(titles.size(), EnumInfo<I>::kNames.size());
  const KalventoRecoveryPresentation proxy = kalventoRecoveryPresentation(I::systemProxyFailed, platform);
  EXPECT_EQ(proxy.description, QStringLiteral("Tellurio未能修改 Linux 系统代理，当前网络可能尚未通过Tellurio连接。"));
  EXPECT_EQ(proxy.steps[1], QStringLiteral("检查 Linux 代理设置是否被安全软件锁定"));
  // A second platform shows that the name comes from the argument.
  EXPECT_EQ(kalventoRecoveryPresentation(I::helperServiceDamaged, PlatformInfo{"macOS"}).steps[1],
            QStringLiteral("允许 macOS 管理权限请求"));
}

TEST(LineRecoveryButtons, PlanTrafficAccountAndTheRest) {
  using A = KalventoLineRecoveryAction;
  // Starts from a code to tie lookup and buttons together: NO_ACTIVE_PLAN becomes planExpired,
  // which offers the purchase. The dereference needs the code to be in the table.
  const KalventoLineRecoveryButtons plan = kalventoLineRecoveryButtons(*kalventoRecoveryIssueForCode("NO_ACTIVE_PLAN"));
  EXPECT_EQ(plan.primaryLabel, QStringLiteral("购买或续费套餐"));
  EXPECT_EQ(plan.primary, A::purchase);
  EXPECT_EQ(plan.secondaryLabel, QStringLiteral("在线客服"));
  EXPECT_EQ(plan.secondary, A::support);
  const KalventoLineRecoveryButtons traffic = kalventoLineRecoveryButtons(I::trafficExhausted);
  EXPECT_EQ(traffic.primaryLabel, QStringLiteral("购买套餐"));
  EXPECT_EQ(traffic.secondaryLabel, QStringLiteral("账户充值"));
  EXPECT_EQ(traffic.secondary, A::recharge);
  const KalventoLineRecoveryButtons disabled = kalventoLineRecoveryButtons(I::accountDisabled);
  EXPECT_EQ(disabled.primaryLabel, QStringLiteral("联系在线客服"));
  EXPECT_EQ(disabled.primary, A::support);
  // Fails if either half of a second button is present.
  EXPECT_FALSE(disabled.secondaryLabel || disabled.secondary);
  // portInUse stands for the issues that are not about the line and still get the resync button.
  for (I other : {I::lineSyncFailed, I::noAvailableNodes, I::portInUse}) {
    const KalventoLineRecoveryButtons b = kalventoLineRecoveryButtons(other);
    EXPECT_EQ(b.primaryLabel, QStringLiteral("重新同步"));
    EXPECT_EQ(b.primary, A::sync);
    EXPECT_EQ(b.secondary, A::support);
  }
}

TEST(SupportAddress, OnlyHttpsWithAHost) {
  // Outer blanks go, while path and query must survive.
  EXPECT_EQ(kalventoSupportAddress("  https://help.example.test/chat?x=1 \n"),
            QUrl("https://help.example.test/chat?x=1"));
  // Covers blank text, other schemes, a missing host, a missing scheme and a space in the host.
  // "help.example.test" parses as a relative path, so its scheme is empty.
  for (const char* refused :
       {"", "   ", "http://help.example.test", "https://", "https:///path", "HTTPS-no", "ftp://help.example.test",
        "help.example.test", "javascript:alert(1)", "https://exa mple"})
    EXPECT_EQ(kalventoSupportAddress(QString::fromUtf8(refused)), std::nullopt) << refused;
}

}  // namespace
}  // namespace kalvento
