/*
 * Turns proxy groups and their members into what the node views display, with functions that keep
 * no state beyond constant tables. A group is first resolved from the list, its members are
 * filtered down to the nodes worth showing, and each node's name and type then give its region,
 * flag, title and detail. Delays take a separate path to a label and a colour, and both read the
 * same coding: no value, zero, negative, or milliseconds.
 */
#include "views/kalvento/nodes.h"

#include <QRegularExpression>
#include <QSet>

#include "models/enums.h"

namespace kalvento {

namespace {

const QString kHomeNode = QStringLiteral("回家节点");

// The protocols of real nodes, normalised.
const QSet<QString>& realNodeTypes() {
  // Entries must have the form normalizeProxyType() returns, lower case without spaces,
  // underscores or hyphens; one written "shadow-socks" would never match.
  static const QSet<QString> types = {
      "anytls", "http",   "https",  "hysteria", "hysteria2", "hy2",      "juicity", "mieru",
      "shadowsocks", "shadowsocksr", "snell", "socks", "socks5", "ss", "ssr", "ssh",
      "trojan", "trojango", "tuic", "vless", "vmess", "wg", "wireguard"};
  return types;
}

// Names of pseudo-nodes that only carry contact or renewal information.
const QStringList& informationMarkers() {
  static const QStringList markers = {"有问题",   "邮件联系客服", "联系客服", "联系邮箱", "邮箱：", "邮箱:",
                                      "gmail", "官网地址", "官方地址", "续费地址", "续费链接"};
  return markers;
}

QString normalizeProxyType(const QString& type) {
  static const QRegularExpression separators(QStringLiteral("[\\s_-]+"));
  return type.toLower().remove(separators);
}

// The order of the checks matters: a home node is accepted before the markers are tried, so "回家节点
// 联系客服" stays although "联系客服" is a marker. DIRECT and REJECT are compared as whole names, in
// either case.
bool isVisibleProxy(const Proxy& p) {
  const QString upper = p.name.toUpper();
  if (upper == QLatin1String("DIRECT") || upper == QLatin1String("REJECT")) return false;
  if (p.name.contains(kHomeNode)) return true;
  const QString lower = p.name.toLower();
  for (const QString& m : informationMarkers())
    if (lower.contains(m.toLower())) return false;
  return true;
}

struct Region {
  const char* code;
  QStringList texts;
};

const QList<Region>& regions() {
  // The order is part of the rule, since a later match replaces an earlier one: ID stands after IN
  // because "印度尼西亚" also contains "印度". Texts are searched in the upper-cased name, so Latin ones
  // must be written in capitals.
  static const QList<Region> table = {
      {"HK", {"香港"}},
      {"JP", {"日本"}},
      {"SG", {"新加坡"}},
      {"US", {"美国"}},
      {"TW", {"台湾"}},
      {"KR", {"韩国"}},
      {"GB", {"英国"}},
      {"DE", {"德国"}},
      {"FR", {"法国"}},
      {"CA", {"加拿大"}},
      {"AU", {"澳大利亚", "澳洲"}},
      {"CN", {"中国", "回家"}},
      {"MO", {"澳门", "澳門", "MACAU", "MACAO"}},
      {"IN", {"印度"}},
      {"ID", {"印度尼西亚", "印尼"}},
      {"TR", {"土耳其"}},
      {"TH", {"泰国"}},
      {"PH", {"菲律宾"}},
      {"VN", {"越南"}},
      {"MY", {"马来西亚"}},
      {"RU", {"俄罗斯"}},
      {"MX", {"墨西哥"}},
      {"SA", {"沙特"}},
  };
  return table;
}

bool isLatinCapital(QChar c) { return c >= QLatin1Char('A') && c <= QLatin1Char('Z'); }

// The code on its own: no Latin capital right before or after it.
bool hasCode(const QString& upper, const QString& code) {
  // A rejected hit does not end the search: in "HKT HK" the hit at 0 fails because of the T, and
  // the one at 4 succeeds.
  for (qsizetype at = upper.indexOf(code); at >= 0; at = upper.indexOf(code, at + 1)) {
    const bool before = at > 0 && isLatinCapital(upper[at - 1]);
    const qsizetype end = at + code.size();
    const bool after = end < upper.size() && isLatinCapital(upper[end]);
    if (!before && !after) return true;
  }
  return false;
}

}  // namespace

QString kalventoServiceText(const QString& text) {
  if (text.size() <= kKalventoServiceTextLimit) return text;
  // Sizes here are UTF-16 units, so an emoji at the edge can move the cut from 256 to 255.
  qsizetype cut = kKalventoServiceTextLimit;
  // Never split a surrogate pair.
  if (text[cut - 1].isHighSurrogate()) --cut;
  return text.left(cut) + QStringLiteral("…");
}

QList<Group> kalventoSelectableGroups(const QList<Group>& groups) {
  QList<Group> out;
  // Groups without members are dropped too, so a resolved group has at least one, though
  // kalventoRealNodes() may still hide them all.
  for (const auto& g : groups)
    if (!g.all.isEmpty() && (g.type == GroupType::Selector || isComputedSelected(g.type))) out.append(g);
  return out;
}

std::optional<Group> resolveKalventoNodeGroup(const QList<Group>& groups,
                                              const std::optional<QString>& currentGroupName) {
  const QList<Group> selectable = kalventoSelectableGroups(groups);
  if (selectable.isEmpty()) return std::nullopt;
  // A given name counts only while its group is selectable; otherwise the search falls through to
  // the first Selector, then to the first group left.
  if (currentGroupName)
    for (const auto& g : selectable)
      if (g.name == *currentGroupName) return g;
  for (const auto& g : selectable)
    if (g.type == GroupType::Selector) return g;
  return selectable.first();
}

QList<Proxy> kalventoRealNodes(const Group& group) {
  QList<Proxy> visible, direct;
  for (const auto& p : group.all) {
    if (!isVisibleProxy(p)) continue;
    visible.append(p);
    if (realNodeTypes().contains(normalizeProxyType(p.type))) direct.append(p);
  }
  // One listed protocol is enough to hide visible members of other types; with none, the visible
  // members are returned instead of an empty list.
  return direct.isEmpty() ? visible : direct;
}

QString kalventoNodeRegion(const QString& name) {
  const QString upper = name.toUpper();
  QString found;
  for (const auto& r : regions()) {
    const QString code = QLatin1String(r.code);
    bool match = hasCode(upper, code);
    for (const QString& t : r.texts) match = match || upper.contains(t);
    if (match) found = code;
  }
  return found;
}

QString kalventoNodeFlag(const QString& name) {
  const QString code = kalventoNodeRegion(name);
  if (code.isEmpty()) return QStringLiteral("🌐");
  QString flag;
  for (QChar c : code) {
    // 127397 is 0x1F1E6 minus 'A' (65), so 'H' (72) becomes U+1F1ED and 'K' (75) U+1F1F0. Both
    // need a surrogate pair in a QString, hence fromUcs4().
    const char32_t symbol = static_cast<char32_t>(c.unicode()) + 127397;
    flag += QString::fromUcs4(&symbol, 1);
  }
  return flag;
}

bool kalventoIsHomeNode(const QString& name) { return name.contains(kHomeNode); }

QString kalventoNodeTitle(const Proxy& node) {
  return kalventoIsHomeNode(node.name) ? kHomeNode : kalventoServiceText(node.name);
}

QString kalventoNodeDetail(const Proxy& node) {
  if (kalventoIsHomeNode(node.name)) return QStringLiteral("会员到期后访问官网时使用");
  return QStringLiteral("Tellurio线路 · ") + kalventoServiceText(node.type.toUpper());
}

std::optional<QString> kalventoNodeChoice(GroupType type, const std::optional<QString>& stored, const QString& node) {
  if (type != GroupType::Selector && !isComputedSelected(type)) return std::nullopt;
  // An empty string is a value to store, while nullopt means store nothing. With "a" stored in a
  // URL-test group, tapping "a" gives "" and tapping "b" gives "b".
  if (isComputedSelected(type) && stored == std::optional<QString>(node)) return QString();
  return node;
}

int kalventoNodeColumns(double width) { return width >= 900 ? 3 : width >= 640 ? 2 : 1; }

QString kalventoDelayLabel(std::optional<int> delay) {
  if (!delay) return QStringLiteral("测速");
  if (*delay == 0) return QStringLiteral("测速中");
  if (*delay < 0) return QStringLiteral("超时");
  return QString::number(*delay) + QStringLiteral(" ms");
}

QColor kalventoDelayColor(std::optional<int> delay, QColor muted, bool plainGreen) {
  static const QColor green(0xFF2F9468u), amber(0xFFB87516u), red(0xFFC64F4Fu);
  // Zero has to be caught before the thresholds, or a running test would turn green as the fastest
  // result. Without plainGreen, 120 is green, 121 to 220 amber and 221 red.
  if (!delay || *delay == 0) return muted;
  if (*delay < 0) return red;
  if (plainGreen || *delay <= 120) return green;
  return *delay <= 220 ? amber : red;
}

bool kalventoPlainGreenPlatform(const QString& platformName) {
  return platformName == QLatin1String("macOS") || platformName == QLatin1String("Windows");
}

}  // namespace kalvento
