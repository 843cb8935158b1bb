#pragma once

// The privileged installation from the host's side: whether it is present,
// safe and made for exactly this build (status, authorized), the identity
// values it records, the installation itself after one administrator prompt
// (install), and one system-proxy action run through the installed launcher
// (run).

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "models/record.h"
#include "platform/macos/admin_runner.h"
#include "platform/macos/code_identity.h"
#include "system_proxy.h"

namespace kalvento {

// The installation script: every value arrives as a positional parameter
// ($1 the support directory, $2 and $3 the directories above it, $4 and $5
// the bundle's core and launcher, $6 and $7 their digests, $8 the identity
// record). Exits 71 for an unsafe directory on the path, 72 for a staged
// copy that differs from what was hashed before the prompt. The core's
// digest it has just compared is noted for the launcher (its digest notes,
// the new note first, within their 4 KiB), keyed by the copy in place: only
// the script wrote that copy, and it had done so before the hash, so the
// launcher's first start needs no hash of the core.
extern const char kTunInstallScript[];

class KalventoPrivilegedSupport : public PrivilegedProxyRoute {
 public:
  struct Options {
    std::filesystem::path bundle;  // the core and launcher to install; empty: beside this executable
    std::optional<uid_t> uid;      // the installing user; none: the real user id
    // This build's digests; unset: the running executable and its app library.
    std::function<std::optional<macos::ClientDigests>()> clientHash;
    std::shared_ptr<macos::AdminRunner> admin;  // none: pkexec
    std::filesystem::path runtimeDirectory;     // run's socket directory (0700)
    std::chrono::milliseconds runLimit{10000};
    std::chrono::milliseconds runGrace{2000};
  };
  explicit KalventoPrivilegedSupport(Options options);

  // {"authorized": bool, "launcher": the installed launcher's path}.
  Json status();
  bool authorized() override;
  std::optional<macos::ClientDigests> clientHash();
  std::optional<std::string> digest(const std::filesystem::path& path) { return digests_.digest(path); }
  // Installs after the prompt: true, or throws KalventoProxyFailure with
  // "TUN_BUILD_INVALID", "TUN_AUTH_CANCELLED" or "TUN_AUTH_FAILED".
  bool install();
  // The launcher's trimmed output, or KalventoProxyFailure with its code.
  std::string run(const std::string& action, const std::vector<std::string>& arguments) override;

  const std::filesystem::path& bundle() const { return options_.bundle; }

 private:
  Options options_;
  macos::DigestCache digests_;
};

}  // namespace kalvento
