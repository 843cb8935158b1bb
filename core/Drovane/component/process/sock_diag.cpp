#include "component/process/sock_diag.h"

#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "component/process/process.h"

namespace drovane::process::detail {

namespace {

std::uint32_t U32At(std::span<const std::uint8_t> d, std::size_t off) {
  return readNativeUint32(d.subspan(off).first<4>());
}

std::uint16_t U16At(std::span<const std::uint8_t> d, std::size_t off) {
  std::uint16_t v;
  std::memcpy(&v, d.data() + off, sizeof v);
  return v;
}

// The error number carried by an NLMSG_ERROR or NLMSG_DONE payload.
int PayloadErrno(std::span<const std::uint8_t> payload) {
  if (payload.size() < sizeof(std::int32_t)) return 0;
  return -static_cast<std::int32_t>(U32At(payload, 0));
}

// The attribute INET_DIAG_SKV6ONLY of a socket message, or -1 when absent.
int V6OnlyAttr(std::span<const std::uint8_t> attrs) {
  std::size_t off = 0;
  while (off + sizeof(rtattr) <= attrs.size()) {
    const std::uint16_t len = U16At(attrs, off + offsetof(rtattr, rta_len));
    const std::uint16_t type = U16At(attrs, off + offsetof(rtattr, rta_type));
    if (len < sizeof(rtattr) || off + len > attrs.size()) break;
    if (type == INET_DIAG_SKV6ONLY && len >= RTA_LENGTH(1)) return attrs[off + RTA_LENGTH(0)] != 0 ? 1 : 0;
    off += RTA_ALIGN(len);
  }
  return -1;
}

bool AllZero(std::span<const std::uint8_t> b) {
  for (auto x : b)
    if (x != 0) return false;
  return true;
}

bool IsV4Mapped(const std::array<std::uint8_t, 16>& a) {
  return AllZero(std::span(a).first(10)) && a[10] == 0xff && a[11] == 0xff;
}

// One inet_diag_msg as a socket item; false for sockets that no process
// can hold (no inode) and for families this lookup does not know.
bool ToItem(std::span<const std::uint8_t> msg, SocketItem& it) {
  if (msg.size() < sizeof(inet_diag_msg)) return false;
  const std::uint8_t family = msg[offsetof(inet_diag_msg, idiag_family)];
  const std::size_t id = offsetof(inet_diag_msg, id);
  // The port is big-endian on the wire.
  const std::uint16_t be_port = U16At(msg, id + offsetof(inet_diag_sockid, idiag_sport));
  it.port = ntohs(be_port);
  it.uid = U32At(msg, offsetof(inet_diag_msg, idiag_uid));
  it.inode = U32At(msg, offsetof(inet_diag_msg, idiag_inode));
  if (it.inode == 0) return false;
  const auto* src = msg.data() + id + offsetof(inet_diag_sockid, idiag_src);
  it.local = {};
  if (family == AF_INET) {
    std::memcpy(it.local.data() + 12, src, 4);
    it.flags = kFlagIPv4;
    return true;
  }
  if (family != AF_INET6) return false;
  std::memcpy(it.local.data(), src, 16);
  it.flags = kFlagIPv6;
  // A dual-stack socket takes IPv4 flows when bound to :: or to an
  // IPv4-mapped address; the attribute is absent on very old kernels, whose
  // default is dual-stack.
  const std::size_t head = NLMSG_ALIGN(sizeof(inet_diag_msg));
  const auto attrs = head < msg.size() ? msg.subspan(head) : std::span<const std::uint8_t>{};
  if (V6OnlyAttr(attrs) != 1 && (AllZero(it.local) || IsV4Mapped(it.local))) it.flags |= kFlagIPv4;
  return true;
}

// Closes a descriptor on every path out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::atomic<std::uint32_t> g_seq{1};

}  // namespace

Result<bool> ParseDiagReply(std::span<const std::uint8_t> data, std::uint32_t seq, std::vector<SocketItem>& out) {
  std::size_t off = 0;
  while (off + sizeof(nlmsghdr) <= data.size()) {
    const std::uint32_t len = U32At(data, off + offsetof(nlmsghdr, nlmsg_len));
    const std::uint16_t type = U16At(data, off + offsetof(nlmsghdr, nlmsg_type));
    const std::uint32_t mseq = U32At(data, off + offsetof(nlmsghdr, nlmsg_seq));
    if (len < sizeof(nlmsghdr) || len > data.size() - off) return Fail(Error::New("malformed netlink message"));
    const auto payload = data.subspan(off + NLMSG_HDRLEN, len - NLMSG_HDRLEN);
    off += NLMSG_ALIGN(len);
    if (mseq != seq) continue;  // not an answer to this query
    if (type == NLMSG_DONE) {
      if (const int e = PayloadErrno(payload); e > 0) return Fail(Error::FromErrno(e));
      return true;
    }
    if (type == NLMSG_ERROR) {
      const int e = PayloadErrno(payload);
      if (e > 0) return Fail(Error::FromErrno(e));
      continue;  // an acknowledgement
    }
    if (type != SOCK_DIAG_BY_FAMILY) continue;
    SocketItem it;
    if (ToItem(payload, it)) out.push_back(it);
  }
  return false;
}

Result<std::vector<SocketItem>> QuerySockets(int family, int protocol, std::uint16_t port) {
  Fd s{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  if (s.fd < 0) return Fail(Error::FromErrno(errno));
  // The kernel answers a dump at once; the time-out only keeps a blocking
  // thread from hanging on a kernel that never does.
  const timeval tv{5, 0};
  ::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  const std::uint32_t seq = g_seq.fetch_add(1, std::memory_order_relaxed);
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  msg.nlh.nlmsg_seq = seq;
  msg.req.sdiag_family = static_cast<std::uint8_t>(family);
  msg.req.sdiag_protocol = static_cast<std::uint8_t>(protocol);
  // Every state except those of sockets no descriptor refers to.
  msg.req.idiag_states = ~((1U << TCP_TIME_WAIT) | (1U << 12 /* TCP_NEW_SYN_RECV */));
  // The kernel filters the dump by source port already.
  msg.req.id.idiag_sport = htons(port);

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t n;
  do {
    n = ::sendto(s.fd, &msg, sizeof msg, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Fail(Error::FromErrno(errno));

  std::vector<SocketItem> items;
  // Netlink never sends a dump datagram larger than 32 KiB.
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    iovec iov{buf.data(), buf.size()};
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    do {
      n = ::recvmsg(s.fd, &mh, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return Fail(Error::FromErrno(errno));
    if (n == 0) return Fail(Error::New("netlink dump ended early"));
    if (mh.msg_flags & MSG_TRUNC) return Fail(Error::New("netlink reply truncated"));
    auto done = ParseDiagReply(std::span(buf.data(), static_cast<std::size_t>(n)), seq, items);
    if (!done) return Fail(done.error());
    if (*done) break;
  }
  // The kernel's filter, once more, for kernels that ignore it.
  std::erase_if(items, [port](const SocketItem& it) { return it.port != port; });
  return items;
}

Pick PickSocket(std::span<const SocketItem> items, bool udp, const netip::Addr& src, std::uint16_t port) {
  Pick pick;
  const bool src4 = src.Is4();
  for (const auto& it : items) {
    if (it.port != port) continue;
    netip::Addr local;
    if ((it.flags & kFlagIPv4) && src4) {
      local = netip::Addr::From4({it.local[12], it.local[13], it.local[14], it.local[15]});
    } else if ((it.flags & kFlagIPv6) && !src4) {
      local = netip::Addr::From16(it.local).Unmap();
    } else {
      continue;
    }
    if (local == src) {
      pick.exact = &it;
      return pick;
    }
    // The branch taken above already matched the flow's family.
    if (udp && local.IsUnspecified()) pick.fallback = &it;
  }
  return pick;
}

Result<std::uint32_t> PidOfSocketInode(std::uint32_t inode) {
  const std::string want = "socket:[" + std::to_string(inode) + "]";
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return Fail(Error::FromErrno(errno));
  std::uint32_t found = 0;
  while (found == 0) {
    const dirent* e = ::readdir(proc);
    if (e == nullptr) break;
    std::uint32_t pid = 0;
    const std::string_view name = e->d_name;
    if (auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
        ec != std::errc() || p != name.data() + name.size() || pid == 0) {
      continue;
    }
    const std::string fd_dir = "/proc/" + std::string(name) + "/fd";
    // Processes that went away or whose descriptors we may not see are skipped.
    DIR* fds = ::opendir(fd_dir.c_str());
    if (fds == nullptr) continue;
    while (const dirent* f = ::readdir(fds)) {
      if (f->d_name[0] == '.') continue;
      char target[64];
      const std::string link = fd_dir + "/" + f->d_name;
      const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
      if (n > 0 && static_cast<std::size_t>(n) == want.size() && std::memcmp(target, want.data(), want.size()) == 0) {
        found = pid;
        break;
      }
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  if (found == 0) return Fail(kErrNotFound);
  return found;
}

}  // namespace drovane::process::detail
