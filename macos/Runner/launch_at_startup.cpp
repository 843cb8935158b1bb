/*
 * Answers one call that asks a LaunchAtLogin for its state and one that changes it, and throws for
 * other names.
 */
#include "launch_at_startup.h"

#include "actions/native_channels.h"
#include "common/app_logger.h"

namespace kalvento {

QCoro::Task<Json> handleLaunchAtStartup(const macos::LaunchAtLogin& login, QString method, Json arguments) {
  if (method == u"launchAtStartupIsEnabled") co_return Json(login.isEnabled());
  if (method == u"launchAtStartupSetEnabled") {
    if (!arguments.is_object()) co_return Json(nullptr);
    const auto it = arguments.find("setEnabled");
    // Only a JSON boolean counts: 1 or "true" changes nothing and still answers null.
    if (it == arguments.end() || !it->is_boolean()) co_return Json(nullptr);
    // The reply is null either way, so callers learn the outcome by asking
    // launchAtStartupIsEnabled.
    if (!login.setEnabled(it->get<bool>()))
      commonPrint().log(QStringLiteral("launch at startup: cannot change ") + QString::fromStdString(login.entryPath()),
                        LogLevel::warning);
    co_return Json(nullptr);
  }
  throw ChannelNotImplemented(QString::fromLatin1(kLaunchAtStartupChannel) + u' ' + method);
}

}  // namespace kalvento
