#pragma once

// The app's side of the core protocol: a listening socket in a private
// directory, the KalventoCore child started with its path, and framed
// requests and replies over the one connection. corectl and the tests that
// drive the real core are built on it. Blocking calls, each with a limit.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/protocol.h"

namespace kalvento::core {

class AppSide {
 public:
  // A Unix socket in a fresh 0700 directory under $TMPDIR (or /tmp).
  static drovane::Result<std::unique_ptr<AppSide>> ListenUnix();
  // A TCP socket on 127.0.0.1 with a port of the system's choice.
  static drovane::Result<std::unique_ptr<AppSide>> ListenTCP();
  // The app's end of a connection made elsewhere (a socket pair).
  static std::unique_ptr<AppSide> Over(int fd);
  // A Unix socket at a path chosen by the caller (its directory must exist).
  static drovane::Result<std::unique_ptr<AppSide>> ListenAt(const std::string& path);

  ~AppSide();
  AppSide(const AppSide&) = delete;
  AppSide& operator=(const AppSide&) = delete;

  // The core's argument: the socket path or the port number.
  const std::string& Address() const noexcept { return address_; }
  // The private directory (empty for TCP).
  const std::string& Dir() const noexcept { return dir_; }

  // Starts the core with args (Address() when empty); its standard output
  // and error go to the given descriptor (-1: inherited). cwd empty: ours.
  drovane::Status StartCore(const std::string& core, std::vector<std::string> args = {}, int output_fd = -1,
                            const std::string& cwd = {});
  // Takes the core's connection; a Unix peer must run as this user or root.
  drovane::Status Accept(std::chrono::milliseconds limit);
  // Uses an already connected descriptor (the other end went to the core).
  void Adopt(int fd);
  pid_t CorePid() const noexcept { return pid_; }

  drovane::Status SendRaw(std::string_view bytes);
  drovane::Status Send(const Action& a);
  // The next frame, decoded. kTimeout when none came within the limit,
  // kEOF when the core closed the connection.
  drovane::Result<ActionResult> Read(std::chrono::milliseconds limit);
  // Sends a request and reads until the reply with its id; frames read on
  // the way (events, other replies) are appended to others when given.
  drovane::Result<ActionResult> Call(const std::string& method, Json data, std::chrono::milliseconds limit,
                                     std::vector<ActionResult>* others = nullptr);
  // Ends our side of the connection.
  void CloseConnection();
  // The core's wait status (as waitpid gives it) once it exited within the
  // limit; else it is killed and -1 is returned.
  int WaitCore(std::chrono::milliseconds limit);
  // Sends a signal to the core.
  void Signal(int sig);

 private:
  AppSide() = default;

  int listen_fd_ = -1;
  int conn_fd_ = -1;
  pid_t pid_ = -1;
  std::string address_;
  std::string dir_;
  std::string socket_path_;
  bool tcp_ = false;
  std::uint64_t next_id_ = 0;
  FrameReader reader_;
  std::vector<FrameReader::Item> pending_;
  ReplyJoiner joiner_;
};

// Exit code of a wait status: the status for a normal exit, 128 + the
// signal for a kill, -1 when unknown.
int ExitCode(int wait_status);

// The app starts the core with malloc's per-thread caches of freed blocks
// off (a glibc tunable): after a load they pinned a few pages of every io
// thread's heap that no trim could give back. A setting of the caller's own
// stands.
inline constexpr const char* kCoreMallocTunable = "glibc.malloc.tcache_count=0";
// The environment env (null-terminated) with that setting.
std::vector<std::string> CoreEnvironment(char** env);

}  // namespace kalvento::core
