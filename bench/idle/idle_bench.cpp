// The core's memory at rest and after a load, from outside, in one run:
//  - resident memory once a small configuration is applied and the
//    listeners are open (and again after forceGc), with the split of
//    /proc/PID/smaps_rollup, the thread count, and what is resident by
//    mapping (the core's own file, each shared library, the heaps);
//  - with N connections held open through the mixed port to nginx (SOCKS5
//    CONNECT, nothing sent);
//  - after they all close: resident memory sampled every 250 ms for a
//    while, the first moment it is back within 10 % of idle, and where it
//    ends.
// Like the app, the bench asks for the traffic once a second (all of it, as
// the app's dashboard does), which also reads the connection events the core
// sent meanwhile: unread, they would wait in the core's queue and count as
// its memory.
//
//   idle_bench [held connections, default 5000] [seconds to watch, default 40]
//
// E2E_CORE names another core binary, for comparing two builds.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/core_proc.h"
#include "bench/documents.h"
#include "bench/socks_client.h"
#include "peer.h"

namespace {

using namespace std::chrono_literals;
using namespace kalvento::bench;
namespace fs = std::filesystem;

const std::string kCore = std::getenv("E2E_CORE") ? std::getenv("E2E_CORE") : KALVENTO_CORE;

// The kB fields of /proc/PID/smaps_rollup worth showing.
std::string Rollup(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/smaps_rollup", pid));
  std::string line, out;
  while (std::getline(in, line)) {
    for (const char* key : {"Rss:", "Pss_Anon:", "Pss_File:", "Private_Dirty:", "Shared_Clean:"}) {
      if (line.rfind(key, 0) != 0) continue;
      std::istringstream f(line.substr(std::string_view(key).size()));
      long kb = 0;
      f >> kb;
      out += fmt::format("{}{} {:.1f}", out.empty() ? "" : ", ", std::string_view(key).substr(0, std::string_view(key).size() - 1), kb / 1024.0);
    }
  }
  return out + " MiB";
}

// Resident memory by mapping: each file (the core's own code, each shared
// library), the heaps and the rest of the anonymous memory, largest first,
// and how many shared libraries are mapped at all.
std::string ByMapping(pid_t pid, std::size_t top = 14) {
  std::ifstream in(fmt::format("/proc/{}/smaps", pid));
  std::map<std::string, long> kb;
  std::string line, cur;
  while (std::getline(in, line)) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < line.find(' ')) {
      std::istringstream f(line);
      std::string range, perms, offset, dev, inode, path;
      f >> range >> perms >> offset >> dev >> inode >> path;
      if (path.empty()) path = "[anon]";
      cur = fs::path(path).filename().string();
      if (cur.empty()) cur = path;
    } else if (line.rfind("Rss:", 0) == 0) {
      kb[cur] += std::atol(line.c_str() + 4);
    }
  }
  std::vector<std::pair<long, std::string>> rows;
  int libraries = 0;
  for (const auto& [name, k] : kb) {
    rows.emplace_back(k, name);
    if (name.find(".so") != std::string::npos) ++libraries;
  }
  std::sort(rows.rbegin(), rows.rend());
  std::string out = fmt::format("{} shared libraries mapped; resident by mapping (MiB):", libraries);
  for (std::size_t i = 0; i < rows.size() && i < top; ++i)
    out += fmt::format(" {} {:.2f}{}", rows[i].second, rows[i].first / 1024.0, i + 1 < top ? "," : "");
  return out;
}

int Threads(pid_t pid) {
  int n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(fmt::format("/proc/{}/task", pid))) ++n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const int want = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5000;
  const int watch = argc > 2 ? std::max(5, std::atoi(argv[2])) : 40;
  if (const auto missing = kt::MissingProgram({"nginx"}); !missing.empty()) {
    std::fprintf(stderr, "%s\n", missing.c_str());
    return 2;
  }
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < static_cast<rlim_t>(want) + 100) {
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, static_cast<rlim_t>(want) * 3 + 100);
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  const fs::path dir = fs::temp_directory_path() / fmt::format("idle-bench-{}", ::getpid());
  fs::create_directories(dir / "www");
  fs::permissions(dir, fs::perms(0755));
  std::ofstream(dir / "www" / "small.txt") << std::string(100, 'x');
  const auto origin = kt::FreePort(kt::Proto::TCP);
  std::ofstream(dir / "nginx.conf") << fmt::format(R"(
worker_processes 2;
worker_rlimit_nofile 20000;
pid {0}/nginx.pid;
error_log {0}/error.log;
events {{ worker_connections 12000; }}
http {{ access_log off; keepalive_timeout 0; client_header_timeout 300s;
  server {{ listen 127.0.0.1:{1} backlog=4096; root {0}/www; }} }}
)",
                                                   dir.string(), origin);
  auto nginx = kt::Peer::Start({"nginx", "-p", dir.string(), "-c", (dir / "nginx.conf").string(), "-g", "daemon off;"});
  if (!nginx || !kt::WaitPort(nginx->pid(), kt::Proto::TCP, origin)) {
    std::fprintf(stderr, "nginx did not start\n");
    return 1;
  }
  const auto mixed = kt::FreePort(kt::Proto::TCP);
  auto core = CoreProc::Start(dir, kCore);
  if (!core) return 1;
  const std::string doc = SmallDocument(mixed);
  if (auto err = core->Apply(doc); !err.empty() || core->Call("startListener", nullptr) != kalvento::core::Json(true) ||
                                    !kt::WaitPort(core->pid(), kt::Proto::TCP, mixed)) {
    std::fprintf(stderr, "the core did not set up: %s\n", err.c_str());
    return 1;
  }
  std::this_thread::sleep_for(1s);
  const long settled = core->RssKiB();
  const std::string settledRollup = Rollup(core->pid());
  (void)core->Call("forceGc", nullptr);
  std::this_thread::sleep_for(500ms);
  const long idle = core->RssKiB();
  std::printf("idle after setup: %.1f MiB (%s), %d threads\n", settled / 1024.0, settledRollup.c_str(),
              Threads(core->pid()));
  std::printf("idle after forceGc: %.1f MiB (%s)   (target <= 16 MiB)\n", idle / 1024.0, Rollup(core->pid()).c_str());
  std::printf("  %s\n", ByMapping(core->pid()).c_str());

  // The held set, opened from a few threads at once.
  std::vector<int> held(static_cast<std::size_t>(want), -1);
  std::atomic<int> next{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&] {
      for (int i; (i = next.fetch_add(1)) < want;) held[static_cast<std::size_t>(i)] = openHeld(mixed, origin);
    });
  for (auto& t : ts) t.join();
  const auto opened = std::count_if(held.begin(), held.end(), [](int fd) { return fd >= 0; });
  (void)core->Call("getTraffic", false);
  std::this_thread::sleep_for(1s);
  (void)core->Call("getTraffic", false);
  const long with = core->RssKiB();
  std::printf("with %ld of %d held connections: %.1f MiB (%s), %d threads\n", static_cast<long>(opened), want,
              with / 1024.0, Rollup(core->pid()).c_str(), Threads(core->pid()));
  const auto closed_at = std::chrono::steady_clock::now();
  for (int fd : held)
    if (fd >= 0) ::close(fd);

  double back_at = -1;
  long last = 0;
  std::string timeline;
  for (int tick = 1; tick <= watch * 4; ++tick) {
    std::this_thread::sleep_until(closed_at + tick * 250ms);
    if (tick % 4 == 0) (void)core->Call("getTraffic", false);
    last = core->RssKiB();
    const double t = tick * 0.25;
    if (back_at < 0 && last <= idle * 11 / 10) back_at = t;
    if (tick % 8 == 0) timeline += fmt::format(" {:.0f}s {:.1f}", t, last / 1024.0);
  }
  std::printf("after they closed (MiB):%s\n", timeline.c_str());
  std::printf("end: %.1f MiB (%s); ", last / 1024.0, Rollup(core->pid()).c_str());
  const std::string after = ByMapping(core->pid());
  if (back_at >= 0) {
    std::printf("within 10 %% of idle after %.2f s   (target <= 30 s)\n", back_at);
  } else {
    std::printf("not within 10 %% of idle in %d s   (target <= 30 s)\n", watch);
  }
  std::printf("  %s\n", after.c_str());
  // What a malloc_trim of the app's own asking would still give back.
  (void)core->Call("forceGc", nullptr);
  std::this_thread::sleep_for(500ms);
  std::printf("after a forceGc then: %.1f MiB (%s)\n", core->RssKiB() / 1024.0, Rollup(core->pid()).c_str());
  core.reset();
  nginx->Stop();
  fs::remove_all(dir);
  return 0;
}
