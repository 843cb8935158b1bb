// Single-flow and multi-flow downloads from nginx in a server namespace:
// through the stack device, whose packets this process pumps into a TUN in
// that namespace, against kernel TCP (curl) from a client namespace over a
// veth into it, and against kernel TCP through two TUNs this process joins
// (each packet read and written here, as the device's are). Delay is added
// one way: by the pump on the device's packets towards the kernel, by the
// join on the pumped kernel path, by netem on the veth where the kernel has
// it. Then the heap each idle connection of the device holds beyond lwIP's
// pcb.
//
// The TUNs offload as a network card does: the kernel hands over TCP
// segments of up to 64 KiB, which the pump hands the device whole, as the
// veth carries them whole between the kernel's own stacks.
// nginx runs on cores of its own, this process and curl on the others;
// every row is measured in alternating rounds, each with the load, and
// ends with the medians.
//
//   netstack_bench [seconds per download] [rounds]
//   netstack_bench profile [seconds] [flows]   (the device alone, 1 flow)
//
//   client ns 10.8.1.2 --veth-- 10.8.1.1 server ns 10.8.0.1 (lo), TUN 10.8.9.1
//   stack device 10.8.9.2 -- pump (this process) -- TUN

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <malloc.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "../cores.h"
#include "adapter/outbound/stackdevice/device.h"
#include "common/async/io_pool.h"
#include "listener/tun/packet.h"
#include "log/log.h"
#include "testing/peer.h"

extern "C" {
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
}

namespace kt = kalvento::testing;
namespace kb = kalvento::bench;
namespace tp = drovane::tun;
namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace drovane;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

bool run(const std::vector<std::string>& argv) {
  auto r = kt::Run(argv);
  if (!r.ok()) std::fprintf(stderr, "%s: %s\n", argv.front().c_str(), r.output.c_str());
  return r.ok();
}

// Writes packets into fd once each has waited its delay.
class DelayLine {
 public:
  explicit DelayLine(int fd) : fd_(fd) {
    out_ = std::thread([this] {
      std::unique_lock lk(mu_);
      while (!stop_) {
        if (q_.empty()) {
          cv_.wait_for(lk, 100ms);
          continue;
        }
        if (Clock::now() < q_.front().first) {
          cv_.wait_until(lk, q_.front().first);
          continue;
        }
        auto pkt = std::move(q_.front().second);
        q_.pop_front();
        lk.unlock();
        (void)!::write(fd_, pkt.data(), pkt.size());
        lk.lock();
      }
    });
  }
  ~DelayLine() {
    stop_ = true;
    cv_.notify_all();
    out_.join();
  }
  void SetDelay(std::chrono::milliseconds d) { delay_ = d; }
  // Straight through without delay, else queued.
  void Send(std::span<const std::uint8_t> pkt) {
    const auto delay = delay_.load();
    if (delay == 0ms) {
      (void)!::write(fd_, pkt.data(), pkt.size());
      return;
    }
    std::lock_guard lk(mu_);
    q_.emplace_back(Clock::now() + delay, std::vector<std::uint8_t>(pkt.begin(), pkt.end()));
    cv_.notify_one();
  }

 private:
  int fd_;
  std::atomic<bool> stop_{false};
  std::atomic<std::chrono::milliseconds> delay_{0ms};
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<Clock::time_point, std::vector<std::uint8_t>>> q_;
  std::thread out_;
};

// Reads what fd gives (virtio-net header first) on a thread of its own and
// hands each to `to`: the buffer it was read into and its length. `to` may
// swap in another buffer; the next read makes it as large as the largest.
class Reader {
 public:
  static constexpr std::size_t kFull = tp::kVnetHdr + 65536;
  Reader(int fd, std::function<void(std::vector<std::uint8_t>&, std::size_t)> to) {
    t_ = std::thread([this, fd, to = std::move(to)] {
      std::vector<std::uint8_t> buf(kFull);
      while (!stop_) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        // Then reads until none is waiting (the descriptor does not block).
        for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) {
          if (n <= static_cast<ssize_t>(tp::kVnetHdr)) continue;
          to(buf, static_cast<std::size_t>(n));
          if (buf.size() < kFull) buf.resize(kFull);
        }
      }
    });
  }
  ~Reader() {
    stop_ = true;
    t_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread t_;
};

// Moves packets between the TUN and the device; those towards the kernel
// wait `delay` first. The device's packets are read on an io thread other
// than the stack's, as a packet engine's workers read them. Like the
// engine's socket readers, it reads the TUN only while the device has room.
class Pump {
 public:
  Pump(int fd, std::shared_ptr<stackdevice::Device> d)
      : d_(std::move(d)), line_(fd), in_(fd, [this](std::vector<std::uint8_t>& buf, std::size_t len) {
          // One read filling at least half of the buffer is handed over
          // whole, as the kernel offloaded it; a smaller one is copied into
          // a buffer of its own size (as a packet engine hands over what it
          // decrypted), so that a few bytes do not take a large buffer. The
          // device gives spare buffers back: the next read goes into one
          // when it is large enough.
          ++to_device_;
          if (2 * len >= Reader::kFull) {
            buf.resize(len);
            std::swap(pkt_[0], buf);
            (void)d_->WriteOffloaded(pkt_);
            if (pkt_[0].capacity() >= Reader::kFull) std::swap(buf, pkt_[0]);
          } else {
            pkt_[0].assign(buf.data(), buf.data() + len);
            (void)d_->WriteOffloaded(pkt_);
          }
          if (!d_->HasRoom()) (void)asio::co_spawn(io_pool().at(1), d_->WaitRoom(), asio::use_future).get();
        }) {
    reader_ = asio::co_spawn(io_pool().at(1), readLoop(), asio::use_future);
  }
  ~Pump() {
    (void)d_->Close();
    reader_.wait();
  }
  void SetDelay(std::chrono::milliseconds d) { line_.SetDelay(d); }
  // TUN reads handed to the device and packets read from it so far.
  std::uint64_t ToDevice() const { return to_device_.load(); }
  std::uint64_t FromDevice() const { return from_device_.load(); }

 private:
  Task<void> readLoop() {
    // Each packet after a virtio-net header of zeros: no offload asked.
    std::vector<std::vector<std::uint8_t>> store(32, std::vector<std::uint8_t>(tp::kVnetHdr + 65536));
    std::vector<std::span<std::uint8_t>> bufs(store.begin(), store.end());
    std::vector<std::size_t> sizes(bufs.size());
    for (;;) {
      auto n = co_await d_->Read(bufs, sizes, tp::kVnetHdr);
      if (!n) co_return;
      from_device_ += *n;
      for (std::size_t i = 0; i < *n; ++i) line_.Send({bufs[i].data(), tp::kVnetHdr + sizes[i]});
    }
  }
  std::shared_ptr<stackdevice::Device> d_;
  std::atomic<std::uint64_t> to_device_{0}, from_device_{0};
  DelayLine line_;
  std::vector<std::vector<std::uint8_t>> pkt_ = std::vector<std::vector<std::uint8_t>>(1);
  Reader in_;
  std::future<void> reader_;
};

// Two TUNs joined by this process, for kernel TCP over the device's kind of
// path, with the same added delay (a → b).
class Link {
 public:
  Link(int a, int b)
      : toB_(b), toA_(a), fromA_(a, [this](std::vector<std::uint8_t>& p, std::size_t n) { toB_.Send({p.data(), n}); }),
        fromB_(b, [this](std::vector<std::uint8_t>& p, std::size_t n) { toA_.Send({p.data(), n}); }) {}
  void SetDelay(std::chrono::milliseconds d) { toB_.SetDelay(d); }

 private:
  DelayLine toB_, toA_;
  Reader fromA_, fromB_;
};

// A TUN with virtio-net headers and the offloads of a network card.
int makeTun(const std::string& name) {
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name.c_str());
  int hdr = static_cast<int>(tp::kVnetHdr);
  if (fd < 0 || ::ioctl(fd, TUNSETIFF, &ifr) < 0 || ::ioctl(fd, TUNSETVNETHDRSZ, &hdr) < 0 ||
      ::ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6) < 0)
    return -1;
  return fd;
}

// `flows` GETs of the big file through the device for `secs`: bits/s.
// Waits on the calling thread, which is none of the io threads.
double deviceDownload(std::shared_ptr<stackdevice::Device> d, int flows, int secs) {
  std::atomic<std::uint64_t> total{0};
  const auto end = Clock::now() + std::chrono::seconds(secs);
  std::vector<std::future<void>> all;
  // Readers on io threads other than the stack's and the pump's, so that
  // where a single flow lands does not change from run to run.
  const std::size_t spare = io_pool().size() > 2 ? io_pool().size() - 2 : 1;
  for (int i = 0; i < flows; ++i)
    all.push_back(asio::co_spawn(
        io_pool().at(io_pool().size() > 2 ? 2 + static_cast<std::size_t>(i) % spare : 1),
        [&, d]() -> Task<void> {
          auto c = co_await d->DialContext(Context::WithDeadline(Context::Background(), end), "tcp",
                                           netip::AddrPort::Parse("10.8.0.1:8080").value());
          if (!c) {
            std::fprintf(stderr, "dial: %s\n", c.error().text().c_str());
            co_return;
          }
          const std::string req = "GET /big HTTP/1.0\r\nHost: 10.8.0.1\r\n\r\n";
          (void)co_await (*c)->Write({reinterpret_cast<const std::uint8_t*>(req.data()), req.size()});
          std::vector<std::uint8_t> buf(256 * 1024);
          (void)(*c)->SetReadDeadline(end);
          while (Clock::now() < end) {
            auto r = co_await (*c)->Read(buf);
            total += r.n;
            if (r.err) break;
          }
          (void)(*c)->Close();
        },
        asio::use_future));
  const auto start = Clock::now();
  for (auto& f : all) f.wait();
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(total.load()) * 8 / s;
}

// The same with curl in a client namespace.
double kernelDownload(const kt::NetNs& client, int flows, int secs) {
  const std::string one = "curl -s -o /dev/null -m " + std::to_string(secs) +
                          " -w '%{size_download}\\n' http://10.8.0.1:8080/big";
  std::string sh;
  for (int i = 0; i < flows; ++i) sh += one + " & ";
  sh += "wait";
  const auto start = Clock::now();
  auto r = kt::Run(client.Exec({"sh", "-c", sh}));
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  double bytes = 0;
  std::size_t at = 0;
  while (at < r.output.size()) {
    const auto nl = r.output.find('\n', at);
    bytes += std::atof(r.output.substr(at, nl - at).c_str());
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return bytes * 8 / s;
}

std::size_t heapInUse() {
  malloc_trim(0);
  const auto m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// rounds 0: the device's single flow once, for a profiler.
int runBench(int secs, int rounds, int profile_flows, const kb::ServerCores& cores) {
  if (auto why = kt::NetNsUnavailable(); !why.empty()) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 2;
  }
  log::SetLevel(log::LogLevel::Silent);
  const auto tag = std::to_string(::getpid());
  std::string why;
  auto server = kt::NetNs::Create("nbs" + tag, &why), client = kt::NetNs::Create("nbc" + tag, &why),
       delayed = kt::NetNs::Create("nbd" + tag, &why);
  if (!server || !client || !delayed) {
    std::fprintf(stderr, "namespaces: %s\n", why.c_str());
    return 2;
  }
  const std::string dev = "nb" + tag, kd = "nbk" + tag, ks = "nbl" + tag;
  const int fd = makeTun(dev), kfd = makeTun(kd), sfd = makeTun(ks);
  if (fd < 0 || kfd < 0 || sfd < 0) return 2;
  bool ok = run({"ip", "link", "set", dev, "netns", server->name()}) &&
            run({"ip", "link", "set", ks, "netns", server->name()}) &&
            run({"ip", "link", "set", kd, "netns", delayed->name()}) &&
            run({"ip", "link", "add", "v0", "netns", client->name(), "type", "veth", "peer", "v1", "netns",
                 server->name()}) &&
            server->Ip({"link", "set", "lo", "up"}).ok() && server->Ip({"addr", "add", "10.8.0.1/32", "dev", "lo"}).ok() &&
            server->Ip({"addr", "add", "10.8.9.1/24", "dev", dev}).ok() && server->Ip({"link", "set", dev, "up"}).ok() &&
            server->Ip({"addr", "add", "10.8.1.1/24", "dev", "v1"}).ok() && server->Ip({"link", "set", "v1", "up"}).ok() &&
            server->Ip({"addr", "add", "10.8.2.1/24", "dev", ks}).ok() && server->Ip({"link", "set", ks, "up"}).ok() &&
            client->Ip({"link", "set", "lo", "up"}).ok() && client->Ip({"addr", "add", "10.8.1.2/24", "dev", "v0"}).ok() &&
            client->Ip({"link", "set", "v0", "mtu", "1500", "up"}).ok() &&
            client->Ip({"route", "add", "10.8.0.0/24", "via", "10.8.1.1"}).ok() &&
            delayed->Ip({"link", "set", "lo", "up"}).ok() && delayed->Ip({"addr", "add", "10.8.2.2/24", "dev", kd}).ok() &&
            delayed->Ip({"link", "set", kd, "mtu", "1500", "up"}).ok() &&
            delayed->Ip({"route", "add", "10.8.0.0/24", "dev", kd}).ok();
  if (!ok) return 2;
  char tmpl[64];
  // On tmpfs: a hole reads as the shared zero page, so nginx's share does
  // not depend on what the page cache holds.
  std::snprintf(tmpl, sizeof tmpl, "/dev/shm/knb-%d-XXXXXX", ::getpid());
  if (!::mkdtemp(tmpl)) return 2;
  const std::string dir = tmpl;
  fs::create_directories(dir + "/www");
  fs::permissions(dir, fs::perms(0755));
  // A sparse file: nginx sends zeros without touching memory or disk.
  fs::resize_file((std::ofstream(dir + "/www/big"), dir + "/www/big"), 64ull << 30);
  std::ofstream(dir + "/nginx.conf") << "worker_processes " << cores.count() << "; daemon off; pid " << dir << "/nginx.pid; error_log "
                                     << dir << "/error.log;\nevents { worker_connections 4096; }\nhttp { access_log off; "
                                     << "client_header_timeout 300s; keepalive_timeout 300s; sendfile on; "
                                     << "server { listen 10.8.0.1:8080 backlog=4096; root " << dir << "/www; } }\n";
  auto nginx = kt::Peer::Start(cores.Pin(server->Exec({"nginx", "-c", dir + "/nginx.conf"}), 0, cores.count()), &why);
  if (!nginx || !kt::WaitPort(nginx->pid(), kt::Proto::TCP, 8080)) {
    std::fprintf(stderr, "nginx: %s\n", why.c_str());
    return 2;
  }
  // As WireGuard makes it: its packets come authenticated, so their sums
  // are not checked (an offloaded segment's have not been made at all).
  auto device =
      stackdevice::Device::Create({netip::Prefix::Parse("10.8.9.2/32").value()}, 1500, stackdevice::Checksums::kTrust);
  if (!device || !(*device)->Start()) return 2;
  auto d = *device;
  int rc = 0;
  {
    Pump pump(fd, d);
    if (rounds == 0) {
      // With this process's CPU per byte: less swayed by the machine's load
      // than the rate.
      const double cpu0 = kb::cpuOfSelf();
      const auto in0 = pump.ToDevice(), out0 = pump.FromDevice(), inline0 = d->InlineBatches();
      const double v = deviceDownload(d, profile_flows, secs);
      const double gb = v * secs / 8 / 1e9, cpu = kb::cpuOfSelf() - cpu0;
      const double in = static_cast<double>(pump.ToDevice() - in0), out = static_cast<double>(pump.FromDevice() - out0);
      std::printf("device, %d flow%s: %.4g bits/s (load %s), this process %.2f CPU-s a GB, packets dropped in %llu, "
                  "refused %llu, out %llu; %.0f TUN reads a second in, %.3f packets out for each, %.0f batches a "
                  "second taken on the pump's thread\n",
                  profile_flows, profile_flows == 1 ? "" : "s", v, kb::loadAverage().c_str(), gb > 0 ? cpu / gb : 0.0,
                  static_cast<unsigned long long>(d->InboundDropped()),
                  static_cast<unsigned long long>(d->InboundRefused()),
                  static_cast<unsigned long long>(d->OutboundDropped()), in / secs, in > 0 ? out / in : 0.0,
                  static_cast<double>(d->InlineBatches() - inline0) / secs);
      secs = 0;
    }
    std::printf("nginx on cores %s; this process and curl on the others\n",
                cores.pinned() ? cores.Set().c_str() : "(not pinned)");
    // "kernel" is curl over the veth (netem's delay when it has one);
    // "pumped" is curl through two TUNs this process joins, each packet a
    // read and a write here as the device's are: the same path but lwIP.
    const bool netem = kt::Run(client->Exec({"tc", "qdisc", "replace", "dev", "v0", "root", "netem", "delay", "0ms"})).ok();
    (void)kt::Run(client->Exec({"tc", "qdisc", "del", "dev", "v0", "root"}));
    Link link(kfd, sfd);
    if (!netem) std::printf("(no netem: with delay, kernel TCP only through the pumped TUNs)\n");
    struct Row {
      Row(std::string n, int f, int d) : name(std::move(n)), flows(f), delay_ms(d) {}
      std::string name;
      int flows, delay_ms;
      std::vector<double> k, p, v, vk, vp;
      std::vector<std::string> load;
      std::uint64_t dropped = 0;
    };
    std::vector<Row> rows = {{"1 flow", 1, 0}, {"1 flow, 20 ms", 1, 20}, {"1 flow, 100 ms", 1, 100},
                             {"8 flows", 8, 0}, {"64 flows", 64, 0}};
    if (secs > 0)
      std::printf("%-6s %-16s %11s %11s %11s %8s %8s %8s  %s\n", "round", "", "kernel", "pumped", "device", "/kernel",
                  "/pumped", "dropped", "load");
    // Rounds alternate which path goes first.
    for (int r = 0; secs > 0 && r < rounds; ++r)
      for (auto& row : rows) {
        pump.SetDelay(std::chrono::milliseconds(row.delay_ms));
        link.SetDelay(std::chrono::milliseconds(row.delay_ms));
        const int s = row.delay_ms >= 100 ? 2 * secs : secs;  // long paths ramp up slowly
        const std::string load = kb::loadAverage();
        double k = -1, p = 0, v = 0;
        auto kernel = [&] {
          // Without netem the veth cannot add delay: only the pumped path has it.
          if (row.delay_ms > 0 && !netem) return;
          if (row.delay_ms > 0)
            run(client->Exec({"tc", "qdisc", "replace", "dev", "v0", "root", "netem", "delay",
                              std::to_string(row.delay_ms) + "ms", "limit", "1000000"}));
          k = kernelDownload(*client, row.flows, s);
          if (row.delay_ms > 0) (void)kt::Run(client->Exec({"tc", "qdisc", "del", "dev", "v0", "root"}));
        };
        // The last row's connections go first (with many they hold the
        // stack's thread a while after their readers stop).
        std::uint64_t dropped = 0;
        auto device = [&] {
          for (int i = 0; i < 100 && d->TcpConnections() > 0; ++i) std::this_thread::sleep_for(100ms);
          std::this_thread::sleep_for(300ms);
          const auto before = d->InboundDropped() + d->InboundRefused();
          const double bits = deviceDownload(d, row.flows, s);
          dropped = d->InboundDropped() + d->InboundRefused() - before;
          return bits;
        };
        if (r % 2 == 0) {
          kernel();
          p = kernelDownload(*delayed, row.flows, s);
          v = device();
        } else {
          v = device();
          p = kernelDownload(*delayed, row.flows, s);
          kernel();
        }
        if (k > 0) row.k.push_back(k), row.vk.push_back(v / k);
        row.p.push_back(p);
        row.v.push_back(v);
        if (p > 0) row.vp.push_back(v / p);
        row.load.push_back(load);
        row.dropped += dropped;
        std::printf("%-6d %-16s %11.4g %11.4g %11.4g %8.3f %8.3f %8llu  %s\n", r + 1, row.name.c_str(), k, p, v,
                    k > 0 ? v / k : 0.0, p > 0 ? v / p : 0.0, static_cast<unsigned long long>(dropped), load.c_str());
        std::fflush(stdout);
      }
    if (secs > 0) {
      std::printf("\nmedians of %d rounds (bits/s; the ratios are the medians of each round's)\n", rounds);
      std::printf("%-23s %11s %11s %11s %8s %8s %8s  %s\n", "", "kernel", "pumped", "device", "/kernel", "/pumped",
                  "dropped", "load (1 min) lowest-highest");
      for (auto& row : rows) {
        double lo = 1e9, hi = 0;
        for (const auto& l : row.load) lo = std::min(lo, std::atof(l.c_str())), hi = std::max(hi, std::atof(l.c_str()));
        std::printf("%-23s %11.4g %11.4g %11.4g %8.3f %8.3f %8llu  %.2f-%.2f\n", row.name.c_str(),
                    row.k.empty() ? -1.0 : median(row.k), median(row.p), median(row.v), median(row.vk), median(row.vp),
                    static_cast<unsigned long long>(row.dropped), lo, hi);
      }
    }
    pump.SetDelay(0ms);

    // Idle connections: the heap they hold, less lwIP's pcb each. The
    // downloads' connections are still closing (their buffers going as
    // lwIP drains them), so a first batch is opened and the heap left to
    // settle before the one counted.
    const int kWarm = rounds == 0 ? 0 : 100;
    int kIdle = 1000;
    std::vector<net::ConnPtr> conns;
    if (rounds == 0) kIdle = 0;
    auto dial = [&](int n) {
      asio::co_spawn(
          io_pool().next(),
          [&, n]() -> Task<void> {
            for (int i = 0; i < n; ++i) {
              auto c = co_await d->DialContext(Context::WithTimeout(Context::Background(), 10s), "tcp",
                                               netip::AddrPort::Parse("10.8.0.1:8080").value());
              if (c) conns.push_back(std::move(*c));
            }
          },
          asio::use_future)
          .get();
    };
    dial(kWarm);
    std::size_t before = heapInUse();
    for (int i = 0; i < 40; ++i) {
      std::this_thread::sleep_for(500ms);
      const std::size_t now = heapInUse();
      const bool still = now + 4096 >= before && now <= before + 4096;
      before = now;
      if (still) break;
    }
    const std::size_t warm = conns.size();
    dial(kIdle);
    std::this_thread::sleep_for(500ms);
    const std::size_t after = heapInUse();
    const std::size_t counted = conns.size() - warm;
    const double per = counted == 0 ? 0 : (static_cast<double>(after) - static_cast<double>(before)) / counted;
    if (kIdle > 0)
      std::printf("idle connections %zu: heap %.0f bytes each, lwIP pcb %zu, beyond the pcb %.0f bytes (target <= 8192)\n",
                counted, per, sizeof(struct tcp_pcb), per - static_cast<double>(sizeof(struct tcp_pcb)));
    if (conns.size() != static_cast<std::size_t>(kWarm + kIdle)) rc = 1;
    for (auto& c : conns) (void)c->Close();
    conns.clear();
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  ::close(fd);
  ::close(kfd);
  ::close(sfd);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  const bool profile = argc > 1 && std::string(argv[1]) == "profile";
  const int secs = argc > 1 + profile ? std::atoi(argv[1 + profile]) : 4;
  const int rounds = profile ? 0 : argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  // Before any thread starts: nginx's cores apart from this process's.
  const auto cores = kb::KeepCoresApart(4);
  PrepareProcess();
  const int rc = runBench(secs, rounds, profile && argc > 3 ? std::max(1, std::atoi(argv[3])) : 1, cores);
  StopPools();
  return rc;
}
