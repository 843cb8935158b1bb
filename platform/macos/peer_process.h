#pragma once

// The process at the other end of a Unix socket, for the privileged
// programs: its credentials, the process pinned by a pidfd so that a reused
// pid is never mistaken for it, and what /proc says of it (its executable
// and mapped app library, whether it can be attached to or traced, the
// loader variables it started with).

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

#include "platform/macos/code_identity.h"

namespace kalvento::macos {

class PeerProcess {
 public:
  enum class Failure { credentials, identity, dumpable, tampered };
  // The listener or connector at the other end of a connected socket;
  // none when its credentials or process cannot be pinned.
  static std::optional<PeerProcess> Of(int socket);
  PeerProcess(PeerProcess&& other) noexcept;
  PeerProcess& operator=(PeerProcess&&) = delete;
  ~PeerProcess();

  pid_t pid() const { return pid_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

  // Its executable and every mapping of the app library hash to these.
  bool runs(const ClientDigests& digests) const;
  // The same, each opened file held against its recorded digest by check:
  // one after another, or some on a thread beside the caller's (check is
  // then called from both at once).
  using DigestCheck = std::function<bool(int fd, const std::string& recorded)>;
  enum class Checks { inLine, beside };
  bool runs(const ClientDigests& digests, const DigestCheck& check, Checks checks = Checks::inLine) const;
  // Not dumpable: nobody of its user can attach to it or read its memory.
  bool undumpable() const;
  // Traced, or started with LD_PRELOAD, LD_AUDIT or LD_LIBRARY_PATH.
  bool tampered() const;
  // Still the process first looked at (alive, the same start time).
  bool unchanged() const;

 private:
  PeerProcess() = default;
  pid_t pid_ = -1;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  int pidfd_ = -1;
  int dir_ = -1;
  std::string started_;
};

}  // namespace kalvento::macos
