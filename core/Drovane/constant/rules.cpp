/*
 * Holds the out-of-line destructors of the rule, tunnel, listener and sniffer interfaces, the
 * look-up of a rule provider by name, and the writing of provider content to disk. WriteContent
 * makes the missing directories, fills a temporary file beside the target and renames it into
 * place, so readers see either the old content or the whole new one.
 */
#include "constant/rules.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace drovane::constant {

Rule::~Rule() = default;
ConnContext::~ConnContext() = default;
DomainMatcher::~DomainMatcher() = default;
IpMatcher::~IpMatcher() = default;
Tunnel::~Tunnel() = default;
InboundConfig::~InboundConfig() = default;
InboundListener::~InboundListener() = default;
MultiAddrListener::~MultiAddrListener() = default;

}  // namespace drovane::constant

namespace drovane::constant::provider {

Provider::~Provider() = default;
Vehicle::~Vehicle() = default;
Tunnel::~Tunnel() = default;

RuleProviderPtr Tunnel::RuleProvider(const std::string& name) const {
  // The local variable keeps the collection alive while the iterator is in use; an unknown name
  // gives nullptr.
  auto providers = RuleProviders();
  auto it = providers.find(name);
  return it == providers.end() ? nullptr : it->second;
}

namespace {

constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0644;

Error SysError(int err, std::string_view what, const std::string& path) {
  return Errorf("{} {}: {}", what, path, Error::FromErrno(err));
}

// Creates every missing directory of dir and gives each one it made 0755;
// directories that already exist keep their modes.
Error MakeDirs(const std::filesystem::path& dir) {
  // Ends the recursion for relative paths: the parent of "a" is empty and stands for the working
  // directory.
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return SysError(ENOTDIR, "mkdir", dir.string());
  }
  if (errno != ENOENT) return SysError(errno, "mkdir", dir.string());
  // Parents come first: if only /x exists, /x/a/b makes /x/a and then /x/a/b.
  if (auto err = MakeDirs(dir.parent_path()); err) return err;
  if (::mkdir(dir.c_str(), kDirMode) != 0) {
    if (errno == EEXIST) return {};  // made by someone else meanwhile
    return SysError(errno, "mkdir", dir.string());
  }
  // mkdir applied the umask; the mode must not depend on it.
  if (::chmod(dir.c_str(), kDirMode) != 0) return SysError(errno, "chmod", dir.string());
  return {};
}

}  // namespace

Status WriteContent(const std::string& path, std::span<const std::uint8_t> content) {
  return WriteContent(path, content, kFileMode);
}

Status WriteContent(const std::string& path, std::span<const std::uint8_t> content, unsigned mode) {
  const std::filesystem::path target(path);
  // A path ending in a slash has no file name; it is refused before any directory is created.
  if (target.filename().empty()) return Fail(SysError(EISDIR, "open", path));
  if (auto err = MakeDirs(target.parent_path()); err) return Fail(err);

  // The temporary file sits in the target's directory because rename cannot move a file between
  // file systems.
  std::string tmp = path + ".tmp-XXXXXX";
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) return Fail(SysError(errno, "open", tmp));
  // The error number is passed as an argument so that it is read before close and unlink can
  // change errno.
  auto fail = [&](int err, std::string_view what) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(SysError(err, what, path));
  };
  // mkstemp creates the file with mode 0600; fchmod sets the requested mode regardless of the
  // umask.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail(errno, "chmod");
  std::size_t done = 0;
  while (done < content.size()) {
    // A write may take only part: if 4 of 10 bytes go out, the next round offers 6 from offset 4.
    // Empty content skips the loop and produces an empty file.
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno, "write");
    }
    done += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on
  // incomplete content.
  if (::fsync(fd) != 0) return fail(errno, "fsync");
  // The fail helper is not used from here on, as it would close the descriptor a second time.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Fail(SysError(err, "close", path));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Fail(SysError(err, "rename", path));
  }
  return {};
}

}  // namespace drovane::constant::provider

namespace drovane::constant::sniffer {

Sniffer::~Sniffer() = default;
MultiPacketSniffer::~MultiPacketSniffer() = default;

Result<std::string> BaseSniffer::SniffData(std::span<const std::uint8_t>) { return Fail(kNotSupported); }

}  // namespace drovane::constant::sniffer
