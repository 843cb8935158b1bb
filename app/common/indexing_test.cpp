/*
 * Checks the order key generator against tables of exact texts, then over long runs of keys. The
 * bound tables go through generateKeyBetween, where a result must match its text and a refusal
 * must carry its message in an OrderKeyError. The steps are also called directly for their failure
 * texts and the ends of the integer range. The run tests feed generated keys back in as bounds, so
 * a key the generator makes but then refuses would show up there.
 */
#include "common/indexing.h"

#include <gtest/gtest.h>

namespace kalvento {
namespace {

using Bound = std::optional<QString>;
// The lowest integer part, with nothing below it. It is refused as a whole key, so the tests
// append a fraction to get a valid bound.
const QString kSmallest = QStringLiteral("A") + QString(26, QChar('0'));

struct Between {
  Bound a, b;
  const char* want;
};

TEST(Indexing, KeysBetweenBounds) {
  // The head letter fixes how many digits follow, so a carry out of them changes the head: "az" is
  // followed by "b00", and "Zz" comes just before "a0". Where no integer is free between the
  // bounds a fraction is added, as in "a0V" between "a0" and "a1".
  const Between cases[] = {
      {std::nullopt, std::nullopt, "a0"}, {"a0", std::nullopt, "a1"}, {std::nullopt, "a0", "Zz"},
      {"a0", "a1", "a0V"},                {"a0V", "a1", "a0l"},       {"a0", "a0V", "a0G"},
      {"az", std::nullopt, "b00"},        {"Zz", std::nullopt, "a0"}, {"Yzz", std::nullopt, "Z0"},
      // Deeper cases: a bound with a fraction, both bounds in different integers.
      {"a1", "a2", "a1V"},                {std::nullopt, "a0V", "a0"}, {"Zz", "a0V", "a0"},
      {"a0", "a0G", "a08"},
  };
  for (const auto& c : cases) {
    const QString got = indexing().generateKeyBetween(c.a, c.b);
    EXPECT_EQ(got, QString::fromLatin1(c.want)) << c.a.value_or("null").toStdString() << " .. "
                                                 << c.b.value_or("null").toStdString();
    if (c.a) {
      EXPECT_LT(*c.a, got);
    }
    if (c.b) {
      EXPECT_LT(got, *c.b);
    }
  }
}

TEST(Indexing, KeysAtTheEndsOfTheIntegers) {
  // Past the largest integer part only the fraction can grow.
  const QString largest = QStringLiteral("z") + QString(26, QChar('z'));
  EXPECT_EQ(indexing().generateKeyBetween(largest, Bound()), largest + "V");
  // Below a key on the smallest integer part too.
  EXPECT_EQ(indexing().generateKeyBetween(Bound(), kSmallest + "V"), kSmallest + "G");
}

struct Refused {
  Bound a, b;
  QString message;
};

TEST(Indexing, RefusedBoundsCarryTheirTexts) {
  const Refused cases[] = {
      {"a1", "a0", "Second order key must be greater than the first: a1, a0"},
      {"a0", "a0", "Second order key must be greater than the first: a0, a0"},
      {"a10", std::nullopt, "Invalid order key: a10"},
      {"b1", std::nullopt, "Invalid order key: b1"},
      {"#", std::nullopt, "Invalid order key head: #"},
      {kSmallest, std::nullopt, "Invalid order key: " + kSmallest},
      {std::nullopt, "a10", "Invalid order key: a10"},
  };
  for (const auto& c : cases) {
    try {
      indexing().generateKeyBetween(c.a, c.b);
      // Without this a missing exception would pass unnoticed, since the text is compared only in
      // the handler.
      ADD_FAILURE() << "accepted " << c.message.toStdString();
    } catch (const OrderKeyError& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

TEST(Indexing, PrivateStepTexts) {
  // Turns a step's exception into its text; a step that does not throw then fails the comparison
  // with "no failure".
  const auto text = [](auto fn) -> std::string {
    try {
      fn();
    } catch (const OrderKeyError& e) {
      return e.what();
    }
    return "no failure";
  };
  EXPECT_EQ(text([] { Indexing::_validateInteger("a12"); }), "Invalid integer part of order key: a12");
  EXPECT_EQ(text([] { Indexing::_midpoint("V", std::string("G")); }),
            "Second order key must be greater than the first: V, G");
  EXPECT_EQ(text([] { Indexing::_midpoint("V0", std::nullopt); }), "Trailing zeros are not allowed: V0, null");
  EXPECT_EQ(text([] { Indexing::_midpoint("", std::string("V0")); }), "Trailing zeros are not allowed: , V0");
  EXPECT_EQ(Indexing::_incrementInteger("z" + std::string(26, 'z')), std::nullopt);
  EXPECT_EQ(Indexing::_decrementInteger("A" + std::string(26, '0')), std::nullopt);
  EXPECT_EQ(Indexing::_decrementInteger("b00"), "az");
  EXPECT_EQ(Indexing::_decrementInteger("Z0"), "Yzz");
}

TEST(Indexing, NKeys) {
  EXPECT_TRUE(indexing().generateNKeysBetween(0).isEmpty());
  EXPECT_TRUE(indexing().generateNKeysBetween(-3).isEmpty());
  EXPECT_EQ(indexing().generateNKeysBetween(1), QStringList{"a0"});
  EXPECT_EQ(indexing().generateNKeysBetween(5), (QStringList{"a0", "a1", "a2", "a3", "a4"}));
  const QStringList keys = indexing().generateNKeysBetween(64);
  ASSERT_EQ(keys.size(), 64);
  // "a0" to "az" are 62 keys, so index 61 is the last with one digit and index 62 starts at "b00".
  EXPECT_EQ(keys.mid(60), (QStringList{"ay", "az", "b00", "b01"}));
  // The same keys as appending after the previous one, strictly ascending.
  std::optional<QString> prev;
  for (const QString& k : indexing().generateNKeysBetween(5000)) {
    EXPECT_EQ(k, indexing().generateKeyBetween(prev, Bound()));
    if (prev) {
      ASSERT_LT(*prev, k);
    }
    prev = k;
  }
}

TEST(Indexing, RepeatedInsertionStaysOrdered) {
  // Inserting again and again at the front and between the first two keys.
  QString lo = indexing().generateKeyBetween(Bound(), Bound());
  QString hi = indexing().generateKeyBetween(lo, Bound());
  // Even rounds lower hi to the new key and odd rounds raise lo, so the gap narrows from both
  // sides. The front key is only compared with lo, not kept as a bound.
  for (int i = 0; i < 200; ++i) {
    const QString mid = indexing().generateKeyBetween(lo, hi);
    ASSERT_LT(lo, mid);
    ASSERT_LT(mid, hi);
    (i % 2 ? lo : hi) = mid;
    const QString front = indexing().generateKeyBetween(Bound(), lo);
    ASSERT_LT(front, lo);
  }
}

}  // namespace
}  // namespace kalvento
