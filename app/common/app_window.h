#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QCoroTask>
#include <functional>
#include <memory>
#include <optional>

#include "common/diagnostics.h"
#include "common/platform_helpers.h"

class QWindow;

namespace kalvento {

// What the window helpers ask of the host's window.
class WindowHost {
 public:
  virtual ~WindowHost() = default;
  virtual void applyGeometry(const WindowGeometry& geometry) = 0;
  virtual void showAndFocus() = 0;
  virtual void hide() = 0;
  virtual void setSkipTaskbar(bool skip) = 0;
  // On: the close button reaches the app's close handling, the window stays.
  virtual void setPreventClose(bool prevent) = 0;
  virtual bool isVisible() const = 0;
  virtual void close() = 0;
  virtual void minimize() {}
};

// A QWindow as the host window. With prevent-close on, a close request is
// refused and announced instead.
class QWindowHost : public QObject, public WindowHost {
  Q_OBJECT

 public:
  explicit QWindowHost(QWindow* window);
  void applyGeometry(const WindowGeometry& geometry) override;
  void showAndFocus() override;
  void hide() override;
  void setSkipTaskbar(bool skip) override;
  void setPreventClose(bool prevent) override { prevent_close_ = prevent; }
  bool isVisible() const override;
  void close() override;
  void minimize() override;
  bool preventClose() const { return prevent_close_; }
  const std::optional<WindowGeometry>& geometry() const { return geometry_; }

 signals:
  void closeRequested();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWindow* window_;
  std::optional<WindowGeometry> geometry_;
  bool prevent_close_ = false;
  bool closing_ = false;
};

class InstanceServer;
struct LockOutcome;

// The app's window: start-up (one copy only, the run marker, geometry),
// showing and hiding with the rendering pause, and the orderly exit.
class AppWindow : public QObject {
  Q_OBJECT

 public:
  struct Steps {
    std::function<LockOutcome()> acquireLock;  // default: the single-instance lock at the data root
    std::function<void(int)> exitProcess;      // default: ends the process
    DiagnosticSession* session = nullptr;      // default: the process's marker
    QString logsDirectory;
    // What a later copy hands to the running one (the links it was started
    // with); default: the process's arguments after the program.
    std::optional<QStringList> arguments;
    std::optional<QString> instanceSocket;     // default: instanceSocketPath()
  };
  AppWindow(WindowHost& host, Render& render, Steps steps);
  ~AppWindow() override;

  // False when another copy runs: this one's arguments are handed to it and
  // the process is ended with status 0 before anything is shown. The copy
  // that holds the lock listens for later copies' arguments. Throws
  // FileError when the lock can be neither taken nor found held (the data
  // root cannot be made or opened). Does not show the window.
  bool init(int osMajorVersion, int storedWidth, int storedHeight);
  void show();
  void hide();
  bool isVisible();
  void close() { host_.close(); }
  void forceExit() { steps_.exitProcess(0); }
  // The orderly exit: the marker removed, the window closed, status 0.
  void exit();
  // To the tray.
  void back() { hide(); }
  // Whether a tray holds the app's icon; without one, hiding minimises.
  void setTrayAvailable(std::function<bool()> available) { tray_available_ = std::move(available); }
  bool trayAvailable() const { return !tray_available_ || tray_available_(); }

 signals:
  // The arguments a later copy was started with (install-config links).
  void linksReceived(const QStringList& links);

 private:
  QString instanceSocket() const;
  void listenForLaterCopies();

  WindowHost& host_;
  Render& render_;
  Steps steps_;
  std::unique_ptr<InstanceServer> instance_server_;
  std::function<bool()> tray_available_;
};

// Where the user saves a file: the chosen path, or none when cancelled.
using SavePathChooser = std::function<QCoro::Task<std::optional<QString>>(QString suggestedName, QString startDirectory)>;
// Asks for a path starting in the downloads directory and writes the bytes
// there (parents made, an existing file replaced); none when cancelled. A
// failing write throws FileError.
QCoro::Task<std::optional<QString>> saveFile(QString suggestedName, QByteArray bytes, QString downloadsDirectory,
                                             SavePathChooser choose);

}  // namespace kalvento
