#pragma once

#include <QList>
#include <QMap>
#include <QString>
#include <optional>

#include "models/models.h"

namespace kalvento {

// A member of a group as the core reports it.
struct Proxy {
  QString name;
  QString type;
  std::optional<QString> now;
  bool operator==(const Proxy&) const = default;
};

// A proxy group as the core reports it.
struct Group {
  GroupType type = GroupType::Selector;
  QList<Proxy> all;
  std::optional<QString> now;
  std::optional<bool> hidden;
  std::optional<QString> testUrl;
  QString icon;
  QString name;
  bool operator==(const Group&) const = default;

  // The member the group uses: URLTest and Fallback pick their own `now`
  // first, every other kind the user's candidate first.
  QString getCurrentSelectedName(const QString& candidate) const;
};

struct SelectedProxyState {
  QString proxyName;
  bool group = false;
  std::optional<QString> testUrl;
  bool operator==(const SelectedProxyState&) const = default;
};

// delay: 0 not tested, negative failed.
struct DelayState {
  int delay = 0;
  bool group = false;
  bool operator==(const DelayState&) const = default;
  // Positive before 0 before negative, then ascending, then group first.
  int compareTo(const DelayState& other) const;
};

enum class ProxiesSortType { none, delay, name };

using DelayMap = QMap<QString, QMap<QString, std::optional<int>>>;  // test URL -> proxy -> delay
using SelectedMap = QMap<QString, QString>;                          // group -> selected member

}  // namespace kalvento
