#pragma once

#include <QSqlQuery>
#include <QVariant>
#include <optional>

#include "database/database.h"
#include "models/models.h"

namespace kalvento {

// Stored values: booleans as 1 or 0, date-times as whole seconds since the
// epoch, enumerations by name, collections as compact JSON.
namespace Stored {
QVariant text(const std::optional<QString>& v);
// A text column that takes no NULL: an empty text is stored as "", never as
// the NULL a default-made QString would give.
QVariant present(const QString& v);
QVariant integer(const std::optional<qint64>& v);
QVariant boolean(const std::optional<bool>& v);
QVariant dateTime(const std::optional<QDateTime>& v);

// Reading, with the SQL layer's rules: an integer column also takes a float
// (truncated) or a decimal text; a boolean is anything but 0. A NULL in a
// NOT NULL column fails the read.
qint64 requiredInt(const QVariant& v, const char* column);
std::optional<qint64> optionalInt(const QVariant& v, const char* column);
QString requiredText(const QVariant& v, const char* column);
std::optional<QString> optionalText(const QVariant& v);
bool requiredBool(const QVariant& v, const char* column);
std::optional<bool> optionalBool(const QVariant& v, const char* column);
QDateTime requiredDateTime(const QVariant& v, const char* column);
std::optional<QDateTime> optionalDateTime(const QVariant& v, const char* column);
}  // namespace Stored

// The columns each reader expects, in table order, for SELECT lists.
extern const char* const kProfileColumns;
extern const char* const kScriptColumns;
extern const char* const kRuleColumns;  // with the alias r
extern const char* const kProxyGroupColumns;

// Write records with every field present, so an insert-or-update rewrites
// the whole row, nulls included.
Values toCompanion(const Profile& p, std::optional<qint64> order = std::nullopt);
Values toCompanion(const Script& s);
Values toCompanion(const Rule& r);  // the rule's order lives in its link
Values toCompanion(const ProfileRuleLink& l, const std::optional<QString>& order = std::nullopt);
Values toCompanion(const ProxyGroup& g, std::optional<qint64> profileId,
                   const std::optional<QString>& order = std::nullopt);
Values toCompanion(const IconRecord& i);

// Rows to models, reading the columns from `at` on.
Profile toProfile(const QSqlQuery& q, int at = 0);
Script toScript(const QSqlQuery& q, int at = 0);
Rule toRule(const QSqlQuery& q, int at, const std::optional<QString>& order);
ProfileRuleLink toLink(const QSqlQuery& q, int at = 0);  // profile_id, rule_id, scene, order
ProxyGroup toProxyGroup(const QSqlQuery& q, int at = 0);

}  // namespace kalvento
