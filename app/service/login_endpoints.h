#pragma once

// The short staggered race of cheap probes that picks the root a sign-in or
// token refresh is sent to, and what it remembers between races: a cool-down
// per failed root and the root that last succeeded.

#include <QHash>
#include <QString>
#include <QStringList>
#include <QCoroTask>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "common/request.h"
#include "common/timing.h"

namespace kalvento {

class LoginEndpointSelector {
 public:
  static constexpr milliseconds kStagger{350};
  static constexpr milliseconds kProbeTimeout{3000};
  static constexpr milliseconds kOverallTimeout{8000};
  static constexpr milliseconds kCooldown{45000};
  static constexpr int kMaxInFlight = 2;

  using Probe = std::function<QCoro::Task<void>(QString root, CancelHandle token)>;
  // Whether a probe's failure ends the whole race with that failure.
  using Fatal = std::function<bool(const std::exception_ptr&)>;

  explicit LoginEndpointSelector(Scheduler& scheduler);

  // The first root whose probe succeeds; LoginEndpointsUnavailable when none
  // did in time, the caller cancelled, or no root was given; a fatal
  // probe failure as it is.
  QCoro::Task<QString> select(QStringList roots, Probe probe, std::optional<CancelHandle> caller, Fatal fatal);
  void succeeded(const QString& root);
  void failed(const QString& root);
  // The roots a race would probe now, in its order.
  QStringList candidates(const QStringList& roots);

  std::optional<QString> preferredRoot() const { return memory_->preferred; }
  bool coolingDown(const QString& root) const;

 private:
  struct Memory {
    Scheduler* scheduler;
    QHash<QString, std::chrono::steady_clock::time_point> cooldown;
    std::optional<QString> preferred;
    void succeeded(const QString& root);
    void failed(const QString& root);
  };
  struct Race;
  static void launch(const std::shared_ptr<Race>& race);
  static QCoro::Task<void> runProbe(std::shared_ptr<Race> race, QString root, CancelHandle token);
  static void probeEnded(const std::shared_ptr<Race>& race, const QString& root, CancelHandle token,
                         std::exception_ptr error);
  static void settle(const std::shared_ptr<Race>& race, std::optional<QString> root, std::exception_ptr error);

  std::shared_ptr<Memory> memory_;
};

}  // namespace kalvento
