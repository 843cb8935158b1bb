#pragma once

// The CoreController of tests: the real KalventoCore, started on a private
// socket and driven over the core protocol by the app-side player that
// corectl is built on. Calls run one at a time on a thread of their own, so
// the event loop goes on while the core works.

#include <QString>
#include <QThreadPool>
#include <memory>
#include <string>

#include "core/core_controller.h"

namespace kalvento::core {
class AppSide;
}

namespace kalvento::testing {

class CoreSideController : public CoreController {
 public:
  // The core at corePath with home as its home directory; profiles are read
  // from home/profiles. Null, with the reason in why, when it did not start.
  static std::shared_ptr<CoreSideController> Start(const QString& corePath, const QString& home, std::string* why);
  ~CoreSideController() override;

  QCoro::Task<QString> validateConfig(QString path) override;
  QCoro::Task<Json> getConfig(qint64 profileId) override;
  // Ends the core: later requests get no answer.
  void stopCore();
  // Requests seen so far, by method (tests check what was asked).
  int calls(const std::string& method) const;

  struct State;

 private:
  CoreSideController() = default;
  std::shared_ptr<State> state_;
};

}  // namespace kalvento::testing
