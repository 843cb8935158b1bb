#pragma once

// The MaxMind DB country and ASN databases (libmaxminddb). Each process-wide
// reader is opened on first use and held by reference count: a lookup keeps
// the reader it started with mapped until it ends, while a reload swaps in
// the next one atomically. A database that does not open is logged and
// answers every lookup with empty results until a later use opens it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/error/error.h"

struct MMDB_s;

namespace drovane::mmdb {

using AddrBytes = std::span<const std::uint8_t>;

// One open database file.
class Database {
 public:
  static Result<std::shared_ptr<const Database>> Open(const std::string& path);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  std::string DatabaseType() const;
  const MMDB_s* Handle() const noexcept { return db_; }

 private:
  explicit Database(MMDB_s* db) : db_(db) {}
  MMDB_s* db_;  // owned
};

// Country database layouts by the metadata's database type.
enum class IPKind : std::uint8_t { MaxMind = 0, Sing = 1, QuornV0 = 2 };

class IPReader {
 public:
  // No database: every lookup is empty.
  IPReader() = default;
  explicit IPReader(std::shared_ptr<const Database> db);

  // Country codes of an address given as 4 or 16 bytes; empty for anything
  // else, for an address without a record and for a reader without database.
  std::vector<std::string> LookupCode(AddrBytes ip) const;
  IPKind Kind() const noexcept { return kind_; }
  bool Ok() const noexcept { return db_ != nullptr; }
  // For a reader without database: when the file is to be tried again.
  std::chrono::steady_clock::time_point RetryAt() const noexcept { return retryAt_; }
  static std::shared_ptr<const IPReader> Failed(std::chrono::steady_clock::time_point retryAt);

 private:
  std::shared_ptr<const Database> db_;
  IPKind kind_ = IPKind::MaxMind;
  std::chrono::steady_clock::time_point retryAt_{};
};

class ASNReader {
 public:
  ASNReader() = default;
  explicit ASNReader(std::shared_ptr<const Database> db) : db_(std::move(db)) {}

  // The AS number as text and the organisation.
  std::pair<std::string, std::string> LookupASN(AddrBytes ip) const;
  bool Ok() const noexcept { return db_ != nullptr; }
  std::chrono::steady_clock::time_point RetryAt() const noexcept { return retryAt_; }
  static std::shared_ptr<const ASNReader> Failed(std::chrono::steady_clock::time_point retryAt);

 private:
  std::shared_ptr<const Database> db_;
  std::chrono::steady_clock::time_point retryAt_{};
};

// Never null. The first use (and the first after a reload) opens the file
// found by the MMDB or ASN path function; a failure logs "Can't load MMDB:
// %s" ("Can't load ASN: %s") and gives a reader without database, tried
// again on a use after kRetryInterval.
std::shared_ptr<const IPReader> IPInstance();
std::shared_ptr<const ASNReader> ASNInstance();
inline constexpr std::chrono::seconds kRetryInterval{10};

// The next use opens the file again; lookups in flight finish on the old one.
void ReloadIP();
void ReloadASN();

// True when the file opens as a MaxMind DB (closed again at once).
bool Verify(const std::string& path);

// The text of a libmaxminddb status.
std::string StatusText(int status);

}  // namespace drovane::mmdb
