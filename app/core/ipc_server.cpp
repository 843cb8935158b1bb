#include "core/ipc_server.h"

#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMetaObject>
#include <sys/socket.h>
#include <unistd.h>

#include "core/ipc_frame.h"

namespace kalvento {

namespace {

constexpr qint64 kReadChunk = 1 << 20;

struct PeerCred {
  qint64 pid = -1;
  uid_t uid = 0;
};

std::optional<PeerCred> peerOf(QLocalSocket* s) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(static_cast<int>(s->socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
      len != sizeof cred)
    return std::nullopt;
  return PeerCred{cred.pid, cred.uid};
}

}  // namespace

struct IpcServer::Reader {
  ipc::FrameDecoder decoder{static_cast<char>(ipc::FrameKind::data)};
};

IpcServer::IpcServer(QObject* parent) : QObject(parent) {}

IpcServer::~IpcServer() {
  frames_ = nullptr;
  errors_ = nullptr;
  stopIpcServer();
}

void IpcServer::deliver(const QByteArray& frame) {
  // Queued: a sink that restarts or stops the server never runs inside our
  // own socket handlers, and frames keep their order.
  const quint64 run = run_;
  QMetaObject::invokeMethod(
      this,
      [this, run, frame] {
        if (run == run_ && frames_) frames_(frame);
      },
      Qt::QueuedConnection);
}

void IpcServer::deliverAll(QList<QByteArray> frames) {
  if (frames.isEmpty()) return;
  const quint64 run = run_;
  QMetaObject::invokeMethod(
      this,
      [this, run, frames = std::move(frames)] {
        for (const auto& f : frames) {
          if (run != run_ || !frames_) return;
          frames_(f);
        }
      },
      Qt::QueuedConnection);
}

void IpcServer::restartIpcServer(const QString& path, FrameSink frames, ErrorSink errors) {
  stopIpcServer();
  ++run_;
  frames_ = std::move(frames);
  errors_ = std::move(errors);
  server_ = new QLocalServer(this);
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  server_->setMaxPendingConnections(kMaxWaitingPeers);
  connect(server_, &QLocalServer::newConnection, this, &IpcServer::onNewConnection);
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
  for (auto& w : waiting_) {
    if (w) w->abort(), w->deleteLater();
  }
  waiting_.clear();
  if (client_) {
    client_->disconnect(this);
    client_->abort();
    client_->deleteLater();
    client_ = nullptr;
  }
  reader_.reset();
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

void IpcServer::onNewConnection() {
  while (server_ && server_->hasPendingConnections()) {
    QLocalSocket* s = server_->nextPendingConnection();
    if (!s) break;
    if (client_ || taken_) {
      refuse(s);
      continue;
    }
    if (waiting_.size() >= kMaxWaitingPeers) {
      refuse(s);
      continue;
    }
    waiting_.append(s);
    connect(s, &QLocalSocket::disconnected, this, [this, s] {
      for (qsizetype i = 0; i < waiting_.size(); ++i)
        if (waiting_[i] == s) waiting_.removeAt(i--);
      s->deleteLater();
    });
  }
  judgeWaiting();
}

void IpcServer::judgeWaiting() {
  if (!expected_pid_) return;
  auto waiting = std::exchange(waiting_, {});
  for (auto& w : waiting) {
    if (!w) continue;
    w->disconnect(this);
    const auto cred = peerOf(w);
    if (!client_ && !taken_ && cred && cred->pid == *expected_pid_ && (cred->uid == ::getuid() || cred->uid == 0)) {
      adopt(w);
    } else {
      refuse(w);
    }
  }
}

void IpcServer::refuse(QLocalSocket* socket) {
  ++refused_;
  socket->abort();
  socket->deleteLater();
}

void IpcServer::adopt(QLocalSocket* socket) {
  taken_ = true;
  client_ = socket;
  reader_ = std::make_unique<Reader>();
  connect(socket, &QLocalSocket::readyRead, this, &IpcServer::onReadyRead);
  connect(socket, &QLocalSocket::disconnected, this, [this, socket] { onClientGone(socket); });
  deliver(ipc::kindFrame(ipc::FrameKind::connected));
  if (socket->bytesAvailable() > 0) onReadyRead();
}

void IpcServer::onReadyRead() {
  if (!client_ || !reader_ || !reader_->decoder.error().isEmpty()) return;
  QList<QByteArray> payloads;
  while (client_ && client_->bytesAvailable() > 0) {
    const QByteArray chunk = client_->read(std::min(client_->bytesAvailable(), kReadChunk));
    if (chunk.isEmpty()) break;
    if (!reader_->decoder.feed(chunk.constData(), chunk.size(), payloads)) {
      // The core's framing is lost: what follows cannot be read.
      const QString why = reader_->decoder.error();
      payloads.append(ipc::kindFrame(ipc::FrameKind::error, why.toUtf8()));
      deliverAll(std::move(payloads));
      client_->abort();
      return;
    }
  }
  deliverAll(std::move(payloads));  // kind frames already, one call for the lot
}

void IpcServer::onClientGone(QLocalSocket* socket) {
  if (socket != client_) return;
  onReadyRead();
  if (socket != client_) return;
  client_->disconnect(this);
  client_->deleteLater();
  client_ = nullptr;
  reader_.reset();
  deliver(ipc::kindFrame(ipc::FrameKind::disconnected));
}

QString IpcServer::sendIpcMessage(const QByteArray& bytes) {
  if (!client_ || client_->state() != QLocalSocket::ConnectedState) return QStringLiteral("no client is connected");
  if (bytes.isEmpty() || bytes.size() > qsizetype(ipc::kMaxFrameLength))
    return QStringLiteral("message of %1 bytes is outside 1..%2").arg(bytes.size()).arg(ipc::kMaxFrameLength);
  const QByteArray frame = ipc::encodeFrame(bytes);
  if (client_->write(frame) != frame.size()) return QStringLiteral("write: ") + client_->errorString();
  return {};
}

}  // namespace kalvento
