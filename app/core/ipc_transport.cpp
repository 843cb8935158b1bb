/*
 * Runs the IPC server through an IpcNative and turns its callbacks into two signals, ready and
 * connected, and into calls to the listeners. init() starts a run whose callbacks carry its
 * generation number, and the handlers drop a call whose number is no longer current, so raising
 * generation_ is enough to silence a run. init() then waits on the ready signal; a restart or
 * close() fails that signal, which ends an earlier init() still waiting.
 */
#include "core/ipc_transport.h"

#include <QStringDecoder>

#include "common/app_error.h"
#include "common/app_logger.h"
#include "core/ipc_frame.h"

namespace kalvento {

IpcCoreTransport::IpcCoreTransport(QString socketPath, IpcNative& native, Scheduler& scheduler)
    : socket_path_(std::move(socketPath)), native_(native), scheduler_(scheduler) {}

void IpcCoreTransport::stopNative() {
  const QString err = native_.stopIpcServer();
  if (!err.isEmpty()) commonPrint().log(QStringLiteral("IPC error: ") + err, LogLevel::error);
}

QCoro::Task<void> IpcCoreTransport::init() {
  const quint64 g = ++generation_;
  if (subscribed_) stopNative();
  subscribed_ = false;
  // Must come before ready_ is replaced: an earlier init() holds the old signal, which nothing
  // could complete afterwards.
  endReadyWait();
  ready_ = Signal();
  resetConnected();
  QString failure;
  try {
    native_.restartIpcServer(
        socket_path_, [this, g](const QByteArray& f) { onFrame(g, f); },
        [this, g](const QString& e) { onStreamError(g, e); },
        [this, g](CoreMessage&& m) { onMessage(g, std::move(m)); });
    subscribed_ = true;
    // A copy, because init() or close() may replace ready_ during the wait. It shares its state
    // with the member until then.
    const Signal ready = ready_;
    const auto ok = co_await ready.wait(scheduler_, kReadyWait);
    if (!ok) failure = QStringLiteral("TimeoutException after 0:00:05.000000: the IPC server was not ready");
  } catch (const std::exception& e) {
    failure = QString::fromUtf8(e.what());
  }
  if (failure.isEmpty()) co_return;
  if (generation_ == g) {
    // A newer run or the close has its own server: only ours is stopped.
    ++generation_;
    stopNative();
    subscribed_ = false;
  }
  commonPrint().log(QStringLiteral("Failed to start IPC server: ") + failure, LogLevel::error);
  throw AppError(QStringLiteral("IPC_SERVER_FAILED"), failure);
}

void IpcCoreTransport::endReadyWait() {
  // An init still waiting for its server ends now rather than at its limit.
  ready_.fail(std::make_exception_ptr(
      AppError(QStringLiteral("IPC_SERVER_STOPPED"), QStringLiteral("the IPC server was restarted or closed"))));
}

void IpcCoreTransport::onFrame(quint64 g, const QByteArray& frame) {
  if (g != generation_ || frame.isEmpty()) return;
  const auto kind = static_cast<quint8>(frame.at(0));
  switch (static_cast<ipc::FrameKind>(kind)) {
    case ipc::FrameKind::ready:
      commonPrint().log(QStringLiteral("IPC Ready"));
      ready_.complete(true);
      return;
    case ipc::FrameKind::connected:
      commonPrint().log(QStringLiteral("IPC Connected"));
      connected_.complete(true);
      return;
    case ipc::FrameKind::disconnected:
      commonPrint().log(QStringLiteral("IPC Disconnected"));
      resetConnected();
      if (on_disconnected_) on_disconnected_();
      return;
    case ipc::FrameKind::data:
      if (data_) data_(frame);
      return;
    case ipc::FrameKind::error: {
      const QByteArray payload = frame.sliced(1);
      // Stateless, so a character cut off at the end counts as an error instead of being kept for
      // a later call.
      auto toUtf16 = QStringDecoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
      const QString text = toUtf16(payload);
      if (toUtf16.hasError()) {
        commonPrint().log(QStringLiteral("IPC error: (an error text that is not UTF-8)"), LogLevel::error);
        return;
      }
      commonPrint().log(QStringLiteral("IPC error: ") + text, LogLevel::error);
      return;
    }
  }
  // Reached by kinds outside the enum, since each case above returns.
  commonPrint().log(QStringLiteral("IPC unknown frame type: %1").arg(kind), LogLevel::warning);
}

void IpcCoreTransport::onMessage(quint64 g, CoreMessage&& message) {
  if (g != generation_ || !message_) return;
  message_(std::move(message));
}

void IpcCoreTransport::onStreamError(quint64 g, const QString& error) {
  if (g != generation_) return;
  commonPrint().log(QStringLiteral("IPC error: ") + error, LogLevel::error);
}

QString IpcCoreTransport::send(const QByteArray& utf8) {
  const QString err = native_.sendIpcMessage(utf8);
  if (!err.isEmpty()) commonPrint().log(QStringLiteral("IPC send failed: ") + err, LogLevel::error);
  return err;
}

QCoro::Task<void> IpcCoreTransport::close() {
  // Raised before the stop, so a disconnected frame it causes is dropped and on_disconnected_ is
  // not called for it.
  ++generation_;
  commonPrint().log(QStringLiteral("safe_exit stage=ipc_server_stopping"));
  stopNative();
  commonPrint().log(QStringLiteral("safe_exit stage=ipc_server_stopped"));
  subscribed_ = false;
  endReadyWait();
  ready_ = Signal();
  resetConnected();
  data_ = nullptr;
  message_ = nullptr;
  closed_ = true;
  commonPrint().log(QStringLiteral("safe_exit stage=ipc_closed"));
  co_return;
}

}  // namespace kalvento
