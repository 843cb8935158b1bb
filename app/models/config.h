#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <nlohmann/json.hpp>
#include <optional>

#include "models/models.h"

namespace kalvento {

using Json = nlohmann::ordered_json;

// The WebDAV backup target. The password lives in the credential store while
// the settings are stored; it is only in memory here.
struct DavProps {
  QString uri;
  QString user;
  std::optional<QString> password;
  QString fileName = QStringLiteral("backup.zip");
  bool operator==(const DavProps&) const = default;
};

// The app's settings. The members whose full forms belong to the screens'
// state are kept as the JSON objects they were read from, so that a save
// writes back everything it read.
struct Config {
  std::optional<qint64> currentProfileId;
  bool overrideDns = false;
  Json hotKeyActions = Json::array();
  Json appSettingProps = Json::object();
  std::optional<DavProps> davProps;
  Json networkProps = Json::object();
  Json vpnProps = Json::object();
  Json themeProps = Json::object();
  Json proxiesStyleProps = Json::object();
  Json windowProps = Json::object();
  Json patchVantorConfig = Json::object();
  QStringList excludeSSIDs;

  // Throws AppError "INVALID_CONFIG" when a member has the wrong shape, which
  // is how settings of the legacy layout are told apart.
  static Config fromJson(const Json& map);
  // All defaults for an absent map, else fromJson.
  static Config realFromJson(const std::optional<Json>& map);
  Json toJson() const;
  bool operator==(const Config&) const = default;
};

// What a data conversion hands to the restore step.
struct MigrationData {
  std::optional<Json> configMap;
  QList<Rule> rules;
  QList<Script> scripts;
  QList<Profile> profiles;
  QList<ProfileRuleLink> links;
  QList<ProxyGroup> proxyGroups;
};

}  // namespace kalvento
