/*
 * Pins down the formatting helpers at their boundaries: unit changes, rounding halves, age
 * thresholds, blank strings, malformed Base64, list edges and colour extremes. Each test calls the
 * helpers directly with fixed inputs, and the age tests pass their own present moment, so results
 * do not depend on the clock. The last list checks run in sequence on one cache and one counter,
 * so their order matters.
 */
#include "common/formatting.h"

#include <QHash>
#include <gtest/gtest.h>

#include "testing/app_test_util.h"

namespace kalvento {
namespace {

// A text scale of 1.4 counts as 1.2 and 0.8 as 0.9. The capped form differs only when enlarging:
// it stays at 10 where the other gives 12.
TEST(NumExt, ScaleFollowsHalfTheTextScale) {
  EXPECT_DOUBLE_EQ(NumExt::ap(10, 1.4), 12);
  EXPECT_DOUBLE_EQ(NumExt::mAp(10, 1.4), 10);
  EXPECT_DOUBLE_EQ(NumExt::ap(10, 0.8), 9);
  EXPECT_DOUBLE_EQ(NumExt::mAp(10, 0.8), 9);
}

// Runs both forms over the same byte counts, so a change to the shared scaling shows up in each
// column.
TEST(NumExt, TrafficTexts) {
  struct Case {
    double bytes;
    TrafficShow full;
    TrafficShow brief;
  };
  // The rows sit on either side of a unit change or a rounding half. 1023 stays in bytes while
  // 1024 becomes 1 KB; 1536 is exactly 1.5 KB, which the brief form rounds up to 2. 1048064 is
  // 1023.5 KB, still below the next unit, so the brief form reads 1024 KB. 2048 TB shows that
  // scaling stops at TB.
  const Case cases[] = {
      {0, {"0", "B"}, {"0", " B"}},
      {1023, {"1023", "B"}, {"1023", " B"}},
      {1024, {"1", "KB"}, {"1", " KB"}},
      {1536, {"1.5", "KB"}, {"2", " KB"}},
      {1048064, {"1023.5", "KB"}, {"1024", " KB"}},
      {1073741824, {"1", "GB"}, {"1", " GB"}},
      {1099511627776.0 * 2048, {"2048", "TB"}, {"2048", " TB"}},
      {1024 + 51.2 * 1.0, {"1.1", "KB"}, {"1", " KB"}},  // 1.05 rounds away from zero
  };
  for (const Case& c : cases) {
    // The streamed byte count names the failing row.
    EXPECT_EQ(NumExt::traffic(c.bytes), c.full) << c.bytes;
    EXPECT_EQ(NumExt::shortTraffic(c.bytes), c.brief) << c.bytes;
  }
}

TEST(DateTimeExtension, AgeTexts) {
  // Any fixed instant will do, since each age is measured back from it.
  const QDateTime now = QDateTime::fromSecsSinceEpoch(1'800'000'000);
  const auto ago = [&](qint64 secs) { return DateTimeExtension::getLastUpdateTimeDesc(now.addSecs(-secs), now); };
  using K = AgeText::Key;
  EXPECT_EQ(ago(400 * 86400), (AgeText{K::yearsAgo, 1}));
  // Counts round down: 59 days hold one full month of 30 days, and 400 days one year of 365.
  EXPECT_EQ(ago(59 * 86400), (AgeText{K::monthsAgo, 1}));
  EXPECT_EQ(ago(30 * 86400), (AgeText{K::monthsAgo, 1}));
  // 29 days is the last age told in days; the line above shows 30 becoming a month.
  EXPECT_EQ(ago(29 * 86400), (AgeText{K::daysAgo, 29}));
  EXPECT_EQ(ago(5 * 3600 + 10), (AgeText{K::hoursAgo, 5}));
  EXPECT_EQ(ago(90), (AgeText{K::minutesAgo, 1}));
  EXPECT_EQ(ago(59), (AgeText{K::justNow, 0}));
  // A negative age lies in the future and reads the same as no age at all.
  EXPECT_EQ(ago(-100), (AgeText{K::justNow, 0}));
  // From here the expected texts need English as the current locale. They also check that singular
  // and plural differ.
  EXPECT_EQ(ago(86400).text(), "1 day ago");
  EXPECT_EQ(ago(3 * 86400).text(), "3 days ago");
  EXPECT_EQ(ago(1).text(), "Just now");
  // The 500 milliseconds must not appear in either form.
  const QDateTime t(QDate(2026, 3, 7), QTime(8, 9, 10, 500));
  EXPECT_EQ(DateTimeExtension::show(t), "2026-03-07");
  EXPECT_EQ(DateTimeExtension::showFull(t), "2026-03-07 08:09:10");
  EXPECT_TRUE(DateTimeExtension::isBeforeNow(now.addSecs(-1), now));
}

TEST(StringExtension, ChecksAndConversions) {
  // Blank entries and nullopt are skipped alike, and the winner comes back trimmed.
  EXPECT_EQ(StringExtension::takeFirstValid(QString("  "), {std::nullopt, QString(" "), QString(" x ")}), "x");
  EXPECT_EQ(StringExtension::takeFirstValid(QString(" a "), {QString("b")}), "a");
  EXPECT_EQ(StringExtension::takeFirstValid(std::nullopt, {}), "");
  EXPECT_EQ(StringExtension::toMd5("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_TRUE(StringExtension::isUrl("ftp://host/file"));
  EXPECT_TRUE(StringExtension::isUrl("https://example.com/a?b=1"));
  // Well formed, but refused for its scheme; the next two lack a host and a scheme.
  EXPECT_FALSE(StringExtension::isUrl("mailto:someone@example.com"));
  EXPECT_FALSE(StringExtension::isUrl("https://"));
  EXPECT_FALSE(StringExtension::isUrl("example.com/path"));
  EXPECT_TRUE(StringExtension::isSvg("a.svg"));
  EXPECT_FALSE(StringExtension::isSvg("a.SVG"));
  EXPECT_FALSE(StringExtension::isSvg("svg"));
  // The text after the line break would spoil the decoding if it were not cut off.
  EXPECT_EQ(StringExtension::getBase64("data:image/png;base64,aGVsbG8=\nnext"), QByteArray("hello"));
  // The asterisk is outside the Base64 alphabet, so the whole text is refused instead of the
  // character being skipped.
  EXPECT_EQ(StringExtension::getBase64("data:image/png;base64,aGV*bG8="), std::nullopt);
  EXPECT_EQ(StringExtension::getBase64("data:image/png;base64,"), std::nullopt);
  EXPECT_EQ(StringExtension::getBase64("no marker"), std::nullopt);
}

TEST(ListExt, CopiesAndChunks) {
  const QStringList abc = {"a", "b", "c"};
  // The target index refers to the finished list: moving 0 to 2 puts "a" last.
  EXPECT_EQ(ListExt::copyAndReorder(abc, 0, 2), (QStringList{"b", "c", "a"}));
  EXPECT_EQ(ListExt::copyAndReorder(abc, 2, 0), (QStringList{"c", "a", "b"}));
  EXPECT_EQ(ListExt::copyAndReorder(abc, 1, 2), (QStringList{"a", "c", "b"}));
  EXPECT_EQ(ListExt::copyAndReorder(abc, 1, 1), abc);
  EXPECT_THROW(ListExt::copyAndReorder(abc, 3, 0), std::out_of_range);
  // A negative index is refused just like one past the end.
  EXPECT_THROW(ListExt::copyAndReorder(abc, 0, -1), std::out_of_range);
  EXPECT_EQ(ListExt::copyAndPut(abc, QString("B"), [](const QString& s) { return s == "b"; }),
            (QStringList{"a", "B", "c"}));
  EXPECT_EQ(ListExt::copyAndPut(abc, QString("z"), [](const QString&) { return false; }),
            (QStringList{"z", "a", "b", "c"}));
  // 250 items with the default size of 100 give chunks of 100, 100 and 50.
  QList<int> many(250);
  const auto chunks = ListExt::batch(many);
  ASSERT_EQ(chunks.size(), 3);
  EXPECT_EQ(chunks[0].size(), 100);
  EXPECT_EQ(chunks[2].size(), 50);
  EXPECT_TRUE(ListExt::batch(QList<int>{}).isEmpty());
  QList<int> list = {1, 2, 3, 4};
  // Truncation keeps the end of the list and drops the oldest entries at the front.
  ListExt::truncate(list, 2);
  EXPECT_EQ(list, (QList<int>{3, 4}));
  EXPECT_EQ(ListExt::safeLast(QList<int>{}, 7), 7);
  EXPECT_EQ(ListExt::separated(QList<int>{1, 2, 3}, 0), (QList<int>{1, 0, 2, 0, 3}));
  QSet<int> set = {1};
  ListExt::addOrRemove(set, 1);
  ListExt::addOrRemove(set, 2);
  EXPECT_EQ(set, QSet<int>{2});
  QHash<QString, std::optional<int>> cache;
  int produced = 0;
  // The counter tells cached from computed: the second call still returns 1 because its producer
  // did not run. The stored nullopt under "n" does not count as cached, so the producer runs again
  // and gives 2.
  EXPECT_EQ(ListExt::updateCacheValue(cache, QString("k"), [&] { return std::optional<int>(++produced); }), 1);
  EXPECT_EQ(ListExt::updateCacheValue(cache, QString("k"), [&] { return std::optional<int>(++produced); }), 1);
  cache["n"] = std::nullopt;
  EXPECT_EQ(ListExt::updateCacheValue(cache, QString("n"), [&] { return std::optional<int>(++produced); }), 2);
}

TEST(ColorExtension, AlphaDarkenAndBlend) {
  // Only the top byte changes; 128 is 0x80, and 15 in the next line is 0x0F.
  EXPECT_EQ(ColorExtension::opacity50(0xFF112233u), 0x80112233u);
  EXPECT_EQ(ColorExtension::opacity10(0xFF112233u), 0x0F112233u);
  EXPECT_EQ(ColorExtension::opacity0(0xFF112233u), 0x00112233u);
  EXPECT_EQ(ColorExtension::darken(0xFFFFFFFFu), 0xFFF2F2F2u);  // lightness 1 -> 0.95
  EXPECT_EQ(ColorExtension::darken(0xFF000000u), 0xFF000000u);  // stays at 0
  EXPECT_EQ(ColorExtension::darken(0x80FF0000u), 0x80E60000u);  // pure red: 0.5 -> 0.45
  // Halfway from 0 to 255 is 127.5, which rounds up to 0x80.
  EXPECT_EQ(ColorExtension::blendDarken(0xFF000000u, true, 0.5), 0xFF808080u);
  EXPECT_EQ(ColorExtension::blendDarken(0xFFFFFFFFu, false, 1.0), 0xFF000000u);
}

}  // namespace
}  // namespace kalvento
