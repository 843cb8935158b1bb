/*
 * Checks the node helpers with hand-built groups and names, without a container or a model. Two
 * small helpers build a group from parallel lists and reduce a node list to its names, so
 * expectations read as plain lists. The cases sit on the rules' edges: table order, filter order,
 * cut position, column widths and delay thresholds.
 */
#include "views/kalvento/nodes.h"

#include <gtest/gtest.h>

#include "models/enums.h"

namespace kalvento {
namespace {

Group group(QString name, GroupType type, QStringList members, QStringList types = {}) {
  Group g;
  g.name = std::move(name);
  g.type = type;
  // Members beyond the end of the types list become "ss", a listed protocol, so a test that gives
  // no types gets nodes that pass the protocol filter.
  for (qsizetype i = 0; i < members.size(); ++i)
    g.all.append(Proxy{members[i], i < types.size() ? types[i] : QStringLiteral("ss"), std::nullopt});
  return g;
}

QStringList names(const QList<Proxy>& nodes) {
  QStringList out;
  for (const auto& p : nodes) out.append(p.name);
  return out;
}

TEST(NodeFlag, RegionByTextOrStandAloneCodeAndTheLastEntryWins) {
  struct Case {
    const char* name;
    const char* region;
  } cases[] = {
      {"香港 01", "HK"},
      {"日本 HK东京", "JP"},           // HK matches, the later JP entry replaces it
      {"中国香港", "CN"},               // CN comes after HK
      {"印度尼西亚 02", "ID"},          // "印度" gives IN first, ID replaces it
      {"HKT 线路", ""},                 // HK followed by a Latin capital
      {"hk-01", "HK"},                  // upper-cased first
      {"US", "US"},                     // start and end are boundaries
      {"BUSY node", ""},
      {"Macau 1", "MO"},
      {"回家节点", "CN"},
      {"node", ""},
  };
  // The name is streamed into the failure message, as all rows share this one line.
  for (const auto& c : cases) EXPECT_EQ(kalventoNodeRegion(QString::fromUtf8(c.name)), QLatin1String(c.region)) << c.name;
  EXPECT_EQ(kalventoNodeFlag(QStringLiteral("香港 01")), QStringLiteral("🇭🇰"));
  EXPECT_EQ(kalventoNodeFlag(QStringLiteral("印度尼西亚")), QStringLiteral("🇮🇩"));
  // The T after HK spoils the only hit, so the region is empty and the globe is returned.
  EXPECT_EQ(kalventoNodeFlag(QStringLiteral("HKT")), QStringLiteral("🌐"));
}

TEST(NodeGroup, FirstSelectableByNameThenSelectorThenFirst) {
  // The fallback group stands first on purpose: "proxy" can then win only by being a Selector, not
  // by its position.
  const QList<Group> groups{group("auto", GroupType::Fallback, {"a"}), group("proxy", GroupType::Selector, {"a"}),
                            group("lb", GroupType::LoadBalance, {"a"}), group("empty", GroupType::Selector, {})};
  EXPECT_EQ(resolveKalventoNodeGroup(groups, std::nullopt)->name, "proxy");
  EXPECT_EQ(resolveKalventoNodeGroup(groups, QStringLiteral("auto"))->name, "auto");
  // Not selectable: load balancing, no members.
  EXPECT_EQ(resolveKalventoNodeGroup(groups, QStringLiteral("lb"))->name, "proxy");
  EXPECT_EQ(resolveKalventoNodeGroup(groups, QStringLiteral("empty"))->name, "proxy");
  // With the Selector gone, the first selectable group is taken, here the fallback one.
  EXPECT_EQ(resolveKalventoNodeGroup({groups[0], groups[2]}, std::nullopt)->name, "auto");
  // Load balancing and an empty Selector are both filtered out, which leaves nothing to resolve.
  EXPECT_FALSE(resolveKalventoNodeGroup({groups[2], groups[3]}, std::nullopt).has_value());
}

TEST(NodeGroup, InformationNodesHiddenAndRealProtocolsPreferred) {
  // Five names drop out: DIRECT and "reject" by name, the two with "官网地址" and "GMAIL" by marker,
  // and "plain" because its type is not listed while others are. "Shadow_Socks" and "shadow-socks"
  // both normalise to "shadowsocks".
  const Group g = group("p", GroupType::Selector,
                        {"DIRECT", "reject", "香港 01", "官网地址 x.test", "回家节点 联系客服", "Mail: a@GMAIL.com", "JP", "plain"},
                        {"Direct", "Reject", "Shadow_Socks", "ss", "vmess", "ss", "shadow-socks", "direct"});
  EXPECT_EQ(names(kalventoRealNodes(g)), QStringList({"香港 01", "回家节点 联系客服", "JP"}));
  // Only protocols outside the list: every visible member.
  const Group other = group("p", GroupType::Selector, {"DIRECT", "a", "b"}, {"Direct", "direct", "Compatible"});
  EXPECT_EQ(names(kalventoRealNodes(other)), QStringList({"a", "b"}));
  // Both have the default type "ss", so it is their names that hide them; the fallback to visible
  // members then has nothing to return.
  EXPECT_TRUE(kalventoRealNodes(group("p", GroupType::Selector, {"DIRECT", "REJECT"})).isEmpty());
}

TEST(NodeCard, TitleDetailAndChoice) {
  // The home name is found inside a longer one, and the title drops the rest of it.
  EXPECT_EQ(kalventoNodeTitle({"美国 回家节点 2", "ss", {}}), "回家节点");
  EXPECT_EQ(kalventoNodeDetail({"美国 回家节点 2", "ss", {}}), "会员到期后访问官网时使用");
  EXPECT_EQ(kalventoNodeDetail({"n", "vmess", {}}), "Tellurio线路 · VMESS");
  // A URL-test re-tap releases the choice; a selector stores the same name.
  EXPECT_EQ(kalventoNodeChoice(GroupType::URLTest, QStringLiteral("a"), "a"), QString());
  // The stored node is "b", so tapping "a" moves the fixed choice instead of releasing it.
  EXPECT_EQ(kalventoNodeChoice(GroupType::Fallback, QStringLiteral("b"), "a"), QStringLiteral("a"));
  EXPECT_EQ(kalventoNodeChoice(GroupType::Selector, QStringLiteral("a"), "a"), QStringLiteral("a"));
  // No value at all, unlike the empty string of a release: groups of these two types store
  // nothing.
  EXPECT_FALSE(kalventoNodeChoice(GroupType::LoadBalance, std::nullopt, "a").has_value());
  EXPECT_FALSE(kalventoNodeChoice(GroupType::Relay, std::nullopt, "a").has_value());
}

TEST(NodeCard, ServiceNamesOverTheLimitAreCut) {
  // Exactly at the limit the text comes back unchanged, without an ellipsis.
  const QString exact(256, QLatin1Char('x'));
  EXPECT_EQ(kalventoServiceText(exact), exact);
  const QString cut = kalventoServiceText(exact + QStringLiteral("yz"));
  EXPECT_EQ(cut, exact + QStringLiteral("…"));
  // A surrogate pair at the cut is not split.
  const QString pairs = QString(255, QLatin1Char('x')) + QStringLiteral("🇭🇰🇭🇰");
  // The 256th unit is the first half of a flag symbol, so the cut steps back to 255 and the
  // result, with its ellipsis, has 256 units.
  EXPECT_EQ(kalventoServiceText(pairs), QString(255, QLatin1Char('x')) + QStringLiteral("…"));
  // 300 units become 256 and the ellipsis, so a cut text can be one unit longer than the limit.
  EXPECT_EQ(kalventoNodeTitle({QString(300, QLatin1Char('n')), "ss", {}}).size(), 257);
}

TEST(NodeCard, ColumnsAtTheirWidths) {
  // Each pair straddles a threshold, which shows that 640 and 900 belong to the wider layout.
  EXPECT_EQ(kalventoNodeColumns(639), 1);
  EXPECT_EQ(kalventoNodeColumns(640), 2);
  EXPECT_EQ(kalventoNodeColumns(899), 2);
  EXPECT_EQ(kalventoNodeColumns(900), 3);
}

TEST(Delay, LabelAndColourByPlatformWords) {
  EXPECT_EQ(kalventoDelayLabel(std::nullopt), "测速");
  EXPECT_EQ(kalventoDelayLabel(0), "测速中");
  EXPECT_EQ(kalventoDelayLabel(-1), "超时");
  EXPECT_EQ(kalventoDelayLabel(87), "87 ms");
  const QColor muted(0xFF778899u), green(0xFF2F9468u), amber(0xFFB87516u), red(0xFFC64F4Fu);
  // Up to 120 ms the platform flag makes no difference, so these four expectations hold for both
  // values.
  for (bool plain : {false, true}) {
    EXPECT_EQ(kalventoDelayColor(std::nullopt, muted, plain), muted);
    EXPECT_EQ(kalventoDelayColor(0, muted, plain), muted);
    EXPECT_EQ(kalventoDelayColor(-1, muted, plain), red);
    EXPECT_EQ(kalventoDelayColor(120, muted, plain), green);
  }
  // Both ends of the amber range, then the first red value; plain green skips these steps, so even
  // 900 ms is green.
  EXPECT_EQ(kalventoDelayColor(121, muted, false), amber);
  EXPECT_EQ(kalventoDelayColor(220, muted, false), amber);
  EXPECT_EQ(kalventoDelayColor(221, muted, false), red);
  EXPECT_EQ(kalventoDelayColor(900, muted, true), green);
  EXPECT_TRUE(kalventoPlainGreenPlatform("macOS"));
  EXPECT_TRUE(kalventoPlainGreenPlatform("Windows"));
  EXPECT_FALSE(kalventoPlainGreenPlatform("Linux"));
}

}  // namespace
}  // namespace kalvento
