#pragma once

// The store under a CacheFile: one SQLite file of bucket/key/value rows,
// held under a process lock, with writes grouped into batches that a
// committer thread of its own commits and checkpoints. Private to the
// cache file's library.

#include <sqlite3.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "component/profile/cachefile/cachefile.h"
#include "log/log.h"

namespace drovane::cachefile {

// Grouped commits: a batch is committed 10 ms after its first write, or at
// once when it holds 1,000 writes or 4 MiB of record bytes.
inline constexpr std::chrono::milliseconds kBatchDelay{10};
inline constexpr std::size_t kMaxBatchWrites = 1000;
inline constexpr std::size_t kMaxBatchBytes = 4u << 20;
// The committer checkpoints the log into the file (with its fsyncs) once
// the log holds this many pages, then starts the log over from its
// beginning, so that the log file stays within a few MiB however long the
// process writes.
inline constexpr int kCheckpointFrames = 1000;
// What a log file may keep of its size once it has been started over.
inline constexpr int kLogSizeLimit = 4 << 20;

std::string_view AsText(const void* p, int n);
// The error of the last call on db, mapped onto the open sentinels where it
// tells that the file is not a sound store of ours.
Error SqliteError(sqlite3* db, int rc);
Error Exec(sqlite3* db, const char* sql);
// Binds bytes as a BLOB, so that keys compare byte-wise; a zero-length blob
// needs a non-null pointer (a null one binds SQL NULL).
int BindBlob(sqlite3_stmt* s, int idx, std::string_view b);
// Copies the whole log into the file and empties the log file. Needs a
// connection with no transaction open while no other connection reads.
void TruncateLog(sqlite3* db);

class Stmt {
 public:
  Stmt() = default;
  ~Stmt() { sqlite3_finalize(s_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Error Prepare(sqlite3* db, const char* sql) {
    db_ = db;
    const int rc = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s_, nullptr);
    if (rc != SQLITE_OK) return SqliteError(db, rc);
    return {};
  }
  sqlite3_stmt* get() const noexcept { return s_; }
  sqlite3* db() const noexcept { return db_; }
  void Finalize() {
    sqlite3_finalize(s_);
    s_ = nullptr;
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* s_ = nullptr;
};

// Resets a cached statement when a use of it ends, whatever the outcome.
struct Use {
  explicit Use(Stmt& s) : s(s) {}
  ~Use() {
    sqlite3_reset(s.get());
    sqlite3_clear_bindings(s.get());
  }
  Stmt& s;
};

// ---------------------------------------------------------------------------
// The open file: the lock descriptor and the two connections.

struct Handles {
  int fd = -1;               // holds the process lock (flock) for the store's life
  sqlite3* db = nullptr;     // every read and write
  sqlite3* ckpt = nullptr;   // checkpoints only, on the committer thread

  void CloseDB() {
    if (ckpt != nullptr) sqlite3_close_v2(ckpt);
    ckpt = nullptr;
    if (db != nullptr) sqlite3_close_v2(db);
    db = nullptr;
  }
  // The descriptor goes last: closing any descriptor of the file drops the
  // process's record locks on it, which SQLite relies on.
  void CloseAll() {
    CloseDB();
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// The store: one connection behind a mutex, writes grouped into batches.

enum class LogKind { Write, Delete, None };

class Tx;

// What trimming the storage area needs of each entry, built by one walk of
// the area at its first write and kept up to date by the writes after it,
// so that a write does not decode the whole area again. Dropped whenever a
// write fails or a batch is lost, and built anew at the next write.
struct StorageIndex {
  struct Meta {
    TimePoint time;
    std::size_t len = 0;
  };
  std::map<std::string, Meta, std::less<>> by_key;
  // Oldest first; equal times by key (std::string compares unsigned bytes).
  std::set<std::pair<TimePoint, std::string>> by_age;
  std::size_t total = 0;

  void Insert(const std::string& key, Meta m) {
    Erase(key);
    by_key.emplace(key, m);
    by_age.emplace(m.time, key);
    total += m.len;
  }
  void Erase(std::string_view key) {
    auto it = by_key.find(key);
    if (it == by_key.end()) return;
    total -= it->second.len;
    by_age.erase({it->second.time, it->first});
    by_key.erase(it);
  }
};

// One write: run inside the open batch, and again on its own should the
// batch fail, so it must give the same result when repeated.
struct WriteOp {
  std::function<Error(Tx&)> fn;
  std::size_t bytes = 0;
  LogKind log = LogKind::Write;
};

enum StmtId { kGet, kPut, kDel, kDelBucket, kScan, kStmtCount };

inline constexpr std::array<const char*, kStmtCount> kStmtSQL = {
    "SELECT value FROM kv WHERE bucket = ?1 AND key = ?2",
    "INSERT INTO kv (bucket, key, value) VALUES (?1, ?2, ?3)"
    " ON CONFLICT (bucket, key) DO UPDATE SET value = excluded.value",
    "DELETE FROM kv WHERE bucket = ?1 AND key = ?2",
    "DELETE FROM kv WHERE bucket = ?1",
    "SELECT key, value FROM kv WHERE bucket = ?1 ORDER BY key",
};

// Bucket operations on the connection; the caller holds the store's mutex.
class Tx {
 public:
  Tx(std::array<Stmt, kStmtCount>& stmts, std::optional<StorageIndex>& storage) : stmts_(stmts), storage_(storage) {}

  std::optional<StorageIndex>& Storage() noexcept { return storage_; }

  Result<std::optional<std::string>> Get(std::string_view bucket, std::string_view key) {
    Stmt& s = stmts_[kGet];
    Use use(s);
    if (Error e = Bind(s, bucket, key)) return Fail(e);
    const int rc = sqlite3_step(s.get());
    if (rc == SQLITE_DONE) return std::optional<std::string>();
    if (rc != SQLITE_ROW) return Fail(SqliteError(s.db(), rc));
    const void* p = sqlite3_column_blob(s.get(), 0);
    return std::optional<std::string>(std::string(AsText(p, sqlite3_column_bytes(s.get(), 0))));
  }

  Error Put(std::string_view bucket, std::string_view key, std::string_view value) {
    if (key.empty()) return Error::New("key required");
    Stmt& s = stmts_[kPut];
    Use use(s);
    if (Error e = Bind(s, bucket, key)) return e;
    if (int rc = BindBlob(s.get(), 3, value); rc != SQLITE_OK) return SqliteError(s.db(), rc);
    return Done(s);
  }

  Error Delete(std::string_view bucket, std::string_view key) {
    Stmt& s = stmts_[kDel];
    Use use(s);
    if (Error e = Bind(s, bucket, key)) return e;
    return Done(s);
  }

  Error DeleteBucket(std::string_view bucket) {
    Stmt& s = stmts_[kDelBucket];
    Use use(s);
    if (int rc = BindBlob(s.get(), 1, bucket); rc != SQLITE_OK) return SqliteError(s.db(), rc);
    return Done(s);
  }

  // Calls fn(key, value) for every entry in ascending key order; the views
  // are valid during the call only.
  template <typename F>
  Error Scan(std::string_view bucket, F&& fn) {
    Stmt& s = stmts_[kScan];
    Use use(s);
    if (int rc = BindBlob(s.get(), 1, bucket); rc != SQLITE_OK) return SqliteError(s.db(), rc);
    for (;;) {
      const int rc = sqlite3_step(s.get());
      if (rc == SQLITE_DONE) return {};
      if (rc != SQLITE_ROW) return SqliteError(s.db(), rc);
      const void* k = sqlite3_column_blob(s.get(), 0);
      const int kn = sqlite3_column_bytes(s.get(), 0);
      const void* v = sqlite3_column_blob(s.get(), 1);
      const int vn = sqlite3_column_bytes(s.get(), 1);
      fn(AsText(k, kn), AsText(v, vn));
    }
  }

 private:
  static Error Bind(Stmt& s, std::string_view bucket, std::string_view key) {
    if (int rc = BindBlob(s.get(), 1, bucket); rc != SQLITE_OK) return SqliteError(s.db(), rc);
    if (int rc = BindBlob(s.get(), 2, key); rc != SQLITE_OK) return SqliteError(s.db(), rc);
    return {};
  }
  static Error Done(Stmt& s) {
    const int rc = sqlite3_step(s.get());
    if (rc != SQLITE_DONE) return SqliteError(s.db(), rc);
    return {};
  }

  std::array<Stmt, kStmtCount>& stmts_;
  std::optional<StorageIndex>& storage_;
};

struct CacheFile::Impl {
  std::string path;
  Clock now;

  std::mutex mu;
  std::condition_variable cv;
  Handles h;  // h.db is null when the store is not open
  std::array<Stmt, kStmtCount> stmts;
  std::optional<StorageIndex> storage;
  bool in_batch = false;
  std::chrono::steady_clock::time_point batch_start;
  std::vector<WriteOp> pending;
  std::size_t pending_bytes = 0;
  bool stop = false;
  std::atomic<int> wal_frames{0};
  // A thread of the store's own, outside the kernel's thread table on
  // purpose: it runs the 10 ms group commits and the checkpoints, whose
  // fsyncs may take long and would hold up the file and name lookups that
  // io threads await on the small blocking pool. It keeps committing after
  // the process-wide pools have stopped (the store is closed at exit), and
  // Close joins it, so no checkpoint runs while the handles close.
  std::thread committer;

  bool Open() {
    // Statements are prepared against the live connection.
    for (std::size_t i = 0; i < kStmtCount; ++i) {
      if (Error e = stmts[i].Prepare(h.db, kStmtSQL[i])) {
        log::Warnln("[CacheFile] can't open cache file: {}", e);
        for (auto& s : stmts) s.Finalize();
        h.CloseAll();
        return false;
      }
    }
    sqlite3_wal_hook(
        h.db,
        [](void* self, sqlite3*, const char*, int frames) {
          static_cast<Impl*>(self)->wal_frames.store(frames, std::memory_order_relaxed);
          return SQLITE_OK;
        },
        this);
    committer = std::thread([this] { CommitLoop(); });
    return true;
  }

  void LogFailure(LogKind kind, const Error& e) {
    if (kind == LogKind::Write) log::Warnln("[CacheFile] write cache to {} failed: {}", path, e);
    if (kind == LogKind::Delete) log::Warnln("[CacheFile] delete cache from {} failed: {}", path, e);
  }

  // Runs one write in a transaction of its own (a failed batch's writes).
  Error RunAlone(WriteOp& op) {
    if (Error e = Exec(h.db, "BEGIN IMMEDIATE")) return e;
    Tx tx(stmts, storage);
    Error e = op.fn(tx);
    if (!e) e = Exec(h.db, "COMMIT");
    if (e && sqlite3_get_autocommit(h.db) == 0) Exec(h.db, "ROLLBACK");
    if (e) storage.reset();
    return e;
  }

  // The open batch was lost: each of its writes is tried again on its own.
  // Gives the result of the last one.
  Error ReplayLocked() {
    storage.reset();
    Error last;
    for (auto& op : pending) {
      last = RunAlone(op);
      if (last) LogFailure(op.log, last);
    }
    pending.clear();
    pending_bytes = 0;
    return last;
  }

  // Commits the open batch; with mu held. Gives no error when the batch (or
  // else the last of its writes on its own) was stored.
  Error CommitLocked() {
    if (!in_batch) return {};
    in_batch = false;
    if (!Exec(h.db, "COMMIT")) {
      pending.clear();
      pending_bytes = 0;
      return {};
    }
    if (sqlite3_get_autocommit(h.db) == 0) Exec(h.db, "ROLLBACK");
    return ReplayLocked();  // drops the storage index first
  }

  // Applies op to the open batch (opening one when needed) and gives its
  // result; with commit_now the batch is committed before returning.
  Error Write(WriteOp op, bool commit_now = false) {
    std::lock_guard lk(mu);
    if (h.db == nullptr) return {};
    if (!in_batch) {
      if (Error e = Exec(h.db, "BEGIN IMMEDIATE")) {
        LogFailure(op.log, e);
        return e;
      }
      in_batch = true;
      batch_start = std::chrono::steady_clock::now();
      cv.notify_one();
    }
    Error result = Exec(h.db, "SAVEPOINT w");
    if (!result) {
      Tx tx(stmts, storage);
      result = op.fn(tx);
    }
    if (sqlite3_get_autocommit(h.db) != 0) {
      // A severe error ended the whole batch: its earlier writes go again
      // on their own, then this one.
      in_batch = false;
      ReplayLocked();
      result = RunAlone(op);
      if (result) LogFailure(op.log, result);
      return result;
    }
    if (result) {
      storage.reset();
      Exec(h.db, "ROLLBACK TO w");
      Exec(h.db, "RELEASE w");
      LogFailure(op.log, result);
      if (commit_now) CommitLocked();
      return result;
    }
    Exec(h.db, "RELEASE w");
    pending_bytes += op.bytes;
    pending.push_back(std::move(op));
    if (commit_now || pending.size() >= kMaxBatchWrites || pending_bytes >= kMaxBatchBytes) {
      result = CommitLocked();
      if (CheckpointDue()) cv.notify_one();
    }
    return result;
  }

  template <typename F>
  auto Read(F&& fn) -> decltype(fn(std::declval<Tx&>())) {
    std::lock_guard lk(mu);
    if (h.db == nullptr) return decltype(fn(std::declval<Tx&>())){};
    Tx tx(stmts, storage);
    return fn(tx);
  }

  bool CheckpointDue() const { return wal_frames.load(std::memory_order_relaxed) >= kCheckpointFrames; }

  void CommitLoop() {
    std::unique_lock lk(mu);
    while (!stop) {
      if (CheckpointDue()) {
        wal_frames.store(0, std::memory_order_relaxed);
        // The bulk of a checkpoint, its copying and fsyncs, happens here on
        // the second connection while readers and writers go on.
        sqlite3* ckpt = h.ckpt;
        lk.unlock();
        const int rc = sqlite3_wal_checkpoint_v2(ckpt, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        if (rc != SQLITE_OK && rc != SQLITE_BUSY) log::Debugln("[CacheFile] checkpoint of {} failed: {}", path, sqlite3_errstr(rc));
        lk.lock();
        // The log only starts over when no transaction reads from it, and
        // the open batch always does: between two batches, the few pages
        // committed since are copied and the log emptied.
        if (!stop) {
          CommitLocked();
          TruncateLog(h.db);
          wal_frames.store(0, std::memory_order_relaxed);
        }
        continue;
      }
      if (!in_batch) {
        cv.wait(lk);
        continue;
      }
      const auto due = batch_start + kBatchDelay;
      if (std::chrono::steady_clock::now() < due) {
        cv.wait_until(lk, due);
        continue;
      }
      CommitLocked();
    }
  }

  void Close() {
    {
      std::lock_guard lk(mu);
      if (h.db == nullptr || stop) return;
      stop = true;
    }
    cv.notify_all();
    if (committer.joinable()) committer.join();
    std::lock_guard lk(mu);
    CommitLocked();
    TruncateLog(h.db);
    for (auto& s : stmts) s.Finalize();
    h.CloseAll();
  }
};

}  // namespace drovane::cachefile
