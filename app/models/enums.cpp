/*
 * Gives the enums their texts and lookups: rule keywords and descriptions, group types, geodata
 * kinds and log colours. Most functions build on name() and enumValues() from the enum header, so
 * they follow the enumerators. The description table instead relies on the numeric order of
 * RuleAction. The two parsers take several spellings of a value and throw on an unknown one.
 */
#include "models/enums.h"

#include <QStringList>

#include "app_localizations.h"
#include "common/app_error.h"

namespace kalvento {

namespace {
// The description of each rule kind, in kind order.
using Desc = QString (AppLocalizations::*)() const;
// Indexed by the enum's number, so a new rule kind needs its entry at the same place here. Match
// must stay last, because getDesc falls back to the last entry.
constexpr std::array<Desc, 33> kRuleActionDescs = {
    &AppLocalizations::ruleActionDomainDesc,
    &AppLocalizations::ruleActionDomainSuffixDesc,
    &AppLocalizations::ruleActionDomainKeywordDesc,
    &AppLocalizations::ruleActionDomainRegexDesc,
    &AppLocalizations::ruleActionGeositeDesc,
    &AppLocalizations::ruleActionIpCidrDesc,
    &AppLocalizations::ruleActionIpCidr6Desc,
    &AppLocalizations::ruleActionIpSuffixDesc,
    &AppLocalizations::ruleActionIpAsnDesc,
    &AppLocalizations::ruleActionGeoipDesc,
    &AppLocalizations::ruleActionSrcGeoipDesc,
    &AppLocalizations::ruleActionSrcIpAsnDesc,
    &AppLocalizations::ruleActionSrcIpCidrDesc,
    &AppLocalizations::ruleActionSrcIpSuffixDesc,
    &AppLocalizations::ruleActionDstPortDesc,
    &AppLocalizations::ruleActionSrcPortDesc,
    &AppLocalizations::ruleActionInPortDesc,
    &AppLocalizations::ruleActionInTypeDesc,
    &AppLocalizations::ruleActionInUserDesc,
    &AppLocalizations::ruleActionInNameDesc,
    &AppLocalizations::ruleActionProcessPathDesc,
    &AppLocalizations::ruleActionProcessPathRegexDesc,
    &AppLocalizations::ruleActionProcessNameDesc,
    &AppLocalizations::ruleActionProcessNameRegexDesc,
    &AppLocalizations::ruleActionUidDesc,
    &AppLocalizations::ruleActionNetworkDesc,
    &AppLocalizations::ruleActionDscpDesc,
    &AppLocalizations::ruleActionRuleSetDesc,
    &AppLocalizations::ruleActionAndDesc,
    &AppLocalizations::ruleActionOrDesc,
    &AppLocalizations::ruleActionNotDesc,
    &AppLocalizations::ruleActionSubRuleDesc,
    &AppLocalizations::ruleActionMatchDesc,
};
}  // namespace

// Enumerators can't contain a dash, so SRC_IP_ASN becomes the keyword SRC-IP-ASN.
QString keyword(RuleAction v) { return name(v).replace(QLatin1Char('_'), QLatin1Char('-')); }

// A kind that is not listed counts as having no parameters, and so does a newly added one.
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
    // Leaves out these three kinds and keeps the others in enum order.
    if (a != RuleAction::MATCH && a != RuleAction::RULE_SET && a != RuleAction::SUB_RULE) out.append(a);
  }
  return out;
}

QString getDesc(RuleAction v) {
  const auto i = static_cast<std::size_t>(v);
  const AppLocalizations l = currentAppLocalizations();
  // The member pointer is called on the current localizations, so the text follows the language in
  // use. A value past the table gets the text of the last entry.
  return (l.*(i < kRuleActionDescs.size() ? kRuleActionDescs[i] : kRuleActionDescs.back()))();
}

QStringList baseTargets() { return {name(RuleTarget::DIRECT), name(RuleTarget::REJECT)}; }

// Ignores case and takes the form with or without a dash: "URL-Test" and "URLTest" both give
// URLTest. The error quotes the text as it was stored.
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

// Compares case as written, unlike parseGroupType: "geoip" is accepted and "GeoIP" throws.
GeoResource geoResourceFromText(const QString& value) {
  if (value == u"mmdb") return GeoResource::MMDB;
  if (value == u"asn") return GeoResource::ASN;
  if (value == u"geo-ip" || value == u"geoip") return GeoResource::GEOIP;
  if (value == u"geo-site" || value == u"geosite") return GeoResource::GEOSITE;
  throw ArgumentError(QStringLiteral("Invalid geo resource (value: %1)").arg(value));
}

QString updatingKey(GeoResource v) { return QStringLiteral("geo_resource_") + name(v); }

// An empty string means that no role is set, as for info.
QString colorRole(LogLevel level) {
  switch (level) {
    case LogLevel::debug: return QStringLiteral("onSurfaceVariant");
    case LogLevel::info: return {};
    case LogLevel::warning: return QStringLiteral("tertiary");
    case LogLevel::error: return QStringLiteral("error");
    case LogLevel::silent: return QStringLiteral("outline");
  }
  // Reached just by a number outside the enum. With no default in the switch, a compiler can warn
  // when a new level has no case.
  return {};
}

}  // namespace kalvento
