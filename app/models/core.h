#pragma once

// The app's side of the core protocol: request and reply frames, events, and
// the parameter and answer records inside them.

#include <QDateTime>

#include "models/enums.h"
#include "models/models.h"
#include "models/record.h"
#include "models/vantor.h"

namespace kalvento {

// A generic outcome: a success carries data and "", an error a message.
template <class T>
struct Result {
  std::optional<T> data;
  ResultType type = ResultType::success;
  QString message;
  static Result success(T value) { return {std::move(value), ResultType::success, QString()}; }
  static Result error(QString text) { return {std::nullopt, ResultType::error, std::move(text)}; }
  bool isSuccess() const { return type == ResultType::success; }
  bool operator==(const Result&) const = default;
};

// A request frame: written only.
struct Action {
  ActionMethod method = ActionMethod::getIsInit;
  JsonValue data;
  QString id;
  KALVENTO_RECORD(Action)
  Json toJson() const;
  // The frame's text: toJson().dump(), written directly.
  QByteArray toText() const;
  // With a new id: the method's name, "#", microseconds since the epoch and
  // eight random letters a to z.
  static Action create(ActionMethod method, JsonValue data = {});
};

// A reply or, with the id "", an event.
struct ActionResult {
  ActionMethod method = ActionMethod::message;
  JsonValue data;
  std::optional<QString> id;
  ResultType code = ResultType::success;
  KALVENTO_RECORD(ActionResult)
  KALVENTO_JSON(ActionResult)
  bool isEvent() const { return id && id->isEmpty(); }
  // A success with the data, or an error whose message is the data as text.
  Result<JsonValue> toResult() const;
};

struct CoreEvent {
  CoreEventType type = CoreEventType::log;
  JsonValue data;
  KALVENTO_RECORD(CoreEvent)
  KALVENTO_JSON(CoreEvent)
};

// The data of a geoUpdate event.
struct GeoUpdateEvent {
  QString type;
  bool updating = false;
  bool skipped = false;
  std::optional<QString> error;
  KALVENTO_RECORD(GeoUpdateEvent)
  KALVENTO_JSON(GeoUpdateEvent)
};

struct InitParams {
  QString homeDir;
  qint64 version = 0;
  KALVENTO_RECORD(InitParams)
  Json toJson() const;
};

struct SetupParams {
  StringMap selectedMap;
  QString testUrl;
  KALVENTO_RECORD(SetupParams)
  Json toJson() const;
};

// The live subset of the kernel settings; an equal record sends nothing.
struct UpdateParams {
  Tun tun;
  qint64 mixedPort = 7890;
  bool allowLan = false;
  FindProcessMode findProcessMode = FindProcessMode::always;
  Mode mode = Mode::rule;
  LogLevel logLevel = LogLevel::error;
  bool ipv6 = true;
  bool tcpConcurrent = true;
  ExternalControllerStatus externalController = ExternalControllerStatus::close;
  bool unifiedDelay = true;
  bool geoAutoUpdate = false;
  qint64 geoUpdateInterval = 24;
  KALVENTO_RECORD(UpdateParams)
  Json toJson() const;
  // The same-named settings, the TUN part as given.
  static UpdateParams from(const PatchVantorConfig& config, const Tun& tun);
};

struct ChangeProxyParams {
  QString groupName;
  QString proxyName;
  KALVENTO_RECORD(ChangeProxyParams)
  Json toJson() const;
};

// The data of asyncTestDelay: one JSON text of {"proxy-name", "timeout" 5000, "test-url"}.
JsonValue testDelayData(const QString& proxyName, const QString& testUrl);

// value: 0 testing, positive milliseconds, negative failed, none untested.
struct Delay {
  QString name;
  QString url;
  std::optional<qint64> value;
  KALVENTO_RECORD(Delay)
  KALVENTO_JSON(Delay)
};

// The core's form: capitalised keys, each missing one 0; none for none.
std::optional<SubscriptionInfo> subscriptionInfoFormCore(const Json& j);

struct ExternalProvider {
  QString name;
  QString type;
  std::optional<QString> path;
  qint64 count = 0;
  std::optional<SubscriptionInfo> subscriptionInfo;
  QString vehicleType;
  QDateTime updateAt;
  KALVENTO_RECORD(ExternalProvider)
  KALVENTO_JSON(ExternalProvider)
};

// The reply of getProxies: every proxy and group by name, as the core wrote it.
struct ProxiesData {
  OrderedMap<QString, JsonValue> proxies;
  QStringList all;
  KALVENTO_RECORD(ProxiesData)
  KALVENTO_JSON(ProxiesData)
  // The same, taking the members out of the parsed reply instead of copying.
  static ProxiesData fromJson(Json&& j);
};

}  // namespace kalvento
