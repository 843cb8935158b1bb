#include "common/tray_model.h"

#include "common/formatting.h"

namespace kalvento {

namespace {

using Item = TrayMenuItem;
using Act = TrayAction::Kind;

Item Normal(const QString& label, TrayAction action) { return {Item::Kind::normal, label, false, false, action, {}}; }
Item Check(const QString& label, bool checked, TrayAction action) {
  return {Item::Kind::checkbox, label, checked, false, action, {}};
}
Item Separator() { return {Item::Kind::separator, QString(), false, true, {}, {}}; }
TrayAction Do(Act kind) {
  TrayAction a;
  a.kind = kind;
  return a;
}

QString ModeLabel(Mode m) {
  switch (m) {
    case Mode::rule: return QStringLiteral("Rule");
    case Mode::global: return QStringLiteral("Global");
    case Mode::direct: return QStringLiteral("Direct");
  }
  return QString();
}

}  // namespace

QString Tray::getTryIcon(bool started) {
  return QStringLiteral("assets/images/icon/status_%1.png").arg(started ? 2 : 1);
}

QString Tray::updateTrayTitle(bool showTrayTitle, const Traffic& traffic) {
  return showTrayTitle ? traffic.trayTitle() : QString();
}

TrayView Tray::update(const Traffic& traffic, const TrayState& s) {
  TrayView v;
  v.icon = getTryIcon(s.isStart);
  v.tooltip = QStringLiteral("Tellurio · ") + (s.connectionNeedsAttention ? QStringLiteral("Check connection")
                                               : s.isStart                 ? QStringLiteral("Connected")
                                                                           : QStringLiteral("Disconnected"));
  auto& m = v.menu;
  m.append(Normal(QStringLiteral("Show"), Do(Act::show)));
  m.append(Check(s.running ? QStringLiteral("Stop") : QStringLiteral("Start"), false, Do(Act::toggleStart)));
  m.append(Check(QStringLiteral("Speed statistics"), s.showTrayTitle, Do(Act::toggleSpeedStatistics)));
  m.append(Separator());
  for (Mode mode : enumValues<Mode>()) {
    TrayAction a = Do(Act::changeMode);
    a.mode = mode;
    m.append(Check(ModeLabel(mode), s.mode == mode, a));
  }
  m.append(Separator());
  for (const auto& g : s.groups) {
    Item sub{Item::Kind::submenu, g.name, false, false, {}, {}};
    for (const Proxy& member : g.all) {
      const QString& p = member.name;
      TrayAction a = Do(Act::selectProxy);
      a.group = g.name;
      a.proxy = p;
      sub.items.append(Check(p, s.selectedMap.value(g.name) == p, a));
    }
    m.append(sub);
  }
  if (!s.groups.isEmpty()) m.append(Separator());
  if (s.isStart) {
    m.append(Check(QStringLiteral("TUN"), s.tunEnable, Do(Act::toggleTun)));
    m.append(Check(QStringLiteral("System proxy"), s.systemProxy, Do(Act::toggleSystemProxy)));
    m.append(Separator());
  }
  m.append(Check(QStringLiteral("Auto launch"), s.autoLaunch, Do(Act::toggleAutoLaunch)));
  TrayAction copy = Do(Act::copyEnv);
  copy.clipboard = QStringLiteral("export all_proxy=http://127.0.0.1:%1").arg(s.port);
  m.append(Normal(QStringLiteral("Copying environment variables"), copy));
  if (s.signedIn) {
    m.append(Separator());
    m.append(Normal(QString::fromUtf8("退出Tellurio账户"), Do(Act::signOut)));
  }
  m.append(Separator());
  m.append(Normal(QStringLiteral("Exit"), Do(Act::exit)));
  v.title = updateTrayTitle(s.showTrayTitle, traffic);
  return v;
}

}  // namespace kalvento
