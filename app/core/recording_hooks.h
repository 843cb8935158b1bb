/*
 * Stands in for the real hooks so that a test can run code against them and then read the counters
 * and lists. No override does real work: each one only records its call, and the coroutines finish
 * without suspending. Just two answers can be scripted, through exiting and restoreAnswers.
 */
#pragma once

// CoreHooks that record what they are asked (tests).

#include <QStringList>
#include <deque>

#include "core/core_hooks.h"

namespace kalvento::testing {

class RecordingHooks : public CoreHooks {
 public:
  QStringList notices;
  QStringList withdrawn;
  int restores = 0;
  std::deque<bool> restoreAnswers;  // then true
  int cleared = 0;
  int regroups = 0;
  int groupUpdates = 0;
  int starts = 0;
  int applies = 0;
  QList<Delay> delays;
  bool exiting = false;

  void showNotifier(const QString& text) override {
    if (!text.isEmpty()) notices << text;
  }
  void withdrawNotifier(const QString& text) override { withdrawn << text; }
  bool exitRequested() override { return exiting; }
  QCoro::Task<bool> restoreSystemProxy() override {
    ++restores;
    bool ok = true;
    // Answers are used up front first: with {false, true} the first restore fails, and the second
    // and later ones succeed.
    if (!restoreAnswers.empty()) {
      ok = restoreAnswers.front();
      restoreAnswers.pop_front();
    }
    co_return ok;
  }
  void clearConnectionState() override { ++cleared; }
  QCoro::Task<void> startConnection() override {
    ++starts;
    co_return;
  }
  QCoro::Task<void> applyProfileForced() override {
    ++applies;
    co_return;
  }
  QCoro::Task<void> updateGroups() override {
    ++groupUpdates;
    co_return;
  }
  void updateGroupsDebounce() override { ++regroups; }
  void setDelay(const Delay& d) override { delays << d; }
};

}  // namespace kalvento::testing
