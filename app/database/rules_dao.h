#pragma once

#include <QList>
#include <QCoroTask>
#include <QSet>
#include <optional>

#include "database/database.h"
#include "database/selectable.h"
#include "models/models.h"

namespace kalvento {

// Rules and their links into lists: global (no profile) or one profile's
// added, disabled or custom rules, each list ordered by the links' keys.
class RulesDao {
 public:
  explicit RulesDao(Database* db) : db_(db) {}

  QString _getSelectStatement(std::optional<qint64> profileId, std::optional<RuleScene> scene) const;
  Selectable<QList<Rule>> _query(std::optional<qint64> profileId = std::nullopt,
                                 std::optional<RuleScene> scene = std::nullopt) const;
  Selectable<QList<Rule>> queryProfileAddedRules(qint64 profileId) const;
  Selectable<QList<Rule>> queryProfileCustomRules(qint64 profileId) const;
  Selectable<QList<Rule>> queryProfileDisabledRules(qint64 profileId) const;
  // The global rules (unless the profile disabled them) first, then the
  // profile's added rules; each group with the greatest key first.
  Selectable<QList<Rule>> queryAddedRules(qint64 profileId) const;
  Selectable<qint64> profileCustomRulesCount(qint64 profileId) const;

  QCoro::Task<qint64> putProfileAddedRule(qint64 profileId, Rule rule);
  QCoro::Task<qint64> putProfileCustomRule(qint64 profileId, Rule rule);
  QCoro::Task<qint64> _put(Rule rule, std::optional<qint64> profileId, std::optional<RuleScene> scene);
  // The write of a rule placed first of one profile's scene: a rule without a
  // key gets one before the stored first key, taken in the same transaction,
  // so it never repeats a key stored already.
  QCoro::Task<qint64> putFirst(qint64 profileId, Rule rule, RuleScene scene);
  // The same write on the worker, joining a transaction there.
  static qint64 putOn(SqlEngine& db, const Rule& rule, std::optional<qint64> profileId,
                      std::optional<RuleScene> scene);

  QCoro::Task<int> orderProfileAddedRule(qint64 profileId, QString order, qint64 ruleId);
  QCoro::Task<int> orderProfileCustomRule(qint64 profileId, QString order, qint64 ruleId);
  QCoro::Task<int> _order(QString order, qint64 profileId, qint64 ruleId, RuleScene scene);

  // Deletes the rules and, in the same transaction, every link to them.
  QCoro::Task<void> _delAll(QSet<qint64> ruleIds);
  QCoro::Task<qint64> putDisabledLink(qint64 profileId, qint64 ruleId);
  QCoro::Task<bool> delDisabledLink(qint64 profileId, qint64 ruleId);
  QCoro::Task<int> renameCustomRuleTarget(qint64 profileId, QString newName, QString oldName);
  static int renameCustomRuleTargetOn(SqlEngine& db, qint64 profileId, const QString& newName,
                                      const QString& oldName);

  // Bulk writers; they only add to the batch.
  void restoreWithBatch(Batch& batch, const QList<Rule>& rules, const QList<ProfileRuleLink>& links);
  void _setWithBatch(Batch& batch, const QList<Rule>& rules, qint64 profileId);
  // Gives every link a fresh key, in the order scene, old key descending, id
  // descending (a step of the version-1 upgrade).
  QCoro::Task<void> resetOrders();
  static void resetOrdersOn(SqlEngine& db);

 private:
  Database* db_;
};

}  // namespace kalvento
