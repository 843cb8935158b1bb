// Profile documents against real peers: downloads from nginx on loopback,
// checks and parses by the real KalventoCore over its control socket.

#include "state/profile_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "database/stored_forms.h"
#include "state/profile_cells.h"
#include "testing/app_test_util.h"
#include "testing/build_path.h"
#include "testing/core_side_controller.h"
#include "testing/peer.h"

namespace kalvento {
namespace {

namespace kt = ::kalvento::testing;
using kt::Await;
using kt::Eventually;

// True only when the whole array was taken. The QFile closes as it leaves scope, so the caller can
// hand the path to another process straight away.
bool Write(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// The name a belongs to a proxy and to a group on purpose, and prov and inner are there for the
// override test. The download tests just compare these bytes with the installed file.
const QByteArray kGoodDoc =
    "mixed-port: 0\n"
    "proxies:\n"
    "  - {name: a, type: ss, server: 127.0.0.1, port: 1, cipher: aes-128-gcm, password: x}\n"
    "  - {name: b, type: http, server: 127.0.0.1, port: 2}\n"
    "proxy-providers:\n"
    "  prov: {type: file, path: ./prov.yaml}\n"
    "proxy-groups:\n"
    "  - {name: G, type: url-test, proxies: [a, b], url: 'http://127.0.0.1:1/'}\n"
    "  - {name: a, type: select, proxies: [b]}\n"
    "sub-rules:\n"
    "  inner: [MATCH,DIRECT]\n"
    "rules:\n"
    "  - MATCH,G\n";

// Gives each test its own temporary tree, with www served by nginx on a free port and home used by
// the core and the app paths. Members end in reverse order of declaration, so core_ and nginx_ are
// released before dir_ removes the tree they work in.
class ProfileDocuments : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PROGRAMS("nginx");
    // QTemporaryDir makes its directory for the owner alone; the modes set here and below let an
    // nginx worker that runs as another user reach and read the files.
    ASSERT_TRUE(dir_.isValid());
    ::chmod(dir_.path().toLocal8Bit().constData(), 0755);
    const QString www = dir_.path() + "/www";
    ASSERT_TRUE(QDir().mkpath(www));
    ::chmod(www.toLocal8Bit().constData(), 0755);
    // broken.yaml downloads well but is not valid YAML, so the refusal has to come from the core.
    // big.yaml has 8192 bytes, twice the 4096 that request_ allows, so it fails before the core is
    // asked.
    const QList<QPair<QString, QByteArray>> files = {
        {"sub.yaml", kGoodDoc},
        {"plain.yaml", kGoodDoc},
        {"named.yaml", kGoodDoc},
        {"broken.yaml", "proxies: [unclosed\n  - {name: \n"},
        {"big.yaml", QByteArray(8192, '#')},
    };
    for (const auto& [name, bytes] : files) {
      ASSERT_TRUE(Write(www + "/" + name, bytes));
      ::chmod((www + "/" + name).toLocal8Bit().constData(), 0644);
    }
    port_ = kt::FreeTcpUdpPort();
    const QString conf = dir_.path() + "/nginx.conf";
    // With daemon off nginx stays the process that Peer started, so its pid is the right one to
    // wait on. With absolute_redirect off the answer for /moved names just the path /sub.yaml,
    // which the client must resolve against the URL it asked for.
    ASSERT_TRUE(Write(
        conf,
        QStringLiteral(
            "worker_processes 1; daemon off; pid %1/nginx.pid; error_log %1/error.log;\n"
            "events { worker_connections 64; }\n"
            "http { access_log off; absolute_redirect off; server { listen 127.0.0.1:%2; root %1/www;\n"
            "  location = /sub.yaml { add_header subscription-userinfo \"upload=455; download=2; total=10000; "
            "expire=1700000000\"; add_header Content-Disposition \"attachment; filename*=UTF-8''My")
                .arg(dir_.path())
                .arg(port_)
                .toUtf8() +
            // Outside the arg() text: "%20" is no place marker of it.
            "%20Sub.yaml\"; }\n"
            "  location = /named.yaml { add_header Content-Disposition 'attachment; filename=\"named doc\"'; }\n"
            "  location = /moved { return 302 /sub.yaml; }\n"
            "} }\n"));
    std::string why;
    nginx_ = kt::Peer::Start({"nginx", "-c", conf.toStdString(), "-p", dir_.path().toStdString()}, &why);
    ASSERT_TRUE(nginx_) << why;
    // Without this wait the first download could come before nginx listens and be refused.
    ASSERT_TRUE(kt::WaitPort(nginx_->pid(), kt::Proto::TCP, port_)) << nginx_->Output();

    home_ = dir_.path() + "/home";
    // One call makes home_ and, inside it, the temporary directory that Paths() names and
    // TempFiles() lists.
    ASSERT_TRUE(QDir().mkpath(home_ + "/tmp"));
    core_ = kt::CoreSideController::Start(QString::fromStdString(kalvento::testing::BuildPath(KALVENTO_CORE_EXECUTABLE)), home_, &why);
    ASSERT_TRUE(core_) << why;
  }

  QString Url(const char* path) const { return QStringLiteral("http://127.0.0.1:%1%2").arg(port_).arg(path); }
  AppPath Paths() const { return AppPath(home_, home_ + "/tmp", home_ + "/downloads"); }
  // A new object for each call, over the same core and request, so what one call leaves for the
  // next is on disk and not in a ProfileFiles.
  ProfileFiles Files() { return ProfileFiles(core_, request_, Paths()); }
  static Profile P(qint64 id, const QString& label, const QString& url) {
    Profile p;
    p.id = id;
    p.label = label;
    p.url = url;
    return p;
  }
  // Shows whether Save removed its temporary copies, after success as well as after failure.
  QStringList TempFiles() const { return QDir(home_ + "/tmp").entryList(QDir::Files); }

  QTemporaryDir dir_{QDir::currentPath() + QStringLiteral("/profile-docs-XXXXXX")};
  std::unique_ptr<kt::Peer> nginx_;
  std::uint16_t port_ = 0;
  QString home_;
  std::shared_ptr<kt::CoreSideController> core_;
  Request request_{[] {
    Request::Options o;
    // Large enough for kGoodDoc, which is well under 1 KiB, and too small for big.yaml.
    o.maxDownloadBytes = 4096;
    o.userAgent = [] { return QStringLiteral("profile-docs-test"); };
    return o;
  }()};
};

TEST_F(ProfileDocuments, DownloadsGiveFiguresAndLabels) {
  struct Case {
    const char* path;
    QString label;
    QString expectedLabel;
    SubscriptionInfo info;
  };
  // The same numbers as in the header nginx adds to /sub.yaml: upload 455, download 2, total 10000
  // and expire 1700000000.
  const SubscriptionInfo figures{455, 2, 10000, 1700000000};
  const QList<Case> cases = {
      {"/sub.yaml", "", "My Sub.yaml", figures},
      {"/moved", "  ", "My Sub.yaml", figures},  // the redirect is followed
      {"/sub.yaml", " Mine ", "Mine", figures},
      {"/named.yaml", "", "named doc", {}},
      {"/plain.yaml", "", "21", {}},  // no name given: the id; no figures: four zeros
  };
  for (const Case& k : cases) {
    // Every case uses id 21, so from the second one on the document is copied over an existing
    // file.
    const Profile updated = Await(Files().update(P(21, k.label, Url(k.path))));
    EXPECT_EQ(updated.label, k.expectedLabel) << k.path;
    // The figures are present even when the server sent no header; they are then zeros, not an
    // empty optional.
    ASSERT_TRUE(updated.subscriptionInfo) << k.path;
    EXPECT_EQ(*updated.subscriptionInfo, k.info) << k.path;
    EXPECT_TRUE(updated.lastUpdateDate);
    EXPECT_EQ(kt::ReadAll(Paths().getProfilePath(21)), kGoodDoc);
  }
  EXPECT_TRUE(TempFiles().isEmpty());
  EXPECT_GE(core_->calls("validateConfig"), cases.size());
}

// Whatever goes wrong, the working document stays as it was.
TEST_F(ProfileDocuments, AFailedUpdateLeavesTheFile) {
  const Profile p = P(22, "keep", Url("/sub.yaml"));
  // Installs a good document first, so that the failures below have something to damage.
  Await(Files().update(p));
  const QString file = Paths().getProfilePath(22);
  ASSERT_EQ(kt::ReadAll(file), kGoodDoc);

  // The core refuses it: its message, unchanged.
  try {
    Await(Files().update(P(22, "keep", Url("/broken.yaml"))));
    ADD_FAILURE() << "a refused document was installed";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "INVALID_CONFIG");
    EXPECT_FALSE(e.message().isEmpty());
  }
  // Taken after the refused document, which did reach the core, so that the comparison below
  // covers just the downloads and URLs that fail earlier.
  const int checks = core_->calls("validateConfig");
  EXPECT_THROW(Await(Files().update(P(22, "keep", Url("/missing.yaml")))), AppError);
  EXPECT_THROW(Await(Files().update(P(22, "keep", Url("/big.yaml")))), DownloadTooLargeError);
  // The first two fail on their scheme, and the empty string has neither scheme nor host. Update
  // throws for all three before it asks the Request for anything.
  for (const QString& url : {QStringLiteral("file:///etc/passwd"), QStringLiteral("ftp://127.0.0.1/x"), QString()}) {
    try {
      Await(Files().update(P(22, "keep", url)));
      ADD_FAILURE() << url.toStdString();
    } catch (const AppError& e) {
      EXPECT_EQ(e.code(), "INVALID_URL");
    }
  }
  EXPECT_EQ(core_->calls("validateConfig"), checks);  // nothing of these reached the core
  EXPECT_EQ(kt::ReadAll(file), kGoodDoc);

  // No answer from the core is no acceptance.
  core_->stopCore();
  EXPECT_THROW(Await(Files().saveFile(p, "mixed-port: 1\n")), AppError);
  EXPECT_EQ(kt::ReadAll(file), kGoodDoc);
  // A null controller takes another path than a stopped core: Save throws by itself before any
  // check is sent, and still has to delete the temporary file, as the last line confirms.
  EXPECT_THROW(Await(ProfileFiles(nullptr, request_, Paths()).saveFile(p, "mixed-port: 1\n")), AppError);
  EXPECT_EQ(kt::ReadAll(file), kGoodDoc);
  EXPECT_TRUE(TempFiles().isEmpty());
}

TEST_F(ProfileDocuments, CheckAndUpdateOnlyWhatIsMissing) {
  // A local profile whose file is missing: nothing is fetched or made.
  EXPECT_EQ(Await(Files().checkAndUpdateAndCopy(P(23, "local", ""))), std::nullopt);
  EXPECT_FALSE(QFileInfo::exists(Paths().getProfilePath(23)));
  // Here the file is missing and there is a URL, so the call downloads and installs. The repeat
  // below finds that file and returns none, although the URL is the same.
  const auto fetched = Await(Files().checkAndUpdateAndCopy(P(24, "", Url("/sub.yaml"))));
  ASSERT_TRUE(fetched);
  EXPECT_EQ(fetched->label, "My Sub.yaml");
  EXPECT_EQ(Await(Files().checkAndUpdateAndCopy(P(24, "", Url("/sub.yaml")))), std::nullopt);
  // file() makes a missing file (and its directories) unless told not to.
  EXPECT_FALSE(QFileInfo::exists(Files().file(P(25, "", ""), false)));
  // Must follow the check with create false, which would otherwise find the file made here.
  EXPECT_TRUE(QFileInfo::exists(Files().file(P(25, "", ""))));
}

// The custom override's names, from the document as the real core parses it.
TEST_F(ProfileDocuments, OverrideChecksFollowTheParsedDocument) {
  using namespace state;
  // The directory, the database and the container are declared in this order so that they end in
  // reverse: the cells go before the database they read, and the directory goes last.
  QTemporaryDir dbDir;
  Database db(dbDir.filePath("db.sqlite"));
  // Write does not make directories, and the document is placed by hand here instead of through
  // ProfileFiles.
  ASSERT_TRUE(QDir().mkpath(Paths().profilesPath()));
  ASSERT_TRUE(Write(Paths().getProfilePath(31), kGoodDoc));
  ProxyGroup mine;
  mine.id = 1;
  mine.name = "Mine";
  mine.proxies = QStringList{"a"};
  Await(db.proxyGroupsDao().put(toCompanion(mine, 31)));
  cells::Container c({databaseProvider.overrideWithValue(&db),
                      coreControllerProvider.overrideWithValue(std::shared_ptr<CoreController>(core_))});
  auto doc = c.listen(vantorConfigProvider(31), [](const auto&, const auto&) {});
  const VantorConfig config = Await(c.await(vantorConfigProvider(31)));
  // A group sharing a proxy's name shows the group's kind in the proxy's place.
  StringMap types;
  types.set("a", "select");
  types.set("b", "http");
  types.set("G", "url-test");
  EXPECT_EQ(config.proxyTypeMap, types);
  // The order is checked on its own: a comes first, at the proxy's place, although the document
  // lists group G before group a.
  QStringList order;
  for (const auto& [name, type] : config.proxyTypeMap) order.append(name);
  EXPECT_EQ(order, (QStringList{"a", "b", "G"}));
  auto stored = c.listen(proxyGroupsProvider(31), [](const auto&, const auto&) {});
  // The stored groups arrive through a watched query, so the checks that need Mine must wait for
  // its first list.
  ASSERT_TRUE(Eventually([&] { return c.read(proxyGroupsProvider(31)).hasList(); }));

  using Target = std::pair<qint64, std::optional<QString>>;
  struct Check {
    std::optional<QString> target;
    bool valid;
  };
  // b is a proxy of the document and Mine a stored group, so both pass. B fails because case
  // counts, G fails although the document has a group of that name, and a missing target fails
  // too.
  for (const Check& k : {Check{"DIRECT", true}, Check{"REJECT", true}, Check{"b", true}, Check{"Mine", true},
                         Check{"B", false}, Check{"G", false}, Check{std::nullopt, false}}) {
    auto sub = c.listen(customOverwriteTargetIsValidProvider(Target{31, k.target}), [](const auto&, const auto&) {});
    EXPECT_EQ(c.read(customOverwriteTargetIsValidProvider(Target{31, k.target})), k.valid)
        << k.target.value_or("none").toStdString();
  }
  EXPECT_TRUE(c.read(customOverwriteProxyProviderIsValidProvider(Target{31, "prov"})));
  EXPECT_FALSE(c.read(customOverwriteProxyProviderIsValidProvider(Target{31, "Prov"})));
  EXPECT_TRUE(c.read(customOverwriteUseIsValidProvider({31, {}})));
  EXPECT_TRUE(c.read(customOverwriteProxiesIsValidProvider({31, {}})));
  EXPECT_TRUE(c.read(customOverwriteProxiesIsValidProvider({31, {"a", "Mine"}})));
  ProxyGroup group;
  EXPECT_TRUE(c.read(customOverwriteGroupIsValidProvider({31, group})));
  group.proxies = QStringList{"Mine"};
  EXPECT_TRUE(c.read(customOverwriteGroupIsValidProvider({31, group})));
  // The proxies still hold Mine, which passed just above, so the unknown provider alone turns the
  // result.
  group.use = QStringList{"nowhere"};
  EXPECT_FALSE(c.read(customOverwriteGroupIsValidProvider({31, group})));
  EXPECT_EQ(c.read(customOverwriteDateProvider(31)).subRules, StringSet{"inner"});

  // A profile without a document: the core's failure; only the base targets
  // and the custom groups check out.
  auto missing = c.listen(vantorConfigProvider(32), [](const auto&, const auto&) {});
  EXPECT_THROW(Await(c.await(vantorConfigProvider(32))), AppError);
  // Stores the group under profile 32 as well, since the groups are looked up by profile.
  Await(db.proxyGroupsDao().put(toCompanion(mine, 32)));
  auto groups = c.listen(proxyGroupsProvider(32), [](const auto&, const auto&) {});
  ASSERT_TRUE(Eventually([&] { return c.read(proxyGroupsProvider(32)).value().size() == 1; }));
  EXPECT_TRUE(c.read(customOverwriteTargetIsValidProvider(Target{32, "DIRECT"})));
  EXPECT_TRUE(c.read(customOverwriteTargetIsValidProvider(Target{32, "Mine"})));
  // The same b was valid for profile 31; without a parsed document there is no proxy to match it.
  EXPECT_FALSE(c.read(customOverwriteTargetIsValidProvider(Target{32, "b"})));
}

}  // namespace
}  // namespace kalvento
