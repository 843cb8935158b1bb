#pragma once

// Test helpers of the core bridge: a scripted IPC server, a log capture and
// the real core set up for a test.

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QMetaObject>
#include <QStringList>
#include <QCoroTask>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "common/app_error.h"
#include "common/app_logger.h"
#include "common/app_path.h"
#include "core/core_events.h"
#include "core/core_service.h"
#include "core/socket_core_controller.h"
#include "core/ipc_frame.h"
#include "core/ipc_server.h"

namespace kalvento::testing {

// The real core (program) as the app runs it: its control socket in root's
// "sock", a folder of the owner's alone as the core requires, its home made
// private too, its events to events. Not started yet.
struct RealCore {
  std::unique_ptr<CoreService> service;
  std::unique_ptr<SocketCoreController> controller;
  bool socketDirMade = false;
};
inline RealCore MakeRealCore(const QString& program, const QString& root, const AppPath& paths,
                             CoreEventManager& events) {
  const QDir dir(root);
  const auto privateDir = [](const QString& path) {
    const bool made = QDir().mkpath(path);
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return made;
  };
  const QString sockets = dir.filePath("sock");
  RealCore core;
  core.socketDirMade = privateDir(sockets);
  privateDir(paths.homeDirPath());
  core.service = std::make_unique<CoreService>(CoreServiceOptions{
      .program = program,
      .socketPath = sockets + "/core.sock",
      .sendEvent = [&events](const CoreEvent& e) { events.sendEvent(e); },
  });
  core.controller = std::make_unique<SocketCoreController>(
      *core.service, SocketCoreController::Options{paths.homeDirPath(), paths.profilesPath(), dir.filePath("assets")});
  return core;
}

// Keeps every run's sinks, so that a test can play a stopped server's late frames.
class ScriptedNative : public IpcNative {
 public:
  struct Run {
    QString path;
    FrameSink frames;
    ErrorSink errors;
  };
  std::vector<Run> runs;
  QList<QByteArray> sent;
  QString sendError;
  int stops = 0;
  bool autoReady = true;
  bool autoConnect = false;

  // Data frames go raw to the frame sink: the service decodes them itself.
  void restartIpcServer(const QString& path, FrameSink frames, ErrorSink errors, MessageSink) override {
    runs.push_back({path, frames, errors});
    const bool connect = autoConnect;
    if (autoReady)
      QMetaObject::invokeMethod(
          qApp,
          [frames, connect] {
            frames(ipc::kindFrame(ipc::FrameKind::ready));
            if (connect) frames(ipc::kindFrame(ipc::FrameKind::connected));
          },
          Qt::QueuedConnection);
  }
  QString sendIpcMessage(const QByteArray& bytes) override {
    sent.append(bytes);
    return sendError;
  }
  QString stopIpcServer() override {
    ++stops;
    return {};
  }
  void play(std::size_t run, const QByteArray& frame) { runs.at(run).frames(frame); }
};

// The app logger's lines while it lives.
class LogCapture {
 public:
  LogCapture() {
    commonPrint().attach([this](const Log& l) { lines << l.payload; });
  }
  ~LogCapture() { commonPrint().attach(nullptr); }
  bool has(const QString& part) const {
    for (const auto& l : lines)
      if (l.contains(part)) return true;
    return false;
  }
  int count(const QString& part) const {
    int n = 0;
    for (const auto& l : lines) n += l.contains(part) ? 1 : 0;
    return n;
  }
  QStringList lines;
};

// A task run in the background, its outcome kept for the test.
template <class T>
struct Outcome {
  std::optional<T> value;
  std::exception_ptr error;
  bool done = false;
  // The AppError's message, or "" when it succeeded.
  QString errorMessage() const {
    if (!error) return {};
    try {
      std::rethrow_exception(error);
    } catch (const AppError& e) {
      return e.message();
    } catch (const std::exception& e) {
      return QString::fromUtf8(e.what());
    }
  }
  QString errorCode() const {
    if (!error) return {};
    try {
      std::rethrow_exception(error);
    } catch (const AppError& e) {
      return e.code();
    } catch (...) {
      return QStringLiteral("?");
    }
  }
};

namespace detail {
template <class T>
QCoro::Task<void> RunInto(QCoro::Task<T> task, std::shared_ptr<Outcome<T>> out) {
  try {
    out->value = co_await std::move(task);
  } catch (...) {
    out->error = std::current_exception();
  }
  out->done = true;
}
inline QCoro::Task<void> RunVoid(QCoro::Task<void> task, std::shared_ptr<Outcome<bool>> out) {
  try {
    co_await std::move(task);
    out->value = true;
  } catch (...) {
    out->error = std::current_exception();
  }
  out->done = true;
}
}  // namespace detail

template <class T>
std::shared_ptr<Outcome<T>> Spawn(QCoro::Task<T> task) {
  auto out = std::make_shared<Outcome<T>>();
  detail::RunInto<T>(std::move(task), out);
  return out;
}
inline std::shared_ptr<Outcome<bool>> SpawnVoid(QCoro::Task<void> task) {
  auto out = std::make_shared<Outcome<bool>>();
  detail::RunVoid(std::move(task), out);
  return out;
}

}  // namespace kalvento::testing
