#include "models/models.h"

#include <array>

#include "common/app_error.h"
#include "common/snowflake.h"

namespace kalvento {

namespace {

constexpr std::array<const char*, 33> kRuleActionNames = {
    "DOMAIN", "DOMAIN_SUFFIX", "DOMAIN_KEYWORD", "DOMAIN_REGEX", "GEOSITE", "IP_CIDR", "IP_CIDR6", "IP_SUFFIX",
    "IP_ASN", "GEOIP", "SRC_GEOIP", "SRC_IP_ASN", "SRC_IP_CIDR", "SRC_IP_SUFFIX", "DST_PORT", "SRC_PORT",
    "IN_PORT", "IN_TYPE", "IN_USER", "IN_NAME", "PROCESS_PATH", "PROCESS_PATH_REGEX", "PROCESS_NAME",
    "PROCESS_NAME_REGEX", "UID", "NETWORK", "DSCP", "RULE_SET", "AND", "OR", "NOT", "SUB_RULE", "MATCH",
};
constexpr std::array<const char*, 3> kOverwriteNames = {"standard", "script", "custom"};
constexpr std::array<const char*, 3> kSceneNames = {"added", "disabled", "custom"};

template <class E, std::size_t N>
std::optional<E> ByName(const std::array<const char*, N>& names, const QString& text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (text == QLatin1String(names[i])) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace

QString name(OverwriteType v) { return QString::fromLatin1(kOverwriteNames[static_cast<int>(v)]); }
QString name(RuleScene v) { return QString::fromLatin1(kSceneNames[static_cast<int>(v)]); }
QString name(RuleAction v) { return QString::fromLatin1(kRuleActionNames[static_cast<int>(v)]); }
QString keyword(RuleAction v) { return name(v).replace(QLatin1Char('_'), QLatin1Char('-')); }

std::optional<OverwriteType> overwriteTypeByName(const QString& text) {
  return ByName<OverwriteType>(kOverwriteNames, text);
}
std::optional<RuleScene> ruleSceneByName(const QString& text) { return ByName<RuleScene>(kSceneNames, text); }
std::optional<RuleAction> ruleActionByName(const QString& text) {
  return ByName<RuleAction>(kRuleActionNames, text);
}

QString text(GroupType v) {
  switch (v) {
    case GroupType::Selector: return QStringLiteral("select");
    case GroupType::URLTest: return QStringLiteral("url-test");
    case GroupType::Fallback: return QStringLiteral("fallback");
    case GroupType::LoadBalance: return QStringLiteral("load-balance");
    case GroupType::Relay: return QStringLiteral("relay");
  }
  return {};
}

GroupType parseGroupType(const QString& stored) {
  const QString t = stored.toLower();
  if (t == u"url-test" || t == u"urltest") return GroupType::URLTest;
  if (t == u"select" || t == u"selector") return GroupType::Selector;
  if (t == u"fallback") return GroupType::Fallback;
  if (t == u"load-balance" || t == u"loadbalance") return GroupType::LoadBalance;
  if (t == u"relay") return GroupType::Relay;
  throw AppError(QStringLiteral("NOT_IMPLEMENTED"), QStringLiteral("unknown proxy group type: ") + stored);
}

Rule Rule::parse(const QString& line, std::optional<qint64> id) {
  Rule rule;
  rule.id = Snowflake::buildId(id);
  if (line.isEmpty()) {
    rule.ruleTarget = QStringLiteral("DIRECT");
    return rule;
  }
  QStringList parts;
  for (const QString& raw : line.split(QLatin1Char(','))) {
    if (raw == u"src") {
      rule.src = true;
    } else if (raw == u"no-resolve") {
      rule.noResolve = true;
    } else if (const QString p = raw.trimmed(); !p.isEmpty()) {
      parts.append(p);
    }
  }
  if (parts.isEmpty()) return rule;
  for (int i = 0; i < static_cast<int>(kRuleActionNames.size()); ++i) {
    if (keyword(static_cast<RuleAction>(i)) == parts.first()) rule.ruleAction = static_cast<RuleAction>(i);
  }
  if (parts.size() > 1) {
    (rule.ruleAction == RuleAction::RULE_SET ? rule.ruleProvider : rule.content) = parts[1];
  }
  (rule.ruleAction == RuleAction::SUB_RULE ? rule.subRule : rule.ruleTarget) = parts.last();
  return rule;
}

QString ProfileRuleLink::key() const {
  QStringList parts;
  if (profileId) parts.append(QString::number(*profileId));
  parts.append(QString::number(ruleId));
  if (scene) parts.append(name(*scene));
  return parts.join(QLatin1Char('_'));
}

}  // namespace kalvento
