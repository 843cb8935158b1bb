// Congestion controllers: ns per OnCongestionEventEx with 64-packet ACK
// ranges, sampler memory after 10 M packets, and goodput and RTT inflation
// over a 20 Mbit/s tbf link with 20/50/200 ms and 0/1/5 % loss, beside
// ngtcp2's cubic and bbr2 (gtlsserver --cc); Brutal at 50 Mbit/s over a
// 100 Mbit/s link with 5 % loss.

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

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
};

// A transfer slower than this is cut, its goodput taken over this time.
constexpr int kLimitSeconds = 15;

Cell Ours(const NetnsLink& link, const std::string& name, int rtt_ms, double loss, double mbit, std::uint64_t bytes,
          std::uint64_t brutal_rate = 0) {
  Impairment down, up;
  down.delay = up.delay = std::chrono::milliseconds(rtt_ms / 2);
  down.loss = loss;
  const auto o = DownloadOverLink(&link, down, up, bytes, [&]() -> std::unique_ptr<quic::CongestionControl> {
    if (brutal_rate) return drovane::transport::hysteria::congestion::NewBrutalSender(brutal_rate);
    return Controller(name);
  }, std::chrono::seconds(kLimitSeconds));
  Cell c;
  c.ok = o.ok;
  c.lost = o.lost;
  c.goodput = o.seconds > 0 ? static_cast<double>(o.bytes) * 8 / o.seconds / (mbit * 1e6) : 0;
  c.inflation = o.mean_rtt > 0 ? static_cast<double>(o.mean_rtt) / (rtt_ms * 1e6) : 0;
  return c;
}

// ngtcp2's server sends with its own controller; the same relay and link.
Cell Ngtcp2(const NetnsLink& link, const fs::path& dir, const std::string& cc, int rtt_ms, double loss, double mbit,
            std::uint64_t bytes) {
  Cell c;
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
  });
  fs::create_directories(dir / "dl");
  const auto t0 = std::chrono::steady_clock::now();
  auto r = Run(link.a().Exec({"timeout", std::to_string(kLimitSeconds), "gtlsclient", "-q",
                              "--exit-on-all-streams-close", "--download", (dir / "dl").string(), "10.77.0.2",
                              std::to_string(relay->port()),
                              "https://10.77.0.2:" + std::to_string(relay->port()) + "/file"}));
  const double seconds =
      std::min<double>(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), kLimitSeconds);
  std::error_code ec;
  const auto got = fs::file_size(dir / "dl" / "file", ec);
  c.ok = r.ok() && !ec && got == bytes;
  c.goodput = ec ? 0 : static_cast<double>(got) * 8 / seconds / (mbit * 1e6);
  fs::remove(dir / "dl" / "file", ec);
  relay.reset();
  return c;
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
    const Cell c = Ours(*fast, "brutal", 50, loss, 50, mib * 1024 * 1024, 50'000'000 / 8);
    std::printf("brutal at 50 Mbit/s over 100 Mbit/s, 50 ms, %.0f %% loss: %.2f of its rate%s (%llu packets declared "
                "lost, RTT inflation %.2fx)\n",
                loss * 100, c.goodput, c.ok ? "" : " (cut at the time limit)", static_cast<unsigned long long>(c.lost),
                c.inflation);
  }
}

void Links() {
  std::string error;
  auto link = NetnsLink::Create(20, &error);
  if (!link) {
    std::printf("no link: %s\n", error.c_str());
    return;
  }
  const fs::path dir = fs::temp_directory_path() / ("kcc-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "www");
  const std::uint64_t bytes = 8 * 1024 * 1024;
  {
    std::ofstream f(dir / "www" / "file", std::ios::binary);
    std::vector<char> block(1 << 20, 'x');
    for (std::uint64_t i = 0; i < bytes >> 20; ++i) f.write(block.data(), static_cast<std::streamsize>(block.size()));
    std::ofstream(dir / "cert.pem") << QuicTestPki().leaf.cert_pem;
    std::ofstream(dir / "key.pem") << QuicTestPki().leaf.key_pem;
  }
  // bbr:conservative: BBR v2's profile with the smaller window gain (1.75)
  // and aggregation threshold (2.0), beside the default one.
  const std::vector<std::string> ours = {"cubic", "new_reno", "bbr_quorn_v1", "bbr", "bbr:conservative"};
  std::printf("\n20 Mbit/s tbf, %llu MiB per download (* cut at %d s): goodput share of the bottleneck / RTT inflation\n",
              static_cast<unsigned long long>(bytes >> 20), kLimitSeconds);
  std::printf("%-6s %-5s", "rtt", "loss");
  for (const auto& n : ours) std::printf(" %16s", n.c_str());
  std::printf(" %16s %16s\n", "ngtcp2 cubic", "ngtcp2 bbr2");
  for (int rtt : {20, 50, 200}) {
    for (double loss : {0.0, 0.01, 0.05}) {
      std::printf("%-6d %-5.0f", rtt, loss * 100);
      std::fflush(stdout);
      for (const auto& n : ours) {
        const Cell c = Ours(*link, n, rtt, loss, 20, bytes);
        // A run cut at the time limit is marked with '*'.
        std::printf("     %c%.2f / %.2fx", c.ok ? ' ' : '*', c.goodput, c.inflation);
        std::fflush(stdout);
      }
      for (const char* cc : {"cubic", "bbr2"}) {
        const Cell c = Ngtcp2(*link, dir, cc, rtt, loss, 20, bytes);
        std::printf("     %c%.2f       ", c.ok ? ' ' : '*', c.goodput);
        std::fflush(stdout);
      }
      std::printf("\n");
    }
  }
  Brutal();
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace

int main(int argc, char** argv) {
  // "event NAME": only that controller's per-event figure, for a profiler.
  if (argc > 2 && std::string(argv[1]) == "event") {
    const EventCost c = Costs(argv[2]);
    std::printf("%s: %.0f ns per event, %.0f ns per packet sent\n", argv[2], c.event, c.sent);
    return 0;
  }
  // "cell NAME RTT_MS LOSS_PERCENT [ROUNDS]": one controller on one row of the link, for tracing a figure.
  if (argc > 4 && std::string(argv[1]) == "cell") {
    std::string error;
    auto link = NetnsLink::Create(20, &error);
    if (!link) {
      std::printf("no link: %s\n", error.c_str());
      return 1;
    }
    const int rounds = argc > 5 ? std::stoi(argv[5]) : 1;
    for (int r = 0; r < rounds; ++r) {
      const Cell c = Ours(*link, argv[2], std::stoi(argv[3]), std::stod(argv[4]) / 100, 20, 8 * 1024 * 1024);
      std::printf("%s %s ms %s %%: %c%.2f of the link, RTT inflation %.2fx, %llu packets declared lost\n", argv[2],
                  argv[3], argv[4], c.ok ? ' ' : '*', c.goodput, c.inflation, static_cast<unsigned long long>(c.lost));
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
