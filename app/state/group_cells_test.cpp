/*
 * Puts groups, stored selections and delays into a container's source cells and reads the derived
 * cells back. Overrides make profile 1 the current one and start with no profiles, so selections
 * count only once Use has stored that profile. Several tests also listen to a cell and count the
 * calls, to check that a change outside what the cell selects does not reach its listeners.
 */
#include "state/group_cells.h"

#include <gtest/gtest.h>

#include "testing/app_test_util.h"

namespace kalvento::state {
namespace {

// hidden defaults to false rather than nullopt, because rule mode leaves out a group without the
// flag. Members carry no choice of their own.
Group Grp(const QString& name, GroupType type, QStringList members, std::optional<QString> now = std::nullopt,
          std::optional<QString> testUrl = std::nullopt, std::optional<bool> hidden = false) {
  Group g;
  g.name = name;
  g.type = type;
  for (const QString& m : members) g.all.append(Proxy{m, QStringLiteral("Shadowsocks"), std::nullopt});
  g.now = std::move(now);
  g.testUrl = std::move(testUrl);
  g.hidden = hidden;
  return g;
}

QStringList Names(const GroupsState& s) {
  QStringList out;
  for (const Group& g : s.value) out.append(g.name);
  return out;
}

// The current profile (id 1) with the given selections, and the core's groups.
class GroupCells : public ::testing::Test {
 protected:
  // Replaces the groups and the whole profile list, so calling it without selections clears
  // earlier ones.
  void Use(const QList<Group>& groups, const StringMap& selected = {}) {
    c_.notifier(groupsProvider)->setState(cells::Shared<QList<Group>>(groups));
    Profile p;
    p.id = 1;
    p.selectedMap = selected;
    c_.notifier(profilesProvider)->setState({p});
  }
  void SetMode(Mode m) {
    c_.notifier(patchVantorConfigProvider)->update([m](PatchVantorConfig p) {
      p.mode = m;
      return p;
    });
  }
  void PutDelay(const QString& url, const QString& proxy, int ms) {
    // Delay takes the proxy before the URL, the reverse of this helper's parameters.
    c_.notifier(delayDataSourceProvider)->setDelay(Delay{proxy, url, ms});
  }

  cells::Container c_{{profilesProvider.overrideWithValue({}), currentProfileIdProvider.overrideWithValue(1)}};
};

TEST_F(GroupCells, GroupsPerMode) {
  // One group for each way through the filter: the special name, a visible group, a hidden one and
  // one without a flag. Rule mode keeps just "Proxy"; global mode keeps all four in their order.
  Use({Grp("GLOBAL", GroupType::Selector, {"A", "Proxy"}), Grp("Proxy", GroupType::Selector, {"A", "B"}),
       Grp("Hidden", GroupType::Selector, {"A"}, std::nullopt, std::nullopt, true),
       Grp("NoFlag", GroupType::Selector, {"A"}, std::nullopt, std::nullopt, std::nullopt)});
  struct Case {
    Mode mode;
    QStringList shown;
  };
  for (const Case& k : {Case{Mode::rule, {"Proxy"}}, Case{Mode::global, {"GLOBAL", "Proxy", "Hidden", "NoFlag"}},
                        Case{Mode::direct, {}}}) {
    SetMode(k.mode);
    EXPECT_EQ(Names(c_.read(currentGroupsStateProvider)), k.shown) << name(k.mode).toStdString();
  }
}

TEST_F(GroupCells, ANewChoiceAloneTellsNobody) {
  SetMode(Mode::global);
  Use({Grp("Proxy", GroupType::Selector, {"A", "B"}, "A")});
  int told = 0;
  auto sub = c_.listen(currentGroupsStateProvider, [&](const auto&, const auto&) { ++told; });
  // Only the choice moves from A to B; with choices blanked both lists are equal, so the count
  // stays 0.
  c_.notifier(groupsProvider)->setState(cells::Shared<QList<Group>>({Grp("Proxy", GroupType::Selector, {"A", "B"}, "B")}));
  EXPECT_EQ(told, 0);
  // The added member C survives the blanking, so the lists differ and the listener is told once.
  c_.notifier(groupsProvider)->setState(cells::Shared<QList<Group>>({Grp("Proxy", GroupType::Selector, {"A", "B", "C"}, "B")}));
  EXPECT_EQ(told, 1);
}

TEST_F(GroupCells, StoredAndEffectiveChoice) {
  StringMap selected;
  // Both groups store A while the core reports B, so the differing results below come from the
  // group type alone.
  selected.set("Auto", "A");
  selected.set("Pick", "A");
  Use({Grp("Auto", GroupType::URLTest, {"A", "B"}, "B"), Grp("Pick", GroupType::Selector, {"A", "B"}, "B"),
       Grp("Empty", GroupType::Selector, {"A"})},
      selected);
  EXPECT_EQ(c_.read(proxyNameProvider("Pick")), "A");
  EXPECT_EQ(c_.read(proxyNameProvider("Empty")), std::nullopt);
  // The core's choice wins for URL-test groups, the stored one for select groups.
  EXPECT_EQ(c_.read(selectedProxyNameProvider("Auto")), "B");
  EXPECT_EQ(c_.read(selectedProxyNameProvider("Pick")), "A");
  // A group with neither a stored nor a reported choice gives an empty string; nullopt is kept for
  // a name that matches no group.
  EXPECT_EQ(c_.read(selectedProxyNameProvider("Empty")), "");
  EXPECT_EQ(c_.read(selectedProxyNameProvider("Nowhere")), std::nullopt);

  // Another field of the profile changes: the selections tell nobody.
  int told = 0;
  auto sub = c_.listen(selectedMapProvider, [&](const auto&, const auto&) { ++told; });
  c_.notifier(profilesProvider)->update([](QList<Profile> l) {
    // The profile as a whole changes, but the selections taken from it compare equal.
    l[0].label = "renamed";
    return l;
  });
  EXPECT_EQ(told, 0);
}

TEST_F(GroupCells, DelaysThroughNestedGroups) {
  const QString app = AppSettingProps().testUrl;
  StringMap selected;
  selected.set("Outer", "Inner");
  selected.set("Plain", "Bare");
  selected.set("Bare", "X");
  // Outer leads to Inner by the stored selection and Inner to C by the core's choice; Plain leads
  // to Bare and Bare to X, both by stored selections.
  Use({Grp("Outer", GroupType::Selector, {"Inner", "D"}, std::nullopt, "https://outer.test"),
       Grp("Inner", GroupType::URLTest, {"C", "D"}, "C", "https://inner.test"),
       Grp("Plain", GroupType::Selector, {"Bare"}, std::nullopt, "https://plain.test"),
       Grp("Bare", GroupType::Selector, {"X"})},
      selected);
  PutDelay("https://inner.test", "C", 120);
  // A decoy: 999 would appear if the outer group's URL were used in place of the inner group's.
  PutDelay("https://outer.test", "C", 999);
  PutDelay("https://passed.test", "X", 77);
  PutDelay(app, "X", 55);
  PutDelay(app, "D", 33);
  // The inner group's member at the inner group's URL.
  EXPECT_EQ(c_.read(delayProvider(DelayKey{"Outer", std::nullopt})), 120);
  // The last group followed has no URL: the fallback, not the outer group's.
  EXPECT_EQ(c_.read(delayProvider(DelayKey{"Plain", "https://passed.test"})), 77);
  EXPECT_EQ(c_.read(delayProvider(DelayKey{"Plain", std::nullopt})), 55);
  // A plain proxy at the URL passed or at the app's test URL.
  EXPECT_EQ(c_.read(delayProvider(DelayKey{"D", QStringLiteral("  ")})), 33);
  // A missing delay at the passed URL gives nothing; the 33 known at the app's URL is not used
  // instead.
  EXPECT_EQ(c_.read(delayProvider(DelayKey{"D", "https://passed.test"})), std::nullopt);

  const SelectedProxyState plain = c_.read(realSelectedProxyStateProvider("D"));
  // The second value is true even though D names no group; only the empty name below gives false.
  EXPECT_EQ(plain, (SelectedProxyState{"D", true, std::nullopt}));
  EXPECT_EQ(c_.read(realSelectedProxyStateProvider("")), (SelectedProxyState{"", false, std::nullopt}));

  // A delay measured anew reaches the group's cell.
  int told = 0;
  auto sub = c_.listen(delayProvider(DelayKey{"Outer", std::nullopt}), [&](const auto&, const auto&) { ++told; });
  // D belongs to the inner group but is not its choice, so the selected delay stays 120 and nobody
  // is told.
  PutDelay("https://inner.test", "D", 10);
  EXPECT_EQ(told, 0);
  PutDelay("https://inner.test", "C", 130);
  EXPECT_EQ(told, 1);
  EXPECT_EQ(c_.read(delayProvider(DelayKey{"Outer", std::nullopt})), 130);
}

// Stale selections that point groups at each other: the walk ends at the
// first name met again.
TEST_F(GroupCells, ACyclicSelectionEndsAtTheRepeatedName) {
  StringMap selected;
  selected.set("A", "B");
  selected.set("B", "A");
  Use({Grp("A", GroupType::Selector, {"B"}, std::nullopt, "https://a.test"),
       Grp("B", GroupType::Selector, {"A"}, std::nullopt, "https://b.test")},
      selected);
  const SelectedProxyState s = c_.read(realSelectedProxyStateProvider("A"));
  EXPECT_EQ(s.proxyName, "A");
  EXPECT_TRUE(s.group);
  // The walk goes from A to B and back to A. B was the last group whose choice was followed, so
  // its URL is the one kept.
  EXPECT_EQ(s.testUrl, "https://b.test");
}

TEST_F(GroupCells, TestUrlFallsBack) {
  c_.notifier(appSettingProvider)->update([](AppSettingProps a) {
    // Stored with blanks around it to show that the fallback is trimmed as well as the URL given.
    a.testUrl = "  https://app.test  ";
    return a;
  });
  EXPECT_EQ(c_.read(realTestUrlProvider(QStringLiteral(" https://given.test "))), "https://given.test");
  EXPECT_EQ(c_.read(realTestUrlProvider(QStringLiteral("  "))), "https://app.test");
  c_.notifier(appSettingProvider)->update([](AppSettingProps a) {
    // With nothing usable on either side the result is an empty string, not an error.
    a.testUrl = " ";
    return a;
  });
  EXPECT_EQ(c_.read(realTestUrlProvider(std::nullopt)), "");
}

}  // namespace
}  // namespace kalvento::state
