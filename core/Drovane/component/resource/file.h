#pragma once

// A readable file as handed out by openers of content that is not a plain
// file of the file system (an entry of an archive).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "common/error/error.h"

namespace drovane::resource {

struct FileInfo {
  std::string name;
  std::int64_t size = 0;
  std::chrono::system_clock::time_point modTime{};
  bool isDir = false;
};

class File {
 public:
  virtual ~File() = default;
  // Up to p.size() bytes; 0 bytes and kEOF at the end.
  virtual Result<std::size_t> Read(std::span<std::uint8_t> p) = 0;
  virtual Result<FileInfo> Stat() const = 0;
  // Releases the file; further reads fail.
  virtual Status Close() = 0;
};

using FilePtr = std::unique_ptr<File>;

// Opens a file afresh at each call. Blocking: call it offloaded.
using Opener = std::function<Result<FilePtr>()>;

// Reads the file to its end.
Result<std::vector<std::uint8_t>> ReadAllFile(File& f);

}  // namespace drovane::resource
