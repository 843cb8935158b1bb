/*
 * Tests the identity and path rules on plain strings, then the whole verifier against a small core
 * file in a temporary home. The fixture builds options that pass, and the tests spoil one part at
 * a time and compare the error message. Further tests follow a core that changes between two
 * checks of the same verifier, and the order of the keys in the report.
 */
#include "service/storage_identity.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/single_instance.h"
#include "testing/app_test_util.h"

namespace kalvento {
namespace {

// These constants build on one another, so kHome must stay first: globals in one file are
// initialised in the order they are written.
const QString kHome = "/home/ada";
const QString kSupport = kHome + "/.local/share/com.kalvento.macos.divid1";
const QString kCache = kHome + "/.cache/com.kalvento.macos.divid1";
// The display name comes first and the bundle identifier second; the identity check looks at these
// two and not at the last two fields.
const PackageInfo kPackage{"Tellurio", "com.kalvento.macos.divid1", "1.0.0", "1"};

TEST(StorageIdentityTest, TheNameTheHomeAndTheDirectoriesMustBeTheAppsOwn) {
  EXPECT_TRUE(isMacosDivid1PackageIdentity(kPackage));
  EXPECT_TRUE(isMacosDivid1PackageIdentity({"Tellurio-Kalvento", "com.kalvento.macos.divid1", "", ""}));
  // Near misses: the comparison minds case and blanks and accepts no mere part of the name.
  for (const char* other : {"tellurio", "Tellurio ", "Kalvento", ""})
    EXPECT_FALSE(isMacosDivid1PackageIdentity({other, "com.kalvento.macos.divid1", "", ""})) << other;
  EXPECT_FALSE(isMacosDivid1PackageIdentity({"Tellurio", "com.kalvento.macos.divid2", "", ""}));

  struct Case {
    QString support, cache;
    std::optional<QString> home;
    bool expected;
  };
  // The first four rows spell the right places in different ways. In the fourth,
  // "/home/ada//.local/share/x/../" followed by the bundle id cleans to kSupport, and the home
  // loses its trailing slash. The next three have an unset, a relative and an empty home; the last
  // three have a wrong support directory, a wrong cache directory and a relative support path.
  const Case cases[] = {
      {kSupport, kCache, kHome, true},
      {kSupport + "/", kCache, kHome, true},
      {kHome + "/.local/./share/com.kalvento.macos.divid1", kCache, kHome, true},
      {kHome + "//.local/share/x/../com.kalvento.macos.divid1", kCache + "/", kHome + "/", true},
      {kSupport, kCache, std::nullopt, false},
      {kSupport, kCache, QString("home/ada"), false},
      {kSupport, kCache, QString(""), false},
      {kHome + "/.local/share/Tellurio", kCache, kHome, false},
      {kSupport, kHome + "/.cache/Tellurio", kHome, false},
      {".local/share/com.kalvento.macos.divid1", kCache, kHome, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(isFormalDivid1Storage(c.support, c.cache, c.home), c.expected)
        << c.support.toStdString() << " " << c.home.value_or("<unset>").toStdString();

  EXPECT_TRUE(isFormalDivid1ProfileStorage(kSupport, kSupport + "/config.yaml", kSupport + "/./database.sqlite",
                                           kSupport + "/profiles/"));
  // A database directly under the home is refused although the other two paths are right.
  EXPECT_FALSE(isFormalDivid1ProfileStorage(kSupport, kSupport + "/config.yaml", kHome + "/database.sqlite",
                                            kSupport + "/profiles"));
  // The three files agree with their directory here; it is the directory's own last component that
  // is not the bundle id.
  EXPECT_FALSE(isFormalDivid1ProfileStorage(kHome + "/.local/share/Tellurio", kHome + "/.local/share/Tellurio/config.yaml",
                                            kHome + "/.local/share/Tellurio/database.sqlite",
                                            kHome + "/.local/share/Tellurio/profiles"));
}

TEST(StorageIdentityTest, AnEmptyOrUpperCaseExpectedDigestMatchesNoCore) {
  const QString digest(64, 'a');
  EXPECT_TRUE(isCoreDigestCompatible(digest, digest));
  EXPECT_FALSE(isCoreDigestCompatible(digest, ""));
  // Equality alone is not enough: the two arguments are the same string of 64 letters "A" and
  // still do not match.
  EXPECT_FALSE(isCoreDigestCompatible(digest.toUpper(), digest.toUpper()));
  // Two empty strings are equal too, so this guards against a core without a digest matching an
  // expectation that was never set.
  EXPECT_FALSE(isCoreDigestCompatible("", ""));
}

// GoogleTest makes a new fixture for each test, so every test has its own home and core file and
// may overwrite or remove them.
class StorageVerifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home = QDir::cleanPath(dir.path());
    support = home + "/.local/share/com.kalvento.macos.divid1";
    cache = home + "/.cache/com.kalvento.macos.divid1";
    core = dir.filePath("KalventoCore");
    QFile f(core);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("a core");
    // Closing writes out the buffered bytes; a hash taken before that could miss them.
    f.close();
    expected = *fileSha256(core);
  }
  // Options that pass every step. The tests change a copy, so a failure comes from the field they
  // touched.
  FormalDivid1StorageVerifier::Options options() const {
    FormalDivid1StorageVerifier::Options o;
    o.corePath = core;
    o.package = kPackage;
    o.supportPath = support;
    o.cachePath = cache;
    o.databasePath = support + "/database.sqlite";
    o.profilesPath = support + "/profiles";
    o.configPath = support + "/config.yaml";
    // Without this the verifier would take the HOME of whoever runs the tests, which does not lead
    // to the temporary directories.
    o.homeFromEnvironment = false;
    o.home = home;
    o.apiFallbackRoot = "https://api.example.test";
    // The lambda holds its own copy of the digest and so does not depend on the fixture.
    const QString want = expected;
    o.coreCompatible = [want](const QString& d) { return isCoreDigestCompatible(d, want); };
    return o;
  }
  // Runs the synchronous check on a fresh verifier and turns its outcome into text, so that
  // success and the error messages compare alike. Another kind of exception passes through and
  // fails the test.
  static QString failure(const FormalDivid1StorageVerifier::Options& o, bool report = false) {
    try {
      FormalDivid1StorageVerifier(o).verify(report);
    } catch (const AppError& e) {
      return e.message();
    }
    return "passed";
  }
  QTemporaryDir dir;
  QString home, support, cache, core, expected;
};

TEST_F(StorageVerifierTest, EachFailedStepStopsTheCheckWithItsMessage) {
  const QString core = "Core build identity missing or mismatched; rebuild with the platform formal build script.";
  const QString storage = "Test storage identity mismatch; initialization stopped.";
  const QString profile = "Profile storage identity mismatch; initialization stopped.";
  EXPECT_EQ(failure(options()), "passed");

  auto o = options();
  o.coreCompatible = [](const QString& d) { return isCoreDigestCompatible(d, QString(64, '0')); };
  // Two steps are wrong at once, and the expected message shows which of them is checked first.
  o.package.appName = "Other";  // the core is reported first
  EXPECT_EQ(failure(o), core);
  o = options();
  // A file that cannot be read gives no digest and ends in the same message as a wrong one.
  o.corePath = dir.filePath("missing");
  EXPECT_EQ(failure(o), core);
  o = options();
  o.package.appName = "TELLURIO";
  EXPECT_EQ(failure(o), storage);
  o = options();
  o.home.reset();
  EXPECT_EQ(failure(o), storage);
  o = options();
  o.home = "relative/home";
  EXPECT_EQ(failure(o), storage);
  o = options();
  // Package, home and both directories are still right, so the check gets as far as its third
  // step.
  o.databasePath = home + "/database.sqlite";
  EXPECT_EQ(failure(o), profile);
  EXPECT_FALSE(QFileInfo::exists(cache + "/divid1-isolation-check.json"));  // nothing written on failure
}

// The start reads the core on a worker while the window is built; the check
// awaits that digest, and a later check reads the core again.
TEST_F(StorageVerifierTest, TheCoreReadOnAWorkerIsCheckedOnceAndReadAgainLater) {
  const QString mismatch = "Core build identity missing or mismatched; rebuild with the platform formal build script.";
  // Takes the verifier by reference, unlike failure(), because the test is about what one verifier
  // keeps between checks.
  const auto outcome = [](FormalDivid1StorageVerifier& v) -> QString {
    try {
      testing::Await(v.verifyFormalDivid1Storage(false));
    } catch (const AppError& e) {
      return e.message();
    }
    return "passed";
  };
  FormalDivid1StorageVerifier verifier(options());
  verifier.startReadingCore();
  EXPECT_EQ(outcome(verifier), "passed");
  QFile f(core);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write("another core");
  f.close();
  // The expected digest is still that of "a core". Had the first check left its reading in the
  // verifier, this one would wrongly pass.
  EXPECT_EQ(outcome(verifier), mismatch);
  verifier.startReadingCore();
  EXPECT_EQ(outcome(verifier), mismatch);
  // The check before used up its reading, so this one has to open the file and finds it gone.
  QFile::remove(core);
  EXPECT_EQ(outcome(verifier), mismatch);
}

TEST_F(StorageVerifierTest, TheReportHoldsTheLinuxValuesInOrder) {
  // Nothing in the fixture creates the cache directory, so this also covers the verifier making
  // it.
  ASSERT_EQ(failure(options(), true), "passed");
  QFile f(cache + "/divid1-isolation-check.json");
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const auto report = nlohmann::ordered_json::parse(f.readAll().toStdString());
  // The two-argument arg() fills both places in one pass, so a "%2" inside the first path would
  // not be replaced.
  const auto expectedReport = nlohmann::ordered_json::parse(
      QStringLiteral(R"({"storage_isolated": true, "profile_storage_isolated": true, "core_build_verified": true,
        "helper_compatible": false, "platform": "linux", "bundle_id": "com.kalvento.macos.divid1",
        "support_path": "%1", "cache_path": "%2", "tun_service_verified": false, "product_name": "Tellurio",
        "api_fallback_root": "https://api.example.test", "remote_config_enabled": true,
        "site_requests_made": false})")
          .arg(support, cache)
          .toStdString());
  // Parsing both sides removes differences in white space, while ordered_json keeps the keys in
  // sequence; a moved key therefore fails the test.
  EXPECT_EQ(report.dump(), expectedReport.dump());
}

}  // namespace
}  // namespace kalvento
