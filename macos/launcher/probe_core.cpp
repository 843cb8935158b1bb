// Stands in for the core in the launcher's test of what a started core
// inherits: prints its umask, directory, core-dump limit, open descriptors
// and signal mask and dispositions on one line, then ends.
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

int main() {
  const mode_t mask = ::umask(0);
  char cwd[4096] = "?";
  if (::getcwd(cwd, sizeof cwd) == nullptr) std::snprintf(cwd, sizeof cwd, "?");
  rlimit core{};
  ::getrlimit(RLIMIT_CORE, &core);
  std::set<int> fds;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (const dirent* e = ::readdir(d))
      if (e->d_name[0] != '.' && std::atoi(e->d_name) != ::dirfd(d)) fds.insert(std::atoi(e->d_name));
    ::closedir(d);
  }
  std::string line = "umask " + std::to_string(mask) + " cwd " + cwd + " core " +
                     std::to_string(core.rlim_cur) + "/" + std::to_string(core.rlim_max) + " fds";
  for (const int fd : fds) line += " " + std::to_string(fd);
  std::ifstream status("/proc/self/status");
  for (std::string l; std::getline(status, l);)
    if (l.starts_with("SigBlk:") || l.starts_with("SigIgn:")) line += " " + l.substr(0, 6) + " " + l.substr(l.find_first_not_of(" \t", 7));
  std::printf("%s\n", line.c_str());
  return 0;
}
