#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

namespace kalvento {

// Insertion-ordered map of texts and insertion-ordered set of distinct texts,
// the shapes the stored JSON keeps.
using StringMap = std::vector<std::pair<QString, QString>>;
using StringSet = QStringList;

enum class OverwriteType { standard, script, custom };
enum class RuleScene { added, disabled, custom };
enum class GroupType { Selector, URLTest, Fallback, LoadBalance, Relay };

// The rule kinds; the stored name is the enumerator's name, the kernel keyword
// has hyphens for underscores.
enum class RuleAction {
  DOMAIN, DOMAIN_SUFFIX, DOMAIN_KEYWORD, DOMAIN_REGEX, GEOSITE, IP_CIDR, IP_CIDR6, IP_SUFFIX, IP_ASN, GEOIP,
  SRC_GEOIP, SRC_IP_ASN, SRC_IP_CIDR, SRC_IP_SUFFIX, DST_PORT, SRC_PORT, IN_PORT, IN_TYPE, IN_USER, IN_NAME,
  PROCESS_PATH, PROCESS_PATH_REGEX, PROCESS_NAME, PROCESS_NAME_REGEX, UID, NETWORK, DSCP, RULE_SET, AND, OR, NOT,
  SUB_RULE, MATCH,
};

QString name(OverwriteType v);
QString name(RuleScene v);
QString name(RuleAction v);
QString keyword(RuleAction v);
// Stored names back to kinds; an unknown name is none.
std::optional<OverwriteType> overwriteTypeByName(const QString& text);
std::optional<RuleScene> ruleSceneByName(const QString& text);
std::optional<RuleAction> ruleActionByName(const QString& text);

// The kernel keyword of a group kind, which is what a group's type column holds.
QString text(GroupType v);
// Any letter case of the keywords and kind names; anything else throws
// AppError "NOT_IMPLEMENTED".
GroupType parseGroupType(const QString& text);

struct SubscriptionInfo {
  qint64 upload = 0;
  qint64 download = 0;
  qint64 total = 0;
  qint64 expire = 0;
  bool operator==(const SubscriptionInfo&) const = default;
};

struct Profile {
  qint64 id = 0;
  QString label;
  std::optional<QString> currentGroupName;
  QString url;
  std::optional<QDateTime> lastUpdateDate;
  std::chrono::microseconds autoUpdateDuration{0};
  std::optional<SubscriptionInfo> subscriptionInfo;
  bool autoUpdate = false;
  StringMap selectedMap;
  StringSet unfoldSet;
  OverwriteType overwriteType = OverwriteType::standard;
  std::optional<qint64> scriptId;
  std::optional<qint64> order;
  bool operator==(const Profile&) const = default;
};

struct Script {
  qint64 id = 0;
  QString label;
  QDateTime lastUpdateTime;
  bool operator==(const Script&) const = default;
};

struct Rule {
  qint64 id = 0;
  RuleAction ruleAction = RuleAction::DOMAIN;
  std::optional<QString> content;
  std::optional<QString> ruleTarget;
  std::optional<QString> ruleProvider;
  std::optional<QString> subRule;
  bool noResolve = false;
  bool src = false;
  std::optional<QString> order;
  bool operator==(const Rule&) const = default;

  // A kernel rule line ("IP-CIDR,10.0.0.0/8,DIRECT,no-resolve"); without an
  // id a new one is made.
  static Rule parse(const QString& line, std::optional<qint64> id = std::nullopt);
};

struct ProfileRuleLink {
  std::optional<qint64> profileId;
  qint64 ruleId = 0;
  std::optional<RuleScene> scene;
  std::optional<QString> order;
  bool operator==(const ProfileRuleLink&) const = default;

  // "<profile>_<rule>_<scene>", missing parts left out: the link row's id.
  QString key() const;
};

struct ProxyGroup {
  std::optional<qint64> profileId;
  qint64 id = 0;
  QString name;
  GroupType type = GroupType::Selector;
  std::optional<QStringList> proxies;
  std::optional<QStringList> use;
  std::optional<qint64> interval;
  std::optional<bool> lazy;
  std::optional<bool> disableUDP;
  std::optional<QString> url;
  std::optional<qint64> timeout;
  std::optional<qint64> maxFailedTimes;
  std::optional<QString> filter;
  std::optional<QString> excludeFilter;
  std::optional<QString> excludeType;
  std::optional<QString> expectedStatus;
  std::optional<bool> includeAll;
  std::optional<bool> includeAllProxies;
  std::optional<bool> includeAllProviders;
  std::optional<bool> hidden;
  std::optional<QString> icon;
  std::optional<QString> order;
  bool operator==(const ProxyGroup&) const = default;
};

struct IconRecord {
  QString url;
  qint64 lastAccessed = 0;  // ms since the epoch
  bool operator==(const IconRecord&) const = default;
};

}  // namespace kalvento
