/*
 * Drives KalventoKeychain through handle() and compares its replies, error codes and details.
 * Call() waits for the coroutine and folds its channel exceptions into an Outcome, so the tests
 * compare plain values. RunTable() holds the checks that do not depend on the store; it runs on
 * the in-memory store and, when TELLURIO_KEYRING is set, on the desktop keyring. The other tests
 * plant data behind the channel's back, make the store fail, or block it until the limit cancels
 * the call.
 */
#include "keychain_channel.h"

#include <QProcess>
#include <gtest/gtest.h>

#include "actions/native_channels.h"
#include "system_proxy.h"
#include "testing/app_test_util.h"
#include "testing/peer.h"

namespace kalvento {
namespace {

using namespace kalvento::testing;

using macos::KeychainCancel;
using macos::KeychainRead;
using macos::KeychainStatus;

// A null reply alone proves nothing, since failures and successful writes both give one; the code
// tells them apart.
struct Outcome {
  Json reply;
  QString code;  // empty on success
  QString message;
  Json details;
};

// An unknown method has its own exception type without a code, so it gets the label
// "NOT_IMPLEMENTED" here. Exceptions of other types pass through to the test.
Outcome Call(KalventoKeychain& k, const char* method, Json args = nullptr) {
  try {
    return {Await(k.handle(QString::fromLatin1(method), std::move(args))), {}, {}, nullptr};
  } catch (const ChannelError& e) {
    return {nullptr, e.code(), e.message(), e.details()};
  } catch (const ChannelNotImplemented&) {
    return {nullptr, QStringLiteral("NOT_IMPLEMENTED"), {}, nullptr};
  }
}

std::shared_ptr<KalventoKeychain> Make(std::shared_ptr<macos::Keychain> store, QString identity = kAppIdentity,
                                       std::chrono::milliseconds limit = std::chrono::milliseconds(10'000)) {
  return std::make_shared<KalventoKeychain>(
      KalventoKeychain::Options{std::move(store), [identity] { return identity; }, limit});
}

// The methods' table, run against any store.
void RunTable(macos::Keychain& backing, std::shared_ptr<macos::Keychain> store) {
  (void)backing;
  auto k = Make(std::move(store));
  // A keyring may still hold items from an earlier run, so the table starts by clearing them.
  EXPECT_EQ(Call(*k, "clear").code, u"");
  EXPECT_EQ(Call(*k, "read").reply, Json(nullptr));
  EXPECT_EQ(Call(*k, "readAccountSnapshot").reply, Json(nullptr));
  EXPECT_EQ(Call(*k, "write", Json{{"token", "rt-1"}}).code, u"");
  EXPECT_EQ(Call(*k, "read").reply, Json("rt-1"));
  EXPECT_EQ(Call(*k, "write", Json{{"token", "rt-2 ünïcode"}}).code, u"");  // replaced in place
  EXPECT_EQ(Call(*k, "read").reply, Json("rt-2 ünïcode"));
  // Two token writes have left the snapshot empty, which shows that the items are kept apart.
  EXPECT_EQ(Call(*k, "readAccountSnapshot").reply, Json(nullptr));
  // The snapshot is opaque text to the channel: JSON inside the string comes back as the same
  // string, not as an object.
  EXPECT_EQ(Call(*k, "writeAccountSnapshot", Json{{"value", R"({"email":"a@b"})"}}).code, u"");
  EXPECT_EQ(Call(*k, "readAccountSnapshot").reply, Json(R"({"email":"a@b"})"));
  struct Bad {
    const char* method;
    Json args;
  };
  // The rows fail at different checks in handle(): null and the array are not objects, "" is
  // empty, 5 is not a string, the snapshot call finds "token" where it looks for "value", and the
  // last text has 65537 bytes, one over the limit.
  for (const Bad& b : {Bad{"write", nullptr}, Bad{"write", Json{{"token", ""}}}, Bad{"write", Json{{"token", 5}}},
                       Bad{"write", Json::array({"rt"})}, Bad{"writeAccountSnapshot", Json{{"token", "x"}}},
                       Bad{"write", Json{{"token", std::string(64 * 1024 + 1, 'a')}}}}) {
    const Outcome o = Call(*k, b.method, b.args);
    // The dump is cut to 40 characters so that the oversized row does not flood the failure
    // message.
    EXPECT_EQ(o.code, u"KEYCHAIN_INVALID_DATA") << b.method << " " << b.args.dump().substr(0, 40);
    EXPECT_TRUE(o.details.is_null());
  }
  EXPECT_EQ(Call(*k, "read").reply, Json("rt-2 ünïcode"));  // the bad writes touched nothing
  // Exactly 65536 bytes is the largest text accepted.
  EXPECT_EQ(Call(*k, "write", Json{{"token", std::string(64 * 1024, 'a')}}).code, u"");
  EXPECT_EQ(Call(*k, "clear").code, u"");
  EXPECT_EQ(Call(*k, "read").reply, Json(nullptr));
  EXPECT_EQ(Call(*k, "readAccountSnapshot").reply, Json(nullptr));
  EXPECT_EQ(Call(*k, "nonsense").code, u"NOT_IMPLEMENTED");
}

TEST(KeychainChannelTest, TheMethodsReadWriteAndClearBothItems) {
  auto store = std::make_shared<macos::MemoryKeychain>();
  RunTable(*store, store);
}

TEST(KeychainChannelTest, StoredDataMustBeANonEmptyUtf8TextWithinTheLimit) {
  auto store = std::make_shared<macos::MemoryKeychain>();
  auto k = Make(store);
  KeychainCancel c;
  // Planted straight in the store, past the checks of the channel's own write: an empty text,
  // bytes that cannot occur in UTF-8, a lead byte without its continuation, and one byte over the
  // limit.
  for (const std::string& planted : {std::string(), std::string("\xff\xfe"), std::string("ok\xc3"),
                                     std::string(64 * 1024 + 1, 'a')}) {
    store->write(kKeychainService, kRefreshTokenAccount, planted, c);
    EXPECT_EQ(Call(*k, "read").code, u"KEYCHAIN_INVALID_DATA") << planted.size();
  }
  // A continuation byte with no lead byte; the snapshot goes through the same check as the token.
  store->write(kKeychainService, kAccountSnapshotAccount, "\x80", c);
  EXPECT_EQ(Call(*k, "readAccountSnapshot").code, u"KEYCHAIN_INVALID_DATA");
}

TEST(KeychainChannelTest, AnotherIdentityIsRefusedForEveryMethodWithoutTouchingTheStore) {
  auto store = std::make_shared<macos::MemoryKeychain>();
  for (const QString& identity : {QStringLiteral("com.example.other"), QString()}) {
    auto k = Make(store, identity);
    // The arguments carry both keys, so either write would be valid and only the identity can
    // cause the refusal. "nonsense" gets the same code because the identity is checked before the
    // method name.
    for (const char* method : {"read", "write", "readAccountSnapshot", "writeAccountSnapshot", "clear", "nonsense"})
      EXPECT_EQ(Call(*k, method, Json{{"token", "x"}, {"value", "y"}}).code, u"KEYCHAIN_IDENTITY_MISMATCH") << method;
  }
  EXPECT_EQ(store->calls(), 0);
}

TEST(KeychainChannelTest, StoreFailuresCarryTheirCodeAndAFailedFirstDeleteKeepsTheSnapshot) {
  auto store = std::make_shared<macos::MemoryKeychain>();
  auto k = Make(store);
  ASSERT_EQ(Call(*k, "writeAccountSnapshot", Json{{"value", "snap"}}).code, u"");
  // From here the store's calls fail with 7, until the nullopt below lifts it.
  store->failWith(7);
  for (const char* method : {"read", "readAccountSnapshot", "clear"}) {
    const Outcome o = Call(*k, method);
    EXPECT_EQ(o.code, u"KEYCHAIN_ERROR") << method;
    EXPECT_EQ(o.message, u"Keychain operation failed");
    EXPECT_EQ(o.details, Json(7));
  }
  EXPECT_EQ(Call(*k, "write", Json{{"token", "t"}}).details, Json(7));
  store->failWith(std::nullopt);
  // The failed clear above returned after its first delete, so the snapshot written at the start
  // is still there.
  EXPECT_EQ(Call(*k, "readAccountSnapshot").reply, Json("snap"));
}

// A store that answers only when its call is cancelled.
class StuckKeychain : public macos::Keychain {
 public:
  KeychainRead read(const std::string&, const std::string&, KeychainCancel& c) override { return {wait(c), {}}; }
  KeychainStatus write(const std::string&, const std::string&, std::string_view, KeychainCancel& c) override {
    return wait(c);
  }
  KeychainStatus remove(const std::string&, const std::string&, KeychainCancel& c) override { return wait(c); }

 private:
  // Blocks the worker thread, not the test's, whose event loop has to run for the limit's timer to
  // fire.
  static KeychainStatus wait(KeychainCancel& c) {
    while (!c.cancelled()) QThread::msleep(2);
    return {KeychainStatus::failed, 19, "cancelled"};  // G_IO_ERROR_CANCELLED
  }
};

TEST(KeychainChannelTest, ACallPastTheLimitIsCancelledAndFails) {
  // After 50 ms the timer cancels, wait() returns failed with 19, and handle() passes that number
  // on as the details.
  auto k = Make(std::make_shared<StuckKeychain>(), kAppIdentity, std::chrono::milliseconds(50));
  const Outcome o = Call(*k, "read");
  EXPECT_EQ(o.code, u"KEYCHAIN_ERROR");
  EXPECT_EQ(o.details, Json(19));
}

// ---- against gnome-keyring in a private session (tellurio_desktop_test) ----

bool HaveKeyring() { return qEnvironmentVariableIsSet("TELLURIO_KEYRING"); }

// python3-secretstorage plays another program writing or locking items.
void Python(const QString& script) {
  // A failed ASSERT returns from this helper only; the calling test is marked as failed but goes
  // on.
  QProcess p;
  p.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), script});
  ASSERT_TRUE(p.waitForFinished(60'000));
  ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
}

// The argument is Python source for a bytes value, put in place of %1. Matching items are deleted
// first so that one is left, and the attributes must equal kKeychainService and
// kRefreshTokenAccount or the channel would not find it.
QString Plant(const QString& bytesLiteral) {
  return QStringLiteral(
             "import secretstorage\n"
             "b = secretstorage.dbus_init()\n"
             "c = secretstorage.get_default_collection(b)\n"
             "for i in c.search_items({'service': 'com.kalvento.macos.divid1.session', 'account': "
             "'client-v1-refresh-token'}): i.delete()\n"
             "c.create_item('planted', {'service': 'com.kalvento.macos.divid1.session', 'account': "
             "'client-v1-refresh-token'}, %1, content_type='text/plain')\n")
      .arg(bytesLiteral);
}

TEST(KeychainChannelTest, DesktopKeyringServesTheTable) {
  if (!HaveKeyring()) SKIP_OR_FAIL("no gnome-keyring session: run through private_session.sh");
  auto store = std::make_shared<macos::SecretServiceKeychain>();
  RunTable(*store, store);
}

TEST(KeychainChannelTest, DesktopPlantedAndLockedItemsAreRefused) {
  if (!HaveKeyring()) SKIP_OR_FAIL("no gnome-keyring session: run through private_session.sh");
  REQUIRE_PYTHON_MODULES("secretstorage");
  auto k = Make(std::make_shared<macos::SecretServiceKeychain>());
  Python(Plant(QStringLiteral("b''")));
  EXPECT_EQ(Call(*k, "read").code, u"KEYCHAIN_INVALID_DATA");
  // The doubled backslashes leave the escapes for Python to turn into bytes.
  Python(Plant(QStringLiteral("b'\\xff\\xfe'")));
  EXPECT_EQ(Call(*k, "read").code, u"KEYCHAIN_INVALID_DATA");
  // Usable text is accepted whoever wrote it; only the content is checked.
  Python(Plant(QStringLiteral("b'planted-token'")));
  EXPECT_EQ(Call(*k, "read").reply, Json("planted-token"));
  // Ours replaces the planted item in place: one item, our data.
  EXPECT_EQ(Call(*k, "write", Json{{"token", "ours"}}).code, u"");
  EXPECT_EQ(Call(*k, "read").reply, Json("ours"));

  // Locking comes last because the steps above need an open collection.
  Python(QStringLiteral("import secretstorage\n"
                        "b = secretstorage.dbus_init()\n"
                        "secretstorage.get_default_collection(b).lock()\n"));
  const Outcome locked = Call(*k, "read");
  EXPECT_EQ(locked.code, u"KEYCHAIN_ERROR");
  // The number is the store's own, so only its type is checked.
  EXPECT_TRUE(locked.details.is_number_integer());
}

}  // namespace
}  // namespace kalvento
