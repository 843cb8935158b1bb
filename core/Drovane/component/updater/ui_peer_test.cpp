// The external UI updater against dashboards served by nginx.

#include "component/updater/ui.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "component/resource/testutil.h"
#include "component/updater/archive.h"
#include "component/updater/archive_testutil.h"
#include "constant/path/path.h"

namespace drovane::updater {
namespace {

namespace fs = std::filesystem;
using resource::testing::Nginx;
using resource::testing::TempDir;
using testing::Dir;
using testing::Entry;
using testing::File;
using testing::HardLink;
using testing::Link;
using testing::Kind;
using testing::MakeArchive;

// A file that cannot be opened gives an empty string, so a missing file fails the content
// comparison instead of stopping the test.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Uses lstat, so a link reports its own mode and not that of the file it names. A missing path
// gives 0, which matches none of the modes the tests expect.
unsigned ModeOf(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Every path under dir, relative to it, sorted.
std::vector<std::string> Tree(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // An error ends the walk, and a missing directory gives an empty list. Directories are listed as
  // well as files, so an empty leftover directory is noticed too.
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); ++it)
    out.push_back(fs::relative(it->path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

// Runs each test with its own server and its own temporary home directory. The updaters under test
// resolve their targets against that home, so Home()/ui is the default target.
class UIUpdaterPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PROGRAMS("nginx");
    std::string why;
    nginx_ = Nginx::Start(&why);
    ASSERT_TRUE(nginx_) << why;
    home_ = std::make_unique<TempDir>();
    // The home directory lies one level down, so that what lands beside it
    // (outside) can be seen.
    fs::create_directories(home_->path() + "/home");
    constant::Path().SetHomeDir(home_->path() + "/home");
  }
  // The home directory is process-wide state that outlives the fixture, so it is reset before the
  // temporary directory is removed.
  void TearDown() override { constant::Path().SetHomeDir(""); }

  std::string Home() const { return home_->path() + "/home"; }

  // An updater of the default target (home/ui) for the archive served as name.
  std::shared_ptr<UIUpdater> Serving(const std::string& name, const std::string& body, const std::string& ui = "",
                                     const std::string& uiName = "") {
    // Serving the same name again replaces the archive behind an unchanged URL.
    nginx_->Serve(name, body);
    return NewUiUpdater(nullptr, ui, nginx_->Url(name), uiName);
  }

  // Includes a sub-directory and a file that no new dashboard in these tests contains, so merging
  // instead of replacing would be seen.
  void InstallOld() {
    fs::create_directories(Home() + "/ui/old");
    std::ofstream(Home() + "/ui/index.html") << "old";
    std::ofstream(Home() + "/ui/old/keep.js") << "old js";
  }
  void ExpectOld() {
    EXPECT_EQ(Slurp(Home() + "/ui/index.html"), "old");
    // Compares the whole tree, so a file added by a failed installation is caught as well as one
    // that was lost.
    EXPECT_EQ(Tree(Home() + "/ui"), (std::vector<std::string>{"index.html", "old", "old/keep.js"}));
  }

  std::unique_ptr<Nginx> nginx_;
  std::unique_ptr<TempDir> home_;
};

TEST_F(UIUpdaterPeer, TargetsFollowTheSettings) {
  // Only the constructor's choices are looked at here, so the URL "u" is never fetched.
  auto plain = NewUiUpdater(nullptr, "", "u", "");
  EXPECT_EQ(plain->ExternalUIPath(), Home() + "/ui");
  EXPECT_FALSE(plain->AutoDownload());
  auto named = NewUiUpdater(nullptr, "", "u", "dash");
  EXPECT_EQ(named->ExternalUIPath(), Home() + "/ui/dash");
  EXPECT_TRUE(named->AutoDownload());
  auto relative = NewUiUpdater(nullptr, "board", "u", "");
  EXPECT_EQ(relative->ExternalUIPath(), Home() + "/board");
  EXPECT_TRUE(relative->AutoDownload());
  // An absolute directory is taken as it stands, not placed under the home directory, and the name
  // is still appended to it.
  auto absolute = NewUiUpdater(nullptr, "/srv/board", "u", "x");
  EXPECT_EQ(absolute->ExternalUIPath(), "/srv/board/x");
}

// Both archive kinds, with and without a single root folder; modes are
// masked to 0644 and 0755 and the old dashboard is replaced whole.
TEST_F(UIUpdaterPeer, InstallsZipAndTarGzDashboards) {
  struct Case {
    const char* what;
    Kind kind;
    bool single_root;
  };
  const Case cases[] = {
      {"zip with one root folder", Kind::Zip, true},
      {"zip without", Kind::Zip, false},
      {"tar.gz with one root folder", Kind::TarGz, true},
      {"tar.gz without", Kind::TarGz, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(Home() + "/ui");
    // Gives each case an old dashboard to replace. The expected tree below has no "old" entry,
    // which proves that the directory was swapped and not merged.
    InstallOld();
    const std::string p = c.single_root ? "dist/" : "";
    std::vector<Entry> entries;
    // With one root folder every path starts with dist/, which the updater strips, so all four
    // cases must end in the same tree.
    if (c.single_root) entries.push_back(Dir("dist/"));
    entries.push_back(File(p + "index.html", "<html>new</html>", 0666));
    entries.push_back(Dir(p + "assets/"));
    // A file with an execute bit comes out as 0755 and one without as 0644: 04777 and 02751 lose
    // their setuid and setgid bits, and 0600 is widened to 0644.
    entries.push_back(File(p + "assets/app.js", "js", 04777));
    entries.push_back(File(p + "assets/tool", "#!/bin/sh\n", 02751));
    entries.push_back(File(p + "deep/a/b/c.css", "css", 0600));  // parents not listed
    auto u = Serving("dash.bin", MakeArchive(c.kind, entries));
    auto st = u->DownloadUI();
    ASSERT_TRUE(st) << st.error().text();
    const std::string ui = Home() + "/ui";
    EXPECT_EQ(Tree(ui), (std::vector<std::string>{"assets", "assets/app.js", "assets/tool", "deep", "deep/a",
                                                  "deep/a/b", "deep/a/b/c.css", "index.html"}));
    EXPECT_EQ(Slurp(ui + "/index.html"), "<html>new</html>");
    EXPECT_EQ(ModeOf(ui + "/index.html"), 0644u);
    EXPECT_EQ(ModeOf(ui + "/assets/app.js"), 0755u);
    EXPECT_EQ(ModeOf(ui + "/assets/tool"), 0755u);
    EXPECT_EQ(ModeOf(ui + "/deep/a/b/c.css"), 0644u);
    EXPECT_EQ(ModeOf(ui + "/assets"), 0755u);
    EXPECT_EQ(ModeOf(ui + "/deep/a"), 0755u);
    EXPECT_EQ(ModeOf(ui), 0755u);
    // Nothing is left beside the target.
    EXPECT_EQ(Tree(Home()), (std::vector<std::string>{"ui", "ui/assets", "ui/assets/app.js", "ui/assets/tool",
                                                      "ui/deep", "ui/deep/a", "ui/deep/a/b", "ui/deep/a/b/c.css",
                                                      "ui/index.html"}));
  }
}

// Hostile archives fail whole: the old dashboard stays and nothing is
// written outside the target.
TEST_F(UIUpdaterPeer, RefusesHostileArchives) {
  // Every case puts an escaping path or link in the archive; error is only the start of the
  // message, as the offending name follows it.
  struct Case {
    const char* what;
    Kind kind;
    std::vector<Entry> entries;
    std::string error;  // after "can't extract compressed file: "
  };
  const std::string ui = Home() + "/ui";
  // "a/../../evil" steps into one directory and out of two, so it ends beside the root. Link
  // targets count from the link's own directory. In the first case a harmless index.html comes
  // before the bad entry and must not be installed either.
  const Case cases[] = {
      {"parent step", Kind::Zip, {File("index.html", "x"), File("../evil", "x")}, "invalid file path: "},
      {"parent step inside", Kind::TarGz, {File("a/../../evil", "x")}, "invalid file path: "},
      {"absolute path", Kind::TarGz, {File("/tmp/evil-abs", "x")}, "invalid file path: "},
      {"link out of the tree", Kind::TarGz, {Link("link", "../../outside")}, "invalid link target: "},
      {"absolute link", Kind::Zip, {Link("dist/passwd", "/etc/passwd")}, "invalid link target: "},
      {"hard link out", Kind::TarGz, {HardLink("h", "../outside")}, "invalid link target: "},
      {"file then a link over a parent step", Kind::TarGz, {File("a/x", "x"), Link("a/l", "../../../x")},
       "invalid link target: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(ui);
    InstallOld();
    // Taken one level above the home directory and after the old dashboard is in place, so the
    // comparison below covers files dropped beside the home directory and temporary directories
    // left behind.
    const auto outsideBefore = Tree(home_->path());
    auto u = Serving("bad.bin", MakeArchive(c.kind, c.entries));
    auto st = u->DownloadUI();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().text().starts_with("can't extract compressed file: " + c.error)) << st.error().text();
    ExpectOld();
    EXPECT_EQ(Tree(home_->path()), outsideBefore);
    // The absolute path lies outside the tree compared above, so it needs a check of its own.
    EXPECT_FALSE(fs::exists("/tmp/evil-abs"));
  }
  // A link that stays inside is not created, and the rest installs.
  fs::remove_all(ui);
  auto ok = Serving("ok.bin", MakeArchive(Kind::TarGz, {File("a/x", "x"), Link("a/l", "x")}));
  ASSERT_TRUE(ok->DownloadUI());
  // Without the link the archive holds only the folder "a", which then counts as the single root.
  // Its contents move up, so the file is "x" and not "a/x".
  EXPECT_EQ(Tree(ui), std::vector<std::string>{"x"});
}

TEST_F(UIUpdaterPeer, FailuresBeforeTheSwapLeaveTheOldDashboard) {
  InstallOld();
  // An error page: not an archive.
  auto missing = NewUiUpdater(nullptr, "", nginx_->Url("missing.zip"), "");
  auto st = missing->DownloadUI();
  ASSERT_FALSE(st);
  // The status is not checked, so the server's error page arrives as an ordinary body and is
  // refused only when it is unpacked.
  EXPECT_EQ(st.error().text(), "can't extract compressed file: unknown or unsupported file type");
  ExpectOld();
  // A truncated archive.
  // Incompressible content, so that the cut falls inside the file's data.
  std::string noise(200000, '\0');
  // A fixed starting value makes the noise, and so the place of the cut, the same in every run.
  std::uint32_t x = 12345;
  for (auto& ch : noise) {
    x = x * 1103515245u + 12345u;
    // Takes the top byte because the low bits of such a generator repeat after a short period and
    // would compress.
    ch = static_cast<char>(x >> 24);
  }
  const std::string whole = MakeArchive(Kind::TarGz, {File("index.html", noise)});
  // Noise hardly shrinks, so the archive is about 200,000 bytes and half of it ends well inside
  // index.html.
  auto cut = Serving("cut.tgz", whole.substr(0, whole.size() / 2));
  st = cut->DownloadUI();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("can't extract compressed file: ")) << st.error().text();
  ExpectOld();
  // A body over the size limit.
  auto big = Serving("big.zip", MakeArchive(Kind::Zip, {File("index.html", noise)}));
  // The same noise makes an archive of about 200,000 bytes, twice this limit, so the download
  // fails before anything is unpacked.
  big->SetDownloadLimits(std::chrono::seconds(30), 100000);
  st = big->DownloadUI();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("can't download file: response body of ")) << st.error().text();
  ExpectOld();
  // Nothing answers.
  auto down = NewUiUpdater(nullptr, "", "http://127.0.0.1:1/ui.zip", "");
  st = down->DownloadUI();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("can't download file: ")) << st.error().text();
  ExpectOld();
  // Also shows that the temporary directories of the attempts that failed while unpacking were
  // removed.
  EXPECT_EQ(Tree(Home()), (std::vector<std::string>{"ui", "ui/index.html", "ui/old", "ui/old/keep.js"}));
}

// A target that is, or holds, the home directory is never replaced.
TEST_F(UIUpdaterPeer, RefusesTargetsHoldingTheHomeDirectory) {
  // Stands for the user's own files: it would disappear if the home directory were swapped for a
  // dashboard.
  std::ofstream(Home() + "/config.yaml") << "keep me";
  const std::string archive = MakeArchive(Kind::Zip, {File("index.html", "x")});
  // The forms are the home directory relative and absolute, its parent, the root, and a path that
  // reaches home only once ".." is resolved and the trailing slash is ignored.
  for (const std::string& ui : std::vector<std::string>{".", Home(), home_->path(), "/", Home() + "/../home/"}) {
    SCOPED_TRACE(ui);
    auto u = Serving("dash.zip", archive, ui);
    auto st = u->DownloadUI();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().text().starts_with("refusing to install the UI into ")) << st.error().text();
    EXPECT_EQ(Slurp(Home() + "/config.yaml"), "keep me");
  }
  // A symbolic link naming the home directory is seen through.
  fs::create_directory_symlink(Home(), Home() + "/ui-link");
  // The target's text lies inside the home directory and would pass; only resolving the link shows
  // that it is the home directory itself.
  auto linked = Serving("dash.zip", archive, "ui-link");
  EXPECT_FALSE(linked->DownloadUI());
  EXPECT_EQ(Slurp(Home() + "/config.yaml"), "keep me");
  // A target inside the home directory is allowed, as only being or holding a guarded directory
  // counts.
  EXPECT_EQ(UnsafeUITarget(Home() + "/ui"), "");
}

TEST_F(UIUpdaterPeer, AutoDownloadOnlyIntoAnEmptyTarget) {
  const std::string archive = MakeArchive(Kind::Zip, {File("index.html", "auto")});
  // The name "dash" is what turns auto download on here. The target is Home()/ui/dash, whose
  // parent does not exist yet and is made by the installation.
  auto u = Serving("auto.zip", archive, "", "dash");
  u->AutoDownloadUI();  // missing target: downloads
  EXPECT_EQ(Slurp(Home() + "/ui/dash/index.html"), "auto");
  // Other content at the same URL, so a download that should have been skipped would show in
  // index.html.
  nginx_->Serve("auto.zip", MakeArchive(Kind::Zip, {File("index.html", "second")}));
  u->AutoDownloadUI();  // holds an entry: skipped
  EXPECT_EQ(Slurp(Home() + "/ui/dash/index.html"), "auto");
  ASSERT_TRUE(u->DownloadUI());  // forced
  EXPECT_EQ(Slurp(Home() + "/ui/dash/index.html"), "second");
  // Without external-ui and external-ui-name, auto download is off.
  auto off = Serving("auto.zip", archive);
  off->AutoDownloadUI();
  EXPECT_FALSE(fs::exists(Home() + "/ui/index.html"));
  SetDefaultUiUpdater(u);
  EXPECT_EQ(DefaultUiUpdater(), u);
  // The default updater is process-wide, so it is cleared to keep later tests from finding one
  // tied to this test's server.
  SetDefaultUiUpdater(nullptr);
}

}  // namespace
}  // namespace drovane::updater
