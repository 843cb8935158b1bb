/*
 * Turns on address reuse for a socket: UDPReuseaddr wraps the connection's descriptor in a
 * FdRawConn, RawConnReuseaddr runs reuseControl through it, and setInt makes the system calls.
 */
#include "common/sockopt/sockopt.h"

#include <sys/socket.h>

#include <cerrno>

#include "common/net/conn.h"

namespace drovane::sockopt {

namespace {
Error setInt(int fd, int level, int option, int value) {
  if (::setsockopt(fd, level, option, &value, sizeof value) != 0) return Error::FromErrno(errno);
  return {};
}
}  // namespace

Status FdRawConn::Control(const std::function<void(int fd)>& fn) {
  if (fd_ < 0) return Fail(Error::FromErrno(EBADF));
  fn(fd_);
  return {};
}

Status reuseControl(int fd) {
  Error e1 = setInt(fd, SOL_SOCKET, SO_REUSEADDR, 1);
  Error e2 = setInt(fd, SOL_SOCKET, SO_REUSEPORT, 1);
  if (e1) return Fail(e1);
  if (e2) return Fail(e2);
  return {};
}

Status RawConnReuseaddr(RawConn& rc) {
  Status inner;
  Status outer = rc.Control([&inner](int fd) { inner = reuseControl(fd); });
  // If Control never ran the lambda, inner still holds its default, success, and the access error
  // in outer is returned.
  if (!inner) return inner;
  return outer;
}

Status UDPReuseaddr(const net::PacketConn& conn) {
  const int fd = conn.NativeHandle();
  if (fd < 0) return {};
  FdRawConn rc(fd);
  return RawConnReuseaddr(rc);
}

}  // namespace drovane::sockopt
