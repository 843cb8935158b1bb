#pragma once

// A core run set-uid root for an ordinary user (the TUN launcher's way) acts
// on that user's behalf: what the user's app names is reached with the
// user's rights, never with root's.

#include <optional>
#include <string>

#include "common/error/error.h"

namespace drovane::constant {

// True when the process has rights its caller lacks: run set-uid or set-gid,
// so its real and effective ids differ. Such a process ignores the
// environment's path settings (SKIP_SAFE_PATH_CHECK, SAFE_PATHS, HOME,
// XDG_CONFIG_HOME): the caller could set them. Its user home is the real
// user's entry in the user database.
bool RunsPrivileged();

// In a privileged process, the app's file operations (reads and deletions
// of paths it names, provider copies) run with the real user's file-system
// identity, so they reach only what that user could reach. Otherwise a
// no-op.
//
// The identity (setfsuid/setfsgid) belongs to the calling thread alone,
// which keeps every other thread root and needs no helper process. So an
// AsCaller lives only around synchronous code on one thread: never across a
// co_await (the task may resume elsewhere) and never around code that may
// start a thread (the thread would keep the identity). The destructor gives
// the thread its own identity back.
class AsCaller {
 public:
  AsCaller();
  ~AsCaller();
  AsCaller(const AsCaller&) = delete;
  AsCaller& operator=(const AsCaller&) = delete;
  // An error when the identity could not be taken: the operation must not run.
  Status status() const;

 private:
  bool active_ = false;
  bool failed_ = false;
  int old_uid_ = -1;
  int old_gid_ = -1;
};

// The checks a privileged process makes of a home directory the app names:
// it exists (as the real user sees it), is a directory and not a link, and
// belongs to the real user.
Status CheckCallerHome(const std::string& dir);

namespace detail {
// The process environment as the kernel's paths read it (see RunsPrivileged).
std::optional<std::string> ProcessGetenv(const char* name);
}  // namespace detail

}  // namespace drovane::constant
