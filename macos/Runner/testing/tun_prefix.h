#pragma once

// The test prefix the test programs carry (platform/macos/support_paths.h):
// each test starts from an empty one, made as root 0755, and leaves none.

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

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
    fs::remove_all(p);
    fs::create_directories(p);
    ::chmod(p.c_str(), 0755);
    ready_ = true;
  }
  ~TunPrefix() {
    std::error_code ec;
    if (ready_) std::filesystem::remove_all(macos::support::prefix(), ec);
  }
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
};

// A system account of the test's own (useradd, as root), removed when dropped.
struct TestUser {
  std::string name;
  uid_t uid = 0;  // 0: none could be made
  gid_t gid = 0;
  bool make(const std::string& wanted) {
    if (::geteuid() != 0 || !HaveProgram("useradd")) return false;
    if (!Run({"useradd", "-M", "-N", "-s", "/usr/sbin/nologin", wanted}).ok()) return false;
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

#if defined(KALVENTO_TEST_BUNDLE) && defined(KALVENTO_TUN_TEST_HOST)
// The test programs' bundle (the test launcher and daemon, a core) and the
// stand-in host.
inline std::string TestBundle() { return BuildPath(KALVENTO_TEST_BUNDLE); }
inline std::string TestHost() { return BuildPath(KALVENTO_TUN_TEST_HOST); }
#endif

}  // namespace kalvento::testing
