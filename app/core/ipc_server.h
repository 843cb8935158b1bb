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
#include <vector>

#include "models/core.h"

class QLocalServer;

namespace kalvento {

// One message of the core as read off the socket: the reply or event it
// holds, or why it could not be read.
struct CoreMessage {
  std::optional<ActionResult> result;
  QString error;
};

// Decodes one message of the core (a JSON text of n bytes).
CoreMessage decodeCoreMessage(const char* json, qsizetype n);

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
// The taken connection is read on a thread of its own, which cuts the frames
// and decodes the messages: a reply of megabytes never holds up the event
// loop, and the loop receives whatever arrived meanwhile in one call. Sends
// go straight to the socket from the caller's thread while it takes them;
// the rest waits, in order, for the reader's thread to write it.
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
