#pragma once

// The collections the user edits, held in cells over the local database: the
// profile list, the scripts, the rules (global, added, custom, disabled) and
// each profile's proxy groups. Every operation shows its new list at once
// (its write handed to the database just before) and puts the list it
// replaced back when the write fails (a move, which changes the list in
// place, puts its element back); the re-read of the watched query then has
// the last word.

#include <QList>
#include <QSet>
#include <QString>
#include <QCoroTask>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "database/daos.h"
#include "database/database.h"
#include "database/rules_dao.h"
#include "database/selectable.h"
#include "models/models.h"
#include "state/cells.h"

namespace kalvento::state {

using cells::Lifetime;
using cells::Notifier;
using cells::NotifierCell;
using cells::Ref;

// The app's database; tests put their own file here.
class DatabaseSlot : public Notifier<Database*> {
 public:
  Database* build(Ref&) override { return &database(); }
};
inline const NotifierCell<DatabaseSlot> databaseProvider("databaseProvider");

// Lets a write run to its end with nobody awaiting it; its failure is logged
// at warning level under the text and goes no further.
void detachWrite(QCoro::Task<void> write, QString what);

// Awaits a DAO call for its completion only.
template <class R>
QCoro::Task<void> completion(QCoro::Task<R> task) {
  co_await std::move(task);
}

// The writes a notifier has started and not yet seen end. A watched read
// delivered meanwhile was taken before one of them (the worker runs its jobs
// in order and their results come back in that order): shown, it would take
// the published write back until the next read. The read after the last
// one ends brings the stored list.
struct OwnWrites {
  int running = 0;
  bool idle() const { return running == 0; }
};

// One write counted in its notifier's OwnWrites until it ends.
class RunningWrite {
 public:
  explicit RunningWrite(OwnWrites& w) : w_(&w) { ++w_->running; }
  RunningWrite(RunningWrite&& o) noexcept : w_(std::exchange(o.w_, nullptr)) {}
  RunningWrite& operator=(RunningWrite&&) = delete;
  ~RunningWrite() {
    if (w_) --w_->running;
  }

 private:
  OwnWrites* w_;
};

// Awaits a write that is under way; when it fails, restore gets previous and
// the failure is raised again. A restore through an instance that is gone is
// dropped by the notifier.
template <class N, class V>
QCoro::Task<void> awaitWithRollback(std::shared_ptr<N> self, [[maybe_unused]] RunningWrite running, V previous,
                                    QCoro::Task<void> action) {
  auto restore = [self](const V& prev) { self->restore(prev); };
  QCoro::Task<void> guarded = withRollback(std::move(action), restore, std::move(previous));
  co_await std::move(guarded);
}

// The write protocol. previous is the list being replaced; show publishes the
// new one. The write is handed to the database first and the new list shown
// right after, before this returns: building and announcing a long list then
// runs beside the write instead of before it, and nothing the write brings
// back can land in between (its result and re-read come through the event
// loop). When the write fails, previous comes back.
template <class N, class V, class Show>
QCoro::Task<void> writeWithRollback(std::shared_ptr<N> self, V previous,
                                    const std::function<QCoro::Task<void>()>& write, Show&& show) {
  RunningWrite running(self->writes);
  QCoro::Task<void> action = write();
  try {
    std::forward<Show>(show)();
  } catch (...) {
    detachWrite(std::move(action), self->cellText());
    throw;
  }
  return awaitWithRollback(std::move(self), std::move(running), std::move(previous), std::move(action));
}

// What puts a moved element back: its id, its key before, and the id of the
// element it stood before (none when it was last).
struct MoveUndo {
  qint64 id = 0;
  std::optional<QString> order;
  std::optional<qint64> beforeId;
};

// A list read by a watched query: loading, data or error, where loading and
// error keep the last list. Watchers are told only when the carried lists
// differ element by element; a missing list equals only a missing one.
template <class T>
struct ListState {
  enum class Kind { loading, data, error };
  Kind kind = Kind::loading;
  std::optional<QList<T>> list;
  QString error;

  static ListState data(QList<T> l) { return {Kind::data, std::move(l), {}}; }
  // What the operations work on: the list, or an empty one before the first read.
  QList<T> value() const { return list ? *list : QList<T>{}; }
  bool hasList() const { return list.has_value(); }
  bool operator==(const ListState& o) const { return list == o.list; }
};

// The notifier of a stream-backed collection: its build starts the watched
// query, which ends with the instance.
template <class T>
class StreamList : public Notifier<ListState<T>>, public std::enable_shared_from_this<StreamList<T>> {
 public:
  ListState<T> build(Ref& ref) override {
    db_ = ref.read(databaseProvider);
    watch_ = query(*db_).watch([this](const QList<T>& l) {
                                 if (writes.idle()) this->setState(ListState<T>::data(l));
                               },
                               [this](const AppError& e) {
                                 ListState<T> failed = this->state();
                                 failed.kind = ListState<T>::Kind::error;
                                 failed.error = e.message();
                                 this->setState(std::move(failed));
                               });
    ref.onDispose([this] { watch_.reset(); });
    return {};
  }
  QList<T> value() const { return this->state().value(); }
  // The data state with this list, whatever state the cell was in.
  void setValue(QList<T> list) { this->setState(ListState<T>::data(std::move(list))); }
  void restore(const QList<T>& list) { setValue(list); }
  // Puts a moved element back where it stood, in place: before the element
  // that followed it, or last.
  void restore(const MoveUndo& undo) {
    this->changeInPlace([&](ListState<T>& s) {
      if (!s.list) return false;
      QList<T>& list = *s.list;
      const auto at = [&list](qint64 id) {
        for (qsizetype i = 0; i < list.size(); ++i) {
          if (list.at(i).id == id) return i;
        }
        return qsizetype(-1);
      };
      const qsizetype i = at(undo.id);
      if (i < 0) return false;
      const qsizetype j = undo.beforeId ? at(*undo.beforeId) : -1;
      const qsizetype to = j < 0 ? list.size() - 1 : (j > i ? j - 1 : j);
      list.move(i, to);
      list[to].order = undo.order;
      return true;
    });
  }

  OwnWrites writes;

 protected:
  virtual Selectable<QList<T>> query(Database& db) const = 0;
  Database& db() const { return *db_; }
  // Starts the write and publishes next, or the list next() builds; previous
  // comes back when the write fails.
  template <class Next>
  QCoro::Task<void> commit(QList<T> previous, Next&& next, const std::function<QCoro::Task<void>()>& write) {
    return writeWithRollback(this->shared_from_this(), std::move(previous), write, [&] {
      if constexpr (std::is_invocable_v<Next&>)
        setValue(next());
      else
        setValue(std::forward<Next>(next));
    });
  }
  template <class Next>
  void commitDetached(QList<T> previous, Next&& next, const std::function<QCoro::Task<void>()>& write) {
    detachWrite(commit(std::move(previous), std::forward<Next>(next), write), this->cellText());
  }
  // Moves the element at from to to with a key between its new neighbours:
  // hands over write(key, element), then moves the element within the list
  // shown, with that key, copying no other element (unless the list is
  // shared); when the write fails, the element goes back.
  void moveDetached(qsizetype from, qsizetype to,
                    const std::function<QCoro::Task<void>(const QString&, const T&)>& write);

 private:
  Database* db_ = nullptr;
  std::unique_ptr<QueryWatch> watch_;
};

// ---- profiles -------------------------------------------------------------------

// Every profile, in stored order (by position, profiles without one last, then id).
inline const cells::StreamCell<QList<Profile>> profilesStreamProvider(
    "profilesStreamProvider", Lifetime::autoDispose, [](Ref& ref, cells::StreamSink<QList<Profile>> sink) {
      Database* db = ref.read(databaseProvider);
      return std::shared_ptr<void>(db->profilesDao().query().watch(
          [sink](const QList<Profile>& v) { sink.data(v); }, [sink](const AppError& e) { sink.error(e.message()); }));
    });

class Profiles : public Notifier<QList<Profile>>, public std::enable_shared_from_this<Profiles> {
 public:
  // The latest list of profilesStreamProvider, kept through loading and errors.
  QList<Profile> build(Ref& ref) override;

  void put(const Profile& profile);
  QCoro::Task<void> putAndWait(Profile profile);
  void del(qint64 id);
  QCoro::Task<void> delAndWait(qint64 id);
  // The whole list, stored with positions 0 .. n-1 in this order.
  void setAndReorder(QList<Profile> profiles);
  // The profile with the id replaced by transform of it; nothing when absent.
  void updateProfile(qint64 id, const std::function<Profile(const Profile&)>& transform);

  void restore(const QList<Profile>& list) { setState(list); }

  OwnWrites writes;

 private:
  QCoro::Task<void> commit(QList<Profile> next, std::function<QCoro::Task<void>()> write);
  QCoro::Task<void> putTask(const Profile& profile);
  QCoro::Task<void> delTask(qint64 id);

  Database* db_ = nullptr;
  cells::Subscription stream_;
  std::optional<QList<Profile>> last_;
};
inline const NotifierCell<Profiles> profilesProvider("profilesProvider", Lifetime::keepAlive);

// ---- rules ------------------------------------------------------------------------

// Rules linked with no profile; read only.
class GlobalRules : public StreamList<Rule> {
 protected:
  Selectable<QList<Rule>> query(Database& db) const override { return db.rulesDao()._query(); }
};

// A profile's rules of one scene (added or custom), by link key.
class ProfileSceneRules : public StreamList<Rule> {
 public:
  ProfileSceneRules(qint64 profileId, RuleScene scene) : profile_id_(profileId), scene_(scene) {}
  qint64 profileId() const { return profile_id_; }

  // Insert or replace; a rule without a key gets one before every other.
  void put(const Rule& rule);
  // Removes the rules themselves, from every list that shows them.
  void delAll(const QSet<qint64>& ruleIds);
  // Moves the rule at oldIndex to newIndex with a key between its new
  // neighbours, shown with that key. An index outside the list, or
  // neighbours no key fits between, throw and change nothing.
  void order(qsizetype oldIndex, qsizetype newIndex);

 protected:
  Selectable<QList<Rule>> query(Database& db) const override { return db.rulesDao()._query(profile_id_, scene_); }

 private:
  qint64 profile_id_;
  RuleScene scene_;
};
class ProfileAddedRules : public ProfileSceneRules {
 public:
  explicit ProfileAddedRules(qint64 profileId) : ProfileSceneRules(profileId, RuleScene::added) {}
};
class ProfileCustomRules : public ProfileSceneRules {
 public:
  explicit ProfileCustomRules(qint64 profileId) : ProfileSceneRules(profileId, RuleScene::custom) {}
};

// The global rules a profile switched off, by id.
class ProfileDisabledRuleIds : public StreamList<qint64> {
 public:
  explicit ProfileDisabledRuleIds(qint64 profileId) : profile_id_(profileId) {}
  void put(qint64 ruleId);
  void del(qint64 ruleId);

 protected:
  Selectable<QList<qint64>> query(Database& db) const override;

 private:
  qint64 profile_id_;
};

inline const NotifierCell<GlobalRules> globalRulesProvider("globalRulesProvider", Lifetime::autoDispose);
inline const cells::NotifierFamily<qint64, ProfileAddedRules> profileAddedRulesProvider(
    "profileAddedRulesProvider", Lifetime::autoDispose, [](qint64 id) { return std::make_shared<ProfileAddedRules>(id); });
inline const cells::NotifierFamily<qint64, ProfileCustomRules> profileCustomRulesProvider(
    "profileCustomRulesProvider", Lifetime::autoDispose,
    [](qint64 id) { return std::make_shared<ProfileCustomRules>(id); });
inline const cells::NotifierFamily<qint64, ProfileDisabledRuleIds> profileDisabledRuleIdsProvider(
    "profileDisabledRuleIdsProvider", Lifetime::autoDispose,
    [](qint64 id) { return std::make_shared<ProfileDisabledRuleIds>(id); });

// A count re-read after every write to its tables.
template <class Q>
auto countOf(Q makeQuery) {
  return [makeQuery](Ref& ref, const qint64& id, cells::StreamSink<qint64> sink) -> std::shared_ptr<void> {
    Database* db = ref.read(databaseProvider);
    return std::shared_ptr<void>(makeQuery(*db, id).watch([sink](const qint64& v) { sink.data(v); },
                                                           [sink](const AppError& e) { sink.error(e.message()); }));
  };
}
inline const cells::StreamFamily<qint64, qint64> customRulesCountProvider(
    "customRulesCountProvider", Lifetime::autoDispose,
    countOf([](Database& db, qint64 id) { return db.rulesDao().profileCustomRulesCount(id); }));

// ---- proxy groups and scripts ---------------------------------------------------------

class ProxyGroups : public StreamList<ProxyGroup> {
 public:
  explicit ProxyGroups(qint64 profileId) : profile_id_(profileId) {}
  // False, with nothing changed, when another group of the profile holds the
  // name (a new group, or a rename). A rename rewrites this profile's custom
  // rule targets and group members in the same transaction as the group.
  bool put(const ProxyGroup& group);
  void del(const QString& name);
  // As the rules' order.
  void order(qsizetype oldIndex, qsizetype newIndex);

 protected:
  Selectable<QList<ProxyGroup>> query(Database& db) const override { return db.proxyGroupsDao().query(profile_id_); }

 private:
  qint64 profile_id_;
};
inline const cells::NotifierFamily<qint64, ProxyGroups> proxyGroupsProvider(
    "proxyGroupsProvider", Lifetime::autoDispose, [](qint64 id) { return std::make_shared<ProxyGroups>(id); });
inline const cells::StreamFamily<qint64, qint64> proxyGroupsCountProvider(
    "proxyGroupsCountProvider", Lifetime::autoDispose,
    countOf([](Database& db, qint64 id) { return db.proxyGroupsDao().count(id); }));

class Scripts : public StreamList<Script> {
 public:
  void put(const Script& script);
  void del(qint64 id);
  // A script of the current list has exactly this label (letter case counts).
  bool isExits(const QString& label) const;

 protected:
  Selectable<QList<Script>> query(Database& db) const override { return db.scriptsDao().query(); }
};
inline const NotifierCell<Scripts> scriptsProvider("scriptsProvider", Lifetime::autoDispose);

// The script with the id once the scripts were read; none for none or an
// unknown id. Awaited with Container::await.
inline const cells::DerivedFamily<std::optional<qint64>, cells::AsyncValue<std::optional<Script>>> scriptProvider(
    "scriptProvider", Lifetime::autoDispose, [](Ref& ref, const std::optional<qint64>& id) {
      const ListState<Script> scripts = ref.watch(scriptsProvider);
      if (!scripts.hasList()) return cells::AsyncValue<std::optional<Script>>::loading();
      return cells::AsyncValue<std::optional<Script>>::data(getScript(*scripts.list, id));
    });

}  // namespace kalvento::state
