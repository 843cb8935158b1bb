#pragma once

// The app's end of the core's socket: a local server in the app process that
// accepts the core's one connection and moves length-prefixed messages both
// ways, reporting what happens as kind frames (ipc_frame.h).

#include <QByteArray>
#include <QList>
#include <QLocalSocket>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <optional>

class QLocalServer;

namespace kalvento {

// What the transport needs of the server; tests put a scripted one in its place.
class IpcNative {
 public:
  using FrameSink = std::function<void(const QByteArray&)>;
  using ErrorSink = std::function<void(const QString&)>;
  virtual ~IpcNative() = default;
  // Stops a running server and listens on path; frames and stream errors of
  // this run go to the sinks (on the event loop, in order) until the next
  // restart or stop. A failure to listen is an error frame; no ready follows.
  virtual void restartIpcServer(const QString& path, FrameSink frames, ErrorSink errors) = 0;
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
class IpcServer : public QObject, public IpcNative {
  Q_OBJECT

 public:
  static constexpr int kMaxWaitingPeers = 8;

  explicit IpcServer(QObject* parent = nullptr);
  ~IpcServer() override;

  void restartIpcServer(const QString& path, FrameSink frames, ErrorSink errors) override;
  QString sendIpcMessage(const QByteArray& bytes) override;
  QString stopIpcServer() override;

  // The next client must be this process; the one before is forgotten.
  void expectPeer(qint64 pid);
  // Connections refused since the start (tests, logs).
  int refusedPeers() const { return refused_; }
  bool hasClient() const { return client_ != nullptr; }

 private:
  void onNewConnection();
  void judgeWaiting();
  void adopt(QLocalSocket* socket);
  void refuse(QLocalSocket* socket);
  void onReadyRead();
  void onClientGone(QLocalSocket* socket);
  void deliver(const QByteArray& frame);
  void deliverAll(QList<QByteArray> frames);

  QLocalServer* server_ = nullptr;
  QPointer<QLocalSocket> client_;
  QList<QPointer<QLocalSocket>> waiting_;
  std::optional<qint64> expected_pid_;
  bool taken_ = false;  // the awaited process has connected once
  FrameSink frames_;
  ErrorSink errors_;
  quint64 run_ = 0;
  int refused_ = 0;
  struct Reader;
  std::unique_ptr<Reader> reader_;
};

}  // namespace kalvento
