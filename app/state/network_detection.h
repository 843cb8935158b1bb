#pragma once

#include <memory>
#include <optional>

#include "common/request.h"
#include "common/timing.h"
#include "models/state.h"
#include "state/app_state.h"
#include "state/cells.h"

namespace kalvento::state {

class DebouncerSlot : public Notifier<Debouncer*> {
 public:
  Debouncer* build(Ref&) override { return &debouncer(); }
};
inline const NotifierCell<DebouncerSlot> debouncerProvider("debouncerProvider");
// The IP lookups; none: the process's request service.
inline const NotifierCell<Slot<std::shared_ptr<Request>>> ipRequestProvider("ipRequestProvider");

// The public address and country, looked up through every IP service at
// once on request; a newer check or the proxy state makes older ones stale.
class NetworkDetection : public Notifier<NetworkDetectionState>, public std::enable_shared_from_this<NetworkDetection> {
 public:
  static constexpr milliseconds kDebounce{300};
  static constexpr milliseconds kTimeoutDisplayDelay{2000};

  NetworkDetectionState build(Ref& ref) override;
  // Returns at once; calls within 300 ms of each other make one check.
  void startCheck();
  QCoro::Task<void> _checkIp();
  // Invalidates the check under way; the new check number.
  int _resetCheckSession(std::optional<CancelHandle> handle);
  void _cancelTimeoutTimer();
  void _delayTimeoutDisplay(int checkNumber);
  int checkNumber() const { return check_number_; }

 private:
  Scheduler* scheduler_ = nullptr;
  Debouncer* debouncer_ = nullptr;
  int check_number_ = 0;
  std::optional<CancelHandle> handle_;
  quint64 handle_id_ = 0;  // tells the stored handle from an older one
  std::optional<Scheduler::TimerId> timer_;
  std::optional<bool> was_started_;  // unset until the first check
};

inline const NotifierCell<NetworkDetection> networkDetectionProvider("networkDetectionProvider");

}  // namespace kalvento::state
