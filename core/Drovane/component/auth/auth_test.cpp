/*
 * Checks the authenticator built from a user list and the shared one that accepts everybody. Each
 * test builds its object through the public functions and asks Verify and Users, so the stored
 * digests are covered by their effect alone.
 */
#include "component/auth/auth.h"

#include <gtest/gtest.h>

namespace drovane::auth {
namespace {

TEST(NewAuthenticator, EmptyListMeansNoAuthentication) { EXPECT_EQ(NewAuthenticator({}), nullptr); }

TEST(NewAuthenticator, VerifyTable) {
  const auto au = NewAuthenticator({{"alice", "s3cret"}, {"bob", ""}, {"", "nameless"}, {"carol", "pässwörd"}});
  ASSERT_NE(au, nullptr);
  struct Case {
    std::string_view user, pass;
    bool want;
  };
  // An unknown name is compared with the digest of the empty password, so dave with "" matches
  // there and is refused just because the lookup found no such name.
  const Case cases[] = {
      {"alice", "s3cret", true},
      {"alice", "S3cret", false},   // letter case counts
      {"alice", "s3cre", false},    // a prefix
      {"alice", "s3cret ", false},  // a longer password
      {"alice", "", false},
      {"Alice", "s3cret", false},   // names are exact too
      {"bob", "", true},
      {"bob", "x", false},
      {"", "nameless", true},
      {"", "", false},
      {"carol", "pässwörd", true},
      {"carol", "passwort", false},
      {"dave", "s3cret", false},    // unknown user
      {"dave", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(au->Verify(c.user, c.pass), c.want) << c.user << " / " << c.pass;
}

TEST(NewAuthenticator, ANameGivenTwiceKeepsTheLastPassword) {
  const auto au = NewAuthenticator({{"alice", "one"}, {"bob", "b"}, {"alice", "two"}});
  ASSERT_NE(au, nullptr);
  EXPECT_EQ(au->Users(), (std::vector<std::string>{"alice", "bob", "alice"}));
  EXPECT_FALSE(au->Verify("alice", "one"));
  EXPECT_TRUE(au->Verify("alice", "two"));
  EXPECT_TRUE(au->Verify("bob", "b"));
}

TEST(NewAuthenticator, PasswordsWithZeroBytes) {
  // The explicit length keeps the zero byte; without it the password would be just "a".
  const std::string pass("a\0b", 3);
  const auto au = NewAuthenticator({{"u", pass}});
  EXPECT_TRUE(au->Verify("u", pass));
  EXPECT_FALSE(au->Verify("u", "a"));
  EXPECT_FALSE(au->Verify("u", std::string("a\0c", 3)));
}

TEST(AlwaysValid, AcceptsEveryoneAndListsNoOne) {
  const auto& au = AlwaysValid();
  ASSERT_NE(au, nullptr);
  EXPECT_TRUE(au->Verify("", ""));
  EXPECT_TRUE(au->Verify("anyone", "anything"));
  EXPECT_TRUE(au->Users().empty());
  // Repeated calls must return the same shared object.
  EXPECT_EQ(AlwaysValid(), au);
}

}  // namespace
}  // namespace drovane::auth
