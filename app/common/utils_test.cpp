#include "common/utils.h"

#include <QRegularExpression>
#include <QSet>
#include <gtest/gtest.h>

namespace kalvento {
namespace {

TEST(Utils, IdIsMicrosecondsAndLetters) {
  const QRegularExpression form(QStringLiteral("^([0-9]{16})[a-z]{8}$"));
  const auto before = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  const QString id = Utils::id();
  const auto m = form.match(id);
  ASSERT_TRUE(m.hasMatch()) << id.toStdString();
  EXPECT_GE(m.captured(1).toLongLong(), before);
  QSet<QString> seen;
  for (int i = 0; i < 1000; ++i) seen.insert(Utils::id());
  EXPECT_EQ(seen.size(), 1000);
}

TEST(Utils, UuidV4Form) {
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
