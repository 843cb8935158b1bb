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
//   netstack_bench [seconds per download]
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

#include "adapter/outbound/stackdevice/device.h"
#include "common/async/io_pool.h"
#include "log/log.h"
#include "testing/peer.h"

extern "C" {
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
}

namespace kt = kalvento::testing;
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

// Reads packets from fd on a thread of its own and hands each to `to`.
class Reader {
 public:
  Reader(int fd, std::function<void(std::span<const std::uint8_t>)> to) {
    t_ = std::thread([this, fd, to = std::move(to)] {
      std::vector<std::uint8_t> buf(65536);
      while (!stop_) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const auto n = ::read(fd, buf.data(), buf.size());
        if (n > 0) to({buf.data(), static_cast<std::size_t>(n)});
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
// wait `delay` first.
class Pump {
 public:
  Pump(int fd, std::shared_ptr<stackdevice::Device> d)
      : d_(std::move(d)), line_(fd), in_(fd, [this](std::span<const std::uint8_t> pkt) { (void)d_->Write({&pkt, 1}, 0); }) {
    reader_ = asio::co_spawn(io_pool().next(), readLoop(), asio::use_future);
  }
  ~Pump() {
    (void)d_->Close();
    reader_.wait();
  }
  void SetDelay(std::chrono::milliseconds d) { line_.SetDelay(d); }

 private:
  Task<void> readLoop() {
    std::vector<std::vector<std::uint8_t>> store(32, std::vector<std::uint8_t>(65536));
    std::vector<std::span<std::uint8_t>> bufs(store.begin(), store.end());
    std::vector<std::size_t> sizes(bufs.size());
    for (;;) {
      auto n = co_await d_->Read(bufs, sizes, 0);
      if (!n) co_return;
      for (std::size_t i = 0; i < *n; ++i) line_.Send({bufs[i].data(), sizes[i]});
    }
  }
  std::shared_ptr<stackdevice::Device> d_;
  DelayLine line_;
  Reader in_;
  std::future<void> reader_;
};

// Two TUNs joined by this process, for kernel TCP over the device's kind of
// path, with the same added delay (a → b).
class Link {
 public:
  Link(int a, int b)
      : toB_(b), toA_(a), fromA_(a, [this](std::span<const std::uint8_t> p) { toB_.Send(p); }),
        fromB_(b, [this](std::span<const std::uint8_t> p) { toA_.Send(p); }) {}
  void SetDelay(std::chrono::milliseconds d) { toB_.SetDelay(d); }

 private:
  DelayLine toB_, toA_;
  Reader fromA_, fromB_;
};

int makeTun(const std::string& name) {
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name.c_str());
  if (fd < 0 || ::ioctl(fd, TUNSETIFF, &ifr) < 0) return -1;
  return fd;
}

// `flows` GETs of the big file through the device for `secs`: bits/s.
// Waits on the calling thread, which is none of the io threads.
double deviceDownload(std::shared_ptr<stackdevice::Device> d, int flows, int secs) {
  std::atomic<std::uint64_t> total{0};
  const auto end = Clock::now() + std::chrono::seconds(secs);
  std::vector<std::future<void>> all;
  for (int i = 0; i < flows; ++i)
    all.push_back(asio::co_spawn(
        io_pool().next(),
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

int runBench(int secs) {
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
  std::snprintf(tmpl, sizeof tmpl, "/tmp/knb-%d-XXXXXX", ::getpid());
  if (!::mkdtemp(tmpl)) return 2;
  const std::string dir = tmpl;
  fs::create_directories(dir + "/www");
  fs::permissions(dir, fs::perms(0755));
  // A sparse file: nginx sends zeros without touching the disk.
  fs::resize_file((std::ofstream(dir + "/www/big"), dir + "/www/big"), 64ull << 30);
  std::ofstream(dir + "/nginx.conf") << "worker_processes 4; daemon off; pid " << dir << "/nginx.pid; error_log "
                                     << dir << "/error.log;\nevents { worker_connections 4096; }\nhttp { access_log off; "
                                     << "client_header_timeout 300s; keepalive_timeout 300s; sendfile on; "
                                     << "server { listen 10.8.0.1:8080 backlog=4096; root " << dir << "/www; } }\n";
  auto nginx = kt::Peer::Start(server->Exec({"nginx", "-c", dir + "/nginx.conf"}), &why);
  if (!nginx || !kt::WaitPort(nginx->pid(), kt::Proto::TCP, 8080)) {
    std::fprintf(stderr, "nginx: %s\n", why.c_str());
    return 2;
  }
  auto device = stackdevice::Device::Create({netip::Prefix::Parse("10.8.9.2/32").value()}, 1500);
  if (!device || !(*device)->Start()) return 2;
  auto d = *device;
  int rc = 0;
  {
    Pump pump(fd, d);
    // "kernel" is curl over the veth (netem's delay when it has one);
    // "pumped" is curl through two TUNs this process joins, each packet a
    // read and a write here as the device's are: the same path but lwIP.
    std::printf("%-22s %12s %12s %12s %8s %8s\n", "", "kernel", "pumped", "device", "/kernel", "/pumped");
    const bool netem = kt::Run(client->Exec({"tc", "qdisc", "replace", "dev", "v0", "root", "netem", "delay", "0ms"})).ok();
    (void)kt::Run(client->Exec({"tc", "qdisc", "del", "dev", "v0", "root"}));
    Link link(kfd, sfd);
    if (!netem) std::printf("(no netem: with delay, kernel TCP only through the pumped TUNs)\n");
    auto row = [&](const std::string& name, int flows, int delay_ms) {
      const auto t0 = Clock::now();
      pump.SetDelay(std::chrono::milliseconds(delay_ms));
      link.SetDelay(std::chrono::milliseconds(delay_ms));
      const int s = delay_ms >= 100 ? 3 * secs : secs;  // long paths ramp up slowly
      // Without netem the veth cannot add delay: only the pumped path has it.
      double k = -1;
      if (delay_ms == 0 || netem) {
        if (delay_ms > 0)
          run(client->Exec({"tc", "qdisc", "replace", "dev", "v0", "root", "netem", "delay",
                            std::to_string(delay_ms) + "ms", "limit", "1000000"}));
        k = kernelDownload(*client, flows, s);
        if (delay_ms > 0) (void)kt::Run(client->Exec({"tc", "qdisc", "del", "dev", "v0", "root"}));
      }
      const double p = kernelDownload(*delayed, flows, s);
      const double v = deviceDownload(d, flows, s);
      std::fprintf(stderr, "%s: kernel %.4g, pumped %.4g, device %.4g bits/s (%.1f s)\n", name.c_str(), k, p, v,
                   std::chrono::duration<double>(Clock::now() - t0).count());
      std::printf("%-22s %12.4g %12.4g %12.4g %8.3f %8.3f\n", name.c_str(), k, p, v, k > 0 ? v / k : 0.0,
                  p > 0 ? v / p : 0.0);
      std::fflush(stdout);
    };
    row("1 flow", 1, 0);
    row("1 flow, 20 ms", 1, 20);
    row("1 flow, 100 ms", 1, 100);
    row("8 flows", 8, 0);
    row("64 flows", 64, 0);
    pump.SetDelay(0ms);

    // Idle connections: the heap they hold, less lwIP's pcb each. The
    // downloads' connections are still closing (their buffers going as
    // lwIP drains them), so a first batch is opened and the heap left to
    // settle before the one counted.
    constexpr int kWarm = 100, kIdle = 1000;
    std::vector<net::ConnPtr> conns;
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
    std::printf("idle connections %zu: heap %.0f bytes each, lwIP pcb %zu, beyond the pcb %.0f bytes (target <= 8192)\n",
                counted, per, sizeof(struct tcp_pcb), per - static_cast<double>(sizeof(struct tcp_pcb)));
    if (conns.size() != kWarm + kIdle) rc = 1;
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
  const int secs = argc > 1 ? std::atoi(argv[1]) : 4;
  PrepareProcess();
  const int rc = runBench(secs);
  StopPools();
  return rc;
}
