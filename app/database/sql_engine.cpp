/*
 * Runs SQL over one SQLite connection that is opened, and its schema created or upgraded, when a
 * statement first needs it. Ordinary statements go through cached Qt queries, while upserts use
 * raw SQLite statements on the same connection, so both share its transactions. Writes collect the
 * names of changed tables; the outermost commit, or a write outside a transaction, turns them into
 * one notice with a new generation number. Nested transactions are only counted, so a failed inner
 * one dooms the whole. Once open, statements must come from the thread that opened the connection.
 */
#include "database/sql_engine.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QThread>
#include <QSqlDriver>
#include <sqlite3.h>
#include <algorithm>
#include <atomic>
#include <charconv>
#include <nlohmann/json.hpp>
#include <string>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/app_path.h"
#include "common/file_ext.h"
#include "common/indexing.h"
#include "database/rules_dao.h"
#include "database/stored_forms.h"

namespace kalvento {

namespace {

// New files use all of these texts, and the upgrade reuses some of them. IF NOT EXISTS leaves a
// table that is already there untouched, so editing a text does not alter existing files.
const char* const kCreateProfiles =
    R"(CREATE TABLE IF NOT EXISTS "profiles" ("id" INTEGER NOT NULL, "label" TEXT NOT NULL, )"
    R"("current_group_name" TEXT NULL, "url" TEXT NOT NULL, "last_update_date" INTEGER NULL, )"
    R"("overwrite_type" TEXT NOT NULL, "script_id" INTEGER NULL, "auto_update_duration_millis" INTEGER NOT NULL, )"
    R"("subscription_info" TEXT NULL, "auto_update" INTEGER NOT NULL CHECK ("auto_update" IN (0, 1)), )"
    R"("selected_map" TEXT NOT NULL, "unfold_set" TEXT NOT NULL, "order" INTEGER NULL, PRIMARY KEY ("id")))";
const char* const kCreateScripts =
    R"(CREATE TABLE IF NOT EXISTS "scripts" ("id" INTEGER NOT NULL, "label" TEXT NOT NULL, )"
    R"("last_update_time" INTEGER NOT NULL, PRIMARY KEY ("id")))";
const char* const kCreateRules =
    R"(CREATE TABLE IF NOT EXISTS "rules" ("id" INTEGER NOT NULL, "rule_action" TEXT NOT NULL, )"
    R"("content" TEXT NULL, "rule_target" TEXT NULL, "rule_provider" TEXT NULL, "sub_rule" TEXT NULL, )"
    R"("no_resolve" INTEGER NOT NULL DEFAULT 0 CHECK ("no_resolve" IN (0, 1)), )"
    R"("src" INTEGER NOT NULL DEFAULT 0 CHECK ("src" IN (0, 1)), PRIMARY KEY ("id")))";
const char* const kCreateLinks =
    R"(CREATE TABLE IF NOT EXISTS "profile_rule_mapping" ("id" TEXT NOT NULL, )"
    R"("profile_id" INTEGER NULL REFERENCES profiles (id) ON DELETE CASCADE, )"
    R"("rule_id" INTEGER NOT NULL REFERENCES rules (id) ON DELETE CASCADE, )"
    R"("scene" TEXT NULL, "order" TEXT NULL, PRIMARY KEY ("id")))";
const char* const kCreateProxyGroups =
    R"(CREATE TABLE IF NOT EXISTS "proxy_groups" ("id" INTEGER NOT NULL, )"
    R"("profile_id" INTEGER NULL REFERENCES profiles (id) ON DELETE CASCADE, "name" TEXT NOT NULL, )"
    R"("type" TEXT NOT NULL, "proxies" TEXT NULL, "use" TEXT NULL, "url" TEXT NULL, "interval" INTEGER NULL, )"
    R"("timeout" INTEGER NULL, "max_failed_times" INTEGER NULL, "lazy" INTEGER NULL CHECK ("lazy" IN (0, 1)), )"
    R"("disable_u_d_p" INTEGER NULL CHECK ("disable_u_d_p" IN (0, 1)), "filter" TEXT NULL, )"
    R"("exclude_filter" TEXT NULL, "exclude_type" TEXT NULL, "expected_status" TEXT NULL, )"
    R"("include_all" INTEGER NULL CHECK ("include_all" IN (0, 1)), )"
    R"("include_all_proxies" INTEGER NULL CHECK ("include_all_proxies" IN (0, 1)), )"
    R"("include_all_providers" INTEGER NULL CHECK ("include_all_providers" IN (0, 1)), )"
    R"("hidden" INTEGER NULL CHECK ("hidden" IN (0, 1)), "icon" TEXT NULL, "order" TEXT NULL, PRIMARY KEY ("id")))";
const char* const kCreateIconRecords =
    R"(CREATE TABLE IF NOT EXISTS "icon_records" ("url" TEXT NOT NULL, "last_accessed" INTEGER NOT NULL, )"
    R"(PRIMARY KEY ("url")))";
// The index texts have no IF NOT EXISTS: running one on a file that already has that index throws.
const char* const kIdxRuleTarget = "CREATE INDEX idx_rule_target ON rules (rule_target)";
// With the key as last column, the links of one profile and scene can be read in list order
// without a sort.
const char* const kIdxProfileSceneOrder =
    R"(CREATE INDEX idx_profile_scene_order ON profile_rule_mapping (profile_id, scene, "order"))";
const char* const kIdxProfileNameOrder =
    R"(CREATE INDEX idx_profile_name_order ON proxy_groups (profile_id, name, "order"))";
const char* const kIdxLastAccessedUrl = "CREATE INDEX last_accessed_url ON icon_records (last_accessed, url)";

// Quoting is needed because a column such as order is an SQL keyword. A quote inside the name is
// not doubled, so names must be plain identifiers.
QString Quoted(const QString& name) { return QLatin1Char('"') + name + QLatin1Char('"'); }

// Qt registers connections by name for the whole process; a fresh number keeps two engines from
// taking over each other's connection.
std::atomic<int> connection_counter{0};

// The database holds subscription links with their tokens. SQLite gives its
// -wal and -shm files the modes of the main file, so a main file made 0600
// before SQLite first opens it keeps all three private; files of an older
// start are narrowed.
void RestrictFiles(const QString& path) {
  // The steps here run before this engine's connection opens, because on POSIX closing any
  // descriptor of a file drops the process's locks on it.
  FileExt::makePrivateDirectories(QFileInfo(path).absolutePath());
  const QByteArray main = QFile::encodeName(path);
  // The mode given here applies only to a file being created, hence the fchmod for an existing
  // one. Without O_TRUNC stored data stays, and O_NOFOLLOW refuses a symbolic link as the file
  // itself.
  const int fd = ::open(main.constData(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw DatabaseError(QStringLiteral("cannot open ") + path + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno)));
  ::fchmod(fd, 0600);
  ::close(fd);
  // Results are ignored because these files need not exist.
  for (const char* suffix : {"-wal", "-shm", "-journal"}) ::chmod((main + suffix).constData(), 0600);
}

}  // namespace

// Opens nothing, so the engine may be built on one thread and first used on another, which then
// owns the connection.
SqlEngine::SqlEngine(QString path, ChangeSink onChanged)
    : path_(std::move(path)),
      connection_(QStringLiteral("kalvento-db-%1").arg(connection_counter.fetch_add(1))),
      on_changed_(std::move(onChanged)),
      statements_(std::make_unique<QHash<QString, QSqlQuery>>()) {}

SqlEngine::~SqlEngine() = default;

// ---- connection and statements ----

void SqlEngine::close() {
  // Raw statements go first, since SQLite does not fully close a connection that still has
  // unfinalized ones. Finalizing a null statement does nothing.
  for (Upsert& u : upserts_) {
    sqlite3_finalize(u.statement);
    sqlite3_finalize(u.rowid);
  }
  upserts_.clear();
  // Cached queries hold on to the connection, so they must be gone before it is removed from Qt's
  // registry.
  statements_->clear();
  if (QSqlDatabase::contains(connection_)) {
    {
      // The inner scope ends this handle before removeDatabase, which expects no copies in use.
      QSqlDatabase db = QSqlDatabase::database(connection_, false);
      db.close();
    }
    QSqlDatabase::removeDatabase(connection_);
  }
  // From here the engine is as before its first use: a later statement opens the file again.
  // Notices of uncommitted writes are dropped.
  open_ = false;
  depth_ = 0;
  rollback_only_ = false;
  pending_.clear();
}

void SqlEngine::ensureOpen() {
  // The schema statements themselves pass through here by way of prepare; the migrating flag stops
  // them from opening again.
  if (open_ || migrating_) return;
  RestrictFiles(path_);
  {
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection_);
    db.setDatabaseName(path_);
    if (!db.open()) {
      const QString reason = db.lastError().text();
      // Lets go of the handle first, so that the connection can be removed by name.
      db = QSqlDatabase();
      QSqlDatabase::removeDatabase(connection_);
      throw DatabaseError(QStringLiteral("cannot open ") + path_ + QStringLiteral(": ") + reason);
    }
  }
  // Recorded on the thread that made the first call; later statements are compared with it.
  owner_ = QThread::currentThread();
  migrating_ = true;
  try {
    // A file without a schema takes the write-ahead log before its schema:
    // created in the rollback journal and switched after, a first start
    // paid two journalled commits and their flushes.
    if (selectCount(QStringLiteral("SELECT count(*) FROM sqlite_master"), {}) == 0) useWriteAheadLog();
    migrate();
  } catch (...) {
    migrating_ = false;
    close();
    throw;
  }
  migrating_ = false;
  open_ = true;
  // Only once the schema is current: a failed upgrade must leave the file as
  // it was, and switching the journal rewrites its header. With a write-ahead
  // log a commit is one append, synced at checkpoints.
  try {
    useWriteAheadLog();
  } catch (...) {
    close();
    throw;
  }
}

// The file remembers its journal mode, but the synchronous level belongs to the connection, so
// these settings are applied at every opening.
void SqlEngine::useWriteAheadLog() {
  exec(QStringLiteral("PRAGMA journal_mode = WAL"));
  exec(QStringLiteral("PRAGMA synchronous = NORMAL"));
}

void SqlEngine::durableTransaction(const std::function<void()>& fn) {
  // Joined to an outer transaction, this one would not commit at its own end, and SQLite refuses
  // to change the synchronous level inside a transaction.
  if (depth_ > 0) throw DatabaseError(QStringLiteral("a durable transaction cannot join another"));
  // FULL syncs the log at this commit; NORMAL leaves it to the checkpoint.
  exec(QStringLiteral("PRAGMA synchronous = FULL"));
  try {
    transaction(fn);
  } catch (...) {
    // The level outlasts the transaction, so it is put back on failure as well; otherwise later
    // commits would go on syncing each time.
    exec(QStringLiteral("PRAGMA synchronous = NORMAL"));
    throw;
  }
  exec(QStringLiteral("PRAGMA synchronous = NORMAL"));
}

// Returns a reference into the cache, good only until another text is inserted, because a growing
// QHash moves its entries.
QSqlQuery& SqlEngine::prepare(const QString& sql) {
  // A connection belongs to the thread that opened it.
  if (open_ && owner_ != QThread::currentThread()) throw DatabaseError(QStringLiteral("statement off the database worker"));
  ensureOpen();
  auto it = statements_->find(sql);
  if (it == statements_->end()) {
    QSqlQuery q(QSqlDatabase::database(connection_, false));
    // Rows are read once from front to back, which spares Qt from keeping the earlier ones.
    q.setForwardOnly(true);
    if (!q.prepare(sql)) throw DatabaseError(q.lastError().text() + QStringLiteral(" in: ") + sql);
    it = statements_->insert(sql, std::move(q));
  }
  return *it;
}

// Binds the arguments by position and executes. The caller must finish the returned query, as an
// unfinished read keeps its statement active on the connection.
QSqlQuery& SqlEngine::run(const QString& sql, const QVariantList& args) {
  QSqlQuery& q = prepare(sql);
  for (int i = 0; i < args.size(); ++i) q.bindValue(i, args[i]);
  if (!q.exec()) {
    const QString reason = q.lastError().text();
    // The query stays in the cache, so it is reset for the next use before the error leaves.
    q.finish();
    throw DatabaseError(reason + QStringLiteral(" in: ") + sql);
  }
  return q;
}

void SqlEngine::exec(const QString& sql) {
  QSqlQuery& q = run(sql, {});
  q.finish();
}

// Passes rows to onRow while the cached query is still active. The callback must not run
// statements on this engine: a new text can move the query, and the same text would restart it.
void SqlEngine::select(const QString& sql, const QVariantList& args,
                      const std::function<void(const QSqlQuery&)>& onRow) {
  QSqlQuery& q = run(sql, args);
  try {
    while (q.next()) onRow(q);
  } catch (...) {
    q.finish();
    throw;
  }
  q.finish();
}

qint64 SqlEngine::selectCount(const QString& sql, const QVariantList& args) {
  std::optional<qint64> n;
  select(sql, args, [&](const QSqlQuery& q) {
    if (!q.value(0).isNull()) n = q.value(0).toLongLong();
  });
  if (!n) throw DatabaseError(QStringLiteral("count gave no value in: ") + sql);
  return *n;
}

// The table counts as changed even when no row was affected, so watchers may read again for
// nothing. The query is finished before the notice can go out.
int SqlEngine::write(const QString& table, const QString& sql, const QVariantList& args) {
  QSqlQuery& q = run(sql, args);
  const int n = q.numRowsAffected();
  q.finish();
  touch(table);
  return n;
}

namespace {

// A value bound as Qt's SQLite driver binds it (null texts, bytes and times
// as NULL), so that both paths store the same; texts are bound in place, the
// value outliving the step.
int Bind(sqlite3_stmt* s, int at, const QVariant& v) {
  // Parameters are numbered from 1 here, unlike Qt's positions from 0.
  if (v.isNull()) return sqlite3_bind_null(s, at);
  switch (v.typeId()) {
    case QMetaType::Bool:
    case QMetaType::Int:
      return sqlite3_bind_int(s, at, v.toInt());
    case QMetaType::UInt:
    case QMetaType::LongLong:
      return sqlite3_bind_int64(s, at, v.toLongLong());
    case QMetaType::Double:
      return sqlite3_bind_double(s, at, v.toDouble());
    case QMetaType::QByteArray: {
      const QByteArray* b = static_cast<const QByteArray*>(v.constData());
      if (b->isNull()) return sqlite3_bind_null(s, at);
      return sqlite3_bind_blob(s, at, b->constData(), static_cast<int>(b->size()), SQLITE_STATIC);
    }
    case QMetaType::QString: {
      const QString* t = static_cast<const QString*>(v.constData());
      // In Qt 6 a variant holding a null string does not itself report null, so the contained
      // value is checked.
      if (t->isNull()) return sqlite3_bind_null(s, at);
      // The length is in bytes: three UTF-16 units give 6. SQLITE_STATIC makes no copy, so the
      // text must live until the bindings are cleared.
      return sqlite3_bind_text16(s, at, t->utf16(), static_cast<int>(t->size() * sizeof(char16_t)), SQLITE_STATIC);
    }
    case QMetaType::QDateTime: {
      if (v.toDateTime().isNull()) return sqlite3_bind_null(s, at);
      const QString t = v.toDateTime().toString(Qt::ISODateWithMs);
      // The text is a local that ends with this block, so SQLite is told to take its own copy.
      return sqlite3_bind_text16(s, at, t.utf16(), static_cast<int>(t.size() * sizeof(char16_t)), SQLITE_TRANSIENT);
    }
    default: {
      const QString t = v.toString();
      return sqlite3_bind_text16(s, at, t.utf16(), static_cast<int>(t.size() * sizeof(char16_t)), SQLITE_TRANSIENT);
    }
  }
}

// A cached statement made ready for its next use however its step ends.
struct ResetAfter {
  sqlite3_stmt* s;
  ~ResetAfter() {
    // The return value only repeats the error of the last step, which the caller has already seen.
    // Clearing the bindings drops pointers to the caller's values.
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
  }
};

}  // namespace

// Inserts a row or, where the key exists, updates just the columns given; the others keep their
// stored values, or take their defaults on an insert. Returns the row's rowid.
qint64 SqlEngine::upsert(const QString& table, const QString& key, const Values& values) {
  // A connection belongs to the thread that opened it.
  if (open_ && owner_ != QThread::currentThread()) throw DatabaseError(QStringLiteral("statement off the database worker"));
  ensureOpen();
  // The statement text depends only on the table and the present columns.
  QString shape;
  // Columns id and content of rules give the cache key rules,id,content. The same columns in
  // another order make a separate statement.
  shape.reserve(256);
  shape += table;
  for (const auto& value : values) {
    shape += QLatin1Char(',');
    shape += QLatin1String(value.first);
  }
  auto it = upserts_.find(shape);
  if (it == upserts_.end()) {
    QStringList columns, marks, updates;
    for (const auto& value : values) {
      const QString column = QLatin1String(value.first);
      columns.append(Quoted(column));
      marks.append(QStringLiteral("?"));
      updates.append(Quoted(column) + QStringLiteral(" = excluded.") + Quoted(column));
    }
    Upsert u;
    u.sql = QStringLiteral("INSERT INTO ") + Quoted(table) + QStringLiteral(" (") + columns.join(", ") +
            QStringLiteral(") VALUES (") + marks.join(", ") + QStringLiteral(") ON CONFLICT (") + Quoted(key) +
            QStringLiteral(") DO UPDATE SET ") + updates.join(", ");
    // Remembers where the key sits among the values, so that the rowid lookup can bind it later.
    // The position holds for every call with the same shape.
    for (std::size_t i = 0; i < values.size(); ++i)
      if (key == QLatin1String(values[i].first)) u.key_at = static_cast<int>(i);
    // Reaches the SQLite connection beneath Qt's driver, so these writes take part in a
    // transaction begun through exec.
    const QVariant handle = QSqlDatabase::database(connection_, false).driver()->handle();
    sqlite3* db = handle.isValid() && qstrcmp(handle.typeName(), "sqlite3*") == 0 ? *static_cast<sqlite3* const*>(handle.constData()) : nullptr;
    if (!db) throw DatabaseError(QStringLiteral("no SQLite connection for: ") + u.sql);
    const auto prepareRaw = [&](const QString& sql, sqlite3_stmt** out) {
      const QByteArray text = sql.toUtf8();
      if (sqlite3_prepare_v2(db, text.constData(), static_cast<int>(text.size()), out, nullptr) == SQLITE_OK) return;
      // The message is copied before finalizing, which can replace it. Neither statement is in the
      // cache yet, so close() would not find them.
      const QString reason = QString::fromUtf8(sqlite3_errmsg(db));
      sqlite3_finalize(u.statement);
      sqlite3_finalize(u.rowid);
      throw DatabaseError(reason + QStringLiteral(" in: ") + sql);
    };
    prepareRaw(u.sql, &u.statement);
    // For an integer primary key the rowid is the key itself; a table with a text key, such as the
    // links, has a separate one that must be looked up.
    prepareRaw(QStringLiteral("SELECT rowid FROM ") + Quoted(table) + QStringLiteral(" WHERE ") + Quoted(key) +
                QStringLiteral(" = ?"),
            &u.rowid);
    it = upserts_.insert(shape, std::move(u));
  }
  sqlite3_stmt* s = it->statement;
  sqlite3* db = sqlite3_db_handle(s);
  // The message is built before the exception unwinds and ResetAfter touches the statement.
  const auto fail = [&] {
    throw DatabaseError(QString::fromUtf8(sqlite3_errmsg(db)) + QStringLiteral(" in: ") + it->sql);
  };
  // SQLite changes this number on inserts, not on updates. If the last insert gave 7 and row 3 is
  // now updated, it stays 7, and the lookup below finds 3.
  const sqlite3_int64 before = sqlite3_last_insert_rowid(db);
  {
    const ResetAfter reset{s};
    for (std::size_t i = 0; i < values.size(); ++i)
      if (Bind(s, static_cast<int>(i) + 1, values[i].second) != SQLITE_OK) fail();
    if (sqlite3_step(s) != SQLITE_DONE) fail();
  }
  touch(table);
  qint64 rowid = sqlite3_last_insert_rowid(db);
  // Unchanged: an update (or an insert that took the same number), which the
  // key tells apart.
  if (rowid == before && it->key_at >= 0) {
    sqlite3_stmt* q = it->rowid;
    const ResetAfter reset{q};
    if (Bind(q, 1, values[static_cast<std::size_t>(it->key_at)].second) != SQLITE_OK) fail();
    const int rc = sqlite3_step(q);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) fail();
    // No row matches when the key was bound as null, since a comparison with null is not true; the
    // result is then 0.
    rowid = rc == SQLITE_ROW ? sqlite3_column_int64(q, 0) : 0;
  }
  return rowid;
}

// One transaction around the single deletes gives at most one notice, and the unchanged text
// reuses one cached statement. An empty list deletes nothing and marks no table.
int SqlEngine::deleteIn(const QString& table, const QString& column, const QVariantList& values) {
  return transaction([&] {
    int n = 0;
    for (const QVariant& v : values) {
      n += write(table, QStringLiteral("DELETE FROM ") + Quoted(table) + QStringLiteral(" WHERE ") + Quoted(column) +
                            QStringLiteral(" = ?"),
                 {v});
    }
    return n;
  });
}

// A null value here matches no row, because SQL's equality with null is not true; isNull is the
// condition for that.
RowFilter& RowFilter::equals(const char* column, QVariant value) {
  conditions_.push_back({column, Op::equals, std::move(value)});
  return *this;
}

RowFilter& RowFilter::isNull(const char* column) {
  conditions_.push_back({column, Op::isNull, {}});
  return *this;
}

namespace {
// A list as one JSON array text, for json_each: 64-bit integers stay exact
// (a JSON number of Qt's would pass through a double). The text is the one
// nlohmann's dump gives, written straight: a restore's lists hold thousands
// of numbers and plain keys.
QVariant JsonList(const QVariantList& values) {
  std::string out = "[";
  // The longest signed 64-bit number takes 20 characters; one more for the comma and two for the
  // brackets make further growth unnecessary for numbers.
  out.reserve(static_cast<std::size_t>(values.size()) * 21 + 2);
  char digits[24];
  for (const QVariant& v : values) {
    // Only the opening bracket is present before the first value, so a longer text means a comma
    // is due. The values 1, a0 and null give [1,"a0",null].
    if (out.size() > 1) out += ',';
    switch (v.typeId()) {
      case QMetaType::Int:
      case QMetaType::LongLong:
      case QMetaType::UInt:
      case QMetaType::ULongLong:
        out.append(digits, std::to_chars(digits, digits + sizeof digits, v.toLongLong()).ptr);
        break;
      default:
        if (v.isNull()) {
          out += "null";
          break;
        }
        const QString text = v.toString();
        // Printable ASCII without a quote or backslash reads the same in JSON and can be copied;
        // other texts go through the library for escaping.
        const bool plain = std::all_of(text.begin(), text.end(), [](QChar c) {
          return c.unicode() >= 0x20 && c.unicode() < 0x7f && c != u'"' && c != u'\\';
        });
        if (plain) {
          out += '"';
          out += text.toStdString();
          out += '"';
        } else {
          out += nlohmann::json(text.toStdString()).dump();
        }
    }
  }
  out += ']';
  return QString::fromStdString(out);
}
}  // namespace

// An empty list deletes every row. A null in the list has the opposite effect: NOT IN is then true
// for no row, and nothing is deleted.
int SqlEngine::deleteNotIn(const QString& table, const QString& column, const QVariantList& keep) {
  // The kept values as one bound array: any number of them, and no temporary
  // table (a file of its own, made and deleted on every call).
  return write(table, QStringLiteral("DELETE FROM ") + Quoted(table) + QStringLiteral(" WHERE ") + Quoted(column) +
                          QStringLiteral(" NOT IN (SELECT value FROM json_each(?))"),
               {JsonList(keep)});
}

// An empty list matches no row.
RowFilter& RowFilter::in(const char* column, QVariantList values) {
  conditions_.push_back({column, Op::in, JsonList(values)});
  return *this;
}

// An empty list excludes nothing, so the condition holds for every row.
RowFilter& RowFilter::notIn(const char* column, QVariantList values) {
  conditions_.push_back({column, Op::notIn, JsonList(values)});
  return *this;
}

// Appends the arguments in the order of their question marks. Profile_id equal to 5 with a null
// scene gives "profile_id" = ? AND "scene" IS NULL, and the one argument 5.
QString RowFilter::where(QVariantList& args) const {
  QStringList parts;
  for (const Condition& c : conditions_) {
    const QString column = Quoted(QLatin1String(c.column));
    switch (c.op) {
      case Op::equals:
        parts.append(column + QStringLiteral(" = ?"));
        args.append(c.value);
        break;
      case Op::isNull:
        parts.append(column + QStringLiteral(" IS NULL"));
        break;
      case Op::in:
        parts.append(column + QStringLiteral(" IN (SELECT value FROM json_each(?))"));
        args.append(c.value);
        break;
      case Op::notIn:
        parts.append(column + QStringLiteral(" NOT IN (SELECT value FROM json_each(?))"));
        args.append(c.value);
        break;
    }
  }
  return parts.isEmpty() ? QString() : QStringLiteral(" WHERE ") + parts.join(QStringLiteral(" AND "));
}

// A filter without conditions yields no WHERE clause, so it empties the table.
int SqlEngine::remove(const QString& table, const RowFilter& filter) {
  QVariantList args;
  const QString where = filter.where(args);
  return write(table, QStringLiteral("DELETE FROM ") + Quoted(table) + where, args);
}

qint64 SqlEngine::count(const QString& table) {
  return selectCount(QStringLiteral("SELECT COUNT(*) FROM ") + Quoted(table), {});
}

int SqlEngine::userVersion() {
  // Opening first means that the caller sees the version after any creation or upgrade.
  ensureOpen();
  return static_cast<int>(selectCount(QStringLiteral("PRAGMA user_version"), {}));
}

// ---- transactions and change notices ----

void SqlEngine::begin() {
  // Only the outermost call issues SQL. IMMEDIATE takes the write lock at the start, so a
  // transaction that reads first cannot fail later when it turns to writing.
  if (depth_++ == 0) {
    try {
      exec(QStringLiteral("BEGIN IMMEDIATE"));
    } catch (...) {
      // No transaction exists after a failed BEGIN, so a depth left at 1 would make the next one
      // look nested.
      depth_ = 0;
      throw;
    }
  }
}

void SqlEngine::commit() {
  // An inner failure dooms the transaction even if the outer code caught the error and went on: it
  // is undone here and the caller is told.
  if (depth_ == 1 && rollback_only_) {
    rollback();
    throw DatabaseError(QStringLiteral("a nested step failed; the transaction was rolled back"));
  }
  if (depth_ == 1) {
    // If COMMIT throws, the depth is still 1, so a following rollback acts on the real
    // transaction. Notices wait until the data is committed and the depth is 0.
    exec(QStringLiteral("COMMIT"));
    depth_ = 0;
    flushChanges();
    return;
  }
  --depth_;
}

void SqlEngine::rollback() {
  if (depth_ == 1) {
    // The state is cleared before the SQL runs, so the engine can start a new transaction whatever
    // ROLLBACK does. The pending notices go too, as their writes are undone.
    depth_ = 0;
    rollback_only_ = false;
    pending_.clear();
    try {
      exec(QStringLiteral("ROLLBACK"));
    } catch (const AppError&) {
      // SQLite may have rolled back already (a failed COMMIT); nothing is left.
    }
    return;
  }
  if (depth_ > 0) {
    // A step inside a larger transaction failed: the whole one must go.
    --depth_;
    // There are no savepoints to undo the inner part alone. Failing at depth 2 returns to depth 1
    // with this flag set, and the outer commit then rolls back.
    rollback_only_ = true;
  }
}

void SqlEngine::touch(const QString& table) {
  // Schema work gives no notices.
  if (migrating_) return;
  // Being a set, it names a table once however many writes a transaction makes to it.
  pending_.insert(table);
  if (depth_ == 0) flushChanges();
}

// The generation rises once for each notice, not for each write. Watches compare it with the
// number their last read carried to skip needless reads.
void SqlEngine::flushChanges() {
  if (pending_.isEmpty()) return;
  QStringList tables(pending_.begin(), pending_.end());
  // Emptied before the callback, so a write made from there starts a set of its own.
  pending_.clear();
  ++generation_;
  if (on_changed_) on_changed_(tables, generation_);
}

// ---- creation and upgrade ----

void SqlEngine::step(const QString& name) {
  // Called ahead of each named upgrade step; a hook that throws there aborts the upgrade, and the
  // transaction rolls back.
  if (upgrade_hook_) upgrade_hook_(name);
}

void SqlEngine::migrate() {
  // SQLite reports 0 for a file whose version was not set, which leads to creation. A version
  // equal to or above kSchemaVersion is left alone.
  const int version = static_cast<int>(selectCount(QStringLiteral("PRAGMA user_version"), {}));
  if (version == 0) {
    create();
  } else if (version < kSchemaVersion) {
    upgradeFrom1();
  }
}

void SqlEngine::create() {
  transaction([&] {
    for (const char* sql : {kCreateProfiles, kCreateScripts, kCreateRules, kCreateLinks, kCreateProxyGroups,
                            kCreateIconRecords, kIdxRuleTarget, kIdxProfileSceneOrder, kIdxProfileNameOrder,
                            kIdxLastAccessedUrl}) {
      exec(QString::fromLatin1(sql));
    }
    exec(QStringLiteral("PRAGMA user_version = %1").arg(kSchemaVersion));
  });
}

void SqlEngine::upgradeFrom1() {
  // One transaction, version included: a failure anywhere leaves the file as it was.
  transaction([&] {
    step(QStringLiteral("createProxyGroups"));
    exec(QString::fromLatin1(kCreateProxyGroups));
    step(QStringLiteral("createIconRecords"));
    exec(QString::fromLatin1(kCreateIconRecords));
    step(QStringLiteral("resetOrders"));
    // Works on this engine, so the new keys belong to the upgrade's transaction and vanish with it
    // on failure.
    RulesDao::resetOrdersOn(*this);
    step(QStringLiteral("migrateRules"));
    migrateRules();
    step(QStringLiteral("setVersion"));
    exec(QStringLiteral("PRAGMA user_version = %1").arg(kSchemaVersion));
  });
}

// Handles three states of the rules table: absent, so it is created; already split into columns,
// so it is kept; or holding each rule as one text in value, which is parsed into the new columns.
void SqlEngine::migrateRules() {
  QStringList names;
  select(QStringLiteral("PRAGMA table_info(rules)"), {}, [&](const QSqlQuery& q) {
    names.append(q.value(q.record().indexOf(QStringLiteral("name"))).toString());
  });
  // For a missing table table_info returns no rows instead of an error.
  if (names.isEmpty()) {
    exec(QString::fromLatin1(kCreateRules));
    return;
  }
  if (names.contains(QStringLiteral("rule_action"))) return;
  step(QStringLiteral("addRuleColumns"));
  // SQLite refuses to add a NOT NULL column without a default, so rule_action starts as an empty
  // text and is filled in for each row below.
  for (const char* sql : {"ALTER TABLE rules ADD COLUMN rule_action TEXT NOT NULL DEFAULT ''",
                          "ALTER TABLE rules ADD COLUMN content TEXT", "ALTER TABLE rules ADD COLUMN rule_target TEXT",
                          "ALTER TABLE rules ADD COLUMN rule_provider TEXT",
                          "ALTER TABLE rules ADD COLUMN sub_rule TEXT",
                          "ALTER TABLE rules ADD COLUMN no_resolve INTEGER NOT NULL DEFAULT 0",
                          "ALTER TABLE rules ADD COLUMN src INTEGER NOT NULL DEFAULT 0"}) {
    exec(QString::fromLatin1(sql));
  }
  // All rows are read before the first update, because select must not have other statements run
  // from its callback.
  std::vector<std::pair<qint64, QString>> rows;
  select(QStringLiteral("SELECT id, value FROM rules"), {}, [&](const QSqlQuery& q) {
    rows.emplace_back(q.value(0).toLongLong(), q.value(1).toString());
  });
  step(QStringLiteral("rewriteRules"));
  for (const auto& [id, value] : rows) {
    const Rule r = Rule::parse(value, id);
    // An absent part becomes an invalid variant, which is stored as NULL and not as an empty text.
    const auto text = [](const std::optional<QString>& s) { return s ? QVariant(*s) : QVariant(); };
    run(QStringLiteral("UPDATE rules SET rule_action = ?, content = ?, rule_target = ?, rule_provider = ?, "
                       "sub_rule = ?, no_resolve = ?, src = ? WHERE id = ?"),
        {name(r.ruleAction), text(r.content), text(r.ruleTarget), text(r.ruleProvider), text(r.subRule),
         r.noResolve ? 1 : 0, r.src ? 1 : 0, id})
        .finish();
  }
  step(QStringLiteral("dropValue"));
  // Dropped only after every row has been rewritten, since it is the source of the new columns.
  exec(QStringLiteral("ALTER TABLE rules DROP COLUMN value"));
  // The index needs rule_target, which an old table gains only in this method.
  exec(QString::fromLatin1(kIdxRuleTarget));
}

}  // namespace kalvento
