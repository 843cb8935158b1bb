/*
 * Edits to the held lists of profiles, rules, disabled rule ids, proxy groups and scripts show in
 * memory straight away, while the matching database write runs as a coroutine. An edit takes the
 * current list, builds the next one and passes both on with a write callback, so the earlier list
 * is at hand if the write fails. Drag moves take another path: they compute one new order key
 * between two neighbours and carry a small undo record in place of a whole list. Detached writes
 * end in a logger, since no caller is left to receive their errors. Profiles also listens to a
 * database stream and ignores what it emits while its own writes are pending.
 */
#include "state/collection_cells.h"

#include <algorithm>

#include "common/app_logger.h"
#include "common/formatting.h"
#include "common/indexing.h"
#include "database/stored_forms.h"

namespace kalvento::state {

namespace {

// Both parameters are taken by value so that the coroutine frame owns them: a detached write
// outlives the call that started it, and references would dangle at the first suspension. Nothing
// is rethrown, so a failure ends here as a warning.
QCoro::Task<void> Logged(QCoro::Task<void> write, QString what) {
  try {
    co_await std::move(write);
  } catch (const std::exception& e) {
    commonPrint().log(what + QStringLiteral(" write failed: ") + QString::fromUtf8(e.what()), LogLevel::warning);
  } catch (...) {
    commonPrint().log(what + QStringLiteral(" write failed"), LogLevel::warning);
  }
}

// An empty list rejects every index, 0 included, because index >= size already holds.
void CheckIndex(qsizetype index, qsizetype size) {
  if (index < 0 || index >= size)
    throw AppError(QStringLiteral("RANGE_ERROR"),
                   QStringLiteral("Index out of range: %1 (list of %2)").arg(index).arg(size));
}

// The key for the element at from once it is moved to to: between its new
// neighbours, a missing key counting as no bound. Read from the list as it
// is (the neighbour at to - 1 and to + 1 of the moved list), so a bad index
// or neighbours no key fits between throw before anything is built.
template <class T>
QString MoveKey(const QList<T>& list, qsizetype from, qsizetype to) {
  CheckIndex(from, list.size());
  CheckIndex(to, list.size());
  // Position i of the moved list, other than to, holds this element of the list.
  const auto source = [from](qsizetype i) { return i < from ? i : i + 1; };
  // source() skips the moved element, so the neighbours come from the remaining ones. For [A, B,
  // C, D] with from 0 and to 2, the moved list is [B, C, A, D]: before is source(1) = 2, which is
  // C, and after is source(2) = 3, which is D. Moving C to the front (from 2, to 0) gives no
  // before, and source(0) = 0 makes A the after.
  const std::optional<QString> before = to > 0 ? list.at(source(to - 1)).order : std::nullopt;
  const std::optional<QString> after = to + 1 < list.size() ? list.at(source(to)).order : std::nullopt;
  return indexing().generateKeyBetween(before, after);
}

}  // namespace

// Moves one element and stores only that element's new key; the other rows keep theirs. A bad
// index throws to the caller before the state changes or a write starts, whereas a failed write is
// only logged.
template <class T>
void StreamList<T>::moveDetached(qsizetype from, qsizetype to,
                                 const std::function<QCoro::Task<void>(const QString&, const T&)>& write) {
  // Gives the reference below something to bind to when no list has been loaded. Being empty, it
  // makes MoveKey throw, so the code after that call can rely on a list with at least one element.
  static const QList<T> none;
  const ListState<T>& now = this->state();
  const QList<T>& list = now.list ? *now.list : none;
  const QString key = MoveKey(list, from, to);
  // Copied before the move, so the write callback receives the element with its old order and gets
  // the new key as a separate argument.
  const T element = list.at(from);
  // The undo record names the following element by id, not by index, since positions can shift
  // while the write is under way. No id means the element was last.
  const MoveUndo undo{element.id, element.order,
                      from + 1 < list.size() ? std::optional<qint64>(list.at(from + 1).id) : std::nullopt};
  // Dropping an element where it was still yields a fresh key, which may differ from the stored
  // one. Only when the key matches too is there nothing to show; the write is issued either way.
  const bool same = from == to && element.order == key;
  // Shown with the key written: shown with its old key, a second move before
  // the re-read would take that key for a neighbour's and store another
  // order, or fail.
  QCoro::Task<void> task = writeWithRollback(this->shared_from_this(), undo, [&] { return write(key, element); }, [&] {
    this->changeInPlace([&](ListState<T>& s) {
      if (same) return false;
      s.list->move(from, to);
      (*s.list)[to].order = key;
      s.kind = ListState<T>::Kind::data;
      s.error.clear();
      return true;
    });
  });
  detachWrite(std::move(task), this->cellText());
}

// Starts a write nobody waits for; what names the source in the log line if it fails.
void detachWrite(QCoro::Task<void> write, QString what) {
  // Dropping the task lets it run to its end on its own.
  QCoro::Task<void> logged = Logged(std::move(write), std::move(what));
  (void)logged;
}

// ---- Profiles -----------------------------------------------------------------

QList<Profile> Profiles::build(Ref& ref) {
  db_ = ref.read(databaseProvider);
  cells::Container& c = ref.container();
  stream_ = c.listen(profilesStreamProvider, [this](const auto&, const cells::AsyncValue<QList<Profile>>& next) {
    // An emission that arrives during a pending write may predate it and would put the old list
    // back on screen, so it is skipped.
    if (next.hasData() && writes.idle()) setState(*next.value);
  });
  // The listener captures this, so the subscription must end when the cell is disposed.
  ref.onDispose([this] { stream_.reset(); });
  const cells::AsyncValue<QList<Profile>> now = c.read(profilesStreamProvider);
  // Until the stream has delivered data the list is empty; the listener fills it in later.
  return now.hasData() ? *now.value : QList<Profile>{};
}

// Common path of the profile edits. The previous list is copied before anything changes, to serve
// as the rollback value. The apply step borrows next from this call, so writeWithRollback has to
// run it before returning.
QCoro::Task<void> Profiles::commit(QList<Profile> next, std::function<QCoro::Task<void>()> write) {
  QList<Profile> previous = state();
  return writeWithRollback(shared_from_this(), std::move(previous), write, [&] { setState(std::move(next)); });
}

// The profile that optimizeLabel returns, not the one passed in, goes into both the list and the
// row, so the screen and the database agree.
QCoro::Task<void> Profiles::putTask(const Profile& profile) {
  const QList<Profile>& now = state();
  const Profile p = optimizeLabel(now, profile);
  QList<Profile> next = ListExt::copyAndPut(now, p, [&](const Profile& o) { return o.id == p.id; });
  // The pointer is copied to a local so that the write captures it by value and does not depend on
  // this.
  Database* db = db_;
  Values row = toCompanion(p);
  return commit(std::move(next), [db, row] { return completion(db->profilesDao().put(row)); });
}

// An unknown id leaves the list as it was, yet the delete is still sent to the database.
QCoro::Task<void> Profiles::delTask(qint64 id) {
  QList<Profile> next;
  for (const Profile& p : state()) {
    if (p.id != id) next.append(p);
  }
  Database* db = db_;
  return commit(std::move(next), [db, id] { return completion(db->profilesDao().remove(id)); });
}

void Profiles::put(const Profile& profile) { detachWrite(putTask(profile), cellText()); }
// Unlike put, this hands the task to the caller, so Logged is not involved and the outcome is the
// caller's to await.
QCoro::Task<void> Profiles::putAndWait(Profile profile) { return putTask(profile); }
void Profiles::del(qint64 id) { detachWrite(delTask(id), cellText()); }
QCoro::Task<void> Profiles::delAndWait(qint64 id) { return delTask(id); }

void Profiles::setAndReorder(QList<Profile> profiles) {
  Database* db = db_;
  // A second copy is needed because profiles itself is moved into commit as the list to show.
  QList<Profile> stored = profiles;
  detachWrite(commit(std::move(profiles), [db, stored] { return db->profilesDao().setAll(stored); }), cellText());
}

void Profiles::updateProfile(qint64 id, const std::function<Profile(const Profile&)>& transform) {
  const QList<Profile>& now = state();
  const auto it = std::find_if(now.begin(), now.end(), [id](const Profile& p) { return p.id == id; });
  if (it == now.end()) return;
  // The iterator belongs to the current list, so its position is turned into an index that also
  // fits the copy. An unknown id has already returned without calling transform or writing.
  const qsizetype at = it - now.begin();
  const Profile updated = transform(*it);
  QList<Profile> next = now;
  next[at] = updated;
  Database* db = db_;
  Values row = toCompanion(updated);
  detachWrite(commit(std::move(next), [db, row] { return completion(db->profilesDao().put(row)); }), cellText());
}

// ---- rules ----------------------------------------------------------------------

void ProfileSceneRules::put(const Rule& rule) {
  const ListState<Rule> now = state();
  const QList<Rule> previous = now.value();
  const auto sameId = [&](const Rule& r) { return r.id == rule.id; };
  Database* db = &this->db();
  const qint64 pid = profile_id_;
  const RuleScene scene = scene_;
  if (!now.hasList()) {
    // Nothing read yet: a key taken from this empty list would repeat a
    // stored "a0", so the write takes it from the stored first key.
    QList<Rule> next = ListExt::copyAndPut(previous, rule.autoOrder(std::nullopt), sameId);
    commitDetached(previous, std::move(next),
                   [db, pid, rule, scene] { return completion(db->rulesDao().putFirst(pid, rule, scene)); });
    return;
  }
  // The new key is derived from the first rule's order, or from no bound when the loaded list is
  // empty. The keyed rule goes to both the list and the database, so a re-read brings back the
  // same order.
  const Rule keyed = rule.autoOrder(previous.isEmpty() ? std::nullopt : previous.first().order);
  QList<Rule> next = ListExt::copyAndPut(previous, keyed, sameId);
  commitDetached(previous, std::move(next), [db, pid, keyed, scene] {
    // Added rules have their own call; any other scene takes the custom one. order() below splits
    // the same way.
    return scene == RuleScene::added ? completion(db->rulesDao().putProfileAddedRule(pid, keyed))
                                     : completion(db->rulesDao().putProfileCustomRule(pid, keyed));
  });
}

void ProfileSceneRules::delAll(const QSet<qint64>& ruleIds) {
  const QList<Rule> previous = value();
  QList<Rule> next;
  for (const Rule& r : previous) {
    if (!ruleIds.contains(r.id)) next.append(r);
  }
  Database* db = &this->db();
  commitDetached(previous, std::move(next), [db, ruleIds] { return db->rulesDao()._delAll(ruleIds); });
}

void ProfileSceneRules::order(qsizetype oldIndex, qsizetype newIndex) {
  Database* db = &this->db();
  const qint64 pid = profile_id_;
  const RuleScene scene = scene_;
  // Only the moved rule's id and new key are written, within this profile. An index outside the
  // list throws out of this call.
  moveDetached(oldIndex, newIndex, [db, pid, scene](const QString& key, const Rule& rule) {
    return scene == RuleScene::added ? completion(db->rulesDao().orderProfileAddedRule(pid, key, rule.id))
                                     : completion(db->rulesDao().orderProfileCustomRule(pid, key, rule.id));
  });
}

// Reduces the stored rules to their ids, keeping the query's order, so the stream delivers the
// same type that put and del edit.
Selectable<QList<qint64>> ProfileDisabledRuleIds::query(Database& db) const {
  return db.rulesDao().queryProfileDisabledRules(profile_id_).map([](const QList<Rule>& rules) {
    QList<qint64> ids;
    ids.reserve(rules.size());
    for (const Rule& r : rules) ids.append(r.id);
    return ids;
  });
}

void ProfileDisabledRuleIds::put(qint64 ruleId) {
  const QList<qint64> previous = value();
  // The id is its own identity here, so disabling a rule twice matches the existing entry.
  QList<qint64> next = ListExt::copyAndPut(previous, ruleId, [ruleId](qint64 v) { return v == ruleId; });
  Database* db = &this->db();
  const qint64 pid = profile_id_;
  commitDetached(previous, std::move(next), [db, pid, ruleId] { return completion(db->rulesDao().putDisabledLink(pid, ruleId)); });
}

void ProfileDisabledRuleIds::del(qint64 ruleId) {
  const QList<qint64> previous = value();
  QList<qint64> next = previous;
  // An id that is not in the list changes nothing on screen, but the link delete is still issued.
  next.removeAll(ruleId);
  Database* db = &this->db();
  const qint64 pid = profile_id_;
  commitDetached(previous, std::move(next), [db, pid, ruleId] { return completion(db->rulesDao().delDisabledLink(pid, ruleId)); });
}

// ---- proxy groups -------------------------------------------------------------

bool ProxyGroups::put(const ProxyGroup& group) {
  const QList<ProxyGroup> previous = value();
  const auto at = std::find_if(previous.begin(), previous.end(), [&](const ProxyGroup& g) { return g.id == group.id; });
  const bool existing = at != previous.end();
  // A name another group holds: a rename would merge the two groups' rules
  // and members, and a delete by name would remove both.
  const bool taken = std::any_of(previous.begin(), previous.end(),
                                 [&](const ProxyGroup& g) { return g.id != group.id && g.name == group.name; });
  if (taken) return false;
  Database* db = &this->db();
  const qint64 pid = profile_id_;
  // Set only when a known group changes its name: a group held as "A" and passed in as "B" gives
  // "A", while a new group or an unchanged name gives none.
  const std::optional<QString> renamedFrom = existing && at->name != group.name ? std::optional(at->name) : std::nullopt;
  // The icon is a separate detached write, so rolling back the group does not undo it. It comes
  // after the name check so that a refused group stores no icon.
  if (group.icon && !group.icon->isEmpty()) detachWrite(db->iconRecordsDao().put(*group.icon), cellText());
  QList<ProxyGroup> next = previous;
  ProxyGroup stored = group;
  if (existing) {
    next[at - previous.begin()] = stored;
  } else {
    if (!stored.order || stored.order->isEmpty()) {
      // Last: after the greatest key of the list.
      std::optional<QString> greatest;
      // The whole list is scanned because the last entry need not hold the greatest key: "a0",
      // "a2", "a1" gives "a2". Missing and empty keys are passed over, and if none remain the key
      // is generated without bounds.
      for (const ProxyGroup& g : previous) {
        if (g.order && !g.order->isEmpty() && (!greatest || *g.order > *greatest)) greatest = g.order;
      }
      stored.order = indexing().generateKeyBetween(greatest, std::nullopt);
    }
    next.append(stored);
  }
  // Built only now, so that the row includes an order key generated above.
  Values row = toCompanion(stored, pid);
  if (renamedFrom) {
    // The rules and members follow the name in the group's own transaction:
    // a refused group leaves them pointing at the name it keeps.
    const QString name = group.name, old = *renamedFrom;
    commitDetached(previous, std::move(next), [db, pid, row, name, old] { return db->putRenamedGroup(pid, row, name, old); });
  } else {
    commitDetached(previous, std::move(next), [db, row] { return completion(db->proxyGroupsDao().put(row)); });
  }
  return true;
}

void ProxyGroups::del(const QString& name) {
  const QList<ProxyGroup> previous = value();
  QList<ProxyGroup> next;
  for (const ProxyGroup& g : previous) {
    if (g.name != name) next.append(g);
  }
  Database* db = &this->db();
  const qint64 pid = profile_id_;
  commitDetached(previous, std::move(next), [db, pid, name] {
    // The profile id is part of the filter because the name check in put covers one profile's list
    // only; another profile may have a group of the same name.
    return completion(db->proxyGroupsDao().remove(RowFilter().equals("profile_id", pid).equals("name", name)));
  });
}

void ProxyGroups::order(qsizetype oldIndex, qsizetype newIndex) {
  Database* db = &this->db();
  const qint64 pid = profile_id_;
  moveDetached(oldIndex, newIndex, [db, pid](const QString& key, const ProxyGroup& group) {
    return completion(db->proxyGroupsDao().order(pid, key, group));
  });
}

// ---- scripts ----------------------------------------------------------------------

void Scripts::put(const Script& script) {
  const QList<Script> previous = value();
  QList<Script> next = previous;
  const auto at = std::find_if(next.begin(), next.end(), [&](const Script& s) { return s.id == script.id; });
  if (at != next.end())
    *at = script;
  else
    next.append(script);
  Database* db = &this->db();
  Values row = toCompanion(script);
  commitDetached(previous, std::move(next), [db, row] { return completion(db->scriptsDao().put(row)); });
}

void Scripts::del(qint64 id) {
  const QList<Script> previous = value();
  const auto at = std::find_if(previous.begin(), previous.end(), [id](const Script& s) { return s.id == id; });
  // An unknown id ends here without a database call, unlike the profile and group deletes.
  if (at == previous.end()) return;
  QList<Script> next = previous;
  next.removeAt(at - previous.begin());
  Database* db = &this->db();
  commitDetached(previous, std::move(next),
                 [db, id] { return completion(db->scriptsDao().remove(RowFilter().equals("id", id))); });
}

// Compares the exact label, case included, against the scripts currently held, so an empty list
// gives false.
bool Scripts::isExits(const QString& label) const {
  const QList<Script> scripts = value();
  return std::any_of(scripts.begin(), scripts.end(), [&](const Script& s) { return s.label == label; });
}

}  // namespace kalvento::state
