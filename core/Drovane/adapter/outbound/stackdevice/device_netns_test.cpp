// The stack device against the kernel's TCP/IP: its packets pumped through
// a TUN device moved into a network namespace with nginx and dnsmasq.

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <random>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "adapter/outbound/stackdevice/device.h"
#include "adapter/outbound/stackdevice/testutil.h"
#include "common/async/io_pool.h"
#include "common/async/spawn.h"
#include "common/buf/buf.h"
#include "listener/tun/packet.h"
#include "testing/peer.h"
#include "testing/task.h"

namespace drovane::stackdevice {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace kt = kalvento::testing;
namespace tp = drovane::tun;
using namespace std::chrono_literals;

// A namespace with a TUN at 10.9.0.1/24, nginx on 10.9.0.1:8080 serving
// `body`, dnsmasq on 10.9.0.1:53; Pump joins the TUN to a device. With
// `offload` the TUN has virtio-net headers and the offloads of a network
// card: the kernel hands over TCP segments of up to 64 KiB, which Pump
// writes into the device whole.
class TunNs {
 public:
  static std::unique_ptr<TunNs> Create(const std::string& body, std::string* why, bool offload = false) {
    static int serial = 0;
    auto t = std::unique_ptr<TunNs>(new TunNs);
    const std::string tag = "kd" + std::to_string(::getpid()) + "x" + std::to_string(serial++);
    t->ns_ = kt::NetNs::Create(tag, why);
    if (!t->ns_) return nullptr;
    t->fd_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI | (offload ? IFF_VNET_HDR : 0);
    std::snprintf(ifr.ifr_name, IFNAMSIZ, "t%s", tag.c_str());
    if (t->fd_ < 0 || ::ioctl(t->fd_, TUNSETIFF, &ifr) < 0) {
      *why = "cannot make a TUN device";
      return nullptr;
    }
    int hdr = static_cast<int>(tp::kVnetHdr);
    if (offload && (::ioctl(t->fd_, TUNSETVNETHDRSZ, &hdr) < 0 ||
                    ::ioctl(t->fd_, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6) < 0)) {
      *why = "cannot set the TUN's offloads";
      return nullptr;
    }
    t->offload_ = offload;
    const std::string dev = ifr.ifr_name;
    for (const auto& r : {kt::Run({"ip", "link", "set", dev, "netns", t->ns_->name()}),
                          t->ns_->Ip({"link", "set", "lo", "up"}),
                          t->ns_->Ip({"addr", "add", "10.9.0.1/24", "dev", dev}),
                          t->ns_->Ip({"link", "set", dev, "up"})})
      if (!r.ok()) {
        *why = r.output;
        return nullptr;
      }
    char tmpl[64];
    std::snprintf(tmpl, sizeof tmpl, "/tmp/ksd-%d-XXXXXX", ::getpid());
    if (!::mkdtemp(tmpl)) return nullptr;
    t->dir_ = tmpl;
    fs::create_directories(t->dir_ + "/www");
    fs::permissions(t->dir_, fs::perms(0755));
    std::ofstream(t->dir_ + "/www/index.html") << body;
    std::ofstream(t->dir_ + "/nginx.conf")
        << "worker_processes 1; daemon off; pid " << t->dir_ << "/nginx.pid; error_log " << t->dir_
        << "/error.log;\nevents { worker_connections 64; }\nhttp { access_log off; "
        << "server { listen 10.9.0.1:8080; root " << t->dir_ << "/www; } }\n";
    t->nginx_ = kt::Peer::Start(t->ns_->Exec({"nginx", "-c", t->dir_ + "/nginx.conf"}), why);
    if (!t->nginx_ || !kt::WaitPort(t->nginx_->pid(), kt::Proto::TCP, 8080)) return nullptr;
    t->dnsmasq_ = kt::Peer::Start(
        t->ns_->Exec({"dnsmasq", "-k", "--no-resolv", "--no-hosts", "--port=53", "--listen-address=10.9.0.1",
                      "--bind-interfaces", "--user=root", "--pid-file=" + t->dir_ + "/dnsmasq.pid",
                      "--address=/stack.test/10.9.0.7"}),
        why);
    if (!t->dnsmasq_ || !kt::WaitPort(t->dnsmasq_->pid(), kt::Proto::UDP, 53)) return nullptr;
    return t;
  }
  ~TunNs() {
    stop_ = true;
    if (in_.joinable()) in_.join();
    if (out_) kt::Await(*out_, 10s);
    if (fd_ >= 0) ::close(fd_);
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  // socat on 10.9.0.1:port writing what one connection sends into a file
  // of the namespace's folder, then ending; null when it does not listen.
  std::unique_ptr<kt::Peer> Sink(std::uint16_t port, std::string* file) {
    *file = dir_ + "/sink";
    auto p = kt::Peer::Start(ns_->Exec({"socat", "-u", "TCP-LISTEN:" + std::to_string(port) + ",bind=10.9.0.1",
                                        "CREATE:" + *file}));
    if (!p || !kt::WaitPort(p->pid(), kt::Proto::TCP, port)) return nullptr;
    return p;
  }

  // Kernel to device on a thread of the test's; device to kernel on a task
  // that ends when the device closes.
  void Pump(std::shared_ptr<Device> d) {
    if (offload_) return PumpOffloaded(std::move(d));
    in_ = std::thread([this, d] {
      std::vector<std::uint8_t> buf(65536);
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const auto n = ::read(fd_, buf.data(), buf.size());
        if (n <= 0) continue;
        const std::span<const std::uint8_t> pkt(buf.data(), static_cast<std::size_t>(n));
        (void)d->Write({&pkt, 1}, 0);
      }
    });
    const int fd = fd_;
    out_.emplace(kt::Go(io_pool().next(), [d, fd] {
      return testing::EachPacket(d, [fd](std::span<std::uint8_t> p) { (void)!::write(fd, p.data(), p.size()); });
    }));
  }

  // Reads the kernel handed over as offloaded TCP segments (GSO).
  std::uint64_t OffloadedReads() const { return offloaded_.load(); }

 private:
  TunNs() = default;
  void PumpOffloaded(std::shared_ptr<Device> d) {
    in_ = std::thread([this, d] {
      std::vector<std::vector<std::uint8_t>> pkt(1);
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        auto& b = pkt[0];
        b.resize(tp::kVnetHdr + 65536);
        const auto n = ::read(fd_, b.data(), b.size());
        if (n <= static_cast<ssize_t>(tp::kVnetHdr)) continue;
        b.resize(static_cast<std::size_t>(n));
        if (b[1] != 0) offloaded_++;
        (void)d->WriteOffloaded(pkt);
      }
    });
    const int fd = fd_;
    // Each packet after a virtio-net header of zeros: no offload asked.
    out_.emplace(kt::Go(io_pool().next(), [d, fd]() -> Task<int> {
      std::vector<std::vector<std::uint8_t>> store(8, std::vector<std::uint8_t>(tp::kVnetHdr + 65536));
      std::vector<std::span<std::uint8_t>> bufs(store.begin(), store.end());
      std::vector<std::size_t> sizes(bufs.size());
      for (;;) {
        auto n = co_await d->Read(bufs, sizes, tp::kVnetHdr);
        if (!n) co_return 0;
        for (std::size_t i = 0; i < *n; ++i) (void)!::write(fd, bufs[i].data(), tp::kVnetHdr + sizes[i]);
      }
    }));
  }
  std::unique_ptr<kt::NetNs> ns_;
  std::unique_ptr<kt::Peer> nginx_, dnsmasq_;
  bool offload_ = false;
  std::atomic<std::uint64_t> offloaded_{0};
  int fd_ = -1;
  std::string dir_;
  std::atomic<bool> stop_{false};
  std::thread in_;
  std::optional<decltype(kt::Go(std::declval<Executor>(), std::declval<std::function<Task<int>()>>()))> out_;
};

std::shared_ptr<Device> MakeDevice(const char* prefix = "10.9.0.2/32") {
  auto d = Device::Create({netip::Prefix::Parse(prefix).value()}, 1500);
  EXPECT_TRUE(d) << d.error().text();
  EXPECT_TRUE((*d)->Start());
  return *d;
}

// "HTTP/1.0" GET through a dialled connection: the whole response.
Task<Result<std::string>> Get(std::shared_ptr<Device> d, std::uint16_t port) {
  auto c = co_await d->DialContext(Context::Background(), "tcp", netip::AddrPort::Parse("10.9.0.1:" + std::to_string(port)).value());
  if (!c) co_return Fail(c.error());
  const std::string req = "GET /index.html HTTP/1.0\r\nHost: 10.9.0.1\r\n\r\n";
  auto w = co_await (*c)->Write({reinterpret_cast<const std::uint8_t*>(req.data()), req.size()});
  if (w.err) co_return Fail(w.err);
  std::string all;
  std::uint8_t buf[4096];
  for (;;) {
    auto r = co_await (*c)->Read(buf);
    all.append(reinterpret_cast<const char*>(buf), r.n);
    if (r.err) {
      (void)(*c)->Close();
      if (r.err == kEOF) co_return all;
      co_return Fail(r.err);
    }
  }
}

TEST(StackDeviceNetns, DialsNginxQueriesDnsmasqAndCancelsCleanly) {
  REQUIRE_NETNS();
  REQUIRE_PROGRAMS("nginx", "dnsmasq");
  std::string why;
  auto ns = TunNs::Create("from the device\n", &why);
  ASSERT_TRUE(ns) << why;
  auto dev = MakeDevice();
  ns->Pump(dev);

  auto page = kt::RunOn(io_pool().next(), [&] { return Get(dev, 8080); });
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_EQ(page->substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_NE(page->find("\r\n\r\nfrom the device\n"), std::string::npos) << *page;

  auto refused = kt::RunOn(io_pool().next(), [&] { return Get(dev, 9); });
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is_errno(ECONNREFUSED)) << refused.error().text();
  EXPECT_EQ(refused.error().text(), "connection refused");

  // A DNS query over a packet connection of the device.
  auto answer = kt::RunOn(io_pool().next(), [&]() -> Task<Result<std::vector<std::uint8_t>>> {
    const auto dst = netip::AddrPort::Parse("10.9.0.1:53").value();
    auto pc = co_await dev->ListenPacket(Context::Background(), dst);
    if (!pc) co_return Fail(pc.error());
    const std::uint8_t q[] = {0x12, 0x34, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 5, 's', 't', 'a', 'c', 'k',
                              4,    't',  'e', 's', 't', 0, 0, 1, 0, 1};
    auto to = std::make_shared<netip::UDPAddr>(dst);
    auto w = co_await (*pc)->WriteTo(q, to);
    if (w.err) co_return Fail(w.err);
    (void)(*pc)->SetReadDeadline(net::Clock::now() + 10s);
    std::vector<std::uint8_t> buf(1500);
    auto r = co_await (*pc)->ReadFrom(buf);
    (void)(*pc)->Close();
    if (r.err) co_return Fail(r.err);
    buf.resize(r.n);
    co_return buf;
  });
  ASSERT_TRUE(answer) << answer.error().text();
  ASSERT_GE(answer->size(), 4u);
  EXPECT_EQ(std::vector<std::uint8_t>(answer->end() - 4, answer->end()), (std::vector<std::uint8_t>{10, 9, 0, 7}));

  // Nobody answers 10.9.0.99: the dial ends with its context and leaves nothing.
  auto late = kt::RunOn(io_pool().next(), [&]() -> Task<Result<net::ConnPtr>> {
    auto ctx = Context::WithTimeout(Context::Background(), 300ms);
    co_return co_await dev->DialContext(ctx, "tcp", netip::AddrPort::Parse("10.9.0.99:80").value());
  });
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "context deadline exceeded");
  EXPECT_EQ(dev->TcpConnections(), 0u);
  // An IPv4-mapped destination is dialled as IPv4.
  auto mapped = kt::RunOn(io_pool().next(), [&]() -> Task<Result<std::string>> {
    auto c = co_await dev->DialContext(Context::Background(), "tcp", netip::AddrPort::Parse("[::ffff:10.9.0.1]:8080").value());
    if (!c) co_return Fail(c.error());
    auto remote = (*c)->RemoteAddr()->String();
    (void)(*c)->Close();
    co_return remote;
  });
  ASSERT_TRUE(mapped) << mapped.error().text();
  EXPECT_EQ(*mapped, "10.9.0.1:8080");
  ASSERT_TRUE(dev->Close());
}

// A TUN that offloads as a network card does hands the device TCP segments
// of up to 64 KiB, which go in whole: 64 MiB of random bytes arrive as
// nginx sent them, none refused, through a device that checks checksums
// (the kernel's partial ones completed) and one that trusts them.
TEST(StackDeviceNetns, SegmentsTheKernelOffloadedArriveWhole) {
  REQUIRE_NETNS();
  REQUIRE_PROGRAMS("nginx", "dnsmasq");
  std::string body(std::size_t{64} << 20, '\0');
  std::mt19937_64 gen(76);
  for (std::size_t i = 0; i < body.size(); i += 8) {
    const std::uint64_t v = gen();
    std::memcpy(&body[i], &v, 8);
  }
  for (const auto checks : {Checksums::kCheck, Checksums::kTrust}) {
    SCOPED_TRACE(checks == Checksums::kCheck ? "checking" : "trusting");
    std::string why;
    auto ns = TunNs::Create(body, &why, true);
    ASSERT_TRUE(ns) << why;
    auto made = Device::Create({netip::Prefix::Parse("10.9.0.2/32").value()}, 1500, checks);
    ASSERT_TRUE(made);
    auto dev = *made;
    ASSERT_TRUE(dev->Start());
    ns->Pump(dev);
    auto page = kt::RunOn(io_pool().next(), [&] { return Get(dev, 8080); });
    ASSERT_TRUE(page) << page.error().text();
    const auto at = page->find("\r\n\r\n");
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(page->size() - at - 4, body.size());
    const auto [got, want] = std::mismatch(page->begin() + static_cast<std::ptrdiff_t>(at + 4), page->end(), body.begin());
    EXPECT_EQ(want, body.end()) << "first differing byte at " << (want - body.begin());
    EXPECT_GT(ns->OffloadedReads(), 0u);
    EXPECT_EQ(dev->InboundRefused(), 0u);
    ASSERT_TRUE(dev->Close());
  }
}

TEST(StackDeviceNetns, TwoDevicesWithOneAddressReachTwoNamespaces) {
  REQUIRE_NETNS();
  REQUIRE_PROGRAMS("nginx", "dnsmasq");
  std::string why;
  auto left = TunNs::Create("left\n", &why);
  ASSERT_TRUE(left) << why;
  auto right = TunNs::Create("right\n", &why);
  ASSERT_TRUE(right) << why;
  auto dl = MakeDevice(), dr = MakeDevice();
  left->Pump(dl);
  right->Pump(dr);
  auto both = kt::RunOn(io_pool().next(), [&]() -> Task<std::pair<Result<std::string>, Result<std::string>>> {
    auto a = co_await Get(dl, 8080);
    auto b = co_await Get(dr, 8080);
    co_return std::pair{std::move(a), std::move(b)};
  });
  ASSERT_TRUE(both.first && both.second);
  EXPECT_TRUE(both.first->ends_with("\r\n\r\nleft\n")) << *both.first;
  EXPECT_TRUE(both.second->ends_with("\r\n\r\nright\n")) << *both.second;
  ASSERT_TRUE(dl->Close());
  ASSERT_TRUE(dr->Close());
}

// Writes return once their bytes are queued: what the queue and the
// stack's send buffer still hold when the writer closes goes out before
// the FIN, whether it came through Write or WriteBuffer.
TEST(StackDeviceNetns, BytesQueuedAtCloseAllReachThePeer) {
  REQUIRE_NETNS();
  REQUIRE_PROGRAMS("nginx", "dnsmasq", "socat");
  std::string why;
  auto ns = TunNs::Create("-\n", &why);
  ASSERT_TRUE(ns) << why;
  std::string file;
  auto sink = ns->Sink(9000, &file);
  ASSERT_TRUE(sink);
  auto dev = MakeDevice();
  ns->Pump(dev);
  // More than the queue and the stack's send buffer together.
  std::vector<std::uint8_t> data(12 << 20);
  std::uint32_t x = 12345;
  for (auto& b : data) b = static_cast<std::uint8_t>((x = x * 1103515245 + 12345) >> 24);
  auto sent = kt::RunOn(io_pool().next(), [&]() -> Task<Status> {
    auto c = co_await dev->DialContext(Context::Background(), "tcp", netip::AddrPort::Parse("10.9.0.1:9000").value());
    if (!c) co_return Fail(c.error());
    const std::size_t half = data.size() / 2;
    for (std::size_t at = 0; at < half; at += 1 << 20) {
      auto w = co_await (*c)->Write(std::span<const std::uint8_t>(data).subspan(at, 1 << 20));
      if (w.err) co_return Fail(w.err);
    }
    for (std::size_t at = half; at < data.size(); at += 64 << 10) {
      auto b = buf::Buffer::New(64 << 10);
      (void)b.Write(std::span<const std::uint8_t>(data).subspan(at, 64 << 10));
      if (auto s = co_await (*c)->WriteBuffer(std::move(b)); !s) co_return s;
    }
    (void)(*c)->CloseWrite();
    (void)(*c)->Close();
    co_return Status{};
  });
  ASSERT_TRUE(sent) << sent.error().text();
  for (int i = 0; i < 300 && sink->Running(); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_FALSE(sink->Running()) << "the peer never saw the end of the stream";
  std::ifstream in(file, std::ios::binary);
  const std::vector<std::uint8_t> got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
  ASSERT_TRUE(dev->Close());
}

// A reader that pauses lets the read queue fill to its bound and the
// stack's window close; once it reads again the queue refills from the
// stack, and every byte arrives in order.
TEST(StackDeviceNetns, AReaderThatPausesGetsEveryByteOnceItReadsAgain) {
  REQUIRE_NETNS();
  REQUIRE_PROGRAMS("nginx", "dnsmasq");
  std::string body(8 << 20, ' ');
  std::uint32_t x = 99;
  for (auto& c : body) c = static_cast<char>('a' + ((x = x * 1103515245 + 12345) >> 16) % 26);
  std::string why;
  auto ns = TunNs::Create(body, &why);
  ASSERT_TRUE(ns) << why;
  auto dev = MakeDevice();
  ns->Pump(dev);
  auto got = kt::RunOn(io_pool().next(), [&]() -> Task<Result<std::string>> {
    auto c = co_await dev->DialContext(Context::Background(), "tcp", netip::AddrPort::Parse("10.9.0.1:8080").value());
    if (!c) co_return Fail(c.error());
    const std::string req = "GET /index.html HTTP/1.0\r\nHost: 10.9.0.1\r\n\r\n";
    auto w = co_await (*c)->Write({reinterpret_cast<const std::uint8_t*>(req.data()), req.size()});
    if (w.err) co_return Fail(w.err);
    (void)(*c)->SetReadDeadline(net::Clock::now() + 60s);
    std::string all;
    std::uint8_t one[1];
    auto r = co_await (*c)->Read(one);
    all.append(reinterpret_cast<const char*>(one), r.n);
    // Long enough for the queue and the stack's window to fill.
    asio::steady_timer pause(co_await asio::this_coro::executor, 1s);
    co_await pause.async_wait(asio::use_awaitable_t<Executor>{});
    std::vector<std::uint8_t> buf(100000);
    while (!r.err) {
      r = co_await (*c)->Read(buf);
      all.append(reinterpret_cast<const char*>(buf.data()), r.n);
    }
    (void)(*c)->Close();
    if (r.err != kEOF) co_return Fail(r.err);
    co_return all;
  });
  ASSERT_TRUE(got) << got.error().text();
  const auto at = got->find("\r\n\r\n");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(got->size() - at - 4, body.size());
  EXPECT_TRUE(got->substr(at + 4) == body);
  ASSERT_TRUE(dev->Close());
}

TEST(StackDevice, BadSettingsAreRefused) {
  EXPECT_FALSE(Device::Create({}, 1500));
  EXPECT_FALSE(Device::Create({netip::Prefix::Parse("10.0.0.2/32").value()}, 100));
  auto d = Device::Create({netip::Prefix::Parse("10.0.0.2/32").value()}, 1500);
  ASSERT_TRUE(d);
  // Not started: dials are refused clearly.
  auto r = kt::RunOn(io_pool().next(), [&] {
    return (*d)->DialContext(Context::Background(), "tcp", netip::AddrPort::Parse("10.0.0.1:80").value());
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "device is not started");
  auto udp = kt::RunOn(io_pool().next(), [&] {
    return (*d)->DialContext(Context::Background(), "udp", netip::AddrPort::Parse("10.0.0.1:80").value());
  });
  EXPECT_FALSE(udp);

  // One batch far above the inbound queue: the excess is dropped and counted.
  ASSERT_TRUE((*d)->Start());
  std::vector<std::uint8_t> pkt(40, 0);
  pkt[0] = 0x45;
  std::vector<std::span<const std::uint8_t>> batch(kMaxQueuedInbound + 500, std::span<const std::uint8_t>(pkt));
  auto w = (*d)->Write(batch, 0);
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, batch.size());
  EXPECT_EQ((*d)->InboundDropped(), 500u);
  ASSERT_TRUE((*d)->Close());
  EXPECT_FALSE((*d)->Write(batch, 0));
}

// The far end of one connection played by hand: segments written into the
// device, what it sends read back.
class HandPeer {
 public:
  HandPeer(std::shared_ptr<Device> d, netip::Addr far, netip::Addr near) : d_(std::move(d)), far_(far), near_(near) {}

  // One TCP segment from the far end: options as given (whole words).
  std::vector<std::uint8_t> Segment(std::uint32_t seq, std::uint8_t flags, std::vector<std::uint8_t> options,
                                    std::size_t payload) const {
    const std::size_t thl = 20 + options.size();
    std::vector<std::uint8_t> b(60 + thl + payload, 0);
    const std::size_t l3 = tp::BuildIpHeader(b.data(), far_, near_, tp::kTCP, thl + payload);
    b.resize(l3 + thl + payload);
    std::uint8_t* t = b.data() + l3;
    tp::Put16(t, 80);
    tp::Put16(t + 2, port_);
    Put32(t + 4, seq);
    Put32(t + 8, ack_);
    t[12] = static_cast<std::uint8_t>(thl / 4 << 4);
    t[13] = flags;
    tp::Put16(t + 14, 0xffff);
    std::copy(options.begin(), options.end(), t + 20);
    for (std::size_t i = 0; i < payload; ++i) t[thl + i] = static_cast<std::uint8_t>(seq + i);
    const auto sum = tp::PseudoHeaderSum(b.data() + (far_.Is4() ? 12 : 8), b.data() + (far_.Is4() ? 16 : 24),
                                         far_.Is4(), tp::kTCP, thl + payload);
    tp::Put16(t + 16, tp::Fold(tp::Sum16({t, thl + payload}, sum)));
    return b;
  }

  // A segment as a TUN with virtio-net headers reads it: offloaded in
  // segments of gso when its data is longer; with partial, its sum field
  // holds only the pseudo-header's sum, marked to be completed.
  std::vector<std::uint8_t> Offloaded(std::vector<std::uint8_t> seg, std::uint32_t gso, bool partial) const {
    const bool v4 = far_.Is4();
    const std::size_t l3 = v4 ? 20 : 40;
    if (partial)
      tp::Put16(seg.data() + l3 + 16,
                static_cast<std::uint16_t>(~tp::Fold(tp::PseudoHeaderSum(
                    seg.data() + (v4 ? 12 : 8), seg.data() + (v4 ? 16 : 24), v4, tp::kTCP, seg.size() - l3))));
    std::vector<std::uint8_t> b(tp::kVnetHdr, 0);
    b.insert(b.end(), seg.begin(), seg.end());
    if (partial) {
      b[0] = tp::kVnetNeedsCsum;
      tp::PutLe16(b.data() + 6, l3);
      tp::PutLe16(b.data() + 8, 16);
    }
    if (seg.size() - l3 - 20 > gso) {
      b[1] = v4 ? tp::kVnetGsoTcp4 : tp::kVnetGsoTcp6;
      tp::PutLe16(b.data() + 2, l3 + 20);
      tp::PutLe16(b.data() + 4, gso);
    }
    return b;
  }

  // Everything the device sends until a segment acknowledges `until`.
  std::vector<std::vector<std::uint8_t>> ReadUntilAck(std::uint32_t until) {
    std::vector<std::vector<std::uint8_t>> got;
    std::vector<std::vector<std::uint8_t>> store(64, std::vector<std::uint8_t>(2048));
    std::vector<std::span<std::uint8_t>> bufs(store.begin(), store.end());
    std::vector<std::size_t> sizes(bufs.size());
    for (bool done = false; !done;) {
      auto n = kt::RunOn(io_pool().next(), [&] { return d_->Read(bufs, sizes, 0); });
      EXPECT_TRUE(n);
      if (!n) break;
      for (std::size_t i = 0; i < *n; ++i) {
        got.emplace_back(store[i].begin(), store[i].begin() + static_cast<std::ptrdiff_t>(sizes[i]));
        done = done || Ack(got.back()) == until;
      }
    }
    return got;
  }

  static std::uint32_t Get32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
  }
  static void Put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 3; i >= 0; --i, v >>= 8) p[i] = static_cast<std::uint8_t>(v);
  }
  static const std::uint8_t* Tcp(const std::vector<std::uint8_t>& p) { return p.data() + ((p[0] >> 4) == 4 ? 20 : 40); }
  static std::uint32_t Ack(const std::vector<std::uint8_t>& p) { return Get32(Tcp(p) + 8); }
  static std::size_t HeaderLen(const std::vector<std::uint8_t>& p) { return (Tcp(p)[12] >> 4) * 4u; }

  // Writes the packets as one batch and waits until the stack is through
  // with them and with what they set off (readers may take what it sends
  // while it works: only unread acknowledgements are thinned).
  void Write(const std::vector<std::vector<std::uint8_t>>& pkts) {
    std::vector<std::span<const std::uint8_t>> batch(pkts.begin(), pkts.end());
    auto w = d_->Write(batch, 0);
    ASSERT_TRUE(w);
    EXPECT_EQ(*w, batch.size());
    AwaitStack();
  }
  // The same for packets after virtio-net headers (Offloaded), none refused.
  void WriteOffloaded(std::vector<std::vector<std::uint8_t>> pkts) {
    const auto refused = d_->InboundRefused();
    auto w = d_->WriteOffloaded(pkts);
    ASSERT_TRUE(w);
    EXPECT_EQ(*w, pkts.size());
    EXPECT_EQ(d_->InboundRefused(), refused);
    AwaitStack();
  }
  void AwaitStack() {
    for (int i = 0; i < 4; ++i) {
      std::promise<void> done;
      auto f = done.get_future();
      asio::post(StackExecutor(), [&] { done.set_value(); });
      kt::AwaitFuture(f, "the stack's thread");
    }
  }

  std::shared_ptr<Device> d_;
  netip::Addr far_, near_;
  std::uint16_t port_ = 0;
  std::uint32_t ack_ = 0;
};

// Dials the hand peer's end through its device and plays the handshake:
// the peer's segments of kSeg, window scaling (so that batches fit the
// window), selective acknowledgements if asked. Its data starts at kIsn + 1.
constexpr std::uint32_t kIsn = 1000;
net::ConnPtr OpenByHand(HandPeer& peer, std::uint32_t seg, bool sack) {
  auto d = peer.d_;
  auto dial = kt::Go(io_pool().next(),
                     [&] { return d->DialContext(Context::Background(), "tcp", netip::AddrPort(peer.far_, 80)); });
  std::vector<std::uint8_t> syn;
  {
    std::vector<std::uint8_t> b(2048);
    std::span<std::uint8_t> one(b);
    std::size_t size = 0;
    auto n = kt::RunOn(io_pool().next(), [&] { return d->Read({&one, 1}, {&size, 1}, 0); });
    EXPECT_TRUE(n);
    if (!n) return nullptr;
    syn.assign(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(size));
  }
  EXPECT_EQ(HandPeer::Tcp(syn)[13], 0x02);
  peer.port_ = tp::Get16(HandPeer::Tcp(syn));
  peer.ack_ = HandPeer::Get32(HandPeer::Tcp(syn) + 4) + 1;
  std::vector<std::uint8_t> options = {2, 4, static_cast<std::uint8_t>(seg >> 8), static_cast<std::uint8_t>(seg),
                                       1, 3, 3, 7};
  if (sack) options.insert(options.end(), {1, 1, 4, 2});
  peer.Write({peer.Segment(kIsn, 0x12, options, 0)});
  auto conn = kt::Await(dial);
  EXPECT_TRUE(conn) << conn.error().text();
  if (!conn) return nullptr;
  (void)peer.ReadUntilAck(kIsn + 1);
  return std::move(*conn);
}

// The bare acknowledgements the stack makes for one batch of segments
// written at once go out thinned: one standing for up to kThin (the
// device's bound), also for offloaded segments, each of which the stack
// acknowledges at once. The duplicates a gap brings all go, bare or with
// selective acknowledgements.
TEST(StackDevice, AcknowledgementsOfOneBatchGoOutThinned) {
  constexpr std::uint32_t kThin = 256 * 1024;
  for (const auto& [v4, sack] : {std::pair{true, false}, {true, true}, {false, false}, {false, true}}) {
    SCOPED_TRACE(std::string(v4 ? "IPv4" : "IPv6") + (sack ? ", selective" : ""));
    auto made = Device::Create({netip::Prefix::Parse("10.0.0.2/32").value(), netip::Prefix::Parse("fd00::2/128").value()},
                               1500);
    ASSERT_TRUE(made);
    auto d = *made;
    ASSERT_TRUE(d->Start());
    const auto far = netip::Addr::Parse(v4 ? "10.0.0.1" : "fd00::1").value();
    HandPeer peer(d, far, netip::Addr::Parse(v4 ? "10.0.0.2" : "fd00::2").value());
    const std::uint32_t kSeg = v4 ? 1460 : 1440;
    auto conn = OpenByHand(peer, kSeg, sack);
    ASSERT_TRUE(conn);
    std::uint32_t next = kIsn + 1;
    // In order: 20 and 60 segments (the stack acknowledges every second) in
    // one acknowledgement; 200 (over 280 KiB) in two, none standing for
    // more than kThin; six offloaded segments of 44 (each acknowledged at
    // once, 370 KiB) in two as well.
    for (const auto& [count, offloaded] : {std::pair{20u, 0u}, {60u, 0u}, {200u, 0u}, {6u, 44u}}) {
      SCOPED_TRACE(std::to_string(count) + (offloaded ? " offloaded" : ""));
      const std::uint32_t from = next;
      std::vector<std::vector<std::uint8_t>> batch;
      if (offloaded) {
        for (std::uint32_t i = 0; i < count; ++i, next += offloaded * kSeg)
          batch.push_back(peer.Offloaded(peer.Segment(next, 0x10, {}, offloaded * kSeg), kSeg, true));
        peer.WriteOffloaded(batch);
      } else {
        for (std::uint32_t i = 0; i < count; ++i, next += kSeg) batch.push_back(peer.Segment(next, 0x10, {}, kSeg));
        peer.Write(batch);
      }
      std::vector<std::uint32_t> acks;
      for (const auto& p : peer.ReadUntilAck(next)) {
        EXPECT_EQ(HandPeer::HeaderLen(p), 20u);
        if (acks.empty() || acks.back() != HandPeer::Ack(p)) acks.push_back(HandPeer::Ack(p));
      }
      ASSERT_FALSE(acks.empty());
      EXPECT_EQ(acks.back(), next);
      EXPECT_EQ(acks.size(), next - from <= kThin ? 1u : 2u);
      for (std::size_t i = 0; i < acks.size(); ++i)
        EXPECT_LE(acks[i] - (i == 0 ? from : acks[i - 1]), kThin + 2 * kSeg) << i;
    }

    // A gap: each segment past it is acknowledged at once with the gap's
    // start (and a selective acknowledgement), none left out; then the gap.
    const std::uint32_t gap = next;
    std::vector<std::vector<std::uint8_t>> past;
    for (std::uint32_t i = 1; i <= 3; ++i) past.push_back(peer.Segment(gap + i * kSeg, 0x10, {}, kSeg));
    peer.Write(past);
    std::vector<std::vector<std::uint8_t>> dups;
    while (dups.size() < 3) {
      auto got = peer.ReadUntilAck(gap);
      for (auto& p : got)
        if (HandPeer::Ack(p) == gap) dups.push_back(std::move(p));
    }
    EXPECT_EQ(dups.size(), 3u);
    for (const auto& p : dups) EXPECT_EQ(HandPeer::HeaderLen(p) > 20, sack);
    peer.Write({peer.Segment(gap, 0x10, {}, kSeg)});
    (void)peer.ReadUntilAck(gap + 4 * kSeg);
    (void)conn->Close();
    ASSERT_TRUE(d->Close());
  }
}

// Connections whose segments arrive in turn have their acknowledgements
// thinned each on its own: the other one's packets queued in between do not
// stop it (the old rule looked at the last packet queued only).
TEST(StackDevice, AcknowledgementsOfConnectionsInTurnAreThinnedEachApart) {
  auto made = Device::Create({netip::Prefix::Parse("10.0.0.2/32").value()}, 1500);
  ASSERT_TRUE(made);
  auto d = *made;
  ASSERT_TRUE(d->Start());
  const auto far = netip::Addr::Parse("10.0.0.1").value(), near = netip::Addr::Parse("10.0.0.2").value();
  constexpr std::uint32_t kSeg = 1460, kCount = 20;
  HandPeer a(d, far, near), b(d, far, near);
  auto ca = OpenByHand(a, kSeg, false), cb = OpenByHand(b, kSeg, false);
  ASSERT_TRUE(ca && cb);
  std::vector<std::vector<std::uint8_t>> batch;
  for (std::uint32_t i = 0; i < kCount; ++i)
    for (HandPeer* p : {&a, &b}) batch.push_back(p->Segment(kIsn + 1 + i * kSeg, 0x10, {}, kSeg));
  a.Write(batch);
  const std::uint32_t end = kIsn + 1 + kCount * kSeg;
  std::map<std::uint16_t, std::vector<std::uint32_t>> acks;
  std::vector<std::vector<std::uint8_t>> store(64, std::vector<std::uint8_t>(2048));
  std::vector<std::span<std::uint8_t>> bufs(store.begin(), store.end());
  std::vector<std::size_t> sizes(bufs.size());
  while (acks[a.port_].empty() || acks[a.port_].back() != end || acks[b.port_].empty() || acks[b.port_].back() != end) {
    auto n = kt::RunOn(io_pool().next(), [&] { return d->Read(bufs, sizes, 0); });
    ASSERT_TRUE(n);
    for (std::size_t i = 0; i < *n; ++i) {
      const std::vector<std::uint8_t> p(store[i].begin(), store[i].begin() + static_cast<std::ptrdiff_t>(sizes[i]));
      if (p.size() == 40) acks[tp::Get16(HandPeer::Tcp(p))].push_back(HandPeer::Ack(p));
    }
  }
  // The stack acknowledges every second segment: ten each, thinned to at
  // most two (the first one's predecessor is not known).
  for (HandPeer* p : {&a, &b}) {
    SCOPED_TRACE(p->port_);
    EXPECT_LE(acks[p->port_].size(), 2u);
  }
  (void)ca->Close();
  (void)cb->Close();
  ASSERT_TRUE(d->Close());
}

// Holds the stack's thread, as a busy machine holds it off its core, until
// released. On another executor (the stack's io thread itself), work there
// that is not the stack's holds it.
class HeldStack {
 public:
  explicit HeldStack(const Executor& ex = StackExecutor(), std::string_view what = "the stack's thread") {
    std::promise<void> in;
    auto entered = in.get_future();
    asio::post(ex, [&in, out = release_.get_future().share()] {
      in.set_value();
      out.wait();
    });
    kt::AwaitFuture(entered, what);
  }
  ~HeldStack() { Release(); }
  void Release() {
    if (!released_.exchange(true)) release_.set_value();
  }

 private:
  std::promise<void> release_;
  std::atomic<bool> released_{false};
};

// Readers of the packet side on io threads other than the stack's (as the
// WireGuard device's workers read) wait there: each datagram the stack
// sends is taken by exactly one of them, each one's in the order sent, and
// a close ends every wait at once, the stack's thread still held.
TEST(StackDevice, ReadersOnOtherThreadsTakeEachPacketOnceInOrderAndEndAtClose) {
  auto d = MakeDevice("10.0.0.2/32");
  auto pc = kt::RunOn(io_pool().at(1), [&] {
    return d->ListenPacket(Context::Background(), netip::AddrPort::Parse("10.0.0.1:53").value());
  });
  ASSERT_TRUE(pc) << pc.error().text();
  constexpr std::uint32_t kCount = 2000;
  constexpr int kReaders = 3;
  std::atomic<std::uint32_t> taken{0};
  std::vector<std::vector<std::uint32_t>> seen(kReaders);
  std::vector<kt::TaskFuture<Error>> readers;
  for (int r = 0; r < kReaders; ++r)
    readers.push_back(kt::Go(io_pool().at(1 + static_cast<std::size_t>(r) % (io_pool().size() - 1)),
                             [&, r]() -> Task<Error> {
                               std::vector<std::vector<std::uint8_t>> store(4, std::vector<std::uint8_t>(2048));
                               std::vector<std::span<std::uint8_t>> bufs(store.begin(), store.end());
                               std::vector<std::size_t> sizes(bufs.size());
                               for (;;) {
                                 auto n = co_await d->Read(bufs, sizes, 0);
                                 if (!n) co_return n.error();
                                 for (std::size_t i = 0; i < *n; ++i) {
                                   if (sizes[i] != 28 + 4) continue;
                                   std::uint32_t v;
                                   std::memcpy(&v, store[i].data() + 28, 4);
                                   seen[static_cast<std::size_t>(r)].push_back(v);
                                   taken++;
                                 }
                               }
                             }));
  // In bursts, so that the readers both find packets waiting and wait.
  const auto to = std::make_shared<netip::UDPAddr>(netip::Addr::Parse("10.0.0.1").value(), 53);
  auto sent = kt::RunOn(io_pool().at(1), [&]() -> Task<std::uint32_t> {
    std::uint32_t i = 0;
    for (; i < kCount; ++i) {
      if (auto w = co_await (*pc)->WriteTo({reinterpret_cast<const std::uint8_t*>(&i), 4}, to); w.err) break;
      if (i % 100 == 99) {
        asio::steady_timer pause(co_await asio::this_coro::executor, 2ms);
        (void)co_await pause.async_wait(kAwaitTuple);
      }
    }
    co_return i;
  });
  ASSERT_EQ(sent, kCount);
  // All before the close: a reader left waiting with packets queued would
  // take them only once the close woke it.
  for (int i = 0; i < 3000 && taken < kCount; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(taken.load(), kCount);
  {
    HeldStack held;
    auto closing = std::async(std::launch::async, [d] { return d->Close(); });
    for (auto& r : readers) {
      const Error e = kt::Await(r);
      EXPECT_TRUE(e.is(kClosed)) << e.text();
    }
    held.Release();
    EXPECT_TRUE(kt::AwaitFuture(closing, "the close"));
  }
  std::vector<int> times(kCount, 0);
  for (const auto& one : seen) {
    EXPECT_TRUE(std::is_sorted(one.begin(), one.end()));
    for (const std::uint32_t v : one)
      if (v < kCount) times[v]++;
  }
  EXPECT_EQ(taken.load(), kCount);
  EXPECT_EQ(std::count(times.begin(), times.end(), 1), static_cast<std::ptrdiff_t>(kCount));
  (void)(*pc)->Close();
}

// Reads n bytes of the connection, each as the hand peer made it: the byte
// at stream position kIsn + 1 + i is that number's low byte (from: bytes
// of the stream read before). The count that matched, up to the first that
// did not.
Task<std::size_t> ReadPatternOn(net::ConnPtr c, std::size_t n, std::size_t from = 0) {
  (void)c->SetReadDeadline(net::Clock::now() + 30s);
  std::vector<std::uint8_t> buf(256 * 1024);
  std::size_t got = 0;
  while (got < n) {
    auto r = co_await c->Read(buf);
    for (std::size_t i = 0; i < r.n; ++i, ++got)
      if (buf[i] != static_cast<std::uint8_t>(kIsn + 1 + from + got)) co_return got;
    if (r.err) break;
  }
  co_return got;
}
std::size_t ReadPattern(const net::ConnPtr& c, std::size_t n, std::size_t from = 0) {
  return kt::RunOn(io_pool().at(1), [&] { return ReadPatternOn(c, n, from); });
}

// A sender's burst written while the stack's thread is held off, by a
// writer that waits for room as the packet side does: thousands of packets
// (beyond the queue's bound) wait in the writer, none is dropped, and all
// reach the reader whole and in order once the stack runs again; the queue
// says it has no room while past half full.
TEST(StackDevice, ABurstWrittenWhileTheStackIsHeldOffArrivesWholeAndInOrder) {
  auto d = MakeDevice("10.0.0.2/32");
  HandPeer peer(d, netip::Addr::Parse("10.0.0.1").value(), netip::Addr::Parse("10.0.0.2").value());
  constexpr std::uint32_t kSeg = 1460, kCount = 2800;  // 4 MB: within the stack's window
  static_assert(kCount > kMaxQueuedInbound);
  auto conn = OpenByHand(peer, kSeg, false);
  ASSERT_TRUE(conn);
  std::vector<std::vector<std::uint8_t>> segs;
  for (std::uint32_t i = 0; i < kCount; ++i) segs.push_back(peer.Segment(kIsn + 1 + i * kSeg, 0x10, {}, kSeg));
  {
    HeldStack held;
    EXPECT_TRUE(d->HasRoom());
    // In batches, as a TUN reader hands them over, each once there is room.
    auto writing = kt::Go(io_pool().at(1), [&]() -> Task<Status> {
      for (std::size_t at = 0; at < segs.size(); at += 40) {
        if (!d->HasRoom())
          if (auto room = co_await d->WaitRoom(); !room) co_return room;
        std::vector<std::span<const std::uint8_t>> batch(
            segs.begin() + static_cast<std::ptrdiff_t>(at),
            segs.begin() + static_cast<std::ptrdiff_t>(std::min(at + 40, segs.size())));
        if (auto w = d->Write(batch, 0); !w) co_return Fail(w.error());
      }
      co_return Status{};
    });
    // The writer fills the queue past half and then waits for the stack.
    for (int i = 0; i < 3000 && d->HasRoom(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(d->HasRoom());
    EXPECT_TRUE(kt::StillPending(writing));
    EXPECT_EQ(d->InboundDropped(), 0u);
    held.Release();
    auto written = kt::Await(writing);
    EXPECT_TRUE(written) << written.error().text();
  }
  EXPECT_EQ(ReadPattern(conn, std::size_t{kCount} * kSeg), std::size_t{kCount} * kSeg);
  EXPECT_EQ(d->InboundDropped(), 0u);
  (void)conn->Close();
  ASSERT_TRUE(d->Close());
}

// The queue holds at most kMaxQueuedInboundBytes: with the stack held off,
// exactly the packets beyond it are dropped; a writer waiting for room ends
// when the device closes, the stack still held.
TEST(StackDevice, TheInboundQueueIsBoundedInBytes) {
  auto d = MakeDevice("10.0.0.2/32");
  // Large packets, so that the byte bound comes before the count's.
  std::vector<std::uint8_t> pkt(9000, 0);
  pkt[0] = 0x45;
  const std::size_t fit = kMaxQueuedInboundBytes / pkt.size();
  ASSERT_LT(fit, kMaxQueuedInbound);
  std::vector<std::span<const std::uint8_t>> batch(fit + 300, std::span<const std::uint8_t>(pkt));
  HeldStack held;
  for (std::size_t at = 0; at < batch.size(); at += 100) {
    auto w = d->Write(std::span(batch).subspan(at, std::min<std::size_t>(100, batch.size() - at)), 0);
    ASSERT_TRUE(w);
  }
  EXPECT_EQ(d->InboundDropped(), 300u);
  auto waiting = kt::Go(io_pool().at(1), [d] { return d->WaitRoom(); });
  EXPECT_TRUE(kt::StillPending(waiting));
  // Close waits for the stack's thread: from a thread of its own.
  auto closing = std::async(std::launch::async, [d] { return d->Close(); });
  auto room = kt::Await(waiting);
  ASSERT_FALSE(room);
  EXPECT_TRUE(room.error().is(kClosed));
  held.Release();
  EXPECT_TRUE(kt::AwaitFuture(closing, "the close"));
}

// Segments are checked on the writer's thread: one whose data was changed
// on the way (its checksum no longer holds) is not taken, and the whole
// stream, once it is sent again, reads as it was sent.
TEST(StackDevice, ASegmentWhoseChecksumFailsIsNotTaken) {
  for (const bool v4 : {true, false}) {
    SCOPED_TRACE(v4 ? "IPv4" : "IPv6");
    auto made = Device::Create({netip::Prefix::Parse("10.0.0.2/32").value(), netip::Prefix::Parse("fd00::2/128").value()},
                               1500);
    ASSERT_TRUE(made);
    auto d = *made;
    ASSERT_TRUE(d->Start());
    HandPeer peer(d, netip::Addr::Parse(v4 ? "10.0.0.1" : "fd00::1").value(),
                  netip::Addr::Parse(v4 ? "10.0.0.2" : "fd00::2").value());
    const std::uint32_t kSeg = v4 ? 1460 : 1440;
    auto conn = OpenByHand(peer, kSeg, false);
    ASSERT_TRUE(conn);
    std::vector<std::vector<std::uint8_t>> segs;
    for (std::uint32_t i = 0; i < 10; ++i) segs.push_back(peer.Segment(kIsn + 1 + i * kSeg, 0x10, {}, kSeg));
    auto bad = segs[4];
    bad[bad.size() - 100] ^= 0x5a;
    std::vector<std::vector<std::uint8_t>> first = segs;
    first[4] = bad;
    peer.Write(first);
    peer.Write({segs[4]});
    EXPECT_EQ(ReadPattern(conn, 10u * kSeg), 10u * kSeg);
    (void)conn->Close();
    ASSERT_TRUE(d->Close());
  }
}

// A device made for a tunnel that authenticates its packets (as WireGuard's
// is) checks no checksum: the segment changed after its sum is taken as it
// came, and the stream reads as sent up to the changed byte.
TEST(StackDevice, ATrustingDeviceTakesASegmentAsItCame) {
  auto made = Device::Create({netip::Prefix::Parse("10.0.0.2/32").value()}, 1500, Checksums::kTrust);
  ASSERT_TRUE(made);
  auto d = *made;
  ASSERT_TRUE(d->Start());
  HandPeer peer(d, netip::Addr::Parse("10.0.0.1").value(), netip::Addr::Parse("10.0.0.2").value());
  constexpr std::uint32_t kSeg = 1460;
  auto conn = OpenByHand(peer, kSeg, false);
  ASSERT_TRUE(conn);
  std::vector<std::vector<std::uint8_t>> segs;
  for (std::uint32_t i = 0; i < 10; ++i) segs.push_back(peer.Segment(kIsn + 1 + i * kSeg, 0x10, {}, kSeg));
  segs[4][segs[4].size() - 100] ^= 0x5a;
  peer.Write(segs);
  EXPECT_EQ(ReadPattern(conn, 10u * kSeg), 5u * kSeg - 100);
  (void)conn->Close();
  ASSERT_TRUE(d->Close());
}

// Offloaded segments written by hand, as a TUN with virtio-net headers
// reads them: each row one connection, the packets written one at a time
// (the buffer each gives back scribbled over at once, so that bytes the
// stack still holds show if their buffer came back early), then the
// packets refused and the bytes the stream reads, in order.
TEST(StackDevice, OffloadedSegmentsGoInWholeOrAreRefused) {
  struct Part {
    std::uint32_t from, count;  // segments of the stream, kSeg long (the last may be short)
    std::uint32_t last = 0;     // its length when short
  };
  // How a part becomes its offloaded packet.
  enum Kind { kPartial, kWholeSum, kBadSum, kBadSumField };
  struct Row {
    const char* name;
    bool v4;
    Checksums checks;
    std::vector<Part> parts;
    Kind kind = kPartial;
    std::function<void(std::vector<std::uint8_t>&)> edit = nullptr;  // the packet, after its header
    std::size_t refused = 0;
    std::size_t segments = 0;  // what the stream reads, in segments
    std::size_t tail = 0;      // and bytes beyond them
    std::uint8_t flags = 0x10;
  };
  constexpr std::uint8_t kUdpGso = 3;
  const auto type = [](std::uint8_t t) { return [t](std::vector<std::uint8_t>& b) { b[1] = t; }; };
  const std::vector<Row> rows = {
      {"in order, IPv4", true, Checksums::kCheck, {{0, 40}}, kPartial, nullptr, 0, 40},
      {"in order, IPv6", false, Checksums::kCheck, {{0, 40}}, kPartial, nullptr, 0, 40},
      {"one after another, the last short", true, Checksums::kCheck, {{0, 20}, {20, 20}, {40, 3, 100}}, kPartial,
       nullptr, 0, 42, 100},
      {"past a gap, then the gap", true, Checksums::kCheck, {{10, 30}, {0, 10}}, kPartial, nullptr, 0, 40},
      {"past a gap, then the gap, IPv6", false, Checksums::kTrust, {{10, 30}, {0, 10}}, kPartial, nullptr, 0, 40},
      {"CWR with the ECN type", true, Checksums::kCheck, {{0, 40}}, kPartial,
       [](std::vector<std::uint8_t>& b) {
         b[1] |= tp::kVnetGsoEcn;
         b[tp::kVnetHdr + 20 + 13] |= 0x80;
       },
       0, 40},
      {"whole sum, no flags, checked", true, Checksums::kCheck, {{0, 40}}, kWholeSum, nullptr, 0, 40},
      {"bad whole sum, no flags, checked", true, Checksums::kCheck, {{0, 40}}, kBadSum, nullptr, 1, 0},
      {"bad sum field, no flags, trusted", true, Checksums::kTrust, {{0, 40}}, kBadSumField, nullptr, 0, 40},
      {"one that fits the MTU, partial sum", true, Checksums::kCheck, {{0, 1}}, kPartial, nullptr, 0, 1},
      {"one that fits the MTU, partial sum, IPv6", false, Checksums::kCheck, {{0, 1}}, kPartial, nullptr, 0, 1},
      // Its partial sum said to start elsewhere than the TCP header: not
      // made whole, so lwIP finds it wrong.
      {"one that fits the MTU, its sum's start not TCP's", true, Checksums::kCheck, {{0, 1}}, kPartial,
       [](std::vector<std::uint8_t>& b) {
         tp::PutLe16(b.data() + 6, 24);
         tp::PutLe16(b.data() + 8, 12);
       },
       0, 0},
      // Not one the stack may join to others: lwIP sums it itself.
      {"one that fits the MTU with FIN, partial sum", true, Checksums::kCheck, {{0, 1}}, kPartial, nullptr, 0, 1, 0,
       0x11},
      {"offloaded with FIN", false, Checksums::kCheck, {{0, 20, 7}}, kPartial, nullptr, 0, 19, 7, 0x11},
      {"segment size 0", true, Checksums::kCheck, {{0, 40}}, kPartial,
       [](std::vector<std::uint8_t>& b) { tp::PutLe16(b.data() + 4, 0); }, 1, 0},
      {"segments beyond the MTU", true, Checksums::kCheck, {{0, 40}}, kPartial,
       [](std::vector<std::uint8_t>& b) { tp::PutLe16(b.data() + 4, 1461); }, 1, 0},
      {"header length beyond the packet", true, Checksums::kCheck, {{0, 40}}, kPartial,
       [](std::vector<std::uint8_t>& b) { tp::PutLe16(b.data() + 2, b.size() - tp::kVnetHdr + 1); }, 1, 0},
      {"checksum beyond the packet", true, Checksums::kCheck, {{0, 40}}, kPartial,
       [](std::vector<std::uint8_t>& b) { tp::PutLe16(b.data() + 8, b.size()); }, 1, 0},
      {"UDP's segmentation type", true, Checksums::kCheck, {{0, 40}}, kPartial, type(kUdpGso), 1, 0},
      {"IPv6's type on IPv4", true, Checksums::kCheck, {{0, 40}}, kPartial, type(tp::kVnetGsoTcp6), 1, 0},
      {"bytes beyond its IP length", true, Checksums::kTrust, {{0, 40}}, kPartial,
       [](std::vector<std::uint8_t>& b) { b.resize(b.size() + 9000); }, 1, 0},
      {"shorter than its header", true, Checksums::kTrust, {{0, 40}}, kPartial,
       [](std::vector<std::uint8_t>& b) { b.resize(tp::kVnetHdr - 2); }, 1, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto made = Device::Create({netip::Prefix::Parse("10.0.0.2/32").value(), netip::Prefix::Parse("fd00::2/128").value()},
                               1500, row.checks);
    ASSERT_TRUE(made);
    auto d = *made;
    ASSERT_TRUE(d->Start());
    HandPeer peer(d, netip::Addr::Parse(row.v4 ? "10.0.0.1" : "fd00::1").value(),
                  netip::Addr::Parse(row.v4 ? "10.0.0.2" : "fd00::2").value());
    const std::uint32_t kSeg = row.v4 ? 1460 : 1440;
    auto conn = OpenByHand(peer, kSeg, false);
    ASSERT_TRUE(conn);
    std::vector<std::vector<std::uint8_t>> one(1);
    for (const auto& part : row.parts) {
      const std::size_t len = std::size_t{part.count} * kSeg - (part.last ? kSeg - part.last : 0);
      auto seg = peer.Segment(kIsn + 1 + part.from * kSeg, row.flags, {}, len);
      const std::size_t l3 = row.v4 ? 20 : 40;
      if (row.kind == kBadSum) seg[seg.size() - 7] ^= 0x5a;
      if (row.kind == kBadSumField) seg[l3 + 16] ^= 0x5a;
      auto& b = one[0];
      b = peer.Offloaded(std::move(seg), kSeg, row.kind == kPartial);
      if (row.edit) row.edit(b);
      auto w = d->WriteOffloaded(one);
      ASSERT_TRUE(w);
      std::fill(one[0].begin(), one[0].end(), 0xee);
      // Through the stack, with what the packets set off.
      peer.AwaitStack();
    }
    EXPECT_EQ(d->InboundRefused(), row.refused);
    EXPECT_EQ(d->InboundDropped(), 0u);
    const std::size_t want = row.segments * kSeg + row.tail;
    if (want > 0) {
      EXPECT_EQ(ReadPattern(conn, want), want);
    }
    // Nothing more, or not in order: a segment after the stream's end reads
    // on (unless it ended).
    const std::size_t next = want;
    if (row.flags & 0x01) {
      std::uint8_t more[1];
      auto r = kt::RunOn(io_pool().at(1), [&] { return conn->Read(more); });
      EXPECT_EQ(r.n, 0u);
      EXPECT_TRUE(r.err.is(kEOF));
      (void)conn->Close();
      ASSERT_TRUE(d->Close());
      continue;
    }
    peer.Write({peer.Segment(kIsn + 1 + static_cast<std::uint32_t>(next), 0x10, {}, 100)});
    EXPECT_EQ(ReadPattern(conn, 100, next), 100u);
    (void)conn->Close();
    ASSERT_TRUE(d->Close());
  }
}

// A device at 10.0.0.2 and one connection of it to the hand peer at
// 10.0.0.1, whose segments are kHandSeg long.
constexpr std::uint32_t kHandSeg = 1460;
struct HandConnection {
  std::shared_ptr<Device> d = MakeDevice("10.0.0.2/32");
  HandPeer peer{d, netip::Addr::Parse("10.0.0.1").value(), netip::Addr::Parse("10.0.0.2").value()};
  net::ConnPtr conn = OpenByHand(peer, kHandSeg, false);
};

// A batch written while no stack work runs anywhere goes through lwIP on
// its writer's thread before Write returns, with what it set off (the
// reader's wake-up): the reader gets every byte with the stack's io thread
// held by other work. A small batch, one written from inside stack work
// (lwIP may be below it on the stack) and one written while stack work
// runs elsewhere wait for the stack's thread instead. A batch written while
// earlier packets still wait for the stack's thread takes them through
// with it. Every way, the stream reads whole and in order.
TEST(StackDevice, ABatchGoesThroughOnItsWritersThreadOnlyWhenNoStackWorkRuns) {
  enum class From { kIdleStack, kAfterQueued, kSmallBatch, kInsideStackWork, kWhileStackWorkRuns };
  const struct {
    const char* name;
    From from;
    std::uint32_t count;
    bool on_writer;
  } rows[] = {
      {"a batch, no stack work running", From::kIdleStack, 40, true},
      {"a batch after packets waiting for the stack's thread", From::kAfterQueued, 40, true},
      {"fewer packets than a batch", From::kSmallBatch, 4, false},
      {"from inside stack work", From::kInsideStackWork, 40, false},
      {"while stack work runs elsewhere", From::kWhileStackWorkRuns, 40, false},
  };
  constexpr std::uint32_t kSeg = kHandSeg;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    HandConnection h;
    ASSERT_TRUE(h.conn);
    auto& [d, peer, conn] = h;
    std::vector<std::vector<std::uint8_t>> segs;
    for (std::uint32_t i = 0; i < row.count; ++i) segs.push_back(peer.Segment(kIsn + 1 + i * kSeg, 0x10, {}, kSeg));
    const std::vector<std::span<const std::uint8_t>> batch(segs.begin(), segs.end());
    const std::size_t bytes = std::size_t{row.count} * kSeg;
    const auto before = d->InlineBatches();
    switch (row.from) {
      case From::kIdleStack:
      case From::kAfterQueued: {
        // Work of the io thread's other connections holds it.
        HeldStack io(io_pool().at(0), "the stack's io thread");
        if (row.from == From::kAfterQueued) {
          // Too few to go inline: they wait for the held thread.
          constexpr std::size_t kFirst = 4;
          ASSERT_TRUE(d->Write(std::span(batch).first(kFirst), 0));
          EXPECT_EQ(d->InlineBatches(), before);
          ASSERT_TRUE(d->Write(std::span(batch).subspan(kFirst), 0));
        } else {
          ASSERT_TRUE(d->Write(batch, 0));
        }
        EXPECT_EQ(d->InlineBatches(), before + 1);
        // Taken from what the stack handed over, on the reader's thread.
        auto reading = kt::Go(io_pool().at(1), [&] { return ReadPatternOn(conn, bytes); });
        const bool read = kt::Ready(reading, 10s);
        EXPECT_TRUE(read) << "the reader waited for the stack's io thread";
        io.Release();
        EXPECT_EQ(kt::Await(reading), bytes);
        break;
      }
      case From::kSmallBatch:
        ASSERT_TRUE(d->Write(batch, 0));
        break;
      case From::kInsideStackWork: {
        std::promise<bool> wrote;
        asio::post(StackExecutor(), [&] { wrote.set_value(d->Write(batch, 0).has_value()); });
        EXPECT_TRUE(kt::AwaitFuture(wrote.get_future(), "the write"));
        break;
      }
      case From::kWhileStackWorkRuns: {
        HeldStack held;
        ASSERT_TRUE(d->Write(batch, 0));
        EXPECT_EQ(d->InlineBatches(), before);
        break;
      }
    }
    EXPECT_EQ(d->InlineBatches(), before + (row.on_writer ? 1 : 0));
    if (row.from != From::kIdleStack && row.from != From::kAfterQueued) {
      EXPECT_EQ(ReadPattern(conn, bytes), bytes);
    }
    EXPECT_EQ(d->InboundDropped(), 0u);
    (void)conn->Close();
    ASSERT_TRUE(d->Close());
  }
}

// Packets handed over in buffers of their own are taken whole: each
// writer's buffer is replaced by an empty spare of the device's (after a
// few rounds ones the stack gave back, with room), a packet dropped beyond
// the queue's bound keeps its buffer with the writer, and the stream reads
// whole and in order.
TEST(StackDevice, HandedOverBuffersAreTakenWholeAndDroppedOnesStayWithTheWriter) {
  constexpr std::uint32_t kSeg = kHandSeg, kBatch = 40, kRounds = 6;
  HandConnection h;
  ASSERT_TRUE(h.conn);
  auto& [d, peer, conn] = h;
  std::vector<std::vector<std::uint8_t>> pkts(kBatch);
  std::uint32_t seq = kIsn + 1;
  std::size_t with_room = 0;
  for (std::uint32_t r = 0; r < kRounds; ++r) {
    std::vector<const std::uint8_t*> was;
    for (auto& p : pkts) {
      p = peer.Segment(seq, 0x10, {}, kSeg);
      seq += kSeg;
      was.push_back(p.data());
    }
    auto w = d->Write(std::span(pkts));
    ASSERT_TRUE(w);
    EXPECT_EQ(*w, kBatch);
    for (std::uint32_t i = 0; i < kBatch; ++i) {
      EXPECT_TRUE(pkts[i].empty());
      EXPECT_NE(pkts[i].data(), was[i]);
      if (r == kRounds - 1 && pkts[i].capacity() >= kSeg) with_room++;
    }
    EXPECT_EQ(ReadPattern(conn, kBatch * kSeg, std::size_t{r} * kBatch * kSeg), kBatch * kSeg);
  }
  EXPECT_GT(with_room, 0u);
  {
    // Beyond the bound, with the stack's thread held: exactly the dropped
    // ones keep their bytes.
    HeldStack held;
    std::vector<std::vector<std::uint8_t>> many(kMaxQueuedInbound + 100);
    for (auto& p : many) {
      p = peer.Segment(seq, 0x10, {}, 8);
      seq += 8;
    }
    auto w = d->Write(std::span(many));
    ASSERT_TRUE(w);
    EXPECT_EQ(d->InboundDropped(), 100u);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < many.size(); ++i) {
      if (!many[i].empty()) {
        kept++;
        EXPECT_GE(i, kMaxQueuedInbound);
      }
    }
    EXPECT_EQ(kept, 100u);
  }
  (void)conn->Close();
  ASSERT_TRUE(d->Close());
}

// A reader that waits with nothing to read ends at its read deadline,
// however the deadline was set (before the read, while it waits, moved to
// the past while it waits), or with the data that comes first.
TEST(StackDevice, AWaitingReaderEndsAtItsDeadlineOrWithTheDataFirst) {
  enum class Then { kNothing, kSetDeadline, kDeadlinePassed, kData };
  const struct {
    const char* name;
    std::optional<std::chrono::milliseconds> before;  // the deadline set before the read, from now
    Then then;                                        // while the read waits
    bool timeout;
  } rows[] = {
      {"a deadline set before the read", 150ms, Then::kNothing, true},
      {"a deadline set while it waits", std::nullopt, Then::kSetDeadline, true},
      {"a deadline moved to the past while it waits", 60s, Then::kDeadlinePassed, true},
      {"data before the deadline", 60s, Then::kData, false},
  };
  constexpr std::uint32_t kSeg = kHandSeg;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    HandConnection h;
    ASSERT_TRUE(h.conn);
    auto& [d, peer, conn] = h;
    if (row.before) (void)conn->SetReadDeadline(net::Clock::now() + *row.before);
    const auto start = net::Clock::now();
    auto reading = kt::Go(io_pool().at(1), [&]() -> Task<net::IoResult> {
      std::vector<std::uint8_t> buf(64 * 1024);
      co_return co_await conn->Read(buf);
    });
    EXPECT_TRUE(kt::StillPending(reading, 50ms));
    switch (row.then) {
      case Then::kNothing: break;
      case Then::kSetDeadline: (void)conn->SetReadDeadline(net::Clock::now() + 100ms); break;
      case Then::kDeadlinePassed: (void)conn->SetReadDeadline(net::Clock::now()); break;
      case Then::kData: peer.Write({peer.Segment(kIsn + 1, 0x10, {}, kSeg)}); break;
    }
    const auto r = kt::Await(reading);
    if (row.timeout) {
      EXPECT_EQ(r.n, 0u);
      EXPECT_TRUE(r.err.is(kTimeout)) << r.err.text();
      if (row.before && row.then == Then::kNothing) {
        EXPECT_GE(net::Clock::now() - start, *row.before);
      }
    } else {
      EXPECT_FALSE(r.err) << r.err.text();
      EXPECT_EQ(r.n, kSeg);
    }
    (void)conn->Close();
    ASSERT_TRUE(d->Close());
  }
}

// What waits queued for a reader, in pieces as the stack received them,
// reads whole and in order whatever the reader's buffer: a read may take
// several pieces, and one that ends inside a piece leaves the rest of it
// ahead of the pieces behind it.
TEST(StackDevice, QueuedPiecesReadInOrderWhateverTheReadersBuffer) {
  constexpr std::uint32_t kSeg = kHandSeg, kBatch = 10, kBatches = 4;
  constexpr std::size_t kTotal = std::size_t{kSeg} * kBatch * kBatches;
  for (const std::size_t size : {std::size_t{1}, std::size_t{1000}, std::size_t{kSeg} * kBatch * 3 / 2, kTotal + 1}) {
    SCOPED_TRACE("a buffer of " + std::to_string(size));
    HandConnection h;
    ASSERT_TRUE(h.conn);
    auto& [d, peer, conn] = h;
    // Batch by batch, with no read waiting: each is queued as it comes.
    for (std::uint32_t b = 0; b < kBatches; ++b) {
      std::vector<std::vector<std::uint8_t>> segs;
      for (std::uint32_t i = 0; i < kBatch; ++i)
        segs.push_back(peer.Segment(kIsn + 1 + (b * kBatch + i) * kSeg, 0x10, {}, kSeg));
      peer.Write(segs);
    }
    const auto got = kt::RunOn(io_pool().at(1), [&]() -> Task<std::vector<std::uint8_t>> {
      (void)conn->SetReadDeadline(net::Clock::now() + 30s);
      std::vector<std::uint8_t> all, buf(size);
      while (all.size() < kTotal) {
        const auto r = co_await conn->Read(buf);
        if (r.err) break;
        EXPECT_GT(r.n, 0u);
        all.insert(all.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n));
      }
      co_return all;
    });
    ASSERT_EQ(got.size(), kTotal);
    for (std::size_t i = 0; i < kTotal; ++i)
      ASSERT_EQ(got[i], static_cast<std::uint8_t>(kIsn + 1 + i)) << "byte " << i;
    (void)conn->Close();
    ASSERT_TRUE(d->Close());
  }
}

}  // namespace
}  // namespace drovane::stackdevice
