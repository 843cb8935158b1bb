#pragma once

#include <QCoroTask>
#include <nlohmann/json.hpp>

#include "models/live.h"

namespace kalvento {

// The proxy a name finally resolves to through nested groups. The chain stops
// at a name that is no group, a group with nothing selected, or a name met
// before: a stale selection map can point groups at each other.
SelectedProxyState computeRealSelectedProxyState(const QString& name, const QList<Group>& groups,
                                                 const SelectedMap& selectedMap);

DelayState computeProxyDelayState(const QString& proxyName, const QString& testUrl, const QList<Group>& groups,
                                  const SelectedMap& selectedMap, const DelayMap& delayMap);

QList<Proxy> sortOfName(const QList<Proxy>& proxies);
QList<Proxy> sortOfDelay(const DelayMap& delayMap, const QList<Group>& groups, const QList<Proxy>& proxies,
                         const SelectedMap& selectedMap, const QString& testUrl);

// Every group's members ordered as sortType asks; the groups keep their order.
QList<Group> computeSort(const QList<Group>& groups, ProxiesSortType sortType, const DelayMap& delayMap,
                         const SelectedMap& selectedMap, const QString& defaultTestUrl);
// computeSort on a background worker with copies of the inputs.
QCoro::Task<QList<Group>> computeSortInBackground(QList<Group> groups, ProxiesSortType sortType, DelayMap delayMap,
                                                  SelectedMap selectedMap, QString defaultTestUrl);

// Texts of this many UTF-16 code units or more are decoded off the event loop.
inline constexpr qsizetype kBackgroundJsonThreshold = 51200;
// Decodes JSON (keys in their order); a text that is not JSON throws AppError.
QCoro::Task<nlohmann::ordered_json> commonToJSON(QString text);
// Whether commonToJSON would decode the text on a background worker.
inline bool decodesInBackground(const QString& text) { return text.size() >= kBackgroundJsonThreshold; }

}  // namespace kalvento
