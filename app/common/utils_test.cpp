/*
 * Checks the text helpers of Utils and TextInputLimits. Ids and UUIDs are random, so their tests
 * match a pattern and look for repeats over many calls, while most other helpers get fixed input
 * and exact results. The local address depends on the machine, so only its form is checked, and an
 * empty one passes.
 */
#include "common/utils.h"

#include <QRegularExpression>
#include <QHostAddress>
#include <QSet>
#include <gtest/gtest.h>

#include "common/app_error.h"
#include "testing/app_test_util.h"

namespace kalvento {
namespace {

TEST(Utils, IdIsMicrosecondsAndLetters) {
  // Microsecond counts have sixteen digits from the year 2001 to 2286.
  const QRegularExpression form(QStringLiteral("^([0-9]{16})[a-z]{8}$"));
  const auto before = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  const QString id = Utils::id();
  const auto m = form.match(id);
  ASSERT_TRUE(m.hasMatch()) << id.toStdString();
  // The clock was read before the call, so the number in the id can't be smaller unless the system
  // clock is set back in between.
  EXPECT_GE(m.captured(1).toLongLong(), before);
  QSet<QString> seen;
  for (int i = 0; i < 1000; ++i) seen.insert(Utils::id());
  EXPECT_EQ(seen.size(), 1000);
}

TEST(Utils, UuidV4Form) {
  // The third group starts with the version, 4, and the fourth with 8, 9, a or b, the four values
  // the variant bits leave.
  const QRegularExpression form(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
  QSet<QString> seen;
  for (int i = 0; i < 200; ++i) {
    const QString u = Utils::uuidV4();
    ASSERT_TRUE(form.match(u).hasMatch()) << u.toStdString();
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 200);
}

}  // namespace
}  // namespace kalvento

namespace kalvento {
namespace {

TEST(Utils, OverwriteLabels) {
  // Covers a carry that adds a digit (99 to 100), one that keeps leading zeros (0009 to 0010), and
  // parentheses that are no counter because they hold no digits or don't stand at the end.
  const std::pair<const char*, const char*> cases[] = {
      {"Home", "Home(1)"},   {"Home(1)", "Home(2)"},     {"Home(99)", "Home(100)"},
      {"Home(100)", "Home(101)"}, {"(7)", "(8)"},        {"Home (x)", "Home (x)(1)"},
      {"a(1)b", "a(1)b(1)"}, {"Home(0009)", "Home(0010)"}, {"", "(1)"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(Utils::getOverwriteLabel(in), QString(out)) << in;
}

TEST(Utils, FileNameForDisposition) {
  EXPECT_EQ(Utils::getFileNameForDisposition(
                QString("attachment; filename*=UTF-8''my%20list.yaml; filename=fallback.yaml")),
            QString("my list.yaml"));
  EXPECT_EQ(Utils::getFileNameForDisposition(QString("attachment; filename=a.yaml")), QString("a.yaml"));
  EXPECT_EQ(Utils::getFileNameForDisposition(QString("attachment; filename=\"b; c.yaml\"")), QString("b; c.yaml"));
  EXPECT_EQ(Utils::getFileNameForDisposition(QString("attachment")), std::nullopt);
  EXPECT_EQ(Utils::getFileNameForDisposition(std::nullopt), std::nullopt);
  // The server picks the name: no separators, no control characters, no dot names.
  EXPECT_EQ(Utils::getFileNameForDisposition(QString("attachment; filename=\"../../.ssh/authorized_keys\"")),
            QString(".....sshauthorized_keys"));
  // Decodes to ../../x, a line feed, an escape character and .yaml; without the slashes and
  // control characters, four dots and x.yaml remain.
  EXPECT_EQ(Utils::getFileNameForDisposition(QString("attachment; filename*=UTF-8''..%2F..%2Fx%0A%1B.yaml")),
            QString("....x.yaml"));
  EXPECT_EQ(Utils::getFileNameForDisposition(QString("attachment; filename*=UTF-8''%2E%2E")), std::nullopt);
  // The header text holds two backslashes in quotes, which unescape to one, and that one is
  // removed as a separator.
  EXPECT_EQ(Utils::getFileNameForDisposition(QString("attachment; filename=\"a\\\\b\"")), QString("ab"));
  EXPECT_THROW(Utils::getFileNameForDisposition(QString("attachment; filename*=UTF-8''bad%zz")), ArgumentError);
}

TEST(Utils, LocaleForString) {
  EXPECT_EQ(Utils::getLocaleForString(QString("en")), (LocaleParts{"en", std::nullopt, std::nullopt}));
  EXPECT_EQ(Utils::getLocaleForString(QString("zh_CN")), (LocaleParts{"zh", std::nullopt, QString("CN")}));
  EXPECT_EQ(Utils::getLocaleForString(QString("zh_Hans_CN")), (LocaleParts{"zh", QString("Hans"), QString("CN")}));
  EXPECT_EQ(Utils::getLocaleForString(QString("a_b_c_d")), std::nullopt);
  EXPECT_EQ(Utils::getLocaleForString(std::nullopt), std::nullopt);
}

TEST(Utils, BundleNameAndInputLimits) {
  EXPECT_EQ(Utils::diagnosticBundleFile(QDate(2026, 3, 7)), "Tellurio_diagnostic_2026-03-07.zip");
  EXPECT_EQ(Utils::controlSingleActivator(), QKeySequence(QStringLiteral("Ctrl+W")));
  // The limit of five applies to the digits 8, 0, 8, 0 and 1, not to the nine typed characters.
  EXPECT_EQ(TextInputLimits::digitsOnly("8a0-8b0x1", TextInputLimits::kPortDigits), "80801");
  EXPECT_EQ(TextInputLimits::limit(QString(70, 'n'), TextInputLimits::kName).size(), 64);
  // The machine's address is one of its own, never a loopback one.
  const QString ip = Utils::getLocalIpAddress();
  if (!ip.isEmpty()) {
    EXPECT_FALSE(QHostAddress(ip).isNull()) << ip.toStdString();
    EXPECT_FALSE(QHostAddress(ip).isLoopback());
  }
}

}  // namespace
}  // namespace kalvento
