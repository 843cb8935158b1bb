#pragma once

// Default-interface tracking for a TUN listener: a monitor that follows
// rtnetlink route and link events and reports the interface of the default
// route when it changes, and the outbound interface finder that binds the
// core's own connections to a physical interface so they never loop back
// into the TUN.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/async/task.h"
#include "common/error/error.h"
#include "common/netip/netip.h"
#include "component/dialer/dialer.h"

namespace drovane::tun {

class DefaultInterfaceMonitor {
 public:
  // new default interface name, or empty when it was lost.
  using Callback = std::function<void(const std::string& name)>;
  virtual ~DefaultInterfaceMonitor();
  // The interface skip_index (the TUN's own) never counts as default.
  virtual void SetSkipIndex(int index) = 0;
  virtual void RegisterCallback(Callback cb) = 0;
  virtual std::string DefaultInterface() const = 0;
  virtual Status Close() = 0;
};

Result<std::shared_ptr<DefaultInterfaceMonitor>> StartDefaultInterfaceMonitor();

// The monitor's reaction (Part of the listener): logs the change, flushes
// the interface table and resets the resolvers' pooled connections.
void OnDefaultInterfaceChanged(const std::string& name);

// Chooses the interface of an outbound connection: the interface whose
// network holds the address, else the current default interface; never the
// TUN itself ("<invalid>" when nothing else fits, so that binding fails
// instead of looping).
class DialerInterfaceFinder final : public dialer::InterfaceFinder {
 public:
  DialerInterfaceFinder(std::string tun_name, std::shared_ptr<DefaultInterfaceMonitor> monitor)
      : tunName_(std::move(tun_name)), monitor_(std::move(monitor)) {}
  std::string FindInterfaceName(const netip::Addr& ip) override;
  std::string DefaultInterfaceName(const netip::Addr& ip);
  // The TUN's interface name, which it never answers.
  const std::string& TunName() const noexcept { return tunName_; }

 private:
  std::string tunName_;
  std::shared_ptr<DefaultInterfaceMonitor> monitor_;
};

}  // namespace drovane::tun
