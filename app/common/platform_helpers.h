#pragma once

#include <QList>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QCoroTask>
#include <functional>
#include <memory>
#include <optional>

#include "common/timing.h"

namespace kalvento {

// ---- commands ----

struct CommandResult {
  int exitCode = -1;
  QString out;
};

// Runs a program with an argument list: never through a shell, so no text
// of ours or of the system is ever parsed as a command line.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  virtual QCoro::Task<CommandResult> run(QString program, QStringList arguments) = 0;
};

// The real runner: a child process on a background worker, no terminal.
CommandRunner& processRunner();

// ---- system DNS (systemd-resolved) ----

// The DNS servers of the link that carries the default route: read, add the
// public resolver while the TUN mode needs it, and put the servers back.
class SystemDns {
 public:
  static constexpr const char* kPublicResolver = "223.5.5.5";

  explicit SystemDns(CommandRunner& runner = processRunner()) : runner_(runner) {}

  // The interface of the default route ("ip -o route show default"), or none.
  QCoro::Task<std::optional<QString>> defaultServiceName();
  // Its DNS servers ("resolvectl dns <link>"), or none without a default link.
  QCoro::Task<std::optional<QStringList>> systemDns();
  // restore false: add the resolver unless it is there, remembering the list
  // as it was; restore true: put that list back, once ("resolvectl revert",
  // and the list set only when the link's own servers differ from it). Only
  // a list read before the resolver was added is ever remembered.
  QCoro::Task<void> updateDns(bool restore);

 private:
  QCoro::Task<std::optional<QStringList>> readServers(QString link);
  QCoro::Task<void> restoreServers(QString link, QStringList servers);
  CommandRunner& runner_;
  std::optional<QStringList> original_;
};

// ---- window ----

struct WindowGeometry {
  QSize size;
  QSize minimum{380, 400};
  bool hiddenTitleBar = false;  // hidden title bar with visible buttons
  bool maximizable = true;
  bool preventClose = true;
};
// The window's size from the stored one (680 by 580 when none is stored).
WindowGeometry windowGeometry(int storedWidth, int storedHeight, int osMajorVersion);

// ---- rendering ----

// Stops frame production 5 s after the window is hidden, resumes at once when
// it is shown; the hooks switch the host's frame callbacks.
class Render {
 public:
  static constexpr milliseconds kPauseDelay{5000};
  Render(std::function<void()> pauseFrames, std::function<void()> resumeFrames, Scheduler& scheduler = realScheduler());
  void pause();
  void resume();
  void active();
  bool paused() const { return paused_; }

 private:
  void doPause();
  void doResume();
  Throttler throttler_;
  std::function<void()> pause_frames_;
  std::function<void()> resume_frames_;
  bool paused_ = false;
};

// ---- app links ----

// The profile URL an app link asks to install: the decoded "url" parameter
// of an install-config link; none for any other link.
std::optional<QString> installConfigUrl(const QString& link);

}  // namespace kalvento
