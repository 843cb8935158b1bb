/*
 * Finds the network's name by walking NetworkManager's objects with blocking property reads:
 * active connections, then a wireless one's access point, then its Ssid. A failed read becomes an
 * invalid QVariant, which turns into an empty list, path or byte array further on, so errors need
 * no path of their own. The channel handler maps a missing name to JSON null.
 */
#include "wifi_ssid.h"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVariant>

namespace kalvento {

namespace {

constexpr char kService[] = "org.freedesktop.NetworkManager";

QVariant Property(const QDBusConnection& bus, const QString& path, const char* iface, const char* name) {
  QDBusInterface props(QString::fromLatin1(kService), path, QStringLiteral("org.freedesktop.DBus.Properties"), bus);
  // Limits each read to 2 s instead of Qt's default of 25 s; a lookup makes several in a row.
  props.setTimeout(2000);
  const QDBusReply<QDBusVariant> reply =
      props.call(QStringLiteral("Get"), QString::fromLatin1(iface), QString::fromLatin1(name));
  return reply.isValid() ? reply.value().variant() : QVariant();
}

// Accepts a list Qt has already demarshalled or one still wrapped in a QDBusArgument. The type
// check comes before the extraction, so an invalid QVariant gives an empty list.
QList<QDBusObjectPath> Paths(const QVariant& v) {
  if (v.canConvert<QList<QDBusObjectPath>>()) return v.value<QList<QDBusObjectPath>>();
  QList<QDBusObjectPath> out;
  const QDBusArgument arg = v.value<QDBusArgument>();
  if (arg.currentType() != QDBusArgument::ArrayType) return out;
  arg >> out;
  return out;
}

}  // namespace

std::optional<QString> activeWifiSsid(const QDBusConnection& bus) {
  if (!bus.isConnected()) return std::nullopt;
  const QList<QDBusObjectPath> active = Paths(Property(
      bus, QStringLiteral("/org/freedesktop/NetworkManager"), "org.freedesktop.NetworkManager", "ActiveConnections"));
  // Bounded: a machine has a handful of active connections.
  for (qsizetype i = 0; i < active.size() && i < 64; ++i) {
    const QString path = active[i].path();
    const char* kActive = "org.freedesktop.NetworkManager.Connection.Active";
    if (Property(bus, path, kActive, "Type").toString() != u"802-11-wireless") continue;
    QString ap = Property(bus, path, kActive, "SpecificObject").value<QDBusObjectPath>().path();
    // D-Bus paths cannot be empty, so "/" stands for no object. The access point is then asked of
    // the connection's first device.
    if (ap.isEmpty() || ap == u"/") {
      const QList<QDBusObjectPath> devices = Paths(Property(bus, path, kActive, "Devices"));
      if (devices.isEmpty()) continue;
      ap = Property(bus, devices.first().path(), "org.freedesktop.NetworkManager.Device.Wireless", "ActiveAccessPoint")
               .value<QDBusObjectPath>()
               .path();
    }
    if (ap.isEmpty() || ap == u"/") continue;
    const QByteArray ssid = Property(bus, ap, "org.freedesktop.NetworkManager.AccessPoint", "Ssid").toByteArray();
    // An unusable SSID, such as one of 33 bytes, only rules out this connection; the loop tries
    // the next.
    if (ssid.isEmpty() || ssid.size() > 32) continue;
    return QString::fromUtf8(ssid);
  }
  return std::nullopt;
}

QCoro::Task<Json> handleWifiSsid(QString method) {
  if (method == u"getSsid") {
    const std::optional<QString> ssid = activeWifiSsid(QDBusConnection::systemBus());
    co_return ssid ? Json(ssid->toStdString()) : Json(nullptr);
  }
  // Granted: NetworkManager tells any local user the network's name.
  if (method == u"checkPermission" || method == u"requestPermission") co_return Json(0);
  throw ChannelNotImplemented(method);
}

}  // namespace kalvento
