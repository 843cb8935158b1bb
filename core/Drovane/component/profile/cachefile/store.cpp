#include "component/profile/cachefile/store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>


namespace drovane::cachefile {

using namespace std::chrono_literals;

const Error kErrInvalid = Error::Sentinel("invalid database");
const Error kErrVersionMismatch = Error::Sentinel("version mismatch");
const Error kErrChecksum = Error::Sentinel("checksum error");
const Error kErrTimeout = Error::Sentinel("timeout");

std::string_view AsText(const void* p, int n) {
  return n > 0 ? std::string_view(static_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string_view{};
}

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

// Copies the whole log into the file and empties the log file. Needs a
// connection with no transaction open while no other connection reads.
void TruncateLog(sqlite3* db) {
  const int rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  if (rc != SQLITE_OK) log::Debugln("[CacheFile] checkpoint of {} failed: {}", sqlite3_db_filename(db, "main"), sqlite3_errstr(rc));
}

namespace {

// Marks the file as ours ("DrvC") and gives the layout's version; a file of
// ours with another version is re-created, not migrated.
constexpr int kApplicationID = 0x44727643;
constexpr int kSchemaVersion = 1;

constexpr const char* kSchema =
    "CREATE TABLE kv (bucket BLOB NOT NULL, key BLOB NOT NULL, value BLOB NOT NULL,"
    " PRIMARY KEY (bucket, key)) WITHOUT ROWID";

constexpr auto kLockTimeout = 1s;
constexpr auto kLockPoll = 50ms;

std::string SysText(int err) { return std::strerror(err); }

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

TimePoint SystemNow() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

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

}  // namespace drovane::cachefile
