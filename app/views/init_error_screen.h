#pragma once

// The page shown when the app could not start: the error and its stack,
// redacted, with copying of the details and saving a diagnostics bundle.

#include <QObject>
#include <QString>
#include <QCoroTask>
#include <functional>
#include <memory>

#include "common/app_window.h"
#include "state/global_state.h"

class QQmlApplicationEngine;

namespace kalvento {

class InitErrorScreen : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString errorText READ errorText CONSTANT)
  Q_PROPERTY(QString stackText READ stackText CONSTANT)

 public:
  struct Options {
    SavePathChooser choose;     // default: the bundle goes into the downloads directory
    QString downloadsDirectory; // default: the app's downloads directory
  };
  InitErrorScreen(ErrorReport report, Options options = {}, QObject* parent = nullptr);

  QString errorText() const;
  QString stackText() const;
  // What the copy puts on the clipboard: the error and the stack, redacted as a whole.
  QString details() const;

  Q_INVOKABLE void copyDetails();
  Q_INVOKABLE void saveDiagnostics();
  QCoro::Task<void> saveDiagnosticsTask();

 signals:
  // A transient message at the bottom of the page.
  void snackBar(const QString& text, int milliseconds);

 private:
  ErrorReport report_;
  Options options_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

 public:
  ~InitErrorScreen() override { *alive_ = false; }
};

// Loads the failure page into an engine of its own; the engine lives until
// the application ends. Returns the page's model.
InitErrorScreen* showInitErrorScreen(const ErrorReport& report, InitErrorScreen::Options options = {});
// The engine that shows the page, once shown.
QQmlApplicationEngine* initErrorEngine();

}  // namespace kalvento
