/*
 * Replaces a file by renaming a finished temporary one over it, so a reader sees the old content
 * or the new.
 */
#include "platform/macos/whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kalvento::macos {

bool WriteWholeFile(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  const std::filesystem::path temp = path.string() + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return false;
  // A short write counts as a failure; it is not continued.
  const bool written = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  const bool synced = ::fsync(fd) == 0;
  // The umask cuts open()'s mode, and a leftover temporary file keeps its old one; this sets it
  // exactly.
  const bool moded = ::fchmod(fd, mode) == 0;
  const bool closed = ::close(fd) == 0;
  if (!written || !synced || !moded || !closed || ::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

}  // namespace kalvento::macos
