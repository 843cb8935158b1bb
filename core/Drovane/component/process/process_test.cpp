/*
 * Tests the socket-owner lookup in layers: the mode names, the choice of one socket from a list,
 * the parsing of netlink replies built by hand, and then whole lookups against the running kernel.
 * In the middle layers the inode is a label that tells which made-up socket was picked. The live
 * tests open sockets in this process, so the expected path is the test's own executable. The
 * package resolver checked at the end is state of the whole process, so its test installs one and
 * removes it again.
 */
#include "component/process/process.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "common/async/spawn.h"
#include "testing/peer.h"
#include "testing/task.h"
#include "component/process/sock_diag.h"
#include "constant/metadata.h"

namespace drovane::process {
namespace {

using detail::kFlagIPv4;
using detail::kFlagIPv6;
using detail::SocketItem;
using netip::Addr;

// ---- modes ----

TEST(FindProcessMode, SetAcceptsTheThreeNamesInAnyCase) {
  struct Case {
    std::string_view text;
    FindProcessMode want;
  };
  for (const auto& c : {Case{"strict", FindProcessMode::Strict}, Case{"always", FindProcessMode::Always},
                        Case{"off", FindProcessMode::Off}, Case{"ALWAYS", FindProcessMode::Always},
                        Case{"Off", FindProcessMode::Off}, Case{"sTRICT", FindProcessMode::Strict}}) {
    // Starts from a mode other than the wanted one, so that a Set which reports success without
    // writing is caught: Off starts as Always, the others as Off.
    FindProcessMode m = c.want == FindProcessMode::Off ? FindProcessMode::Always : FindProcessMode::Off;
    // An Error is true when it holds an error, so false here means success.
    EXPECT_FALSE(Set(m, c.text)) << c.text;
    EXPECT_EQ(m, c.want) << c.text;
  }
}

TEST(FindProcessMode, UnknownTextIsRejectedAndLeavesTheMode) {
  // Set compares whole strings of equal length, so blanks are not trimmed and "strictly" does not
  // pass for "strict".
  for (std::string_view text : {" always", "always ", "", "never", "on", "strictly"}) {
    FindProcessMode m = FindProcessMode::Off;
    const Error e = Set(m, text);
    ASSERT_TRUE(e) << '"' << text << '"';
    EXPECT_TRUE(e.is(kErrInvalidFindProcessMode));
    EXPECT_EQ(e.text(), "invalid find process mode");
    EXPECT_EQ(m, FindProcessMode::Off);
  }
}

TEST(FindProcessMode, TextForms) {
  EXPECT_EQ(String(FindProcessMode::Strict), "strict");
  EXPECT_EQ(String(FindProcessMode::Always), "always");
  EXPECT_EQ(String(FindProcessMode::Off), "off");
  // The enum has a fixed underlying type, so values without a name are legal; they reach the
  // default branch of the switch.
  EXPECT_EQ(String(static_cast<FindProcessMode>(7)), "strict");
  EXPECT_EQ(String(static_cast<FindProcessMode>(-1)), "strict");
  EXPECT_EQ(MarshalText(FindProcessMode::Off), "off");
  EXPECT_EQ(fmt::format("{}", FindProcessMode::Always), "always");

  const std::string text = "ALWAYS";
  FindProcessMode m = FindProcessMode::Strict;
  EXPECT_FALSE(UnmarshalText(m, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
  EXPECT_EQ(m, FindProcessMode::Always);
}

// ---- choosing the socket ----

SocketItem V4Item(std::string_view ip, std::uint16_t port, std::uint32_t inode) {
  SocketItem it;
  it.port = port;
  it.flags = kFlagIPv4;
  const auto b = Addr::MustParse(ip).As4();
  std::copy(b.begin(), b.end(), it.local.begin() + 12);
  it.inode = inode;
  return it;
}

// With dual set the item carries both family flags, the form the parser gives a socket that also
// takes IPv4 flows.
SocketItem V6Item(std::string_view ip, std::uint16_t port, std::uint32_t inode, bool dual) {
  SocketItem it;
  it.port = port;
  it.local = Addr::MustParse(ip).As16();
  it.flags = kFlagIPv6 | (dual ? kFlagIPv4 : 0);
  it.inode = inode;
  return it;
}

// Reduces a pick to an inode for comparison. 0 means nothing was picked, so the items in these
// tests must use inodes above 0.
std::uint32_t Exact(const detail::Pick& p) { return p.exact ? p.exact->inode : 0; }
std::uint32_t Fallback(const detail::Pick& p) { return p.fallback ? p.fallback->inode : 0; }

// A wildcard stands first, so a search that stopped at the first usable socket would fail. The
// wildcard on port 54 stands last and would replace the right fallback if the port were not
// compared.
TEST(PickSocket, ExactMatchWinsOverAWildcardAnywhereInTheList) {
  const std::vector<SocketItem> items = {V4Item("0.0.0.0", 53, 1), V4Item("10.0.0.1", 53, 2),
                                         V4Item("127.0.0.1", 53, 3), V4Item("0.0.0.0", 54, 4)};
  auto p = detail::PickSocket(items, true, Addr::MustParse("127.0.0.1"), 53);
  EXPECT_EQ(Exact(p), 3u);

  // Without an exact match the wildcard socket on the port is the fallback.
  p = detail::PickSocket(items, true, Addr::MustParse("127.0.0.2"), 53);
  EXPECT_EQ(Exact(p), 0u);
  EXPECT_EQ(Fallback(p), 1u);
}

// Both sockets would be fallbacks if this were a UDP flow; the false argument alone rules them
// out.
TEST(PickSocket, TcpHasNoFallback) {
  const std::vector<SocketItem> items = {V4Item("0.0.0.0", 80, 1), V6Item("::", 80, 2, true)};
  auto p = detail::PickSocket(items, false, Addr::MustParse("127.0.0.1"), 80);
  EXPECT_EQ(Exact(p), 0u);
  EXPECT_EQ(Fallback(p), 0u);
}

TEST(PickSocket, FallbackOnlyWithinTheFlowsFamily) {
  struct Case {
    const char* name;
    SocketItem item;
    std::string_view src;
    std::uint32_t want;
  };
  const std::vector<Case> cases = {
      {"v6-only :: is no fallback for IPv4", V6Item("::", 5000, 7, false), "127.0.0.1", 0},
      {"0.0.0.0 is no fallback for IPv6", V4Item("0.0.0.0", 5000, 7), "::1", 0},
      {"v6-only :: is a fallback for IPv6", V6Item("::", 5000, 7, false), "::1", 7},
      // A dual-stack socket on :: receives IPv4 flows too.
      {"dual-stack :: is a fallback for IPv4", V6Item("::", 5000, 7, true), "192.0.2.1", 7},
      {"0.0.0.0 is a fallback for IPv4", V4Item("0.0.0.0", 5000, 7), "192.0.2.1", 7},
  };
  for (const auto& c : cases) {
    // The span views the case's own item and the pick points into it, so the result must be read
    // while c is alive.
    auto p = detail::PickSocket(std::span(&c.item, 1), true, Addr::MustParse(c.src), 5000);
    EXPECT_EQ(Exact(p), 0u) << c.name;
    EXPECT_EQ(Fallback(p), c.want) << c.name;
  }
}

TEST(PickSocket, ReadsTheAddressOfTheFlowsFamily) {
  // A dual-stack socket bound to an IPv4-mapped address serves that IPv4
  // address; an IPv6 socket is matched by its full address.
  const std::vector<SocketItem> items = {V6Item("::ffff:127.0.0.1", 9000, 1, true),
                                         V6Item("2001:db8::1", 9000, 2, false)};
  EXPECT_EQ(Exact(detail::PickSocket(items, false, Addr::MustParse("127.0.0.1"), 9000)), 1u);
  EXPECT_EQ(Exact(detail::PickSocket(items, false, Addr::MustParse("2001:db8::1"), 9000)), 2u);
  EXPECT_EQ(Exact(detail::PickSocket(items, false, Addr::MustParse("2001:db8::2"), 9000)), 0u);
  // Another port never matches.
  EXPECT_EQ(Exact(detail::PickSocket(items, false, Addr::MustParse("127.0.0.1"), 9001)), 0u);
}

// The scan goes on after a wildcard match and overwrites the fallback, so the later of two equal
// sockets is picked.
TEST(PickSocket, ALaterWildcardReplacesAnEarlierOne) {
  const std::vector<SocketItem> items = {V4Item("0.0.0.0", 53, 1), V4Item("0.0.0.0", 53, 2)};
  EXPECT_EQ(Fallback(detail::PickSocket(items, true, Addr::MustParse("127.0.0.1"), 53)), 2u);
}

// Both pointers must be null: findProcessName tests them before use and turns a pair of nulls into
// kErrNotFound.
TEST(PickSocket, EmptyTableFindsNothing) {
  auto p = detail::PickSocket({}, true, Addr::MustParse("127.0.0.1"), 53);
  EXPECT_EQ(p.exact, nullptr);
  EXPECT_EQ(p.fallback, nullptr);
}

// ---- netlink replies ----

// Builds sock_diag reply datagrams the way the kernel lays them out.
class Reply {
 public:
  // A v6only of -1 leaves the attribute out, while 0 or 1 adds it with that value. Another seq
  // makes the message look like the answer to a different request.
  Reply& Socket(int family, std::string_view ip, std::uint16_t port, std::uint32_t inode, std::uint32_t uid,
                int v6only = -1, std::uint32_t seq = 1) {
    inet_diag_msg m{};
    m.idiag_family = static_cast<std::uint8_t>(family);
    // The port travels in network byte order, the inode and user id in the machine's own.
    m.id.idiag_sport = htons(port);
    m.idiag_inode = inode;
    m.idiag_uid = uid;
    const auto a = Addr::MustParse(ip);
    if (family == AF_INET) {
      const auto b = a.As4();
      std::memcpy(m.id.idiag_src, b.data(), 4);
    } else {
      const auto b = a.As16();
      std::memcpy(m.id.idiag_src, b.data(), 16);
    }
    // Attributes begin after the message rounded up to four bytes, so the body is sized that way
    // before one is added.
    std::vector<std::uint8_t> body(NLMSG_ALIGN(sizeof m));
    std::memcpy(body.data(), &m, sizeof m);
    if (v6only >= 0) {
      // The length is the 4-byte header plus one byte of value, 5, but the attribute takes up 8
      // bytes because the space is rounded up to a multiple of four.
      rtattr ra{static_cast<unsigned short>(RTA_LENGTH(1)), INET_DIAG_SKV6ONLY};
      const std::size_t at = body.size();
      body.resize(at + RTA_ALIGN(ra.rta_len));
      std::memcpy(body.data() + at, &ra, sizeof ra);
      // RTA_LENGTH(0) is the size of the header alone, so this is the first byte of the value.
      body[at + RTA_LENGTH(0)] = static_cast<std::uint8_t>(v6only);
    }
    return Message(SOCK_DIAG_BY_FAMILY, body, seq);
  }
  // The closing message of a dump carries a result code: 0 for a normal end, a negative errno
  // otherwise.
  Reply& Done(std::int32_t err = 0) { return Message(NLMSG_DONE, Int(err), 1); }
  Reply& Err(std::int32_t err) {
    auto body = Int(err);
    // In nlmsgerr the code is followed by the header of the request it answers; resizing leaves
    // that header zero.
    body.resize(sizeof(nlmsgerr));
    return Message(NLMSG_ERROR, body, 1);
  }
  std::vector<std::uint8_t> bytes;

 private:
  static std::vector<std::uint8_t> Int(std::int32_t v) {
    std::vector<std::uint8_t> b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
  }
  // nlmsg_len counts header and body without trailing padding, while the buffer grows to a
  // multiple of four so that the next header starts aligned. A socket with its attribute takes 16
  // + 72 + 8 = 96 bytes.
  Reply& Message(std::uint16_t type, const std::vector<std::uint8_t>& body, std::uint32_t seq) {
    nlmsghdr h{};
    h.nlmsg_len = static_cast<std::uint32_t>(NLMSG_HDRLEN + body.size());
    h.nlmsg_type = type;
    h.nlmsg_seq = seq;
    // An offset rather than a pointer, because resize may move the buffer.
    const std::size_t at = bytes.size();
    bytes.resize(at + NLMSG_ALIGN(h.nlmsg_len));
    std::memcpy(bytes.data() + at, &h, sizeof h);
    std::memcpy(bytes.data() + at + NLMSG_HDRLEN, body.data(), body.size());
    return *this;
  }
};

// Eight messages go in and six sockets come out. The entry without an inode has no owner to look
// for, and the one with sequence number 99 does not belong to query 1.
TEST(ParseDiagReply, ReadsSocketsAndTheirFamilies) {
  Reply r;
  r.Socket(AF_INET, "127.0.0.1", 5353, 11, 1000)
      .Socket(AF_INET6, "::", 5353, 12, 0, /*v6only=*/1)
      .Socket(AF_INET6, "::", 5353, 13, 0, /*v6only=*/0)
      .Socket(AF_INET6, "::ffff:10.0.0.1", 5353, 14, 0, 0)
      .Socket(AF_INET6, "2001:db8::5", 5353, 15, 0, 0)
      .Socket(AF_INET6, "::", 5353, 16, 0)                 // no attribute: dual-stack
      .Socket(AF_INET, "127.0.0.1", 5353, 0, 0)             // time-wait: no inode
      .Socket(AF_INET, "127.0.0.1", 5353, 17, 0, -1, 99);   // another query's answer
  std::vector<SocketItem> out;
  auto done = detail::ParseDiagReply(r.bytes, 1, out);
  ASSERT_TRUE(done) << done.error().text();
  // False means that no end message was seen, so more datagrams have to be read.
  EXPECT_FALSE(*done);
  ASSERT_EQ(out.size(), 6u);

  EXPECT_EQ(out[0].inode, 11u);
  EXPECT_EQ(out[0].uid, 1000u);
  EXPECT_EQ(out[0].port, 5353);
  EXPECT_EQ(out[0].flags, kFlagIPv4);
  // IPv4 in the last four bytes of the address field.
  EXPECT_EQ(Addr::From4({out[0].local[12], out[0].local[13], out[0].local[14], out[0].local[15]}),
            Addr::MustParse("127.0.0.1"));

  // An IPv6 socket gets the IPv4 flag as well only if it is not v6-only and its address can
  // receive IPv4, which means :: or a mapped address. The socket on 2001:db8::5 fails the second
  // condition although its attribute is 0.
  EXPECT_EQ(out[1].flags, kFlagIPv6);
  EXPECT_EQ(out[2].flags, kFlagIPv6 | kFlagIPv4);
  EXPECT_EQ(out[3].flags, kFlagIPv6 | kFlagIPv4);
  EXPECT_EQ(out[4].flags, kFlagIPv6);  // a plain IPv6 address takes no IPv4 flow
  EXPECT_EQ(Addr::From16(out[4].local), Addr::MustParse("2001:db8::5"));
  EXPECT_EQ(out[5].flags, kFlagIPv6 | kFlagIPv4);
}

TEST(ParseDiagReply, EndAndErrors) {
  std::vector<SocketItem> out;
  Reply done;
  done.Socket(AF_INET, "0.0.0.0", 1, 5, 0).Done();
  auto r = detail::ParseDiagReply(done.bytes, 1, out);
  ASSERT_TRUE(r);
  // True reports the end of the dump; the socket ahead of the end message in the same datagram is
  // still delivered.
  EXPECT_TRUE(*r);
  EXPECT_EQ(out.size(), 1u);

  Reply err;
  err.Err(-EPERM);
  r = detail::ParseDiagReply(err.bytes, 1, out);
  ASSERT_FALSE(r);
  // The kernel sends the code negated, and the parser turns -EPERM back into EPERM.
  EXPECT_TRUE(r.error().is_errno(EPERM));

  Reply interrupted;
  // A dump can fail in its closing message. Taking that for a normal end would pass off a partial
  // list as a complete one.
  interrupted.Done(-EINTR);
  r = detail::ParseDiagReply(interrupted.bytes, 1, out);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_errno(EINTR));

  // A length beyond the data is refused, not read.
  Reply cut;
  cut.Socket(AF_INET, "0.0.0.0", 1, 5, 0);
  // The header still claims the full length while eight bytes are gone, so the parser has to
  // compare the length with what is left.
  cut.bytes.resize(cut.bytes.size() - 8);
  EXPECT_FALSE(detail::ParseDiagReply(cut.bytes, 1, out));
}

// ---- live lookups in this process ----

std::string SelfExe() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// A socket owned by the test, closed on scope exit.
struct Sock {
  int fd = -1;
  Sock(int family, int type) : fd(::socket(family, type | SOCK_CLOEXEC, 0)) {}
  ~Sock() {
    if (fd >= 0) ::close(fd);
  }
  bool Bind(std::string_view ip, std::uint16_t port, bool v6only = false) {
    sockaddr_storage ss{};
    socklen_t len = Fill(ip, port, ss);
    // The option has to be set before bind. It is written in both cases because the default
    // depends on a system setting.
    if (ss.ss_family == AF_INET6) {
      int on = v6only ? 1 : 0;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    }
    return ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
  }
  bool Connect(std::string_view ip, std::uint16_t port) {
    sockaddr_storage ss{};
    socklen_t len = Fill(ip, port, ss);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
  }
  // Asks the kernel, so after a bind to port 0 this is the number it chose, in host order.
  std::uint16_t Port() const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    return ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                         : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  }
  static socklen_t Fill(std::string_view ip, std::uint16_t port, sockaddr_storage& ss) {
    const auto a = Addr::MustParse(ip);
    if (a.Is4()) {
      auto* s = reinterpret_cast<sockaddr_in*>(&ss);
      s->sin_family = AF_INET;
      s->sin_port = htons(port);
      const auto b = a.As4();
      std::memcpy(&s->sin_addr, b.data(), 4);
      return sizeof *s;
    }
    auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(port);
    const auto b = a.As16();
    std::memcpy(&s->sin6_addr, b.data(), 16);
    return sizeof *s;
  }
};

// Unlike the mode names, networks are compared with their case, so "TCP" is refused too. The check
// comes before the address and port are looked at.
TEST(FindProcessName, RejectsOtherNetworks) {
  for (std::string_view net : {"", "tcp4", "udp6", "TCP", "ip", "unix"}) {
    auto r = FindProcessName(net, Addr::MustParse("127.0.0.1"), 80);
    ASSERT_FALSE(r) << net;
    EXPECT_TRUE(r.error().is(kErrInvalidNetwork)) << net;
    EXPECT_EQ(r.error().text(), "invalid network");
  }
}

// The lookup knows a flow by its source alone, and the kernel hands one
// ephemeral port to connections of other processes that go elsewhere: the
// clients here take a claimed port below the ephemeral range.
TEST(FindProcessName, FindsThisProcessForItsTcpClient) {
  Sock lis(AF_INET, SOCK_STREAM);
  ASSERT_TRUE(lis.Bind("127.0.0.1", 0));
  ASSERT_EQ(::listen(lis.fd, 4), 0);
  Sock cli(AF_INET, SOCK_STREAM);
  ASSERT_TRUE(cli.Bind("127.0.0.1", kalvento::testing::FreePort(kalvento::testing::Proto::TCP)));
  ASSERT_TRUE(cli.Connect("127.0.0.1", lis.Port()));

  auto r = FindProcessName("tcp", Addr::MustParse("127.0.0.1"), cli.Port());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->path, SelfExe());
  EXPECT_EQ(r->uid, ::geteuid());

  // The same flow written as an IPv4-mapped source.
  r = FindProcessName("tcp", Addr::MustParse("::ffff:127.0.0.1"), cli.Port());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->path, SelfExe());
}

// The client is an IPv6 socket, so the AF_INET query does not list it. It is found because an IPv4
// source is also looked up among the AF_INET6 sockets, where it shows its mapped address.
TEST(FindProcessName, FindsADualStackClientByItsIPv4Address) {
  Sock lis(AF_INET, SOCK_STREAM);
  ASSERT_TRUE(lis.Bind("127.0.0.1", 0));
  ASSERT_EQ(::listen(lis.fd, 4), 0);
  Sock cli(AF_INET6, SOCK_STREAM);
  ASSERT_TRUE(cli.Bind("::ffff:127.0.0.1", kalvento::testing::FreePort(kalvento::testing::Proto::TCP)));
  ASSERT_TRUE(cli.Connect("::ffff:127.0.0.1", lis.Port()));
  auto r = FindProcessName("tcp", Addr::MustParse("127.0.0.1"), cli.Port());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->path, SelfExe());
}

TEST(FindProcessName, TcpCountsOnlyAnExactMatch) {
  Sock lis(AF_INET, SOCK_STREAM);
  ASSERT_TRUE(lis.Bind("0.0.0.0", 0));
  ASSERT_EQ(::listen(lis.fd, 4), 0);
  auto r = FindProcessName("tcp", Addr::MustParse("127.0.0.1"), lis.Port());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kErrNotFound));
  EXPECT_EQ(r.error().text(), "process not found");
}

// In a namespace of its own: a socket of the other family that another
// process holds on the same port number would be found there, correctly.
TEST(FindProcessName, UdpWildcardIsAFallbackOfItsFamilyOnly) {
  REQUIRE_NETNS();
  namespace kt = kalvento::testing;
  std::string why;
  // The process id in the name keeps test runs at the same time apart.
  auto ns = kt::NetNs::Create("fpn" + std::to_string(::getpid()), &why);
  ASSERT_TRUE(ns) << why;
  ASSERT_TRUE(ns->Ip({"link", "set", "lo", "up"}).ok());
  // Entering a network namespace affects only the calling thread, so a thread of its own does it
  // and the other tests stay where they were. The lookups run on that thread too, since a netlink
  // socket sees the namespace it was opened in.
  std::thread([&] {
    ASSERT_TRUE(ns->Enter());
    Sock any4(AF_INET, SOCK_DGRAM);
    ASSERT_TRUE(any4.Bind("0.0.0.0", 0));
    auto r = FindProcessName("udp", Addr::MustParse("127.0.0.1"), any4.Port());
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->path, SelfExe());
    r = FindProcessName("udp", Addr::MustParse("::1"), any4.Port());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(kErrNotFound));

    Sock only6(AF_INET6, SOCK_DGRAM);
    ASSERT_TRUE(only6.Bind("::", 0, /*v6only=*/true));
    // The v6-only socket is in the AF_INET6 list that an IPv4 lookup also reads, but without the
    // IPv4 flag it is passed over.
    r = FindProcessName("udp", Addr::MustParse("127.0.0.1"), only6.Port());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(kErrNotFound));
    r = FindProcessName("udp", Addr::MustParse("::1"), only6.Port());
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->path, SelfExe());

    Sock dual(AF_INET6, SOCK_DGRAM);
    ASSERT_TRUE(dual.Bind("::", 0, /*v6only=*/false));
    // The same address and the same list as for the v6-only socket, but the IPv4 flag now makes
    // this one a fallback.
    r = FindProcessName("udp", Addr::MustParse("127.0.0.1"), dual.Port());
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->path, SelfExe());
  }).join();
}

TEST(FindProcessName, NothingOnThePortIsNotFound) {
  // The port is held by a bound, unconnected socket that no table lists,
  // and no one binds 127.0.0.2 on it.
  Sock hold(AF_INET, SOCK_STREAM);
  ASSERT_TRUE(hold.Bind("127.0.0.1", 0));
  for (std::string_view net : {"tcp", "udp"}) {
    auto r = FindProcessName(net, Addr::MustParse("127.0.0.2"), hold.Port());
    ASSERT_FALSE(r) << net;
    EXPECT_TRUE(r.error().is(kErrNotFound)) << net;
  }
  // Port 0 names no flow.
  auto r = FindProcessName("udp", Addr::MustParse("127.0.0.1"), 0);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kErrNotFound));
}

// The kernel reads a port of 0 as no filter and would list every socket, all
// dropped afterwards: a port-0 lookup answers without asking. With no free
// descriptor a query cannot open its netlink socket, which tells the two apart.
TEST(FindProcessName, PortZeroIsAnsweredWithoutAskingTheKernel) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' own memory checks open a pipe; with no descriptor left
  // they report the shared_ptr's control block as an invalid object.
  // bare skip: a sanitizer build, not a missing program
  GTEST_SKIP() << "needs a free descriptor under the sanitizers";
#endif
  // Gives the second lookup a real port to ask about.
  Sock held(AF_INET, SOCK_DGRAM);
  ASSERT_TRUE(held.Bind("127.0.0.1", 0));
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  // New descriptors take the lowest free number: a limit at it leaves none.
  const int lowest = ::dup(0);
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  // Only the soft limit is lowered; the hard limit stays, so the old value can be put back without
  // privileges.
  rlimit full = before;
  full.rlim_cur = static_cast<rlim_t>(lowest);
  // The limit bounds the descriptor numbers, not how many are open. If 0 to 6 are taken, lowest is
  // 7, and with a limit of 7 the next descriptor would need a number that is no longer allowed.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &full), 0);
  auto zero = FindProcessName("udp", Addr::MustParse("127.0.0.1"), 0);
  // The control: a lookup that does ask the kernel must fail with EMFILE here. Without it the
  // result for port 0 would prove nothing.
  auto real = FindProcessName("udp", Addr::MustParse("127.0.0.1"), held.Port());
  // Restored before any check, because a failing ASSERT returns at once and would leave the later
  // tests without descriptors.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  ASSERT_FALSE(real);
  EXPECT_TRUE(real.error().is_errno(EMFILE)) << real.error().text();
  ASSERT_FALSE(zero);
  EXPECT_TRUE(zero.error().is(kErrNotFound)) << zero.error().text();
}

TEST(FindProcessName, ParallelLookupsOnTheBlockingPool) {
  std::vector<std::unique_ptr<Sock>> socks;
  for (int i = 0; i < 4; ++i) {
    socks.push_back(std::make_unique<Sock>(AF_INET, SOCK_DGRAM));
    ASSERT_TRUE(socks.back()->Bind("127.0.0.1", 0));
  }
  kalvento::testing::ReactorContext io;  // the lookups finish on the blocking pool
  // A plain int is enough: each lookup resumes on this context's executor, and only the test
  // thread runs it.
  int found = 0;
  for (int round = 0; round < 3; ++round) {
    for (const auto& s : socks) {
      const std::uint16_t port = s->Port();
      spawn(io.get_executor(), [&found, port]() -> Task<void> {
        std::string net = "udp";
        Addr ip = Addr::MustParse("127.0.0.1");
        // The arguments move into the frame of FindProcessNameAsync, and the blocking job points
        // at them there until it has finished.
        auto r = co_await FindProcessNameAsync(std::move(net), std::move(ip), port);
        if (r && r->path == SelfExe()) ++found;
      }, "lookup");
    }
  }
  io.run();
  // Four sockets looked up in each of three rounds.
  EXPECT_EQ(found, 12);
}

// ---- executable path, package names and the record ----

TEST(GetExecPathFromPID, OwnAndMissingProcess) {
  auto r = getExecPathFromPID(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, SelfExe());
  // /proc has no entry 0.
  r = getExecPathFromPID(0);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_errno(ENOENT));
}

TEST(ReadNativeUint32, MachineOrder) {
  // The bytes are copied from the value itself, so the test holds on machines of either byte
  // order.
  const std::uint32_t v = 0x01020304;
  std::array<std::uint8_t, 4> b;
  std::memcpy(b.data(), &v, 4);
  EXPECT_EQ(readNativeUint32(b), v);
}

TEST(FillMetadata, RecordsThePathAndThePackageName) {
  constant::Metadata m;
  // Relies on no resolver being installed yet, so a test that installs one has to remove it.
  ASSERT_FALSE(FindPackageName(m));
  EXPECT_TRUE(FindPackageName(m).error().is(kErrPlatformNotSupport));
  EXPECT_EQ(FindPackageName(m).error().text(), "not support on this platform");

  FillMetadata(m, ProcessInfo{1000, "/usr/bin/socat"});
  EXPECT_EQ(m.Process, "socat");
  EXPECT_EQ(m.ProcessPath, "/usr/bin/socat");
  EXPECT_EQ(m.Uid, 1000u);

  // The resolver can decide by ProcessPath because FillMetadata writes path and user id into the
  // record before it asks for the package name.
  SetPackageNameResolver([](const constant::Metadata& md) -> Result<std::string> {
    if (md.ProcessPath == "/opt/app/bin/app") return std::string("org.example.app");
    return Fail(Error::New("unknown package"));
  });
  FillMetadata(m, ProcessInfo{0, "/opt/app/bin/app"});
  EXPECT_EQ(m.Process, "org.example.app");
  // A resolver that fails leaves the base name.
  FillMetadata(m, ProcessInfo{0, "/usr/lib/other"});
  EXPECT_EQ(m.Process, "other");
  // An empty function removes the resolver, which would otherwise stay for the rest of the process
  // and keep referring to this test's lambda.
  SetPackageNameResolver(nullptr);
  EXPECT_TRUE(FindPackageName(m).error().is(kErrPlatformNotSupport));
}

}  // namespace
}  // namespace drovane::process
