/*
 * Speaks HTTP/1.1 over TLS connections that are kept per host and port and carry one exchange at a
 * time. start() queues an exchange, next() gives it a connection, send() writes it once the TLS
 * session stands, and readFrom() parses the answer as it arrives. finish() settles the connection,
 * lets next() serve the queue and reports the end; failed() and abort() handle the early ends.
 * Callbacks run inside these calls and may start or abort exchanges, so the order of steps
 * matters. drop() destroys a Connection, and no pointer to it may be used afterwards.
 */
#include "service/service_http.h"

#include <QElapsedTimer>
#include <QSslSocket>

#include <algorithm>
#include <deque>
#include <vector>

namespace kalvento {

namespace {

// A request for a connection that stood idle this long goes on a new one
// unless it is a GET: a server that closes idle connections may be closing
// this one while it is written, and only a GET may be sent again elsewhere.
constexpr qint64 kIdleForUnsafeMs = 2000;
// Bounds a chunk-size line whose end has not come yet, so that the buffer cannot grow without
// limit.
constexpr qsizetype kMaxChunkLine = 1024;
constexpr qint64 kReadPieceBytes = 256 * 1024;
// The status line counts too, so at most 255 headers pass.
constexpr int kMaxHeaderLines = 256;

// Visible ASCII without the separators of HTTP. Used for the names sent and for those received, so
// white space inside or after a name is refused in both directions.
bool isToken(const QByteArray& s) {
  if (s.isEmpty()) return false;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 32 || u >= 127 || c == ':' || c == '(' || c == ')' || c == ',' || c == '/' || c == ';' ||
        c == '<' || c == '=' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' ||
        c == '{' || c == '}' || c == '"')
      return false;
  }
  return true;
}

// A header value holds no line break or NUL: a token the service sent could
// otherwise add headers of its own.
bool isFieldValue(const QByteArray& s) {
  return std::none_of(s.cbegin(), s.cend(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// failed() compares the result with RemoteHostClosedError to decide on a resend and on the end of
// an unbounded body, so that error must keep its own value. What is not listed becomes
// UnknownNetworkError.
QNetworkReply::NetworkError fromSocketError(QAbstractSocket::SocketError e) {
  switch (e) {
    case QAbstractSocket::HostNotFoundError: return QNetworkReply::HostNotFoundError;
    case QAbstractSocket::ConnectionRefusedError: return QNetworkReply::ConnectionRefusedError;
    case QAbstractSocket::RemoteHostClosedError: return QNetworkReply::RemoteHostClosedError;
    case QAbstractSocket::SocketTimeoutError: return QNetworkReply::TimeoutError;
    case QAbstractSocket::SslHandshakeFailedError: return QNetworkReply::SslHandshakeFailedError;
    case QAbstractSocket::ProxyConnectionRefusedError: return QNetworkReply::ProxyConnectionRefusedError;
    case QAbstractSocket::ProxyConnectionClosedError: return QNetworkReply::ProxyConnectionClosedError;
    case QAbstractSocket::ProxyNotFoundError: return QNetworkReply::ProxyNotFoundError;
    case QAbstractSocket::ProxyConnectionTimeoutError: return QNetworkReply::ProxyTimeoutError;
    case QAbstractSocket::ProxyAuthenticationRequiredError: return QNetworkReply::ProxyAuthenticationRequiredError;
    default: return QNetworkReply::UnknownNetworkError;
  }
}

}  // namespace

// One host and port, its connections and the exchanges that have none yet. It is held by pointer
// in origins_, so its address stays the same for the connections that point back to it while the
// table grows.
struct ServiceHttpClient::Origin {
  QString host;
  quint16 port = 443;
  QByteArray hostHeader;
  std::vector<std::unique_ptr<Connection>> connections;
  // Served from the front; a GET to be sent again is put back there and keeps its turn.
  std::deque<std::shared_ptr<HttpExchange>> waiting;
};

// A null exchange means idle or opening ahead of need. The parser's place (in, read, left) lives
// here and not in readFrom(), so an answer may arrive cut at any byte. The origin's list owns this
// object; the socket is a child of the client and is released by drop().
struct ServiceHttpClient::Connection {
  // Head leads to Length, ChunkSize or UntilClose. A chunked body goes round ChunkSize, ChunkData
  // and ChunkEnd until a chunk of size 0 leads to Trailers.
  enum class Read { Head, Length, ChunkSize, ChunkData, ChunkEnd, Trailers, UntilClose };
  Origin* origin = nullptr;
  QSslSocket* socket = nullptr;
  std::shared_ptr<HttpExchange> exchange;
  bool ready = false;  // the TLS session stands
  bool reused = false; // an answer came on it before
  // Started when the TLS session stands and again after each answer, so it is read only where
  // ready is true and no exchange is carried.
  QElapsedTimer idle;
  QByteArray in;       // read, not yet parsed
  Read read = Read::Head;
  qint64 left = 0;     // of the body or the chunk
  // Makes finish() drop the connection even after a good answer.
  bool closeAfter = false;
  // The answer to a HEAD may name a length for a body that is not sent.
  bool noBody = false;
};

ServiceHttpClient::ServiceHttpClient(QSslConfiguration ssl, QObject* parent, int idleCloseMs)
    : ServiceHttpClient([ssl = std::move(ssl)] { return ssl; }, parent, idleCloseMs) {}

ServiceHttpClient::ServiceHttpClient(std::function<QSslConfiguration()> ssl, QObject* parent, int idleCloseMs)
    : QObject(parent), makeSsl_(std::move(ssl)), idleCloseMs_(idleCloseMs) {
  // An idle connection outlives its limit by about a quarter at most: with 60 s the sweep runs
  // every 15 s and closes it after 60 to 75 s. The lower bound of 1 keeps the timer from firing on
  // every turn of the loop.
  sweep_.setInterval(std::max(1, idleCloseMs / 4));
  QObject::connect(&sweep_, &QTimer::timeout, this, &ServiceHttpClient::sweep);
}

// The configuration is made when the first connection opens and then kept; the factory is released
// with all it holds, so ssl_ must not be reset later. Only HTTP/1.1 is offered to the server,
// since that is what readFrom() can parse.
const QSslConfiguration& ServiceHttpClient::ssl() {
  if (!ssl_) {
    ssl_ = makeSsl_();
    ssl_->setAllowedNextProtocols({QSslConfiguration::NextProtocolHttp1_1});
    makeSsl_ = nullptr;
  }
  return *ssl_;
}

// The old connections are gathered first because drop() erases from the list being walked. Those
// still opening are left alone: their idle time has not begun. With none left the timer stops, and
// open() starts it again.
void ServiceHttpClient::sweep() {
  for (auto& [key, o] : origins_) {
    std::vector<Connection*> old;
    for (auto& c : o->connections)
      if (!c->exchange && c->ready && c->idle.elapsed() > idleCloseMs_) old.push_back(c.get());
    for (Connection* c : old) drop(c);
  }
  if (connectionCount() == 0) sweep_.stop();
}

// The signals are cut before abort(), which would otherwise report the close to failed() while the
// client is being destroyed. Exchanges still waiting or under way get no onFinished.
ServiceHttpClient::~ServiceHttpClient() {
  for (auto& [key, origin] : origins_)
    for (auto& c : origin->connections) {
      QObject::disconnect(c->socket, nullptr, this, nullptr);
      c->socket->abort();
    }
}

int ServiceHttpClient::connectionCount() const {
  int n = 0;
  for (const auto& [key, origin] : origins_) n += static_cast<int>(origin->connections.size());
  return n;
}

ServiceHttpClient::Origin& ServiceHttpClient::originOf(const QUrl& url) {
  // Encoded and in lower case, so that two spellings of one host share their connections.
  const QString host = url.host(QUrl::FullyEncoded).toLower();
  const quint16 port = static_cast<quint16>(url.port(443));
  const std::string key = host.toStdString() + ':' + std::to_string(port);
  std::unique_ptr<Origin>& o = origins_[key];
  if (!o) {
    o = std::make_unique<Origin>();
    o->host = host;
    o->port = port;
    // url.host() gives an IPv6 address without brackets, and the port is named only when it is not
    // 443: host ::1 with port 8443 becomes [::1]:8443.
    o->hostHeader = (host.contains(QLatin1Char(':')) ? '[' + host.toLatin1() + ']' : host.toLatin1()) +
                    (port == 443 ? QByteArray() : ':' + QByteArray::number(port));
  }
  return *o;
}

// Opens a connection that belongs to no exchange; next() hands it out even while its handshake
// runs. It counts toward the limit per origin like the others.
void ServiceHttpClient::warm(const QString& host, quint16 port) {
  QUrl url;
  url.setScheme(QStringLiteral("https"));
  url.setHost(host);
  url.setPort(port);
  Origin& o = originOf(url);
  // One standing or opening for nobody is warm enough.
  for (const auto& c : o.connections)
    if (!c->exchange) return;
  if (o.connections.size() < kMaxConnectionsPerOrigin) open(o, nullptr);
}

// A refused exchange ends before this returns: onFinished runs inside the call, and the caller
// must be ready for that.
void ServiceHttpClient::start(const std::shared_ptr<HttpExchange>& x) {
  bool valid = isToken(x->method) && x->url.scheme() == QLatin1String("https") && !x->url.host().isEmpty();
  for (const auto& [k, v] : x->headers) valid = valid && isToken(k) && isFieldValue(v);
  if (!valid) {
    x->finished = true;
    x->error = QNetworkReply::ProtocolInvalidOperationError;
    if (auto done = std::move(x->onFinished)) done();
    return;
  }
  Origin& o = originOf(x->url);
  // Joins the end of the queue even when a connection is free, so that those already waiting go
  // first.
  o.waiting.push_back(x);
  next(o);
}

// x is null for a connection warmed ahead. Otherwise the exchange is bound at once and sent when
// the handshake is done.
ServiceHttpClient::Connection* ServiceHttpClient::open(Origin& o, const std::shared_ptr<HttpExchange>& x) {
  auto owned = std::make_unique<Connection>();
  Connection* c = owned.get();
  c->origin = &o;
  c->exchange = x;
  c->socket = new QSslSocket(this);
  c->socket->setSslConfiguration(ssl());
  // A large answer is taken a bounded piece a turn: the loop stays free
  // between pieces.
  c->socket->setReadBufferSize(kReadPieceBytes);
  QSslSocket* s = c->socket;
  // Turns off the delay that collects small writes, so a short request leaves without waiting for
  // an acknowledgement.
  QObject::connect(s, &QSslSocket::connected, this, [s] { s->setSocketOption(QAbstractSocket::LowDelayOption, 1); });
  // An exchange may have been bound during the handshake and is sent now; without one, the queue
  // is looked at and the connection stays idle if that is empty.
  QObject::connect(s, &QSslSocket::encrypted, this, [this, c] {
    c->ready = true;
    c->idle.start();
    if (c->exchange) send(c);
    else next(*c->origin);
    emit encrypted();
  });
  QObject::connect(s, &QSslSocket::readyRead, this, [this, c] { readFrom(c); });
  QObject::connect(s, &QSslSocket::errorOccurred, this,
                   [this, c](QAbstractSocket::SocketError e) { failed(c, fromSocketError(e)); });
  // A close can be reported both as an error and as disconnected. Once drop() has run, the links
  // are cut and the second report does not arrive.
  QObject::connect(s, &QSslSocket::disconnected, this, [this, c] { failed(c, QNetworkReply::RemoteHostClosedError); });
  // Listed before connecting begins, because a failure leads to drop(), which looks for the
  // connection in this list.
  o.connections.push_back(std::move(owned));
  if (!sweep_.isActive()) sweep_.start();
  if (x && x->onConnecting) x->onConnecting();
  s->connectToHostEncrypted(o.host, o.port);
  return c;
}

// Needs a ready connection with its exchange set. Head and body go out as one write, and the
// parser starts afresh, so nothing left from the previous answer steers this one.
void ServiceHttpClient::send(Connection* c) {
  const std::shared_ptr<HttpExchange> x = c->exchange;
  // Fully encoded, so no blank or line break from the URL can get into the request line.
  QByteArray target = x->url.path(QUrl::FullyEncoded).toLatin1();
  if (target.isEmpty()) target = "/";
  if (x->url.hasQuery()) target += '?' + x->url.query(QUrl::FullyEncoded).toLatin1();
  QByteArray head;
  head.reserve(256 + x->body.size());
  head += x->method + ' ' + target + " HTTP/1.1\r\nHost: " + c->origin->hostHeader + "\r\n";
  for (const auto& [k, v] : x->headers) head += k + ": " + v + "\r\n";
  // These methods state a length even for an empty body, so the server need not guess whether one
  // follows; a GET without a body names none.
  if (!x->body.isEmpty() || x->method == "POST" || x->method == "PUT" || x->method == "PATCH")
    head += "Content-Length: " + QByteArray::number(x->body.size()) + "\r\n";
  head += "\r\n";
  head += x->body;
  c->in.clear();
  c->read = Connection::Read::Head;
  c->closeAfter = false;
  c->noBody = x->method == "HEAD";
  c->socket->write(head);
  // Out now: left to the socket, the bytes wait for a later turn of the loop.
  c->socket->flush();
  if (x->onSent) x->onSent();
}

namespace {

// "HTTP/1.1 200 OK": the status, or none.
std::optional<int> statusOf(QByteArrayView line, bool& http10) {
  // "HTTP/1.1 200" has 12 characters: the minor version at index 7, a space at 8 and the status at
  // 9 to 11. The reason may be absent, but a fourth digit is refused by the test of index 12.
  if (line.size() < 12 || !line.startsWith("HTTP/1.") || line[8] != ' ') return std::nullopt;
  if (line[7] != '0' && line[7] != '1') return std::nullopt;
  http10 = line[7] == '0';
  int status = 0;
  for (int i = 9; i < 12; ++i) {
    if (line[i] < '0' || line[i] > '9') return std::nullopt;
    status = status * 10 + (line[i] - '0');
  }
  if (line.size() > 12 && line[12] != ' ') return std::nullopt;
  if (status < 100) return std::nullopt;
  return status;
}

}  // namespace

// A state machine over c->in: each state takes what it can, then goes on or returns to wait for
// more bytes. finish() may destroy c or give it to another exchange, so every call of it here is
// also a return.
void ServiceHttpClient::readFrom(Connection* c) {
  using Read = Connection::Read;
  if (!c->exchange) {
    // Bytes nobody asked for, or the end of an idle connection.
    Origin& o = *c->origin;
    // The origin was taken first, since c is gone after this.
    drop(c);
    return next(o);
  }
  // A reference of its own: the exchange must outlive its removal from c by finish() or by an
  // abort in a callback.
  const std::shared_ptr<HttpExchange> x = c->exchange;
  c->in += c->socket->readAll();
  // False means that the callback ended the exchange; c may be destroyed then, and the caller
  // returns without touching it.
  const auto progress = [&] {
    if (x->onProgress) x->onProgress(x->responseBody.size());
    return !x->finished;  // the callback may have aborted it
  };
  // Takes no more than belongs to the body or chunk. What lies beyond stays in c->in for the next
  // state, or makes finish() drop the connection.
  const auto takeBody = [&] {
    const qint64 take = std::min<qint64>(c->left, c->in.size());
    x->responseBody.append(c->in.constData(), take);
    c->in.remove(0, take);
    c->left -= take;
  };
  for (;;) {
    switch (c->read) {
      case Read::Head: {
        const qsizetype end = c->in.indexOf("\r\n\r\n");
        // Too long is an error whether or not the end has been seen; only a head still within the
        // limit waits for more.
        if (end < 0 || end + 4 > kMaxHeadBytes) {
          if (c->in.size() > kMaxHeadBytes || end >= 0) return finish(c, QNetworkReply::ProtocolFailure);
          return (void)progress();
        }
        // Every line with its CR LF, the blank one left out.
        QList<QByteArray> lines = c->in.left(end + 2).split('\n');
        // The text ends with a line feed, so split() leaves an empty last piece.
        lines.removeLast();
        c->in.remove(0, end + 4);
        bool http10 = false;
        // Lines are cut at LF but must end in CR LF; a bare LF shows up as a line without its CR
        // and is refused.
        if (!lines.first().endsWith('\r')) return finish(c, QNetworkReply::ProtocolFailure);
        const std::optional<int> status = statusOf(QByteArrayView(lines.first()).chopped(1), http10);
        if (!status || lines.size() > kMaxHeaderLines) return finish(c, QNetworkReply::ProtocolFailure);
        QList<QPair<QByteArray, QByteArray>> headers;
        std::optional<qint64> length;
        bool chunked = false;
        for (qsizetype i = 1; i < lines.size(); ++i) {
          QByteArray line = lines[i];
          if (!line.endsWith('\r')) return finish(c, QNetworkReply::ProtocolFailure);
          line.chop(1);
          const qsizetype colon = line.indexOf(':');
          // No folded lines, no name without a colon.
          if (colon <= 0 || line.startsWith(' ') || line.startsWith('\t')) return finish(c, QNetworkReply::ProtocolFailure);
          QByteArray name = line.left(colon).toLower();
          // A blank between name and colon is refused here as well, since a token holds none.
          if (!isToken(name)) return finish(c, QNetworkReply::ProtocolFailure);
          QByteArray value = line.mid(colon + 1).trimmed();
          if (name == "content-length") {
            // 18 digits stay below the limit of a signed 64-bit number, about 9.2e18, and a sign
            // fails the digit test. A repeated length must agree with the first: 5 and 5 pass, 5
            // and 6 do not, as the end of the body would be in doubt.
            bool ok = value.size() <= 18 && !value.isEmpty() &&
                      std::all_of(value.cbegin(), value.cend(), [](char ch) { return ch >= '0' && ch <= '9'; });
            const qint64 n = ok ? value.toLongLong(&ok) : -1;
            if (!ok || (length && *length != n)) return finish(c, QNetworkReply::ProtocolFailure);
            length = n;
          } else if (name == "transfer-encoding") {
            // Chunked is the one coding we read; it comes last.
            if (value.toLower() != "chunked") return finish(c, QNetworkReply::ProtocolFailure);
            chunked = true;
          } else if (name == "content-encoding") {
            // None was asked for.
            if (value.toLower() != "identity") return finish(c, QNetworkReply::ProtocolFailure);
          } else if (name == "connection") {
            if (value.toLower().contains("close")) c->closeAfter = true;
          }
          headers.append({std::move(name), std::move(value)});
        }
        if (*status < 200 && *status != 101) continue;  // an interim answer: the real one follows
        if (*status == 101) return finish(c, QNetworkReply::ProtocolFailure);  // no upgrade was asked for
        // An HTTP/1.0 server does not keep the connection open by default.
        if (http10) c->closeAfter = true;
        x->status = *status;
        x->responseHeaders = std::move(headers);
        // These answers have no body whatever their headers say. With nothing left, the Length
        // state finishes at once; a HEAD answer naming 500 bytes would otherwise wait for bytes
        // that never come.
        if (c->noBody || *status == 204 || *status == 304) {
          c->left = 0;
          c->read = Read::Length;
        } else if (chunked) {
          // Chunks decide over a length given beside them, but an answer that names both is not
          // followed by another on this connection.
          c->closeAfter = c->closeAfter || length.has_value();
          c->read = Read::ChunkSize;
        } else if (length) {
          c->left = *length;
          c->read = Read::Length;
        } else {
          // Only the close marks the end of this body, and failed() then completes the answer.
          c->closeAfter = true;
          c->read = Read::UntilClose;
        }
        if (!progress()) return;
        continue;
      }
      case Read::Length:
        takeBody();
        if (c->left == 0) return finish(c, QNetworkReply::NoError);
        return (void)progress();
      case Read::ChunkSize: {
        const qsizetype eol = c->in.indexOf("\r\n");
        if (eol < 0) {
          if (c->in.size() > kMaxChunkLine) return finish(c, QNetworkReply::ProtocolFailure);
          return (void)progress();
        }
        QByteArray size = c->in.left(eol);
        c->in.remove(0, eol + 2);
        // Extensions are ignored: "1a;x=y" is a chunk of 26 bytes.
        if (const qsizetype ext = size.indexOf(';'); ext >= 0) size.truncate(ext);
        size = size.trimmed();
        // 15 hex digits stay below 2^60, so the value fits. toLongLong() accepts a minus sign,
        // which is why n is tested for being negative.
        bool ok = !size.isEmpty() && size.size() <= 15;
        const qint64 n = ok ? size.toLongLong(&ok, 16) : -1;
        if (!ok || n < 0) return finish(c, QNetworkReply::ProtocolFailure);
        c->left = n;
        c->read = n == 0 ? Read::Trailers : Read::ChunkData;
        continue;
      }
      case Read::ChunkData:
        takeBody();
        if (c->left > 0) return (void)progress();
        c->read = Read::ChunkEnd;
        if (!progress()) return;
        continue;
      case Read::ChunkEnd:
        // The CR LF after a chunk may arrive one byte at a time, so both are awaited before they
        // are compared.
        if (c->in.size() < 2) return;
        if (!c->in.startsWith("\r\n")) return finish(c, QNetworkReply::ProtocolFailure);
        c->in.remove(0, 2);
        c->read = Read::ChunkSize;
        continue;
      case Read::Trailers: {
        const qsizetype eol = c->in.indexOf("\r\n");
        if (eol < 0) {
          if (c->in.size() > kMaxHeadBytes) return finish(c, QNetworkReply::ProtocolFailure);
          return;
        }
        c->in.remove(0, eol + 2);
        // The empty line ends the answer; trailer lines before it are thrown away.
        if (eol == 0) return finish(c, QNetworkReply::NoError);
        continue;
      }
      case Read::UntilClose:
        x->responseBody += c->in;
        c->in.clear();
        return (void)progress();
    }
  }
}

// The order of the cases counts: the resend and the end of an unbounded body are judged by the
// state the parser is in once the last bytes have been read.
void ServiceHttpClient::failed(Connection* c, QNetworkReply::NetworkError error) {
  if (!c->exchange) {
    Origin& o = *c->origin;
    drop(c);
    return next(o);
  }
  // What arrived before the end is read first: it may complete the answer.
  if (c->socket->bytesAvailable() > 0) {
    const std::shared_ptr<HttpExchange> x = c->exchange;
    readFrom(c);
    // Asked of x and not of c, which may be destroyed if the answer is complete.
    if (x->finished) return;
  }
  // A kept-alive connection the server closed as the request came: nothing
  // of an answer arrived, and a GET may go once more on a new connection.
  const std::shared_ptr<HttpExchange>& x = c->exchange;
  // resent allows a single repeat; without it, a server that closes every time would be asked
  // again and again.
  if (error == QNetworkReply::RemoteHostClosedError && c->reused && x->method == "GET" && !x->resent &&
      c->read == Connection::Read::Head && c->in.isEmpty()) {
    // Moved out first, because drop() destroys c and its members.
    const std::shared_ptr<HttpExchange> again = std::move(c->exchange);
    again->resent = true;
    Origin& o = *c->origin;
    drop(c);
    o.waiting.push_front(again);
    return next(o);
  }
  // A body that runs to the end of the connection ends with it.
  if (c->read == Connection::Read::UntilClose && error == QNetworkReply::RemoteHostClosedError) {
    c->in += c->socket->readAll();
    c->exchange->responseBody += c->in;
    c->in.clear();
    return finish(c, QNetworkReply::NoError);
  }
  finish(c, error);
}

// Taking the exchange out leaves c idle, so that next() can use it. onFinished comes last, when
// connection, queue and exchange are settled, because it may start or abort other exchanges.
void ServiceHttpClient::finish(Connection* c, QNetworkReply::NetworkError error) {
  const std::shared_ptr<HttpExchange> x = std::move(c->exchange);
  Origin& o = *c->origin;
  if (error == QNetworkReply::NoError && !x->status) error = QNetworkReply::ProtocolFailure;
  // Bytes beyond the answer belong to no request: the connection goes.
  if (error != QNetworkReply::NoError || c->closeAfter || !c->in.isEmpty()) {
    drop(c);
  } else {
    c->reused = true;
    c->idle.start();
  }
  // Marked before next(), whose callbacks may call abort() for this exchange; that then does
  // nothing.
  x->error = error;
  x->finished = true;
  // Exchanges already waiting get the freed connection before any that onFinished starts.
  next(o);
  // Cleared to release what the callbacks hold, which may be the exchange itself.
  x->onConnecting = nullptr;
  x->onSent = nullptr;
  x->onProgress = nullptr;
  if (auto done = std::move(x->onFinished)) done();
}

// Does nothing for a finished exchange, so a second call does no harm. Otherwise onFinished runs
// inside this call, with OperationCanceledError.
void ServiceHttpClient::abort(const std::shared_ptr<HttpExchange>& x) {
  if (x->finished) return;
  // Found first and acted on after the walk: what next() starts may add
  // origins to the table being walked.
  Origin* origin = nullptr;
  Connection* carrying = nullptr;
  for (auto& [key, o] : origins_) {
    auto waiting = std::find(o->waiting.begin(), o->waiting.end(), x);
    if (waiting != o->waiting.end()) {
      o->waiting.erase(waiting);
      break;
    }
    for (auto& c : o->connections)
      if (c->exchange == x) carrying = c.get();
    if (carrying) {
      origin = o.get();
      break;
    }
  }
  if (carrying) {
    carrying->exchange.reset();
    // The connection cannot be kept: the rest of this answer would be read as the answer to the
    // next request.
    drop(carrying);
    next(*origin);
  }
  x->error = QNetworkReply::OperationCanceledError;
  x->finished = true;
  x->onConnecting = nullptr;
  x->onSent = nullptr;
  x->onProgress = nullptr;
  if (auto done = std::move(x->onFinished)) done();
}

// The signals are cut before abort(), whose disconnected would lead to failed() and a second drop.
// deleteLater() is needed because this may run inside a signal of the same socket. The erase
// destroys c, which must still be in the list.
void ServiceHttpClient::drop(Connection* c) {
  QSslSocket* s = c->socket;
  QObject::disconnect(s, nullptr, this, nullptr);
  s->abort();
  s->deleteLater();
  auto& list = c->origin->connections;
  list.erase(std::find_if(list.begin(), list.end(), [c](const auto& p) { return p.get() == c; }));
}

// Serves the queue from the front until it is empty or no connection can be had. It is called
// whenever an exchange arrives or a connection becomes free or goes away.
void ServiceHttpClient::next(Origin& o) {
  while (!o.waiting.empty()) {
    const std::shared_ptr<HttpExchange> x = o.waiting.front();
    const bool unsafe = x->method != "GET";
    // Connections found closed, or idle too long for a method that may not be repeated, go first,
    // so that they take up no place under the limit.
    std::vector<Connection*> stale;
    for (auto& c : o.connections)
      if (!c->exchange && c->ready &&
          (c->socket->state() != QAbstractSocket::ConnectedState || (unsafe && c->idle.elapsed() > kIdleForUnsafeMs)))
        stale.push_back(c.get());
    for (Connection* c : stale) drop(c);
    // A connection that stands idle, then one opening for nobody (warmed
    // ahead), then a new one; else the exchange waits its turn.
    Connection* c = nullptr;
    // The first free connection is taken and replaced only by a ready one while it is not ready
    // itself: of opening, ready, ready the second is chosen.
    for (auto& each : o.connections)
      if (!each->exchange && (!c || (each->ready && !c->ready))) c = each.get();
    // x stays at the front; a later call takes it up when a connection is free or gone.
    if (!c && o.connections.size() >= kMaxConnectionsPerOrigin) return;
    // Removed before open() and send() run, since their callbacks may call start() and so come
    // back here, where x would be served twice.
    o.waiting.pop_front();
    if (!c) {
      open(o, x);
    } else {
      c->exchange = x;
      if (c->ready) send(c);
      else if (x->onConnecting) x->onConnecting();
    }
  }
}

}  // namespace kalvento
