#include "component/profile/cachefile/cachefile.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "component/profile/cachefile/record.h"
#include "component/profile/profile.h"
#include "constant/path/path.h"
#include "log/log.h"

namespace drovane::cachefile {

const Error kErrInvalid = Error::Sentinel("invalid database");
const Error kErrVersionMismatch = Error::Sentinel("version mismatch");
const Error kErrChecksum = Error::Sentinel("checksum error");
const Error kErrTimeout = Error::Sentinel("timeout");

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kBucketSelected = "selected";
constexpr std::string_view kBucketFakeip = "fakeip";
constexpr std::string_view kBucketFakeip6 = "fakeip6";
constexpr std::string_view kBucketETag = "etag";
constexpr std::string_view kBucketSubscriptionInfo = "subscriptioninfo";
constexpr std::string_view kBucketStorage = "storage";

// Marks the file as ours ("DrvC") and gives the layout's version; a file of
// ours with another version is re-created, not migrated.
constexpr int kApplicationID = 0x44727643;
constexpr int kSchemaVersion = 1;

constexpr auto kLockTimeout = 1s;
constexpr auto kLockPoll = 50ms;

// Grouped commits: a batch is committed 10 ms after its first write, or at
// once when it holds 1,000 writes or 4 MiB of record bytes.
constexpr auto kBatchDelay = 10ms;
constexpr std::size_t kMaxBatchWrites = 1000;
constexpr std::size_t kMaxBatchBytes = 4u << 20;
// The committer checkpoints the log into the file (with its fsyncs) once
// the log holds this many pages, then starts the log over from its
// beginning, so that the log file stays within a few MiB however long the
// process writes.
constexpr int kCheckpointFrames = 1000;
// What a log file may keep of its size once it has been started over.
constexpr int kLogSizeLimit = 4 << 20;

constexpr const char* kSchema =
    "CREATE TABLE kv (bucket BLOB NOT NULL, key BLOB NOT NULL, value BLOB NOT NULL,"
    " PRIMARY KEY (bucket, key)) WITHOUT ROWID";

std::string_view AsText(const void* p, int n) {
  return n > 0 ? std::string_view(static_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string_view{};
}

std::string SysText(int err) { return std::strerror(err); }

// The error of the last call on db, mapped onto the open sentinels where it
// tells that the file is not a sound store of ours.
Error SqliteError(sqlite3* db, int rc) {
  const int primary = rc & 0xff;
  if (primary == SQLITE_NOTADB) return kErrInvalid;
  if (primary == SQLITE_CORRUPT) return kErrChecksum;
  const char* msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return Error::New(msg != nullptr ? msg : sqlite3_errstr(rc));
}

Error Exec(sqlite3* db, const char* sql) {
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return SqliteError(db, rc);
  return {};
}

// Binds bytes as a BLOB, so that keys compare byte-wise; a zero-length blob
// needs a non-null pointer (a null one binds SQL NULL).
int BindBlob(sqlite3_stmt* s, int idx, std::string_view b) {
  static const char kEmpty = 0;
  return sqlite3_bind_blob(s, idx, b.empty() ? &kEmpty : b.data(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
}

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

// One-off query giving the first column of the first row as an integer.
Result<std::int64_t> QueryInt(sqlite3* db, const char* sql) {
  Stmt s;
  if (Error e = s.Prepare(db, sql)) return Fail(e);
  const int rc = sqlite3_step(s.get());
  if (rc == SQLITE_ROW) return sqlite3_column_int64(s.get(), 0);
  if (rc == SQLITE_DONE) return 0;
  return Fail(SqliteError(db, rc));
}

Result<std::string> QueryText(sqlite3* db, const char* sql) {
  Stmt s;
  if (Error e = s.Prepare(db, sql)) return Fail(e);
  const int rc = sqlite3_step(s.get());
  if (rc == SQLITE_ROW) {
    const auto* p = sqlite3_column_text(s.get(), 0);
    return std::string(AsText(p, sqlite3_column_bytes(s.get(), 0)));
  }
  if (rc == SQLITE_DONE) return std::string();
  return Fail(SqliteError(db, rc));
}

bool Recreatable(const Error& e) { return e.is(kErrInvalid) || e.is(kErrVersionMismatch) || e.is(kErrChecksum); }

std::string AddrKey(const netip::Addr& ip) {
  if (ip.Is4()) {
    const auto b = ip.As4();
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
  }
  if (ip.Is6()) {
    const auto b = ip.As16();
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
  }
  return {};
}

TimePoint SystemNow() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

}  // namespace

// ---------------------------------------------------------------------------
// The open file: the lock descriptor and the two connections.

namespace {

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

void RemoveSideFiles(const std::string& path) {
  for (const char* suffix : {"-wal", "-shm", "-journal"}) ::unlink((path + suffix).c_str());
}

// Opens (creating) the file with mode 0600 whatever the umask, and takes the
// process lock within kLockTimeout.
Error OpenLocked(const std::string& path, Handles& h) {
  bool created = true;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EEXIST) {
    created = false;
    fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  }
  if (fd < 0) {
    const int err = errno;
    return Error::FromErrno(err, fmt::format("open {}: {}", path, SysText(err)));
  }
  h.fd = fd;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    return Error::FromErrno(err, fmt::format("stat {}: {}", path, SysText(err)));
  }
  if (!S_ISREG(st.st_mode)) return Error::New(fmt::format("open {}: not a regular file", path));
  // The file holds browsing history: no one else may read it. A file we
  // did not just create is only tightened, never loosened.
  if ((created && (st.st_mode & 0777) != 0600) || (!created && (st.st_mode & 0077) != 0 && st.st_uid == ::geteuid())) {
    if (::fchmod(fd, 0600) != 0) {
      const int err = errno;
      return Error::FromErrno(err, fmt::format("chmod {}: {}", path, SysText(err)));
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + kLockTimeout;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) return Error::FromErrno(err, fmt::format("flock {}: {}", path, SysText(err)));
    if (std::chrono::steady_clock::now() >= deadline) return kErrTimeout;
    std::this_thread::sleep_for(kLockPoll);
  }
  return {};
}

// Copies the whole log into the file and empties the log file. Needs a
// connection with no transaction open while no other connection reads.
void TruncateLog(sqlite3* db) {
  const int rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  if (rc != SQLITE_OK) log::Debugln("[CacheFile] checkpoint of {} failed: {}", sqlite3_db_filename(db, "main"), sqlite3_errstr(rc));
}

// Checks that the locked file is a sound store of ours (or empty, and then
// makes it one) and opens the connections.
Error OpenStore(const std::string& path, Handles& h) {
  struct stat st {};
  if (::fstat(h.fd, &st) != 0) {
    const int err = errno;
    return Error::FromErrno(err, fmt::format("stat {}: {}", path, SysText(err)));
  }
  if (st.st_size == 0) {
    // A log or lock file left beside an empty file belongs to some earlier
    // database and must not be replayed into the new one.
    RemoveSideFiles(path);
  } else {
    static constexpr char kMagic[] = "SQLite format 3";  // with its NUL: 16 bytes
    std::array<char, 100> header{};
    const ssize_t n = ::pread(h.fd, header.data(), header.size(), 0);
    if (n < 0) {
      const int err = errno;
      return Error::FromErrno(err, fmt::format("read {}: {}", path, SysText(err)));
    }
    if (n < static_cast<ssize_t>(header.size()) || std::memcmp(header.data(), kMagic, sizeof kMagic) != 0)
      return kErrInvalid;
  }

  int rc = sqlite3_open_v2(path.c_str(), &h.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) return SqliteError(h.db, rc);
  sqlite3_extended_result_codes(h.db, 1);
  sqlite3_busy_timeout(h.db, 200);

  // Only reads until the file is known to be ours: a foreign database is
  // left as it was until it is deleted.
  auto app = QueryInt(h.db, "PRAGMA application_id");
  if (!app) return app.error();
  auto version = QueryInt(h.db, "PRAGMA user_version");
  if (!version) return version.error();
  auto objects = QueryInt(h.db, "SELECT count(*) FROM sqlite_schema");
  if (!objects) return objects.error();

  if (*app == 0 && *objects == 0) {
    const std::string init = fmt::format("BEGIN IMMEDIATE; {}; PRAGMA application_id = {}; PRAGMA user_version = {}; COMMIT",
                                          kSchema, kApplicationID, kSchemaVersion);
    if (Error e = Exec(h.db, init.c_str())) {
      Exec(h.db, "ROLLBACK");
      return e;
    }
  } else if (*app != kApplicationID) {
    return kErrInvalid;
  } else if (*version != kSchemaVersion) {
    return kErrVersionMismatch;
  } else {
    auto tables = QueryInt(h.db, "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name = 'kv'");
    if (!tables) return tables.error();
    if (*tables != 1) return kErrInvalid;
  }
  auto check = QueryText(h.db, "PRAGMA quick_check");
  if (!check) return check.error();
  if (*check != "ok") return kErrChecksum;

  if (Error e = Exec(h.db, "PRAGMA journal_mode = WAL")) return e;
  if (Error e = Exec(h.db, "PRAGMA synchronous = NORMAL")) return e;
  if (Error e = Exec(h.db, fmt::format("PRAGMA journal_size_limit = {}", kLogSizeLimit).c_str())) return e;
  sqlite3_wal_autocheckpoint(h.db, 0);
  // A log left by a process that ended without closing the store is
  // replayed into the file and emptied now, not carried on.
  TruncateLog(h.db);

  rc = sqlite3_open_v2(path.c_str(), &h.ckpt, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) return SqliteError(h.ckpt, rc);
  sqlite3_wal_autocheckpoint(h.ckpt, 0);
  return {};
}

Error TryOpen(const std::string& path, Handles& h) {
  if (Error e = OpenLocked(path, h)) return e;
  return OpenStore(path, h);
}

}  // namespace

// ---------------------------------------------------------------------------
// The store: one connection behind a mutex, writes grouped into batches.

namespace {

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

constexpr std::array<const char*, kStmtCount> kStmtSQL = {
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

}  // namespace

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

// ---------------------------------------------------------------------------

CacheFile::CacheFile(std::string path, Clock now) : path_(std::move(path)), impl_(std::make_unique<Impl>()) {
  impl_->path = path_;
  impl_->now = now ? std::move(now) : Clock(SystemNow);
}

CacheFile::~CacheFile() { Close(); }

std::shared_ptr<CacheFile> CacheFile::Open(std::string path, Clock now) {
  std::shared_ptr<CacheFile> c(new CacheFile(std::move(path), std::move(now)));
  Impl& impl = *c->impl_;
  const std::string& p = c->path_;

  Handles h;
  Error err = TryOpen(p, h);
  if (err && Recreatable(err)) {
    // Still under the lock, so no other process of ours is using it.
    h.CloseDB();
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) {
      const int e = errno;
      err = Error::FromErrno(e, fmt::format("remove {}: {}", p, SysText(e)));
      log::Warnln("[CacheFile] remove invalid cache file error: {}", err);
      h.CloseAll();
    } else {
      RemoveSideFiles(p);
      h.CloseAll();
      log::Infoln("[CacheFile] remove invalid cache file and create new one");
      err = TryOpen(p, h);
    }
  }
  if (err) {
    h.CloseAll();
    log::Warnln("[CacheFile] can't open cache file: {}", err);
    return c;
  }
  std::lock_guard lk(impl.mu);
  impl.h = h;
  if (!impl.Open()) impl.h = Handles{};
  return c;
}

bool CacheFile::IsOpen() const {
  std::lock_guard lk(impl_->mu);
  return impl_->h.db != nullptr;
}

void CacheFile::Close() {
  if (impl_) impl_->Close();
}

void CacheFile::SetSelected(std::string_view group, std::string_view selected) {
  if (!profile::StoreSelected.load()) return;
  impl_->Write({[g = std::string(group), s = std::string(selected)](Tx& tx) { return tx.Put(kBucketSelected, g, s); },
                group.size() + selected.size()});
}

std::optional<std::map<std::string, std::string>> CacheFile::SelectedMap() {
  if (!profile::StoreSelected.load()) return std::nullopt;
  return impl_->Read([](Tx& tx) -> std::optional<std::map<std::string, std::string>> {
    std::map<std::string, std::string> out;
    tx.Scan(kBucketSelected, [&](std::string_view k, std::string_view v) { out.emplace(k, v); });
    return out;
  });
}

void CacheFile::SetETagWithHash(std::string_view url, const EtagWithHash& record) {
  std::string value = EncodeEtagWithHash(record);
  const std::size_t bytes = url.size() + value.size();
  impl_->Write({[u = std::string(url), v = std::move(value)](Tx& tx) { return tx.Put(kBucketETag, u, v); }, bytes});
}

EtagWithHash CacheFile::GetETagWithHash(std::string_view url) {
  auto raw = impl_->Read([&](Tx& tx) -> std::optional<std::string> {
    auto v = tx.Get(kBucketETag, url);
    return v ? std::move(*v) : std::nullopt;
  });
  EtagWithHash record;
  if (raw) DecodeEtagWithHash(*raw, record);  // as much as decodes
  return record;
}

void CacheFile::SetSubscriptionInfo(std::string_view name, std::string_view userinfo) {
  impl_->Write({[n = std::string(name), u = std::string(userinfo)](Tx& tx) { return tx.Put(kBucketSubscriptionInfo, n, u); },
                name.size() + userinfo.size()});
}

std::string CacheFile::GetSubscriptionInfo(std::string_view name) {
  return impl_->Read([&](Tx& tx) -> std::string {
    auto v = tx.Get(kBucketSubscriptionInfo, name);
    return v && *v ? std::move(**v) : std::string();
  });
}


void CacheFile::SetStorage(std::string_view key, std::string_view data) {
  if (key.size() > kMaxStorageKeyLen) {
    log::Warnln("[CacheFile] skip storage for key {}: key exceeds {} bytes", key, kMaxStorageKeyLen);
    return;
  }
  if (data.size() > kMaxStorageDataLen) {
    log::Warnln("[CacheFile] skip storage for key {}: payload exceeds {} bytes", key, kMaxStorageDataLen);
    return;
  }
  const TimePoint t = impl_->now();
  std::string value = EncodeStorageData(data, t);
  const std::size_t bytes = key.size() + value.size();
  auto op = [k = std::string(key), v = std::move(value), n = data.size(), t](Tx& tx) -> Error {
    // Refused before anything is evicted for it.
    if (k.empty()) return Error::New("key required");
    auto& index = tx.Storage();
    if (!index) {
      StorageIndex built;
      std::vector<std::string> corrupted;
      Error scan = tx.Scan(kBucketStorage, [&](std::string_view ek, std::string_view ev) {
        StorageHead head;
        if (Error e = DecodeStorageHead(ev, head)) {
          log::Warnln("[CacheFile] drop corrupted storage entry {}: {}", ek, e);
          corrupted.emplace_back(ek);
          return;
        }
        built.Insert(std::string(ek), {head.Time, head.DataLen});
      });
      if (scan) return scan;
      for (const auto& ck : corrupted) {
        if (Error e = tx.Delete(kBucketStorage, ck)) return e;
      }
      index = std::move(built);
    }
    // The entry being replaced does not count.
    index->Erase(k);
    while (!index->by_age.empty() &&
           (n + index->total > kMaxStorageDataLen || index->by_key.size() >= kMaxStorageEntries)) {
      const std::string oldest = index->by_age.begin()->second;
      if (Error e = tx.Delete(kBucketStorage, oldest)) return e;
      log::Infoln("[CacheFile] evict storage entry {} to make room for {}", oldest, k);
      index->Erase(oldest);
    }
    if (Error e = tx.Put(kBucketStorage, k, v)) return e;
    index->Insert(k, {t, n});
    return {};
  };
  impl_->Write({std::move(op), bytes});
}

std::optional<std::string> CacheFile::GetStorage(std::string_view key) {
  auto raw = impl_->Read([&](Tx& tx) -> std::optional<std::string> {
    auto v = tx.Get(kBucketStorage, key);
    return v ? std::move(*v) : std::nullopt;
  });
  if (!raw) return std::nullopt;
  StorageData record;
  if (Error e = DecodeStorageData(*raw, record)) {
    log::Warnln("[CacheFile] read cache for key {} failed: {}", key, e);
    // Only the damaged value goes: a write that replaced it meanwhile stays.
    auto op = [k = std::string(key), bad = std::move(*raw)](Tx& tx) -> Error {
      auto cur = tx.Get(kBucketStorage, k);
      if (!cur) return cur.error();
      if (!*cur || **cur != bad) return {};
      if (Error e = tx.Delete(kBucketStorage, k)) return e;
      if (tx.Storage()) tx.Storage()->Erase(k);
      return {};
    };
    impl_->Write({std::move(op), key.size(), LogKind::Delete});
    return std::nullopt;
  }
  return std::move(record.Data);
}

void CacheFile::DeleteStorage(std::string_view key) {
  auto op = [k = std::string(key)](Tx& tx) -> Error {
    if (Error e = tx.Delete(kBucketStorage, k)) return e;
    if (tx.Storage()) tx.Storage()->Erase(k);
    return {};
  };
  impl_->Write({std::move(op), key.size(), LogKind::Delete});
}

cachefile::FakeIpStore CacheFile::FakeIpStore() { return cachefile::FakeIpStore(shared_from_this(), std::string(kBucketFakeip)); }

cachefile::FakeIpStore CacheFile::FakeIpStore6() {
  return cachefile::FakeIpStore(shared_from_this(), std::string(kBucketFakeip6));
}

// ---------------------------------------------------------------------------

FakeIpStore::FakeIpStore(std::shared_ptr<CacheFile> file, std::string bucket)
    : file_(std::move(file)), bucket_(std::move(bucket)), stateBucket_(bucket_ + "-state") {}

namespace {
std::optional<netip::Addr> AddrFromValue(const std::optional<std::string>& raw) {
  if (!raw) return std::nullopt;
  if (raw->size() == 4) {
    std::array<std::uint8_t, 4> b{};
    std::memcpy(b.data(), raw->data(), b.size());
    return netip::Addr::From4(b);
  }
  if (raw->size() == 16) {
    std::array<std::uint8_t, 16> b{};
    std::memcpy(b.data(), raw->data(), b.size());
    return netip::Addr::From16(b);
  }
  return std::nullopt;
}
}  // namespace

std::optional<netip::Addr> FakeIpStore::GetByHost(std::string_view host) const {
  return AddrFromValue(file_->impl_->Read([&](Tx& tx) -> std::optional<std::string> {
    auto v = tx.Get(bucket_, host);
    return v ? std::move(*v) : std::nullopt;
  }));
}

void FakeIpStore::PutByHost(std::string_view host, const netip::Addr& ip) const {
  std::string value = AddrKey(ip);
  const std::size_t bytes = host.size() + value.size();
  file_->impl_->Write(
      {[b = bucket_, h = std::string(host), v = std::move(value)](Tx& tx) { return tx.Put(b, h, v); }, bytes});
}

std::optional<std::string> FakeIpStore::GetByIP(const netip::Addr& ip) const {
  const std::string key = AddrKey(ip);
  if (key.empty()) return std::nullopt;
  return file_->impl_->Read([&](Tx& tx) -> std::optional<std::string> {
    auto v = tx.Get(bucket_, key);
    return v ? std::move(*v) : std::nullopt;
  });
}

void FakeIpStore::PutByIP(const netip::Addr& ip, std::string_view host) const {
  std::string key = AddrKey(ip);
  const std::size_t bytes = key.size() + host.size();
  file_->impl_->Write(
      {[b = bucket_, k = std::move(key), h = std::string(host)](Tx& tx) { return tx.Put(b, k, h); }, bytes});
}

void FakeIpStore::DelByIP(const netip::Addr& ip) const {
  std::string key = AddrKey(ip);
  const std::size_t bytes = key.size();
  auto op = [b = bucket_, k = std::move(key)](Tx& tx) -> Error {
    if (k.empty()) return {};
    auto host = tx.Get(b, k);
    if (!host) return host.error();
    Error e = tx.Delete(b, k);
    if (*host) e = tx.Delete(b, **host);
    return e;
  };
  file_->impl_->Write({std::move(op), bytes});
}

Error FakeIpStore::FlushFakeIP() const {
  auto op = [b = bucket_, s = stateBucket_](Tx& tx) -> Error {
    if (Error e = tx.DeleteBucket(b)) return e;
    return tx.DeleteBucket(s);
  };
  return file_->impl_->Write({std::move(op), 0, LogKind::None}, true);
}

std::optional<netip::Addr> FakeIpStore::GetState(std::string_view key) const {
  return AddrFromValue(file_->impl_->Read([&](Tx& tx) -> std::optional<std::string> {
    auto v = tx.Get(stateBucket_, key);
    return v ? std::move(*v) : std::nullopt;
  }));
}

void FakeIpStore::PutState(std::string_view key, const netip::Addr& ip) const {
  std::string value = AddrKey(ip);
  const std::size_t bytes = key.size() + value.size();
  file_->impl_->Write(
      {[b = stateBucket_, k = std::string(key), v = std::move(value)](Tx& tx) { return tx.Put(b, k, v); }, bytes});
}

void FakeIpStore::DelState(std::string_view key) const {
  file_->impl_->Write({[b = stateBucket_, k = std::string(key)](Tx& tx) { return tx.Delete(b, k); }, key.size()});
}

// ---------------------------------------------------------------------------

namespace {
std::atomic<const std::shared_ptr<CacheFile>*> g_cache{nullptr};
}  // namespace

const std::shared_ptr<CacheFile>& Cache() {
  static const std::shared_ptr<CacheFile>* instance = [] {
    auto* c = new std::shared_ptr<CacheFile>(CacheFile::Open(constant::Path().Cache()));
    g_cache.store(c, std::memory_order_release);
    // What the last batch holds reaches the file when the process exits.
    std::atexit(CloseCache);
    return c;
  }();
  return *instance;
}

void CloseCache() {
  if (const auto* c = g_cache.load(std::memory_order_acquire)) (*c)->Close();
}

}  // namespace drovane::cachefile
