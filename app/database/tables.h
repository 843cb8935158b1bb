#pragma once

#include <QString>

// The schema's table names, as the data access objects write them.
namespace kalvento::tables {

inline const QString kProfiles = QStringLiteral("profiles");
inline const QString kScripts = QStringLiteral("scripts");
inline const QString kRules = QStringLiteral("rules");
inline const QString kLinks = QStringLiteral("profile_rule_mapping");
inline const QString kGroups = QStringLiteral("proxy_groups");
inline const QString kIcons = QStringLiteral("icon_records");

}  // namespace kalvento::tables
