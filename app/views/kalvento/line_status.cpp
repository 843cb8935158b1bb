/*
 * Turns a line state or an error code into what the user reads. For the line itself the status
 * picks the headline, description and tone, and the code only varies the headline of a failed
 * sync. For a recovery it is the other way round: the code is looked up in a table first and the
 * status is the fallback, and the resulting issue then selects the guidance texts and the buttons.
 * The time and the platform come in as arguments, and the lookup table is constant, so equal
 * arguments give equal results.
 */
#include "views/kalvento/line_status.h"

#include <QHash>

namespace kalvento {

namespace {

using S = KalventoLineStatus;
using I = KalventoRecoveryIssue;

// The code is compared exactly, while kalventoRecoveryIssueForCode trims and upper-cases first:
// "traffic_exhausted" gets the general headline here and still resolves to the trafficExhausted
// issue there. PLAN_EXPIRED and NO_ACTIVE_PLAN differ in headline although they share one issue.
QString syncFailureTitle(const std::optional<QString>& code) {
  if (!code) return QStringLiteral("线路同步失败");
  if (*code == QLatin1String("PLAN_EXPIRED")) return QStringLiteral("套餐已到期");
  if (*code == QLatin1String("TRAFFIC_EXHAUSTED")) return QStringLiteral("套餐流量已用完");
  if (*code == QLatin1String("NO_ACTIVE_PLAN")) return QStringLiteral("当前没有有效套餐");
  if (*code == QLatin1String("ACCOUNT_DISABLED") || *code == QLatin1String("ACCOUNT_SUSPENDED"))
    return QStringLiteral("账户已停用");
  return QStringLiteral("线路同步失败");
}

}  // namespace

QString formatKalventoLastUpdated(const std::optional<QDateTime>& time, const QDateTime& now) {
  // This text is a ready line's whole description, so an absent or invalid time reads as just
  // updated and the banner is not left blank.
  if (!time || !time->isValid()) return QStringLiteral("刚刚更新");
  // Only the instants count, not the zones: 18:00 at +8 is 10:00 UTC, two hours before a now of
  // 12:00 UTC.
  const qint64 ageMs = time->toUTC().msecsTo(now.toUTC());
  const qint64 minutes = ageMs / 60000;
  // A time ahead of now gives a negative age and reads as just updated. An age of 59 s is 59000 /
  // 60000 = 0 minutes and ends here too, while 60 s gives 1 and goes on.
  if (ageMs < 0 || minutes < 1) return QStringLiteral("刚刚更新");
  if (minutes < 60) return QString::number(minutes) + QStringLiteral(" 分钟前更新");
  // Units are cut, not rounded: 90 minutes are 90 / 60 = 1 hour, and 1439 minutes are still 23
  // hours. At 1440 minutes the hours reach 24 and the text changes to 1 day.
  const qint64 hours = minutes / 60;
  if (hours > 23) return QString::number(hours / 24) + QStringLiteral(" 天前更新");
  return QString::number(hours) + QStringLiteral(" 小时前更新");
}

KalventoLinePresentation presentKalventoLine(const KalventoLineState& state, const QDateTime& now) {
  // The message outranks the warning message. Only the cases that call orElse show either of them;
  // unknown, notSynced, syncing and ready keep their own descriptions whatever is set.
  const std::optional<QString> message = state.message ? state.message : state.warningMessage;
  const auto orElse = [&](const char* fallback) { return message ? *message : QString::fromUtf8(fallback); };
  switch (state.status) {
    case S::unknown:
      return {QStringLiteral("正在准备线路"), QStringLiteral("正在读取登录与线路状态"), KalventoLineTone::neutral};
    case S::notSynced:
      return {QStringLiteral("等待线路同步"), QStringLiteral("登录后会自动同步，也可以手动重试"),
              KalventoLineTone::neutral};
    case S::syncing:
      // The revision tells a refresh from a first sync: with one the current line stays usable
      // meanwhile, without one the user has to wait before connecting.
      return {QStringLiteral("正在同步线路"),
              state.revision ? QStringLiteral("正在获取更新，当前线路可继续使用")
                             : QStringLiteral("请稍候，完成后即可连接"),
              KalventoLineTone::primary};
    case S::ready:
      return {QStringLiteral("线路已同步"), formatKalventoLastUpdated(state.lastUpdated, now),
              KalventoLineTone::success};
    case S::staleCache:
      return {QStringLiteral("正在使用上次可用线路"), orElse("线路更新暂时失败，可以继续连接或稍后重试"),
              KalventoLineTone::warning};
    case S::syncFailed:
      // Headline and description are chosen independently: PLAN_EXPIRED without a message gives
      // the plan's headline above the general retry text.
      return {syncFailureTitle(state.code), orElse("请重试；仍无法同步时请联系在线客服"), KalventoLineTone::error};
    case S::loadFailed:
      return {QStringLiteral("线路配置无法加载"), orElse("已保留原配置，请重新同步或联系在线客服"),
              KalventoLineTone::error};
    case S::noNodes:
      return {QStringLiteral("暂无可用节点"), orElse("请重新同步；仍无节点时请联系在线客服"), KalventoLineTone::error};
  }
  // Reached only by a value outside the enum, which gets empty texts and the neutral tone.
  return {};
}

// The fixed colours are opaque (alpha FF). The muted colour is passed through unchanged, so its
// alpha is the caller's choice.
quint32 kalventoLineToneAccent(KalventoLineTone tone, quint32 muted) {
  switch (tone) {
    case KalventoLineTone::neutral:
      return muted;
    case KalventoLineTone::primary:
      return 0xFF3564DC;
    case KalventoLineTone::success:
      return 0xFF2F9468;
    case KalventoLineTone::warning:
      return 0xFFB87516;
    case KalventoLineTone::error:
      return 0xFFC64F4F;
  }
  return muted;
}

std::optional<KalventoRecoveryIssue> kalventoRecoveryIssueForCode(const std::optional<QString>& code) {
  if (!code) return std::nullopt;
  // Built once, on the first call that brings a code. Keys must be upper-case without outer
  // blanks, because only the argument is normalised: "  port_in_use \t" becomes PORT_IN_USE and is
  // found, but a lower-case key could never match.
  static const QHash<QString, I> table = {
      {"SYSTEM_PROXY_FAILED", I::systemProxyFailed},
      {"SYSTEM_PROXY_START_FAILED", I::systemProxyFailed},
      {"PERMISSION_DENIED", I::permissionDenied},
      {"HELPER_PERMISSION_DENIED", I::permissionDenied},
      {"PORT_IN_USE", I::portInUse},
      {"LOCAL_PORT_IN_USE", I::portInUse},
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
  const auto it = table.constFind(code->trimmed().toUpper());
  // The miss is tested explicitly because value() would return the zero enumerator,
  // systemProxyFailed, for an unknown code.
  if (it == table.cend()) return std::nullopt;
  return *it;
}

std::optional<KalventoRecoveryIssue> lineRecoveryIssue(const KalventoLineState& state) {
  // A known code wins whatever the status, being the more precise cause: noNodes with
  // TRAFFIC_EXHAUSTED is a traffic problem. An unknown code falls through to the status.
  if (const auto issue = kalventoRecoveryIssueForCode(state.code)) return issue;
  switch (state.status) {
    case S::syncFailed:
    case S::loadFailed:
      return I::lineSyncFailed;
    case S::noNodes:
      return I::noAvailableNodes;
    // A stale cache has no issue of its own, since the line can still be used.
    default:
      return std::nullopt;
  }
}

KalventoRecoveryPresentation kalventoRecoveryPresentation(KalventoRecoveryIssue issue, const PlatformInfo& platform) {
  using T = KalventoRecoveryTone;
  const QString os = platform.name;
  // Shared group headings: three issues each fall under the first three and four under the last.
  const QString first = QStringLiteral("首次连接异常"), core = QStringLiteral("核心与线路异常"),
                plan = QStringLiteral("套餐与账户异常"), system = QStringLiteral("系统恢复异常");
  // Each return fills the struct by position: group, title, description, icon, tone, steps. The
  // first four are all strings, so swapping two of them would still compile. The icon is a
  // ligature name for the icon font and must not be translated.
  switch (issue) {
    case I::systemProxyFailed:
      return {first,
              QStringLiteral("系统代理设置失败"),
              QStringLiteral("Tellurio未能修改 %1 系统代理，当前网络可能尚未通过Tellurio连接。").arg(os),
              "lan",
              T::error,
              {QStringLiteral("关闭其他代理软件后重试"), QStringLiteral("检查 %1 代理设置是否被安全软件锁定").arg(os),
               QStringLiteral("仍无法恢复时联系在线客服")}};
    case I::permissionDenied:
      return {first,
              QStringLiteral("缺少必要权限"),
              QStringLiteral("当前操作需要 %1 管理权限，Tellurio没有获得所需授权。").arg(os),
              "admin_panel_settings",
              T::warning,
              {QStringLiteral("在系统授权窗口中选择允许"), QStringLiteral("如未出现授权窗口，请重新启动客户端后重试"),
               QStringLiteral("企业设备请联系管理员确认权限策略")}};
    case I::portInUse:
      return {first,
              QStringLiteral("本地端口被占用"),
              QStringLiteral("Tellurio需要使用的本地端口正在被其他程序占用，连接无法启动。"),
              "electrical_services",
              T::warning,
              {QStringLiteral("关闭其他代理或网络工具"), QStringLiteral("重新启动Tellurio后再次连接"),
               QStringLiteral("问题持续时导出运行日志并联系在线客服")}};
    case I::coreUnavailable:
      return {core,
              QStringLiteral("核心运行异常"),
              QStringLiteral("客户端暂时无法连接本地核心，线路配置还不能正常运行。"),
              "heart_broken",
              T::error,
              {QStringLiteral("尝试重新启动核心"), QStringLiteral("确认安全软件未拦截Tellurio组件"),
               QStringLiteral("仍无法启动时联系在线客服")}};
    case I::lineSyncFailed:
      return {core,
              QStringLiteral("线路同步失败"),
              QStringLiteral("客户端暂时无法获取或加载最新线路，已存在的可用配置不会被主动删除。"),
              "cloud_off",
              T::error,
              {QStringLiteral("检查当前网络后重新同步"), QStringLiteral("如有上次可用线路，可先继续使用"),
               QStringLiteral("多次失败时联系在线客服")}};
    case I::noAvailableNodes:
      return {core,
              QStringLiteral("暂无可用节点"),
              QStringLiteral("当前线路中没有可以连接的节点，客户端不会使用无效配置发起连接。"),
              "cell_tower",
              T::error,
              {QStringLiteral("重新同步线路"), QStringLiteral("确认套餐和流量状态正常"),
               QStringLiteral("仍无节点时联系在线客服")}};
    case I::planExpired:
      return {plan,
              QStringLiteral("套餐已到期或不可用"),
              QStringLiteral("当前账户没有有效套餐，因此暂时无法同步并使用线路。"),
              "event_busy",
              T::warning,
              {QStringLiteral("购买或续费有效套餐"), QStringLiteral("支付完成后返回客户端重新同步"),
               QStringLiteral("套餐已生效但仍异常时联系在线客服")}};
    case I::trafficExhausted:
      return {plan,
              QStringLiteral("套餐流量已用完"),
              QStringLiteral("当前套餐没有剩余流量，线路暂时不能继续使用。"),
              "data_usage",
              T::warning,
              {QStringLiteral("购买新套餐或按账户规则充值"), QStringLiteral("完成后重新同步账户与线路"),
               QStringLiteral("流量显示不一致时联系在线客服")}};
    case I::accountDisabled:
      return {plan,
              QStringLiteral("账户已停用"),
              QStringLiteral("当前账户已被服务端停用，客户端不会继续获取线路或建立连接。"),
              "person_off",
              T::error,
              {QStringLiteral("不要重复尝试登录"), QStringLiteral("联系在线客服核实账户状态"),
               QStringLiteral("账户恢复后重新登录客户端")}};
    case I::helperServiceDamaged:
      return {system,
              QStringLiteral("本地辅助服务缺失或损坏"),
              QStringLiteral("Tellurio的 %1 辅助服务无法正常使用，部分连接能力将不可用。").arg(os),
              "build_circle",
              T::error,
              {QStringLiteral("使用客户端提供的服务修复入口"), QStringLiteral("允许 %1 管理权限请求").arg(os),
               QStringLiteral("修复失败时重新安装官方客户端")}};
    case I::proxyRestoreFailed:
      return {system,
              QStringLiteral("系统代理未恢复"),
              QStringLiteral("连接或退出操作已停止，但 %1 系统代理可能仍保留旧设置。").arg(os),
              "settings_backup_restore",
              T::error,
              {QStringLiteral("立即重试恢复系统代理"), QStringLiteral("暂时不要重复启动其他代理软件"),
               QStringLiteral("恢复仍失败时检查 %1 代理设置").arg(os)}};
    case I::diskSpaceInsufficient:
      return {system,
              QStringLiteral("磁盘空间不足"),
              QStringLiteral("剩余空间不足，更新、日志导出或配置保存无法完成。"),
              "storage",
              T::warning,
              {QStringLiteral("释放系统盘可用空间"), QStringLiteral("清理不再需要的日志或安装包"),
               QStringLiteral("释放空间后重新执行刚才的操作")}};
    case I::updateIntegrityFailed:
      return {system,
              QStringLiteral("更新包校验失败"),
              QStringLiteral("下载的更新包未通过签名或完整性校验，客户端不会安装该文件。"),
              "gpp_bad",
              T::error,
              {QStringLiteral("删除本次下载的安装包"), QStringLiteral("从客户端重新下载更新"),
               QStringLiteral("多次失败时停止安装并联系在线客服")}};
  }
  return {};
}

KalventoLineRecoveryButtons kalventoLineRecoveryButtons(KalventoRecoveryIssue issue) {
  using A = KalventoLineRecoveryAction;
  switch (issue) {
    case I::planExpired:
      return {QStringLiteral("购买或续费套餐"), A::purchase, QStringLiteral("在线客服"), A::support};
    // The one issue whose buttons do not include support: both places go to ways of getting more
    // traffic.
    case I::trafficExhausted:
      return {QStringLiteral("购买套餐"), A::purchase, QStringLiteral("账户充值"), A::recharge};
    case I::accountDisabled:
      // Label and action are left out together; one without the other would make a button with no
      // text or no effect.
      return {QStringLiteral("联系在线客服"), A::support, std::nullopt, std::nullopt};
    default:
      // Covers the other ten issues, also those not about the line, such as portInUse.
      return {QStringLiteral("重新同步"), A::sync, QStringLiteral("在线客服"), A::support};
  }
}

std::optional<QUrl> kalventoSupportAddress(const QString& configured) {
  // Strict parsing refuses malformed text that the tolerant mode would try to repair, such as a
  // host with a space in it. Trimming first lets an address with a trailing line break through.
  const QUrl url(configured.trimmed(), QUrl::StrictMode);
  if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty()) return std::nullopt;
  return url;
}

}  // namespace kalvento
