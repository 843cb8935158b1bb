/*
 * Holds the kernel's home directory, config name and allowed directories, builds paths from them
 * and decides whether a path may be used. Settings live in a State that is replaced whole under a
 * mutex; readers take a snapshot and then work without the lock. The safe-path check follows
 * symbolic links on both sides before comparing. Data-file lookups scan the home directory
 * ignoring letter case and record the name they find in a separately locked, process-wide set of
 * names.
 */
#include "constant/path/path.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <initializer_list>

#include "common/utils/hash.h"
#include "constant/path/caller.h"

namespace drovane::constant {

namespace {

// Lexical cleaning: no repeated separators, no "." elements, ".." folded
// into its parent where there is one (and dropped at the root); "" is ".".
std::string clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  const std::size_t n = path.size();
  std::string out;
  out.reserve(n);
  // dotdot is the length that a ".." may not cut below: the root slash, or the leading ".."
  // elements already kept. For "../a/.." it is 2 after the first element, so the last one removes
  // "/a" and leaves "..".
  std::size_t r = 0, dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      // Reading path[r + 1] in the test above is in range, because a "." at the very end was taken
      // by the branch before.
      r += 2;
      if (out.size() > dotdot) {
        // Walks back to the slash before the last element and cuts there: "/a/b" stops at index 2
        // and leaves "/a".
        std::size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        // A relative path has no known parent to fold into, so the ".." is kept and the floor
        // moves past it.
        if (!out.empty()) out.push_back('/');
        out.append("..");
        dotdot = out.size();
      }
    } else {
      // The root slash already separates the first element of an absolute path; adding one here
      // would double it.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

// Joins the non-empty elements with "/" and cleans the result; "" when all are empty.
std::string join(std::initializer_list<std::string_view> parts) {
  // An absolute later part does not replace the earlier ones: "/h" and "/x" give "/h/x". A ".."
  // can climb out of the first part, though: "/h" and "../x" give "/x", so a joined path is not
  // bound to stay below it.
  std::string joined;
  for (auto p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined.push_back('/');
    joined.append(p);
  }
  if (joined.empty()) return {};
  return clean(joined);
}

bool is_abs(std::string_view p) { return !p.empty() && p.front() == '/'; }

// Empty pieces from repeated slashes are dropped, while "." and ".." are kept for physical() to
// interpret.
std::vector<std::string> split_components(std::string_view p) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (j > i) out.emplace_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::string join_components(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& c : parts) {
    out.push_back('/');
    out.append(c);
  }
  return out.empty() ? "/" : out;
}

// The physical form of an absolute path: every symbolic link along it is
// followed, also a dangling last one (a write would create its target), and
// ".." applies to where a link led. Components past the first missing one
// are taken lexically. nullopt for a link loop or an unreadable link.
std::optional<std::string> physical(std::string_view abs_path) {
  // Bounds the links followed in total, so a loop ends with nullopt at the 41st.
  constexpr int kMaxLinks = 40;
  std::deque<std::string> todo;
  for (auto& c : split_components(abs_path)) todo.push_back(std::move(c));
  // The resolved prefix, one component per entry. Followed links have been replaced by their
  // targets, so removing the last entry gives the physical parent.
  std::vector<std::string> out;
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::size_t missing_at = kNone;  // out.size() when a component was first missing
  int links = 0;
  while (!todo.empty()) {
    std::string c = std::move(todo.front());
    todo.pop_front();
    if (c == ".") continue;
    if (c == "..") {
      if (!out.empty()) out.pop_back();
      // Once the missing component itself has been removed, lookups resume. If "/a" exists and
      // "/a/x" does not, missing_at is 2; a following ".." leaves one entry, and later names are
      // checked on disk again.
      if (missing_at != kNone && out.size() < missing_at) missing_at = kNone;
      continue;
    }
    out.push_back(std::move(c));
    // Nothing can exist below a missing component, so the rest is taken without asking the file
    // system.
    if (missing_at != kNone) continue;
    std::string current = join_components(out);
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0) {
      // Each lstat failure counts as missing, also one caused by a lack of permission.
      missing_at = out.size();
      continue;
    }
    if (!S_ISLNK(st.st_mode)) continue;
    if (++links > kMaxLinks) return std::nullopt;
    // Some links, such as those under /proc, report size 0, so a default size is used then.
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 256), '\0');
    for (;;) {
      ssize_t len = ::readlink(current.c_str(), target.data(), target.size());
      if (len < 0) return std::nullopt;
      // readlink cuts a long target silently and adds no terminator. A result that fills the
      // buffer may therefore be incomplete, and is read again with twice the room.
      if (static_cast<std::size_t>(len) < target.size()) {
        target.resize(static_cast<std::size_t>(len));
        break;
      }
      target.resize(target.size() * 2);
    }
    // The target takes the place of the link's name: a relative one continues from the link's
    // directory, an absolute one starts again at the root.
    out.pop_back();
    if (is_abs(target)) out.clear();
    auto parts = split_components(target);
    // The target's components go in front of the remaining ones, because they may be links
    // themselves.
    todo.insert(todo.begin(), parts.begin(), parts.end());
  }
  return join_components(out);
}

// The form compared by the safe-path check: absolute and physical.
std::optional<std::string> comparable(std::string_view path) {
  if (is_abs(path)) return physical(path);
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return clean(path);  // both sides are relative then; compare them lexically
  return physical(cwd.string() + "/" + std::string(path));
}

// True when target is base or lies below it; both cleaned, of one kind.
bool within(std::string_view base, std::string_view target) {
  if (base == "/") return true;
  // "." covers relative paths that do not climb out. The slash in the prefix test keeps a name
  // such as "..x" inside.
  if (base == ".") return target != ".." && !target.starts_with("../");
  if (target == base) return true;
  // The slash check stops "/home/ab" from passing as a child of "/home/a".
  return target.size() > base.size() && target.starts_with(base) && target[base.size()] == '/';
}

// Only these exact spellings switch the option on; an unset variable or another word such as "yes"
// leaves it off.
bool parse_bool_true(const std::optional<std::string>& v) {
  if (!v) return false;
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (*v == t) return true;
  return false;
}

std::string_view trim_space(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

bool equal_fold_ascii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// The four database-name values, each read and written whole under one lock.
struct DatabaseNames {
  std::mutex mutex;
  std::string geoip = "GeoIP.dat";
  std::string geosite = "GeoSite.dat";
  std::string asn = "ASN.mmdb";
  std::string bundle = "BundleMRS.7z";
};

DatabaseNames& names() {
  static DatabaseNames n;
  return n;
}

// The member pointer selects the name. A copy is returned, so no reference outlives the lock.
std::string load(std::string DatabaseNames::*field) {
  auto& n = names();
  std::lock_guard lock(n.mutex);
  return n.*field;
}

void store(std::string DatabaseNames::*field, std::string value) {
  auto& n = names();
  std::lock_guard lock(n.mutex);
  n.*field = std::move(value);
}

// The first non-directory entry of home, in byte order of names, equal to one
// of the given names in any letter case; records its on-disk name. Empty
// when home cannot be listed.
std::string find_data_file(const std::string& home, std::initializer_list<std::string_view> wanted,
                           std::string DatabaseNames::*field, const std::string& fallback_name,
                           bool fallback_to_current) {
  // Two different outcomes: a home that is empty or cannot be listed gives "", while a listed home
  // without a match gives the fallback path, which may not exist.
  if (home.empty()) return {};
  std::error_code ec;
  std::filesystem::directory_iterator it(home, ec);
  if (ec) return {};
  std::vector<std::pair<std::string, bool>> entries;  // name, is a directory
  for (const std::filesystem::directory_iterator end; it != end;) {
    std::error_code type_ec;
    // A type that cannot be read counts as not a directory, so the entry stays a candidate.
    entries.emplace_back(it->path().filename().string(), it->is_directory(type_ec));
    it.increment(ec);
    if (ec) return {};
  }
  // Directory order is unspecified; sorting makes the choice repeatable. With both "GeoIP.dat" and
  // "geoip.dat" present the first wins, since capitals sort before small letters.
  std::sort(entries.begin(), entries.end());
  for (const auto& [name, is_dir] : entries) {
    if (is_dir) continue;
    // The order of the wanted names gives no preference: the first sorted entry that matches one
    // of them is taken.
    for (auto w : wanted) {
      if (equal_fold_ascii(name, w)) {
        store(field, name);
        return join({home, name});
      }
    }
  }
  // Nothing is recorded without a match, so the stored name stays what it was.
  return join({home, fallback_to_current ? load(field) : fallback_name});
}

// The real user's home from the user database; nullopt when unknown.
std::optional<std::string> caller_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system sets no limit, hence the fixed size.
  std::vector<char> buf(static_cast<std::size_t>(size > 0 ? size : 16384));
  passwd pw{};
  passwd* found = nullptr;
  // getpwuid_r can return 0 and still find no entry, so the result pointer is tested as well.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !pw.pw_dir) return std::nullopt;
  // pw_dir points into buf, so it must be copied before returning.
  return std::string(pw.pw_dir);
}

}  // namespace

std::optional<std::string> detail::ProcessGetenv(const char* name) {
  if (RunsPrivileged()) {
    // The caller's environment decides nothing here.
    if (std::string_view(name) == "HOME") return caller_home();
    return std::nullopt;
  }
  // A variable set to nothing comes back as an empty string, not nullopt; InitFromEnv tells the
  // two apart.
  const char* v = ::secure_getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

KernelPaths::KernelPaths(const Getenv& getenv) { InitFromEnv(getenv); }

void KernelPaths::InitFromEnv(const Getenv& getenv) {
  // The new state is built completely before it is published, so a reader sees the old settings or
  // the new ones, never a mixture. The lock is held only for the exchange.
  auto st = std::make_shared<State>();

  std::string user_home;
  // An empty HOME counts as unset. If the working directory is unknown too, the candidate stays
  // relative.
  if (auto h = getenv("HOME"); h && !h->empty()) {
    user_home = *h;
  } else {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (!ec) user_home = cwd.string();
  }
  std::string candidate = join({user_home, ".config", "nabiro"});
  struct stat sb {};
  auto xdg = getenv("XDG_CONFIG_HOME");
  // An existing directory under the user's home takes precedence; XDG_CONFIG_HOME counts only when
  // that one cannot be found.
  if (::stat(candidate.c_str(), &sb) != 0 && xdg)
    st->home_dir = join({*xdg, "nabiro"});
  else
    st->home_dir = std::move(candidate);

  st->allow_unsafe_path = parse_bool_true(getenv("SKIP_SAFE_PATH_CHECK"));
  if (auto safe = getenv("SAFE_PATHS")) {
    std::string_view rest = *safe;
    for (;;) {
      auto colon = rest.find(':');
      // Without a further colon the substring runs to the end, so the last piece is stored before
      // the loop breaks. "/a: /b :" gives "/a" and "/b"; blank pieces are skipped.
      auto piece = trim_space(rest.substr(0, colon));
      if (!piece.empty()) st->safe_paths.emplace_back(piece);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  st->config_file = "config.yaml";

  std::lock_guard lock(mutex_);
  state_ = std::move(st);
}

std::shared_ptr<const KernelPaths::State> KernelPaths::snapshot() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void KernelPaths::SetHomeDir(std::string dir) {
  // The lock covers both the copy and the exchange; otherwise two writers could start from the
  // same state and one change would be lost. Snapshots taken earlier keep the old directory.
  std::lock_guard lock(mutex_);
  auto next = std::make_shared<State>(*state_);
  next->home_dir = std::move(dir);
  state_ = std::move(next);
}

std::string KernelPaths::HomeDir() const { return snapshot()->home_dir; }

std::string KernelPaths::Config() const { return snapshot()->config_file; }

std::string KernelPaths::Cache() const { return join({snapshot()->home_dir, "cache.db"}); }

std::string KernelPaths::GetAssetLocation(std::string_view file) const {
  // An absolute name is still placed below the home directory here, unlike in Resolve, which
  // returns it as it is.
  return join({snapshot()->home_dir, file});
}

std::string KernelPaths::Resolve(std::string_view path) const {
  if (is_abs(path)) return std::string(path);
  // Resolving is not checking: a relative path with ".." may lead outside the home directory, and
  // IsSafePath has to be asked.
  return join({snapshot()->home_dir, path});
}

bool KernelPaths::IsSafePath(std::string_view path) const {
  // One snapshot serves the whole check, so the home directory and the allowed list belong to the
  // same settings.
  auto st = snapshot();
  if (st->allow_unsafe_path) return true;
  std::string resolved = is_abs(path) ? std::string(path) : join({st->home_dir, path});
  // Resolving costs a file-system call per component, so the target is resolved at most once and
  // reused for each allowed directory.
  std::optional<std::string> target;  // computed on first use
  bool target_done = false;
  auto check = [&](const std::string& allowed) {
    const std::string dir = allowed.empty() ? std::string(".") : allowed;
    if (is_abs(dir) != is_abs(resolved)) return false;  // cannot be related
    if (!target_done) {
      target = comparable(resolved);
      target_done = true;
    }
    // A target that cannot be resolved, for example a link loop, matches no directory and is
    // refused.
    if (!target) return false;
    // The allowed directory is resolved too, so one that is itself a link still matches the paths
    // below it.
    auto base = comparable(dir);
    return base && within(*base, *target);
  };
  if (check(st->home_dir)) return true;
  for (const auto& dir : st->safe_paths)
    if (check(dir)) return true;
  return false;
}

std::vector<std::string> KernelPaths::SafePaths() const {
  auto st = snapshot();
  std::vector<std::string> out;
  out.reserve(st->safe_paths.size() + 1);
  out.push_back(st->home_dir);
  out.insert(out.end(), st->safe_paths.begin(), st->safe_paths.end());
  return out;
}

// Lists the home directory first, then the configured ones, separated by spaces, as in "[/h /a]".
Error KernelPaths::ErrNotSafePath(std::string_view path) const {
  auto dirs = SafePaths();
  std::string list = "[";
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    if (i) list.push_back(' ');
    list.append(dirs[i]);
  }
  list.push_back(']');
  return Error::New(
      fmt::format("path is not subpath of home directory or SAFE_PATHS: {} \n allowed paths: {}", path, list));
}

std::string KernelPaths::GetPathByHash(std::string_view dir, std::string_view text) const {
  // The file name comes from the hash, so the same text gives the same path, and slashes in the
  // text add no path elements.
  return join({snapshot()->home_dir, dir, utils::MakeHash(text).String()});
}

std::string KernelPaths::MMDB() const {
  // This lookup and GeoIP() record into the same name, whichever matched last. The fallback is
  // therefore a fixed name rather than the recorded one.
  return find_data_file(HomeDir(), {"Country.mmdb", "geoip.db", "geoip.quorndb"}, &DatabaseNames::geoip,
                        "geoip.quorndb", false);
}

std::string KernelPaths::ASN() const {
  // With true as the last argument the recorded name is the fallback, so the empty fallback name
  // is not used.
  return find_data_file(HomeDir(), {"ASN.mmdb"}, &DatabaseNames::asn, {}, true);
}

std::string KernelPaths::BundleMRS() const {
  return find_data_file(HomeDir(), {"BundleMRS.7z"}, &DatabaseNames::bundle, {}, true);
}

std::string KernelPaths::GeoIP() const {
  return find_data_file(HomeDir(), {"GeoIP.dat"}, &DatabaseNames::geoip, "GeoIP.dat", false);
}

std::string KernelPaths::GeoSite() const {
  return find_data_file(HomeDir(), {"GeoSite.dat"}, &DatabaseNames::geosite, "GeoSite.dat", false);
}

KernelPaths& Path() {
  // Built on first use, from the environment at that moment; later changes to the environment show
  // only after InitFromEnv runs again.
  static KernelPaths paths(detail::ProcessGetenv);
  return paths;
}

std::string GeoIPDatabaseName() { return load(&DatabaseNames::geoip); }
std::string GeoSiteDatabaseName() { return load(&DatabaseNames::geosite); }
std::string ASNDatabaseName() { return load(&DatabaseNames::asn); }
std::string RuleBundleName() { return load(&DatabaseNames::bundle); }

namespace detail {
void InitPathsFromEnv(const KernelPaths::Getenv& getenv) {
  Path().InitFromEnv(getenv);
  // Earlier lookups may have replaced the names, so they return to their defaults along with the
  // paths. Each store locks separately, so a concurrent reader can meet old and new names side by
  // side.
  DatabaseNames fresh;
  store(&DatabaseNames::geoip, fresh.geoip);
  store(&DatabaseNames::geosite, fresh.geosite);
  store(&DatabaseNames::asn, fresh.asn);
  store(&DatabaseNames::bundle, fresh.bundle);
}
}  // namespace detail

}  // namespace drovane::constant
