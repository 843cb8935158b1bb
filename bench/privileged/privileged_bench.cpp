// See CMakeLists.txt. Each figure is the median of its runs, as a ratio
// against its baseline in the same run.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "platform/macos/support_paths.h"
#include "privileged_support.h"
#include "testing/peer.h"
#include "testing/tun_prefix.h"

namespace kt = kalvento::testing;
namespace fs = std::filesystem;
namespace support = kalvento::macos::support;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(const std::function<void()>& f) {
  const auto began = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - began).count();
}

// CPU time of the children waited for so far (the host and the core, the
// launcher inside the core's process): less at the mercy of the machine's
// load than the wall clock.
double ChildrenCpu() {
  rusage u {};
  ::getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

double Median(const std::function<void()>& f, int runs) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) t.push_back(Seconds(f));
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

bool WaitEnd(kt::Peer& p) {
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (p.Running())
    if (Clock::now() > deadline) return false;
    else std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(3, std::atoi(argv[1])) : 7;
  if (::geteuid() != 0) {
    std::fprintf(stderr, "privileged_bench installs into the test prefix: run it as root\n");
    return 2;
  }
  kt::TunPrefix prefix;
  const fs::path bundle = prefix.dir("bundle");
  std::string big(40 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 2654435761u >> 24);
  kt::TunPrefix::write(bundle / "KalventoCore", big, 0755);
  fs::copy_file(kt::TestBundle() + "/KalventoTunLauncher", bundle / "KalventoTunLauncher");

  // Hashing: our digest against sha256sum on the same 40 MB.
  const std::string file = (bundle / "KalventoCore").string();
  const double ours = Median([&] { (void)kalvento::macos::DigestFile(file); }, runs);
  const double theirs = Median([&] { (void)kt::Run({"sha256sum", file}); }, runs);
  std::printf("hashing 40 MB: ours %.1f ms, sha256sum %.1f ms, speed ratio %.2f (target >= 1.0)\n", ours * 1e3,
              theirs * 1e3, theirs / ours);

  // status: afresh each time against the digests remembered.
  const kalvento::macos::ClientDigests host{std::string(64, 'a'), std::string(64, 'b')};
  const auto make = [&] {
    kalvento::KalventoPrivilegedSupport::Options o;
    o.bundle = bundle;
    o.uid = 4321;
    o.clientHash = [host] { return std::optional(host); };
    o.admin = std::make_shared<kalvento::macos::ShellAdminRunner>();
    return std::make_unique<kalvento::KalventoPrivilegedSupport>(std::move(o));
  };
  if (!make()->install()) return 1;
  const double uncached = Median([&] { (void)make()->status(); }, runs);
  auto kept = make();
  (void)kept->status();
  const double cached = Median([&] { (void)kept->status(); }, runs);
  std::printf("status with a 40 MB core: uncached %.2f ms, cached %.3f ms, ratio %.4f (target <= 0.05)\n",
              uncached * 1e3, cached * 1e3, cached / uncached);

  // The core started through the launcher against the core started directly,
  // each until the host has its getTunStatus answer.
  kt::TestUser user;
  if (!user.make("kvbench" + std::to_string(::getpid()))) return 1;
  const fs::path home = prefix.dir("home");
  ::chown(home.c_str(), user.uid, user.gid);
  ::chmod(home.c_str(), 0700);
  const kalvento::macos::ClientDigests genuine{*kalvento::macos::DigestFile(kt::TestHost()),
                                               *kalvento::macos::DigestFile(kt::BuildPath(KALVENTO_APP_LIBRARY))};
  {
    kalvento::KalventoPrivilegedSupport::Options o;
    o.bundle = kt::TestBundle();
    o.uid = user.uid;
    o.clientHash = [genuine] { return std::optional(genuine); };
    o.admin = std::make_shared<kalvento::macos::ShellAdminRunner>();
    if (!kalvento::KalventoPrivilegedSupport(std::move(o)).install()) return 1;
  }
  // The installation's script again, as a fresh one: its notes only.
  const auto reinstall = [&] {
    const std::string core = kt::TestBundle() + "/KalventoCore", launcher = kt::TestBundle() + "/KalventoTunLauncher";
    const std::string coreDigest = *kalvento::macos::DigestFile(core);
    const std::vector<std::string> parents = support::parents();
    std::filesystem::remove(support::digestNotes());
    const auto outcome = kalvento::macos::ShellAdminRunner().run(
        kalvento::kTunInstallScript,
        {support::root(), parents[0], parents[1], core, launcher, coreDigest, *kalvento::macos::DigestFile(launcher),
         kalvento::macos::IdentityRecordText({static_cast<uint32_t>(user.uid), genuine, coreDigest})});
    return outcome.kind == kalvento::macos::AdminOutcome::ran && outcome.status == 0;
  };
  bool ok = true;
  const auto start = [&](bool privileged) {
    const std::string path = (home / "core.sock").string();
    ::unlink(path.c_str());
    auto host_peer = kt::Peer::Start(user.as({kt::TestHost(), "core", path}));
    struct stat st {};
    while (::lstat(path.c_str(), &st) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto core = kt::Peer::Start(
        user.as({privileged ? support::launcher() : kt::TestBundle() + "/KalventoCore", path}));
    const bool started = WaitEnd(*host_peer) && host_peer->Output().find("privileged") != std::string::npos;
    // The first failure says why.
    if (!started && ok)
      std::fprintf(stderr, "a start failed: the host said \"%s\", the core \"%s\"\n", host_peer->Output().c_str(),
                   core->Output().c_str());
    ok = started && ok;
    core->Stop();
  };
  // With nothing noted (the first start after an installation, or a host
  // that is not root's) the launcher hashes the core and the host's files;
  // root's files it notes once they have been left alone for a second, and
  // later starts trust the notes. The core's notes settle first.
  // An installation renews the core's change time: until it has been left
  // alone for a second no launcher notes it.
  const auto settle = [] {
    struct stat core {};
    ::stat(support::core().c_str(), &core);
    std::this_thread::sleep_until(
        std::chrono::system_clock::time_point(std::chrono::seconds(core.st_ctim.tv_sec + 2)));
  };
  settle();
  std::filesystem::remove(support::digestNotes());
  start(true);
  if (!std::filesystem::exists(support::digestNotes())) {
    std::fprintf(stderr, "the launcher noted no digest\n");
    ok = false;
  }
  // The kinds of start alternate, each round in another order, so that the
  // machine's changing load falls on all of them alike. The first after a
  // fresh installation finds the core noted by the script, the host not;
  // one with digests noted comes right after a start that noted them (once
  // an installation has settled), which also takes what a wait leaves cold.
  enum Kind { kDirect, kFirst, kNoted, kInstalled, kKinds };
  std::vector<double> wall[kKinds], cpu[kKinds];
  for (int round = 0; round < runs; ++round)
    for (int i = 0; i < kKinds; ++i) {
      const int kind = (round + i) % kKinds;
      if (kind == kFirst) std::filesystem::remove(support::digestNotes());
      if (kind == kInstalled && !reinstall()) {
        std::fprintf(stderr, "the installation failed\n");
        ok = false;
      }
      if (kind == kNoted) {
        settle();
        start(true);
      }
      const double cpu_before = ChildrenCpu();
      wall[kind].push_back(Seconds([&] { start(kind != kDirect); }));
      cpu[kind].push_back(ChildrenCpu() - cpu_before);
    }
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double direct = median(wall[kDirect]), first = median(wall[kFirst]), through = median(wall[kNoted]),
               installed = median(wall[kInstalled]);
  const double directCpu = median(cpu[kDirect]), firstCpu = median(cpu[kFirst]), throughCpu = median(cpu[kNoted]),
               installedCpu = median(cpu[kInstalled]);
  std::printf("core start (%d alternating rounds): direct %.1f ms; through the launcher, nothing noted %.1f ms "
              "(ratio %.2f), first after an installation %.1f ms (ratio %.2f), digests noted %.1f ms (ratio %.2f); "
              "target <= 1.3%s\n",
              runs, direct * 1e3, first * 1e3, first / direct, installed * 1e3, installed / direct, through * 1e3,
              through / direct, ok ? "" : " (a start failed)");
  std::printf("CPU per start (host and core): direct %.1f ms, nothing noted %.1f ms (ratio %.2f), first after an "
              "installation %.1f ms (ratio %.2f), digests noted %.1f ms (ratio %.2f)\n",
              directCpu * 1e3, firstCpu * 1e3, firstCpu / directCpu, installedCpu * 1e3, installedCpu / directCpu,
              throughCpu * 1e3, throughCpu / directCpu);

  // The launcher's own part: its whole verification and one proxy action
  // against a listening host, in the same kinds, alternating with a program
  // that does nothing started the same way; what the launcher adds, as a
  // share of the direct start (at most 0.3 of it leaves a start within 1.3).
  const std::string listening = (home / "listen.sock").string();
  ::unlink(listening.c_str());
  auto listener = kt::Peer::Start(user.as({kt::TestHost(), "listen", listening}));
  while (listener->Output().find("listening") == std::string::npos && listener->Running())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::vector<double> own[kKinds];
  for (int round = 0; round < 2 * runs; ++round)
    for (int i = 0; i < kKinds; ++i) {
      // kDirect's place: nothing started in the launcher's place.
      const int kind = (round + i) % kKinds;
      if (kind == kFirst) std::filesystem::remove(support::digestNotes());
      if (kind == kInstalled && !reinstall()) ok = false;
      const std::vector<std::string> launch{support::launcher(), listening, "proxy-recovery-required"};
      if (kind == kNoted) {
        settle();
        (void)kt::Run(user.as(launch));
      }
      kt::RunResult r;
      own[kind].push_back(Seconds(
          [&] { r = kt::Run(user.as(kind == kDirect ? std::vector<std::string>{"/bin/true"} : launch)); }));
      if (kind != kDirect && r.output != "clear\n" && ok) {
        std::fprintf(stderr, "the launcher said \"%s\"\n", r.output.c_str());
        ok = false;
      }
    }
  listener->Stop();
  const double nothing = median(own[kDirect]);
  const double ownFirst = median(own[kFirst]) - nothing, ownInstalled = median(own[kInstalled]) - nothing,
               ownNoted = median(own[kNoted]) - nothing;
  std::printf("the launcher alone (%d alternating rounds, beyond %.1f ms for a program that does nothing): nothing "
              "noted %.1f ms (%.2f of a direct start), first after an installation %.1f ms (%.2f), digests noted "
              "%.1f ms (%.2f); at most 0.3%s\n",
              2 * runs, nothing * 1e3, ownFirst * 1e3, ownFirst / direct, ownInstalled * 1e3, ownInstalled / direct,
              ownNoted * 1e3, ownNoted / direct, ok ? "" : " (a launch failed)");
  user.remove();
  return ok ? 0 : 1;
}
