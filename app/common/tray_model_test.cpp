/*
 * Checks Tray::update, which turns traffic figures and a TrayState into a TrayView of icon,
 * tooltip, title and menu. Each test starts from a default TrayState, sets the fields it needs and
 * compares the outcome with literal English texts, so the locale loaded in SetUp has to be in
 * place first. Lines flattens the menu tree, so one comparison covers order, ticks and nesting;
 * actions are then looked up by index in the unflattened menu.
 */
#include "common/tray_model.h"

#include <gtest/gtest.h>

#include "l10n/localizations.h"
#include "testing/app_test_util.h"

namespace kalvento {
namespace {

// The app loads its locale before the tray exists; the mode items are read
// by their own names, which only a loaded table turns into texts.
class TrayMenu : public ::testing::Test {
 protected:
  void SetUp() override { AppLocalizations::load({QStringLiteral("en"), std::nullopt, QStringLiteral("US")}); }
};

// The menu as lines: "[x] label" for ticked boxes, "[ ] label", "---", "> group".
QStringList Lines(const QList<TrayMenuItem>& items, const QString& indent = {}) {
  QStringList out;
  for (const auto& i : items) {
    switch (i.kind) {
      case TrayMenuItem::Kind::separator: out.append(indent + "---"); break;
      case TrayMenuItem::Kind::normal: out.append(indent + i.label); break;
      case TrayMenuItem::Kind::checkbox: out.append(indent + (i.checked ? "[x] " : "[ ] ") + i.label); break;
      case TrayMenuItem::Kind::submenu:
        out.append(indent + "> " + i.label);
        // Children stand two blanks deeper per level, so HK in the group Main becomes "  [ ] HK"
        // below "> Main".
        out += Lines(i.items, indent + "  ");
        break;
    }
  }
  return out;
}

TEST_F(TrayMenu, StoppedAndSignedOut) {
  TrayState s;
  const TrayView v = Tray::update({}, s);
  EXPECT_EQ(v.icon, "assets/images/icon/status_1.png");
  EXPECT_EQ(v.tooltip, "Tellurio · Disconnected");
  EXPECT_EQ(Lines(v.menu), (QStringList{"Show", "[ ] Start", "[ ] Speed statistics", "---", "[x] Rule", "[ ] Global",
                                        "[ ] Direct", "---", "[ ] Auto launch", "Copying environment variables", "---",
                                        "Exit"}));
  EXPECT_EQ(v.title, "");
  // The index counts separators too: Rule is 4, Auto launch is 8. The test sets no port, so 7890
  // is the default of TrayState.
  EXPECT_EQ(v.menu[9].action.clipboard, "export all_proxy=http://127.0.0.1:7890");
}

TEST_F(TrayMenu, StartedWithGroupsAndSignedIn) {
  TrayState s;
  s.isStart = true;
  s.running = true;
  s.mode = Mode::global;
  s.tunEnable = true;
  s.autoLaunch = true;
  s.signedIn = true;
  s.showTrayTitle = true;
  s.port = 7891;
  const auto group = [](const char* name, QStringList members) {
    Group g;
    g.name = QString::fromLatin1(name);
    for (const QString& m : members) g.all.append(Proxy{m, QStringLiteral("Shadowsocks"), std::nullopt});
    return g;
  };
  s.groups = {group("Main", {"HK", "JP"}), group("Auto", {"US"})};
  // Main has a chosen member and Auto has none, so JP is ticked and US stays unticked.
  s.selectedMap = {{"Main", "JP"}};
  const TrayView v = Tray::update({1536, 1024 * 1024 * 3}, s);
  EXPECT_EQ(v.icon, "assets/images/icon/status_2.png");
  EXPECT_EQ(v.tooltip, "Tellurio · Connected");
  EXPECT_EQ(Lines(v.menu),
            (QStringList{"Show", "[ ] Stop", "[x] Speed statistics", "---", "[ ] Rule", "[x] Global", "[ ] Direct", "---",
                         "> Main", "  [ ] HK", "  [x] JP", "> Auto", "  [ ] US", "---", "[x] TUN", "[ ] System proxy",
                         "---", "[x] Auto launch", "Copying environment variables", "---",
                         QString::fromUtf8("退出Tellurio账户"), "---", "Exit"}));
  // 1536 bytes are 1.5 KB and come out rounded as 2 KB.
  EXPECT_EQ(v.title, "2 KB/s\n3 MB/s");
  // Index 8 is the Main submenu. Members count only within their own group, so the copy item below
  // is 15 here, though it is entry 18 of the flattened lines.
  const TrayAction pick = v.menu[8].items[0].action;
  EXPECT_EQ(pick.kind, TrayAction::Kind::selectProxy);
  EXPECT_EQ(pick.group, "Main");
  EXPECT_EQ(pick.proxy, "HK");
  EXPECT_EQ(v.menu[15].action.clipboard, "export all_proxy=http://127.0.0.1:7891");
  for (const auto& i : v.menu) EXPECT_EQ(i.disabled, i.kind == TrayMenuItem::Kind::separator);
}

TEST_F(TrayMenu, NeedsAttentionWins) {
  TrayState s;
  s.isStart = true;
  s.connectionNeedsAttention = true;
  // The warning replaces the tooltip only; the icon is the same one the connected state shows.
  EXPECT_EQ(Tray::update({}, s).tooltip, "Tellurio · Check connection");
  EXPECT_EQ(Tray::update({}, s).icon, "assets/images/icon/status_2.png");
}

}  // namespace
}  // namespace kalvento
