#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.h"

namespace drovane::constant {

// The kernel's home directory and the checks and look-ups made against it.
// One process-wide record, read from the environment once at start-up.
class KernelPaths {
 public:
  // Looks up an environment variable; nullopt when it is not set.
  using Getenv = std::function<std::optional<std::string>(const char* name)>;

  explicit KernelPaths(const Getenv& getenv);

  // Replaces the home directory; no check is made.
  void SetHomeDir(std::string dir);
  std::string HomeDir() const;
  // The configuration file name ("config.yaml"), not joined with the home.
  std::string Config() const;
  std::string Cache() const;
  std::string GetAssetLocation(std::string_view file) const;

  // An absolute path unchanged, anything else joined with the home
  // directory and cleaned.
  std::string Resolve(std::string_view path) const;
  // True when the resolved path lies in the home directory or a configured
  // safe path. Symbolic links are followed on both sides, so a link inside
  // the home directory that points outside it is not safe.
  bool IsSafePath(std::string_view path) const;
  // The home directory, then the configured safe paths.
  std::vector<std::string> SafePaths() const;
  // The error for a path that failed IsSafePath.
  Error ErrNotSafePath(std::string_view path) const;

  // home/<dir>/<32 lower-case hex digits of the MD5 of text>.
  std::string GetPathByHash(std::string_view dir, std::string_view text) const;

  // Data-file finders: the first file in the home directory (by byte order)
  // whose name matches, in any letter case; its name is recorded in the
  // matching database-name value. Empty when the home cannot be listed.
  std::string MMDB() const;
  std::string ASN() const;
  std::string BundleMRS() const;
  std::string GeoIP() const;
  std::string GeoSite() const;

  // Re-reads the environment as at start-up (start-up itself and tests).
  void InitFromEnv(const Getenv& getenv);

 private:
  struct State {
    std::string home_dir;
    std::string config_file;
    bool allow_unsafe_path = false;
    std::vector<std::string> safe_paths;
  };
  std::shared_ptr<const State> snapshot() const;

  mutable std::mutex mutex_;
  std::shared_ptr<const State> state_;
};

// The process-wide record (constant::Path().HomeDir() and so on).
KernelPaths& Path();

// Database file names as last recorded by the finders; each read and write
// is one indivisible step.
std::string GeoIPDatabaseName();
std::string GeoSiteDatabaseName();
std::string ASNDatabaseName();
std::string RuleBundleName();

namespace detail {
// Re-initialises the process-wide record and the database names from the
// given environment, as at start-up. For tests.
void InitPathsFromEnv(const KernelPaths::Getenv& getenv);
}  // namespace detail

}  // namespace drovane::constant
