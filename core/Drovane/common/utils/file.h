#pragma once

#include <expected>
#include <string>

namespace drovane::utils {

// What failed of a whole-file read: the step ("stat", "open" or "read")
// and its errno.
struct FileReadFault {
  const char* op;
  int err;
};

// A whole file, read by its size into one string (a profile is megabytes:
// a stream's copy through a string buffer cost milliseconds). A file that
// tells no size (those of /proc) is read to its end in pieces; a read that
// fails (a folder) is a fault, never a shorter text.
std::expected<std::string, FileReadFault> ReadWholeFile(const std::string& path);

}  // namespace drovane::utils
