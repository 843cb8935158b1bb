/*
 * Replaces an installed executable with a published build. An update reads a version text,
 * downloads the matching package, checks an Ed25519 signature over its name and digest, unpacks it
 * in a directory beside the executable, copies the current binary to a backup directory and
 * renames the new one into place. CoreUpdater keeps the options and a mutex that makes updates run
 * one at a time. Files are written under a temporary name and then renamed, so a target path does
 * not show half-written content. ReExec stands apart and replaces the current process with a
 * program.
 */
#include "component/updater/core.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "component/updater/download.h"
#include "common/libarchive/libarchive.h"
#include "constant/version.h"
#include "log/log.h"

#ifndef KALVENTO_RELEASE_PUBLIC_KEY
#define KALVENTO_RELEASE_PUBLIC_KEY ""
#endif
#ifndef KALVENTO_RELEASE_BASE_URL
#define KALVENTO_RELEASE_BASE_URL ""
#endif

namespace drovane::updater {

namespace fs = std::filesystem;

namespace {

using libarchive::A;

constexpr std::string_view kAlphaVersionFile = "releases/download/Prerelease-Alpha/version.txt";
constexpr std::string_view kAlphaPackageDir = "releases/download/Prerelease-Alpha/";
constexpr std::string_view kReleaseVersionFile = "releases/latest/download/version.txt";
constexpr std::string_view kReleasePackageDir = "releases/latest/download/";
// The cap is 268435456 bytes and applies to the single file taken out of a package.
constexpr std::uint64_t kMaxUnpackedBytes = 256ull << 20;

Error SysError(int err, std::string_view what, const std::string& path) {
  return Error::FromErrno(err, fmt::format("{} {}: {}", what, path, std::strerror(err)));
}

std::string ToLowerText(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Two digits make one byte, high half first: "1f" gives 1 * 16 + 15 = 31. An odd length or a
// foreign character gives nothing, but an empty text gives an empty vector, so callers check the
// byte count themselves.
std::optional<std::vector<std::uint8_t>> FromHex(std::string_view s) {
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (s.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < s.size(); i += 2) {
    const int hi = val(s[i]), lo = val(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

std::string Trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  return std::string(s);
}

// The digits must stay lower case, since this text becomes part of the message whose signature is
// checked.
std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

Status VerifyEd25519(const std::vector<std::uint8_t>& key, const std::vector<std::uint8_t>& sig, std::string_view msg) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pk(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), &EVP_PKEY_free);
  if (!pk) return Fail(Error::New("the release key is not an Ed25519 public key"));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // The digest argument is null because Ed25519 does its own hashing and takes the message in one
  // call.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pk.get()) != 1)
    return Fail(Error::New("signature check could not start"));
  // Only 1 means a match; 0 and negative results both count as failure.
  if (EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), reinterpret_cast<const unsigned char*>(msg.data()),
                       msg.size()) != 1)
    return Fail(Error::New("package signature does not match the release key"));
  return {};
}

// Writes bytes to a fresh file beside path and renames it there.
Status WriteBeside(const std::string& path, std::string_view bytes, mode_t mode) {
  const fs::path p(path);
  // The temporary file sits in the target's directory so that the rename stays within one file
  // system. mkostemp replaces the six X's in tmp itself, and from then on tmp holds the real name
  // for the error texts, the rename and the unlink.
  std::string tmp = (p.parent_path() / ("." + p.filename().string() + ".new-XXXXXX")).string();
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return Fail(SysError(errno, "create", tmp));
  Error err;
  for (std::size_t off = 0; !err && off < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = SysError(errno, "write", tmp);
      break;
    }
    off += static_cast<std::size_t>(n);
  }
  // mkostemp creates the file with mode 0600; fchmod then sets the wanted mode without the umask
  // taking bits away.
  if (!err && ::fchmod(fd, mode) != 0) err = SysError(errno, "chmod", tmp);
  // The content is synced before the rename, so that after a crash the final name does not point
  // at data that never reached the disk.
  if (!err && ::fsync(fd) != 0) err = SysError(errno, "fsync", tmp);
  if (::close(fd) != 0 && !err) err = SysError(errno, "close", tmp);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = SysError(errno, "rename", path);
  if (err) {
    ::unlink(tmp.c_str());
    return Fail(err);
  }
  return {};
}

Result<std::string> ReadWhole(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SysError(errno, "open", path));
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved first because close may overwrite it.
      const int e = errno;
      ::close(fd);
      return Fail(SysError(e, "read", path));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// The bytes a libarchive reader gives for its first entry, at most limit.
Result<std::string> ReadFirstEntry(archive* a, std::string* name) {
  archive_entry* e = nullptr;
  const int r = A().archive_read_next_header(a, &e);
  if (r == ARCHIVE_EOF) return Fail(Error::New("no files in the zip archive"));
  if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return Fail(Error::New(A().archive_error_string(a) ? A().archive_error_string(a) : "archive error"));
  // A caller that passes name wants a named file, so a directory is refused only then. The .gz
  // path passes null, as a raw stream has no entry name worth using.
  if (name != nullptr) {
    if (A().archive_entry_filetype(e) == AE_IFDIR) return Fail(Error::New("the target file is a directory"));
    *name = A().archive_entry_pathname(e) ? A().archive_entry_pathname(e) : "";
  }
  std::string out;
  char buf[65536];
  for (;;) {
    const la_ssize_t n = A().archive_read_data(a, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) return Fail(Error::New(A().archive_error_string(a) ? A().archive_error_string(a) : "archive error"));
    out.append(buf, static_cast<std::size_t>(n));
    // Going over the cap is an error, not a shortened result. The check follows the append, so out
    // can pass the cap by at most one buffer.
    if (out.size() > kMaxUnpackedBytes)
      return Fail(Error::New(fmt::format("package unpacks to more than {} bytes", kMaxUnpackedBytes)));
  }
  return out;
}

// The name stored in a gzip header; empty when there is none.
Result<std::string> GzipStoredName(std::string_view d) {
  if (d.size() < 10 || static_cast<unsigned char>(d[0]) != 0x1f || static_cast<unsigned char>(d[1]) != 0x8b)
    return Fail(Error::New("gzip: invalid header"));
  const unsigned flags = static_cast<unsigned char>(d[3]);
  std::size_t pos = 10;
  // The optional extra field comes before the name and starts with its own length, low byte first.
  // With 6 bytes of extra data, pos becomes 10 + 2 + 6 = 18.
  if (flags & 4) {
    if (d.size() < pos + 2) return Fail(Error::New("gzip: invalid header"));
    pos += 2 + (static_cast<unsigned char>(d[pos]) | (static_cast<unsigned char>(d[pos + 1]) << 8));
  }
  if (!(flags & 8)) return std::string();
  // The extra field's length comes from the data and may point past the end. A pos equal to the
  // size passes here and then fails below for want of a terminating zero byte.
  if (pos > d.size()) return Fail(Error::New("gzip: invalid header"));
  const auto end = d.find('\0', pos);
  if (end == std::string_view::npos) return Fail(Error::New("gzip: invalid header"));
  return std::string(d.substr(pos, end - pos));
}

// Names read from a package are joined to the update directory, so a slash or ".." would put the
// file somewhere else.
bool PlainFileName(const std::string& n) { return !n.empty() && n != "." && n != ".." && n.find('/') == std::string::npos; }

// Writes the one file a package holds into updateDir, choosing the reader by the package's
// extension. update calls this only after the signature has been checked.
Status Unpack(const std::string& packagePath, const std::string& updateDir, mode_t mode) {
  auto data = ReadWhole(packagePath);
  if (!data) return Fail(data.error());
  if (auto lib = libarchive::Lib(); !lib) return Fail(lib.error());
  std::unique_ptr<archive, decltype(&archive_read_free)> a(A().archive_read_new(), A().archive_read_free);
  if (packagePath.ends_with(".gz")) {
    auto wrap = [](Error e) { return Fail(Errorf(".gz unpack failed: {}", e)); };
    auto stored = GzipStoredName(*data);
    if (!stored) return wrap(stored.error());
    std::string name = *stored;
    if (name.empty()) {
      name = fs::path(packagePath).filename().string();
      // Cuts ".gz", which the ends_with test above has confirmed: "core-2.gz" becomes "core-2".
      name.resize(name.size() - 3);
    }
    if (!PlainFileName(name)) return wrap(Errorf("invalid file name in the gzip header: {:?}", name));
    A().archive_read_support_filter_gzip(a.get());
    // The raw format presents the decompressed stream as a single entry, so nothing inside it is
    // read as an archive.
    A().archive_read_support_format_raw(a.get());
    if (A().archive_read_open_memory(a.get(), data->data(), data->size()) != ARCHIVE_OK)
      return wrap(Error::New(A().archive_error_string(a.get()) ? A().archive_error_string(a.get()) : "archive error"));
    auto body = ReadFirstEntry(a.get(), nullptr);
    if (!body) return wrap(body.error());
    if (auto st = WriteBeside(updateDir + "/" + name, *body, mode); !st) return wrap(st.error());
    return {};
  }
  if (packagePath.ends_with(".zip")) {
    auto wrap = [](Error e) { return Fail(Errorf(".zip unpack failed: {}", e)); };
    A().archive_read_support_format_zip(a.get());
    if (A().archive_read_open_memory(a.get(), data->data(), data->size()) != ARCHIVE_OK)
      return wrap(Error::New(A().archive_error_string(a.get()) ? A().archive_error_string(a.get()) : "archive error"));
    std::string name;
    auto body = ReadFirstEntry(a.get(), &name);
    if (!body) return wrap(body.error());
    // ReadFirstEntry has filled in name from the archive, and it has to pass this check before a
    // path is made from it. Later entries in the zip are not read.
    if (!PlainFileName(name)) return wrap(Errorf("invalid file name in the zip archive: {:?}", name));
    if (auto st = WriteBeside(updateDir + "/" + name, *body, mode); !st) return wrap(st.error());
    return {};
  }
  return Fail(Error::New("unknown package extension"));
}

// True for root, and when the effective user or group differs from the real one, as in a
// set-user-ID or set-group-ID program.
bool RunsPrivileged() { return ::geteuid() == 0 || ::getuid() != ::geteuid() || ::getgid() != ::getegid(); }

std::string_view OsName() { return "linux"; }

std::string_view ArchName() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

}  // namespace

// The result, such as nabiro-linux-amd64, starts the package's file name and is also the name
// under which update looks for the unpacked file.
std::string CoreBaseName() { return fmt::format("nabiro-{}-{}", OsName(), ArchName()); }
std::string BuiltInReleasePublicKey() { return KALVENTO_RELEASE_PUBLIC_KEY; }
std::string BuiltInReleaseBaseURL() { return KALVENTO_RELEASE_BASE_URL; }

// The signer has to produce this text byte for byte, including the final newline; any change here
// makes existing signatures fail. The package name carries the version, so a signature made for
// one version does not fit another.
std::string SignedPackageText(const std::string& packageName, const std::string& sha256Hex) {
  return fmt::format("kalvento core package\n{}\n{}\n", packageName, sha256Hex);
}

// Fills in what the caller left unset. Privileged is a replaceable callable, so another check can
// stand in for RunsPrivileged.
CoreUpdater::CoreUpdater(CoreUpdaterOptions options) : options_(std::move(options)) {
  if (options_.Version.empty()) options_.Version = std::string(constant::Version);
  if (!options_.Privileged) options_.Privileged = RunsPrivileged;
}

// The lock is held through the downloads and the replacement, so a second call on the same object
// waits for the first to end. Both would otherwise work in the same update directory.
Status CoreUpdater::Update(const std::string& currentExePath, const std::string& channel, bool force,
                           const constant::TunnelPtr& tunnel) {
  std::lock_guard lock(mutex_);
  return update(currentExePath, channel, force, tunnel);
}

// Does the work with the mutex already held. The privilege and key checks come before any network
// access, and errors up to the realpath call return directly, without the logging and cleanup that
// follow run.
Status CoreUpdater::update(const std::string& currentExePath, const std::string& channel, bool force,
                           const constant::TunnelPtr& tunnel) {
  struct stat cur {};
  if (::stat(currentExePath.c_str(), &cur) != 0)
    return Fail(Errorf("check currentExePath {:?}: {}", currentExePath, SysError(errno, "stat", currentExePath)));
  // A privileged core would install a file that runs with those rights.
  if (options_.Privileged())
    return Fail(Error::New("update error: refusing to update the core while it runs with elevated privileges"));
  if (options_.PublicKey.empty()) return Fail(Error::New("update error: no release key is built into this core"));
  const auto key = FromHex(options_.PublicKey);
  if (!key || key->size() != 32) return Fail(Error::New("update error: the release key is not 64 hexadecimal digits"));

  const std::string ch = ToLowerText(channel);
  // "alpha" and "release", in any letter case, decide by themselves. Any other text follows the
  // running version: channel "beta" on version "alpha-7" stays with alpha.
  const bool alpha = ch == "alpha" || (ch != "release" && options_.Version.starts_with("alpha"));
  std::string base = options_.BaseURL;
  if (!base.empty() && !base.ends_with('/')) base += '/';
  const std::string versionURL = base + std::string(alpha ? kAlphaVersionFile : kReleaseVersionFile);
  auto body = DownloadForBytes(tunnel, versionURL, std::chrono::seconds(5), 4096);
  if (!body) return Fail(Errorf("get latest version: {}", body.error()));
  // The text is compared with the running version and becomes part of the package name, so the
  // newlines at its end have to go: "v2\n" becomes "v2".
  std::string latest = std::move(*body);
  while (latest.ends_with('\n')) latest.pop_back();
  log::Infoln("current version {}, latest version {}", options_.Version, latest);
  // Versions are compared for equality only, not for order; force lets the same version be
  // installed again.
  if (latest == options_.Version && !force)
    return Fail(Errorf("update error: already using latest version {}", options_.Version));

  // From here the outcome is logged and the update directory removed.
  char resolved[PATH_MAX];
  // Links are resolved first, so the rename later replaces the real file and a link leading to it
  // stays in place.
  if (::realpath(currentExePath.c_str(), resolved) == nullptr)
    return Fail(Errorf("check currentExePath {:?}: {}", currentExePath, SysError(errno, "realpath", currentExePath)));
  const std::string exe = resolved;
  const std::string workDir = fs::path(exe).parent_path().string();
  const std::string baseName = CoreBaseName();
  const std::string packageName = baseName + "-" + latest + ".gz";
  const std::string packageURL = base + std::string(alpha ? kAlphaPackageDir : kReleasePackageDir) + packageName;
  const std::string updateDir = workDir + "/quorn-update";
  const std::string backupDir = workDir + "/quorn-backup";
  const std::string packagePath = updateDir + "/" + packageName;
  const std::string newExe = updateDir + "/" + baseName;
  const std::string backupExe = backupDir + "/" + fs::path(exe).filename().string();
  // Each failure inside returns from the lambda only, which leaves one place after it for cleanup
  // and logging.
  auto run = [&]() -> Status {
    log::Infoln("updater: updating using url: {}", packageURL);
    log::Infoln("updateExeName: {}", baseName);
    // Download.
    log::Debugln("updateDir {}", updateDir);
    // An existing directory is an error too, so the work starts in an empty one. The cleanup after
    // run removes such a leftover as well.
    if (::mkdir(updateDir.c_str(), 0755) != 0)
      return Fail(Errorf("downloading: mkdir error: {}", SysError(errno, "mkdir", updateDir)));
    auto pkg = DownloadForBytes(tunnel, packageURL, std::chrono::seconds(90), options_.MaxPackageBytes);
    if (!pkg) {
      if (pkg.error().is(kResponseTooLarge))
        return Fail(Errorf("downloading: attempted to read more than {} bytes", options_.MaxPackageBytes));
      return Fail(Errorf("downloading: http request failed: {}", pkg.error()));
    }
    // A package of exactly MaxPackageBytes is refused as well, so the largest accepted size is one
    // byte less.
    if (pkg->size() >= options_.MaxPackageBytes)
      return Fail(Errorf("downloading: attempted to read more than {} bytes", options_.MaxPackageBytes));
    log::Debugln("updater: saving package to file {}", packagePath);
    if (auto st = WriteBeside(packagePath, *pkg, 0644); !st) return Fail(Errorf("downloading: {}", st.error()));
    log::Debugln("updater: downloaded package to file {}", packagePath);

    // Verify before anything is unpacked: the signature covers the name
    // and the digest of exactly these bytes.
    auto sigText = DownloadForBytes(tunnel, packageURL + ".sig", std::chrono::seconds(10), 4096);
    if (!sigText) return Fail(Errorf("verifying: get signature: {}", sigText.error()));
    const auto sig = FromHex(Trimmed(*sigText));
    // An Ed25519 signature has 64 bytes, so the trimmed text must hold 128 hexadecimal digits.
    if (!sig || sig->size() != 64) return Fail(Error::New("verifying: the signature file does not hold a signature"));
    if (auto st = VerifyEd25519(*key, *sig, SignedPackageText(packageName, Sha256Hex(*pkg))); !st)
      return Fail(Errorf("verifying: {}", st.error()));

    log::Infoln("updater: unpacking package");
    // The new file takes over the old one's permissions without special bits or write access for
    // group and others: 04775 becomes 0755, and 0700 stays 0700.
    if (auto st = Unpack(packagePath, updateDir, cur.st_mode & 0755); !st) return Fail(Errorf("unpacking: {}", st.error()));

    // The result of mkdir is ignored because the directory may remain from an earlier update; if
    // it is really missing, writing the backup fails. The backup is a copy, not a rename, so the
    // executable's path stays valid meanwhile.
    log::Infoln("updater: backing up current ExecFile:{} to {}", exe, backupExe);
    (void)::mkdir(backupDir.c_str(), 0755);
    auto old = ReadWhole(exe);
    if (!old) return Fail(Errorf("backuping: {}", old.error()));
    if (auto st = WriteBeside(backupExe, *old, cur.st_mode & 0755); !st) return Fail(Errorf("backuping: {}", st.error()));

    // A rename within the executable's directory: the running file is
    // never written, and the path names the old or the new file at every
    // moment.
    struct stat ns {};
    // The unpacked file is named by the package, so this fails when that name is not baseName.
    if (::stat(newExe.c_str(), &ns) != 0) return Fail(Errorf("replacing: {}", SysError(errno, "stat", newExe)));
    log::Infoln("updater: copy: {} to {}", newExe, exe);
    if (::rename(newExe.c_str(), exe.c_str()) != 0) return Fail(Errorf("replacing: {}", SysError(errno, "rename", exe)));
    // Syncing the directory makes the rename itself last through a crash. Errors are ignored, as
    // the replacement has already happened.
    if (const int dfd = ::open(workDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
      (void)::fsync(dfd);
      ::close(dfd);
    }
    return {};
  };
  Status st = run();
  std::error_code ec;
  // This overload reports through ec instead of throwing, and ec is not looked at, so a failed
  // cleanup does not change the outcome of the update.
  fs::remove_all(updateDir, ec);
  if (st) {
    log::Infoln("updater: finished");
  } else {
    log::Errorln("updater: failed: {}", st.error());
  }
  return st;
}

// Callers that come through here share one object and so one mutex. It is built with default
// options on first use, and C++ makes that initialization thread-safe.
CoreUpdater& DefaultCoreUpdater() {
  static CoreUpdater updater;
  return updater;
}

// args is the whole argument vector, with the program's name first by convention. The pointers
// borrow from args, and execv needs the null at the end. On success execv does not return, so
// coming back at all means failure.
Error ReExec(const std::string& path, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(path.c_str(), argv.data());
  return SysError(errno, "exec", path);
}

}  // namespace drovane::updater
