/*
 * Unpacks an archive held in memory into a directory through libarchive. Extract picks the format
 * from the leading bytes, then walks the entries in archive order and splits each name into plain
 * components before building a path from it. Links are checked and dropped, directories are made,
 * and regular files are streamed to disk against a byte total shared by the whole archive. The
 * first error ends the walk and leaves what was already written.
 */
#include "component/updater/archive.h"

#include "common/libarchive/libarchive.h"
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace drovane::updater {

namespace {

using libarchive::A;

using ArchivePtr = std::unique_ptr<archive, decltype(&archive_read_free)>;

Error ArchiveError(archive* a, std::string_view what) {
  const char* msg = A().archive_error_string(a);
  return Error::New(fmt::format("{}: {}", what, msg != nullptr ? msg : "archive error"));
}

// The entry's path as its components, or nothing when it is absolute or
// takes a ".." step.
std::optional<std::vector<std::string>> LocalComponents(std::string_view path) {
  if (path.starts_with('/')) return std::nullopt;
  std::vector<std::string> out;
  std::size_t start = 0;
  // The <= gives a path that ends in a slash one last empty part, which is then dropped: "a//b/"
  // becomes a, b.
  while (start <= path.size()) {
    const auto slash = path.find('/', start);
    const std::string_view part =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") out.emplace_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// A link target, relative to the link's own directory, that stays inside
// the tree.
bool LinkStaysInside(const std::vector<std::string>& linkDir, std::string_view target) {
  if (target.empty() || target.starts_with('/')) return false;
  std::vector<std::string> at = linkDir;
  std::size_t start = 0;
  while (start <= target.size()) {
    const auto slash = target.find('/', start);
    const std::string_view part =
        target.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Each ".." takes one directory off, and stepping above the root fails at once, even if later
    // parts would lead back. From a/b, "../../c" ends at c, while "../../../c" fails on its third
    // step.
    if (part == "..") {
      if (at.empty()) return false;
      at.pop_back();
    } else if (!part.empty() && part != ".") {
      at.emplace_back(part);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

Status MakeDirs(const std::string& root, const std::vector<std::string>& parts, std::size_t count) {
  std::string path = root;
  for (std::size_t i = 0; i < count; ++i) {
    path += "/" + parts[i];
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
      return Fail(Error::FromErrno(errno, fmt::format("mkdir {}: {}", path, std::strerror(errno))));
    struct stat st {};
    // EEXIST above also covers a file or a link of that name. lstat does not follow links, so even
    // a link to a directory is refused here.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return Fail(Error::New(fmt::format("mkdir {}: not a directory", path)));
    (void)::chmod(path.c_str(), 0755);
  }
  return {};
}

std::string Joined(const std::string& root, const std::vector<std::string>& parts) {
  std::string path = root;
  for (const auto& p : parts) path += "/" + p;
  return path;
}

Status WriteEntry(archive* a, const std::string& path, mode_t mode, std::uint64_t& written,
                  const UnpackLimits& limits) {
  // O_NOFOLLOW refuses a symbolic link as the last component, and O_TRUNC lets a repeated entry
  // name replace the earlier content. A new file stays at 0600 until fchmod sets the final mode.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error::FromErrno(errno, fmt::format("open {}: {}", path, std::strerror(errno))));
  Error err;
  std::vector<char> buf(64 * 1024);
  while (!err) {
    const la_ssize_t n = A().archive_read_data(a, buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) {
      err = ArchiveError(a, fmt::format("read {}", path));
      break;
    }
    // The caller's total is raised before the chunk is written, so the chunk that crosses the
    // limit never reaches the disk. A total of exactly max_bytes still passes.
    written += static_cast<std::uint64_t>(n);
    if (written > limits.max_bytes) {
      err = Error::New(fmt::format("archive unpacks to more than {} bytes", limits.max_bytes));
      break;
    }
    // write may take fewer bytes than asked, so the loop goes on from off. An error breaks only
    // this inner loop; the outer one then stops because err is set.
    for (la_ssize_t off = 0; off < n;) {
      const ssize_t w = ::write(fd, buf.data() + off, static_cast<std::size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        err = Error::FromErrno(errno, fmt::format("write {}: {}", path, std::strerror(errno)));
        break;
      }
      off += w;
    }
  }
  if (!err && ::fchmod(fd, mode) != 0) err = Error::FromErrno(errno, fmt::format("chmod {}: {}", path, std::strerror(errno)));
  // The descriptor is closed after a failure too, and the close error is kept only when nothing
  // went wrong earlier.
  if (::close(fd) != 0 && !err) err = Error::FromErrno(errno, fmt::format("close {}: {}", path, std::strerror(errno)));
  if (err) return Fail(err);
  return {};
}

}  // namespace

std::string_view String(CompressionType t) noexcept {
  switch (t) {
    case CompressionType::Zip: return "zip";
    case CompressionType::TarGz: return "tar.gz";
    default: return "unknown";
  }
}

CompressionType DetectCompression(std::string_view data) noexcept {
  if (data.size() >= 4 && data.starts_with(std::string_view("\x50\x4b\x03\x04", 4))) return CompressionType::Zip;
  if (data.size() >= 2 && data.starts_with("\x1f\x8b")) return CompressionType::TarGz;
  return CompressionType::Unknown;
}

Status Extract(std::string_view data, const std::string& dir, const UnpackLimits& limits) {
  const CompressionType kind = DetectCompression(data);
  if (kind == CompressionType::Unknown) return Fail(Error::New("unknown or unsupported file type"));
  if (auto lib = libarchive::Lib(); !lib) return Fail(lib.error());
  ArchivePtr a(A().archive_read_new(), A().archive_read_free);
  if (!a) return Fail(Error::New("archive: out of memory"));
  if (kind == CompressionType::Zip) {
    A().archive_read_support_format_zip(a.get());
  } else {
    A().archive_read_support_filter_gzip(a.get());
    A().archive_read_support_format_tar(a.get());
  }
  if (A().archive_read_open_memory(a.get(), data.data(), data.size()) != ARCHIVE_OK)
    return Fail(ArchiveError(a.get(), "open archive"));
  std::uint64_t written = 0, entries = 0;
  for (;;) {
    archive_entry* e = nullptr;
    const int r = A().archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    // A warning still comes with a usable entry, so only the other results end the walk.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return Fail(ArchiveError(a.get(), "read archive"));
    if (++entries > limits.max_entries)
      return Fail(Error::New(fmt::format("archive holds more than {} entries", limits.max_entries)));
    const char* name = A().archive_entry_pathname(e);
    const std::string entryName = name != nullptr ? name : "";
    auto parts = LocalComponents(entryName);
    if (!parts) return Fail(Errorf("invalid file path: {}", dir + "/" + entryName));
    const std::string dest = Joined(dir, *parts);
    // An entry such as "./" has no components; subtracting 0 then keeps the end iterator from
    // moving before the beginning.
    std::vector<std::string> parent(parts->begin(), parts->end() - (parts->empty() ? 0 : 1));
    // This comes before the file type is looked at, since a hard link entry can carry the regular
    // file type and would otherwise be written out as a file. Its target is read from the
    // archive's root, whereas a symbolic link's target is resolved from the link's parent.
    if (const char* hard = A().archive_entry_hardlink(e)) {
      auto target = LocalComponents(hard);
      if (!target) return Fail(Errorf("invalid link target: {}", dest));
      continue;  // not created
    }
    const auto type = A().archive_entry_filetype(e);
    if (type == AE_IFLNK) {
      const char* target = A().archive_entry_symlink(e);
      if (target == nullptr || !LinkStaysInside(parent, target)) return Fail(Errorf("invalid link target: {}", dest));
      continue;  // not created
    }
    if (type == AE_IFDIR) {
      if (auto st = MakeDirs(dir, *parts, parts->size()); !st) return st;
      continue;
    }
    if (type != AE_IFREG) continue;
    // A regular file named "." ends up here. Without this check, size() - 1 below would wrap
    // around to a huge count.
    if (parts->empty()) return Fail(Errorf("invalid file path: {}", dir + "/" + entryName));
    // An archive may list a file without listing its directories, so the parents are made here as
    // well.
    if (auto st = MakeDirs(dir, *parts, parts->size() - 1); !st) return st;
    // One execute bit for anyone is enough: 0700 becomes 0755, while 0640 becomes 0644.
    const mode_t mode = (A().archive_entry_perm(e) & 0111) != 0 ? 0755 : 0644;
    if (auto st = WriteEntry(a.get(), dest, mode, written, limits); !st) return st;
  }
  return {};
}

}  // namespace drovane::updater
