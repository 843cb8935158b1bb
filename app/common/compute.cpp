/*
 * Works out which proxy a group's selection really leads to, looks up its delay, and sorts group
 * members by name or by that delay. The delay sort builds on the delay lookup, which in turn
 * builds on the resolution of nested groups. These functions share no state and return new values,
 * which lets the sort run on a worker with copies. JSON decoding follows the same split, on the
 * caller's thread for short texts and on a worker for long ones.
 */
#include "common/compute.h"

#include <QSet>
#include <QtConcurrent/QtConcurrent>
#include <QCoroFuture>
#include <algorithm>

#include "common/app_error.h"
#include "common/formatting.h"

namespace kalvento {

SelectedProxyState computeRealSelectedProxyState(const QString& name, const QList<Group>& groups,
                                                 const SelectedMap& selectedMap) {
  SelectedProxyState state{name, false, std::nullopt};
  QSet<QString> seen;
  // Each pass either returns or adds a new group name to seen, so the loop ends after at most one
  // pass more than there are groups.
  while (!state.proxyName.isEmpty()) {
    const auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.name == state.proxyName; });
    // Set before the lookup, so a plain proxy name is marked too; only an empty name comes back
    // with false.
    state.group = true;
    if (it == groups.end()) return state;
    // A name met before: the selections form a loop; stop where it closes.
    if (seen.contains(state.proxyName)) return state;
    seen.insert(state.proxyName);
    // With no entry in the map an empty name is passed, and the group can fall back to its current
    // member.
    const QString chosen = it->getCurrentSelectedName(selectedMap.value(state.proxyName));
    if (chosen.isEmpty()) return state;
    // The URL is that of the group just left: Main to Auto to HK-1 ends with Auto's URL, not
    // Main's.
    state = {chosen, true, it->testUrl};
  }
  return state;
}

DelayState computeProxyDelayState(const QString& proxyName, const QString& testUrl, const QList<Group>& groups,
                                  const SelectedMap& selectedMap, const DelayMap& delayMap) {
  const SelectedProxyState s = computeRealSelectedProxyState(proxyName, groups, selectedMap);
  // The URL of the last group on the chain goes before the caller's.
  const QString url = StringExtension::takeFirstValid(s.testUrl, {testUrl});
  const auto byUrl = delayMap.constFind(url);
  int delay = 0;
  // An unknown name and a name stored without a value both count as 0.
  if (byUrl != delayMap.constEnd()) delay = byUrl->value(s.proxyName).value_or(0);
  return {delay, s.group};
}

QList<Proxy> sortOfName(const QList<Proxy>& proxies) {
  QList<Proxy> out = proxies;
  // Compares UTF-16 code units, so capitals come first: Zeta, alpha, beta.
  std::stable_sort(out.begin(), out.end(), [](const Proxy& a, const Proxy& b) { return a.name < b.name; });
  return out;
}

QList<Proxy> sortOfDelay(const DelayMap& delayMap, const QList<Group>& groups, const QList<Proxy>& proxies,
                         const SelectedMap& selectedMap, const QString& testUrl) {
  QList<Proxy> out = proxies;
  // Both names are resolved anew at each comparison, so the cost grows with the chains and the
  // number of groups. Equal delays keep their incoming order.
  std::stable_sort(out.begin(), out.end(), [&](const Proxy& a, const Proxy& b) {
    const DelayState da = computeProxyDelayState(a.name, testUrl, groups, selectedMap, delayMap);
    const DelayState db = computeProxyDelayState(b.name, testUrl, groups, selectedMap, delayMap);
    return da.compareTo(db) < 0;
  });
  return out;
}

QList<Group> computeSort(const QList<Group>& groups, ProxiesSortType sortType, const DelayMap& delayMap,
                         const SelectedMap& selectedMap, const QString& defaultTestUrl) {
  QList<Group> out;
  out.reserve(groups.size());
  for (const Group& g : groups) {
    Group sorted = g;
    switch (sortType) {
      case ProxiesSortType::none:
        break;
      case ProxiesSortType::name:
        sorted.all = sortOfName(g.all);
        break;
      case ProxiesSortType::delay:
        // Nested members are resolved against the full input list, not the partly sorted output.
        sorted.all = sortOfDelay(delayMap, groups, g.all, selectedMap,
                                 StringExtension::takeFirstValid(g.testUrl, {defaultTestUrl}));
        break;
    }
    out.append(std::move(sorted));
  }
  return out;
}

QCoro::Task<QList<Group>> computeSortInBackground(QList<Group> groups, ProxiesSortType sortType, DelayMap delayMap,
                                                  SelectedMap selectedMap, QString defaultTestUrl) {
  // Captured by value, so the worker does not depend on the coroutine's frame.
  QFuture<QList<Group>> sorted = QtConcurrent::run([groups, sortType, delayMap, selectedMap, defaultTestUrl] {
    return computeSort(groups, sortType, delayMap, selectedMap, defaultTestUrl);
  });
  co_return co_await sorted;
}

namespace {
// No exception crosses the worker: the caller throws on its own thread.
std::optional<nlohmann::ordered_json> DecodeJson(const QString& text) {
  const QByteArray bytes = text.toUtf8();
  // The last argument turns exceptions off; a syntax error then yields a discarded value, checked
  // below.
  nlohmann::ordered_json j = nlohmann::ordered_json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

nlohmann::ordered_json DecodedOrThrow(std::optional<nlohmann::ordered_json> j) {
  if (!j) throw AppError(QStringLiteral("FORMAT_ERROR"), QStringLiteral("invalid JSON"));
  return std::move(*j);
}
}  // namespace

QCoro::Task<nlohmann::ordered_json> commonToJSON(QString text) {
  // A short text finishes here without suspending, so the task is ready as soon as it is returned.
  if (!decodesInBackground(text)) co_return DecodedOrThrow(DecodeJson(text));
  QFuture<std::optional<nlohmann::ordered_json>> decoded = QtConcurrent::run([text] { return DecodeJson(text); });
  co_return DecodedOrThrow(co_await decoded);
}

}  // namespace kalvento
