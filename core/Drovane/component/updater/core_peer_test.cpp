// The core self-updater against a release server (nginx) with packages
// signed by openssl. The "core" replaced is a stand-in in a temporary
// directory, never the test binary.

#include "component/updater/core.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "component/resource/testutil.h"

namespace drovane::updater {
namespace {

namespace fs = std::filesystem;
using resource::testing::Nginx;
using resource::testing::TempDir;

// Binary mode keeps the bytes exact. A file that cannot be opened reads as an empty string, so a
// missing file shows up as a mismatch in the comparison that follows, not as an error here.
std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Makes missing parent directories and cuts an older file to nothing first. The stream is a
// temporary that closes at the end of its statement, so the text is on disk before the next shell
// command reads it.
void WriteText(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Output of a shell command; fails the test on a non-zero status.
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) {
    ADD_FAILURE() << "popen " << cmd;
    return out;
  }
  // Reads until fread gives 0, so the pipe is drained before pclose waits; a child blocked on a
  // full pipe would never exit.
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  // pclose returns the wait status, which is 0 only for a normal exit with code 0. For a pipeline
  // that is the status of its last command. The failure does not stop the test, and the output
  // read so far is still returned.
  EXPECT_EQ(::pclose(f), 0) << cmd;
  return out;
}

// Removes white space at the end only, such as the newline a command prints last. The cast matters
// because isspace is undefined for negative char values.
std::string Trim(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

// Gives each test its own server, key pairs and temporary directory: keys/ holds the keys, bin/
// the executable to be replaced, and pkg/ the package being built. Publish puts packages on the
// server and Options points an updater at it.
class CoreUpdaterPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PROGRAMS("nginx", "openssl", "gzip", "sha256sum");
    std::string why;
    nginx_ = Nginx::Start(&why);
    ASSERT_TRUE(nginx_) << why;
    keys_ = dir_.path() + "/keys";
    fs::create_directories(keys_);
    Shell("openssl genpkey -algorithm ed25519 -out " + keys_ + "/key.pem 2>&1");
    // This key's public half is never given to an updater, so what it signs must be refused.
    Shell("openssl genpkey -algorithm ed25519 -out " + keys_ + "/other.pem 2>&1");
    // An Ed25519 public key in DER form is a 12-byte header followed by the 32 raw key bytes. tail
    // keeps the raw key, od prints it as hex and tr joins the groups, which gives the 64 digits
    // checked below.
    publicKey_ = Trim(Shell("openssl pkey -in " + keys_ + "/key.pem -pubout -outform DER | tail -c 32 | od -An -tx1 | tr -d ' \\n'"));
    ASSERT_EQ(publicKey_.size(), 64u) << publicKey_;
    // The stand-in core: a copy of sleep, so that it can be running while
    // it is replaced.
    exe_ = dir_.path() + "/bin/kcore";
    fs::create_directories(dir_.path() + "/bin");
    fs::copy_file("/bin/sleep", exe_);
    ::chmod(exe_.c_str(), 0755);
    // The bytes are kept so that later checks can tell an untouched executable, or a true backup,
    // from a changed one.
    oldExe_ = ReadText(exe_);
  }

  // A gzip package holding a script under the base name, published for
  // version under dir (signed with key unless a signature text is given).
  std::string Publish(const std::string& dir, const std::string& version, const std::string& script,
                      const std::string& key = "key.pem", const std::string& inner = CoreBaseName()) {
    const std::string work = dir_.path() + "/pkg";
    // Emptied on every call, so that nothing from an earlier package in the same test gets into
    // this one.
    fs::remove_all(work);
    fs::create_directories(work);
    WriteText(work + "/" + inner, script);
    const std::string name = CoreBaseName() + "-" + version + ".gz";
    // With -N the gzip header records the inner file's name. Passing an inner name other than the
    // base name therefore gives a correctly signed package that unpacks to an unexpected file.
    Shell("cd " + work + " && gzip -N -c " + inner + " > " + name);
    const std::string pkg = ReadText(work + "/" + name);
    // The digest covers the compressed package as it is served, not the script inside; cut drops
    // the file name that sha256sum prints after it.
    const std::string digest = Trim(Shell("sha256sum " + work + "/" + name + " | cut -d' ' -f1"));
    // The signature covers these exact bytes, including the newline after the digest, so the
    // layout has to agree with SignedPackageText.
    WriteText(work + "/msg", "kalvento core package\n" + name + "\n" + digest + "\n");
    // -rawin hands openssl the whole message instead of a digest, as Ed25519 signs the message
    // itself. The 64-byte result becomes 128 hex digits below.
    Shell("openssl pkeyutl -sign -rawin -inkey " + keys_ + "/" + key + " -in " + work + "/msg -out " + work +
          "/sig.bin");
    const std::string sig = Trim(Shell("od -An -tx1 " + work + "/sig.bin | tr -d ' \\n'"));
    // Publishing the same version under the same dir again replaces all three served files, which
    // the tests use to mix or restore packages.
    nginx_->Serve(dir + "version.txt", version + "\n");
    nginx_->Serve(dir + name, pkg);
    nginx_->Serve(dir + name + ".sig", sig + "\n");
    return name;
  }

  CoreUpdaterOptions Options(const std::string& version = "1.0.0") {
    CoreUpdaterOptions o;
    // The server's root: the updater adds the channel's path to it, which is why Publish serves
    // its files under kRelease or kAlpha.
    o.BaseURL = nginx_->Url("");
    o.PublicKey = publicKey_;
    o.Version = version;
    o.Privileged = [] { return false; };  // the tests run as root
    return o;
  }

  // Holds only for updates that fail before the backup step. A later failure leaves quorn-backup
  // in place and needs its own checks.
  void ExpectUntouched() {
    EXPECT_EQ(ReadText(exe_), oldExe_);
    EXPECT_FALSE(fs::exists(dir_.path() + "/bin/quorn-update"));
    EXPECT_FALSE(fs::exists(dir_.path() + "/bin/quorn-backup"));
  }

  // Both paths end in a slash because Publish appends the file names to them directly.
  static constexpr const char* kRelease = "releases/latest/download/";
  static constexpr const char* kAlpha = "releases/download/Prerelease-Alpha/";
  // Writes its arguments to the file named by KCORE_OUT, so a test can read from outside what the
  // re-executed process was given.
  static constexpr const char* kScript = "#!/bin/sh\necho \"v2 $*\" > \"$KCORE_OUT\"\n";

  TempDir dir_;
  std::unique_ptr<Nginx> nginx_;
  std::string keys_, publicKey_, exe_, oldExe_;
};

TEST_F(CoreUpdaterPeer, NewerSignedPackageReplacesTheRunningExecutableWhichReExecutes) {
  Publish(kRelease, "1.0.1", kScript);
  // The stand-in runs during the update: writing over it would fail with
  // ETXTBSY; a rename does not.
  const pid_t running = ::fork();
  ASSERT_GE(running, 0);
  if (running == 0) {
    ::execl(exe_.c_str(), exe_.c_str(), "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // The inode number from before the update is what later proves that the path leads to a new
  // file.
  struct stat was {};
  ASSERT_EQ(::stat(exe_.c_str(), &was), 0);
  ::usleep(100 * 1000);
  // The child has had 100 ms to reach its exec by now, so the update should meet an executable
  // that is in use.
  CoreUpdater u(Options());
  auto st = u.Update(exe_, "release", false, nullptr);
  // Signal 0 delivers nothing and only asks whether the process exists, so this has to come before
  // the kill and the waitpid.
  EXPECT_EQ(::kill(running, 0), 0) << "the running stand-in is left alone";
  ::kill(running, SIGKILL);
  ::waitpid(running, nullptr, 0);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(ReadText(exe_), kScript);
  struct stat now {};
  ASSERT_EQ(::stat(exe_.c_str(), &now), 0);
  EXPECT_NE(now.st_ino, was.st_ino) << "a new file, not the old one written over";
  // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits. The new
  // file must have the 0755 that SetUp gave the old one.
  EXPECT_EQ(now.st_mode & 07777, 0755u);
  EXPECT_EQ(ReadText(dir_.path() + "/bin/quorn-backup/kcore"), oldExe_);
  EXPECT_FALSE(fs::exists(dir_.path() + "/bin/quorn-update"));
  // Nothing else is left beside the executable.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_.path() + "/bin")) names.push_back(e.path().filename());
  // Directory iteration has no fixed order, so the names are sorted before they are compared with
  // a list.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"kcore", "quorn-backup"}));

  // The process restarts as the new executable.
  const std::string out = dir_.path() + "/reexec.out";
  // ReExec replaces the process that calls it, so it runs in a child. If it returns, the child
  // exits with 127 and the status check below fails.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setenv("KCORE_OUT", out.c_str(), 1);
    (void)ReExec(exe_, {exe_, "restarted"});
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The shell's $* leaves out the script's own path, so of the two arguments passed only
  // "restarted" is printed.
  EXPECT_EQ(ReadText(out), "v2 restarted\n");
  // Can be called in the test process itself because the path does not exist: the exec fails and
  // ReExec returns the error.
  EXPECT_TRUE(ReExec(dir_.path() + "/missing", {"x"}).is_errno(ENOENT));
}

TEST_F(CoreUpdaterPeer, TheRunningVersionIsNotInstalledAgainUnlessForced) {
  // The published version equals the running one, so only the force flag decides between the
  // refusal and the installation below.
  Publish(kRelease, "1.0.0", kScript);
  CoreUpdater u(Options("1.0.0"));
  auto st = u.Update(exe_, "Release", false, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "update error: already using latest version 1.0.0");
  ExpectUntouched();
  auto forced = u.Update(exe_, "release", true, nullptr);
  ASSERT_TRUE(forced) << forced.error().text();
  EXPECT_EQ(ReadText(exe_), kScript);
}

TEST_F(CoreUpdaterPeer, ChannelsPickTheirFiles) {
  Publish(kAlpha, "alpha-2", kScript);
  // Both channels are published, so either choice would install something; the request log below
  // shows which one was used.
  Publish(kRelease, "1.0.0", kScript);
  // An unknown channel follows the running version's "alpha" prefix.
  CoreUpdater alpha(Options("alpha-1"));
  ASSERT_TRUE(alpha.Update(exe_, "", false, nullptr));
  EXPECT_EQ(ReadText(exe_), kScript);
  CoreUpdater release(Options("alpha-1"));
  // The running version starts with "alpha", so an unrecognised name would lead to the alpha
  // files. Reaching the release files shows that the channel name is matched whatever its case.
  ASSERT_TRUE(release.Update(exe_, "RELEASE", false, nullptr));
  std::vector<std::string> versionFiles;
  // A log entry starts with the status and the path. Searching for a space from position 4 skips
  // the one after "200" and finds the one after the path, so "200 /a/version.txt ..." is cut to
  // "200 /a/version.txt".
  for (const auto& r : nginx_->Requests())
    if (r.find("version.txt") != std::string::npos) versionFiles.push_back(r.substr(0, r.find(' ', 4)));
  EXPECT_EQ(versionFiles, (std::vector<std::string>{"200 /releases/download/Prerelease-Alpha/version.txt",
                                                    "200 /releases/latest/download/version.txt"}));
}

// A package whose signature or digest does not match is refused, and the
// executable stays as it was.
TEST_F(CoreUpdaterPeer, RefusesBadSignaturesAndDigests) {
  // spoil runs once a good package has been published and changes what the server holds; error is
  // the full text expected from the update.
  struct Case {
    const char* what;
    std::function<void(const std::string& name)> spoil;
    std::string error;
  };
  const std::string dir = kRelease;
  const Case cases[] = {
      {"signed by another key",
       [&](const std::string&) { Publish(dir, "1.0.1", kScript, "other.pem"); },
       "verifying: package signature does not match the release key"},
      {"package changed after signing",
       [&](const std::string& name) {
         std::string pkg = ReadText(nginx_->FilePath(dir + name));
         Publish(dir, "1.0.1", "#!/bin/sh\necho evil\n");  // the other package's bytes...
         // Read before the next Publish overwrites it. Served under the other package's signature,
         // these bytes give another digest and so another signed text, which is why the error
         // speaks of the signature.
         const std::string evil = ReadText(nginx_->FilePath(dir + name));
         Publish(dir, "1.0.1", kScript);
         nginx_->Serve(dir + name, evil);  // ...under the first one's signature
         (void)pkg;
       },
       "verifying: package signature does not match the release key"},
      {"flipped signature bit",
       [&](const std::string& name) {
         std::string sig = ReadText(nginx_->FilePath(dir + name + ".sig"));
         // Changes one hex digit, for example 'a' to '0' or '0' to '1'. The text keeps its length
         // and stays valid hex, so it fails as a wrong signature and not as a malformed file.
         sig[0] = sig[0] == '0' ? '1' : '0';
         nginx_->Serve(dir + name + ".sig", sig);
       },
       "verifying: package signature does not match the release key"},
      {"no signature published",
       [&](const std::string& name) { fs::remove(nginx_->FilePath(dir + name + ".sig")); },
       "verifying: the signature file does not hold a signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Publishes a good package anew for each case, so no case inherits what the one before it
    // spoiled.
    const std::string name = Publish(dir, "1.0.1", kScript);
    c.spoil(name);
    CoreUpdater u(Options());
    auto st = u.Update(exe_, "release", false, nullptr);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.error);
    ExpectUntouched();
  }
}

TEST_F(CoreUpdaterPeer, APackageNamingAnotherFileFailsAtTheReplacement) {
  // The signature is valid, so this package passes verification and is unpacked as "renamed". The
  // step that looks for the base name in quorn-update then finds nothing.
  Publish(kRelease, "1.0.1", kScript, "key.pem", "renamed");
  auto st = CoreUpdater(Options()).Update(exe_, "release", false, nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("replacing: stat " + dir_.path() + "/bin/quorn-update/" + CoreBaseName()))
      << st.error().text();
  EXPECT_EQ(ReadText(exe_), oldExe_);
  EXPECT_EQ(ReadText(dir_.path() + "/bin/quorn-backup/kcore"), oldExe_);  // what was done stays done
  // The update directory is removed on failure too; the backup is what remains.
  EXPECT_FALSE(fs::exists(dir_.path() + "/bin/quorn-update"));
}

TEST_F(CoreUpdaterPeer, RefusalsBeforeAnyChange) {
  Publish(kRelease, "1.0.1", kScript);
  // Counted after publishing, so that any request made by the two refusals below would raise the
  // number.
  const std::size_t served = nginx_->Requests().size();
  auto privileged = Options();
  privileged.Privileged = [] { return true; };
  auto st = CoreUpdater(privileged).Update(exe_, "release", false, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "update error: refusing to update the core while it runs with elevated privileges");
  auto keyless = Options();
  keyless.PublicKey.clear();
  st = CoreUpdater(keyless).Update(exe_, "release", false, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "update error: no release key is built into this core");
  EXPECT_EQ(nginx_->Requests().size(), served) << "nothing is fetched";
  st = CoreUpdater(Options()).Update(dir_.path() + "/bin/none", "release", false, nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("check currentExePath \"")) << st.error().text();

  auto small = Options();
  small.MaxPackageBytes = 20;  // the package is some 80 bytes
  st = CoreUpdater(small).Update(exe_, "release", false, nullptr);
  ASSERT_FALSE(st);
  // The limit strikes while downloading, ahead of the backup, so ExpectUntouched can also demand
  // that no quorn-backup exists.
  EXPECT_EQ(st.error().text(), "downloading: attempted to read more than 20 bytes");
  ExpectUntouched();

  // An update directory left by an interrupted update fails this one and
  // is cleared for the next.
  fs::create_directories(dir_.path() + "/bin/quorn-update");
  st = CoreUpdater(Options()).Update(exe_, "release", false, nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("downloading: mkdir error: ")) << st.error().text();
  // This also checks that quorn-update is gone: the failed update removed the leftover directory,
  // which lets the same call succeed next.
  ExpectUntouched();
  EXPECT_TRUE(CoreUpdater(Options()).Update(exe_, "release", false, nullptr));
}

}  // namespace
}  // namespace drovane::updater
