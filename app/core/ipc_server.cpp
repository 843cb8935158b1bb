#include "core/ipc_server.h"

#include <QLocalServer>
#include <QMetaObject>
#include <QSocketNotifier>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/ipc_frame.h"
#include "models/record.h"

namespace kalvento {

namespace {

constexpr std::size_t kReadChunk = 1 << 20;
// Frames up to this long are read and decoded on the event loop, which
// wakes for them itself; longer ones, and the parts of a long reply, are
// left to the reader's thread, so that the loop never spends more than a
// fraction of a millisecond on one.
constexpr qsizetype kLoopFrame = 64 * 1024;

struct PeerCred {
  qint64 pid = -1;
  uid_t uid = 0;
};

std::optional<PeerCred> peerOf(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return std::nullopt;
  return PeerCred{cred.pid, cred.uid};
}

QString errnoText(int e) {
  char buf[256];
  return QString::fromLocal8Bit(::strerror_r(e, buf, sizeof buf));
}

bool wouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

}  // namespace

namespace {

std::optional<ReplyPart> replyPartOf(Json& j) {
  const auto parts = j.find("parts");
  if (parts == j.end()) return std::nullopt;
  ReplyPart p;
  const auto id = j.find("id");
  const auto part = j.find("part");
  const auto data = j.find("data");
  if (id == j.end() || !id->is_string() || part == j.end() || !part->is_number_integer() ||
      !parts->is_number_integer() || data == j.end() || !data->is_string())
    throw std::runtime_error("a reply part needs a text id and data, and its part and parts");
  p.id = QString::fromStdString(id->get_ref<const std::string&>());
  if (const auto m = j.find("method"); m != j.end() && m->is_string()) p.method = m->get_ref<const std::string&>();
  p.index = part->get<qint64>();
  p.count = parts->get<qint64>();
  p.piece = std::move(data->get_ref<std::string&>());
  return p;
}

}  // namespace

namespace {

// The core's short replies and events, read without building the whole
// tree: {"id":"…","method":"…","data":…,"code":0} in any order, the id and
// method plain ASCII texts. Only data is parsed as JSON. Anything else (a
// part, escapes, other keys, a repeated key, a malformed value) is left to
// the full reader, which gives the same result or the error.
struct Envelope {
  const char* p;
  const char* end;

  void blanks() {
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
  }
  bool take(char c) {
    blanks();
    if (p == end || *p != c) return false;
    ++p;
    return true;
  }
  // A text of printable ASCII with no escape.
  std::optional<std::string_view> plainText() {
    if (!take('"')) return std::nullopt;
    const char* from = p;
    while (p < end && *p != '"') {
      const auto u = static_cast<unsigned char>(*p);
      if (u < 0x20 || u >= 0x7f || u == '\\') return std::nullopt;
      ++p;
    }
    if (p == end) return std::nullopt;
    return std::string_view(from, static_cast<std::size_t>(p++ - from));
  }
  // The extent of one JSON value; its content is checked by its parse.
  std::optional<std::string_view> value() {
    blanks();
    const char* from = p;
    int depth = 0;
    while (p < end) {
      const char c = *p;
      if (c == '"') {
        for (++p; p < end && *p != '"'; ++p)
          if (*p == '\\') ++p;
        if (p >= end) return std::nullopt;
        ++p;
      } else if (c == '{' || c == '[') {
        ++depth, ++p;
      } else if (c == '}' || c == ']') {
        if (depth == 0) break;
        --depth, ++p;
      } else if (c == ',' && depth == 0) {
        break;
      } else {
        ++p;
      }
      if (depth == 0 && (c == '"' || c == '}' || c == ']')) break;
    }
    if (depth != 0 || p == from) return std::nullopt;
    return std::string_view(from, static_cast<std::size_t>(p - from));
  }
};

std::optional<ActionResult> readEnvelope(const char* json, qsizetype n) {
  Envelope e{json, json + n};
  if (!e.take('{')) return std::nullopt;
  std::optional<std::string_view> id, method, data, code;
  for (bool first = true;; first = false) {
    if (e.take('}')) {
      if (!first) return std::nullopt;  // a comma before the brace
      break;
    }
    const auto key = e.plainText();
    if (!key || !e.take(':')) return std::nullopt;
    std::optional<std::string_view>* slot = *key == "id"       ? &id
                                            : *key == "method" ? &method
                                            : *key == "data"   ? &data
                                            : *key == "code"   ? &code
                                                               : nullptr;
    if (!slot || *slot) return std::nullopt;
    if (slot == &id || slot == &method) {
      *slot = e.plainText();
    } else {
      *slot = e.value();
    }
    if (!*slot) return std::nullopt;
    if (e.take(',')) continue;
    if (!e.take('}')) return std::nullopt;
    break;
  }
  e.blanks();
  if (e.p != e.end || !method) return std::nullopt;
  ActionResult r;
  const auto m = enumByName<ActionMethod>(*method);
  if (!m) return std::nullopt;
  r.method = *m;
  if (id) r.id = QString::fromLatin1(id->data(), qsizetype(id->size()));
  if (code && *code != "0") {
    if (*code != "-1") return std::nullopt;
    r.code = ResultType::error;
  }
  if (data) {
    Json d = parseJson(data->data(), data->data() + data->size());
    r.data = JsonValue(std::move(d));
  }
  return r;
}

// A part of a long reply as the core writes it, read without a JSON
// parser (a part is megabytes of one escaped text):
// {"id":"…","method":"…","data":"…","code":0,"part":N,"parts":M} in that
// order and without blanks, the id and method plain ASCII texts, the
// data's escapes those of JSON. Anything else, malformed UTF-8 or a lone
// surrogate too, is left to the full reader.
class PartReader {
 public:
  PartReader(const char* json, qsizetype n) : e_{json, json + n} {}

  std::optional<ReplyPart> read() {
    ReplyPart p;
    if (!literal(R"({"id":)")) return std::nullopt;
    const auto id = e_.plainText();
    if (!id || !literal(R"(,"method":)")) return std::nullopt;
    const auto method = e_.plainText();
    if (!method || !literal(R"(,"data":")") || !text(p.piece) || !literal(R"(,"code":0,"part":)") ||
        !number(p.index) || !literal(R"(,"parts":)") || !number(p.count) || !literal("}") || e_.p != e_.end)
      return std::nullopt;
    p.id = QString::fromLatin1(id->data(), qsizetype(id->size()));
    p.method = std::string(*method);
    return p;
  }

 private:
  bool literal(std::string_view s) {
    if (std::size_t(e_.end - e_.p) < s.size() || std::memcmp(e_.p, s.data(), s.size()) != 0) return false;
    e_.p += s.size();
    return true;
  }
  // A JSON number of at most nine digits, no leading zero.
  bool number(qint64& out) {
    const char* from = e_.p;
    while (e_.p < e_.end && *e_.p >= '0' && *e_.p <= '9') ++e_.p;
    const std::size_t n = std::size_t(e_.p - from);
    if (n == 0 || n > 9 || (n > 1 && *from == '0')) return false;
    out = 0;
    for (const char* c = from; c < e_.p; ++c) out = out * 10 + (*c - '0');
    return true;
  }
  // The data text after its opening quote, through its closing one.
  bool text(std::string& out) {
    out.reserve(std::size_t(e_.end - e_.p));
    return readJsonTextBody(e_.p, e_.end, out);
  }

  Envelope e_;
};

}  // namespace

CoreMessage decodeCoreMessage(const char* json, qsizetype n) {
  CoreMessage out;
  try {
    if (auto part = PartReader(json, n).read()) {
      out.part = std::move(part);
      return out;
    }
    if (auto r = readEnvelope(json, n)) {
      out.result = std::move(r);
      return out;
    }
  } catch (const std::exception&) {
    // The full reader says what is wrong.
  }
  try {
    // The parser refuses malformed UTF-8 and skips the surrounding blanks.
    Json j = parseJson(json, json + n);
    if (j.is_object()) {
      if (auto part = replyPartOf(j)) {
        out.part = std::move(part);
        return out;
      }
    }
    // The data can be megabytes: moved into the result, not copied.
    std::optional<Json> data;
    if (j.is_object()) {
      if (auto it = j.find("data"); it != j.end()) {
        data = std::move(*it);
        *it = nullptr;
      }
    }
    ActionResult r = ActionResult::fromJson(j);
    if (data) r.data = JsonValue(std::move(*data));
    out.result = std::move(r);
  } catch (const std::exception& e) {
    out.error = QString::fromUtf8(e.what());
  }
  return out;
}

void ReplyParts::fail(const QString& id, const std::string& method, const QString& why, std::vector<CoreMessage>& out) {
  Json reply = Json::object();
  reply["id"] = id.toStdString();
  reply["method"] = method;
  reply["data"] = why.toStdString();
  reply["code"] = -1;
  const std::string text = reply.dump(-1, ' ', false, Json::error_handler_t::replace);
  CoreMessage m = decodeCoreMessage(text.data(), qsizetype(text.size()));
  if (!m.result) m.error = why;
  out.push_back(std::move(m));
}

void ReplyParts::reset() {
  id_.clear();
  method_.clear();
  count_ = next_ = 0;
  payload_ = {};
}

void ReplyParts::take(CoreMessage&& message, std::vector<CoreMessage>& out) {
  if (!message.part) {
    out.push_back(std::move(message));
    return;
  }
  ReplyPart p = std::move(*message.part);
  if (count_ == 0 && !dropped_.isEmpty() && p.id == dropped_ && p.index != 0) {
    if (p.index + 1 >= p.count) dropped_.clear();
    return;
  }
  dropped_.clear();
  // Ends the reply being joined, and the one this part belongs to, with an
  // error; the rest of the part's reply is let go unread.
  const auto stop = [&](const QString& why) {
    if (count_ != 0) fail(id_, method_, why, out);
    if (count_ == 0 || p.id != id_) fail(p.id, p.method, why, out);
    if (p.index + 1 < p.count) dropped_ = p.id;
    reset();
  };
  if (p.index == 0) {
    if (count_ != 0) {
      fail(id_, method_, QStringLiteral("the core began another reply before this one ended"), out);
      reset();
    }
    if (p.count < 2 || p.count > kMaxParts) return stop(QStringLiteral("a reply in %1 parts").arg(p.count));
    id_ = p.id;
    method_ = p.method;
    count_ = p.count;
  } else if (count_ == 0 || p.id != id_ || p.count != count_ || p.index != next_) {
    return stop(QStringLiteral("reply part %1 of %2 came out of turn").arg(p.index).arg(p.count));
  }
  if (qsizetype(payload_.size() + p.piece.size()) > kMaxReplyLength)
    return stop(QStringLiteral("the reply is longer than %1 bytes").arg(kMaxReplyLength));
  payload_ += p.piece;
  p.piece = {};
  if (++next_ < count_) return;
  const QString id = id_;
  const std::string method = method_;
  const std::string whole = std::exchange(payload_, {});
  reset();
  CoreMessage joined = decodeCoreMessage(whole.data(), qsizetype(whole.size()));
  if (joined.part) {
    fail(id, method, QStringLiteral("the joined parts hold another part"), out);
  } else if (!joined.result) {
    fail(id, method, QStringLiteral("the joined reply does not decode: ") + joined.error, out);
  } else if (joined.result->id != std::optional<QString>(id)) {
    fail(id, method, QStringLiteral("the joined parts hold a reply of another id"), out);
  } else {
    out.push_back(std::move(joined));
  }
}

// The listening socket; connections come to the server as bare descriptors.
class IpcServer::Listener : public QLocalServer {
 public:
  explicit Listener(IpcServer* owner) : QLocalServer(owner), owner_(owner) {}

 protected:
  void incomingConnection(quintptr fd) override { owner_->onIncoming(static_cast<int>(fd)); }

 private:
  IpcServer* owner_;
};

// What the reader's thread hands the event loop, in arrival order.
struct IpcServer::Inbox {
  struct Item {
    QByteArray frame;                    // a kind frame, or
    std::optional<CoreMessage> message;  // a data frame's message;
                                         // neither: the loop reads again
  };
  std::mutex mu;
  std::vector<Item> items;
  bool posted = false;  // a drain is on its way to the event loop
  bool closed = false;  // the server let go of this connection: nothing more is posted
};

// The taken connection. The event loop reads it while the frames are
// short; the thread reads the long ones (and hands the reading back after
// them), cuts frames, decodes them and writes what the socket did not take
// at once. Only the side that reads touches the decoder and the parts. The
// thread alone closes the descriptor, under the lock that every send and
// the loop's reads take.
struct IpcServer::Link {
  Link(IpcServer* server, int fd, std::shared_ptr<Inbox> inbox, bool decode)
      : server(server), inbox(std::move(inbox)), decode(decode), fd(fd), wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    // Enabled once the connected frame is delivered (a marker in the inbox).
    notifier = new QSocketNotifier(fd, QSocketNotifier::Read, server);
    notifier->setEnabled(false);
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [this] { readOnLoop(); });
    thread = std::thread([this] { run(); });
  }
  ~Link() {
    stop();
    thread.join();
  }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  QString send(const QByteArray& bytes);
  // Nothing more is read, written or posted; the peer sees the end at once.
  void stop();
  // The loop reads from now on (the thread handed it back).
  void resumeOnLoop() {
    if (notifier) notifier->setEnabled(true);
  }
  bool ended() const { return ended_.load(std::memory_order_acquire); }

 private:
  void run();
  void readOnLoop();
  // Cuts and decodes what was read into items; false once the framing is lost.
  bool take(const char* data, qsizetype n, std::vector<Inbox::Item>& items, bool publishing);
  // Whether the frame being read, or the reply being joined, is the thread's to read.
  bool forThread() const { return decoder.reading() > kLoopFrame || parts.joining(); }
  // Writes the queue, many frames a call, until it is empty or the socket is full.
  void flush();
  void poke();  // under mu
  void publish(std::vector<Inbox::Item>& items);

  IpcServer* const server;

 public:
  const std::shared_ptr<Inbox> inbox;

 private:
  const bool decode;
  std::mutex mu;  // the descriptor's writes, reads on the loop and close, the queue of unsent bytes
  int fd;
  int wake;
  bool down = false;
  bool threadReads = false;  // under mu
  QSocketNotifier* notifier = nullptr;  // the loop's
  ipc::FrameDecoder decoder{static_cast<char>(ipc::FrameKind::data)};
  ReplyParts parts;
  std::deque<QByteArray> out;
  qsizetype outAt = 0;
  std::atomic<bool> ended_{false};
  std::thread thread;
};

void IpcServer::Link::poke() {
  if (wake < 0) return;
  const std::uint64_t one = 1;
  (void)!::write(wake, &one, sizeof one);
}

void IpcServer::Link::stop() {
  if (auto* n = std::exchange(notifier, nullptr)) {
    // Later: this may run inside the notifier's own signal.
    n->setEnabled(false);
    QObject::disconnect(n, nullptr, nullptr, nullptr);
    n->deleteLater();
  }
  {
    std::lock_guard lock(inbox->mu);
    inbox->closed = true;
  }
  std::lock_guard lock(mu);
  if (!down && fd >= 0) ::shutdown(fd, SHUT_RDWR);
  down = true;
  out.clear();
  poke();
}

QString IpcServer::Link::send(const QByteArray& bytes) {
  const auto n = static_cast<quint32>(bytes.size());
  const char header[4] = {char(n & 0xff), char((n >> 8) & 0xff), char((n >> 16) & 0xff), char((n >> 24) & 0xff)};
  std::lock_guard lock(mu);
  if (down) return QStringLiteral("no client is connected");
  if (!out.empty()) {
    // Behind what is waiting already (the payload is shared, not copied).
    out.emplace_back(header, 4);
    out.push_back(bytes);
    return {};
  }
  iovec parts[2] = {{const_cast<char*>(header), 4}, {const_cast<char*>(bytes.constData()), std::size_t(bytes.size())}};
  msghdr m{};
  m.msg_iov = parts;
  m.msg_iovlen = 2;
  ssize_t sent;
  do sent = ::sendmsg(fd, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
  while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    if (!wouldBlock(errno)) {
      const int e = errno;
      // The peer is gone: the reader sees the end and reports it.
      ::shutdown(fd, SHUT_RDWR);
      down = true;
      return QStringLiteral("write: ") + errnoText(e);
    }
    sent = 0;
  }
  if (sent == qsizetype(4) + bytes.size()) return {};
  if (sent < 4) {
    out.emplace_back(header + sent, 4 - sent);
    out.push_back(bytes);
  } else {
    out.push_back(bytes);
    outAt = sent - 4;
  }
  poke();
  return {};
}

void IpcServer::Link::flush() {
  constexpr int kMaxPieces = 256;
  std::lock_guard lock(mu);
  while (!down && !out.empty()) {
    iovec parts[kMaxPieces];
    int count = 0;
    for (auto it = out.begin(); it != out.end() && count < kMaxPieces; ++it, ++count) {
      const qsizetype skip = count == 0 ? outAt : 0;
      parts[count] = {const_cast<char*>(it->constData()) + skip, std::size_t(it->size() - skip)};
    }
    msghdr m{};
    m.msg_iov = parts;
    m.msg_iovlen = static_cast<std::size_t>(count);
    const ssize_t sent = ::sendmsg(fd, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (wouldBlock(errno)) return;
      // The peer is gone: the reader sees the end and reports it.
      ::shutdown(fd, SHUT_RDWR);
      down = true;
      out.clear();
      outAt = 0;
      return;
    }
    auto left = static_cast<qsizetype>(sent);
    while (left > 0) {
      const qsizetype rest = out.front().size() - outAt;
      if (left < rest) {
        outAt += left;
        break;
      }
      left -= rest;
      out.pop_front();
      outAt = 0;
    }
  }
}

void IpcServer::Link::publish(std::vector<Inbox::Item>& items) {
  if (items.empty()) return;
  std::lock_guard lock(inbox->mu);
  if (inbox->closed) {
    items.clear();
    return;
  }
  for (auto& item : items) inbox->items.push_back(std::move(item));
  items.clear();
  if (inbox->posted) return;
  inbox->posted = true;
  // The server outlives this post: it closes the inbox (under this lock)
  // before it goes, and its pending events go with it.
  QMetaObject::invokeMethod(server, [s = server, in = inbox] { s->drain(in); }, Qt::QueuedConnection);
}

bool IpcServer::Link::take(const char* data, qsizetype n, std::vector<Inbox::Item>& items, bool publishing) {
  QList<QByteArray> payloads;
  const bool framed = decoder.feed(data, n, payloads);
  std::vector<CoreMessage> messages;
  for (auto& p : payloads) {
    if (decode) {
      CoreMessage m = decodeCoreMessage(p.constData() + 1, p.size() - 1);
      p = QByteArray();  // a large payload goes as soon as it is read
      parts.take(std::move(m), messages);
      for (auto& joined : messages) items.push_back({{}, std::move(joined)});
      messages.clear();
    } else {
      items.push_back({std::move(p), std::nullopt});
    }
    // Each message goes as soon as it is decoded: the loop handles the
    // first replies of a burst while the rest are still being decoded.
    if (publishing) publish(items);
  }
  // The core's framing is lost: what follows cannot be read.
  if (!framed) items.push_back({ipc::kindFrame(ipc::FrameKind::error, decoder.error().toUtf8()), {}});
  return framed;
}

void IpcServer::Link::readOnLoop() {
  std::vector<Inbox::Item> items;
  char buf[kLoopFrame];
  bool end = false;
  for (int reads = 0; reads < 16 && !end; ++reads) {
    ssize_t n;
    {
      std::lock_guard lock(mu);
      if (down || threadReads) return;
      n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (wouldBlock(errno)) break;
      if (errno != ECONNRESET)
        items.push_back({ipc::kindFrame(ipc::FrameKind::error, (QStringLiteral("read: ") + errnoText(errno)).toUtf8()), {}});
      end = true;
    } else if (n == 0) {
      end = true;
    } else {
      end = !take(buf, n, items, false);
      if (!end && forThread()) {
        // A long frame: the thread reads the rest and gives the reading back after it.
        notifier->setEnabled(false);
        std::lock_guard lock(mu);
        threadReads = true;
        poke();
        break;
      }
      if (n < qsizetype(sizeof buf)) break;
    }
  }
  if (end) items.push_back({ipc::kindFrame(ipc::FrameKind::disconnected), {}});
  if (items.empty()) return;
  {
    std::lock_guard lock(inbox->mu);
    if (inbox->closed) return;
    for (auto& item : items) inbox->items.push_back(std::move(item));
  }
  // In turn with whatever the thread handed over before.
  server->drain(inbox);
}

void IpcServer::Link::run() {
  pthread_setname_np(pthread_self(), "core-ipc");
  std::vector<char> buf(kReadChunk);
  std::vector<Inbox::Item> items;
  for (;;) {
    bool writing = false, reading = false;
    {
      std::lock_guard lock(mu);
      if (down) break;
      writing = !out.empty();
      reading = threadReads;
    }
    // Left out while the loop reads and nothing waits to be written: a
    // hung-up socket would wake the poll for good.
    pollfd p[2] = {{reading || writing ? fd : -1, short((reading ? POLLIN : 0) | (writing ? POLLOUT : 0)), 0},
                   {wake, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      items.push_back({ipc::kindFrame(ipc::FrameKind::error, (QStringLiteral("poll: ") + errnoText(errno)).toUtf8()), {}});
      break;
    }
    if (p[1].revents & POLLIN) {
      std::uint64_t v;
      (void)!::read(wake, &v, sizeof v);
    }
    if (writing && (p[0].revents & (POLLOUT | POLLHUP | POLLERR))) flush();
    if (!reading || !(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || wouldBlock(errno)) continue;
      if (errno != ECONNRESET)
        items.push_back({ipc::kindFrame(ipc::FrameKind::error, (QStringLiteral("read: ") + errnoText(errno)).toUtf8()), {}});
      break;
    }
    if (n == 0) break;
    if (!take(buf.data(), n, items, true)) break;
    if (!forThread()) {
      // Between long frames: the loop reads again once it has what came before.
      {
        std::lock_guard lock(mu);
        threadReads = false;
      }
      items.push_back({});
    }
    publish(items);
  }
  items.push_back({ipc::kindFrame(ipc::FrameKind::disconnected), {}});
  publish(items);
  {
    std::lock_guard lock(mu);
    down = true;
    out.clear();
    ::close(fd);
    fd = -1;
    ::close(wake);
    wake = -1;
  }
  ended_.store(true, std::memory_order_release);
}

// ---- the server on the event loop ------------------------------------------------------

IpcServer::IpcServer(QObject* parent) : QObject(parent) {}

IpcServer::~IpcServer() {
  frames_ = nullptr;
  errors_ = nullptr;
  messages_ = nullptr;
  stopIpcServer();
  retired_.clear();  // waits for their threads
}

void IpcServer::deliver(const QByteArray& frame) {
  // Queued: a sink that restarts or stops the server never runs inside our
  // own handlers, and frames keep their order.
  const quint64 run = run_;
  QMetaObject::invokeMethod(
      this,
      [this, run, frame] {
        if (run != run_ || !frames_) return;
        auto sink = frames_;
        sink(frame);
      },
      Qt::QueuedConnection);
}

void IpcServer::drain(const std::shared_ptr<Inbox>& inbox) {
  std::vector<Inbox::Item> items;
  {
    std::lock_guard lock(inbox->mu);
    items.swap(inbox->items);
    inbox->posted = false;
  }
  for (auto& item : items) {
    // A sink may stop or restart the server: the rest is not this run's.
    if (!link_ || link_->inbox != inbox) return;
    if (item.message) {
      if (auto sink = messages_) sink(std::move(*item.message));
      continue;
    }
    if (item.frame.isEmpty()) {
      link_->resumeOnLoop();
      continue;
    }
    if (static_cast<ipc::FrameKind>(item.frame.at(0)) == ipc::FrameKind::disconnected) dropLink();
    if (auto sink = frames_) sink(item.frame);
  }
}

void IpcServer::dropLink() {
  if (link_) {
    link_->stop();
    retired_.push_back(std::move(link_));
  }
  // Those whose threads have ended go now; the others when the server goes.
  std::erase_if(retired_, [](const std::unique_ptr<Link>& l) { return l->ended(); });
}

void IpcServer::restartIpcServer(const QString& path, FrameSink frames, ErrorSink errors, MessageSink messages) {
  stopIpcServer();
  ++run_;
  frames_ = std::move(frames);
  errors_ = std::move(errors);
  messages_ = std::move(messages);
  server_ = new Listener(this);
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  server_->setMaxPendingConnections(kMaxWaitingPeers);
  // A socket file left by a run that ended without stopping (the name is
  // ours: a fresh random name inside our private directory).
  QLocalServer::removeServer(path);
  if (!server_->listen(path)) {
    deliver(ipc::kindFrame(ipc::FrameKind::error,
                           QStringLiteral("listen %1: %2").arg(path, server_->errorString()).toUtf8()));
    return;
  }
  deliver(ipc::kindFrame(ipc::FrameKind::ready));
}

QString IpcServer::stopIpcServer() {
  ++run_;
  expected_pid_.reset();
  taken_ = false;
  for (int fd : std::exchange(waiting_, {})) ::close(fd);
  dropLink();
  if (server_) {
    server_->close();
    server_->deleteLater();
    server_ = nullptr;
  }
  return {};
}

void IpcServer::expectPeer(qint64 pid) {
  expected_pid_ = pid;
  taken_ = false;
  judgeWaiting();
}

void IpcServer::onIncoming(int fd) {
  ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  if (link_ || taken_) {
    refuse(fd);
    return;
  }
  if (waiting_.size() >= kMaxWaitingPeers) pruneWaiting();
  if (waiting_.size() >= kMaxWaitingPeers) {
    refuse(fd);
    return;
  }
  waiting_.push_back(fd);
  judgeWaiting();
}

void IpcServer::pruneWaiting() {
  // Those that have hung up while waiting give their places back.
  std::erase_if(waiting_, [](int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
      ::close(fd);
      return true;
    }
    return false;
  });
}

void IpcServer::judgeWaiting() {
  if (!expected_pid_) return;
  for (int fd : std::exchange(waiting_, {})) {
    const auto cred = peerOf(fd);
    if (!link_ && !taken_ && cred && cred->pid == *expected_pid_ && (cred->uid == ::getuid() || cred->uid == 0)) {
      adopt(fd);
    } else {
      refuse(fd);
    }
  }
}

void IpcServer::refuse(int fd) {
  ++refused_;
  ::close(fd);
}

void IpcServer::adopt(int fd) {
  taken_ = true;
  auto inbox = std::make_shared<Inbox>();
  // The connection first, before anything the thread reads.
  inbox->items.push_back({ipc::kindFrame(ipc::FrameKind::connected), std::nullopt});
  inbox->items.push_back({});  // then the loop reads
  inbox->posted = true;
  QMetaObject::invokeMethod(this, [this, inbox] { drain(inbox); }, Qt::QueuedConnection);
  link_ = std::make_unique<Link>(this, fd, inbox, static_cast<bool>(messages_));
}

QString IpcServer::sendIpcMessage(const QByteArray& bytes) {
  if (!link_) return QStringLiteral("no client is connected");
  if (bytes.isEmpty() || bytes.size() > qsizetype(ipc::kMaxFrameLength))
    return QStringLiteral("message of %1 bytes is outside 1..%2").arg(bytes.size()).arg(ipc::kMaxFrameLength);
  return link_->send(bytes);
}

}  // namespace kalvento
