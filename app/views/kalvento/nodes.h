#pragma once

// The service line's nodes as the nodes page and the dashboard show them:
// the group the user picks in, the members worth showing (no information
// pseudo-nodes), a node's region, title and detail, delay texts and colours.

#include <QColor>
#include <QList>
#include <QString>
#include <optional>

#include "models/live.h"

namespace kalvento {

// Names and texts the service sends are cut to this many characters.
inline constexpr qsizetype kKalventoServiceTextLimit = 256;
// Over the limit: the first 256 characters and an ellipsis.
QString kalventoServiceText(const QString& text);

QList<Group> kalventoSelectableGroups(const QList<Group>& groups);
std::optional<Group> resolveKalventoNodeGroup(const QList<Group>& groups, const std::optional<QString>& currentGroupName);
QList<Proxy> kalventoRealNodes(const Group& group);

// The two-letter region code found in the name ("" for none); the last
// matching entry of the table wins.
QString kalventoNodeRegion(const QString& name);
// The region's flag as regional indicator symbols, or the globe.
QString kalventoNodeFlag(const QString& name);

bool kalventoIsHomeNode(const QString& name);
QString kalventoNodeTitle(const Proxy& node);
QString kalventoNodeDetail(const Proxy& node);

// What a tap on a node stores for its group: none for groups that choose
// for themselves (load balancing, relays); "" when it releases the fixed
// choice of a URL-test or fallback group (the stored choice is this node).
std::optional<QString> kalventoNodeChoice(GroupType type, const std::optional<QString>& stored, const QString& node);

// Grid columns of the node list: 3 from 900, 2 from 640, else 1.
int kalventoNodeColumns(double width);

// "测速", "测速中", "超时" or "<n> ms".
QString kalventoDelayLabel(std::optional<int> delay);
// `plainGreen`: the platforms on which any measured delay is green (the
// platform words decide, not the build).
QColor kalventoDelayColor(std::optional<int> delay, QColor muted, bool plainGreen);
// Whether the platform takes the plain green and colours the delay label.
bool kalventoPlainGreenPlatform(const QString& platformName);

}  // namespace kalvento
