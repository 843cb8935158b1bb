#pragma once

// The app's transport to the core over the IPC server: one run per init,
// the ready and connected waits, the data payloads in arrival order. A
// generation number keeps frames of a stopped run from reaching a newer one.

#include <QByteArray>
#include <QCoroTask>
#include <QString>
#include <functional>

#include "core/completer.h"
#include "core/ipc_server.h"

namespace kalvento {

class IpcCoreTransport {
 public:
  static constexpr milliseconds kReadyWait{5000};

  // A data frame: its payload (one message of the core) follows the kind
  // byte; passed whole so that megabytes are not copied on the event loop.
  using DataListener = std::function<void(const QByteArray& frame)>;
  // A message the server decoded where it read it, in its place among the frames.
  using MessageListener = std::function<void(CoreMessage&& message)>;

  IpcCoreTransport(QString socketPath, IpcNative& native, Scheduler& scheduler = realScheduler());

  // (Re)starts the server on the path and waits until it is ready; throws
  // AppError when it is not within 5 s.
  QCoro::Task<void> init();
  // Sends one message now; the failure's text, or "" (it is logged too).
  QString send(const QString& text) { return send(text.toUtf8()); }
  QString send(const QByteArray& utf8);
  // The single listener of the data frames, in arrival order.
  void setDataListener(DataListener listener) { data_ = std::move(listener); }
  void setMessageListener(MessageListener listener) { message_ = std::move(listener); }
  void setOnDisconnected(std::function<void()> cb) { on_disconnected_ = std::move(cb); }
  // Not connected from now on; no log, no callback.
  void disconnected() { resetConnected(); }
  // The final stop at app exit.
  QCoro::Task<void> close();

  // Completed while the core is connected.
  const Signal& connectedCompleter() const { return connected_; }
  bool isConnected() const { return connected_.isCompleted(); }
  const QString& socketPath() const { return socket_path_; }
  quint64 generation() const { return generation_; }
  bool closed() const { return closed_; }

  // The frame handler of run g (the native server calls it; tests too).
  void onFrame(quint64 g, const QByteArray& frame);
  void onStreamError(quint64 g, const QString& error);
  void onMessage(quint64 g, CoreMessage&& message);

 private:
  void stopNative();
  void endReadyWait();
  // A fresh wait; one not yet completed is kept, so that whoever waits on it
  // is woken by the next connection.
  void resetConnected() {
    if (connected_.isCompleted()) connected_ = Signal();
  }

  QString socket_path_;
  IpcNative& native_;
  Scheduler& scheduler_;
  quint64 generation_ = 0;
  bool subscribed_ = false;
  bool closed_ = false;
  Signal ready_;
  Signal connected_;
  DataListener data_;
  MessageListener message_;
  std::function<void()> on_disconnected_;
};

}  // namespace kalvento
