/*
 * Turns the core's groups into the list a mode shows; the group cell blanks the choices first and
 * then filters by mode.
 */
#include "state/group_cells.h"

namespace kalvento::state {

QList<Group> withoutChoices(const QList<Group>& groups) {
  QList<Group> out;
  out.reserve(groups.size());
  for (const Group& g : groups) {
    Group blank = g;
    // An empty string rather than nullopt, so a group reporting no choice equals one reporting
    // some.
    blank.now = QString();
    blank.all.clear();
    blank.all.reserve(g.all.size());
    for (const Proxy& p : g.all) blank.all.append(Proxy{p.name, p.type, QString()});
    out.append(std::move(blank));
  }
  return out;
}

GroupsState currentGroupsOf(Mode mode, const QList<Group>& groups) {
  switch (mode) {
    case Mode::direct:
      return {};
    case Mode::global:
      return {groups};
    case Mode::rule:
      break;
  }
  // A group that carries no hidden flag is left out too.
  QList<Group> shown;
  for (const Group& g : groups) {
    // GLOBAL is dropped by name, even when its flag says visible.
    if (g.hidden.has_value() && !*g.hidden && g.name != u"GLOBAL") shown.append(g);
  }
  return {shown};
}

}  // namespace kalvento::state
