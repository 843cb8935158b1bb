#pragma once

// The test prefix the test programs carry (platform/macos/support_paths.h):
// each test starts from an empty one, made as root 0755, and leaves none.

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "platform/macos/support_paths.h"
#include "testing/build_path.h"
#include "testing/peer.h"

namespace kalvento::testing {

class TunPrefix {
 public:
  TunPrefix() {
    namespace fs = std::filesystem;
    const std::string& p = macos::support::prefix();
    if (p.empty() || p == "/") return;  // a real build: never touched
    // The prefix is the machine's: test programs of other builds and other
    // test runs take it too, so one at a time holds it (ctest's resource
    // lock covers one run only).
    lock_ = ::open((p + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_ < 0) return;
    while (::flock(lock_, LOCK_EX) != 0)
      if (errno != EINTR) return;
    fs::remove_all(p);
    fs::create_directories(p);
    ::chmod(p.c_str(), 0755);
    ready_ = true;
  }
  ~TunPrefix() {
    std::error_code ec;
    if (ready_) std::filesystem::remove_all(macos::support::prefix(), ec);
    if (lock_ >= 0) ::close(lock_);
  }
  TunPrefix(const TunPrefix&) = delete;
  TunPrefix& operator=(const TunPrefix&) = delete;
  bool ready() const { return ready_; }
  // A directory of the prefix for the test's own files (a bundle, a host).
  std::filesystem::path dir(const std::string& name) const {
    const std::filesystem::path d = std::filesystem::path(macos::support::prefix()) / name;
    std::filesystem::create_directories(d);
    ::chmod(d.c_str(), 0755);
    return d;
  }
  static void write(const std::filesystem::path& path, const std::string& data, mode_t mode = 0755) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
    ::chmod(path.c_str(), mode);
  }

 private:
  bool ready_ = false;
  int lock_ = -1;
};

// A system account of the test's own (useradd, as root), removed when dropped.
// Its name carries the test process's id, so an account of that name is a
// leftover of an earlier process with the same id that died before removing
// it: it goes first.
struct TestUser {
  std::string name;
  uid_t uid = 0;  // 0: none could be made
  gid_t gid = 0;
  std::string why;  // useradd's words when none could be made
  bool make(const std::string& wanted) {
    if (::geteuid() != 0 || !HaveProgram("useradd")) return false;
    if (::getpwnam(wanted.c_str())) (void)Run({"userdel", wanted});
    if (auto r = Run({"useradd", "-M", "-N", "-s", "/usr/sbin/nologin", wanted}); !r.ok()) {
      why = r.output;
      return false;
    }
    name = wanted;
    if (const passwd* pw = ::getpwnam(name.c_str())) {
      uid = pw->pw_uid;
      gid = pw->pw_gid;
    }
    return uid != 0;
  }
  void remove() {
    if (!name.empty()) (void)Run({"userdel", name});
    name.clear();
    uid = 0;
  }
  // argv run as this user, with no supplementary groups.
  std::vector<std::string> as(const std::vector<std::string>& argv) const {
    std::vector<std::string> out{"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid),
                                 "--clear-groups", "--"};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
  }
};

// What the privileged programs note of a file with its digest
// (platform/macos/digest_notes.h).
inline std::string NoteLine(const struct stat& st, const std::string& digest) {
  return fmt::format("{} {} {} {} {} {} {} {}\n", st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec,
                     st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec, digest);
}
// The start of the notes of the file at path.
inline std::string FileKeyOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return fmt::format("{} {} ", st.st_dev, st.st_ino);
}
inline std::chrono::nanoseconds Nanos(const timespec& t) {
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}
// Until a file unchanged since st has been left alone long enough to be noted.
inline void SettledSince(const struct stat& st) {
  std::this_thread::sleep_until(std::chrono::system_clock::time_point(
      std::chrono::seconds(st.st_ctim.tv_sec + 1) + std::chrono::nanoseconds(st.st_ctim.tv_nsec + 50'000'000)));
}
// One byte of the file at path changed in place, its size and modification
// time kept: only its change time tells.
inline bool FlipByteKeepingTimes(const std::string& path, std::streamoff at = 4096) {
  struct stat before {};
  if (::stat(path.c_str(), &before) != 0) return false;
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(at);
  const char c = static_cast<char>(f.get());
  f.seekp(at);
  f.put(static_cast<char>(c ^ 1));
  f.close();
  const timespec times[2] = {before.st_atim, before.st_mtim};
  return f && ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

#if defined(KALVENTO_TEST_BUNDLE) && defined(KALVENTO_TUN_TEST_HOST)
// The test programs' bundle (the test launcher and daemon, a core) and the
// stand-in host.
inline std::string TestBundle() { return BuildPath(KALVENTO_TEST_BUNDLE); }
inline std::string TestHost() { return BuildPath(KALVENTO_TUN_TEST_HOST); }

// Two copies of the stand-in host in the prefix's "hosts", the user's and
// root's (both 0755), left alone long enough to be noted; none when the
// user's could not be made.
struct HostCopies {
  std::string users, roots;
};
inline std::optional<HostCopies> CopyHost(const TunPrefix& prefix, const TestUser& user) {
  const std::filesystem::path dir = prefix.dir("hosts");
  HostCopies copies{(dir / "users-host").string(), (dir / "roots-host").string()};
  for (const std::string& copy : {copies.users, copies.roots}) {
    std::filesystem::copy_file(TestHost(), copy);
    ::chmod(copy.c_str(), 0755);
  }
  struct stat st {};
  if (::chown(copies.users.c_str(), user.uid, user.gid) != 0 || ::stat(copies.users.c_str(), &st) != 0)
    return std::nullopt;
  SettledSince(st);
  return copies;
}
#endif

}  // namespace kalvento::testing
