/*
 * Checks how the home directory is chosen from an environment, how paths are resolved and judged
 * against the allowed roots, how data files are found, and how a process with a raised effective
 * uid acts for its caller. Many tests build their own KernelPaths from a map-backed environment.
 * The Finders tests and the forked child use the process-wide record instead, since the database
 * names they check are process-wide too, so both re-initialise it first. Link and finder tests
 * work on real files in a temporary directory, while paths such as /h are only names.
 */
#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "constant/path/caller.h"
#include "constant/path/path.h"
#include "testing/peer.h"

namespace drovane::constant {
namespace {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::string>;

// The map is moved into the returned function, which therefore owns its data and may outlive the
// argument. A variable that is present but empty comes back as an empty text, a missing one as
// nullopt, so tests can tell the two apart.
KernelPaths::Getenv getenv_of(Env env) {
  return [env = std::move(env)](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// A fresh directory, removed with everything in it (links are not followed).
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so it needs this writable string;
    // afterwards tmpl holds the real name.
    std::string tmpl = (fs::temp_directory_path() / "paths-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    // The physical form, so expectations do not depend on links above it.
    path_ = fs::canonical(tmpl).string();
  }
  // The error_code form keeps the destructor from throwing; a failed removal is ignored.
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  // Plain text joining with no cleaning, so tmp / "without/" keeps its trailing slash, which one
  // of the HOME cases below depends on.
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

 private:
  std::string path_;
};

// The temporary stream is closed at the end of the statement, so the file is complete when the
// call returns. An existing file is truncated first.
void touch(const std::string& p) { std::ofstream(p) << "x"; }

TEST(KernelPathsStartup, HomeDirectoryChoice) {
  TempDir tmp;
  fs::create_directories(tmp / "with/.config/nabiro");
  fs::create_directories(tmp / "without");
  struct Case {
    Env env;
    std::string home;
  };
  // An existing .config/nabiro under HOME wins even when XDG_CONFIG_HOME is set. Only when it is
  // missing does the XDG directory count, and there the joined path is cleaned: "/xdg/" gives
  // "/xdg/nabiro".
  const Case cases[] = {
      {{{"HOME", tmp / "with"}}, tmp / "with/.config/nabiro"},
      {{{"HOME", tmp / "with"}, {"XDG_CONFIG_HOME", "/xdg"}}, tmp / "with/.config/nabiro"},
      {{{"HOME", tmp / "without"}}, tmp / "without/.config/nabiro"},
      {{{"HOME", tmp / "without"}, {"XDG_CONFIG_HOME", "/xdg/"}}, "/xdg/nabiro"},
      {{{"HOME", tmp / "without"}, {"XDG_CONFIG_HOME", ""}}, "nabiro"},
      {{{"HOME", tmp / "without/"}}, tmp / "without/.config/nabiro"},
  };
  for (const auto& c : cases) {
    KernelPaths p(getenv_of(c.env));
    EXPECT_EQ(p.HomeDir(), c.home);
    EXPECT_EQ(p.Config(), "config.yaml");
  }
  // No HOME: the working directory stands in.
  KernelPaths p(getenv_of({}));
  EXPECT_EQ(p.HomeDir(), fs::current_path().string() + "/.config/nabiro");
}

TEST(KernelPathsStartup, SafePathsAreSplitTrimmedAndEmptyPiecesDropped) {
  // Splitting at the colons gives "  /a \t", " ", "" and " /b  ". Trimming leaves two empty
  // pieces, which are dropped, so /a and /b remain in their written order behind the home
  // directory.
  KernelPaths p(getenv_of({{"HOME", "/nonexistent-home"}, {"SAFE_PATHS", "  /a \t: :: /b  "}}));
  p.SetHomeDir("/h");
  EXPECT_EQ(p.SafePaths(), (std::vector<std::string>{"/h", "/a", "/b"}));
  KernelPaths none(getenv_of({{"HOME", "/nonexistent-home"}}));
  none.SetHomeDir("/h");
  EXPECT_EQ(none.SafePaths(), (std::vector<std::string>{"/h"}));
}

TEST(KernelPathsStartup, SkipSafePathCheckAcceptsOnlyTrueTexts) {
  // With the check skipped, even a relative path that climbs out of the home directory is
  // accepted.
  for (std::string v : {"1", "t", "T", "TRUE", "true", "True"}) {
    KernelPaths p(getenv_of({{"HOME", "/nonexistent-home"}, {"SKIP_SAFE_PATH_CHECK", v}}));
    p.SetHomeDir("/h");
    EXPECT_TRUE(p.IsSafePath("/etc/passwd")) << v;
    EXPECT_TRUE(p.IsSafePath("../../x")) << v;
  }
  // The match is exact: mixed case such as "tRUE" and a leading space as in " 1" leave the check
  // on.
  for (std::string v : {"0", "false", "yes", "on", "", "tRUE", " 1"}) {
    KernelPaths p(getenv_of({{"HOME", "/nonexistent-home"}, {"SKIP_SAFE_PATH_CHECK", v}}));
    p.SetHomeDir("/h");
    EXPECT_FALSE(p.IsSafePath("/etc/passwd")) << v;
  }
}

class HomeH : public testing::Test {
 protected:
  // /h and the safe paths are assumed not to exist on the test machine.
  KernelPaths p{getenv_of({{"HOME", "/nonexistent-home"}, {"SAFE_PATHS", "/nonexistent-a:/nonexistent-b/"}})};
  void SetUp() override { p.SetHomeDir("/h"); }
};

TEST_F(HomeH, Resolve) {
  struct Case {
    std::string_view in, out;
  };
  // A relative path may climb out of the home directory, as Resolve does no safety check: "../q"
  // becomes /h/../q and then /q. Climbing stops at the root, so "a/../../.." gives "/".
  const Case cases[] = {
      {"x/y", "/h/x/y"}, {"/etc/z", "/etc/z"}, {"../q", "/q"},     {"", "/h"},
      {"./a//b/", "/h/a/b"}, {"/a/../b", "/a/../b"},  // absolute paths stay as given
      {"a/../../..", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(p.Resolve(c.in), c.out) << c.in;
  EXPECT_EQ(p.Cache(), "/h/cache.db");
  EXPECT_EQ(p.GetAssetLocation("ui"), "/h/ui");
}

TEST_F(HomeH, IsSafePathLexicalCases) {
  struct Case {
    std::string_view path;
    bool safe;
  };
  // Paths are compared by whole components: "/h2/a" and "/nonexistent-ab" begin with the letters
  // of an allowed root but lie outside it. ".." is applied before the comparison, so
  // "/h/x/../../etc" counts as /etc. A safe path written with a trailing slash still matches.
  const Case cases[] = {
      {"x/y", true},
      {"../q", false},
      {"/h", true},
      {"/h/", true},
      {"", true},
      {"/h2/a", false},
      {"/h/x/../y", true},
      {"/h/../etc/passwd", false},
      {"/h/x/../../etc", false},
      {"x/../../q", false},
      {"x/../y", true},
      {"/", false},
      {"/etc/passwd", false},
      {"/nonexistent-a", true},
      {"/nonexistent-a/deep/file", true},
      {"/nonexistent-ab", false},
      {"/nonexistent-b/file", true},
      {"/nonexistent-a/../nonexistent-c", false},
  };
  for (const auto& c : cases) EXPECT_EQ(p.IsSafePath(c.path), c.safe) << c.path;
}

TEST_F(HomeH, ErrNotSafePathText) {
  // The message lists the safe paths as configured, not in cleaned form, which is why
  // "/nonexistent-b/" keeps its slash.
  Error e = p.ErrNotSafePath("/etc/passwd");
  EXPECT_EQ(e.text(),
            "path is not subpath of home directory or SAFE_PATHS: /etc/passwd \n allowed paths: "
            "[/h /nonexistent-a /nonexistent-b/]");
}

TEST_F(HomeH, GetPathByHash) {
  // MD5 of the URL computed independently.
  EXPECT_EQ(p.GetPathByHash("rules", "https://example.com/rules.yaml"), "/h/rules/ee21988719b19e31d10c5523eb6f6957");
  EXPECT_EQ(p.GetPathByHash("rules", "https://example.com/rules.yaml"),
            p.GetPathByHash("rules", "https://example.com/rules.yaml"));
  // The directory is not part of the hashed text; it keeps equal texts of different kinds apart as
  // a path component.
  EXPECT_NE(p.GetPathByHash("proxies", "u"), p.GetPathByHash("rules", "u"));
}

class SymlinkHome : public testing::Test {
 protected:
  // Declared first because the initialisers of home and p use it; members are initialised in
  // declaration order.
  TempDir tmp;
  std::string home = tmp / "home";
  KernelPaths p{getenv_of({{"HOME", tmp / "user"}})};

  void SetUp() override {
    fs::create_directories(home + "/sub");
    fs::create_directories(tmp / "outside");
    touch(tmp / "outside/secret");
    touch(home + "/sub/file");
    fs::create_directory_symlink(tmp / "outside", home + "/escape");
    // A relative target is taken from the directory holding the link, so this one leads to
    // tmp/outside/secret.
    fs::create_symlink("../outside/secret", home + "/rel-escape");
    // The target is never created, so the link can be read but not followed to an existing file.
    fs::create_symlink(tmp / "outside/not-yet", home + "/dangling");
    fs::create_directory_symlink("sub", home + "/inner");
    // Seen from home/sub, two steps up reach tmp, so this leads to tmp/outside.
    fs::create_symlink("../../outside", home + "/sub/up");
    // The two links name each other, so following either one never arrives at a file; the check
    // must refuse it rather than hang.
    fs::create_symlink("loop2", home + "/loop1");
    fs::create_symlink("loop1", home + "/loop2");
    fs::create_directory_symlink(home, tmp / "home-link");
    p.SetHomeDir(home);
  }
};

TEST_F(SymlinkHome, LinksAreFollowedBeforeTheCheck) {
  struct Case {
    std::string path;
    bool safe;
  };
  // The same ".." gives different answers by spelling. Relative "escape/../outside/secret" is
  // cleaned to home/outside/secret, which is inside. The absolute spelling follows escape to
  // tmp/outside first, ".." then gives tmp, and the result is tmp/outside/secret, which is not.
  const Case cases[] = {
      {"sub/file", true},
      {"inner/file", true},            // a link that stays inside
      {"inner/../sub/file", true},
      {"escape", false},               // a link inside the home that points outside
      {"escape/secret", false},
      {"escape/new-file", false},      // missing tail under an escaping link
      {"rel-escape", false},
      {"dangling", false},             // a write would create the file outside
      {"sub/up/secret", false},
      // A relative path is joined and cleaned first, and that is the path
      // callers open; an absolute one is used as given, so ".." applies
      // where the link led.
      {"escape/../outside/secret", true},
      {home + "/escape/../outside/secret", false},
      {home + "/escape/../home/sub/file", true},
      {"loop1", false},
      {"missing/../sub/file", true},
      {"missing/deeper/file", true},
      {tmp / "home-link/sub/file", true},  // the home reached through a link
      {tmp / "home-link/escape", false},
      {tmp / "outside/secret", false},
  };
  for (const auto& c : cases) EXPECT_EQ(p.IsSafePath(c.path), c.safe) << c.path;
}

TEST_F(SymlinkHome, HomeSetThroughALinkStillMatches) {
  // The home directory is now spelled through the link while the first path below uses the
  // physical spelling; they match only because both sides are resolved.
  p.SetHomeDir(tmp / "home-link");
  EXPECT_TRUE(p.IsSafePath(home + "/sub/file"));
  EXPECT_TRUE(p.IsSafePath("sub/file"));
  EXPECT_FALSE(p.IsSafePath("escape/secret"));
  EXPECT_FALSE(p.IsSafePath(tmp / "outside"));
}

TEST_F(SymlinkHome, SafePathsAreResolvedToo) {
  fs::create_directory_symlink(tmp / "outside", tmp / "allowed-link");
  // The only configured safe path is itself a link, so its target, tmp/outside, is what becomes
  // allowed.
  KernelPaths q(getenv_of({{"HOME", tmp / "user"}, {"SAFE_PATHS", tmp / "allowed-link"}}));
  q.SetHomeDir(home);
  EXPECT_TRUE(q.IsSafePath(tmp / "outside/secret"));
  EXPECT_TRUE(q.IsSafePath("escape/secret"));  // now lands in an allowed directory
  EXPECT_FALSE(q.IsSafePath(tmp / "elsewhere"));
}

class Finders : public testing::Test {
 protected:
  TempDir tmp;
  std::string home = tmp / "home";
  void SetUp() override {
    fs::create_directories(home);
    // This also resets the recorded database names, so no test depends on what an earlier one
    // found. The home directory has to be set afterwards, since initialising chooses one from
    // HOME.
    detail::InitPathsFromEnv(getenv_of({{"HOME", tmp / "user"}}));
    Path().SetHomeDir(home);
  }
};

TEST_F(Finders, FirstMatchInByteOrderWinsAndIsRecorded) {
  touch(home + "/geoip.QUORNDB");
  touch(home + "/Country.mmdb");
  // Both files suit MMDB. "C" (0x43) sorts before "g" (0x67), so Country.mmdb wins although it was
  // created second.
  EXPECT_EQ(Path().MMDB(), home + "/Country.mmdb");
  EXPECT_EQ(GeoIPDatabaseName(), "Country.mmdb");
  // GeoIP shares the name value: whichever found a file last decides.
  touch(home + "/geoip.DAT");
  EXPECT_EQ(Path().GeoIP(), home + "/geoip.DAT");
  EXPECT_EQ(GeoIPDatabaseName(), "geoip.DAT");
  touch(home + "/geosite.dat");
  EXPECT_EQ(Path().GeoSite(), home + "/geosite.dat");
  EXPECT_EQ(GeoSiteDatabaseName(), "geosite.dat");
  touch(home + "/asn.MMDB");
  EXPECT_EQ(Path().ASN(), home + "/asn.MMDB");
  EXPECT_EQ(ASNDatabaseName(), "asn.MMDB");
  touch(home + "/bundlemrs.7Z");
  EXPECT_EQ(Path().BundleMRS(), home + "/bundlemrs.7Z");
  EXPECT_EQ(RuleBundleName(), "bundlemrs.7Z");
}

TEST_F(Finders, DefaultsWhenNothingMatches) {
  fs::create_directory(home + "/GeoIP.dat");  // a directory never matches
  touch(home + "/GeoIP.dat.bak");
  EXPECT_EQ(Path().GeoIP(), home + "/GeoIP.dat");
  EXPECT_EQ(Path().MMDB(), home + "/geoip.quorndb");
  EXPECT_EQ(Path().GeoSite(), home + "/GeoSite.dat");
  EXPECT_EQ(Path().ASN(), home + "/ASN.mmdb");
  EXPECT_EQ(Path().BundleMRS(), home + "/BundleMRS.7z");
  // MMDB returned its default geoip.quorndb above without recording it, so the shared name is
  // still GeoIP.dat.
  EXPECT_EQ(GeoIPDatabaseName(), "GeoIP.dat");
}

TEST_F(Finders, AsnAndBundleFallBackToTheLastRecordedName) {
  touch(home + "/Asn.Mmdb");
  touch(home + "/BUNDLEMRS.7z");
  EXPECT_EQ(Path().ASN(), home + "/Asn.Mmdb");
  EXPECT_EQ(Path().BundleMRS(), home + "/BUNDLEMRS.7z");
  // With the files gone, the recorded names serve as the defaults, so the finders return paths to
  // files that no longer exist.
  fs::remove(home + "/Asn.Mmdb");
  fs::remove(home + "/BUNDLEMRS.7z");
  EXPECT_EQ(Path().ASN(), home + "/Asn.Mmdb");
  EXPECT_EQ(Path().BundleMRS(), home + "/BUNDLEMRS.7z");
  // The fixed-default finders do not keep their last name.
  touch(home + "/GEOSITE.DAT");
  EXPECT_EQ(Path().GeoSite(), home + "/GEOSITE.DAT");
  fs::remove(home + "/GEOSITE.DAT");
  EXPECT_EQ(Path().GeoSite(), home + "/GeoSite.dat");
}

TEST_F(Finders, MissingHomeGivesEmptyAndChangesNothing) {
  touch(home + "/country.MMDB");
  ASSERT_EQ(Path().MMDB(), home + "/country.MMDB");
  Path().SetHomeDir(tmp / "does-not-exist");
  EXPECT_EQ(Path().MMDB(), "");
  EXPECT_EQ(Path().GeoIP(), "");
  EXPECT_EQ(Path().GeoSite(), "");
  EXPECT_EQ(Path().ASN(), "");
  EXPECT_EQ(Path().BundleMRS(), "");
  // A home directory that cannot be listed leaves the name from the earlier successful search in
  // place.
  EXPECT_EQ(GeoIPDatabaseName(), "country.MMDB");
}

TEST_F(Finders, ConcurrentFindersAndHomeChanges) {
  touch(home + "/GeoIP.dat");
  touch(home + "/Country.mmdb");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // Both spellings name the same directory, so a finder succeeds whichever one it happens to
        // read.
        if (t == 0) Path().SetHomeDir(i % 2 ? home : home + "/");
        // Threads 1 and 3 look for GeoIP, 0 and 2 for MMDB. They overwrite one shared name, so
        // either file name may be read back, but never a mixture.
        auto found = t % 2 ? Path().GeoIP() : Path().MMDB();
        EXPECT_FALSE(found.empty());
        auto name = GeoIPDatabaseName();
        EXPECT_TRUE(name == "GeoIP.dat" || name == "Country.mmdb") << name;
        EXPECT_TRUE(Path().IsSafePath("GeoIP.dat"));
      }
    });
  }
  for (auto& t : threads) t.join();
}

// Root standing in for the set-uid core: real uid nobody, effective uid
// root, in a child so the test process keeps its ids.
TEST(RunsPrivileged, TheCallersEnvironmentAndRightsApply) {
  if (::geteuid() != 0) SKIP_OR_FAIL("needs root to stand in for a set-uid process");
  constexpr uid_t kNobody = 65534;
  // mkdtemp creates the directory with mode 0700; it is opened to 0755 so that nobody can pass
  // through to the directories inside.
  TempDir tmp;
  ::chmod(tmp.path().c_str(), 0755);
  const std::string root_dir = tmp / "root-dir";  // root's, 0755: nobody cannot write here
  const std::string users = tmp / "users";
  const std::string link = tmp / "users-link";
  fs::create_directory(root_dir);
  ::chmod(root_dir.c_str(), 0755);
  fs::create_directory(users);
  ASSERT_EQ(::chown(users.c_str(), kNobody, 0), 0);
  fs::create_directory_symlink(users, link);
  // The expected home comes from the password database, because the child sets HOME to something
  // else. The text is copied out, as getpwuid may reuse its result.
  passwd* pw = ::getpwuid(kNobody);
  ASSERT_NE(pw, nullptr);
  const std::string nobody_home = std::string(pw->pw_dir) + "/.config/nabiro";

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int step = 0;
    // Checks are counted from 1 and the first false one ends the child with its number, so exit
    // status 3 means the third check failed. _exit skips destructors, which would otherwise remove
    // the directory the parent still uses.
    auto check = [&step](bool ok) {
      ++step;
      if (!ok) ::_exit(step);
    };
    // Effective and saved uid stay root, so the process can put on the caller's identity and still
    // return to root.
    check(::setresuid(kNobody, 0, 0) == 0);
    check(RunsPrivileged());
    // The environment's overrides are the caller's: ignored.
    ::setenv("SKIP_SAFE_PATH_CHECK", "1", 1);
    ::setenv("SAFE_PATHS", "/", 1);
    ::setenv("HOME", tmp.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", tmp.path().c_str(), 1);
    detail::InitPathsFromEnv(detail::ProcessGetenv);
    // Had either override been honoured, this path would be accepted.
    check(!Path().IsSafePath("/etc/passwd"));
    check(Path().SafePaths().size() == 1);
    check(Path().HomeDir() == nobody_home);
    auto create = [](const std::string& p) {
      // O_EXCL makes success mean that this very call created the file, so its owner shows which
      // identity was in force.
      int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) ::close(fd);
      return fd >= 0 ? 0 : errno;
    };
    {
      // A thread started before keeps its own identity meanwhile.
      std::promise<void> taken;
      // This thread waits until the main one has switched identity, then writes where only root
      // may. It succeeds only if the switch is limited to the thread that made it.
      std::future<int> other = std::async(std::launch::async, [&, f = taken.get_future()]() mutable {
        f.wait();
        return create(root_dir + "/other-thread");
      });
      // The caller's identity lasts for this scope; the creation in root_dir after the closing
      // brace shows that it was given back.
      AsCaller as;
      check(static_cast<bool>(as.status()));
      check(create(root_dir + "/as-caller") == EACCES);
      check(create(users + "/as-caller") == 0);
      taken.set_value();
      check(other.get() == 0);
    }
    check(create(root_dir + "/after") == 0);
    struct stat st {};
    check(::stat((users + "/as-caller").c_str(), &st) == 0 && st.st_uid == kNobody);
    // Accepted is a directory the caller owns. Refused are root's directory, a link even though it
    // leads to an accepted directory, and a missing path.
    check(static_cast<bool>(CheckCallerHome(users)));
    check(!CheckCallerHome(root_dir));
    check(!CheckCallerHome(link));
    check(!CheckCallerHome(tmp / "missing"));
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Separates a child killed by a signal from one that reported a failed check.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's check that failed";
}

// Not privileged: the environment is read as it is.
TEST(RunsPrivileged, OrdinaryProcessReadsItsEnvironment) {
  // bare skip: a set-uid run of the test, not a missing program
  if (::geteuid() != ::getuid()) GTEST_SKIP() << "runs set-uid";
  EXPECT_FALSE(RunsPrivileged());
  ::setenv("KALVENTO_PATH_TEST_VALUE", "v", 1);
  EXPECT_EQ(detail::ProcessGetenv("KALVENTO_PATH_TEST_VALUE"), "v");
  ::unsetenv("KALVENTO_PATH_TEST_VALUE");
  EXPECT_EQ(detail::ProcessGetenv("KALVENTO_PATH_TEST_VALUE"), std::nullopt);
  // With equal real and effective uids, taking the caller's identity must still report success.
  AsCaller as;
  EXPECT_TRUE(as.status());
}

}  // namespace
}  // namespace drovane::constant
