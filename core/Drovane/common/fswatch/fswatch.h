#pragma once

// Reports changes of given files through inotify on their parent folders, so
// that a file replaced by a rename (as editors, deploy tools and our own
// writers do) is seen as well as one rewritten in place or created later.
// The watcher is a task on one executor; it holds no thread of its own.
// All watchers share one inotify instance, read on an io thread.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/async/task.h"
#include "common/error/error.h"
#include "context/context.h"

namespace drovane::fswatch {

struct Options {
  // By default a finished write or a rename onto the file is a change, and
  // its creation alone is not (the content is still being written); with
  // creation set, a file appearing (a new link, for one) counts as well.
  bool creation = false;
  // Opens the watcher's log lines, as "[Provider]".
  std::string log_tag = "[Watcher]";
};

class WatchHub;

class Watcher {
 public:
  // Gets the path (as given) of a file that changed. Awaited on the
  // watcher's task: changes that come meanwhile are folded into one further
  // call per file.
  using OnChange = std::function<Task<void>(const std::string& path)>;

  // Fails when a folder cannot be watched (it must exist) or a path names
  // no file.
  static Result<std::shared_ptr<Watcher>> Start(const Executor& ex, std::vector<std::string> paths,
                                                OnChange onChange, Options options = {});

  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Stops watching; callable from any thread, idempotent. A call of
  // onChange under way runs to its end; none starts once Close returns.
  void Close();

  // A watched file: the watch of its folder, its name there, the path given.
  struct File {
    int wd;
    std::string name;
    std::string path;
  };
  struct Private {};
  Watcher(Private, int fd, std::vector<File> files, OnChange onChange, Options options);

 private:
  // The watcher's side of the process-wide inotify instance: its files and
  // the changes dispatched to it, which its task takes in turn.
  struct Sink;
  friend class WatchHub;
  static Task<void> run(std::shared_ptr<Watcher> self, Executor ex);
  std::string names_of(int wd) const;
  void release();

  int fd_;  // the shared instance; not ours to close
  std::vector<File> files_;
  OnChange onChange_;
  Options options_;
  Context::Ptr ctx_;
  std::shared_ptr<Sink> sink_;
};

}  // namespace drovane::fswatch
