/*
 * Reads a file through POSIX calls into a string sized from the open descriptor, growing it only
 * when the file turns out longer, and names the step that failed.
 */
#include "common/utils/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace drovane::utils {

std::expected<std::string, FileReadFault> ReadWholeFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(FileReadFault{"stat", errno});
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(FileReadFault{"open", errno ? errno : EACCES});
  struct stat opened {};
  // Taken from the descriptor, as the path may name another file since the stat above.
  const std::size_t size =
      ::fstat(fd, &opened) == 0 && opened.st_size > 0 ? static_cast<std::size_t>(opened.st_size) : 0;
  // One byte over the size: the read that finds the end needs no growth.
  std::string out(size + 1, '\0');
  std::size_t got = 0;
  for (;;) {
    // With no size known, the buffer goes from 1 byte to 4098.
    if (got == out.size()) out.resize(out.size() * 2 + 4096);
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return std::unexpected(FileReadFault{"read", err});
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

}  // namespace drovane::utils
