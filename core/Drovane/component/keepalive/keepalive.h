#pragma once

// The process-wide TCP keep-alive settings and how they reach dials,
// listen configurations and accepted connections. Each setting is its own
// atomic cell: a reader may combine an idle from before and an interval from
// after a concurrent change.

#include <chrono>

#include "common/utils/callback.h"
#include "component/keepalive/platform.h"

namespace drovane::net {
class Conn;
}

namespace drovane::keepalive {

void SetKeepAliveIdle(std::chrono::nanoseconds t);
void SetKeepAliveInterval(std::chrono::nanoseconds t);
std::chrono::nanoseconds KeepAliveIdle();
std::chrono::nanoseconds KeepAliveInterval();

// Stores the flag, then tells every handler of DisableKeepAliveCallback the
// new value, each on a task of its own.
void SetDisableKeepAlive(bool disable);
bool DisableKeepAlive();
// Handlers told every new value of the disable flag.
utils::Callback<bool>& DisableKeepAliveCallback();

// {Enable true, idle, interval, count 0} from the stored settings.
KeepAliveConfig keepAliveConfig();

// With keep-alive disabled: KeepAlive -1 and Config.Enable false. Otherwise
// Config becomes keepAliveConfig() and KeepAlive stays as it was. A dialer
// applies this to its own copy of the settings on every dial, so a change
// takes effect on the next dial.
void SetNetDialer(KeepAliveSettings& dialer);
void SetNetListenConfig(KeepAliveSettings& lc);

// Sets keep-alive on a connection that has a raw TCP socket (NativeHandle);
// other connections are left alone. Failures are ignored.
void TCPKeepAlive(const net::Conn& conn);
// Off when disabled, else {Enable true, idle, interval, count 0}; failures
// are ignored.
void tcpKeepAlive(const TCPConn& conn);

}  // namespace drovane::keepalive
