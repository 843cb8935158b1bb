// Congestion controllers: ns per OnCongestionEventEx with 64-packet ACK
// ranges, sampler memory after 10 M packets, and goodput and RTT inflation
// over a 20 Mbit/s tbf link with 20/50/200 ms and 0/1/5 % loss, beside
// ngtcp2's cubic and bbr2 (gtlsserver --cc); Brutal at 50 Mbit/s over a
// 100 Mbit/s link with 5 % loss. RTT inflation twice: by the sender's
// smoothed RTT (ours only), and by the delay the bottleneck's queue adds
// (every sender, read from the kernel).

#include <linux/gen_stats.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <thread>
#include <atomic>

#include "stats.h"
#include "testing/congestion_link.h"
#include "testing/congestion_trace.h"
#include "testing/peer.h"
#include "transport/hysteria/congestion/brutal.h"
#include "transport/tuic/common/congestion.h"
#include "transport/tuic/congestion/bbr_sender.h"
#include "transport/tuic/congestion_v2/bbr_sender.h"

namespace {

namespace quic = platform::quic;
namespace fs = std::filesystem;
using namespace kalvento::testing;
using drovane::transport::tuic::common::NewCongestionController;

constexpr int kEventRounds = 200'000;

// NAME or NAME:PROFILE (BBR v2's profiles; "standard" when none is named).
std::unique_ptr<quic::CongestionControlEx> Controller(const std::string& named) {
  const auto colon = named.find(':');
  const std::string profile = colon == std::string::npos ? "standard" : named.substr(colon + 1);
  return NewCongestionController(named.substr(0, colon), 0, profile, 1280);
}

std::unique_ptr<quic::CongestionControlEx> Make(const std::string& name) {
  if (name == "brutal") return drovane::transport::hysteria::congestion::NewBrutalSender(12'500'000);
  return Controller(name);
}

struct EventCost {
  double event = 0;  // ns per OnCongestionEventEx
  double sent = 0;   // ns per OnPacketSent, with the CanSend and HasPacingBudget the connection asks before it
};

// Steady state: 64 packets sent, then one frame acknowledging all 64. The
// median of the events' times, less the clock's own cost: a loaded
// machine's preemption hits few events and leaves the median alone.
EventCost Costs(const std::string& name) {
  auto cc = Make(name);
  quic::RttStats rtt;
  rtt.UpdateRTT(20'000'000, 0);
  cc->SetRTTStatsProvider(&rtt);
  std::vector<quic::AckedPacketInfo> acked(64);
  quic::MonoTime now = 1'000'000'000;
  quic::PacketNumber pn = 0;
  std::vector<double> spent, clock, sends;
  spent.reserve(kEventRounds);
  clock.reserve(kEventRounds);
  sends.reserve(kEventRounds);
  for (int r = 0; r < kEventRounds; ++r) {
    const quic::PacketNumber first = pn;
    const auto s0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 64; ++i) {
      // The calls are virtual: kept without their answers being used.
      (void)cc->CanSend(i * 1200);
      (void)cc->HasPacingBudget(now);
      cc->OnPacketSent(now, 64 * 1200, pn++, 1200, true);
      now += 15'000;
    }
    sends.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - s0).count() / 64);
    for (int i = 0; i < 64; ++i) acked[static_cast<std::size_t>(i)] = {first + i, 1200, 0};
    now += 20'000'000 / 64;
    const auto t0 = std::chrono::steady_clock::now();
    cc->OnCongestionEventEx(64 * 1200, now, acked, {});
    const auto t1 = std::chrono::steady_clock::now();
    const auto t2 = std::chrono::steady_clock::now();
    spent.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
    clock.push_back(std::chrono::duration<double, std::nano>(t2 - t1).count());
  }
  return {std::max(kalvento::bench::median(spent) - kalvento::bench::median(clock), 0.0),
          kalvento::bench::median(sends)};
}

// 10 M packets, one in 50 never reported (neither acked nor lost), the rest
// acked two at a time: the records kept at the end and the resident growth.
void SamplerMemory() {
  for (const std::string name : {"bbr", "bbr_quorn_v1"}) {
    auto cc = Make(name);
    quic::RttStats rtt;
    rtt.UpdateRTT(20'000'000, 0);
    cc->SetRTTStatsProvider(&rtt);
    const long before = kalvento::bench::residentKiB();
    quic::MonoTime now = 1'000'000'000;
    std::size_t most = 0;
    for (quic::PacketNumber pn = 0; pn < 10'000'000; pn += 2) {
      cc->OnPacketSent(now, 2400, pn, 1200, true);
      cc->OnPacketSent(now, 2400, pn + 1, 1200, true);
      now += 100'000;
      std::vector<quic::AckedPacketInfo> a;
      if (pn % 50 != 0) a.push_back({pn, 1200, 0});
      a.push_back({pn + 1, 1200, 0});
      cc->OnCongestionEventEx(2400, now, a, {});
      if (pn % 1'000'000 == 0) {
        std::size_t slots = 0;
        if (auto* v2 = dynamic_cast<drovane::transport::tuic::congestion_v2::bbrSender*>(cc.get())) slots = v2->sampler.RecordSlots();
        if (auto* v1 = dynamic_cast<drovane::transport::tuic::congestion::bbrSender*>(cc.get())) slots = v1->sampler.connectionStats.Slots();
        most = std::max(most, slots);
      }
    }
    std::printf("sampler %-13s after 10 M packets: at most %zu record slots, resident +%ld KiB\n", name.c_str(), most,
                kalvento::bench::residentKiB() - before);
  }
}

struct Cell {
  double goodput = 0;    // share of the bottleneck
  double inflation = 0;  // mean smoothed RTT over the base RTT; 0: unknown
  bool ok = false;       // complete; otherwise the goodput is that of the time limit
  std::uint64_t lost = 0;  // packets the sender declared lost
  double queued = 0;       // 1 + the bottleneck queue's mean delay over the base RTT; 0: unknown
};

double QueueInflation(double queue_ms, int rtt_ms) { return queue_ms < 0 ? 0 : 1 + queue_ms / rtt_ms; }

// The bottleneck's own queue, read from the kernel every 2 ms while a
// transfer runs: the delay it adds, for any sender (ngtcp2's too), beside
// the sender's own smoothed RTT.
class QueueSampler {
 public:
  // In the namespace whose tbf holds the downloads' queue; bytes_per_second: its rate.
  QueueSampler(const NetNs& ns, double bytes_per_second) : rate_(bytes_per_second) {
    RunInNs(ns, [&] { fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE); });
    if (fd_ < 0) return;
    thread_ = std::thread([this] {
      while (!stop_) {
        if (const std::int64_t b = Backlog(); b >= 0) {
          sum_ += b;
          ++n_;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  ~QueueSampler() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  // The mean delay the queue added, in ms; negative when it could not be read.
  double MeanDelayMs() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return n_ ? static_cast<double>(sum_) / static_cast<double>(n_) / rate_ * 1e3 : -1;
  }

 private:
  // The bytes the tbf queue holds now, -1 when none is found.
  std::int64_t Backlog() {
    struct {
      nlmsghdr h;
      tcmsg t;
    } req{};
    req.h.nlmsg_len = sizeof req;
    req.h.nlmsg_type = RTM_GETQDISC;
    req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.h.nlmsg_seq = ++seq_;
    req.t.tcm_family = AF_UNSPEC;
    if (::send(fd_, &req, sizeof req, 0) < 0) return -1;
    std::int64_t found = -1;
    alignas(nlmsghdr) char buf[16384];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return found;
      int len = static_cast<int>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
        if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) return found;
        if (h->nlmsg_type != RTM_NEWQDISC) continue;
        int alen = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(tcmsg)));
        bool tbf = false;
        std::int64_t backlog = -1;
        for (auto* a = reinterpret_cast<rtattr*>(static_cast<char*>(NLMSG_DATA(h)) + NLMSG_ALIGN(sizeof(tcmsg)));
             RTA_OK(a, alen); a = RTA_NEXT(a, alen)) {
          if (a->rta_type == TCA_KIND) tbf = std::string_view(static_cast<const char*>(RTA_DATA(a))) == "tbf";
          if (a->rta_type != TCA_STATS2) continue;
          int slen = static_cast<int>(RTA_PAYLOAD(a));
          for (auto* st = static_cast<rtattr*>(RTA_DATA(a)); RTA_OK(st, slen); st = RTA_NEXT(st, slen)) {
            if (st->rta_type == TCA_STATS_QUEUE && RTA_PAYLOAD(st) >= sizeof(gnet_stats_queue)) {
              gnet_stats_queue q;
              std::memcpy(&q, RTA_DATA(st), sizeof q);
              backlog = q.backlog;
            }
          }
        }
        if (tbf && backlog >= 0) found = backlog;
      }
    }
  }

  double rate_;
  int fd_ = -1;
  std::uint32_t seq_ = 0;
  std::atomic<bool> stop_{false};
  std::int64_t sum_ = 0, n_ = 0;
  std::thread thread_;
};

// Every row lasts about as many round trips as 8 MiB does at 20 ms (some
// 170): with one size for every row, start-up (10 to 15 round trips for any
// controller here) took half of a 200 ms row, where not even a sender that
// knew the link from its first packet could reach 0.9 of it.
std::uint64_t RowBytes(int rtt_ms) { return (std::uint64_t{8} << 20) * static_cast<std::uint64_t>(rtt_ms) / 20; }

// A transfer slower than this is cut, its goodput taken over this time:
// twice the row's time at the bottleneck's rate, at least 15 s.
int LimitSeconds(std::uint64_t bytes, double mbit) {
  return std::max(15, static_cast<int>(2 * static_cast<double>(bytes) * 8 / (mbit * 1e6)) + 1);
}

// mbit: what the goodput is a share of; Brutal's rate, which is below its
// link's (link_mbit), or the link's own.
// The links' relay runs ahead of the ends it shares its cores with, for
// ours and ngtcp2's alike: its late wake-ups would bunch acknowledgements
// into bursts the link does not make.
DownloadOptions RelayOptions(int limit_seconds) {
  DownloadOptions o;
  o.limit = std::chrono::seconds(limit_seconds);
  o.prioritised_relay = true;
  return o;
}

Cell Ours(const NetnsLink& link, const std::string& name, int rtt_ms, double loss, double mbit, std::uint64_t bytes,
          std::uint64_t brutal_rate = 0, double link_mbit = 0) {
  Impairment down, up;
  down.delay = up.delay = std::chrono::milliseconds(rtt_ms / 2);
  down.loss = loss;
  QueueSampler queue(link.b(), (link_mbit > 0 ? link_mbit : mbit) * 1e6 / 8);
  const auto o = DownloadOverLink(&link, down, up, bytes, [&]() -> std::unique_ptr<quic::CongestionControl> {
    if (brutal_rate) return drovane::transport::hysteria::congestion::NewBrutalSender(brutal_rate);
    return Controller(name);
  }, RelayOptions(LimitSeconds(bytes, mbit)));
  Cell c;
  c.ok = o.ok;
  c.lost = o.lost;
  // From the dial, as ngtcp2's client is timed from its start.
  const double seconds = o.seconds + o.setup_seconds;
  c.goodput = seconds > 0 ? static_cast<double>(o.bytes) * 8 / seconds / (mbit * 1e6) : 0;
  c.inflation = o.mean_rtt > 0 ? static_cast<double>(o.mean_rtt) / (rtt_ms * 1e6) : 0;
  c.queued = QueueInflation(queue.MeanDelayMs(), rtt_ms);
  return c;
}

// What ngtcp2's server serves: a file of each row's size, and its certificate.
class Site {
 public:
  Site() : dir_(fs::temp_directory_path() / ("kcc-bench-" + std::to_string(::getpid()))) {
    fs::create_directories(dir_ / "www");
    std::ofstream(dir_ / "cert.pem") << QuicTestPki().leaf.cert_pem;
    std::ofstream(dir_ / "key.pem") << QuicTestPki().leaf.key_pem;
  }
  ~Site() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const fs::path& dir() const { return dir_; }
  // The name of a file of that many bytes, made on first use.
  std::string File(std::uint64_t bytes) {
    const std::string name = "file" + std::to_string(bytes);
    if (!fs::exists(dir_ / "www" / name)) {
      std::ofstream f(dir_ / "www" / name, std::ios::binary);
      const std::vector<char> block(1 << 20, 'x');
      for (std::uint64_t left = bytes; left > 0;) {
        const std::uint64_t n = std::min<std::uint64_t>(left, block.size());
        f.write(block.data(), static_cast<std::streamsize>(n));
        left -= n;
      }
    }
    return name;
  }

 private:
  fs::path dir_;
};

// ngtcp2's server sends with its own controller; the same relay and link.
Cell Ngtcp2(const NetnsLink& link, Site& site, const std::string& cc, int rtt_ms, double loss, double mbit,
            std::uint64_t bytes) {
  Cell c;
  const fs::path& dir = site.dir();
  const std::string file = site.File(bytes);
  const int limit = LimitSeconds(bytes, mbit);
  const std::uint16_t port = 24433;
  std::string error;
  auto srv = Peer::Start(link.b().Exec({"gtlsserver", "-q", "--cc=" + cc, "-d", (dir / "www").string(), "127.0.0.1",
                                        std::to_string(port), (dir / "key.pem").string(), (dir / "cert.pem").string()}),
                         &error);
  if (!srv) return c;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Impairment down, up;
  down.delay = up.delay = std::chrono::milliseconds(rtt_ms / 2);
  down.loss = loss;
  std::unique_ptr<UdpImpairRelay> relay;
  RunInNs(link.b(), [&] {
    relay = std::make_unique<UdpImpairRelay>(NetnsLink::kAddrB, 0, INADDR_LOOPBACK, port, up, down, 3);
    relay->Prioritise();
  });
  fs::create_directories(dir / "dl");
  QueueSampler queue(link.b(), mbit * 1e6 / 8);
  const auto t0 = std::chrono::steady_clock::now();
  auto r = Run(link.a().Exec({"timeout", std::to_string(limit), "gtlsclient", "-q", "--exit-on-all-streams-close",
                              "--download", (dir / "dl").string(), "10.77.0.2", std::to_string(relay->port()),
                              "https://10.77.0.2:" + std::to_string(relay->port()) + "/" + file}));
  const double seconds =
      std::min<double>(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), limit);
  std::error_code ec;
  const auto got = fs::file_size(dir / "dl" / file, ec);
  c.ok = r.ok() && !ec && got == bytes;
  c.goodput = ec ? 0 : static_cast<double>(got) * 8 / seconds / (mbit * 1e6);
  c.queued = QueueInflation(queue.MeanDelayMs(), rtt_ms);
  fs::remove(dir / "dl" / file, ec);
  relay.reset();
  return c;
}

// NAME, NAME:PROFILE, or ngtcp2:CC for ngtcp2's server with its own controller.
Cell Any(const NetnsLink& link, Site& site, const std::string& name, int rtt_ms, double loss, std::uint64_t bytes) {
  if (name.rfind("ngtcp2:", 0) == 0) return Ngtcp2(link, site, name.substr(7), rtt_ms, loss, 20, bytes);
  return Ours(link, name, rtt_ms, loss, 20, bytes);
}

// 64 MiB, about 11 s at the rate: the handshake and the first round trips
// weigh under 2 %.
void Brutal(std::uint64_t mib = 64) {
  std::string error;
  auto fast = NetnsLink::Create(100, &error);
  if (!fast) {
    std::printf("no link: %s\n", error.c_str());
    return;
  }
  for (double loss : {0.0, 0.05}) {
    const Cell c = Ours(*fast, "brutal", 50, loss, 50, mib * 1024 * 1024, 50'000'000 / 8, 100);
    std::printf("brutal at 50 Mbit/s over 100 Mbit/s, 50 ms, %.0f %% loss: %.2f of its rate%s (%llu packets declared "
                "lost, RTT inflation %.2fx the sender's, %.2fx the queue's)\n",
                loss * 100, c.goodput, c.ok ? "" : " (cut at the time limit)", static_cast<unsigned long long>(c.lost),
                c.inflation, c.queued);
  }
}

void Links() {
  std::string error;
  auto link = NetnsLink::Create(20, &error);
  if (!link) {
    std::printf("no link: %s\n", error.c_str());
    return;
  }
  Site site;
  // bbr:conservative: BBR v2's profile with the smaller window gain (1.75)
  // and aggregation threshold (2.0), beside the default one.
  const std::vector<std::string> ours = {"cubic", "new_reno", "bbr_quorn_v1", "bbr", "bbr:conservative"};
  std::printf("\n20 Mbit/s tbf, downloads of %llu / %llu / %llu MiB at 20 / 50 / 200 ms (the same round trips; * cut "
              "at twice the time at the rate): goodput share of the bottleneck / RTT inflation by the sender's smoothed "
              "RTT / by the bottleneck queue's delay\n",
              static_cast<unsigned long long>(RowBytes(20) >> 20), static_cast<unsigned long long>(RowBytes(50) >> 20),
              static_cast<unsigned long long>(RowBytes(200) >> 20));
  std::printf("%-6s %-5s", "rtt", "loss");
  for (const auto& n : ours) std::printf(" %22s", n.c_str());
  std::printf(" %14s %14s\n", "ngtcp2 cubic", "ngtcp2 bbr2");
  for (int rtt : {20, 50, 200}) {
    for (double loss : {0.0, 0.01, 0.05}) {
      std::printf("%-6d %-5.0f", rtt, loss * 100);
      std::fflush(stdout);
      for (const auto& n : ours) {
        const Cell c = Ours(*link, n, rtt, loss, 20, RowBytes(rtt));
        // A run cut at the time limit is marked with '*'.
        std::printf("   %c%.2f / %.2fx / %.2fx", c.ok ? ' ' : '*', c.goodput, c.inflation, c.queued);
        std::fflush(stdout);
      }
      for (const char* cc : {"cubic", "bbr2"}) {
        const Cell c = Ngtcp2(*link, site, cc, rtt, loss, 20, RowBytes(rtt));
        std::printf("   %c%.2f / %.2fx", c.ok ? ' ' : '*', c.goodput, c.queued);
        std::fflush(stdout);
      }
      std::printf("\n");
    }
  }
  Brutal();
}

// BBR v2's state after each congestion event of one download, for seeing
// where a figure comes from: the window against its parts (the target at
// gain 1 and the aggregation allowance), the estimates and the in-flight.
struct TracePoint {
  quic::MonoTime t;
  drovane::transport::tuic::congestion_v2::bbrMode mode;
  double pacing_gain;
  std::uint64_t bandwidth;  // the filter's best, bit/s
  quic::Duration min_rtt, latest_rtt;
  quic::ByteCount window, bdp, extra_acked, prior_in_flight;
  std::size_t acked, lost;
};

class TracedBbr final : public quic::CongestionControlEx {
 public:
  TracedBbr(std::unique_ptr<drovane::transport::tuic::congestion_v2::bbrSender> s, std::vector<TracePoint>* out)
      : s_(std::move(s)), out_(out) {}
  quic::CongestionInfo Info() override { return s_->Info(); }
  bool CanSend(quic::ByteCount f) override { return s_->CanSend(f); }
  quic::ByteCount GetCongestionWindow() override { return s_->GetCongestionWindow(); }
  bool HasPacingBudget(quic::MonoTime now) override { return s_->HasPacingBudget(now); }
  bool InRecovery() override { return s_->InRecovery(); }
  bool InSlowStart() override { return s_->InSlowStart(); }
  void MaybeExitSlowStart() override { s_->MaybeExitSlowStart(); }
  void OnCongestionEvent(quic::PacketNumber n, quic::ByteCount l, quic::ByteCount f) override {
    s_->OnCongestionEvent(n, l, f);
  }
  void OnPacketAcked(quic::PacketNumber n, quic::ByteCount a, quic::ByteCount f, quic::MonoTime t) override {
    s_->OnPacketAcked(n, a, f, t);
  }
  void OnPacketSent(quic::MonoTime t, quic::ByteCount f, quic::PacketNumber n, quic::ByteCount b, bool r) override {
    s_->OnPacketSent(t, f, n, b, r);
  }
  void OnRetransmissionTimeout(bool r) override { s_->OnRetransmissionTimeout(r); }
  void SetMaxDatagramSize(quic::ByteCount size) override { s_->SetMaxDatagramSize(size); }
  void SetRTTStatsProvider(quic::RTTStatsProvider* p) override {
    rtt_ = p;
    s_->SetRTTStatsProvider(p);
  }
  quic::MonoTime TimeUntilSend(quic::ByteCount f) override { return s_->TimeUntilSend(f); }
  void OnCongestionEventEx(quic::ByteCount prior, quic::MonoTime t, std::span<const quic::AckedPacketInfo> acked,
                           std::span<const quic::LostPacketInfo> lost) override {
    s_->OnCongestionEventEx(prior, t, acked, lost);
    const auto& s = *s_;
    out_->push_back({t, s.mode, s.pacingGain, s.BestBandwidth(), s.minRtt, rtt_ ? rtt_->LatestRTT() : 0,
                     s_->GetCongestionWindow(), s.getTargetCongestionWindow(1.0), s.sampler.MaxAckHeight(), prior,
                     acked.size(), lost.size()});
  }

 private:
  std::unique_ptr<drovane::transport::tuic::congestion_v2::bbrSender> s_;
  std::vector<TracePoint>* out_;
  quic::RTTStatsProvider* rtt_ = nullptr;
};

// One download with BBR v2 (PROFILE) on a row of the link; a line every
// `every_ms` and at every event with losses.
void Trace(const std::string& profile, int rtt_ms, double loss, std::uint64_t bytes, int every_ms) {
  std::string error;
  auto link = NetnsLink::Create(20, &error);
  if (!link) {
    std::printf("no link: %s\n", error.c_str());
    return;
  }
  Impairment down, up;
  down.delay = up.delay = std::chrono::milliseconds(rtt_ms / 2);
  down.loss = loss;
  std::vector<TracePoint> points;
  points.reserve(1 << 20);
  QueueSampler queue(link->b(), 20e6 / 8);
  const auto o = DownloadOverLink(link.get(), down, up, bytes, [&]() -> std::unique_ptr<quic::CongestionControl> {
    auto s = drovane::transport::tuic::congestion_v2::newBbrSender(1280, 32 * 1280, 20000 * 1280, profile);
    return std::make_unique<TracedBbr>(std::move(s), &points);
  }, RelayOptions(LimitSeconds(bytes, 20)));
  std::printf("%s, %d ms, %.0f %% loss, %llu MiB: %.2f of the link in %.2f s, mean smoothed RTT %.2f ms (minimum "
              "%.2f), the queue's mean delay %.2f ms, %llu packets declared lost\n",
              profile.c_str(), rtt_ms, loss * 100, static_cast<unsigned long long>(bytes >> 20),
              o.seconds > 0 ? static_cast<double>(o.bytes) * 8 / (o.seconds + o.setup_seconds) / 20e6 : 0, o.seconds,
              static_cast<double>(o.mean_rtt) / 1e6, static_cast<double>(o.min_rtt) / 1e6, queue.MeanDelayMs(),
              static_cast<unsigned long long>(o.lost));
  std::printf("%8s %-9s %5s %8s %8s %8s %8s %8s %8s %8s %5s %4s\n", "ms", "mode", "gain", "Mbit/s", "min_rtt",
              "latest", "window", "bdp", "extra", "in_flight", "acked", "lost");
  const quic::MonoTime t0 = points.empty() ? 0 : points.front().t;
  quic::MonoTime last = std::numeric_limits<quic::MonoTime>::min() / 2;
  for (const auto& p : points) {
    if (p.t - last < every_ms * quic::kMillisecond && p.lost == 0) continue;
    last = p.t;
    std::printf("%8.1f %-9s %5.2f %8.2f %8.2f %8.2f %8lld %8lld %8lld %8lld %5zu %4zu\n",
                static_cast<double>(p.t - t0) / 1e6, std::string(ModeName(p.mode)).c_str(), p.pacing_gain,
                static_cast<double>(p.bandwidth) / 1e6, static_cast<double>(p.min_rtt) / 1e6,
                static_cast<double>(p.latest_rtt) / 1e6, static_cast<long long>(p.window),
                static_cast<long long>(p.bdp), static_cast<long long>(p.extra_acked),
                static_cast<long long>(p.prior_in_flight), p.acked, p.lost);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // "trace PROFILE RTT_MS LOSS_PERCENT [MiB [EVERY_MS]]": BBR v2's state through one download.
  if (argc > 4 && std::string(argv[1]) == "trace") {
    const int rtt = std::stoi(argv[3]);
    Trace(argv[2], rtt, std::stod(argv[4]) / 100, argc > 5 ? std::stoull(argv[5]) << 20 : RowBytes(rtt),
          argc > 6 ? std::stoi(argv[6]) : 50);
    return 0;
  }
  // "event NAME": only that controller's per-event figure, for a profiler.
  if (argc > 2 && std::string(argv[1]) == "event") {
    const EventCost c = Costs(argv[2]);
    std::printf("%s: %.0f ns per event, %.0f ns per packet sent\n", argv[2], c.event, c.sent);
    return 0;
  }
  // "cell NAMES RTT_MS LOSS_PERCENT [ROUNDS [MiB]]": controllers (comma-separated; ngtcp2:CC for ngtcp2's) on
  // one row of the link, taken in turn each round, for tracing a figure.
  if (argc > 4 && std::string(argv[1]) == "cell") {
    std::string error;
    auto link = NetnsLink::Create(20, &error);
    if (!link) {
      std::printf("no link: %s\n", error.c_str());
      return 1;
    }
    Site site;
    std::vector<std::string> names;
    for (std::string rest = argv[2]; !rest.empty();) {
      const auto comma = rest.find(',');
      names.push_back(rest.substr(0, comma));
      rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
    }
    const int rtt = std::stoi(argv[3]);
    const int rounds = argc > 5 ? std::stoi(argv[5]) : 1;
    const std::uint64_t bytes = argc > 6 ? std::stoull(argv[6]) << 20 : RowBytes(rtt);
    for (int r = 0; r < rounds; ++r) {
      for (const auto& name : names) {
        const Cell c = Any(*link, site, name, rtt, std::stod(argv[4]) / 100, bytes);
        std::printf("%s %d ms %s %% %llu MiB: %c%.2f of the link, RTT inflation %.2fx (the sender's) %.2fx (the "
                    "queue's), %llu packets declared lost\n",
                    name.c_str(), rtt, argv[4], static_cast<unsigned long long>(bytes >> 20), c.ok ? ' ' : '*',
                    c.goodput, c.inflation, c.queued, static_cast<unsigned long long>(c.lost));
        std::fflush(stdout);
      }
    }
    return 0;
  }
  if (argc > 1 && std::string(argv[1]) == "brutal") {
    Brutal(argc > 2 ? std::stoull(argv[2]) : 64);
    return 0;
  }
  const bool micro_only = argc > 1 && std::string(argv[1]) == "micro";
  std::printf("ns per OnCongestionEventEx, 64 packets acknowledged per event (target <= 1000), and per packet sent:\n");
  for (const std::string n : {"cubic", "new_reno", "bbr_quorn_v1", "bbr", "brutal"}) {
    const EventCost c = Costs(n);
    std::printf("  %-13s %8.0f %8.0f\n", n.c_str(), c.event, c.sent);
  }
  SamplerMemory();
  if (!micro_only) Links();
}
