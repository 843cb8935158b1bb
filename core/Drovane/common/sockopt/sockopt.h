#pragma once

#include <functional>

#include "common/error/error.h"

namespace drovane::net {
class PacketConn;
}

namespace drovane::sockopt {

// Raw access to one socket: Control runs a function on its descriptor, or
// fails (without running it) when there is no descriptor to run it on.
class RawConn {
 public:
  virtual ~RawConn() = default;
  virtual Status Control(const std::function<void(int fd)>& fn) = 0;
};

// Raw access to a descriptor that the caller owns and keeps open.
class FdRawConn final : public RawConn {
 public:
  explicit FdRawConn(int fd) noexcept : fd_(fd) {}
  // EBADF for a negative descriptor.
  Status Control(const std::function<void(int fd)>& fn) override;

 private:
  int fd_;
};

// Sets SO_REUSEADDR and then SO_REUSEPORT to 1, always both; returns the
// first failure, else none.
Status reuseControl(int fd);

// Runs reuseControl through the raw access; its error comes first, then the
// access's own. Also the control hook of a listen configuration that asks
// for address reuse: it runs after the socket is made and before it is bound.
Status RawConnReuseaddr(RawConn& rc);

// Address reuse on an already listening UDP socket; a connection without a
// socket of its own (NativeHandle -1) is left alone and gives none.
Status UDPReuseaddr(const net::PacketConn& conn);

}  // namespace drovane::sockopt
