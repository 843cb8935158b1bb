#pragma once

// Watches one file through inotify on its parent folder, so that the file
// may be replaced by a rename (as WriteContent does) or created later.

#include <functional>
#include <memory>
#include <string>

#include "common/async/task.h"
#include "common/error/error.h"
#include "context/context.h"

namespace drovane::resource {

class Watcher : public std::enable_shared_from_this<Watcher> {
 public:
  // Awaited on the watcher's task: changes that come meanwhile are folded
  // into one further call.
  using OnChange = std::function<Task<void>()>;

  // Fails when the folder cannot be watched (it must exist).
  static Result<std::shared_ptr<Watcher>> Start(const Executor& ex, std::string path, OnChange onChange);

  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Stops watching; callable from any thread, idempotent.
  void Close();

  struct Private {};
  Watcher(Private, int fd, std::string name, OnChange onChange);

 private:
  static Task<void> run(std::shared_ptr<Watcher> self, Executor ex);

  int fd_;
  std::string name_;
  OnChange onChange_;
  Context::Ptr ctx_;
};

}  // namespace drovane::resource
