// The bridge against corectl's side of the protocol (testing/corectl), each
// with its own KalventoCore of the same build, in one run:
//   round trips: 100 getIsInit requests in flight at once, per-request
//     latency p50 and p99 (target: ours <= 1.2x corectl's), the two sides
//     alternating round by round, our loop asleep between events as the
//     app's is, corectl's ids of the app's form and length; with the CPU per
//     request of each side's threads and core;
//   cold start: from the start call to the core's connection (<= 1.2x);
//   a 16 MiB getProxies reply from a scripted core: the longest gap of a
//     1 ms timer on the event loop while it arrives and is decoded (<= 16 ms),
//     and the longest time the loop's thread ran between two ticks: on a
//     saturated machine the gap is mostly time the thread was not given a
//     CPU, which the idle loop's figure of the same run and the time spent
//     runnable within the gap show.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <csignal>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <chrono>
#include <cstdio>
#include <pthread.h>
#include <thread>
#include <unistd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <vector>

#include "bench/cores.h"
#include "bench/qt_wait.h"
#include "common/timing.h"
#include "core/core_service.h"
#include "core/ipc_frame.h"
#include "core/socket_core_controller.h"
#include "testing/corectl/app_side.h"

using namespace std::chrono;
using namespace kalvento;

using bench::spin;

namespace {

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// CPU time of a thread of this process, in microseconds.
double threadCpuMicros(pid_t tid) {
  const clockid_t clock = (~static_cast<clockid_t>(tid) << 3) | 6;  // the kernel's per-thread clock of tid
  timespec ts{};
  if (clock_gettime(clock, &ts) != 0) return 0;
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// The thread of this process with the name, or 0.
pid_t threadNamed(const std::string& name) {
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return 0;
  pid_t found = 0;
  while (dirent* e = ::readdir(d)) {
    std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string comm;
    if (std::getline(f, comm) && comm == name) found = static_cast<pid_t>(std::atoi(e->d_name));
  }
  ::closedir(d);
  return found;
}

QCoro::Task<void> timedRequest(CoreService& s, std::vector<double>& out, int& left) {
  const auto t0 = steady_clock::now();
  const auto r = co_await s.request(ActionMethod::getIsInit);
  if (r) out.push_back(duration<double, std::micro>(steady_clock::now() - t0).count());
  --left;
}

QCoro::Task<void> startInto(CoreService& s, bool& done, bool& ok) {
  try {
    co_await s.start();
    ok = true;
  } catch (...) {
    ok = false;
  }
  done = true;
}

void oursRoundTrips(CoreService& s, int rounds, std::vector<double>& lat) {
  for (int r = 0; r < rounds; ++r) {
    int left = 100;
    for (int i = 0; i < 100; ++i) timedRequest(s, lat, left);
    // Asleep between events, as the app's loop is.
    while (left != 0) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
}

// A request id of the app's form and length: the method, "#", sixteen
// digits (here the request's number) and eight letters. The core reads and
// echoes the id; a shorter one would spare it work for corectl's side alone.
std::string appFormId(int n) {
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016d", n);
  return std::string("getIsInit#") + digits + "qwertyui";
}

void corectlRoundTrips(core::AppSide& side, int rounds, int& next, std::vector<double>& lat) {
  constexpr std::size_t kDigits = sizeof "getIsInit#" - 1;
  for (int r = 0; r < rounds; ++r, next += 100) {
    std::vector<steady_clock::time_point> sent(100);
    for (int i = 0; i < 100; ++i) {
      sent[i] = steady_clock::now();
      (void)side.Send(core::Action{appFormId(next + i), "getIsInit", nullptr});
    }
    for (int got = 0; got < 100;) {
      auto reply = side.Read(milliseconds(10000));
      if (!reply) break;
      if (reply->id.empty()) continue;
      const int i = std::stoi(reply->id.substr(kDigits, 16)) - next;
      lat.push_back(duration<double, std::micro>(steady_clock::now() - sent.at(i)).count());
      ++got;
    }
  }
}

// A scripted core in a thread: reads one request, answers it with a
// getProxies reply of about 16 MiB. The reply's text is made before the
// measure and goes out as it is (the envelope around it carries the
// request's id): the thread shares the app's address space, and building
// the reply there (hundreds of megabytes of allocations) would hold up the
// app's threads on the process's memory map, which a core of its own never does.
void scriptedCore(const std::string& path, const std::string& reply) {
  pthread_setname_np(pthread_self(), "scripted-core");
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return;
  char buf[65536];
  core::FrameReader reader;
  std::vector<core::FrameReader::Item> items;
  while (items.empty()) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    reader.Feed(std::string_view(buf, static_cast<std::size_t>(n)), items);
  }
  auto action = core::DecodeAction(items[0].payload);
  const std::string envelope = core::Encode(core::ActionResult{action->id, action->method, nullptr, 0});
  const std::size_t at = envelope.find("\"data\":null") + 7;
  const std::string before = envelope.substr(0, at), after = envelope.substr(at + 4);
  const auto len = static_cast<std::uint32_t>(before.size() + reply.size() + after.size());
  const unsigned char header[4] = {static_cast<unsigned char>(len), static_cast<unsigned char>(len >> 8),
                                   static_cast<unsigned char>(len >> 16), static_cast<unsigned char>(len >> 24)};
  iovec parts[4] = {{const_cast<unsigned char*>(header), 4}, {const_cast<char*>(before.data()), before.size()},
                    {const_cast<char*>(reply.data()), reply.size()}, {const_cast<char*>(after.data()), after.size()}};
  for (int next = 0; next < 4;) {
    const ssize_t n = ::writev(fd, parts + next, 4 - next);
    if (n <= 0) break;
    auto left = static_cast<std::size_t>(n);
    while (next < 4 && left >= parts[next].iov_len) left -= parts[next++].iov_len;
    if (next < 4) {
      parts[next].iov_base = static_cast<char*>(parts[next].iov_base) + left;
      parts[next].iov_len -= left;
    }
  }
  ::read(fd, buf, 1);  // until the app closes
  ::close(fd);
}

std::string bigProxies() {
  core::Json proxies = core::Json::object();
  core::Json all = core::Json::array();
  std::string out, last;
  for (int i = 0;; ++i) {
    const std::string name = "node-" + std::to_string(i);
    proxies[name] = {{"name", name}, {"type", "Shadowsocks"}, {"udp", true}, {"alive", true},
                     {"history", core::Json::array({{{"time", "2026-12-17T06:00:00Z"}, {"delay", 120 + i % 50}}})},
                     {"extra", core::Json::object()}, {"tfo", false}, {"mptcp", false}, {"xudp", false},
                     {"dialer-proxy", ""}, {"interface", ""}, {"routing-mark", 0}, {"smux", false}, {"uot", false},
                     {"id", std::string(40, 'a' + i % 26)}};
    all.push_back(name);
    if (i % 500 == 499) {
      // The largest reply under the frame bound (with the envelope's few bytes).
      out = core::Json{{"proxies", proxies}, {"all", all}}.dump();
      if (out.size() > 16 * 1024 * 1024 - 4096) return last;
      last = std::move(out);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("core-bridge-bench"));
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 1000;  // the p99 of 200 rounds is a few stalled ones
  QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/bridge-bench-XXXXXX"));
  QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  const QString core = QStringLiteral(KALVENTO_CORE_EXECUTABLE);

  // BRIDGE_BENCH_ONLY=rt, start or stall runs one part (for a profiler).
  const QByteArray only = qgetenv("BRIDGE_BENCH_ONLY");
  // Cold starts, alternating.
  std::vector<double> oursStart, theirsStart;
  // Thirty each: a start is tens of milliseconds of process creation, which
  // a loaded machine stretches by as much again now and then.
  constexpr int starts = 30;
  for (int i = 0; i < (only.isEmpty() || only == "start" ? starts : 0); ++i) {
    {
      CoreService s(CoreServiceOptions{.program = core, .socketPath = dir.filePath(QStringLiteral("cold.sock"))});
      bool done = false, ok = false;
      const auto t0 = steady_clock::now();
      startInto(s, done, ok);
      spin([&] { return done; });
      oursStart.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
      if (!ok) std::fprintf(stderr, "our start failed\n");
      bool down = false;
      [](CoreService& s, bool& down) -> QCoro::Task<void> {
        co_await s.destroy();
        down = true;
      }(s, down);
      spin([&] { return down; });
    }
    {
      auto side = core::AppSide::ListenUnix();
      const auto t0 = steady_clock::now();
      const bool ok = (*side)->StartCore(core.toStdString(), {}, -1) && (*side)->Accept(milliseconds(20000));
      theirsStart.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
      if (!ok) std::fprintf(stderr, "corectl's start failed\n");
      (*side)->Signal(SIGTERM);
      (*side)->WaitCore(milliseconds(5000));
    }
  }

  if (only == "start") {
    std::printf("cold start to connected (ms): ours p25 %.1f p50 %.1f; corectl p25 %.1f p50 %.1f\n",
                percentile(oursStart, 0.25), percentile(oursStart, 0.5), percentile(theirsStart, 0.25),
                percentile(theirsStart, 0.5));
    return 0;
  }
  if (only != "stall") {
  // Round trips, each side with a core of its own.
  CoreService ours(CoreServiceOptions{.program = core, .socketPath = dir.filePath(QStringLiteral("rt.sock"))});
  bool done = false, ok = false;
  startInto(ours, done, ok);
  spin([&] { return done; });
  auto side = core::AppSide::ListenUnix();
  if (!ok || !(*side)->StartCore(core.toStdString(), {}, -1) || !(*side)->Accept(milliseconds(20000))) {
    std::fprintf(stderr, "a core did not start\n");
    return 1;
  }
  // Alternating round by round, the first side changing each time, so that
  // the machine's load changes reach both sides alike; the percentiles are
  // of all the samples of a side. The CPU each side's threads spend on
  // them, per request, beside.
  std::vector<double> a, b;
  int next = 0;
  const pid_t main = static_cast<pid_t>(::gettid()), reader = threadNamed("core-ipc");
  double oursMain = 0, theirsMain = 0;
  const double reader0 = threadCpuMicros(reader), oursCore0 = bench::cpuOf(static_cast<pid_t>(ours.pid())),
               theirsCore0 = bench::cpuOf((*side)->CorePid());
  for (int round = 0; round < rounds; ++round) {
    for (int turn = 0; turn < 2; ++turn) {
      const double t = threadCpuMicros(main);
      if ((round + turn) % 2 == 0) {
        oursRoundTrips(ours, 1, a);
        oursMain += threadCpuMicros(main) - t;
      } else {
        corectlRoundTrips(**side, 1, next, b);
        theirsMain += threadCpuMicros(main) - t;
      }
    }
  }
  const double n = static_cast<double>(a.size()), m = static_cast<double>(b.size());
  std::printf("CPU per request (us): ours loop %.1f reader %.1f core %.1f; corectl %.1f core %.1f\n", oursMain / n,
              (threadCpuMicros(reader) - reader0) / n,
              (bench::cpuOf(static_cast<pid_t>(ours.pid())) - oursCore0) * 1e6 / n, theirsMain / m,
              (bench::cpuOf((*side)->CorePid()) - theirsCore0) * 1e6 / m);
  const double a50 = percentile(a, 0.5), a99 = percentile(a, 0.99), b50 = percentile(b, 0.5), b99 = percentile(b, 0.99);
  std::printf("round trips, 100 in flight (us): ours p50 %.0f p99 %.0f; corectl p50 %.0f p99 %.0f; ratio p50 %.2f p99 %.2f\n",
              a50, a99, b50, b99, a50 / b50, a99 / b99);
  if (only.isEmpty()) {
  const double so = percentile(oursStart, 0.5), st = percentile(theirsStart, 0.5);
  std::printf("cold start to connected (ms, median of 30): ours %.1f; corectl %.1f; ratio %.2f\n", so, st, so / st);
  }
  (*side)->Signal(SIGTERM);
  (*side)->WaitCore(milliseconds(5000));
  }
  if (only == "rt") return 0;

  // The event loop while a 16 MiB getProxies reply comes in.
  // Made and served on threads of their own names, so a profile of the
  // main thread shows only the app's side.
  std::string reply;
  std::thread([&] {
    pthread_setname_np(pthread_self(), "reply-maker");
    reply = bigProxies();
  }).join();
  CoreService scripted(CoreServiceOptions{.program = core, .socketPath = dir.filePath(QStringLiteral("big.sock"))});
  bool ready = false;
  [](CoreService& s, bool& ready) -> QCoro::Task<void> {
    co_await s.transport().init();
    ready = true;
  }(scripted, ready);
  spin([&] { return ready; });
  scripted.server()->expectPeer(::getpid());
  std::thread peer(scriptedCore, dir.filePath(QStringLiteral("big.sock")).toStdString(), std::cref(reply));
  spin([&] { return scripted.isCompleted(); });
  SocketCoreController controller(scripted, {dir.path(), dir.path(), dir.path()});
  qint64 longest = 0, busiest = 0;
  QElapsedTimer gap;
  const auto threadCpu = [] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return qint64(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
  };
  // The time the loop's thread waited, runnable, for a CPU (the kernel's
  // schedstat): within the longest gap it tells the machine's share of it.
  const auto queued = [] {
    std::ifstream f("/proc/thread-self/schedstat");
    qint64 running = 0, waiting = 0;
    f >> running >> waiting;
    return waiting;
  };
  qint64 ran = 0, waited = 0, longestQueued = 0;
  QTimer tick;
  tick.setTimerType(Qt::PreciseTimer);
  QObject::connect(&tick, &QTimer::timeout, [&] {
    const qint64 now = threadCpu(), queue = queued();
    if (gap.nsecsElapsed() > longest) {
      longest = gap.nsecsElapsed();
      longestQueued = queue - waited;
    }
    busiest = std::max(busiest, now - ran);
    gap.restart();
    ran = now;
    waited = queue;
  });
  // The loop's own gaps on this machine, idle, for as long as a reply takes.
  gap.start();
  ran = threadCpu();
  waited = queued();
  tick.start(1);
  {
    QElapsedTimer idle;
    idle.start();
    while (idle.elapsed() < 1500) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  tick.stop();
  const qint64 idleLongest = std::exchange(longest, 0), idleBusiest = std::exchange(busiest, 0),
               idleQueued = std::exchange(longestQueued, 0);
  bool got = false;
  std::optional<ProxiesData> kept;  // the app keeps the list: it is not freed within the measure
  gap.start();
  ran = threadCpu();
  waited = queued();
  tick.start(1);
  [](SocketCoreController& c, bool& got, std::optional<ProxiesData>& kept) -> QCoro::Task<void> {
    kept = co_await c.getProxies();
    got = true;
  }(controller, got, kept);
  spin([&] { return got; }, 60000);
  tick.stop();
  const int names = kept ? static_cast<int>(kept->proxies.size()) : 0;
  std::printf("16 MiB getProxies reply (%zu bytes, %d proxies): longest event-loop gap %.1f ms (%.1f ms of it waiting "
              "for a CPU), the loop's thread running at most %.1f ms of a gap (idle loop, same run: %.1f ms (%.1f ms), "
              "%.1f ms)\n",
              reply.size(), names, static_cast<double>(longest) / 1e6, static_cast<double>(longestQueued) / 1e6,
              static_cast<double>(busiest) / 1e6, static_cast<double>(idleLongest) / 1e6,
              static_cast<double>(idleQueued) / 1e6, static_cast<double>(idleBusiest) / 1e6);
  scripted.transport().disconnected();
  [](CoreService& s) -> QCoro::Task<void> { co_await s.destroy(); }(scripted);
  spin([] { return false; }, 200);
  peer.join();
  return 0;
}
