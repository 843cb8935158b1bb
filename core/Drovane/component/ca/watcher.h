#pragma once

// Reports changes of given files. Each file's parent folder is watched, so a
// file replaced by rename (as editors and deploy tools do) is seen as well as
// one rewritten in place.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error/error.h"

namespace drovane::ca {

class FileWatcher {
 public:
  // on_change gets the path (as given) of the file that changed; it runs on
  // the watcher's own thread, one call at a time.
  using Callback = std::function<void(const std::string& path)>;

  static Result<std::unique_ptr<FileWatcher>> Start(std::vector<std::string> paths, Callback on_change);
  // Stops the thread; on_change is not running and is not called afterwards.
  ~FileWatcher();
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

  struct Impl;

 private:
  explicit FileWatcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace drovane::ca
