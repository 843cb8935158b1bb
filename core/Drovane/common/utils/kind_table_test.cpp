/*
 * Checks exact lookup, table order in listings and the refusal of duplicate kinds, using plain
 * ints in place of builders.
 */
#include "common/utils/kind_table.h"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace drovane::utils {
namespace {

TEST(KindTable, FindsTheExactTextOnlyAndListsKindsInTableOrder) {
  const KindTable<int> table = {{"ws", 1}, {"h2", 2}, {"grpc", 3}};
  ASSERT_NE(table.Find("h2"), nullptr);
  EXPECT_EQ(*table.Find("h2"), 2);
  // Near misses: other case, a trailing space, an empty text, and a prefix and an extension of
  // "ws".
  for (const char* missing : {"H2", "h2 ", "", "w", "wss"}) {
    SCOPED_TRACE(missing);
    EXPECT_EQ(table.Find(missing), nullptr);
    EXPECT_FALSE(table.Contains(missing));
  }
  EXPECT_EQ(table.Kinds(), (std::vector<std::string>{"ws", "h2", "grpc"}));
  EXPECT_EQ(table.KindList(), "ws, h2, grpc");
  EXPECT_EQ(table.KindList("|"), "ws|h2|grpc");
  // A row stays where it is for the table's life.
  EXPECT_EQ(table.Find("grpc"), table.Find("grpc"));
}

TEST(KindTable, AKindListedTwiceIsRefused) {
  // The equal kinds are not neighbours, so comparing adjacent rows alone would miss them.
  EXPECT_THROW((KindTable<int>{{"ss", 1}, {"vmess", 2}, {"ss", 3}}), std::logic_error);
  const KindTable<int> empty = {};
  EXPECT_EQ(empty.Find("ss"), nullptr);
  EXPECT_EQ(empty.KindList(), "");
}

}  // namespace
}  // namespace drovane::utils
