// The Wi-Fi network's name from NetworkManager: python3-dbusmock's
// NetworkManager on a bus of the test's own.

#include "wifi_ssid.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDeadlineTimer>
#include <QProcess>
#include <QThread>
#include <gtest/gtest.h>

#include "testing/peer.h"

namespace kalvento {
namespace {

// Runs a private dbus-daemon with dbusmock's NetworkManager on it. The test reads through conn_ as
// the real code would and changes the mocked state through mock_. The bus must come first, because
// the mock's environment and the connection both need the address it prints.
class FakeNetworkManager : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PROGRAMS("dbus-daemon");
    REQUIRE_PYTHON_MODULES("dbusmock");
    bus_.start(QStringLiteral("dbus-daemon"), {"--session", "--nofork", "--print-address=1"});
    ASSERT_TRUE(bus_.waitForStarted(20000));
    QDeadlineTimer deadline(30000);
    while (!bus_.canReadLine() && !deadline.hasExpired()) bus_.waitForReadyRead(200);
    // If the 30 s ran out, the line is empty and the next assertion stops the setup.
    address_ = QString::fromUtf8(bus_.readLine()).trimmed();
    ASSERT_FALSE(address_.isEmpty());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The template takes the system bus: ours stands in for it.
    env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), address_);
    nm_.setProcessEnvironment(env);
    nm_.start(QStringLiteral("/usr/bin/python3"), {"-m", "dbusmock", "--template", "networkmanager"});
    ASSERT_TRUE(nm_.waitForStarted(20000));
    conn_ = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(address_, QStringLiteral("fake-nm")));
    ASSERT_TRUE(conn_->isConnected());
    QDeadlineTimer up(60000);
    // A started Python process has not yet claimed its bus name, so calls made before this wait
    // ends could find no service.
    while (!conn_->interface()->isServiceRegistered(QStringLiteral("org.freedesktop.NetworkManager")) &&
           !up.hasExpired())
      QThread::msleep(100);
    ASSERT_TRUE(conn_->interface()->isServiceRegistered(QStringLiteral("org.freedesktop.NetworkManager")));
    mock_ = std::make_unique<QDBusInterface>(QStringLiteral("org.freedesktop.NetworkManager"),
                                             QStringLiteral("/org/freedesktop/NetworkManager"),
                                             QStringLiteral("org.freedesktop.DBus.Mock"), *conn_);
  }
  void TearDown() override {
    // The interface goes before the connection it uses. GoogleTest also runs TearDown after a
    // failed or skipped SetUp, so conn_ may still be null here.
    mock_.reset();
    if (conn_) QDBusConnection::disconnectFromBus(QStringLiteral("fake-nm"));
    conn_.reset();
    // The mock is stopped before the bus it is connected to. Each process gets 10 s to end on
    // terminate before it is killed.
    for (QProcess* p : {&nm_, &bus_}) {
      if (p->state() == QProcess::NotRunning) continue;
      p->terminate();
      if (!p->waitForFinished(10000)) {
        p->kill();
        p->waitForFinished(10000);
      }
    }
  }
  // Checks that a mock call succeeded and returns its first result as text. An error reply fails
  // the test without ending it and gives an empty string.
  QString path(const QDBusMessage& reply) {
    EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    return reply.arguments().isEmpty() ? QString() : reply.arguments().first().toString();
  }

  QProcess bus_, nm_;
  QString address_;
  std::unique_ptr<QDBusConnection> conn_;
  std::unique_ptr<QDBusInterface> mock_;
};

TEST_F(FakeNetworkManager, TheActiveWifiConnectionsAccessPointNamesTheNetwork) {
  // NetworkManager answers here but has no active connection, so the loop has nothing to visit.
  EXPECT_EQ(activeWifiSsid(*conn_), std::nullopt);
  const QString dev = path(mock_->call("AddWiFiDevice", "mock_wifi0", "wlan0", 100));
  const QString ap = path(mock_->call("AddAccessPoint", dev, "Mock_AP1", "Cafe", "00:23:F8:7E:12:BB", 2u, 2425u,
                                      5400u, QVariant::fromValue<uchar>(82), 0u));
  const QString con = path(mock_->call("AddWiFiConnection", dev, "Mock_Con1", "Cafe", ""));
  // Seen but not joined: no SSID.
  EXPECT_EQ(activeWifiSsid(*conn_), std::nullopt);
  // Only the reply check matters here; the returned path is dropped.
  path(mock_->call("AddActiveConnection", QStringList{dev}, con, ap, "Mock_Active1", 2u));
  EXPECT_EQ(activeWifiSsid(*conn_), QStringLiteral("Cafe"));
  // No NetworkManager at all: none, not a failure.
  QDBusConnection none = QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent"), "none");
  // Nothing listens at that address, so the lookup returns at its isConnected check, before any
  // call.
  EXPECT_EQ(activeWifiSsid(none), std::nullopt);
}

}  // namespace
}  // namespace kalvento
