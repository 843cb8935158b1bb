// The privileged installation, run as root into the test prefix: the script
// through the shell in place of the prompt, the status that judges it, and
// the tun channel in front of both.
#include "privileged_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "actions/native_channels.h"
#include "platform/macos/digest_notes.h"
#include "platform/macos/support_paths.h"
#include "testing/app_test_util.h"
#include "testing/peer.h"
#include "testing/tun_prefix.h"
#include "tun_authorization.h"

namespace kalvento {
namespace {

namespace fs = std::filesystem;
namespace support = macos::support;
using macos::AdminOutcome;
using namespace std::chrono_literals;
using kalvento::testing::Await;

// Made-up digests of the length of a SHA-256 in hex, the executable's and then the library's, so
// no test depends on the real test binary.
const macos::ClientDigests kHost{std::string(64, 'a'), std::string(64, 'b')};

// Counts its runs and hands them to the shell, or answers without running.
class CountingRunner : public macos::AdminRunner {
 public:
  explicit CountingRunner(std::optional<AdminOutcome> answer = std::nullopt) : answer_(answer) {}
  AdminOutcome run(const std::string& script, const std::vector<std::string>& arguments) override {
    // Counted before the canned answer is considered, so a count of 0 proves that no prompt was
    // reached in either mode.
    ++runs;
    if (answer_) return *answer_;
    // The test already runs as root, so the shell gives the script the rights the prompt would
    // have given.
    return macos::ShellAdminRunner().run(script, arguments);
  }
  int runs = 0;

 private:
  std::optional<AdminOutcome> answer_;
};

mode_t Mode(const std::string& path) {
  // Read with lstat, so a symbolic link is judged itself and not its target.
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  EXPECT_EQ(st.st_uid, 0u) << path;
  // Keeps the set-user-id bit, which a mask of 0777 would lose: the launcher must read 04755.
  return st.st_mode & 07777;
}

bool Exists(const std::string& path) {
  std::error_code ec;
  // Does not follow links, so a dangling one left by the script counts as present too.
  return fs::exists(fs::symlink_status(path, ec));
}

// The code of the failure, or an empty string when nothing was thrown. Other exceptions pass
// through and fail the test.
std::string Code(const std::function<void()>& f) {
  try {
    f();
  } catch (const KalventoProxyFailure& e) {
    return e.code;
  }
  return "";
}

// How long this thread has waited for a CPU so far (the scheduler's count).
std::chrono::nanoseconds HeldBack() {
  std::ifstream in("/proc/thread-self/schedstat");
  long long ran = 0, waited = 0;
  in >> ran >> waited;
  // The second number of schedstat, in nanoseconds; 0 when the file cannot be read, which leaves
  // the time bound below without any allowance.
  return std::chrono::nanoseconds(waited);
}

// Works on real files with real owners and modes inside a test prefix. The bundle's core and
// launcher are small shell scripts, so a test can replace either to make an installation stale or
// to choose how the launcher behaves.
class PrivilegedInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kalvento::testing::NotRoot("installing into the test prefix").empty())
      SKIP_OR_FAIL(kalvento::testing::NotRoot("installing into the test prefix"));
    ASSERT_TRUE(prefix_.ready());
    // Every character a shell could trip over, in the bundle's path.
    bundle_ = prefix_.dir("bundle dir 'q\" \\ $(x)`y`");
    // The core is only hashed and copied in these tests; the launcher is also executed by run.
    prefix_.write(bundle_ / "KalventoCore", "#!/bin/sh\necho core\n", 0755);
    prefix_.write(bundle_ / "KalventoTunLauncher", "#!/bin/sh\necho launcher\n", 0755);
  }

  // The default user is 1234 although the tests run as root, so a record with that number shows
  // that the option was used and not the real user id. The hashing time delays clientHash, and
  // with it every status check that gets as far as the client's digests.
  std::shared_ptr<KalventoPrivilegedSupport> Support(std::shared_ptr<macos::AdminRunner> admin,
                                                     std::optional<uid_t> uid = 1234,
                                                     std::optional<macos::ClientDigests> client = kHost,
                                                     fs::path runtime = {},
                                                     std::chrono::milliseconds hashing = {}) {
    KalventoPrivilegedSupport::Options o;
    o.bundle = bundle_;
    o.uid = uid;
    // Captured by value: the function is kept in the options and called after this helper has
    // returned.
    o.clientHash = [client, hashing] {
      std::this_thread::sleep_for(hashing);
      return client;
    };
    o.admin = std::move(admin);
    o.runtimeDirectory = std::move(runtime);
    return std::make_shared<KalventoPrivilegedSupport>(std::move(o));
  }

  kalvento::testing::TunPrefix prefix_;
  fs::path bundle_;
};

TEST_F(PrivilegedInstallTest, InstallsWithTheOwnersAndModesAndIsAuthorizedForThisBuildOnly) {
  auto runner = std::make_shared<CountingRunner>();
  auto s = Support(runner);
  EXPECT_EQ(s->status(), (Json{{"authorized", false}, {"launcher", support::launcher()}}));
  // No runtime directory was given either, yet the code is that of the authorization check, which
  // comes before the socket.
  EXPECT_EQ(Code([&] { s->run("proxy-restore", {}); }), "PROXY_HELPER_UNAVAILABLE");
  ASSERT_TRUE(s->install());
  EXPECT_EQ(runner->runs, 1);
  for (const std::string& d : support::parents()) EXPECT_EQ(Mode(d), 0755u) << d;
  EXPECT_EQ(Mode(support::root()), 0755u);
  EXPECT_EQ(Mode(support::launcher()), 04755u);
  EXPECT_EQ(Mode(support::core()), 0700u);
  EXPECT_EQ(Mode(support::identity()), 0644u);
  // The staging directory is gone.
  for (const auto& e : fs::directory_iterator(support::root()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".install.")) << e.path();
  const std::optional<std::string> text = macos::ReadSmallFile(support::identity());
  ASSERT_TRUE(text);
  const auto record = macos::ParseIdentityRecord(*text);
  ASSERT_TRUE(record) << *text;
  EXPECT_EQ(record->uid, 1234u);
  EXPECT_EQ(record->client, kHost);
  EXPECT_EQ(record->core, macos::DigestFile(bundle_ / "KalventoCore"));
  // The core's digest noted for the launcher's first start, keyed by the copy in place.
  struct stat core {};
  // The installed copy's own numbers, since the note must name the file in place and not the
  // bundle's or the staged one.
  ASSERT_EQ(::stat(support::core().c_str(), &core), 0);
  EXPECT_EQ(macos::ReadSmallFile(support::digestNotes()), kalvento::testing::NoteLine(core, record->core));
  EXPECT_EQ(Mode(support::digestNotes()), 0600u);
  EXPECT_EQ(s->status(), (Json{{"authorized", true}, {"launcher", support::launcher()}}));
  // Authorized already: no second prompt.
  EXPECT_TRUE(s->install());
  EXPECT_EQ(runner->runs, 1);

  // Stale for another user, another build of the host or its library.
  EXPECT_FALSE(Support(runner, 1235)->authorized());
  // One digest differs at a time, here the library's and next the executable's, so each is shown
  // to count by itself.
  EXPECT_FALSE(Support(runner, 1234, macos::ClientDigests{kHost.executable, std::string(64, 'c')})->authorized());
  EXPECT_FALSE(Support(runner, 1234, macos::ClientDigests{std::string(64, 'c'), kHost.library})->authorized());
  EXPECT_FALSE(Support(runner, 1234, std::nullopt)->authorized());
  // Another core in the bundle, and back.
  prefix_.write(bundle_ / "KalventoCore", "#!/bin/sh\necho other core\n");
  // The same object is asked throughout, so its digest cache must notice that the file was
  // rewritten.
  EXPECT_FALSE(s->authorized());
  prefix_.write(bundle_ / "KalventoCore", "#!/bin/sh\necho core\n");
  EXPECT_TRUE(s->authorized());
  // Another launcher in the bundle.
  prefix_.write(bundle_ / "KalventoTunLauncher", "#!/bin/sh\necho launcher 2\n");
  EXPECT_FALSE(s->authorized());
  prefix_.write(bundle_ / "KalventoTunLauncher", "#!/bin/sh\necho launcher\n");
  EXPECT_TRUE(s->authorized());
  // The set-user-id bit lost, an identity file others may write.
  ASSERT_EQ(::chmod(support::launcher().c_str(), 0755), 0);
  EXPECT_FALSE(s->authorized());
  ASSERT_EQ(::chmod(support::launcher().c_str(), 04755), 0);
  ASSERT_EQ(::chmod(support::identity().c_str(), 0664), 0);
  EXPECT_FALSE(s->authorized());
  // Installing again puts it right. The notes of earlier starts follow the
  // new one, as many as fit in the launcher's 4 KiB.
  std::string earlier;
  // Each line is 79 bytes for a one-digit number and 80 for two digits: 10 * 79 + 50 * 80 = 4790
  // bytes, more than the 4 KiB limit, so the script has to cut.
  for (int i = 0; i < 60; ++i) earlier += fmt::format("1 {} 2 3 4 5 6 {}\n", i, std::string(64, 'a'));
  ASSERT_GT(earlier.size(), macos::DigestNotes::kLimit);
  prefix_.write(support::digestNotes(), earlier, 0600);
  // The identity file's mode 0664 makes the installation unauthorized, so this runs the script a
  // second time instead of returning early.
  ASSERT_TRUE(s->install());
  EXPECT_EQ(runner->runs, 2);
  EXPECT_TRUE(s->authorized());
  ASSERT_EQ(::stat(support::core().c_str(), &core), 0);
  const std::string first = kalvento::testing::NoteLine(core, record->core);
  size_t fit = 0;
  // Finds the end of the last earlier line that fits whole after the new note. Were that note 120
  // bytes long, 3976 would remain: the ten short lines and 39 long ones take 3910, and the next
  // would reach 3990.
  for (size_t end; (end = earlier.find('\n', fit)) != std::string::npos && first.size() + end + 1 <= macos::DigestNotes::kLimit;)
    fit = end + 1;
  // Read with a far larger limit, so notes that outgrew 4 KiB would show as a difference here.
  EXPECT_EQ(macos::ReadSmallFile(support::digestNotes(), 1 << 20), first + earlier.substr(0, fit));
}

// Each case spoils one directory in one way and expects exit 71 from the script itself, then the
// code that install makes of it, with none of the three files present afterwards.
TEST_F(PrivilegedInstallTest, AnUnsafeDirectoryOnThePathStopsTheScriptBeforeAnythingIsInstalled) {
  struct Case {
    const char* what;
    std::function<void()> spoil;
  };
  const std::vector<std::string> parents = support::parents();
  const std::vector<Case> cases = {
      {"the support directory a symbolic link to a root-owned directory",
       [&] {
         fs::create_directories(parents[1]);
         const fs::path elsewhere = prefix_.dir("elsewhere");
         // The target is a directory of root's, so the checks that follow a link could pass; the
         // script's test for a link has to catch it.
         fs::create_directory_symlink(elsewhere, support::root());
       }},
      {"a group-writable parent",
       [&] {
         fs::create_directories(parents[1]);
         ::chmod(parents[1].c_str(), 0775);
       }},
      {"an other-writable parent",
       [&] {
         // Mode 0757 has the write bit for others but not for the group, so the -002 test decides,
         // as 0775 above leaves it to -020.
         fs::create_directories(parents[0]);
         ::chmod(parents[0].c_str(), 0757);
       }},
      {"a parent owned by another user",
       [&] {
         fs::create_directories(parents[1]);
         ASSERT_EQ(::chown(parents[1].c_str(), 1234, 0), 0);
       }},
      {"a file in place of the support directory",
       [&] {
         // Something exists there but is no directory, so the script must exit instead of creating
         // one.
         fs::create_directories(parents[1]);
         prefix_.write(support::root(), "x", 0644);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes what the previous case left, or its fault would decide this one as well.
    fs::remove_all(fs::path(support::prefix()) / "usr");
    c.spoil();
    auto runner = std::make_shared<CountingRunner>();
    // Run directly as well, because install turns every non-zero status into TUN_AUTH_FAILED and
    // would hide the 71. The record is a mere {} since the script stops before writing it.
    auto direct = macos::ShellAdminRunner().run(kTunInstallScript,
                                                {support::root(), parents[0], parents[1],
                                                 (bundle_ / "KalventoCore").string(),
                                                 (bundle_ / "KalventoTunLauncher").string(),
                                                 *macos::DigestFile(bundle_ / "KalventoCore"),
                                                 *macos::DigestFile(bundle_ / "KalventoTunLauncher"), "{}"});
    EXPECT_EQ(direct.status, 71);
    EXPECT_EQ(Code([&] { Support(runner)->install(); }), "TUN_AUTH_FAILED");
    // One run: the directory is judged by the script after the prompt, not by install before it.
    EXPECT_EQ(runner->runs, 1);
    EXPECT_FALSE(Exists(support::launcher()));
    EXPECT_FALSE(Exists(support::core()));
    EXPECT_FALSE(Exists(support::identity()));
  }
}

TEST_F(PrivilegedInstallTest, AStagedCopyThatDiffersFromWhatWasHashedIsNeverInstalled) {
  const std::vector<std::string> parents = support::parents();
  const std::string core = *macos::DigestFile(bundle_ / "KalventoCore");
  const std::string launcher = *macos::DigestFile(bundle_ / "KalventoTunLauncher");
  // The right digest in capitals. The script compares text and sha256sum prints lower case, so
  // even this must be refused.
  const std::string upper = [&] {
    std::string u = core;
    for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return u;
  }();
  // A wrong core, a wrong launcher, and the core's digest in the wrong case; the other value is
  // right each time, so either comparison alone must stop the script.
  for (const auto& [c, l] : std::vector<std::pair<std::string, std::string>>{
           {std::string(64, '0'), launcher}, {core, std::string(64, '0')}, {upper, launcher}}) {
    const auto outcome = macos::ShellAdminRunner().run(
        kTunInstallScript, {support::root(), parents[0], parents[1], (bundle_ / "KalventoCore").string(),
                            (bundle_ / "KalventoTunLauncher").string(), c, l, "{}"});
    EXPECT_EQ(outcome.status, 72);
    EXPECT_FALSE(Exists(support::launcher()));
    EXPECT_FALSE(Exists(support::core()));
    EXPECT_FALSE(Exists(support::identity()));
    // The support directory itself stays, created before the comparison, but it must be empty: the
    // trap removes the stage on exit 72 too.
    std::size_t left = 0;
    for (const auto& e : fs::directory_iterator(support::root())) left += e.path().filename() != "" ? 1 : 0;
    EXPECT_EQ(left, 0u) << "the staging directory stays";
  }
  // A value is a parameter, never script text: a digest that would close the
  // quotes changes nothing either.
  const auto outcome = macos::ShellAdminRunner().run(
      kTunInstallScript, {support::root(), parents[0], parents[1], (bundle_ / "KalventoCore").string(),
                          (bundle_ / "KalventoTunLauncher").string(), "x' ] || touch /tmp/kv-pwn; [ '", launcher, "{}"});
  // The value was compared as plain text and did not match; the next check shows that the command
  // inside it did not run.
  EXPECT_EQ(outcome.status, 72);
  EXPECT_FALSE(Exists("/tmp/kv-pwn"));
}

TEST_F(PrivilegedInstallTest, BuildFaultsAreDecidedBeforeThePromptAndPromptOutcomesHaveTheirCodes) {
  auto runner = std::make_shared<CountingRunner>();
  EXPECT_EQ(Code([&] { Support(runner, 1234, std::nullopt)->install(); }), "TUN_BUILD_INVALID");
  fs::remove(bundle_ / "KalventoTunLauncher");
  EXPECT_EQ(Code([&] { Support(runner)->install(); }), "TUN_BUILD_INVALID");
  // Missing client digests and a missing launcher are both found before the administrator is
  // asked.
  EXPECT_EQ(runner->runs, 0);
  // Put back, since without a launcher the cases below would end in TUN_BUILD_INVALID and never
  // reach the runner.
  prefix_.write(bundle_ / "KalventoTunLauncher", "#!/bin/sh\n");
  EXPECT_EQ(Code([&] { Support(std::make_shared<CountingRunner>(AdminOutcome{AdminOutcome::cancelled, 126}))->install(); }),
            "TUN_AUTH_CANCELLED");
  EXPECT_EQ(Code([&] { Support(std::make_shared<CountingRunner>(AdminOutcome{AdminOutcome::failed, 127}))->install(); }),
            "TUN_AUTH_FAILED");
  // The script ran and ended well, yet nothing authorized is there.
  EXPECT_EQ(Code([&] { Support(std::make_shared<CountingRunner>(AdminOutcome{AdminOutcome::ran, 0}))->install(); }),
            "TUN_AUTH_FAILED");
}

TEST_F(PrivilegedInstallTest, TheTunChannelAnswersStatusAndAuthorizeAndNothingElse) {
  KalventoTunAuthorization channel(Support(std::make_shared<CountingRunner>()));
  EXPECT_EQ(Await(channel.perform(QStringLiteral("status"))),
            (Json{{"authorized", false}, {"launcher", support::launcher()}}));
  EXPECT_EQ(Await(channel.perform(QStringLiteral("authorize"))), Json(true));
  EXPECT_EQ(Await(channel.perform(QStringLiteral("status")))["authorized"], Json(true));
  // A method the channel does not know raises its own exception type, not a ChannelError with a
  // code.
  EXPECT_THROW(Await(channel.perform(QStringLiteral("uninstall"))), ChannelNotImplemented);
  // User 999, because the installation made above is for 1234: with the same user, authorize would
  // succeed without asking the runner.
  KalventoTunAuthorization cancelled(
      Support(std::make_shared<CountingRunner>(AdminOutcome{AdminOutcome::cancelled, 126}), 999));
  try {
    Await(cancelled.perform(QStringLiteral("authorize")));
    ADD_FAILURE() << "no error";
  } catch (const ChannelError& e) {
    // The installer's failure code reaches the channel's caller unchanged.
    EXPECT_EQ(e.code(), QStringLiteral("TUN_AUTH_CANCELLED"));
  }
}

TEST_F(PrivilegedInstallTest, RunTakesTheLaunchersAnswerOrOneOfItsCodesAndLeavesNoSocket) {
  const fs::path runtime = prefix_.dir("runtime");
  ::chmod(runtime.c_str(), 0700);
  struct Case {
    const char* launcher;
    std::string want;  // "=" and the output, or the failure code
  };
  // The first launcher checks that $1 is a socket and $2 the action, and its newline is trimmed.
  // The others cover a listed code, one with spaces around it, a code that is not in the list, and
  // free text; the last two both become PROXY_HELPER_FAILED.
  const std::vector<Case> cases = {
      {"#!/bin/sh\n[ -S \"$1\" ] && [ \"$2\" = proxy-recovery-required ] && printf 'required\\n'\n", "=required"},
      {"#!/bin/sh\necho PROXY_BUSY >&2\nexit 77\n", "PROXY_BUSY"},
      {"#!/bin/sh\necho '  TUN_PEER_USER_FAILED ' >&2\nexit 77\n", "TUN_PEER_USER_FAILED"},
      {"#!/bin/sh\necho TUN_EXEC_FAILED >&2\nexit 77\n", "PROXY_HELPER_FAILED"},
      {"#!/bin/sh\necho something else >&2\nexit 1\n", "PROXY_HELPER_FAILED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.launcher);
    // A different launcher in the bundle makes the earlier installation stale, so the install
    // below really replaces it.
    prefix_.write(bundle_ / "KalventoTunLauncher", c.launcher);
    auto s = Support(std::make_shared<CountingRunner>(), 1234, kHost, runtime);
    ASSERT_TRUE(s->install());
    std::string got;
    try {
      // The mark keeps an output apart from a failure code with the same text.
      got = "=" + s->run("proxy-recovery-required", {});
    } catch (const KalventoProxyFailure& f) {
      got = f.code;
    }
    EXPECT_EQ(got, c.want);
    EXPECT_TRUE(fs::is_empty(runtime));
  }
  // A launcher that hangs is asked to end after 10 s and given up 2 s later,
  // whether it ended or not: 12 s from the call, the check before the launch
  // included (made as slow here as hashing the host's 16 MB on a loaded
  // machine), give or take the time the machine held the calling thread
  // back and the call's own work after its limit.
  struct Hung {
    const char* launcher;
    std::chrono::seconds ended;  // when the call gives it up
  };
  // The plain sleep dies of SIGTERM at 10 s. The second ignores that signal, which stays ignored
  // across exec, so only the SIGKILL at 12 s ends the wait.
  const Hung hung[] = {{"#!/bin/sh\nexec sleep 60\n", 10s}, {"#!/bin/sh\ntrap '' TERM\nexec sleep 60\n", 12s}};
  for (const Hung& h : hung) {
    SCOPED_TRACE(h.launcher);
    prefix_.write(bundle_ / "KalventoTunLauncher", h.launcher);
    // 400 ms for each check of the client's digests, the one at the start of run included.
    auto s = Support(std::make_shared<CountingRunner>(), 1234, kHost, runtime, 400ms);
    ASSERT_TRUE(s->install());
    const auto held = HeldBack();
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(Code([&] { s->run("proxy-restore", {}); }), "PROXY_HELPER_TIMEOUT");
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_GE(took, h.ended);
    // Were the limits counted from after the check, the launcher that ignores SIGTERM would take
    // 12.4 s and miss this bound of 12.05 s. Time spent waiting for a CPU is taken off first.
    EXPECT_LE(took - (HeldBack() - held), 12s + 50ms);
    EXPECT_TRUE(fs::is_empty(runtime));
  }
}

TEST(DigestCacheTest, ARewrittenFileIsHashedAgainAndTheDigestMatchesSha256sum) {
  const fs::path dir = fs::temp_directory_path() / ("kv-digest-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path f = dir / "f";
  kalvento::testing::TunPrefix::write(f, std::string(3 << 20, 'x'));
  macos::DigestCache cache;
  const auto first = cache.digest(f);
  // The path arrives as $0, outside the script's text. The output keeps its newline, hence the one
  // added in the comparison.
  const auto reference = kalvento::testing::Run({"sh", "-c", "sha256sum \"$0\" | cut -d ' ' -f 1", f.string()});
  ASSERT_TRUE(first);
  EXPECT_EQ(*first + "\n", reference.output);
  EXPECT_EQ(cache.digest(f), first);
  // The same size as before, so a cache that looked at the length alone would return the old
  // digest.
  kalvento::testing::TunPrefix::write(f, std::string(3 << 20, 'y'));
  EXPECT_NE(cache.digest(f), first);
  EXPECT_EQ(cache.digest(f), macos::DigestFile(f));
  EXPECT_FALSE(cache.digest(dir / "missing"));
  fs::remove_all(dir);
}

// Sizes about the 64-byte block, the one- or two-block padding and the
// reads of 128 KiB, each against sha256sum of the same bytes.
TEST(DigestTest, EverySizeAboutBlocksPaddingAndReadsMatchesSha256sum) {
  const fs::path dir = fs::temp_directory_path() / ("kv-digest-sizes-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path f = dir / "f";
  constexpr size_t kRead = 128 << 10;
  // Must not be 0, from which the shifts below would yield nothing but zeros. A fixed start gives
  // the same bytes on every run.
  uint32_t seed = 2463534242u;
  // SHA-256 appends one byte and an 8-byte length: 55 + 9 = 64 fills one block, while 56 needs a
  // second. In the same way 119 + 9 = 128 fills two, and 120 needs a third.
  for (const size_t size : {size_t{0}, size_t{1}, size_t{55}, size_t{56}, size_t{63}, size_t{64}, size_t{65},
                            size_t{119}, size_t{120}, size_t{128}, size_t{1000}, kRead - 1, kRead, kRead + 1,
                            kRead + 55, kRead + 64, 3 * kRead + 100}) {
    SCOPED_TRACE(size);
    std::string bytes(size, '\0');
    for (char& c : bytes) {
      seed ^= seed << 13;
      seed ^= seed >> 17;
      seed ^= seed << 5;
      c = static_cast<char>(seed >> 24);
    }
    kalvento::testing::TunPrefix::write(f, bytes);
    const auto reference = kalvento::testing::Run({"sh", "-c", "sha256sum \"$0\" | cut -d ' ' -f 1", f.string()});
    const auto ours = macos::DigestFile(f);
    ASSERT_TRUE(ours);
    EXPECT_EQ(*ours + "\n", reference.output);
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kalvento
