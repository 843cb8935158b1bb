/*
 * Switches the calling thread's file-system uid and gid to the real user's while an AsCaller
 * lives, if the process runs privileged. The constructor keeps the old ids and notes whether the
 * switch held; the destructor puts them back. Ask status() before touching files, as
 * CheckCallerHome does.
 */
#include "constant/path/caller.h"

#include <sys/auxv.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace drovane::constant {

// AT_SECURE also covers raised rights that leave the ids equal, such as file capabilities.
bool RunsPrivileged() {
  return ::geteuid() != ::getuid() || ::getegid() != ::getgid() || ::getauxval(AT_SECURE) != 0;
}

AsCaller::AsCaller() {
  if (!RunsPrivileged()) return;
  active_ = true;
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  // The group first, while the thread still has the right to change it.
  old_gid_ = ::setfsgid(gid);
  old_uid_ = ::setfsuid(uid);
  // The calls report no errors; asking with an invalid id returns the one in force.
  failed_ = ::setfsuid(static_cast<uid_t>(-1)) != static_cast<int>(uid) ||
            ::setfsgid(static_cast<gid_t>(-1)) != static_cast<int>(gid);
}

AsCaller::~AsCaller() {
  if (!active_) return;
  ::setfsuid(static_cast<uid_t>(old_uid_));
  ::setfsgid(static_cast<gid_t>(old_gid_));
}

Status AsCaller::status() const {
  if (failed_) return Fail(Error::New("cannot take the calling user's file-system identity"));
  return {};
}

Status CheckCallerHome(const std::string& dir) {
  AsCaller as;
  if (auto ok = as.status(); !ok) return ok;
  struct stat st {};
  // lstat examines the link itself; stat would follow it, and the link test below could not match.
  if (::lstat(dir.c_str(), &st) != 0)
    return Fail(Error::FromErrno(errno, fmt::format("home directory {}: {}", dir, std::strerror(errno))));
  if (S_ISLNK(st.st_mode)) return Fail(Errorf("home directory {} is a symbolic link", dir));
  if (!S_ISDIR(st.st_mode)) return Fail(Errorf("home directory {} is not a directory", dir));
  if (st.st_uid != ::getuid())
    return Fail(Errorf("home directory {} belongs to uid {}, not to the calling user", dir, st.st_uid));
  return {};
}

}  // namespace drovane::constant
