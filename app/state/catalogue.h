#pragma once

// The action providers, and the list of the cells this layer declares with
// their kinds and lifetimes.

#include <QList>
#include <QString>
#include <memory>
#include <variant>

#include "common/app_error.h"
#include "state/cells.h"

namespace kalvento {

class SetupAction;
class CoreAction;
class CommonAction;
class SystemAction;
class ProxiesAction;
class ProfilesAction;
class GeoResourceAction;
class ThemeAction;
class StoreAction;

namespace state {

// A keep-alive cell whose value is nothing: it holds an action object,
// installed by the layer that makes the actions.
template <class A>
class ActionNotifier : public cells::Notifier<std::monostate> {
 public:
  std::monostate build(cells::Ref&) override { return {}; }
  void install(std::shared_ptr<A> action) { action_ = std::move(action); }
  A& action() const {
    if (!action_) throw AppError(QStringLiteral("ACTION_NOT_READY"), cellText() + QStringLiteral(" is not installed"));
    return *action_;
  }
  bool installed() const { return action_ != nullptr; }

 private:
  std::shared_ptr<A> action_;
};

inline const cells::NotifierCell<ActionNotifier<SetupAction>> setupActionProvider("setupActionProvider");
inline const cells::NotifierCell<ActionNotifier<CoreAction>> coreActionProvider("coreActionProvider");
inline const cells::NotifierCell<ActionNotifier<CommonAction>> commonActionProvider("commonActionProvider");
inline const cells::NotifierCell<ActionNotifier<SystemAction>> systemActionProvider("systemActionProvider");
inline const cells::NotifierCell<ActionNotifier<ProxiesAction>> proxiesActionProvider("proxiesActionProvider");
inline const cells::NotifierCell<ActionNotifier<ProfilesAction>> profilesActionProvider("profilesActionProvider");
inline const cells::NotifierCell<ActionNotifier<GeoResourceAction>> geoResourceActionProvider(
    "geoResourceActionProvider");
inline const cells::NotifierCell<ActionNotifier<ThemeAction>> themeActionProvider("themeActionProvider");
inline const cells::NotifierCell<ActionNotifier<StoreAction>> storeActionProvider("storeActionProvider");

enum class CellKind { notifier, functional, stream, future, family };

struct CatalogueEntry {
  QString name;
  CellKind kind;
  cells::Lifetime lifetime;
  bool operator==(const CatalogueEntry&) const = default;
};

// The cells of this layer, in the catalogue's order: app state, settings,
// derived, actions.
QList<CatalogueEntry> catalogue();

}  // namespace state
}  // namespace kalvento
