#include "models/enums.h"

#include <QStringList>

#include "common/app_error.h"

namespace kalvento {

namespace {
// The English texts of the rule kinds' descriptions, in kind order.
constexpr std::array<const char*, 33> kRuleActionDescs = {
    "Match full domain",
    "Match domain suffix",
    "Match domain keyword",
    "Wildcard match, only supports * and ? wildcards",
    "Match domains within Geosite",
    "Match IP address range",
    "Match IP address range, IP-CIDR6 is just an alias",
    "Match IP suffix range",
    "Match IP's ASN",
    "Match IP's country code",
    "Match source IP's country code",
    "Match source IP's ASN",
    "Match source IP address range",
    "Match source IP suffix range",
    "Match request target port range",
    "Match request source port range",
    "Match inbound port",
    "Match inbound type",
    "Match inbound username, supports multiple usernames separated by /",
    "Match inbound name",
    "Match using full process path",
    "Match using process path regex",
    "Match using process name, matches package name on Android",
    "Match using process name regex, matches package name on Android",
    "Match Linux USER ID",
    "Match TCP or UDP",
    "Match DSCP mark (tproxy udp inbound only)",
    "Reference rule set, requires rule-providers configuration",
    "Logical rule AND",
    "Logical rule OR",
    "Logical rule NOT",
    "Match to sub-rule, pay attention to the use of parentheses",
    "Match all requests, no conditions needed",
};
}  // namespace

QString keyword(RuleAction v) { return name(v).replace(QLatin1Char('_'), QLatin1Char('-')); }

bool hasParams(RuleAction v) {
  switch (v) {
    case RuleAction::GEOIP:
    case RuleAction::IP_ASN:
    case RuleAction::SRC_IP_ASN:
    case RuleAction::IP_CIDR:
    case RuleAction::IP_CIDR6:
    case RuleAction::IP_SUFFIX:
    case RuleAction::RULE_SET: return true;
    default: return false;
  }
}

QList<RuleAction> addedRuleActions() {
  QList<RuleAction> out;
  for (RuleAction a : enumValues<RuleAction>()) {
    if (a != RuleAction::MATCH && a != RuleAction::RULE_SET && a != RuleAction::SUB_RULE) out.append(a);
  }
  return out;
}

QString getDesc(RuleAction v) {
  const auto i = static_cast<std::size_t>(v);
  return QString::fromUtf8(i < kRuleActionDescs.size() ? kRuleActionDescs[i] : kRuleActionDescs.back());
}

QStringList baseTargets() { return {name(RuleTarget::DIRECT), name(RuleTarget::REJECT)}; }

GroupType parseGroupType(const QString& stored) {
  const QString t = stored.toLower();
  if (t == u"url-test" || t == u"urltest") return GroupType::URLTest;
  if (t == u"select" || t == u"selector") return GroupType::Selector;
  if (t == u"fallback") return GroupType::Fallback;
  if (t == u"load-balance" || t == u"loadbalance") return GroupType::LoadBalance;
  if (t == u"relay") return GroupType::Relay;
  throw AppError(QStringLiteral("NOT_IMPLEMENTED"), QStringLiteral("unknown proxy group type: ") + stored);
}

QStringList groupTypeValueList() {
  QStringList out;
  for (GroupType g : enumValues<GroupType>()) out.append(name(g));
  return out;
}

bool isComputedSelected(GroupType v) { return v == GroupType::URLTest || v == GroupType::Fallback; }

GeoResource geoResourceFromText(const QString& value) {
  if (value == u"mmdb") return GeoResource::MMDB;
  if (value == u"asn") return GeoResource::ASN;
  if (value == u"geo-ip" || value == u"geoip") return GeoResource::GEOIP;
  if (value == u"geo-site" || value == u"geosite") return GeoResource::GEOSITE;
  throw ArgumentError(QStringLiteral("Invalid geo resource (value: %1)").arg(value));
}

QString updatingKey(GeoResource v) { return QStringLiteral("geo_resource_") + name(v); }

QString colorRole(LogLevel level) {
  switch (level) {
    case LogLevel::debug: return QStringLiteral("onSurfaceVariant");
    case LogLevel::info: return {};
    case LogLevel::warning: return QStringLiteral("tertiary");
    case LogLevel::error: return QStringLiteral("error");
    case LogLevel::silent: return QStringLiteral("outline");
  }
  return {};
}

}  // namespace kalvento
