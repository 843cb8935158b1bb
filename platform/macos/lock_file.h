#pragma once

#include <filesystem>

namespace kalvento::macos {

// An exclusive flock on a file, taken without waiting and released when
// dropped: the lock between two writers of the same settings.
class LockFile {
 public:
  LockFile() = default;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile() { unlock(); }
  // False when somebody else holds it or the file cannot be opened.
  bool tryLock(const std::filesystem::path& path);
  void unlock();

 private:
  int fd_ = -1;
};

}  // namespace kalvento::macos
