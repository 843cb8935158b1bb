#include "models/config.h"

#include "common/app_error.h"

namespace kalvento {

namespace {

[[noreturn]] void Bad(const char* member) {
  throw AppError(QStringLiteral("INVALID_CONFIG"), QStringLiteral("settings member has the wrong shape: ") +
                                                       QLatin1String(member));
}

QString Text(const Json& j, const char* member) {
  if (!j.is_string()) Bad(member);
  return QString::fromStdString(j.get<std::string>());
}

Json Object(const Json& map, const char* member) {
  const auto it = map.find(member);
  if (it == map.end() || it->is_null()) return Json::object();
  if (!it->is_object()) Bad(member);
  return *it;
}

}  // namespace

Config Config::fromJson(const Json& map) {
  if (!map.is_object()) Bad("config");
  Config c;
  if (const auto it = map.find("currentProfileId"); it != map.end() && !it->is_null()) {
    if (!it->is_number_integer()) Bad("currentProfileId");
    c.currentProfileId = it->get<qint64>();
  }
  if (const auto it = map.find("overrideDns"); it != map.end() && !it->is_null()) {
    if (!it->is_boolean()) Bad("overrideDns");
    c.overrideDns = it->get<bool>();
  }
  if (const auto it = map.find("hotKeyActions"); it != map.end() && !it->is_null()) {
    if (!it->is_array()) Bad("hotKeyActions");
    c.hotKeyActions = *it;
  }
  c.appSettingProps = Object(map, "appSettingProps");
  if (const auto it = map.find("davProps"); it != map.end() && !it->is_null()) {
    if (!it->is_object()) Bad("davProps");
    DavProps d;
    if (auto f = it->find("uri"); f != it->end() && !f->is_null()) d.uri = Text(*f, "davProps.uri");
    if (auto f = it->find("user"); f != it->end() && !f->is_null()) d.user = Text(*f, "davProps.user");
    if (auto f = it->find("password"); f != it->end() && !f->is_null()) d.password = Text(*f, "davProps.password");
    if (auto f = it->find("fileName"); f != it->end() && !f->is_null()) d.fileName = Text(*f, "davProps.fileName");
    c.davProps = d;
  }
  c.networkProps = Object(map, "networkProps");
  c.vpnProps = Object(map, "vpnProps");
  c.themeProps = Object(map, "themeProps");
  c.proxiesStyleProps = Object(map, "proxiesStyleProps");
  c.windowProps = Object(map, "windowProps");
  c.patchVantorConfig = Object(map, "patchVantorConfig");
  if (const auto it = map.find("excludeSSIDs"); it != map.end() && !it->is_null()) {
    if (!it->is_array()) Bad("excludeSSIDs");
    for (const auto& s : *it) c.excludeSSIDs.append(Text(s, "excludeSSIDs"));
  }
  return c;
}

Config Config::realFromJson(const std::optional<Json>& map) { return map ? fromJson(*map) : Config(); }

Json Config::toJson() const {
  Json j = Json::object();
  j["currentProfileId"] = currentProfileId ? Json(*currentProfileId) : Json(nullptr);
  j["overrideDns"] = overrideDns;
  j["hotKeyActions"] = hotKeyActions;
  j["appSettingProps"] = appSettingProps;
  if (davProps) {
    Json d = Json::object();
    d["uri"] = davProps->uri.toStdString();
    d["user"] = davProps->user.toStdString();
    if (davProps->password) d["password"] = davProps->password->toStdString();
    d["fileName"] = davProps->fileName.toStdString();
    j["davProps"] = d;
  } else {
    j["davProps"] = nullptr;
  }
  j["networkProps"] = networkProps;
  j["vpnProps"] = vpnProps;
  j["themeProps"] = themeProps;
  j["proxiesStyleProps"] = proxiesStyleProps;
  j["windowProps"] = windowProps;
  j["patchVantorConfig"] = patchVantorConfig;
  Json ssids = Json::array();
  for (const QString& s : excludeSSIDs) ssids.push_back(s.toStdString());
  j["excludeSSIDs"] = ssids;
  return j;
}

}  // namespace kalvento
