// Our WireGuard engine on a kernel TUN, the way wireguard-go runs one: a
// peer for the engine's tests and benches in network namespaces.
//
//   kalvento_wg_tun IFNAME PORT CONFIG [amnezia]
//
// It creates the TUN IFNAME, listens on UDP PORT (IPv4 and IPv6), sets the
// userspace configuration text read from the file CONFIG (the keys are in
// it: keep it 0600) and carries packets until SIGTERM or SIGINT; then it
// prints its counters as "key=value" lines and exits 0.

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
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/wireguard/device.h"

namespace kw = kalvento::wireguard;
namespace asio = boost::asio;

namespace {

std::atomic<bool> g_stop{false};

void OnSignal(int) { g_stop = true; }

int OpenTun(const std::string& name) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name.c_str());
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    ::close(fd);
    return -1;
  }
  return fd;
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
    (void)::sendto(udp, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  };
  h.deliver = [tun](std::span<const std::uint8_t> p) { (void)::write(tun, p.data(), p.size()); };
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


  // Blocking reads, one call a packet; the threads end with the process.
  std::thread([&] {
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      ssize_t n = ::read(tun, buf.data(), buf.size());
      if (n > 0) dev.SendPacket({buf.data(), static_cast<std::size_t>(n)});
      else if (n < 0 && errno != EINTR) return;
    }
  }).detach();
  std::thread([&] {
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      sockaddr_in6 from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(udp, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n >= 0) dev.Receive(FromSockaddr(from), {buf.data(), static_cast<std::size_t>(n)});
      else if (errno != EINTR) return;
    }
  }).detach();
  while (!g_stop) {
    auto next = std::min(dev.NextTimer(), std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
    std::this_thread::sleep_until(next);
    dev.Tick();
  }
  const auto c = dev.GetCounters();
  std::printf("dropped_length=%llu\ndropped_mac=%llu\ndropped_auth=%llu\ndropped_replay=%llu\njunk_sent=%llu\n",
              static_cast<unsigned long long>(c.dropped_length), static_cast<unsigned long long>(c.dropped_mac),
              static_cast<unsigned long long>(c.dropped_auth), static_cast<unsigned long long>(c.dropped_replay),
              static_cast<unsigned long long>(c.junk_sent));
  std::fflush(stdout);
  // The readers may be inside the engine still: no destructors.
  std::_Exit(0);
}
