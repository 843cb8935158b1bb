#pragma once

#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QPair>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include <memory>

namespace kalvento::testing {

// How a path of the scripted server answers.
struct Route {
  int status = 200;
  QByteArray body;
  QList<QPair<QByteArray, QByteArray>> headers;
  int delayMs = 0;
  bool hang = false;        // reads the request and never answers
  bool withLength = true;   // false: no Content-Length, the body ends with the connection
  bool stall = false;       // sends the headers and the body, then never ends the response
};
// A body of unannounced length, ended by closing the connection.
inline Route Streamed(QByteArray body) {
  Route r{200, std::move(body), {}, 0, false};
  r.withLength = false;
  return r;
}
// Headers and the body so far, then silence with the connection open.
inline Route Stalled(QByteArray start) {
  Route r{200, std::move(start), {}, 0, false};
  r.withLength = false;
  r.stall = true;
  return r;
}
inline Route Answer(int status, QByteArray body, QList<QPair<QByteArray, QByteArray>> headers = {}, int delayMs = 0) {
  return Route{status, std::move(body), std::move(headers), delayMs, false};
}
inline Route Hang() { return Route{0, {}, {}, 0, true}; }

// An HTTP/1.1 server on loopback answering each path as its route says;
// it keeps the user agents and targets it was sent.
class ScriptedServer : public QTcpServer {
 public:
  QHash<QByteArray, Route> routes;
  QList<QByteArray> userAgents;
  QList<QByteArray> targets;
  int closedByClient = 0;

  ScriptedServer() {
    connect(this, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* s = nextPendingConnection()) serve(s);
    });
    listen(QHostAddress::LocalHost);
  }
  QUrl url(const QString& path) const { return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(serverPort()).arg(path)); }

 private:
  void serve(QTcpSocket* s) {
    auto buffer = std::make_shared<QByteArray>();
    auto answered = std::make_shared<bool>(false);
    connect(s, &QTcpSocket::disconnected, this, [this, s, answered] {
      if (!*answered) ++closedByClient;
      s->deleteLater();
    });
    connect(s, &QTcpSocket::readyRead, this, [this, s, buffer, answered] {
      buffer->append(s->readAll());
      const qsizetype end = buffer->indexOf("\r\n\r\n");
      if (end < 0 || *answered) return;
      const QList<QByteArray> lines = buffer->left(end).split('\n');
      const QByteArray target = lines.value(0).split(' ').value(1);
      targets.append(target);
      for (const QByteArray& l : lines) {
        if (l.toLower().startsWith("user-agent:")) userAgents.append(l.mid(11).trimmed());
      }
      const QByteArray path = target.left(target.indexOf('?') < 0 ? target.size() : target.indexOf('?'));
      const Route route = routes.value(path, Answer(404, "no such path"));
      if (route.hang) return;
      QTimer::singleShot(route.delayMs, s, [s, route, answered] {
        *answered = true;
        QByteArray out = "HTTP/1.1 " + QByteArray::number(route.status) + " Status\r\n";
        for (const auto& [k, v] : route.headers) out += k + ": " + v + "\r\n";
        if (route.withLength) out += "Content-Length: " + QByteArray::number(route.body.size()) + "\r\n";
        out += "Connection: close\r\n\r\n" + route.body;
        s->write(out);
        if (!route.stall) s->disconnectFromHost();
      });
    });
  }
};

// A port nothing listens on.
inline quint16 ClosedPort() {
  QTcpServer probe;
  probe.listen(QHostAddress::LocalHost);
  return probe.serverPort();
}

}  // namespace kalvento::testing
