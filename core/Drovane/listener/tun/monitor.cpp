/*
 * Follows the system's default route and picks the interface for outgoing connections.
 * NetlinkMonitor waits in a coroutine for link and route events; after each wake-up, refresh looks
 * the default interface up again, stores a changed name under the mutex and passes it to the
 * callback. DialerInterfaceFinder asks the interface table first and the monitor second, and tries
 * the unspecified addresses when the answer is unusable.
 */
#include "listener/tun/monitor.h"

#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "common/async/io_pool.h"
#include "common/async/spawn.h"
#include "component/iface/iface.h"
#include "component/resolver/resolver.h"
#include "listener/serve.h"
#include "listener/tun/device.h"
#include "log/log.h"

namespace drovane::tun {

namespace asio = boost::asio;

DefaultInterfaceMonitor::~DefaultInterfaceMonitor() = default;

void OnDefaultInterfaceChanged(const std::string& name) {
  if (!name.empty())
    log::Warnln("[TUN] default interface changed by monitor, => {}", name);
  else
    log::Errorln("[TUN] default interface lost by monitor");
  iface::FlushCache();
  resolver::ResetConnection();
}

namespace {

class NetlinkMonitor final : public DefaultInterfaceMonitor, public std::enable_shared_from_this<NetlinkMonitor> {
 public:
  NetlinkMonitor() : ex_(io_pool().next()), sd_(ex_) {}

  Status Start() {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return Fail(Error::FromErrno(errno, "netlink socket"));
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      // close may overwrite errno, so it is saved first.
      const int e = errno;
      ::close(fd);
      return Fail(Error::FromErrno(e, "netlink bind"));
    }
    boost::system::error_code ec;
    sd_.assign(fd, ec);
    // The descriptor is ours to close until assign succeeds; after that sd_ owns it.
    if (ec) {
      ::close(fd);
      return Fail(Error::FromCode(ec));
    }
    // The socket is bound before this first lookup, so a change in between waits in its queue
    // instead of being missed. A failed lookup leaves the name empty and does not fail the start.
    auto cur = DefaultRouteInterface(skip_.load());
    if (cur) {
      std::lock_guard lk(mu_);
      current_ = *cur;
    }
    // The coroutine holds a shared pointer to the monitor, so dropping the outside ones does not
    // end it: Close does.
    spawn(ex_, loop(shared_from_this()), "default interface monitor");
    return {};
  }

  void SetSkipIndex(int index) override {
    skip_ = index;
    // The name held now may be that of the interface just excluded, so it is looked up again
    // without waiting for an event.
    asio::post(ex_, [self = shared_from_this()] { self->refresh(); });
  }
  void RegisterCallback(Callback cb) override {
    std::lock_guard lk(mu_);
    // The current name is not reported on registration; the callback hears of later changes.
    cb_ = std::move(cb);
  }
  std::string DefaultInterface() const override {
    std::lock_guard lk(mu_);
    return current_;
  }
  Status Close() override {
    if (closed_.exchange(true)) return {};
    // The descriptor is closed on its own executor, where the loop uses it; the pending wait then
    // ends with an error and the loop leaves.
    asio::post(ex_, [self = shared_from_this()] {
      boost::system::error_code ec;
      self->sd_.close(ec);
    });
    listener::WaitQueued(ex_);
    return {};
  }

 private:
  static Task<void> loop(std::shared_ptr<NetlinkMonitor> self) {
    std::vector<char> buf(65536);
    while (!self->closed_) {
      auto [ec] = co_await self->sd_.async_wait(asio::posix::descriptor_base::wait_read, kAwaitTuple);
      if (ec || self->closed_) break;
      // The events only say that something changed; the table says what.
      while (::recv(self->sd_.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT) > 0) {
      }
      self->refresh();
    }
  }

  void refresh() {
    if (closed_) return;
    auto cur = DefaultRouteInterface(skip_.load());
    // A failed lookup keeps the last name. An empty name from a successful one counts as a change
    // and is reported.
    if (!cur) return;
    Callback cb;
    {
      std::lock_guard lk(mu_);
      if (*cur == current_) return;
      current_ = *cur;
      // The callback is copied here and called after the lock is released, since it may call
      // DefaultInterface, which takes the same non-recursive mutex.
      cb = cb_;
    }
    if (cb) cb(*cur);
  }

  Executor ex_;
  asio::posix::stream_descriptor sd_;
  std::atomic<bool> closed_{false};
  std::atomic<int> skip_{0};
  mutable std::mutex mu_;
  std::string current_;
  Callback cb_;
};

}  // namespace

Result<std::shared_ptr<DefaultInterfaceMonitor>> StartDefaultInterfaceMonitor() {
  auto m = std::make_shared<NetlinkMonitor>();
  if (auto st = m->Start(); !st) return Fail(st.error());
  return m;
}

std::string DialerInterfaceFinder::DefaultInterfaceName(const netip::Addr& ip) {
  if (auto i = iface::ResolveInterfaceByAddr(ip); i) return (*i)->Name;
  if (monitor_) return monitor_->DefaultInterface();
  return {};
}

std::string DialerInterfaceFinder::FindInterfaceName(const netip::Addr& ip) {
  const std::string asked = ip.String();
  for (const auto& candidate : {ip, netip::Addr::IPv4Unspecified(), netip::Addr::IPv6Unspecified()}) {
    const auto name = DefaultInterfaceName(candidate);
    if (name == tunName_) {
      log::Warnln("[TUN] Auto detect interface for {} get same name with tun", asked);
    } else if (!name.empty() && name != "<nil>") {
      log::Debugln("[TUN] Auto detect interface for {} --> {}", asked, name);
      return name;
    } else {
      log::Warnln("[TUN] Auto detect interface for {} get empty name.", asked);
    }
  }
  log::Warnln("[TUN] Auto detect interface for {} failed, return '<invalid>' to avoid lookback", asked);
  return "<invalid>";
}

}  // namespace drovane::tun
