// setupConfig through the real core, timed from the app's side (request
// sent to reply read): a small document and a large one (10,000 rules,
// 1,000 proxies, 100 groups), alternating, several rounds; medians. Beside
// each, the core's CPU time over the apply: on a loaded machine the time
// waited for a CPU shows as the difference.
//
//   apply_bench [rounds, default 7]
//
// E2E_CORE names another core binary, for comparing two builds.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/core_proc.h"
#include "bench/cores.h"
#include "bench/documents.h"
#include "bench/socks_client.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using namespace kalvento::bench;

const std::string kCore = std::getenv("E2E_CORE") ? std::getenv("E2E_CORE") : KALVENTO_CORE;

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const fs::path dir = fs::temp_directory_path() / fmt::format("apply-bench-{}", ::getpid());
  auto core = CoreProc::Start(dir, kCore);
  if (!core) return 1;
  const auto port = kt::FreePort(kt::Proto::TCP);
  const std::vector<std::pair<const char*, std::string>> docs = {
      {"small document", SmallDocument(port)},
      {"10,000 rules, 1,000 proxies, 100 groups", LargeDocument(1000, 10000, 100, port)}};
  std::vector<std::vector<double>> ms(docs.size()), cpu_ms(docs.size());
  std::vector<double> first(docs.size());
  bool ok = true;
  // The first apply of each is shown apart: the first of a process reads
  // what every later one reuses.
  for (int r = -1; r < rounds && ok; ++r) {
    for (std::size_t d = 0; d < docs.size(); ++d) {
      core->WriteConfig(docs[d].second);
      const double cpu0 = cpuOf(core->pid());
      const auto t0 = Clock::now();
      const auto reply = core->Call("setupConfig", "{}");
      const double took = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      const double cpu = 1000 * (cpuOf(core->pid()) - cpu0);
      if (reply != kalvento::core::Json("")) {
        std::fprintf(stderr, "setupConfig of the %s failed: %s\n", docs[d].first, reply.dump().c_str());
        ok = false;
        break;
      }
      if (r >= 0) {
        ms[d].push_back(took);
        cpu_ms[d].push_back(cpu);
      } else {
        first[d] = took;
      }
    }
  }
  if (!ok) return 1;
  std::printf("setupConfig through the core, median of %d (min, max); the core's CPU time, median; load %s:\n", rounds,
              loadAverage().c_str());
  for (std::size_t d = 0; d < docs.size(); ++d) {
    const auto [lo, hi] = std::minmax_element(ms[d].begin(), ms[d].end());
    std::printf("  %-42s %8.1f ms (%.1f, %.1f), CPU %.1f ms   (target <= %s)\n", docs[d].first, median(ms[d]), *lo, *hi,
                median(cpu_ms[d]), d == 0 ? "40 ms" : "200 ms");
  }
  std::printf("the first apply of each, fresh core: %.1f ms, %.1f ms\n", first[0], first[1]);
  std::printf("core RSS after the last apply: %.1f MiB\n", core->RssKiB() / 1024.0);
  core.reset();
  fs::remove_all(dir);
  return 0;
}
