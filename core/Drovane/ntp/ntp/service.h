#pragma once

// The NTP service: measures the clock offset against a server periodically,
// optionally through a named proxy, stores it as the kernel's clock offset
// (ntp/time.h) and, when asked, writes the server's time into the system
// clock. The executor re-creates it whenever the NTP configuration is applied.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "common/async/task.h"
#include "common/error/error.h"
#include "common/net/waiter.h"
#include "component/proxydialer/proxydialer.h"
#include "context/context.h"

namespace drovane::constant {
class Dialer;
}

namespace drovane::ntp {

// Sets the system clock to t (whole seconds and microseconds, as the
// set-time-of-day call takes them). Needs the right to set the time.
Status setSystemTime(std::chrono::system_clock::time_point t);

// t as seconds since 1970 and the microseconds within that second (0 to
// 999999; the nanoseconds truncated), also for times before 1970.
std::pair<std::int64_t, std::int64_t> UnixSecondsAndMicros(std::chrono::system_clock::time_point t) noexcept;

// What writes the system clock; setSystemTime unless a test supplies one.
using SystemClockWriter = std::function<Status(std::chrono::system_clock::time_point)>;

class Service : public std::enable_shared_from_this<Service> {
 public:
  // interval must be positive (the ticker's period).
  Service(net::Socksaddr server, std::shared_ptr<constant::Dialer> dialer, std::chrono::nanoseconds interval,
          bool sync_system_time, SystemClockWriter write_clock = setSystemTime);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Logs "NTP service start, sync system time is <bool>" and runs the update
  // loop on a task of its own: an update at once, then one per tick. From
  // now on this service's measurements are the kernel's offset.
  void Start();
  // Logs "NTP service stop", cancels the service and, unless a newer service
  // has started since, sets the offset back to 0 at once. An update in
  // progress ends quietly and stores nothing. Only the first call counts.
  void Stop();

  // One measurement: up to 3 exchanges; stores and logs the offset and
  // writes the system clock when asked. Nothing is stored, logged or written
  // once the service is stopped, or while a newer one is measuring.
  Task<Status> update();

  // Whether a measurement will still write the system clock (cleared after
  // a failed write).
  bool SyncSystemTime() const noexcept { return syncSystemTime_.load(); }
  // Done once the update loop has ended (after Stop).
  const Context::Ptr& Finished() const noexcept { return finished_; }

 private:
  Task<void> loopUpdate();
  // Stores the offset while this service is the one measuring.
  bool storeOffset(std::chrono::nanoseconds offset);
  // Clears the offset if this service was the one measuring.
  void releaseOffset();

  net::Socksaddr server_;
  std::shared_ptr<constant::Dialer> dialer_;
  std::chrono::nanoseconds interval_;
  Context::Ptr ctx_;
  std::atomic<bool> syncSystemTime_;
  SystemClockWriter write_clock_;
  // Tells this service's offset writes from those of the one that replaced it.
  const std::uint64_t generation_;
  std::atomic<bool> stopped_{false};
  Context::Ptr finished_;
};

// Stops the current service, if any, then, for a non-empty server
// ("host:port", an IPv6 host in brackets) and an interval above 0 minutes,
// starts a new one: direct, or through the proxy dialer_proxy names among
// the tunnel's proxies. Serialised by a process-wide mutex.
void ReCreateNTPService(std::string server, int interval, std::string dialer_proxy, proxydialer::Tunnel tunnel,
                        bool sync_system_time);

// The service ReCreateNTPService started last and has not stopped; null when
// none runs.
std::shared_ptr<Service> CurrentService();

// The server text as a destination: an IP or a name, and the port (0 when it
// is missing or not a number).
net::Socksaddr ParseServer(std::string_view server);

}  // namespace drovane::ntp
