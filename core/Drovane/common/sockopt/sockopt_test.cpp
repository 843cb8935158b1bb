/*
 * Checks the address reuse options on real UDP sockets, by reading them back and by trying a
 * second bind to the same port. FakeRawConn stands between RawConnReuseaddr and the descriptor, so
 * that option errors and access errors can be produced alone or together. NoSocket is a connection
 * that has no descriptor to set anything on.
 */
#include "common/sockopt/sockopt.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "common/net/socket.h"

namespace drovane::sockopt {
namespace {

namespace asio = boost::asio;

int getInt(int fd, int option) {
  // A failed read gives -1, which differs from both the 0 and the 1 that the tests look for.
  int v = -1;
  socklen_t len = sizeof v;
  if (::getsockopt(fd, SOL_SOCKET, option, &v, &len) != 0) return -1;
  return v;
}

// Binds a new UDP socket with SO_REUSEADDR to 127.0.0.1:port; 0 or the errno.
int bindSecond(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  at.sin_port = htons(port);
  // errno is saved here because the close below may change it.
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 ? 0 : errno;
  ::close(fd);
  return rc;
}

TEST(ReuseControl, SetsBothOptions) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(getInt(fd, SO_REUSEADDR), 0);
  EXPECT_EQ(getInt(fd, SO_REUSEPORT), 0);
  EXPECT_TRUE(reuseControl(fd));
  EXPECT_EQ(getInt(fd, SO_REUSEADDR), 1);
  EXPECT_EQ(getInt(fd, SO_REUSEPORT), 1);
  ::close(fd);

  // Both options fail on descriptor -1, and the first failure, EBADF, is what comes back.
  auto st = reuseControl(-1);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is_errno(EBADF));
}

// A raw access that runs the function (or not) and then answers as told.
class FakeRawConn final : public RawConn {
 public:
  FakeRawConn(int fd, bool run, Error answer) : fd_(fd), run_(run), answer_(std::move(answer)) {}
  Status Control(const std::function<void(int)>& fn) override {
    // Runs before the answer is given, so one call can yield an option error and an access error
    // together.
    if (run_) fn(fd_);
    if (answer_) return Fail(answer_);
    return {};
  }

 private:
  int fd_;
  bool run_;
  Error answer_;
};

TEST(RawConnReuseaddr, OptionErrorComesBeforeTheAccessError) {
  const Error access = Error::New("raw access failed");
  struct Case {
    const char* name;
    int fd;
    bool run;
    Error answer;
    int want_errno;  // 0: no option error expected
    bool want_access;
  };
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  // In "both fail", descriptor -1 makes reuseControl record EBADF and the access then fails too;
  // EBADF has to win, so want_access is false.
  const Case cases[] = {
      {"both fine", fd, true, {}, 0, false},
      {"access fails after running", fd, true, access, 0, true},
      {"access fails without running", fd, false, access, 0, true},
      {"option fails, access fine", -1, true, {}, EBADF, false},
      {"both fail", -1, true, access, EBADF, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRawConn rc(c.fd, c.run, c.answer);
    auto st = RawConnReuseaddr(rc);
    if (!c.want_errno && !c.want_access) {
      EXPECT_TRUE(st);
      continue;
    }
    ASSERT_FALSE(st);
    if (c.want_errno) {
      EXPECT_TRUE(st.error().is_errno(c.want_errno)) << st.error().text();
    }
    EXPECT_EQ(st.error().is(access), c.want_access);
  }
  // The cases that ran the function on the real descriptor have left the option set.
  EXPECT_EQ(getInt(fd, SO_REUSEPORT), 1);
  ::close(fd);

  // The real FdRawConn must refuse a negative descriptor before it calls the function.
  FdRawConn none(-1);
  bool ran = false;
  auto st = none.Control([&](int) { ran = true; });
  EXPECT_FALSE(st);
  EXPECT_FALSE(ran);
}

TEST(UDPReuseaddr, ListeningSocketCanBeShared) {
  asio::io_context ioc;
  // Port 0 lets the system pick a free port, which is then read back for the second bind.
  auto conn = net::ListenUdp(ioc.get_executor(), asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  ASSERT_TRUE(conn) << conn.error().text();
  const auto port = (*conn)->socket().local_endpoint().port();
  // bindSecond sets SO_REUSEADDR on its own socket only. Linux shares a UDP port this way when
  // both sockets have the option, so the bind fails until conn has it too.
  EXPECT_EQ(bindSecond(port), EADDRINUSE);
  EXPECT_TRUE(UDPReuseaddr(**conn));
  EXPECT_EQ(getInt((*conn)->NativeHandle(), SO_REUSEADDR), 1);
  EXPECT_EQ(getInt((*conn)->NativeHandle(), SO_REUSEPORT), 1);
  EXPECT_EQ(bindSecond(port), 0);
}

// A packet connection without a socket of its own.
class NoSocket final : public net::PacketConn {
 public:
  explicit NoSocket(Executor ex) : ex_(std::move(ex)) {}
  Executor executor() const override { return ex_; }
  Task<net::PacketResult> ReadFrom(std::span<std::uint8_t>) override { co_return net::PacketResult{}; }
  Task<net::IoResult> WriteTo(std::span<const std::uint8_t>, net::AddrPtr) override { co_return net::IoResult{}; }
  Status Close() override { return {}; }
  net::AddrPtr LocalAddr() const override { return nullptr; }
  Status SetReadDeadline(net::Deadline) override { return {}; }
  Status SetWriteDeadline(net::Deadline) override { return {}; }

 private:
  Executor ex_;
};

TEST(UDPReuseaddr, ConnectionWithoutSocketIsLeftAlone) {
  asio::io_context ioc;
  NoSocket conn(ioc.get_executor());
  // Succeeds through the early return for a negative descriptor, without any system call.
  EXPECT_TRUE(UDPReuseaddr(conn));
}

}  // namespace
}  // namespace drovane::sockopt
