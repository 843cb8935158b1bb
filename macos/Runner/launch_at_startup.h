#pragma once

// The "launch_at_startup" channel over the XDG autostart entry.

#include <QCoroTask>

#include <nlohmann/json.hpp>

#include "models/record.h"
#include "platform/macos/autostart.h"

namespace kalvento {

inline constexpr char kLaunchAtStartupChannel[] = "launch_at_startup";

// "launchAtStartupIsEnabled" answers whether the entry starts this
// executable; "launchAtStartupSetEnabled" {"setEnabled": bool} changes it and
// answers null, as does any call whose arguments are not that map (then
// nothing changes). A failed change is logged, never answered.
QCoro::Task<Json> handleLaunchAtStartup(const macos::LaunchAtLogin& login, QString method, Json arguments);

}  // namespace kalvento
