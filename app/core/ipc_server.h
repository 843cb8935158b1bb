#pragma once

// The app's end of the core's socket: a local server in the app process that
// accepts the core's one connection and moves length-prefixed messages both
// ways, reporting what happens as kind frames (ipc_frame.h).

#include <QByteArray>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "models/core.h"

class QLocalServer;

namespace kalvento {

// A reply too long for one frame comes in parts, each a frame of its own:
//   {"id":…,"method":…,"data":"<piece>","code":0,"part":i,"parts":n}
// whose pieces, joined in order (i from 0), are the reply's own message.
struct ReplyPart {
  QString id;
  std::string method;
  std::string piece;
  qint64 index = 0;
  qint64 count = 0;
};

// One message of the core as read off the socket: the reply or event it
// holds, a part of a reply, or why it could not be read.
struct CoreMessage {
  std::optional<ActionResult> result;
  std::optional<ReplyPart> part;
  QString error;
};

// Decodes one message of the core (a JSON text of n bytes).
CoreMessage decodeCoreMessage(const char* json, qsizetype n);

// Joins the parts of the core's long replies, one reply at a time as the
// core sends them, with other messages passing between. The core is our
// own child, yet what it reports grows with what the profile and its
// providers hold, so the joined length is bounded: 256 MiB is many times
// the report of the largest profile the app takes (64 MiB of YAML make
// about 170 MB of proxies report) and caps what a faulty core can make the
// app hold. A part out of turn or past a bound ends the reply being joined
// with an error reply for its id, so its caller is answered at once.
class ReplyParts {
 public:
  static constexpr qsizetype kMaxReplyLength = qsizetype(256) << 20;
  // Every part but the last carries at least half a frame.
  static constexpr qint64 kMaxParts = 2 * (kMaxReplyLength / (16 << 20)) + 1;

  // Appends what the message makes: itself when it is no part, nothing for
  // a part, the whole reply decoded once its last part is in, and error
  // replies for replies that cannot be joined.
  void take(CoreMessage&& message, std::vector<CoreMessage>& out);
  bool joining() const { return count_ != 0; }

 private:
  void fail(const QString& id, const std::string& method, const QString& why, std::vector<CoreMessage>& out);
  void reset();

  QString id_;
  std::string method_;
  qint64 next_ = 0;
  qint64 count_ = 0;
  std::string payload_;
  // A reply already answered with an error: the rest of its parts go unread.
  QString dropped_;
};

// What the transport needs of the server; tests put a scripted one in its place.
class IpcNative {
 public:
  using FrameSink = std::function<void(const QByteArray&)>;
  using ErrorSink = std::function<void(const QString&)>;
  using MessageSink = std::function<void(CoreMessage&&)>;
  virtual ~IpcNative() = default;
  // Stops a running server and listens on path; frames and stream errors of
  // this run go to the sinks (on the event loop, in order) until the next
  // restart or stop. A failure to listen is an error frame; no ready follows.
  // With a message sink, the server may decode data frames where it reads
  // them and hand over the messages instead, in their place among the frames.
  virtual void restartIpcServer(const QString& path, FrameSink frames, ErrorSink errors, MessageSink messages) = 0;
  // One whole message to the connected client; the failure's text, or "".
  virtual QString sendIpcMessage(const QByteArray& bytes) = 0;
  // Stops listening and drops the client; the failure's text, or "".
  virtual QString stopIpcServer() = 0;
};

// The server on QLocalServer. Any local process of this user can reach the
// socket's name, so a connection is taken only from the process the app
// started: SO_PEERCRED must name the awaited pid with our uid or root's, and
// only one client is taken per awaited pid. Connections that come before the
// pid is known wait (a few at most); the others are closed.
//
// The event loop reads and decodes the taken connection's short frames
// itself (a reply wakes one thread, as it would a client of its own); a
// frame over 64 KiB, and every part of a long reply, is read and decoded
// on the connection's thread, which hands the reading back after it: a
// reply of megabytes never holds up the event loop, and the loop receives
// it in its place among the others. Sends go straight to the socket from
// the caller's thread while it takes them; the rest waits, in order, for
// the connection's thread to write it.
class IpcServer : public QObject, public IpcNative {
  Q_OBJECT

 public:
  static constexpr int kMaxWaitingPeers = 8;

  explicit IpcServer(QObject* parent = nullptr);
  ~IpcServer() override;

  void restartIpcServer(const QString& path, FrameSink frames, ErrorSink errors, MessageSink messages) override;
  QString sendIpcMessage(const QByteArray& bytes) override;
  QString stopIpcServer() override;

  // The next client must be this process; the one before is forgotten.
  void expectPeer(qint64 pid);
  // Connections refused since the start (tests, logs).
  int refusedPeers() const { return refused_; }
  bool hasClient() const { return link_ != nullptr; }

 private:
  class Listener;
  struct Link;
  struct Inbox;

  void onIncoming(int fd);
  void pruneWaiting();
  void judgeWaiting();
  void adopt(int fd);
  void refuse(int fd);
  void drain(const std::shared_ptr<Inbox>& inbox);
  void dropLink();
  void deliver(const QByteArray& frame);

  Listener* server_ = nullptr;
  std::unique_ptr<Link> link_;
  std::vector<std::unique_ptr<Link>> retired_;  // stopped, their threads ending
  std::vector<int> waiting_;
  std::optional<qint64> expected_pid_;
  bool taken_ = false;  // the awaited process has connected once
  FrameSink frames_;
  ErrorSink errors_;
  MessageSink messages_;
  quint64 run_ = 0;
  int refused_ = 0;
};

}  // namespace kalvento
