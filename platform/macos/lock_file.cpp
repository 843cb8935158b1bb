/*
 * Ties an advisory flock to one open descriptor: closing it gives the lock up.
 */
#include "platform/macos/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace kalvento::macos {

bool LockFile::tryLock(const std::filesystem::path& path) {
  // Drops a lock held before, even if this attempt then fails.
  unlock();
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) return false;
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    unlock();
    return false;
  }
  return true;
}

void LockFile::unlock() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
}

}  // namespace kalvento::macos
