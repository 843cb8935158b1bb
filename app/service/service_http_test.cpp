/*
 * Drives the service's HTTP client over real TLS connections on loopback and checks both ends of
 * the exchange. A scripted server decides the raw bytes of an answer and counts connections and
 * requests, while a helper runs one exchange to its end and reports which callbacks fired. Tests
 * then compare the outcome left in the exchange with the server's counts, which show reuse,
 * resending and queueing that the client's result alone would hide. Client and server live on the
 * test's own thread, so nothing moves until a wait lets the Qt event loop run. The proxy test also
 * changes application-wide state and has to undo it before it ends.
 */
#include "service/service_http.h"

#include <QNetworkProxyFactory>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <gtest/gtest.h>

#include <functional>

#include "testing/app_test_util.h"
#include "testing/test_certs.h"
#include "common/http_overrides.h"

namespace kalvento {
namespace {

// Made on first use and then shared, so the default arguments of ScriptServer and Trusting refer
// to the same CA and the client accepts the server's leaf. A test that needs a mismatch or other
// names makes its own.
const testing::TestPki& Pki() {
  static const testing::TestPki pki = testing::MakeTestPki();
  return pki;
}

QSslCertificate CaOf(const testing::TestPki& pki) {
  return QSslCertificate(QByteArray::fromStdString(pki.ca.cert_pem), QSsl::Pem);
}

// A TLS server on loopback that answers each request with the bytes the
// test gives (a function of the request's number on its connection), in
// parts when they hold "|", and then closes the connection when told.
class ScriptServer : public QSslServer {
 public:
  struct Reply {
    QByteArray bytes;  // "|" splits writes
    bool close = false;
    bool hang = false;  // read the request, answer nothing
  };
  // Looked up anew for each complete request, so a test may replace it while connections stand. It
  // must be set before the first request arrives, since calling an empty std::function throws. The
  // number n starts at 1 on each connection, not once for the server.
  std::function<Reply(int n, const QByteArray& request)> script;
  int connections = 0;
  // The first is the number of connections open now, the second its highest value so far, which
  // still shows a brief excess after the connections have closed.
  int open = 0, mostOpen = 0;
  QList<QByteArray> requests;

  // The certificate and key are set before listening, so the first connection already finds them.
  // The key is read as an elliptic-curve key and has to be one. Listening without a port lets the
  // system choose a free one, which url() then reads back.
  explicit ScriptServer(const testing::TestPki& pki = Pki()) {
    QSslConfiguration c = QSslConfiguration::defaultConfiguration();
    c.setLocalCertificate(QSslCertificate(QByteArray::fromStdString(pki.leaf.cert_pem), QSsl::Pem));
    c.setPrivateKey(QSslKey(QByteArray::fromStdString(pki.leaf.key_pem), QSsl::Ec, QSsl::Pem));
    setSslConfiguration(c);
    // Qt queues a connection here once its TLS handshake is done, so a client that rejects the
    // certificate is not counted. One signal may stand for several sockets, hence the loop.
    connect(this, &QSslServer::pendingConnectionAvailable, this, [this] {
      while (QTcpSocket* s = nextPendingConnection()) serve(s);
    });
    listen(QHostAddress::LocalHost);
  }
  QUrl url(const QString& path = "/x", const QString& host = "127.0.0.1") const {
    return QUrl(QStringLiteral("https://%1:%2%3").arg(host).arg(serverPort()).arg(path));
  }

 private:
  void serve(QTcpSocket* s) {
    ++connections;
    mostOpen = std::max(mostOpen, ++open);
    // Buffer and request number belong to one connection: the read handler shares their ownership,
    // so they outlive this call and go with the handler.
    auto buffer = std::make_shared<QByteArray>();
    auto n = std::make_shared<int>(0);
    connect(s, &QTcpSocket::disconnected, this, [this, s] {
      --open;
      s->deleteLater();
    });
    connect(s, &QTcpSocket::readyRead, this, [this, s, buffer, n] {
      *buffer += s->readAll();
      // One read may hold part of a request or more than one. The loop takes complete requests off
      // the front and leaves the remainder for the next readyRead.
      for (;;) {
        const qsizetype end = buffer->indexOf("\r\n\r\n");
        if (end < 0) return;
        qsizetype length = 0;
        // The search runs on a lower-case copy, whose offsets match the buffer's. A match past the
        // head's end is body text and is ignored; without the header the length stays 0. The 16
        // skipped is the length of "content-length: ".
        if (const qsizetype at = buffer->toLower().indexOf("content-length: "); at >= 0 && at < end)
          length = buffer->mid(at + 16, buffer->indexOf("\r\n", at) - at - 16).toLongLong();
        // The 4 is the blank line that ends the head. With a head of 100 bytes before it and a
        // body of 7, the request is complete at 111 bytes.
        if (buffer->size() < end + 4 + length) return;
        const QByteArray request = buffer->left(end + 4 + length);
        buffer->remove(0, end + 4 + length);
        requests.append(request);
        const Reply r = script(++*n, request);
        // The request has been recorded by now, so a test can see that it arrived even though no
        // answer follows. The connection stays open until the client closes it.
        if (r.hang) return;
        // The parts go apart in time: the reader must join them.
        int at = 0;
        // "a|b" is written as "a" at 0 ms and "b" at 5 ms, with a close at 10 ms if asked for.
        // Empty bytes still make one empty part, so such a reply with close set ends the
        // connection after 5 ms without an answer.
        for (const QByteArray& part : r.bytes.split('|')) {
          // The socket is the timer's context: if it is destroyed first, the pending write is
          // dropped instead of using a dead pointer.
          QTimer::singleShot(at, s, [s, part] {
            s->write(part);
            s->flush();
          });
          at += 5;
        }
        if (r.close) QTimer::singleShot(at, s, [s] { s->disconnectFromHost(); });
      }
    });
  }
};

// The test CA is added to the default configuration and peer verification stays on, so the
// certificate checks are exercised for real.
QSslConfiguration Trusting(const testing::TestPki& pki = Pki()) {
  QSslConfiguration c = QSslConfiguration::defaultConfiguration();
  c.addCaCertificate(CaOf(pki));
  return c;
}

// The flags are the state at the end of the wait: whether the request was handed to a connection,
// and whether a connection was started for this exchange. A request on a standing connection has
// sent set and connecting clear.
struct Done {
  std::shared_ptr<HttpExchange> x;
  bool sent = false, connecting = false;
};

// Runs one exchange to its end. If the wait runs out, the test is marked failed but the exchange
// is returned all the same, so callers see it unfinished.
Done Get(ServiceHttpClient& http, const QUrl& url, QList<QPair<QByteArray, QByteArray>> headers = {},
         QByteArray method = "GET", QByteArray body = {}) {
  Done d;
  d.x = std::make_shared<HttpExchange>();
  d.x->method = method;
  d.x->url = url;
  d.x->headers = std::move(headers);
  d.x->body = std::move(body);
  // The callbacks stay in the exchange, which can outlive this call, so they share ownership of
  // the flags instead of referring to locals.
  auto sent = std::make_shared<bool>(false), connecting = std::make_shared<bool>(false);
  d.x->onSent = [sent] { *sent = true; };
  d.x->onConnecting = [connecting] { *connecting = true; };
  http.start(d.x);
  EXPECT_TRUE(testing::Eventually([&] { return d.x->finished; }, 10000));
  d.sent = *sent;
  d.connecting = *connecting;
  return d;
}

// Where close is false the connection stays open, so the client must tell from the framing alone
// that the answer is over. The answers without a length or chunks need close to be true, as only
// the end of the connection marks theirs; a 204 needs neither, having no body.
TEST(ServiceHttpTest, AnswersAreReadAsTheirFramingSays) {
  struct Case {
    const char* what;
    QByteArray answer;
    bool close;
    QNetworkReply::NetworkError error;
    std::optional<int> status;
    QByteArray body;
  };
  // This value alone fills the whole head limit of 65536 bytes, so the status line and header name
  // push the head past it.
  const QByteArray big(ServiceHttpClient::kMaxHeadBytes, 'h');
  const QByteArray large(3 * 1024 * 1024 + 7, 'x');  // read a piece a turn
  // The "|" marks are removed by the server and cut the answer at awkward places, such as inside a
  // header name or a chunk. In the chunked case "5;x=1" yields "hello", "6" yields " world", and
  // the trailer after the 0 chunk must not reach the body.
  const Case cases[] = {
      {"a large body", "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(large.size()) + "\r\n\r\n" + large, false,
       QNetworkReply::NoError, 200, large},
      {"a large body to the end", "HTTP/1.1 200 OK\r\n\r\n" + large, true, QNetworkReply::NoError, 200, large},
      {"length, in parts", "HTTP/1.1 200 OK\r\nContent-|Length: 11\r\nX-A: b\r\n\r\nhello| world", false,
       QNetworkReply::NoError, 200, "hello world"},
      {"chunked with extensions and trailers", "HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n5;x=1\r\nhello|\r\n6\r\n wo|rld\r\n0\r\nT: 1\r\n\r\n",
       false, QNetworkReply::NoError, 201, "hello world"},
      {"an interim answer first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\nno", false,
       QNetworkReply::NoError, 404, "no"},
      {"to the end of the connection", "HTTP/1.1 200 OK\r\n\r\nall of it", true, QNetworkReply::NoError, 200, "all of it"},
      {"no content", "HTTP/1.1 204 No Content\r\n\r\n", false, QNetworkReply::NoError, 204, ""},
      {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf", true, QNetworkReply::RemoteHostClosedError, 200, "half"},
      {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nab", false,
       QNetworkReply::ProtocolFailure, std::nullopt, ""},
      {"a signed length", "HTTP/1.1 200 OK\r\nContent-Length: -2\r\n\r\nab", false, QNetworkReply::ProtocolFailure,
       std::nullopt, ""},
      {"compressed, never asked for", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 2\r\n\r\nab", false,
       QNetworkReply::ProtocolFailure, std::nullopt, ""},
      {"another transfer coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", false,
       QNetworkReply::ProtocolFailure, std::nullopt, ""},
      {"not HTTP", "SSH-2.0-x\r\n\r\n", false, QNetworkReply::ProtocolFailure, std::nullopt, ""},
      {"a folded header", "HTTP/1.1 200 OK\r\nA: b\r\n c\r\nContent-Length: 0\r\n\r\n", false,
       QNetworkReply::ProtocolFailure, std::nullopt, ""},
      {"a bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false,
       QNetworkReply::ProtocolFailure, 200, ""},
      {"a head past its bound", "HTTP/1.1 200 OK\r\nX: " + big + "\r\n\r\n", false, QNetworkReply::ProtocolFailure,
       std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new server and client for each case keep a connection spoiled by one answer from carrying
    // into the next.
    ScriptServer server;
    server.script = [&](int, const QByteArray&) { return ScriptServer::Reply{c.answer, c.close}; };
    ServiceHttpClient http(Trusting());
    const Done d = Get(http, server.url());
    EXPECT_EQ(d.x->error, c.error);
    EXPECT_EQ(d.x->status, c.status);
    // The body is compared whenever a status was read, even beside an error: the answer cut short
    // keeps status 200 and "half". A failure in the head has no status and its body is not looked
    // at.
    if (c.error == QNetworkReply::NoError || c.status) {
      EXPECT_EQ(d.x->responseBody, c.body);
    }
  }
}

TEST(ServiceHttpTest, OneConnectionCarriesRequestsInTurnUntilTheServerEndsIt) {
  ScriptServer server;
  // The body is the request's number on its connection, so the answer itself tells which
  // connection was used. The third answer only announces the close; the server leaves the socket
  // open, and it is the client that has to drop it.
  server.script = [](int n, const QByteArray&) {
    const QByteArray body = QByteArray::number(n);
    return ScriptServer::Reply{"HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(body.size()) +
                                   (n == 3 ? "\r\nConnection: close" : "") + "\r\n\r\n" + body};
  };
  ServiceHttpClient http(Trusting());
  for (int i = 1; i <= 3; ++i) {
    const Done d = Get(http, server.url("/n?i=" + QString::number(i)));
    EXPECT_EQ(d.x->responseBody, QByteArray::number(i));
    EXPECT_EQ(d.connecting, i == 1) << i;  // only the first waits for a connection
    EXPECT_TRUE(d.sent);
  }
  EXPECT_EQ(server.connections, 1);
  EXPECT_EQ(http.connectionCount(), 0);  // "Connection: close" ended it
  // The answer is "1" again because the count restarts on the new connection.
  EXPECT_EQ(Get(http, server.url()).x->responseBody, "1");
  EXPECT_EQ(server.connections, 2);
  // The request line and head as written.
  EXPECT_TRUE(server.requests[1].startsWith(
      QStringLiteral("GET /n?i=2 HTTP/1.1\r\nHost: 127.0.0.1:%1\r\n\r\n").arg(server.serverPort()).toLatin1()))
      << server.requests[1].toStdString();
}

TEST(ServiceHttpTest, AGetGoesOnceMoreWhenItsKeptAliveConnectionClosesUnanswered) {
  // The server ends the connection as the second request on it arrives, as
  // one closing an idle connection at that moment would.
  ScriptServer server;
  // The second request on a connection gets no answer, only a close. The resent GET is the first
  // on its new connection and gets "ok", giving two connections and three requests: the first, the
  // unanswered one and its repeat.
  server.script = [](int n, const QByteArray&) {
    if (n == 2) return ScriptServer::Reply{{}, true};
    return ScriptServer::Reply{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"};
  };
  ServiceHttpClient http(Trusting());
  EXPECT_EQ(Get(http, server.url()).x->responseBody, "ok");
  const Done again = Get(http, server.url());
  EXPECT_EQ(again.x->responseBody, "ok");
  EXPECT_TRUE(again.x->resent);
  EXPECT_EQ(server.connections, 2);
  EXPECT_EQ(server.requests.size(), 3);
  // A POST is not sent twice: it may have been done.
  server.script = [](int, const QByteArray&) { return ScriptServer::Reply{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}; };
  // This POST is answered on the second connection, so the next one goes out on a kept-alive
  // connection as well. That is the situation in which a GET was resent, and only the method
  // differs.
  EXPECT_EQ(Get(http, server.url(), {}, "POST").x->status, 200);
  server.script = [](int, const QByteArray&) { return ScriptServer::Reply{{}, true}; };
  const Done post = Get(http, server.url(), {}, "POST");
  EXPECT_EQ(post.x->error, QNetworkReply::RemoteHostClosedError);
  // The fifth request is the unanswered POST; a repeat would have made six requests and a third
  // connection.
  EXPECT_EQ(server.requests.size(), 5);
  EXPECT_EQ(server.connections, 2);
  // Nor is a GET on a new connection, nor a GET twice.
  const Done fresh = Get(http, server.url());
  EXPECT_EQ(fresh.x->error, QNetworkReply::RemoteHostClosedError);
  EXPECT_FALSE(fresh.x->resent);
  EXPECT_EQ(server.requests.size(), 6);
  EXPECT_EQ(server.connections, 3);
}

TEST(ServiceHttpTest, APostCarriesItsLengthAndAHeaderWithALineBreakNeverLeaves) {
  ScriptServer server;
  server.script = [](int, const QByteArray&) { return ScriptServer::Reply{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}; };
  ServiceHttpClient http(Trusting());
  const Done post = Get(http, server.url(), {{"X-Request-ID", "abc"}}, "POST", "{\"a\":1}");
  EXPECT_EQ(post.x->status, 200);
  ASSERT_EQ(server.requests.size(), 1);
  // The body {"a":1} is 7 bytes. The match also fixes the order: the caller's header comes first,
  // then the length, then the blank line and the body.
  EXPECT_TRUE(server.requests[0].contains("\r\nX-Request-ID: abc\r\nContent-Length: 7\r\n\r\n{\"a\":1}"));
  EXPECT_EQ(Get(http, server.url(), {}, "POST").x->status, 200);
  // An empty POST still states its length.
  EXPECT_TRUE(server.requests[1].contains("\r\nContent-Length: 0\r\n\r\n"));
  // The last value needs its explicit size of 3, since the constructor would otherwise stop at the
  // NUL and pass a harmless "a". The request count staying at 2 shows that these failed before
  // anything was written.
  for (const QByteArray& value : {QByteArray("Bearer a\r\nX-Evil: 1"), QByteArray("a\nb"), QByteArray("a\0b", 3)}) {
    const Done bad = Get(http, server.url(), {{"Authorization", value}});
    EXPECT_EQ(bad.x->error, QNetworkReply::ProtocolInvalidOperationError);
    EXPECT_FALSE(bad.sent);
  }
  EXPECT_EQ(server.requests.size(), 2);
}

TEST(ServiceHttpTest, SixConnectionsAnOriginAndTheRestWaitTheirTurn) {
  ScriptServer server;
  server.script = [](int, const QByteArray& request) {
    if (request.contains("/hang")) return ScriptServer::Reply{{}, false, true};
    return ScriptServer::Reply{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"};
  };
  ServiceHttpClient http(Trusting());
  std::vector<std::shared_ptr<HttpExchange>> held;
  for (int i = 0; i < 8; ++i) {
    auto x = std::make_shared<HttpExchange>();
    x->method = "GET";
    // Exchanges 0 to 6 hang and 7 can be answered. The first six take the connections, leaving 6
    // and then 7 in the queue.
    x->url = server.url(i < 7 ? "/hang" : "/ok");
    http.start(x);
    held.push_back(x);
  }
  ASSERT_TRUE(testing::Eventually([&] { return server.requests.size() == 6; }, 10000));
  // The wait gives a seventh request time to show up if the limit did not hold.
  testing::Settle(100);
  EXPECT_EQ(server.requests.size(), 6u);
  EXPECT_EQ(server.mostOpen, 6);
  // A waiting exchange that is aborted never leaves; an aborted one on the
  // wire frees its place for the next in line.
  http.abort(held[6]);
  EXPECT_EQ(held[6]->error, QNetworkReply::OperationCanceledError);
  http.abort(held[0]);
  EXPECT_EQ(held[0]->error, QNetworkReply::OperationCanceledError);
  ASSERT_TRUE(testing::Eventually([&] { return held[7]->finished; }, 10000));
  EXPECT_EQ(held[7]->responseBody, "ok");
  // Six hanging requests and "/ok" make seven; an eighth would mean that the aborted exchange 6
  // had left after all.
  EXPECT_EQ(server.requests.size(), 7u);
  EXPECT_FALSE(server.requests.last().isEmpty());
  for (int i = 1; i < 6; ++i) EXPECT_FALSE(held[i]->finished);
  for (int i = 1; i < 6; ++i) http.abort(held[i]);
}

TEST(ServiceHttpTest, AnIdleConnectionClosesAfterItsLimitAndABusyOneStays) {
  ScriptServer server;
  server.script = [](int, const QByteArray& request) {
    if (request.contains("/hang")) return ScriptServer::Reply{{}, false, true};
    return ScriptServer::Reply{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"};
  };
  // An idle limit of 300 ms instead of the default two minutes lets the test see the close.
  ServiceHttpClient http(Trusting(), nullptr, 300);
  auto held = std::make_shared<HttpExchange>();
  held->method = "GET";
  held->url = server.url("/hang");
  http.start(held);
  // The hanging exchange occupies its connection, so this one needs a second, which then falls
  // idle.
  EXPECT_EQ(Get(http, server.url()).x->status, 200);
  EXPECT_EQ(http.connectionCount(), 2);
  ASSERT_TRUE(testing::Eventually([&] { return http.connectionCount() == 1; }, 5000));
  // The further wait is longer than the idle limit, so a client that counted the unanswered
  // request as idle would close its connection here.
  testing::Settle(500);
  EXPECT_EQ(http.connectionCount(), 1);
  EXPECT_FALSE(held->finished);
  EXPECT_EQ(server.open, 1);
  http.abort(held);
}

TEST(ServiceHttpTest, AWarmedConnectionCarriesTheNextRequest) {
  ScriptServer server;
  server.script = [](int, const QByteArray&) { return ScriptServer::Reply{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}; };
  ServiceHttpClient http(Trusting());
  int encrypted = 0;
  QObject::connect(&http, &ServiceHttpClient::encrypted, &http, [&] { ++encrypted; });
  http.warm("127.0.0.1", server.serverPort());
  http.warm("127.0.0.1", server.serverPort());  // one standing is enough
  ASSERT_TRUE(testing::Eventually([&] { return encrypted == 1; }));
  EXPECT_TRUE(server.requests.isEmpty());
  // No connection starts for this exchange, as the warmed one is taken. The single connection at
  // the server also shows that the second warm() opened nothing.
  const Done d = Get(http, server.url());
  EXPECT_EQ(d.x->status, 200);
  EXPECT_FALSE(d.connecting);
  EXPECT_EQ(server.connections, 1);
}

// The exchange is taken by value, so the coroutine's frame owns a share of it; the awaiter holds
// another while the wait lasts.
QCoro::Task<void> AwaitExchange(std::shared_ptr<HttpExchange> x, bool* resumed) {
  co_await ExchangeFinished{x};
  *resumed = true;
}

// The waiting coroutine holds the exchange while it waits and lets go of it
// once, however the exchange ends: a count one short frees the exchange
// while the client still uses it.
TEST(ServiceHttpTest, AnAwaitedExchangeIsReleasedOnceHoweverItEnds) {
  ScriptServer server;
  server.script = [](int, const QByteArray& request) {
    ScriptServer::Reply r{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"};
    r.hang = request.contains("/hang");
    return r;
  };
  ServiceHttpClient http(Trusting());
  enum class End { BeforeTheWait, AnswerWhileWaiting, AbortWhileWaiting };
  for (const End end : {End::BeforeTheWait, End::AnswerWhileWaiting, End::AbortWhileWaiting}) {
    SCOPED_TRACE(static_cast<int>(end));
    auto x = std::make_shared<HttpExchange>();
    x->method = "GET";
    x->url = server.url();
    if (end == End::AbortWhileWaiting) x->url.setPath(QStringLiteral("/hang"));
    const std::weak_ptr<HttpExchange> watch = x;
    bool resumed = false;
    // The request list grows over the rounds, so the wait before the abort compares with the size
    // at the start of this one.
    const qsizetype asked = server.requests.size();
    {
      if (end == End::BeforeTheWait) {
        http.start(x);
        ASSERT_TRUE(testing::Eventually([&] { return x->finished; }, 10000));
      }
      // The task starts running at once. For an exchange already finished await_ready() is true,
      // so the coroutine runs through without suspending and resumed is set before the call
      // returns.
      QCoro::Task<void> waiting = AwaitExchange(x, &resumed);
      EXPECT_EQ(resumed, end == End::BeforeTheWait);
      if (end != End::BeforeTheWait) {
        // Counted before start(), while the client has no share yet that could blur the number.
        EXPECT_EQ(watch.use_count(), 3);  // this test, the coroutine's argument and its wait
        http.start(x);
      }
      if (end == End::AbortWhileWaiting) {
        // Waits until the server has the request, so the abort hits an exchange on the wire and
        // not one still connecting.
        ASSERT_TRUE(testing::Eventually([&] { return server.requests.size() > asked; }, 10000));
        http.abort(x);
      }
      ASSERT_TRUE(testing::Eventually([&] { return resumed; }, 10000));
    }
    // The task has gone out of scope with its frame, argument and awaiter, so the test's own
    // pointer must be the last. A higher count means that the coroutine or the client still holds
    // the exchange.
    const long owners = watch.use_count();
    // Counted short, the exchange is gone already: this test's pointer is
    // left alone rather than released into freed memory.
    if (owners != 1) (void)new std::shared_ptr<HttpExchange>(std::move(x));
    ASSERT_EQ(owners, 1);
    EXPECT_EQ(x->status, end == End::AbortWhileWaiting ? std::nullopt : std::optional<int>(200));
    EXPECT_EQ(x->error, end == End::AbortWhileWaiting ? QNetworkReply::OperationCanceledError : QNetworkReply::NoError);
  }
}

// The server's leaf comes from a CA that the client was not given. The handshake fails before the
// request is written, so onSent must not have run.
TEST(ServiceHttpTest, AnUntrustedCertificateEndsTheHandshake) {
  const testing::TestPki other = testing::MakeTestPki("Another CA");
  ScriptServer server(other);
  server.script = [](int, const QByteArray&) { return ScriptServer::Reply{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}; };
  ServiceHttpClient http(Trusting());
  const Done d = Get(http, server.url());
  EXPECT_EQ(d.x->error, QNetworkReply::SslHandshakeFailedError);
  EXPECT_FALSE(d.sent);
  EXPECT_TRUE(server.requests.isEmpty());
}

// A CONNECT proxy: the request line it was asked, then bytes both ways.
class ConnectProxy : public QTcpServer {
 public:
  QByteArray asked;
  ConnectProxy() {
    connect(this, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* in = nextPendingConnection()) {
        // A child of the incoming socket, so deleting that one on disconnect also closes the
        // onward side.
        auto* out = new QTcpSocket(in);
        auto head = std::make_shared<QByteArray>();
        connect(in, &QTcpSocket::readyRead, in, [this, in, out, head] {
          // Once the onward side is connected, bytes are passed on unread. Before that they are
          // gathered until the CONNECT head is complete.
          if (out->state() == QAbstractSocket::ConnectedState) return (void)out->write(in->readAll());
          *head += in->readAll();
          const qsizetype end = head->indexOf("\r\n\r\n");
          if (end < 0) return;
          asked = head->left(head->indexOf("\r\n"));
          // "CONNECT service.invalid:5000 HTTP/1.1" gives the target "service.invalid" and "5000".
          // Only the port is used below: the connection goes to loopback, so the name need not
          // resolve.
          const QList<QByteArray> target = asked.split(' ').value(1).split(':');
          // Bytes that came behind the CONNECT head already belong to the tunnel and are passed on
          // first, once the onward side is connected.
          connect(out, &QTcpSocket::connected, in, [in, out, rest = head->mid(end + 4)] {
            in->write("HTTP/1.1 200 Connection established\r\n\r\n");
            out->write(rest);
          });
          connect(out, &QTcpSocket::readyRead, in, [in, out] { in->write(out->readAll()); });
          // Keeps the onward connection direct, whatever proxy the application has set.
          out->setProxy(QNetworkProxy::NoProxy);
          out->connectToHost(QHostAddress::LocalHost, target.value(1).toUShort());
        });
        connect(in, &QTcpSocket::disconnected, in, &QObject::deleteLater);
      }
    });
    listen(QHostAddress::LocalHost);
  }
};

TEST(ServiceHttpTest, ConnectionsTakeTheApplicationsProxyRoute) {
  // Qt never asks the factory about loopback names: the service's name is
  // one that only the proxy reaches.
  const testing::TestPki pki = testing::MakeTestPki("Test CA", "DNS:service.invalid,IP:127.0.0.1");
  ScriptServer server(pki);
  server.script = [](int, const QByteArray&) { return ScriptServer::Reply{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}; };
  ConnectProxy proxy;
  bool started = true;
  // The lambda refers to locals of this test, so changing started below alters the route for later
  // connections.
  PelloraHttpOverrides::install([&] { return ProxyRouteState{started, false, proxy.serverPort()}; });
  ServiceHttpClient http(Trusting(pki));
  const Done tunnelled = Get(http, server.url("/x", "service.invalid"));
  EXPECT_EQ(tunnelled.x->responseBody, "ok");
  EXPECT_EQ(proxy.asked, QStringLiteral("CONNECT service.invalid:%1 HTTP/1.1").arg(server.serverPort()).toLatin1());
  // Stopped: the next connection goes direct, where the name does not resolve.
  started = false;
  proxy.asked.clear();
  // A new client is needed: the first may still hold its tunnelled connection and would reuse it
  // without asking for a route.
  ServiceHttpClient direct(Trusting(pki));
  EXPECT_EQ(Get(direct, server.url("/x", "service.invalid")).x->error, QNetworkReply::HostNotFoundError);
  EXPECT_TRUE(proxy.asked.isEmpty());
  // Removes the application-wide factory before the locals its lambda refers to are gone, and
  // keeps it out of later tests.
  QNetworkProxyFactory::setApplicationProxyFactory(nullptr);
}

}  // namespace
}  // namespace kalvento
