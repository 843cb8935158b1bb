// Relay throughput on loopback (iperf3 through Relay) while the core's event
// path is under load: log forwarding on, a thread logging without pause and
// connection registrations raising request events, and an app side that
// reads one frame per millisecond. Measured against quiet runs in the same
// process; the ratio shows whether events hold up connection handling.
//
//   core_events_bench [seconds per run, default 3] [rounds, default 1]

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "action.h"
#include "bench/iperf.h"
#include "channel.h"
#include "common/async/io_pool.h"
#include "common/async/spawn.h"
#include "common/net/relay/relay.h"
#include "common/net/socket.h"
#include "common/netip/net_addr.h"
#include "hub.h"
#include "peer.h"
#include "testing/corectl/app_side.h"
#include "tunnel/statistic/manager.h"

namespace {

using namespace drovane;
using namespace drovane::net;
namespace kt = kalvento::testing;
namespace kc = kalvento::core;

// Port 0 asks the system for a free port; main listens that way, while serve passes the iperf3
// server's real port to dial.
boost::asio::ip::tcp::endpoint loopback(std::uint16_t port) {
  return {boost::asio::ip::make_address("127.0.0.1"), port};
}

// Loops until Accept fails, as it does once main closes the listener. Each connection gets a task
// of its own, so a long relay doesn't keep the next client waiting.
Task<void> serve(std::shared_ptr<TcpListener> l, std::uint16_t target) {
  for (;;) {
    auto left = co_await l->Accept();
    if (!left) co_return;
    const auto ex = (*left)->executor();
    // Captured by value: left goes out of scope on the next pass of the loop while this task is
    // still running.
    spawn(ex, [left = *left, target, ex]() -> Task<void> {
      auto right = co_await DialTcp(ex, loopback(target));
      // With no server side to relay to, the accepted side is closed so that the client sees an
      // end instead of waiting.
      if (!right) {
        (void)left->Close();
        co_return;
      }
      co_await Relay(left, *right);
    }, "bench relay");
  }
}

// A registered connection as the engine makes one; each join raises a
// request event.
class BenchTracker final : public statistic::Tracker {
 public:
  BenchTracker() { info_->Metadata = std::make_shared<constant::Metadata>(); }
  void AppendToChains(const constant::ProxyAdapter&) override {}
  constant::Chain Chains() const override { return {}; }
  Status Close() override { return {}; }
  std::string ID() const override { return "bench"; }
  std::shared_ptr<statistic::TrackerInfo> Info() const override { return info_; }
  constant::Chain ProviderChains() const override { return {}; }
  std::string RemoteDestination() const override { return ""; }

 private:
  std::shared_ptr<statistic::TrackerInfo> info_ = std::make_shared<statistic::TrackerInfo>();
};

}  // namespace

int main(int argc, char** argv) {
  // Writing to a connection the other end has closed then fails with EPIPE instead of killing the
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  // atoi gives 0 for text that is no number, so "abc" runs for 1 second, not the default 3.
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
  if (!kt::HaveProgram("iperf3")) {
    std::fprintf(stderr, "iperf3 is not installed\n");
    return 2;
  }
  // Results go to the real standard output; the kernel's printed log lines
  // go nowhere.
  std::fflush(stdout);
  // The duplicate must be taken before descriptor 1 is pointed at /dev/null, or the results would
  // go there too.
  FILE* out = ::fdopen(::dup(1), "w");
  ::dup2(::open("/dev/null", O_WRONLY), 1);

  const auto server_port = kt::FreePort(kt::Proto::TCP);
  std::string why;
  auto server = kt::Peer::Start({"iperf3", "-s", "-B", "127.0.0.1", "-p", std::to_string(server_port)}, &why);
  if (!server || !kt::WaitPort(server->pid(), kt::Proto::TCP, server_port)) {
    std::fprintf(stderr, "iperf3 -s did not start: %s\n", server ? server->Output().c_str() : why.c_str());
    return 1;
  }
  IoPool pool(2);
  auto listener = ListenTcp(pool.at(0), loopback(0));
  if (!listener) return 1;
  // The listener was bound to port 0, so the port iperf3 has to dial is read back from it.
  const auto relay_port = static_cast<const netip::IPNetAddr&>(*(*listener)->Addr()).Port();
  spawn(pool.at(0), serve(*listener, server_port), "bench listener");

  // The core's channel to an app that reads slowly.
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 1;
  auto ex = control_executor();
  // Neither the channel nor the core is deleted here; both last until _Exit.
  auto* channel = new kc::Channel(ex);
  auto* core = new kc::Core(ex, *channel);
  channel->Attach(std::make_shared<kc::Socket>(ex, boost::asio::generic::stream_protocol(AF_UNIX, SOCK_STREAM), fds[0]));
  kc::InstallHooks(*channel);
  auto app = kc::AppSide::Over(fds[1]);
  std::atomic<bool> storm{false}, quit{false};
  std::atomic<std::uint64_t> frames{0}, lines{0}, joins{0};
  // The sleep after each read holds this side below 1000 frames a second. The 50 ms limit on a
  // read lets the thread notice quit even when no frames come.
  std::thread reader([&] {
    while (!quit.load()) {
      if (app->Read(std::chrono::milliseconds(50))) ++frames;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // Checks storm only between batches: once begun, 1000 lines and 100 joins are finished even if
  // the flag drops meanwhile.
  std::thread logger([&] {
    auto manager = statistic::NewManager();
    auto tracker = std::make_shared<BenchTracker>();
    while (!quit.load()) {
      if (!storm.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      for (int i = 0; i < 1000; ++i) log::Infoln("bench storm line {}", i);
      lines += 1000;
      for (int i = 0; i < 100; ++i) manager->Join(tracker);
      joins += 100;
    }
  });
  core->StartLog();

  // Indexed by reverse: 0 is client to server, 1 is server to client.
  double best_quiet[2] = {0, 0}, best_storm[2] = {0, 0};
  for (int round = 0; round < rounds; ++round)
    for (bool reverse : {false, true}) {
      // Quiet and loaded runs alternate within each direction, so slow drift of the machine
      // touches both halves of a ratio. A round is four runs: 2 rounds of 5 seconds measure for
      // about 40 seconds.
      storm = false;
      best_quiet[reverse] = std::max(best_quiet[reverse], kalvento::bench::Iperf(relay_port, seconds, reverse));
      storm = true;
      best_storm[reverse] = std::max(best_storm[reverse], kalvento::bench::Iperf(relay_port, seconds, reverse));
    }
  storm = false;
  bool ok = true;
  for (bool reverse : {false, true}) {
    const double q = best_quiet[reverse], s = best_storm[reverse];
    // The bests start at 0 and only rise, so a 0 here means no round gave a figure. Quiet 40e9 and
    // loaded 36e9 print as 40.00, 36.00 and ratio 0.900.
    if (q <= 0 || s <= 0) ok = false;
    fmt::print(out, "{}: quiet {:.2f} Gbit/s, under events {:.2f} Gbit/s, ratio {:.3f}\n",
               reverse ? "server to client (-R)" : "client to server", q / 1e9, s / 1e9, q > 0 ? s / q : 0.0);
  }
  fmt::print(out, "log lines {}, joins {}, frames read by the app {}, events dropped {}\n", lines.load(), joins.load(),
             frames.load(), channel->Dropped());
  std::fflush(out);
  quit = true;
  // Both threads use objects local to main, so they are joined before the teardown goes on.
  logger.join();
  reader.join();
  core->StopLog();
  (*listener)->Close();
  server->Stop();
  pool.stop();
  std::fflush(out);
  // _Exit runs no destructors and flushes no streams, which is why out is flushed just before.
  std::_Exit(ok ? 0 : 1);
}
