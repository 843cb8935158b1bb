#pragma once

#include <QString>
#include <QStringList>
#include <QVariant>
#include <optional>

#include "models/models.h"

namespace kalvento {

// Column converters: values to their stored compact JSON text and back. A
// stored text of the wrong shape throws DatabaseError; nothing is repaired.
namespace StringListConverter {
QString toSql(const QStringList& list);
QStringList fromSql(const QString& text);
}  // namespace StringListConverter

namespace StringSetConverter {
QString toSql(const StringSet& set);
StringSet fromSql(const QString& text);
}  // namespace StringSetConverter

namespace StringMapConverter {
QString toSql(const StringMap& map);
StringMap fromSql(const QString& text);
}  // namespace StringMapConverter

namespace SubscriptionInfoConverter {
QVariant toSql(const std::optional<SubscriptionInfo>& info);
std::optional<SubscriptionInfo> fromSql(const QVariant& stored);
}  // namespace SubscriptionInfoConverter

}  // namespace kalvento
