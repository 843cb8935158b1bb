#pragma once

// Test material that an outside tool is slow to make (certificates and keys
// through the openssl program), made once per build of the test program and
// copied from there into each test's own folder: every test case runs in a
// process of its own, and would otherwise run the tool again.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

namespace kalvento::testing {

// Fills `into` (an existing, empty folder) with what make(dir) writes into a
// folder. The made set is kept beside the test program, named after it, its
// build time and the day (certificates are made for some days' use), and
// reused while all three hold. make returns false when it failed; the caller
// then sees false too.
inline bool CopyMadeOnce(const std::string& name, const std::string& into,
                         const std::function<bool(const std::string& dir)>& make) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  struct stat st {};
  if (ec || ::stat(exe.c_str(), &st) != 0) return make(into);
  const auto day = std::chrono::duration_cast<std::chrono::hours>(
                       std::chrono::system_clock::now().time_since_epoch()).count() / 24;
  const std::string stem = exe.filename().string() + "." + name + "-";
  const std::string key = std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + "-" +
                          std::to_string(day);
  const fs::path made = exe.parent_path() / (stem + key);
  const fs::path done = made / ".complete";
  if (!fs::exists(done, ec)) {
    // Made aside and renamed into place: tests starting side by side never
    // copy half a set. A loser of the race drops its own and takes the
    // winner's.
    std::string part = (exe.parent_path() / (stem + key + ".part-XXXXXX")).string();
    if (::mkdtemp(part.data()) == nullptr) return make(into);
    if (!make(part)) {
      fs::remove_all(part, ec);
      return false;
    }
    if (FILE* f = std::fopen((fs::path(part) / ".complete").c_str(), "w")) std::fclose(f);
    fs::rename(part, made, ec);
    if (ec) fs::remove_all(part, ec);
    // Sets of earlier builds and days.
    std::error_code walk, gone;
    for (auto it = fs::directory_iterator(exe.parent_path(), walk); !walk && it != fs::directory_iterator();
         it.increment(walk)) {
      const std::string n = it->path().filename().string();
      if (n.starts_with(stem) && !n.starts_with(stem + key)) fs::remove_all(it->path(), gone);
    }
  }
  ec.clear();
  for (auto it = fs::directory_iterator(made, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path().filename() == ".complete") continue;
    fs::copy(it->path(), fs::path(into) / it->path().filename(), fs::copy_options::recursive, ec);
    if (ec) break;
  }
  if (ec) {
    // A set removed under us (the program was rebuilt meanwhile): make our own.
    std::error_code walk, gone;
    for (auto it = fs::directory_iterator(into, walk); !walk && it != fs::directory_iterator(); it.increment(walk))
      fs::remove_all(it->path(), gone);
    return make(into);
  }
  return true;
}

}  // namespace kalvento::testing
