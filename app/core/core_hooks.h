#pragma once

// What the core's manager and lifecycle actions ask of the rest of the app:
// notices, texts, the exit flag, the system proxy's restore, and the setup
// and proxy actions. Start-up and the connecting layer fill it; tests record.

#include <QString>
#include <QStringList>
#include <QCoroTask>

#include "models/core.h"

namespace kalvento {

class CoreHooks {
 public:
  virtual ~CoreHooks() = default;

  // A transient notice; empty texts are never shown.
  virtual void showNotifier(const QString& text) = 0;
  // That notice goes, shown or waiting: what it said no longer holds.
  virtual void withdrawNotifier(const QString& text) { (void)text; }
  // The localised text of a message key; English until a catalogue is set.
  virtual QString localized(const QString& key, const QStringList& args, const QString& english) {
    (void)key;
    (void)args;
    return english;
  }
  virtual bool exitRequested() { return false; }
  // Puts back the system proxy a lost core left behind; true when done.
  virtual QCoro::Task<bool> restoreSystemProxy() = 0;
  virtual void clearConnectionState() {}
  // The connection start after a restart (with its initialisation mark).
  virtual QCoro::Task<void> startConnection() { co_return; }
  // The forced apply of the current profile.
  virtual QCoro::Task<void> applyProfileForced() { co_return; }
  virtual QCoro::Task<void> updateGroups() { co_return; }
  virtual void updateGroupsDebounce() {}
  virtual void setDelay(const Delay& delay) { (void)delay; }
  virtual void fullSetup() {}
  virtual void updateConfigDebounce() {}
  virtual bool profileSwitchInProgress() { return false; }
  virtual bool switchingConnection() { return false; }
  virtual bool inForeground() { return true; }
};

}  // namespace kalvento
