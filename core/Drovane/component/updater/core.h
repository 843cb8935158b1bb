#pragma once

// The core self-updater: reads the latest version of a release channel,
// downloads this platform's package, checks its signature against the
// release key built into the core, backs the running executable up and
// puts the new one in its place by rename (never by writing over the
// running file). Blocking: never call from an io thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/error/error.h"
#include "component/updater/download.h"

namespace drovane::updater {

// "nabiro-<os>-<arch>" of this build ("nabiro-linux-amd64").
std::string CoreBaseName();
// The release key and server this build was configured with (the CMake
// settings KALVENTO_RELEASE_PUBLIC_KEY and KALVENTO_RELEASE_BASE_URL); empty
// when none was set.
std::string BuiltInReleasePublicKey();
std::string BuiltInReleaseBaseURL();

// The text a package's signature covers: the package name and the SHA-256
// of its bytes, in lower-case hex, each on a line of its own after a fixed
// first line.
std::string SignedPackageText(const std::string& packageName, const std::string& sha256Hex);

struct CoreUpdaterOptions {
  std::string BaseURL = BuiltInReleaseBaseURL();
  // Ed25519 public key, 64 hexadecimal digits.
  std::string PublicKey = BuiltInReleasePublicKey();
  std::string Version;  // the running version; the kernel's when empty
  // Whether the process runs with more rights than its user; the default
  // looks at the effective and real ids.
  std::function<bool()> Privileged;
  std::uint64_t MaxPackageBytes = 32ull << 20;
};

class CoreUpdater {
 public:
  explicit CoreUpdater(CoreUpdaterOptions options = {});

  // Replaces the executable at currentExePath with the channel's latest
  // package ("alpha" or "release"; another text follows the running
  // version). With force off, the running version is not installed again.
  // The downloads enter the engine tunnel (null: dialled directly).
  Status Update(const std::string& currentExePath, const std::string& channel, bool force,
                const constant::TunnelPtr& tunnel);

 private:
  Status update(const std::string& currentExePath, const std::string& channel, bool force,
                const constant::TunnelPtr& tunnel);

  CoreUpdaterOptions options_;
  std::mutex mutex_;
};

// The process-wide updater the core upgrade route uses.
CoreUpdater& DefaultCoreUpdater();

// Runs the executable at path in place of this process with the arguments
// (argv[0] included); returns only when that fails.
Error ReExec(const std::string& path, const std::vector<std::string>& args);

}  // namespace drovane::updater
