/*
 * Keeps the process-wide keep-alive times and the disable switch, and hands them on in two ways:
 * written into the settings of a dialer or listener, or set directly on a connected socket. Both
 * read the stored values at the moment of the call, so a later change reaches a socket only
 * through another call.
 */
#include "component/keepalive/keepalive.h"

#include "common/atomic/type.h"
#include "common/net/conn.h"

namespace drovane::keepalive {

namespace {

atomic::Int64 keepAliveIdle;
atomic::Int64 keepAliveInterval;
atomic::Bool disableKeepAlive;

void setDisableKeepAlive(bool disable) {
  // Stored before the handlers are told, so one that reads the flag does not find the value from
  // before this call.
  disableKeepAlive.Store(disable);
  DisableKeepAliveCallback().Emit(disable);
}

void setNetKeepAlive(KeepAliveSettings& s) {
  if (DisableKeepAlive()) {
    // Both fields are needed: ApplyKeepAlive takes a disabled Config with a KeepAlive of 0 or more
    // as on.
    s.KeepAlive = std::chrono::nanoseconds(-1);
    s.Config.Enable = false;
  } else {
    s.Config = keepAliveConfig();
  }
}

}  // namespace

void SetKeepAliveIdle(std::chrono::nanoseconds t) { keepAliveIdle.Store(t.count()); }
void SetKeepAliveInterval(std::chrono::nanoseconds t) { keepAliveInterval.Store(t.count()); }
std::chrono::nanoseconds KeepAliveIdle() { return std::chrono::nanoseconds(keepAliveIdle.Load()); }
std::chrono::nanoseconds KeepAliveInterval() { return std::chrono::nanoseconds(keepAliveInterval.Load()); }

void SetDisableKeepAlive(bool disable) { setDisableKeepAlive(disable); }
bool DisableKeepAlive() { return disableKeepAlive.Load(); }

utils::Callback<bool>& DisableKeepAliveCallback() {
  static utils::Callback<bool> callback;
  return callback;
}

KeepAliveConfig keepAliveConfig() { return KeepAliveConfig{true, KeepAliveIdle(), KeepAliveInterval(), 0}; }

void SetNetDialer(KeepAliveSettings& dialer) { setNetKeepAlive(dialer); }
void SetNetListenConfig(KeepAliveSettings& lc) { setNetKeepAlive(lc); }

void TCPKeepAlive(const net::Conn& conn) {
  const int fd = conn.NativeHandle();
  if (fd < 0) return;
  tcpKeepAlive(TCPConn(fd));
}

void tcpKeepAlive(const TCPConn& conn) {
  if (DisableKeepAlive()) {
    (void)conn.SetKeepAlive(false);
  } else {
    (void)conn.SetKeepAliveConfig(keepAliveConfig());
  }
}

}  // namespace drovane::keepalive
