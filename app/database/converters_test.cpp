/*
 * Checks how values are stored and read back, at two levels. The first tests call the converters,
 * link keys, companions and group kind parser directly. The StoredRows tests go through a real
 * database file: they write with the DAOs or with raw SQL, then check the stored columns or what a
 * DAO reads. Raw SQL is how they plant values that the typed writers would not produce.
 */
#include "database/converters.h"

#include <QSqlQuery>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "database/daos.h"
#include "database/database.h"
#include "database/rules_dao.h"
#include "database/stored_forms.h"
#include "testing/app_test_util.h"

namespace kalvento {
namespace {

using testing::Await;
using testing::OnWorker;

TEST(Converters, CollectionsAsCompactJson) {
  EXPECT_EQ(StringListConverter::toSql({}), "[]");
  // Covers the two characters that JSON must escape, the quote and the backslash; the space stays
  // as it is.
  EXPECT_EQ(StringListConverter::toSql({"a b", "q\"\\"}), R"(["a b","q\"\\"])");
  EXPECT_EQ(StringListConverter::fromSql(R"(["q\"\\","x"])"), (QStringList{"q\"\\", "x"}));
  EXPECT_EQ(StringSetConverter::toSql({}), "[]");
  EXPECT_EQ(StringSetConverter::fromSql(R"(["G","H","G"])"), (QStringList{"G", "H"}));
  EXPECT_EQ(StringMapConverter::toSql({}), "{}");
  EXPECT_EQ(StringMapConverter::toSql({{"z", "1"}, {"a", "2"}}), R"({"z":"1","a":"2"})");  // insertion order
  EXPECT_EQ(StringMapConverter::fromSql(R"({"z":"1","a":"2"})"), (StringMap{{"z", "1"}, {"a", "2"}}));
  // In turn: a value that is no text, an array in place of an object, and text that is not JSON.
  for (const char* bad : {R"({"G":1})", R"(["a"])", "not json"}) {
    EXPECT_THROW(StringMapConverter::fromSql(bad), DatabaseError) << bad;
  }
  // In turn: an object in place of an array, a number among texts, an array cut short, and a null
  // element.
  for (const char* bad : {R"({"a":"b"})", R"(["a",1])", "[", R"([null])"}) {
    EXPECT_THROW(StringListConverter::fromSql(bad), DatabaseError) << bad;
  }
}

TEST(Converters, SubscriptionInfo) {
  EXPECT_TRUE(SubscriptionInfoConverter::toSql(std::nullopt).isNull());
  EXPECT_EQ(SubscriptionInfoConverter::fromSql(QVariant()), std::nullopt);
  EXPECT_EQ(SubscriptionInfoConverter::toSql(SubscriptionInfo{1, 2, 3, 4}).toString(),
            R"({"upload":1,"download":2,"total":3,"expire":4})");
  EXPECT_EQ(SubscriptionInfoConverter::fromSql(QString(R"({"upload":1})")), (SubscriptionInfo{1, 0, 0, 0}));
  // The fraction is cut and not rounded, and an explicit null counts like an absent figure.
  EXPECT_EQ(SubscriptionInfoConverter::fromSql(QString(R"({"upload":1.9,"total":null})")), (SubscriptionInfo{1, 0, 0, 0}));
  EXPECT_THROW(SubscriptionInfoConverter::fromSql(QString(R"({"upload":"1"})")), DatabaseError);
}

TEST(StoredForms, LinkKeys) {
  // The key joins the parts that are set with underscores and leaves out the unset ones, so a link
  // without profile and scene is just "7".
  EXPECT_EQ((ProfileRuleLink{5, 7, RuleScene::added, std::nullopt}.key()), "5_7_added");
  EXPECT_EQ((ProfileRuleLink{std::nullopt, 7, std::nullopt, std::nullopt}.key()), "7");
  EXPECT_EQ((ProfileRuleLink{std::nullopt, 7, RuleScene::disabled, std::nullopt}.key()), "7_disabled");
  EXPECT_EQ((ProfileRuleLink{5, 7, RuleScene::custom, std::nullopt}.key()), "5_7_custom");
}

// Finds a column's value by name. For an unknown column it returns an invalid QVariant, whose
// isNull() is true, so a misspelt name would satisfy the isNull() checks below; ADD_FAILURE is
// what makes the test fail.
QVariant Field(const Values& v, const char* column) {
  for (const auto& [c, value] : v) {
    if (QLatin1String(c) == QLatin1String(column)) return value;
  }
  ADD_FAILURE() << "no column " << column;
  return {};
}

TEST(StoredForms, Companions) {
  Profile p;
  // 1500 microseconds are 1.5 ms, and the stored whole milliseconds drop the half.
  p.autoUpdateDuration = std::chrono::microseconds(1500);
  EXPECT_EQ(Field(toCompanion(p), "auto_update_duration_millis").toLongLong(), 1);
  p.autoUpdateDuration = std::chrono::hours(24);
  EXPECT_EQ(Field(toCompanion(p), "auto_update_duration_millis").toLongLong(), 86400000);
  // Pins the number of columns: a column added to or lost from the companion fails here.
  EXPECT_EQ(toCompanion(p).size(), 13u);
  EXPECT_TRUE(Field(toCompanion(p), "order").isNull());
  p.order = 7;
  // An order passed to toCompanion wins over the profile's own: 3 is stored although p.order is 7.
  // Without the argument, 7 is stored.
  EXPECT_EQ(Field(toCompanion(p, 3), "order").toLongLong(), 3);
  EXPECT_EQ(Field(toCompanion(p), "order").toLongLong(), 7);

  ProxyGroup g;
  g.profileId = 5;
  // Here the precedence is the other way round: the group's own profile 5 wins over the passed 42,
  // which is used only once the group has none.
  EXPECT_EQ(Field(toCompanion(g, 42), "profile_id").toLongLong(), 5);
  g.profileId.reset();
  EXPECT_EQ(Field(toCompanion(g, 42), "profile_id").toLongLong(), 42);
  EXPECT_TRUE(Field(toCompanion(g, std::nullopt), "profile_id").isNull());
  EXPECT_TRUE(Field(toCompanion(g, std::nullopt), "lazy").isNull());
  EXPECT_EQ(toCompanion(g, std::nullopt).size(), 22u);

  Rule r;
  r.order = "a5";
  // The rule's order must not appear among its own columns, even when it is set.
  for (const auto& [c, v] : toCompanion(r)) EXPECT_NE(QLatin1String(c), QLatin1String("order"));
}

TEST(StoredForms, GroupKindTexts) {
  // Three spellings of one kind are accepted, differing in case and hyphen.
  for (const char* t : {"URL-Test", "urltest", "url-test"}) EXPECT_EQ(parseGroupType(t), GroupType::URLTest) << t;
  EXPECT_EQ(parseGroupType("Selector"), GroupType::Selector);
  EXPECT_EQ(parseGroupType("LoadBalance"), GroupType::LoadBalance);
  EXPECT_THROW(parseGroupType("direct"), AppError);
  // Whatever jsonText writes for a kind, parseGroupType must read back as that kind.
  for (GroupType t : {GroupType::Selector, GroupType::URLTest, GroupType::Fallback, GroupType::LoadBalance,
                      GroupType::Relay}) {
    EXPECT_EQ(parseGroupType(jsonText(t)), t);
  }
}

// dir_ must stay declared before db_: the database path is taken from it, and members are
// destroyed in reverse order, so the database goes before its directory is removed.
class StoredRows : public ::testing::Test {
 protected:
  QTemporaryDir dir_;
  Database db_{dir_.filePath("db.sqlite")};

  // Inserts the row with plain SQL, so the two JSON columns take any text, damaged or not, without
  // passing through the converters.
  void InsertProfileRow(const QString& selected, const QString& unfold) {
    OnWorker(db_, [&](SqlEngine& e) { return e.write("profiles",
              "INSERT INTO profiles (id, label, url, overwrite_type, auto_update_duration_millis, auto_update, "
              "selected_map, unfold_set) VALUES (1, 'p', 'u', 'standard', 5, 1, ?, ?)",
              {selected, unfold}); });
  }
};

TEST_F(StoredRows, ProfilesRoundTrip) {
  Profile p;
  p.id = 1;
  p.label = "x";
  p.url = "u";
  p.autoUpdate = true;
  // The 999 ms are there to be lost: the date comes back with whole seconds, cut and not rounded
  // up to 12:00:01.
  p.lastUpdateDate = QDateTime(QDate(2025, 3, 1), QTime(12, 0, 0, 999));
  Await(db_.profilesDao().setAll({p}));
  const Profile back = Await(db_.profilesDao().query().get()).at(0);
  EXPECT_EQ(back.lastUpdateDate, QDateTime(QDate(2025, 3, 1), QTime(12, 0, 0)));
  EXPECT_TRUE(back.selectedMap.empty());
  EXPECT_TRUE(back.unfoldSet.isEmpty());
  // Looks at the stored text itself: an empty map and an empty set are written as {} and [], not
  // as NULL.
  EXPECT_EQ(OnWorker(db_, [&](SqlEngine& e) { return e.selectCount("SELECT COUNT(*) FROM profiles WHERE selected_map = '{}' AND unfold_set = '[]'", {}); }), 1);
}

TEST_F(StoredRows, DamagedJsonFailsTheRead) {
  // {"G":1} is valid JSON, so it is the number in place of a text that makes the read fail.
  InsertProfileRow(R"({"G":1})", "[]");
  EXPECT_THROW(Await(db_.profilesDao().query().get()), DatabaseError);
  // Mends the map, so that the next read gets through, and plants a doubled entry in the set,
  // which is read as one.
  OnWorker(db_, [&](SqlEngine& e) { return e.write("profiles", "UPDATE profiles SET selected_map = '{}', unfold_set = '[\"G\",\"G\"]'", {}); });
  EXPECT_EQ(Await(db_.profilesDao().query().get()).at(0).unfoldSet, QStringList{"G"});
  // Enum texts are matched by case: 'standard' was read above, 'Standard' is refused.
  OnWorker(db_, [&](SqlEngine& e) { return e.write("profiles", "UPDATE profiles SET overwrite_type = 'Standard'", {}); });
  EXPECT_THROW(Await(db_.profilesDao().query().get()), DatabaseError);
}

TEST_F(StoredRows, StoredValuesOfEarlierVersions) {
  // Integers stored as floats or decimal texts still read.
  InsertProfileRow("{}", "[]");
  // The 2.7 is cut to 2 ms and the text '4' is read as the number 4. The column name order needs
  // its quotes because it is an SQL keyword.
  OnWorker(db_, [&](SqlEngine& e) { return e.write("profiles", "UPDATE profiles SET auto_update_duration_millis = 2.7, \"order\" = '4'", {}); });
  const Profile p = Await(db_.profilesDao().query().get()).at(0);
  EXPECT_EQ(p.autoUpdateDuration, std::chrono::milliseconds(2));
  EXPECT_EQ(p.order, 4);
}

TEST_F(StoredRows, RuleActionsByName) {
  Rule r;
  r.id = 3;
  r.ruleAction = RuleAction::DOMAIN_SUFFIX;
  r.order = "a0";
  Await(db_.rulesDao().putProfileAddedRule(5, r));
  EXPECT_EQ(OnWorker(db_, [&](SqlEngine& e) { return e.selectCount("SELECT COUNT(*) FROM rules WHERE rule_action = 'DOMAIN_SUFFIX'", {}); }), 1);
  EXPECT_EQ(Await(db_.rulesDao().queryProfileAddedRules(5).get()).at(0).order, "a0");
  // The column holds the enumerator's name with an underscore; the same name with a hyphen is
  // refused on reading.
  OnWorker(db_, [&](SqlEngine& e) { return e.write("rules", "UPDATE rules SET rule_action = 'DOMAIN-SUFFIX'", {}); });
  EXPECT_THROW(Await(db_.rulesDao().queryProfileAddedRules(5).get()), DatabaseError);
}

TEST_F(StoredRows, GroupOptionsKeepUnset) {
  ProxyGroup g;
  g.id = 1;
  g.name = "G";
  g.type = GroupType::URLTest;
  // Set to false on purpose, while lazy and proxies stay unset: the stored row must show 0 for the
  // one and NULL for the others, or unset could not be told from false after reading.
  g.disableUDP = false;
  Await(db_.proxyGroupsDao().order(5, "a0", g));
  EXPECT_EQ(OnWorker(db_, [&](SqlEngine& e) { return e.selectCount("SELECT COUNT(*) FROM proxy_groups WHERE lazy IS NULL AND disable_u_d_p = 0 "
                            "AND type = 'url-test' AND proxies IS NULL",
                            {}); }),
            1);
  const ProxyGroup back = Await(db_.proxyGroupsDao().query(5).get()).at(0);
  EXPECT_EQ(back.lazy, std::nullopt);
  EXPECT_EQ(back.disableUDP, false);
  EXPECT_EQ(back.proxies, std::nullopt);
  // A kind the parser does not know fails the read with AppError, the type parseGroupType throws
  // for the same text in GroupKindTexts.
  OnWorker(db_, [&](SqlEngine& e) { return e.write("proxy_groups", "UPDATE proxy_groups SET type = 'direct'", {}); });
  EXPECT_THROW(Await(db_.proxyGroupsDao().query(5).get()), AppError);
}

TEST_F(StoredRows, LinksByKeyAndTableOperations) {
  EXPECT_EQ(Await(db_.count("rules")), 0);
  // write() returns the number of rows it changed, so deleting an id that isn't there gives 0 and
  // no error.
  EXPECT_EQ(OnWorker(db_, [&](SqlEngine& e) { return e.write("rules", "DELETE FROM rules WHERE id = ?", {99}); }), 0);
  Rule r;
  r.id = 7;
  Await(db_.rulesDao().putProfileAddedRule(5, r));
  r.order = "a3";
  Await(db_.rulesDao().putProfileAddedRule(5, r));  // same key: updated in place
  EXPECT_EQ(Await(db_.count("profile_rule_mapping")), 1);
  // Profile 5 and rule 7 were linked twice under the key 5_7_added, which made one row; the custom
  // scene has the key 5_7_custom and so adds a second.
  Await(db_.rulesDao().putProfileCustomRule(5, r));  // another scene: another row
  EXPECT_EQ(Await(db_.count("profile_rule_mapping")), 2);
}

}  // namespace
}  // namespace kalvento
