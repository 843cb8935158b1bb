/*
 * Checks the proxy decision first on its own, then with real requests over loopback sockets. The
 * decision tests change a captured state between calls. The network test installs the factory for
 * the whole process, so it must remove it again before its locals end.
 */
#include "common/http_overrides.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QTcpServer>
#include <QTcpSocket>
#include <gtest/gtest.h>

#include "common/app_logger.h"
#include "testing/app_test_util.h"

namespace kalvento {
namespace {

TEST(HttpOverrides, DecisionsFollowTheAppState) {
  ProxyRouteState state{true, false, 7890};
  PelloraHttpOverrides o([&] { return state; });
  EXPECT_EQ(o.handleFindProxy(QUrl("http://127.0.0.1:9090/version")), "DIRECT");
  EXPECT_EQ(o.handleFindProxy(QUrl("http://localhost:9090/version")), "PROXY localhost:7890");
  state.mixedPort = 7999;  // read at each decision
  EXPECT_EQ(o.handleFindProxy(QUrl("https://api.example.com/x")), "PROXY localhost:7999");
  state.suspended = true;
  EXPECT_EQ(o.handleFindProxy(QUrl("https://api.example.com/x")), "DIRECT");
  state = {false, false, 7890};
  EXPECT_EQ(o.handleFindProxy(QUrl("https://api.example.com/x")), "DIRECT");
}

TEST(HttpOverrides, TheLogNamesSchemeAndHostOnly) {
  QList<Log> seen;
  commonPrint().attach([&](const Log& l) { seen.append(l); });
  PelloraHttpOverrides o([] { return ProxyRouteState{true, false, 7890}; });
  o.handleFindProxy(QUrl("https://sub.example.com/api/v1/client/subscribe?token=s3cret"));
  // The listener holds a reference to seen, so it is detached before the test ends.
  commonPrint().attach({});
  ASSERT_EQ(seen.size(), 1);
  EXPECT_EQ(seen[0].payload, "[APP] find https://sub.example.com proxy: true");
}

// A stand-in for the mixed port: answers every request and keeps its first line.
class LineServer : public QTcpServer {
 public:
  QByteArray firstLine;
  LineServer() {
    connect(this, &QTcpServer::newConnection, this, [this] {
      QTcpSocket* s = nextPendingConnection();
      connect(s, &QTcpSocket::readyRead, s, [this, s] {
        // Data may arrive in pieces; nothing is answered until a full line is there.
        if (!s->canReadLine()) return;
        if (firstLine.isEmpty()) firstLine = s->readLine().trimmed();
        s->readAll();
        // Content-Length 2 matches the body "ok", and the connection closes after each answer.
        s->write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
        s->disconnectFromHost();
      });
    });
  }
};

// Waits up to 15 seconds for the reply and returns its body; a timeout is recorded as a test
// failure.
QByteArray Fetch(QNetworkAccessManager& nam, const QUrl& url) {
  QNetworkReply* reply = nam.get(QNetworkRequest(url));
  EXPECT_TRUE(testing::Eventually([&] { return reply->isFinished(); }, 15000));
  const QByteArray body = reply->readAll();
  reply->deleteLater();
  return body;
}

TEST(HttpOverrides, RealRequestsGoThroughTheMixedPortWhileStarted) {
  LineServer proxy;
  ASSERT_TRUE(proxy.listen(QHostAddress::LocalHost));
  LineServer direct;
  ASSERT_TRUE(direct.listen(QHostAddress::LocalHost));
  bool started = true;
  // The lambda refers to started and proxy, so both must outlive the installed factory.
  PelloraHttpOverrides::install([&] { return ProxyRouteState{started, false, proxy.serverPort()}; });
  // The .invalid domain is reserved and never resolves, so an answer for it below can only have
  // come through the proxy server.
  QNetworkAccessManager nam;
  // Through the proxy the request line carries the absolute URL.
  EXPECT_EQ(Fetch(nam, QUrl("http://kalvento.invalid/profile.yaml")), "ok");
  EXPECT_EQ(proxy.firstLine, "GET http://kalvento.invalid/profile.yaml HTTP/1.1");
  // 127.0.0.1 is reached directly, started or not.
  EXPECT_EQ(Fetch(nam, QUrl(QStringLiteral("http://127.0.0.1:%1/v").arg(direct.serverPort()))), "ok");
  // A direct request carries just the path, which shows that no proxy was involved.
  EXPECT_EQ(direct.firstLine, "GET /v HTTP/1.1");
  // Passing nullptr drops the factory before the variables it refers to are destroyed, and keeps
  // later tests unaffected.
  QNetworkProxyFactory::setApplicationProxyFactory(nullptr);
}

TEST(HttpOverrides, UserAgents) {
  EXPECT_EQ(packageUserAgent("1.4.0"), "Pellora/v1.4.0 vantor-verge Platform/linux");
  // A blank setting counts as unset, while a real one is used trimmed.
  EXPECT_EQ(appUserAgent(QString("   "), "1.4.0"), "Pellora/v1.4.0 vantor-verge Platform/linux");
  EXPECT_EQ(appUserAgent(QString(" curl/8 "), "1.4.0"), "curl/8");
  EXPECT_EQ(appUserAgent(std::nullopt, "2"), "Pellora/v2 vantor-verge Platform/linux");
}

}  // namespace
}  // namespace kalvento
