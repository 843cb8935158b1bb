#include "component/auth/auth.h"

#include <thread>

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
  EXPECT_EQ(AlwaysValid(), au);
}

// A store as the listeners keep one, replaced whole while readers use it.
class TestStore final : public AuthStore {
 public:
  AuthenticatorPtr Authenticator() const override {
    std::lock_guard lock(mu_);
    return au_;
  }
  void SetAuthenticator(AuthenticatorPtr au) override {
    std::lock_guard lock(mu_);
    au_ = std::move(au);
  }

 private:
  mutable std::mutex mu_;
  AuthenticatorPtr au_;
};

TEST(AuthStore, ReadersSeeOneWholeAuthenticator) {
  TestStore store;
  store.SetAuthenticator(NewAuthenticator({{"u", "p0"}}));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const auto au = store.Authenticator();
        // Every snapshot accepts exactly one of the two passwords.
        if (au->Verify("u", "p0") == au->Verify("u", "p1")) bad.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 200; ++i) store.SetAuthenticator(NewAuthenticator({{"u", i % 2 ? "p0" : "p1"}}));
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace drovane::auth
