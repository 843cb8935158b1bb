#pragma once

#include <QByteArray>
#include <QList>
#include <QNetworkReply>
#include <QObject>
#include <QPair>
#include <QSslConfiguration>
#include <QTimer>
#include <QUrl>
#include <coroutine>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>

namespace kalvento {

// One HTTP/1.1 exchange of the service client: what is sent, what came back,
// and the moments the request frame's limits follow.
struct HttpExchange {
  QByteArray method;
  QUrl url;  // https
  QList<QPair<QByteArray, QByteArray>> headers;
  QByteArray body;

  std::function<void()> onConnecting;        // a connection starts for this exchange
  std::function<void()> onSent;              // the request went to the connection: it may reach the service
  std::function<void(qint64)> onProgress;    // bytes of the answer arrived; the body's size so far
  std::function<void()> onFinished;          // once, after the outcome below is set

  QNetworkReply::NetworkError error = QNetworkReply::NoError;
  std::optional<int> status;                   // none: no complete answer
  QList<QPair<QByteArray, QByteArray>> responseHeaders;  // names in lower case
  QByteArray responseBody;
  bool finished = false;
  bool resent = false;  // a GET sent again after its kept-alive connection closed unanswered
};

// Resumes the coroutine that awaits it once the exchange has finished.
// Not an aggregate on purpose: g++ 12 destroys an aggregate temporary
// awaited as `co_await ExchangeFinished{x}` twice, which released the
// exchange once too often (freed while its client still used it).
class ExchangeFinished {
 public:
  explicit ExchangeFinished(std::shared_ptr<HttpExchange> x) : x_(std::move(x)) {}
  bool await_ready() const { return x_->finished; }
  void await_suspend(std::coroutine_handle<> h) { x_->onFinished = [h] { h.resume(); }; }
  void await_resume() const noexcept {}

 private:
  std::shared_ptr<HttpExchange> x_;
};

// HTTPS with kept-alive connections on the thread that owns it, at most six
// to an origin (the rest wait their turn). The request frame waits on each
// answer in turn: a network thread would put two thread hand-overs into every
// round trip. Redirects are answers like any other; proxies come from the
// application's proxy factory, per connection.
class ServiceHttpClient : public QObject {
  Q_OBJECT

 public:
  // The limits of an answer's head; a larger one is a protocol failure.
  static constexpr qsizetype kMaxHeadBytes = 64 * 1024;
  static constexpr int kMaxConnectionsPerOrigin = 6;
  // An idle connection is closed after this long, as a server would.
  static constexpr int kIdleCloseMs = 120'000;

  explicit ServiceHttpClient(QSslConfiguration ssl, QObject* parent = nullptr, int idleCloseMs = kIdleCloseMs);
  // The TLS settings made at the first connection: making them loads Qt's
  // TLS backend, which a client made at start has no use for yet.
  explicit ServiceHttpClient(std::function<QSslConfiguration()> ssl, QObject* parent = nullptr,
                             int idleCloseMs = kIdleCloseMs);
  ~ServiceHttpClient() override;

  // Sends the exchange; onFinished may run before this returns (a request
  // that cannot be written).
  void start(const std::shared_ptr<HttpExchange>& exchange);
  // Ends an unfinished exchange with OperationCanceledError; a connection
  // it was using is closed.
  void abort(const std::shared_ptr<HttpExchange>& exchange);
  // Opens a connection to host:port that the next exchange there takes.
  void warm(const QString& host, quint16 port);
  // Connections open or opening, for tests.
  int connectionCount() const;

 signals:
  // A connection's TLS session stands.
  void encrypted();

 private:
  struct Connection;
  struct Origin;
  Origin& originOf(const QUrl& url);
  Connection* open(Origin& origin, const std::shared_ptr<HttpExchange>& exchange);
  void send(Connection* c);
  void readFrom(Connection* c);
  void failed(Connection* c, QNetworkReply::NetworkError error);
  void finish(Connection* c, QNetworkReply::NetworkError error);
  void drop(Connection* c);
  void next(Origin& origin);
  void sweep();

  const QSslConfiguration& ssl();
  std::function<QSslConfiguration()> makeSsl_;
  std::optional<QSslConfiguration> ssl_;  // made at the first connection
  const int idleCloseMs_;
  QTimer sweep_;  // runs while connections stand
  std::unordered_map<std::string, std::unique_ptr<Origin>> origins_;
};

}  // namespace kalvento
