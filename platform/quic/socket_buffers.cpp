#include "platform/quic/socket_buffers.h"

#include <sys/socket.h>

namespace platform::quic {
namespace {
// Room for bursts of a fast peer. With the kernel's default (some 200 KiB)
// a burst overflowed the receive buffer: a TUIC client's socket, from the
// dialer, lost a tenth of a bulk download's packets on loopback.
constexpr int kSocketBuffer = 4 << 20;

void RaiseBuffer(int fd, int option) {
  int before = 0, after = 0;
  socklen_t len = sizeof before;
  if (::getsockopt(fd, SOL_SOCKET, option, &before, &len) != 0) return;
  // The kernel reports twice what was set (its bookkeeping included).
  if (before / 2 >= kSocketBuffer) return;
  ::setsockopt(fd, SOL_SOCKET, option, &kSocketBuffer, sizeof kSocketBuffer);
  len = sizeof after;
  if (::getsockopt(fd, SOL_SOCKET, option, &after, &len) == 0 && after < before) {
    const int restore = before / 2;
    ::setsockopt(fd, SOL_SOCKET, option, &restore, sizeof restore);
  }
}
}  // namespace

void RaiseSocketBuffers(int fd) {
  RaiseBuffer(fd, SO_RCVBUF);
  RaiseBuffer(fd, SO_SNDBUF);
}

}  // namespace platform::quic
