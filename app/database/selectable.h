#pragma once

#include <QFutureWatcher>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QCoroTask>
#include <functional>
#include <memory>
#include <utility>

#include "common/app_error.h"
#include "database/database.h"

namespace kalvento {

// A live watch on a query: it reads once at the start and again after every
// committed write to a table the query reads; each result is delivered on the
// watch's thread. The read runs on the database's worker. Reads carry the
// commit count they saw, so a notice of a commit that a delivered read already
// reflects starts none, and notices that arrive while a read is out give one
// more read at most. Destroying the watch or its database stops it.
class QueryWatch : public QObject {
  Q_OBJECT

 public:
  // start hands one read to the worker and gives the watcher of its future,
  // a child of the watch, that delivers the result.
  using Start = std::function<QFutureWatcherBase*(QueryWatch*)>;
  QueryWatch(Database* db, QStringList tables, Start start);

  bool alive() const { return !db_.isNull(); }
  // A result that reflects the commits up to generation was handed out.
  void delivered(quint64 generation);
  // The read failed: the commits it was started for count as answered.
  void failed();

 private:
  void onTablesChanged(const QStringList& tables, quint64 generation);
  void schedule();
  void readNow();
  void readDone();

  QPointer<Database> db_;
  QStringList tables_;
  Start start_;
  bool scheduled_ = false;
  bool in_flight_ = false;
  quint64 seen_ = 0;    // commits reflected by the last delivery
  quint64 wanted_ = 0;  // the latest commit noticed on a watched table
  quint64 asked_ = 0;   // wanted_ when the read out now started
};

// A query that is read once (get) or watched. The read runs on the worker.
template <class T>
class Selectable {
 public:
  using Read = std::function<T(SqlEngine&)>;
  Selectable(Database* db, QStringList tables, Read read)
      : db_(db), tables_(std::move(tables)), read_(std::move(read)) {}

  QCoro::Task<T> get() const { return db_->run(read_); }

  // The same query with its result turned into another on the worker.
  template <class F>
  auto map(F fn) const -> Selectable<std::decay_t<std::invoke_result_t<const F&, const T&>>> {
    Read read = read_;
    return {db_, tables_, [read, fn](SqlEngine& e) { return fn(read(e)); }};
  }

  std::unique_ptr<QueryWatch> watch(std::function<void(const T&)> onData,
                                    std::function<void(const AppError&)> onError = {}) const {
    using Seen = std::pair<T, quint64>;
    Database* db = db_;
    Read read = read_;
    return std::make_unique<QueryWatch>(db_, tables_, [db, read, onData, onError](QueryWatch* w) {
      auto* fw = new QFutureWatcher<Seen>(w);
      QObject::connect(fw, &QFutureWatcherBase::finished, w, [w, fw, onData, onError] {
        fw->deleteLater();
        if (!w->alive()) return;
        try {
          fw->waitForFinished();  // rethrows what the read threw
          if (fw->future().resultCount() == 0) return;  // dropped at shutdown
          Seen seen = fw->result();
          w->delivered(seen.second);
          onData(seen.first);
        } catch (const AppError& e) {
          w->failed();
          if (onError) onError(e);
        } catch (...) {
          w->failed();  // not ours to report; the next commit reads again
        }
      });
      fw->setFuture(db->post([read](SqlEngine& e) {
        T value = read(e);
        return Seen(std::move(value), e.generation());
      }));
      return fw;
    });
  }

 private:
  Database* db_;
  QStringList tables_;
  Read read_;
};

}  // namespace kalvento
