/*
 * Downloads a dashboard archive and installs it by swapping whole directories. The constructor
 * settles the target path and whether auto download is on. AutoDownloadUI and DownloadUI take the
 * mutex and then share downloadUI, which checks the target, fetches and unpacks the archive beside
 * it and renames the result into place. The process-wide current updater is kept apart from this,
 * in an atomic shared pointer.
 */
#include "component/updater/ui.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "common/atomic/shared_ptr.h"
#include "component/updater/archive.h"
#include "component/updater/download.h"
#include "constant/path/path.h"
#include "log/log.h"

namespace drovane::updater {

namespace fs = std::filesystem;

namespace {

// A static inside the function is built on first use, so it is ready even for a caller that runs
// during static initialisation.
atomic::SharedPtr<UIUpdater>& CurrentUiUpdater() {
  static atomic::SharedPtr<UIUpdater> current;
  return current;
}

// The path with symbolic links resolved as far as it exists.
fs::path Canonical(const std::string& p) {
  std::error_code ec;
  fs::path c = fs::weakly_canonical(fs::absolute(p, ec), ec);
  // When the file system cannot be asked, only the text of the path is tidied and links stay
  // unresolved.
  if (ec) return fs::path(p).lexically_normal();
  return c;
}

// True when inner is dir itself or lies inside it.
bool Within(const fs::path& inner, const fs::path& dir) {
  // Compares whole components, not characters: /srv/ui/x lies within /srv/ui, but /srv/uix does
  // not, because "uix" differs from "ui".
  auto i = inner.begin(), d = dir.begin();
  for (; d != dir.end(); ++d, ++i) {
    if (d->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *d) return false;
  }
  return true;
}

// A directory that cannot be opened and an empty one both give an empty list; only ok tells them
// apart.
std::vector<std::string> ListDir(const std::string& dir, bool* ok) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  *ok = d != nullptr;
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  ::closedir(d);
  return out;
}

// Errors are dropped, since this runs from a destructor during clean-up, where nothing could be
// returned and nothing may be thrown.
void RemoveTree(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

Error Errno(int err, std::string_view what, const std::string& path) {
  return Error::FromErrno(err, fmt::format("{} {}: {}", what, path, std::strerror(err)));
}

}  // namespace

std::string UnsafeUITarget(const std::string& target) {
  const fs::path t = Canonical(target);
  if (t.empty() || t == t.root_path()) return "it is the root directory";
  std::vector<std::pair<std::string, std::string>> guarded;
  guarded.emplace_back("the home directory", constant::Path().HomeDir());
  for (const auto& s : constant::Path().SafePaths()) guarded.emplace_back("a safe path", s);
  // HOME and the password entry are both guarded, since they can name different directories and
  // either can be missing.
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') guarded.emplace_back("the user's home", h);
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr)
    guarded.emplace_back("the user's home", pw->pw_dir);
  for (const auto& [what, path] : guarded) {
    if (path.empty()) continue;
    // Asks whether the guarded path lies in the target, not the reverse. With /home/u guarded, the
    // target /home/u/ui is allowed, while /home/u and /home are refused.
    if (Within(Canonical(path), t)) return fmt::format("it is or holds {} {}", what, path);
  }
  return {};
}

UIUpdater::UIUpdater(constant::TunnelPtr tunnel, const std::string& externalUI, std::string externalUIURL,
                     const std::string& externalUIName)
    : tunnel_(std::move(tunnel)), externalUIURL_(std::move(externalUIURL)) {
  // Giving either the directory or the name turns auto download on; with neither, the path is
  // still set, but only DownloadUI will fill it.
  if (!externalUI.empty()) {
    autoDownloadUI_ = true;
    externalUIPath_ = constant::Path().Resolve(externalUI);
  } else {
    externalUIPath_ = constant::Path().Resolve("ui");
  }
  if (!externalUIName.empty()) {
    autoDownloadUI_ = true;
    externalUIPath_ = (fs::path(externalUIPath_) / externalUIName).string();
  }
}

void UIUpdater::SetDownloadLimits(std::chrono::steady_clock::duration timeout, std::uint64_t bytes) {
  // Waits for a running download to end, so limits never change in the middle of one.
  std::lock_guard lock(mutex_);
  timeout_ = timeout;
  maxBytes_ = bytes;
}

void UIUpdater::AutoDownloadUI() {
  std::lock_guard lock(mutex_);
  if (!autoDownloadUI_) return;
  bool ok = false;
  // A missing directory lists as empty and so counts as not installed. A single entry of any kind
  // is enough to skip the download.
  if (!ListDir(externalUIPath_, &ok).empty()) {
    log::Infoln("UI already exists, skip downloading");
    return;
  }
  log::Infoln("External UI downloading ...");
  if (auto st = downloadUI(); !st) log::Errorln("Error downloading UI: {}", st.error());
}

Status UIUpdater::DownloadUI() {
  std::lock_guard lock(mutex_);
  return downloadUI();
}

// Runs with mutex_ held by the caller and must not lock it again, as std::mutex is not recursive.
Status UIUpdater::downloadUI() {
  const std::string target = externalUIPath_;
  // The target is replaced whole: never one that holds more than a dashboard.
  if (std::string why = UnsafeUITarget(target); !why.empty())
    return Fail(Errorf("refusing to install the UI into {}: {}", target, why));

  auto data = DownloadForBytes(tunnel_, externalUIURL_, timeout_, maxBytes_);
  if (!data) return Fail(Errorf("can't download file: {}", data.error()));

  const fs::path t(target);
  const std::string parent = t.parent_path().string();
  const std::string name = t.filename().string();
  std::error_code ec;
  // Only the parent is made here: mkdtemp needs it to exist, while the target itself may stay
  // missing until the rename.
  fs::create_directories(parent, ec);
  if (ec) return Fail(Errorf("create dir {}: {}", parent, ec.message()));
  // Beside the target, so that the swap is a rename on one file system.
  std::string tmp = parent + "/." + name + ".downloadUI-XXXXXX";
  // mkdtemp writes the chosen name into tmp and creates the directory with mode 0700. The mode is
  // widened next because this directory may itself become the dashboard.
  if (::mkdtemp(tmp.data()) == nullptr) return Fail(Errno(errno, "mkdtemp", tmp));
  (void)::chmod(tmp.c_str(), 0755);
  log::Debugln("extractedFolder: {}", tmp);
  // Removes tmp on every return from here on. After an exchange that is the old dashboard; after a
  // plain rename of tmp itself the path no longer exists and nothing is removed.
  struct Cleanup {
    std::string path;
    ~Cleanup() { RemoveTree(path); }
  } cleanup{tmp};

  log::Debugln("compression Type: {}", String(DetectCompression(*data)));
  if (auto st = Extract(*data, tmp); !st) return Fail(Errorf("can't extract compressed file: {}", st.error()));

  std::string root = tmp;
  bool ok = false;
  const auto entries = ListDir(tmp, &ok);
  // An archive holding only dist/ installs the contents of dist, so index.html lands directly in
  // the target. A lone regular file leaves tmp as the root.
  if (entries.size() == 1) {
    struct stat st {};
    const std::string only = tmp + "/" + entries[0];
    if (::lstat(only.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      log::Debugln("match the singleRoot: {}", only);
      root = only;
    }
  }
  log::Debugln("moveFolder from {} to {}", root, target);
  struct stat st {};
  // lstat does not follow links, so a target that is a symbolic link is refused as not being a
  // directory instead of being exchanged.
  if (::lstat(target.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return Fail(Errorf("move UI folder failed: {} is not a directory", target));
    // Both exist: exchange them in one step; the old one, now under tmp,
    // goes with the clean-up.
    if (::renameat2(AT_FDCWD, root.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0)
      return Fail(Errorf("move UI folder failed: {}", Errno(errno, "rename", target)));
  } else {
    if (::rename(root.c_str(), target.c_str()) != 0)
      return Fail(Errorf("move UI folder failed: {}", Errno(errno, "rename", target)));
  }
  (void)::chmod(target.c_str(), 0755);
  return {};
}

std::shared_ptr<UIUpdater> NewUiUpdater(constant::TunnelPtr tunnel, const std::string& externalUI,
                                        const std::string& externalUIURL, const std::string& externalUIName) {
  return std::make_shared<UIUpdater>(std::move(tunnel), externalUI, externalUIURL, externalUIName);
}

std::shared_ptr<UIUpdater> DefaultUiUpdater() { return CurrentUiUpdater().load(); }

// A caller that loaded the previous updater keeps it alive through its own shared_ptr, so
// replacing it does not cut off a download in progress.
void SetDefaultUiUpdater(std::shared_ptr<UIUpdater> u) { CurrentUiUpdater().store(std::move(u)); }

}  // namespace drovane::updater
