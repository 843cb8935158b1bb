/*
 * Stores rules and the links that place them in lists, a list being a profile together with a
 * scene, or no profile at all. Reads join both tables and are returned as Selectables that carry
 * their SQL and arguments. Writes copy their arguments into a job and await it on the worker
 * through Database::run, while the static functions and batch steps take the engine directly and
 * so can share a caller's transaction. A list's order lives in its links as text keys, which the
 * writers generate in runs or take from the rule.
 */
#include "database/rules_dao.h"

#include <QSqlQuery>

#include "common/indexing.h"
#include "database/stored_forms.h"
#include "database/tables.h"

namespace kalvento {

namespace {

using namespace tables;
// The reads join rules with links, so a write to either table can change their result. Both are
// named for the watches built on these queries.
const QStringList kTables = {kRules, kLinks};

QList<Rule> ReadRules(SqlEngine& db, const QString& sql, const QVariantList& args) {
  QList<Rule> out;
  // Index 8 is the link's order: the queries select it straight after the eight rule columns, and
  // a change to that column list has to be matched here.
  db.select(sql, args, [&](const QSqlQuery& q) { out.append(toRule(q, 0, Stored::optionalText(q.value(8)))); });
  return out;
}

}  // namespace

// The profile alone decides the shape of the statement. With one there are two placeholders,
// profile then scene, which callers must bind in that order; without one there are none. SQLite
// sorts NULL first when ascending, so links without a key lead the list.
QString RulesDao::_getSelectStatement(std::optional<qint64> profileId, std::optional<RuleScene>) const {
  const QString head = QStringLiteral("SELECT ") + QLatin1String(kRuleColumns) +
                       QStringLiteral(R"(, l."order" FROM rules r INNER JOIN profile_rule_mapping l ON l.rule_id = r.id )");
  const QString where = profileId ? QStringLiteral("WHERE l.profile_id = ? AND l.scene = ? ")
                                  : QStringLiteral("WHERE l.profile_id IS NULL ");
  return head + where + QStringLiteral(R"(ORDER BY l."order" ASC)");
}

Selectable<QList<Rule>> RulesDao::_query(std::optional<qint64> profileId, std::optional<RuleScene> scene) const {
  Database* db = db_;
  const QString sql = _getSelectStatement(profileId, scene);
  QVariantList args;
  if (profileId) args = {*profileId, scene ? QVariant(name(*scene)) : QVariant()};
  // The SQL and arguments are captured by value because the read runs later on the worker, after
  // this function has returned.
  return {db, kTables, [sql, args](SqlEngine& e) { return ReadRules(e, sql, args); }};
}

Selectable<QList<Rule>> RulesDao::queryProfileAddedRules(qint64 profileId) const {
  return _query(profileId, RuleScene::added);
}
Selectable<QList<Rule>> RulesDao::queryProfileCustomRules(qint64 profileId) const {
  return _query(profileId, RuleScene::custom);
}
Selectable<QList<Rule>> RulesDao::queryProfileDisabledRules(qint64 profileId) const {
  return _query(profileId, RuleScene::disabled);
}

Selectable<QList<Rule>> RulesDao::queryAddedRules(qint64 profileId) const {
  Database* db = db_;
  // Lists the links without a profile plus this profile's added ones, minus rules this profile has
  // disabled. The CASE gives 1 for links without a profile and NULL for the others, and SQLite
  // puts NULL last when descending, so the former come first. Within each part the keys run
  // downwards, the reverse of _query.
  const QString sql =
      QStringLiteral("SELECT ") + QLatin1String(kRuleColumns) +
      QStringLiteral(R"(, l."order" FROM rules r INNER JOIN profile_rule_mapping l ON l.rule_id = r.id )"
                     "WHERE (l.profile_id IS NULL OR (l.profile_id = ? AND l.scene = ?)) "
                     "AND l.rule_id NOT IN (SELECT rule_id FROM profile_rule_mapping WHERE profile_id = ? AND scene = ?) "
                     R"(ORDER BY CASE WHEN l.profile_id IS NULL THEN 1 END DESC, l."order" DESC)");
  // The profile is bound twice, once for its added links and once for the disabled ones being left
  // out.
  const QVariantList args = {profileId, name(RuleScene::added), profileId, name(RuleScene::disabled)};
  return {db, kTables, [sql, args](SqlEngine& e) { return ReadRules(e, sql, args); }};
}

Selectable<qint64> RulesDao::profileCustomRulesCount(qint64 profileId) const {
  Database* db = db_;
  // Counting over the list's own statement keeps the number equal to the rows
  // queryProfileCustomRules returns.
  const QString sql = QStringLiteral("SELECT COUNT(*) FROM (") + _getSelectStatement(profileId, RuleScene::custom) +
                      QStringLiteral(")");
  const QVariantList args = {profileId, name(RuleScene::custom)};
  return {db, kTables, [sql, args](SqlEngine& e) { return e.selectCount(sql, args); }};
}

QCoro::Task<qint64> RulesDao::putProfileAddedRule(qint64 profileId, Rule rule) {
  return _put(std::move(rule), profileId, RuleScene::added);
}
QCoro::Task<qint64> RulesDao::putProfileCustomRule(qint64 profileId, Rule rule) {
  return _put(std::move(rule), profileId, RuleScene::custom);
}

QCoro::Task<qint64> RulesDao::_put(Rule rule, std::optional<qint64> profileId, std::optional<RuleScene> scene) {
  auto job = [rule, profileId, scene](SqlEngine& db) { return putOn(db, rule, profileId, scene); };
  co_return co_await db_->run(std::move(job));
}

qint64 RulesDao::putOn(SqlEngine& db, const Rule& rule, std::optional<qint64> profileId,
                       std::optional<RuleScene> scene) {
  // The row ids come back from the statements themselves: an update of an
  // existing rule still reports its row, so its link is always written.
  return db.transaction([&]() -> qint64 {
    // An upsert that reports no row ends here with 0 and writes no link.
    if (db.upsert(kRules, QStringLiteral("id"), toCompanion(rule)) == 0) return 0;
    // The link takes its sort key from the rule. Putting the same rule into the same list again
    // updates its link, so twenty puts of rule 1 leave one entry. The number returned is the
    // link's row, not the rule's.
    const ProfileRuleLink link{profileId, rule.id, scene, rule.order};
    return db.upsert(kLinks, QStringLiteral("id"), toCompanion(link));
  });
}

QCoro::Task<qint64> RulesDao::putFirst(qint64 profileId, Rule rule, RuleScene scene) {
  auto job = [rule, profileId, scene](SqlEngine& db) {
    // Finding the first key and writing the rule share one transaction; the one putOn opens nests
    // inside it.
    return db.transaction([&]() -> qint64 {
      std::optional<QString> first;
      // An empty key counts as none. A rule that brings its own key skips the lookup, and first
      // stays unset.
      if (!rule.order || rule.order->isEmpty()) {
        // The list's order: links without a key first, as the queries read it.
        db.select(QStringLiteral(R"(SELECT "order" FROM profile_rule_mapping WHERE profile_id = ? AND scene = ? )"
                                 R"(AND rule_id <> ? ORDER BY "order" ASC LIMIT 1)"),
                  {profileId, name(scene), rule.id}, [&](const QSqlQuery& q) { first = Stored::optionalText(q.value(0)); });
      }
      return putOn(db, rule.autoOrder(first), profileId, scene);
    });
  };
  co_return co_await db_->run(std::move(job));
}

QCoro::Task<int> RulesDao::orderProfileAddedRule(qint64 profileId, QString order, qint64 ruleId) {
  return _order(std::move(order), profileId, ruleId, RuleScene::added);
}
QCoro::Task<int> RulesDao::orderProfileCustomRule(qint64 profileId, QString order, qint64 ruleId) {
  return _order(std::move(order), profileId, ruleId, RuleScene::custom);
}

QCoro::Task<int> RulesDao::_order(QString order, qint64 profileId, qint64 ruleId, RuleScene scene) {
  const QVariantList args = {order, profileId, ruleId, name(scene)};
  auto job = [args](SqlEngine& db) {
    // Gives the number of links changed, which is 0 when the rule is not in that list. Only the
    // link moves; the rule row is untouched.
    return db.write(kLinks,
                    QStringLiteral(R"(UPDATE profile_rule_mapping SET "order" = ? )"
                                   "WHERE profile_id = ? AND rule_id = ? AND scene = ?"),
                    args);
  };
  co_return co_await db_->run(std::move(job));
}

QCoro::Task<void> RulesDao::_delAll(QSet<qint64> ruleIds) {
  QVariantList ids;
  for (qint64 id : ruleIds) ids.append(id);
  auto job = [ids](SqlEngine& db) {
    db.transaction([&] {
      // Links are removed by rule id alone, so the rules leave the lists of all profiles. The
      // transaction keeps a failure from deleting links while their rules remain.
      db.deleteIn(kLinks, QStringLiteral("rule_id"), ids);
      db.deleteIn(kRules, QStringLiteral("id"), ids);
    });
  };
  co_await db_->run(std::move(job));
}

QCoro::Task<qint64> RulesDao::putDisabledLink(qint64 profileId, qint64 ruleId) {
  // Disabling adds a link and leaves the rule and its other links alone; queryAddedRules then
  // filters the rule out for this profile.
  const Values row = toCompanion(ProfileRuleLink{profileId, ruleId, RuleScene::disabled, std::nullopt});
  auto job = [row](SqlEngine& db) { return db.upsert(kLinks, QStringLiteral("id"), row); };
  co_return co_await db_->run(std::move(job));
}

QCoro::Task<bool> RulesDao::delDisabledLink(qint64 profileId, qint64 ruleId) {
  const ProfileRuleLink link{profileId, ruleId, RuleScene::disabled, std::nullopt};
  // Rebuilds the key from the same fields putDisabledLink used, so it names the row written there.
  // The result is false when the rule was not disabled.
  const QString key = link.key();
  auto job = [key](SqlEngine& db) {
    return db.write(kLinks, QStringLiteral("DELETE FROM profile_rule_mapping WHERE id = ?"), {key}) > 0;
  };
  co_return co_await db_->run(std::move(job));
}

QCoro::Task<int> RulesDao::renameCustomRuleTarget(qint64 profileId, QString newName, QString oldName) {
  auto job = [profileId, newName, oldName](SqlEngine& db) {
    return renameCustomRuleTargetOn(db, profileId, newName, oldName);
  };
  co_return co_await db_->run(std::move(job));
}

int RulesDao::renameCustomRuleTargetOn(SqlEngine& db, qint64 profileId, const QString& newName,
                                       const QString& oldName) {
  // The target sits in the rule row itself, so a rule that is also linked elsewhere shows the new
  // name there too.
  return db.write(kRules,
                  QStringLiteral("UPDATE rules SET rule_target = ? WHERE rule_target = ? AND id IN "
                                 "(SELECT rule_id FROM profile_rule_mapping WHERE profile_id = ? AND scene = ?)"),
                  {newName, oldName, profileId, name(RuleScene::custom)});
}

void RulesDao::restoreWithBatch(Batch& batch, const QList<Rule>& rules, const QList<ProfileRuleLink>& links) {
  // The lists are copied into the step because it runs later, when the batch does.
  batch.add([rules, links](SqlEngine& db) {
    QVariantList ruleIds;
    for (const Rule& r : rules) {
      db.upsert(kRules, QStringLiteral("id"), toCompanion(r));
      ruleIds.append(r.id);
    }
    // What the lists do not contain is deleted after the upserts, so restoring with no rules
    // empties the table. The links below are treated the same way.
    db.deleteNotIn(kRules, QStringLiteral("id"), ruleIds);
    // One run of keys covers all links in the order given, and those keys are what gets stored.
    const QStringList keys = indexing().generateNKeysBetween(static_cast<int>(links.size()));
    QVariantList linkKeys;
    for (qsizetype i = 0; i < links.size(); ++i) {
      db.upsert(kLinks, QStringLiteral("id"), toCompanion(links[i], keys[i]));
      linkKeys.append(links[i].key());
    }
    db.deleteNotIn(kLinks, QStringLiteral("id"), linkKeys);
  });
}

void RulesDao::_setWithBatch(Batch& batch, const QList<Rule>& rules, qint64 profileId) {
  batch.add([rules, profileId](SqlEngine& db) {
    for (const Rule& r : rules) db.upsert(kRules, QStringLiteral("id"), toCompanion(r));
    // Drops the whole old custom list before the new one is linked, so rules missing from the new
    // list do not linger in it.
    db.write(kLinks, QStringLiteral("DELETE FROM profile_rule_mapping WHERE profile_id = ? AND scene = ?"),
             {profileId, name(RuleScene::custom)});
    const QStringList keys = indexing().generateNKeysBetween(static_cast<int>(rules.size()));
    for (qsizetype i = 0; i < rules.size(); ++i) {
      const ProfileRuleLink link{profileId, rules[i].id, RuleScene::custom, std::nullopt};
      db.upsert(kLinks, QStringLiteral("id"), toCompanion(link, keys[i]));
    }
    // Removes rules no link names, across the whole table and not just this profile's. It has to
    // run after the new links are written, or the rules just stored would be deleted with the
    // rest.
    db.write(kRules, QStringLiteral("DELETE FROM rules WHERE id NOT IN (SELECT rule_id FROM profile_rule_mapping)"), {});
  });
}

QCoro::Task<void> RulesDao::resetOrders() {
  auto job = [](SqlEngine& db) { resetOrdersOn(db); };
  co_await db_->run(std::move(job));
}

void RulesDao::resetOrdersOn(SqlEngine& db) {
  QList<ProfileRuleLink> links;
  // Reads the keys downwards and hands out new ones upwards, so a list once shown in descending
  // order keeps its look when read ascending: the link that had a2 gets a smaller key than the one
  // that had a1. The id settles equal keys, which makes the outcome repeatable.
  db.select(QStringLiteral(R"(SELECT profile_id, rule_id, scene, "order" FROM profile_rule_mapping )"
                           R"(ORDER BY scene ASC, "order" DESC, id DESC)"),
            {}, [&](const QSqlQuery& q) { links.append(toLink(q)); });
  // A single run of keys spans the links of all profiles and scenes. A list may therefore get keys
  // with gaps, but their relative order is what counts.
  const QStringList keys = indexing().generateNKeysBetween(static_cast<int>(links.size()));
  db.transaction([&] {
    for (qsizetype i = 0; i < links.size(); ++i) db.upsert(kLinks, QStringLiteral("id"), toCompanion(links[i], keys[i]));
  });
}

}  // namespace kalvento
