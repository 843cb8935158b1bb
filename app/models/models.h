#pragma once

// Profiles, scripts, rules and proxy groups: the records the database keeps
// and the parsed contents of a profile.

#include <QDateTime>
#include <chrono>

#include "common/app_path.h"
#include "models/enums.h"
#include "models/record.h"

namespace kalvento {

// Insertion-ordered map of texts and insertion-ordered set of distinct texts,
// the shapes the stored JSON keeps; both compare by content.
using StringMap = OrderedMap<QString, QString>;
using StringSet = OrderedSet<QString>;

struct SubscriptionInfo {
  qint64 upload = 0;
  qint64 download = 0;
  qint64 total = 0;
  qint64 expire = 0;  // Unix seconds; 0 or less: none
  KALVENTO_RECORD(SubscriptionInfo)
  KALVENTO_JSON(SubscriptionInfo)
  // The "subscription-userinfo" header ("upload=1; download=2; ...").
  static SubscriptionInfo formHString(const std::optional<QString>& header);
};

// The account's line, run as a profile of its own (service/official_profile.h).
// Its document comes from the service, not from the user.
inline constexpr qint64 kOfficialProfileId = -2026081401;

struct Profile {
  qint64 id = 0;
  QString label;
  std::optional<QString> currentGroupName;
  QString url;
  std::optional<QDateTime> lastUpdateDate;
  std::chrono::microseconds autoUpdateDuration{0};
  std::optional<SubscriptionInfo> subscriptionInfo;
  bool autoUpdate = true;
  StringMap selectedMap;
  StringSet unfoldSet;
  OverwriteType overwriteType = OverwriteType::standard;
  std::optional<qint64> scriptId;
  std::optional<qint64> order;
  KALVENTO_RECORD(Profile)
  KALVENTO_JSON(Profile)

  // A new ordinary profile with a fresh id, updated daily.
  static Profile normal(const std::optional<QString>& label = std::nullopt,
                        const std::optional<QString>& url = std::nullopt);
  // The label trimmed, or the id when it is blank.
  QString realLabel() const;
  // "profile_<id>".
  QString updatingKey() const;
};

// The first profile with the id.
std::optional<Profile> getProfile(const QList<Profile>& profiles, std::optional<qint64> id);
// The profile with its label made unique among the others: "Home" becomes
// "Home(1)", a taken "Work(9)" becomes "Work(10)".
Profile optimizeLabel(const QList<Profile>& profiles, const Profile& profile);

struct Script {
  qint64 id = 0;
  QString label;
  QDateTime lastUpdateTime;
  KALVENTO_RECORD(Script)
  Json toJson() const;
  // A fresh id, the label, now; nothing written.
  static Script create(const QString& label);
  // Its text's file: "<id>.js" in the scripts directory. The text is small
  // and local, so reading and writing it are plain calls (a caller may run
  // them on a worker).
  QString path(const AppPath& paths = appPath()) const;
  // The whole text, or none when it was never saved; file errors throw FileError.
  std::optional<QString> content(const AppPath& paths = appPath()) const;
  // Writes the text (making the directory) and returns a copy stamped now;
  // this record stays as it is.
  Script save(const QString& text, const AppPath& paths = appPath()) const;
};

// The first script with the id; none for none.
std::optional<Script> getScript(const QList<Script>& scripts, std::optional<qint64> id);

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
  KALVENTO_RECORD(Rule)
  Json toJson() const;

  // A kernel rule line ("IP-CIDR,10.0.0.0/8,DIRECT,no-resolve"); without an
  // id a new one is made. A parenthesised payload ("AND,((DOMAIN,a),(NETWORK,udp)),X")
  // stays one part. Fewer than two parts throws AppError "INVALID_RULE".
  static Rule parse(const QString& line, std::optional<qint64> id = std::nullopt);
  // The kernel line back; none when a rule other than MATCH lacks its payload
  // or its target (a line with "null" in it would reach the core).
  std::optional<QString> rawValue() const;
  // A rule without an order key gets one before the first key of its list.
  Rule autoOrder(const std::optional<QString>& firstOrder) const;
};

struct ProfileRuleLink {
  std::optional<qint64> profileId;
  qint64 ruleId = 0;
  std::optional<RuleScene> scene;
  std::optional<QString> order;
  KALVENTO_RECORD(ProfileRuleLink)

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
  KALVENTO_RECORD(ProxyGroup)
  // Without "id" a new one is made on every read.
  KALVENTO_JSON(ProxyGroup)
};

// A proxy of a profile, or a member of a group as the core reports it.
struct Proxy {
  QString name;
  QString type;
  std::optional<QString> now;
  KALVENTO_RECORD(Proxy)
  KALVENTO_JSON(Proxy)
};

// What the app keeps of a profile's parsed document.
struct VantorConfig {
  QList<ProxyGroup> proxyGroups;
  QList<Rule> rules;
  QList<Proxy> proxies;
  QStringList proxyProviders;
  QStringList ruleProviders;
  QStringList subRules;
  StringMap proxyTypeMap;
  KALVENTO_RECORD(VantorConfig)
  // Rules come as lines, each with a new id; the provider and sub-rule maps
  // give their names. The written form is not read back.
  KALVENTO_JSON(VantorConfig)
};

// The choices the custom override editors offer for one profile.
struct CustomOverwriteDate {
  QList<Proxy> proxies;
  QList<ProxyGroup> proxyGroups;
  StringSet proxyProviders;
  StringSet ruleTargets;
  StringSet subRules;
  KALVENTO_RECORD(CustomOverwriteDate)
};

struct IconRecord {
  QString url;
  qint64 lastAccessed = 0;  // ms since the epoch
  KALVENTO_RECORD(IconRecord)
};

// What a legacy conversion leaves in its rows' transaction: the digest of
// the data it read and the ids it gave ({"old id": new id}). A start that
// ended after that commit and before the settings naming the rows were
// written finds it and writes those settings with the same ids.
struct ConversionRecord {
  QString input;
  QByteArray ids;
};

}  // namespace kalvento
