// Our WireGuard engine on a kernel TUN, the way wireguard-go runs one: a
// peer for the engine's tests and benches in network namespaces.
//
//   kalvento_wg_tun IFNAME PORT CONFIG [amnezia]
//
// It creates the TUN IFNAME, listens on UDP PORT (IPv4 and IPv6), sets the
// userspace configuration text read from the file CONFIG (the keys are in
// it: keep it 0600) and carries packets until SIGTERM or SIGINT; then it
// prints its counters (the engine's, and runs_cut: offloaded reads cut into
// segments) as "key=value" lines and exits 0.
//
// The TUN has the kernel's TCP segmentation offload: a read is up to 64 KiB
// of one flow, split here into the segments the engine seals; what it
// opens is merged back into such runs for the writes (the core's TUN
// coalescer). Datagrams go and come in batches (sendmmsg, recvmmsg).

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "listener/tun/packet.h"
#include "platform/wireguard/device.h"

namespace kw = kalvento::wireguard;
namespace asio = boost::asio;
namespace tp = drovane::tun;

namespace {

std::atomic<bool> g_stop{false};

void OnSignal(int) { g_stop = true; }

int OpenTun(const std::string& name) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name.c_str());
  int hdr = static_cast<int>(tp::kVnetHdr);
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0 || ::ioctl(fd, TUNSETVNETHDRSZ, &hdr) < 0 ||
      ::ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6) < 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One read from the TUN (virtio-net header first) as whole IP packets:
// an offloaded TCP run cut into its segments, a partial checksum finished.
std::atomic<std::uint64_t> g_runs_cut{0};

void Segments(std::uint8_t* raw, std::size_t n, std::vector<std::vector<std::uint8_t>>& out, std::size_t& count) {
  count = 0;
  if (n <= tp::kVnetHdr) return;
  std::uint8_t* ip = raw + tp::kVnetHdr;
  const std::size_t len = n - tp::kVnetHdr;
  auto next = [&]() -> std::vector<std::uint8_t>& {
    if (out.size() <= count) out.emplace_back();
    return out[count++];
  };
  const std::uint8_t gso = raw[1] & ~tp::kVnetGsoEcn;
  auto parsed = tp::ParsePacket(ip, len);
  if (gso == 0 || !parsed || parsed->proto != tp::kTCP) {
    if (raw[0] & tp::kVnetNeedsCsum) {
      const std::size_t start = raw[6] | raw[7] << 8, off = raw[8] | raw[9] << 8;
      if (start + off + 2 > len) return;
      tp::Put16(ip + start + off, tp::Fold(tp::Sum16({ip + start, len - start})));
    }
    next().assign(ip, ip + len);
    return;
  }
  const auto& p = *parsed;
  const std::size_t thl = static_cast<std::size_t>(p.l4[12] >> 4) * 4;
  const std::size_t hlen = p.l3 + thl, mss = raw[4] | raw[5] << 8;
  if (mss == 0 || thl < 20 || hlen > len) return;
  const std::uint32_t seq0 = static_cast<std::uint32_t>(p.l4[4]) << 24 | p.l4[5] << 16 | p.l4[6] << 8 | p.l4[7];
  const std::uint16_t id0 = p.v4 ? tp::Get16(ip + 4) : 0;
  const std::uint8_t flags = p.l4[13];
  g_runs_cut.fetch_add(1, std::memory_order_relaxed);
  std::size_t i = 0;
  for (std::size_t at = hlen; at < len; at += mss, ++i) {
    const std::size_t chunk = std::min(mss, len - at);
    auto& seg = next();
    seg.resize(hlen + chunk);
    std::memcpy(seg.data(), ip, hlen);
    std::memcpy(seg.data() + hlen, ip + at, chunk);
    std::uint8_t* t = seg.data() + p.l3;
    const std::uint32_t seq = seq0 + static_cast<std::uint32_t>(at - hlen);
    t[4] = seq >> 24, t[5] = seq >> 16, t[6] = seq >> 8, t[7] = seq;
    const bool last = at + chunk >= len;
    t[13] = static_cast<std::uint8_t>(flags & ~((last ? 0 : 0x09) | (i == 0 ? 0 : 0x80)));  // FIN, PSH last; CWR first
    if (p.v4) {
      tp::Put16(seg.data() + 2, static_cast<std::uint16_t>(seg.size()));
      tp::Put16(seg.data() + 4, static_cast<std::uint16_t>(id0 + i));
      tp::Put16(seg.data() + 10, 0);
      tp::Put16(seg.data() + 10, tp::Fold(tp::Sum16({seg.data(), 20})));
    } else {
      tp::Put16(seg.data() + 4, static_cast<std::uint16_t>(seg.size() - 40));
    }
    const std::size_t l4len = seg.size() - p.l3;
    tp::Put16(t + 16, 0);
    const std::uint8_t* src = seg.data() + (p.v4 ? 12 : 8);
    const std::uint8_t* dst = seg.data() + (p.v4 ? 16 : 24);
    tp::Put16(t + 16, tp::Fold(tp::Sum16({t, l4len}, tp::PseudoHeaderSum(src, dst, p.v4, tp::kTCP, l4len))));
  }
}

// Datagrams the engine sends while a reader is inside it, sent together
// once it is out; other threads (the timers) send at once.
struct Pending {
  sockaddr_in6 to;
  std::vector<std::uint8_t> data;
};
thread_local std::vector<Pending>* tl_pending = nullptr;

void SendAll(int udp, std::vector<Pending>& pending) {
  std::size_t done = 0;
  while (done < pending.size()) {
    mmsghdr msgs[64];
    iovec iov[64];
    const std::size_t n = std::min<std::size_t>(64, pending.size() - done);
    for (std::size_t i = 0; i < n; ++i) {
      auto& p = pending[done + i];
      iov[i] = {p.data.data(), p.data.size()};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = &p.to;
      msgs[i].msg_hdr.msg_namelen = sizeof p.to;
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int sent = ::sendmmsg(udp, msgs, static_cast<unsigned>(n), 0);
    if (sent <= 0) {
      if (sent < 0 && errno == EINTR) continue;
      break;
    }
    done += static_cast<std::size_t>(sent);
  }
  pending.clear();
}

int OpenUdp(std::uint16_t port) {
  int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int off = 0, buf = 4 << 20;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  a.sin6_addr = in6addr_any;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

sockaddr_in6 ToSockaddr(const kw::Endpoint& ep) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(ep.port());
  auto ip = ep.address();
  auto v6 = ip.is_v4() ? asio::ip::make_address_v6(asio::ip::v4_mapped, ip.to_v4()) : ip.to_v6();
  auto b = v6.to_bytes();
  std::memcpy(&a.sin6_addr, b.data(), 16);
  return a;
}

kw::Endpoint FromSockaddr(const sockaddr_in6& a) {
  asio::ip::address_v6::bytes_type b;
  std::memcpy(b.data(), &a.sin6_addr, 16);
  asio::ip::address_v6 v6(b);
  asio::ip::address ip = v6.is_v4_mapped() ? asio::ip::address(asio::ip::make_address_v4(asio::ip::v4_mapped, v6))
                                           : asio::ip::address(v6);
  return kw::Endpoint(ip, ntohs(a.sin6_port));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s IFNAME PORT CONFIG [amnezia]\n", argv[0]);
    return 2;
  }
  const std::string ifname = argv[1];
  const auto port = static_cast<std::uint16_t>(std::stoi(argv[2]));
  std::ifstream config(argv[3]);
  const std::string text((std::istreambuf_iterator<char>(config)), std::istreambuf_iterator<char>());
  const bool amnezia = argc > 4 && std::string(argv[4]) == "amnezia";

  // Before the port is bound: a peer is taken to be up once it holds it.
  struct sigaction sa{};
  sa.sa_handler = OnSignal;
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  const int tun = OpenTun(ifname);
  if (tun < 0) {
    std::fprintf(stderr, "tun %s: %s\n", ifname.c_str(), std::strerror(errno));
    return 1;
  }
  const int udp = OpenUdp(port);
  if (udp < 0) {
    std::fprintf(stderr, "udp %u: %s\n", port, std::strerror(errno));
    return 1;
  }

  kw::Hooks h;
  h.send = [udp](const kw::Endpoint& to, std::span<const std::uint8_t> b) {
    auto a = ToSockaddr(to);
    if (tl_pending) tl_pending->push_back({a, {b.begin(), b.end()}});
    else (void)::sendto(udp, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  };
  // Only the datagram reader delivers (its jobs run in its calls): runs of
  // one flow merge until the batch ends or another packet breaks them.
  tp::Coalescer coalescer;
  std::uint64_t merged = 0;
  std::vector<std::uint8_t> raw(tp::kVnetHdr + 65536);
  auto flush = [&] {
    auto run = coalescer.Take(merged);
    if (!run.empty()) (void)::write(tun, run.data(), run.size());
  };
  h.deliver = [&](std::span<const std::uint8_t> packet) {
    if (packet.size() > 65536) return;
    std::memset(raw.data(), 0, tp::kVnetHdr);
    raw[0] = tp::kVnetDataValid;  // the engine has checked it came whole
    std::memcpy(raw.data() + tp::kVnetHdr, packet.data(), packet.size());
    auto p = tp::ParsePacket(raw.data() + tp::kVnetHdr, packet.size());
    if (p && p->proto == tp::kTCP && tp::Coalescer::Mergeable(raw.data(), *p)) {
      if (coalescer.Append(*p)) return;
      flush();
      coalescer.Start(raw.data(), *p, 0);
      return;
    }
    if (p && coalescer.Holds(*p)) flush();
    (void)::write(tun, raw.data(), tp::kVnetHdr + packet.size());
  };
  h.log = [](bool error, const std::string& line) {
    if (error) std::fprintf(stderr, "%s\n", line.c_str());
  };
  h.amnezia = amnezia;
  kw::Device dev(std::move(h));
  if (auto err = dev.IpcSet(text)) {
    std::fprintf(stderr, "IpcSet: %s\n", err->c_str());
    return 1;
  }
  // A server answers whoever it hears from.
  dev.SetRoaming(true);
  dev.Up();


  // Blocking reads; the threads end with the process.
  std::thread([&] {
    std::vector<std::uint8_t> buf(tp::kVnetHdr + 65536);
    std::vector<std::vector<std::uint8_t>> segs;
    std::vector<std::span<const std::uint8_t>> spans;
    std::vector<Pending> pending;
    tl_pending = &pending;
    for (;;) {
      ssize_t n = ::read(tun, buf.data(), buf.size());
      if (n < 0 && errno != EINTR) return;
      if (n <= 0) continue;
      std::size_t count = 0;
      Segments(buf.data(), static_cast<std::size_t>(n), segs, count);
      spans.clear();
      for (std::size_t i = 0; i < count; ++i) spans.emplace_back(segs[i]);
      dev.SendPackets(spans);
      SendAll(udp, pending);
    }
  }).detach();
  std::thread([&] {
    constexpr std::size_t kBatch = 32, kSize = 4096;
    std::vector<std::uint8_t> store(kBatch * kSize);
    sockaddr_in6 from[kBatch];
    iovec iov[kBatch];
    mmsghdr msgs[kBatch];
    std::vector<Pending> pending;
    tl_pending = &pending;
    for (;;) {
      for (std::size_t i = 0; i < kBatch; ++i) {
        iov[i] = {store.data() + i * kSize, kSize};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_name = &from[i];
        msgs[i].msg_hdr.msg_namelen = sizeof from[i];
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      int n = ::recvmmsg(udp, msgs, kBatch, MSG_WAITFORONE, nullptr);
      if (n < 0 && errno != EINTR) return;
      for (int i = 0; i < n; ++i)
        dev.Receive(FromSockaddr(from[i]), {store.data() + static_cast<std::size_t>(i) * kSize, msgs[i].msg_len});
      flush();
      SendAll(udp, pending);
    }
  }).detach();
  while (!g_stop) {
    auto next = std::min(dev.NextTimer(), std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
    std::this_thread::sleep_until(next);
    dev.Tick();
  }
  const auto c = dev.GetCounters();
  std::printf("dropped_length=%llu\ndropped_mac=%llu\ndropped_auth=%llu\ndropped_replay=%llu\njunk_sent=%llu\n"
              "runs_cut=%llu\n",
              static_cast<unsigned long long>(c.dropped_length), static_cast<unsigned long long>(c.dropped_mac),
              static_cast<unsigned long long>(c.dropped_auth), static_cast<unsigned long long>(c.dropped_replay),
              static_cast<unsigned long long>(c.junk_sent), static_cast<unsigned long long>(g_runs_cut.load()));
  std::fflush(stdout);
  // The readers may be inside the engine still: no destructors.
  std::_Exit(0);
}
