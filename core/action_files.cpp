// Paths from the app: the checks made of them, and deleteFile.

#include "action.h"
#include "action_data.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "common/async/offload.h"
#include "common/async/spawn.h"
#include "constant/path/caller.h"
#include "constant/path/path.h"

namespace kalvento::core {

// ---- paths from the app ----

drovane::Result<std::string> SafeReadPath(std::string_view path) {
  auto& paths = drovane::constant::Path();
  std::string resolved = paths.Resolve(path);
  if (!paths.IsSafePath(resolved)) return drovane::Fail(paths.ErrNotSafePath(resolved));
  return resolved;
}

drovane::Result<std::string> SafeDeletePath(std::string_view path) {
  auto& paths = drovane::constant::Path();
  std::string resolved = paths.Resolve(path);
  while (resolved.size() > 1 && resolved.back() == '/') resolved.pop_back();
  const auto slash = resolved.rfind('/');
  const std::string name = resolved.substr(slash + 1);
  std::string parent = slash == 0 ? "/" : resolved.substr(0, slash);
  if (name.empty() || name == "." || name == "..") return drovane::Fail(paths.ErrNotSafePath(resolved));
  // The last component itself is not followed: a link is removed as a link.
  char buf[PATH_MAX];
  if (::realpath(parent.c_str(), buf) != nullptr) parent = buf;
  std::string target = parent == "/" ? "/" + name : parent + "/" + name;
  if (!paths.IsSafePath(parent)) return drovane::Fail(paths.ErrNotSafePath(resolved));
  for (const auto& root : paths.SafePaths()) {
    std::string r = root;
    if (::realpath(root.c_str(), buf) != nullptr) r = buf;
    if (r == target) return drovane::Fail(Error::New(fmt::format("refusing to delete {}: it is an allowed root", resolved)));
  }
  return target;
}

namespace {

// Removes name below the open directory dirfd, never following links.
Status RemoveAt(int dirfd, const std::string& name, const std::string& shown) {
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return drovane::Fail(Error::New(ErrnoText("lstat", shown, errno)));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT)
      return drovane::Fail(Error::New(ErrnoText("remove", shown, errno)));
    return {};
  }
  int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return drovane::Fail(Error::New(ErrnoText("open", shown, errno)));
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return drovane::Fail(Error::New(ErrnoText("open", shown, errno)));
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  Status first;
  for (const auto& n : names) {
    auto s = RemoveAt(::dirfd(dir), n, shown + "/" + n);
    if (!s && first) first = s;
  }
  ::closedir(dir);
  if (!first) return first;
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
    return drovane::Fail(Error::New(ErrnoText("remove", shown, errno)));
  return {};
}

}  // namespace

Status RemoveTree(const std::string& path) {
  // Every directory on the way is opened without following a link: the path
  // was checked in its physical form, so a link found now was swapped in
  // since, and is refused rather than followed.
  std::vector<std::string> parts;
  for (std::size_t i = 0; i < path.size();) {
    std::size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    if (j > i) parts.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  if (parts.empty()) return drovane::Fail(Error::New(ErrnoText("remove", path, EINVAL)));
  const bool absolute = path.front() == '/';
  std::string shown = absolute ? "/" : ".";
  int fd = ::open(shown.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return drovane::Fail(Error::New(ErrnoText("open", shown, errno)));
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    shown = shown == "/" ? "/" + parts[i] : (shown == "." ? parts[i] : shown + "/" + parts[i]);
    const int next = ::openat(fd, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int err = errno;
    ::close(fd);
    if (next < 0) {
      if (err == ENOENT) return {};  // nothing there to remove
      // A link on the way: O_NOFOLLOW with O_DIRECTORY reports it as not a directory.
      return drovane::Fail(Error::New(ErrnoText("open", shown, err)));
    }
    fd = next;
  }
  auto s = RemoveAt(fd, parts.back(), path);
  ::close(fd);
  return s;
}

Task<void> Core::handleDelFile(Action& a, ActionResult& r) {
  std::string path = TextData(a);
  auto work = [this, path = std::move(path), reply = r]() mutable -> Task<void> {
    auto job = [path]() -> std::string {
      drovane::constant::AsCaller as;
      if (auto st = as.status(); !st) return st.error().text();
      auto safe = SafeDeletePath(path);
      if (!safe) return safe.error().text();
      auto s = RemoveTree(*safe);
      return s ? std::string() : s.error().text();
    };
    Reply(reply, co_await drovane::offload(std::move(job)));
  };
  drovane::spawn(ex_, std::move(work), "deleteFile");
  co_return;
}
}  // namespace kalvento::core
