#pragma once

// Digests noted across runs by the privileged programs (the launcher, the
// network daemon), in a root-only file of their support directory, so that a
// later check of the same unchanged file skips the hash. Only root can
// change a file that root owns and nobody else may write, and every change
// moves its change time: a digest holds while the file's device, inode, size
// and times are the ones noted with it. Noted only are such files on the
// support directory's own file system (a user's FUSE mount reports any owner
// it likes, and reuses device numbers); any other file is hashed every time.
// A digest is noted only for a file left alone for a while before it was
// read and unchanged after: a write within the same clock tick as the last
// one would keep the change time.

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace kalvento::macos {

class DigestNotes {
 public:
  static constexpr std::chrono::seconds kSettled{1};
  static constexpr size_t kLimit = 4096;

  // The notes in file (read only when root's alone), for files on
  // directory's file system; written back into directory.
  DigestNotes(std::string directory, std::string file);

  // The file is noted with this digest.
  bool noted(const struct stat& st, const std::string& digest);
  // Its digest taken at began matched: noted when the file is one to note,
  // had settled by then and has not changed since.
  void add(int fd, const struct stat& before, const timespec& began, const std::string& digest);
  // The descriptor's file against a recorded digest, from a note or hashed
  // (and refused when the hash is not done by the deadline).
  bool matches(int fd, const std::string& recorded,
               std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());
  // What a copy of these notes, taken for a check of its own beside others,
  // used and learned: kept for the next write as if this one had.
  void merge(const DigestNotes& check);
  // Once every check has passed (a refusal leaves no file behind): the new
  // notes with those used since the last write, as far as they fit, stored
  // and kept for later checks.
  void write();
  // The check they were taken for failed: the new notes go.
  void discard() { fresh_.clear(); }

 private:
  bool notable(const struct stat& st) const;

  std::string directory_, file_;
  std::optional<dev_t> device_;
  std::vector<std::string> lines_, kept_, fresh_;
};

}  // namespace kalvento::macos
