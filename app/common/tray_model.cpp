/*
 * Turns the traffic and a state snapshot into a complete description of the tray: icon, tooltip,
 * menu and title. Nothing is kept between calls, so each update builds the whole menu anew. Items
 * carry their effect as a TrayAction value instead of a callback, which leaves running it to the
 * code that receives the click.
 */
#include "common/tray_model.h"

#include "common/formatting.h"
#include "l10n/localizations.h"

namespace kalvento {

namespace {

using Item = TrayMenuItem;
using Act = TrayAction::Kind;

Item Normal(const QString& label, TrayAction action) { return {Item::Kind::normal, label, false, false, action, {}}; }
Item Check(const QString& label, bool checked, TrayAction action) {
  return {Item::Kind::checkbox, label, checked, false, action, {}};
}
// The only kind of item that is built disabled; it carries the default action, none.
Item Separator() { return {Item::Kind::separator, QString(), false, true, {}, {}}; }
TrayAction Do(Act kind) {
  TrayAction a;
  a.kind = kind;
  return a;
}

}  // namespace

QString Tray::getTryIcon(bool started) {
  return QStringLiteral("assets/images/icon/status_%1.png").arg(started ? 2 : 1);
}

QString Tray::updateTrayTitle(bool showTrayTitle, const Traffic& traffic) {
  return showTrayTitle ? traffic.trayTitle() : QString();
}

TrayView Tray::update(const Traffic& traffic, const TrayState& s) {
  const AppLocalizations l = currentAppLocalizations();
  TrayView v;
  v.icon = getTryIcon(s.isStart);
  // The need for attention outranks the other two texts, so it shows whether or not the state is
  // started.
  v.tooltip = QStringLiteral("Tellurio · ") + (s.connectionNeedsAttention ? l.connectionNeedsAttention()
                                               : s.isStart                 ? l.connected()
                                                                           : l.disconnected());
  auto& m = v.menu;
  m.append(Normal(l.show(), Do(Act::show)));
  // The label names what a click will do and follows running, while the icon and the tooltip
  // follow isStart. The item is never shown checked.
  m.append(Check(s.running ? l.stop() : l.start(), false, Do(Act::toggleStart)));
  m.append(Check(l.speedStatistics(), s.showTrayTitle, Do(Act::toggleSpeedStatistics)));
  m.append(Separator());
  for (Mode mode : enumValues<Mode>()) {
    TrayAction a = Do(Act::changeMode);
    a.mode = mode;
    m.append(Check(labelText(mode), s.mode == mode, a));
  }
  m.append(Separator());
  for (const auto& g : s.groups) {
    Item sub{Item::Kind::submenu, g.name, false, false, {}, {}};
    for (const Proxy& member : g.all) {
      const QString& p = member.name;
      TrayAction a = Do(Act::selectProxy);
      a.group = g.name;
      a.proxy = p;
      // The group's name looks up its selected proxy, and the member with that name gets the check
      // mark.
      sub.items.append(Check(p, s.selectedMap.value(g.name) == p, a));
    }
    m.append(sub);
  }
  // Without groups this separator is left out, since the one above would directly precede it.
  if (!s.groups.isEmpty()) m.append(Separator());
  if (s.isStart) {
    m.append(Check(l.tun(), s.tunEnable, Do(Act::toggleTun)));
    m.append(Check(l.systemProxy(), s.systemProxy, Do(Act::toggleSystemProxy)));
    m.append(Separator());
  }
  m.append(Check(l.autoLaunch(), s.autoLaunch, Do(Act::toggleAutoLaunch)));
  TrayAction copy = Do(Act::copyEnv);
  // Only the port varies in the copied text; the host is the loopback address.
  copy.clipboard = QStringLiteral("export all_proxy=http://127.0.0.1:%1").arg(s.port);
  m.append(Normal(l.copyEnvVar(), copy));
  // The separator belongs to this optional block, so a signed-out menu does not show two in a row.
  if (s.signedIn) {
    m.append(Separator());
    m.append(Normal(QString::fromUtf8("退出Tellurio账户"), Do(Act::signOut)));
  }
  m.append(Separator());
  m.append(Normal(l.exit(), Do(Act::exit)));
  v.title = updateTrayTitle(s.showTrayTitle, traffic);
  return v;
}

}  // namespace kalvento
