#pragma once

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <functional>
#include <memory>

#include "common/app_error.h"
#include "database/database.h"

namespace kalvento {

// A live watch on a query: it delivers the result once the event loop runs,
// and again after every committed write to a table the query reads. Several
// writes before the loop runs give one delivery. Destroying it stops it.
class QueryWatch : public QObject {
  Q_OBJECT

 public:
  QueryWatch(Database* db, QStringList tables, std::function<void()> deliver);

 private:
  void onTablesChanged(const QStringList& tables);
  void schedule();

  QPointer<Database> db_;
  QStringList tables_;
  std::function<void()> deliver_;
  bool scheduled_ = false;
};

// A query that is read once (get) or watched.
template <class T>
class Selectable {
 public:
  Selectable(Database* db, QStringList tables, std::function<T()> read)
      : db_(db), tables_(std::move(tables)), read_(std::move(read)) {}

  T get() const { return read_(); }

  std::unique_ptr<QueryWatch> watch(std::function<void(const T&)> onData,
                                    std::function<void(const AppError&)> onError = {}) const {
    auto read = read_;
    return std::make_unique<QueryWatch>(db_, tables_, [read, onData, onError] {
      try {
        onData(read());
      } catch (const AppError& e) {
        if (onError) onError(e);
      }
    });
  }

 private:
  Database* db_;
  QStringList tables_;
  std::function<T()> read_;
};

}  // namespace kalvento
