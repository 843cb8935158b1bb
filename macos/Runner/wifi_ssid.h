#pragma once

// The host's side of "wifi_ssid": the name of the Wi-Fi network the
// computer is on, from NetworkManager over the system bus. Reading it needs
// no permission on the desktop.

#include <QString>
#include <QCoroTask>
#include <optional>

#include <nlohmann/json.hpp>

#include "actions/native_channels.h"

class QDBusConnection;

namespace kalvento {

inline constexpr char kWifiSsidChannel[] = "wifi_ssid";

// The SSID of the active Wi-Fi connection; none when there is none or no
// NetworkManager answers. The SSID is bounded to 32 bytes, as 802.11 has it.
std::optional<QString> activeWifiSsid(const QDBusConnection& bus);

// "getSsid", "checkPermission", "requestPermission".
QCoro::Task<Json> handleWifiSsid(QString method);

}  // namespace kalvento
