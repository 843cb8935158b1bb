/*
 * Answers country code and ASN lookups from memory-mapped MMDB files. Each of the two kinds of
 * reader has one process-wide slot, filled by the first request for it and emptied by a reload,
 * after which the next request opens the file again. A failed open also fills the slot, with a
 * reader that has no database and gives empty answers until its retry time. Lookups turn the
 * address bytes into a socket address, find the record, and read its fields according to the
 * database type named in the metadata.
 */
#include "component/mmdb/mmdb.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <mutex>

#include <maxminddb.h>

#include "common/atomic/shared_ptr.h"
#include "constant/path/path.h"
#include "log/log.h"

namespace drovane::mmdb {

namespace {

// The record of an address; false when there is none or the address is not
// 4 or 16 bytes.
bool lookupEntry(const MMDB_s* db, AddrBytes ip, MMDB_entry_s& entry) {
  sockaddr_storage ss{};
  if (ip.size() == 4) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    std::memcpy(&sin->sin_addr, ip.data(), 4);
  } else if (ip.size() == 16) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    std::memcpy(&sin6->sin6_addr, ip.data(), 16);
  } else {
    return false;
  }
  // The library reports an IPv6 address looked up in an IPv4-only database through err, so that
  // case also ends as no record.
  int err = MMDB_SUCCESS;
  // The library never writes through the handle during a lookup.
  MMDB_lookup_result_s r = MMDB_lookup_sockaddr(const_cast<MMDB_s*>(db), reinterpret_cast<sockaddr*>(&ss), &err);
  if (err != MMDB_SUCCESS || !r.found_entry) return false;
  entry = r.entry;
  return true;
}

// Copies the text at a path within the record; nothing when the path does not match or the value
// is not text. The path is an array of keys ended by nullptr, and one holding just nullptr means
// the record's own value. The library's string points into the mapped file and has no terminator,
// so its length must come from data_size.
std::optional<std::string> textAt(MMDB_entry_s& entry, const char* const* path) {
  MMDB_entry_data_s data{};
  if (MMDB_aget_value(&entry, &data, path) != MMDB_SUCCESS || !data.has_data) return std::nullopt;
  if (data.type != MMDB_DATA_TYPE_UTF8_STRING) return std::nullopt;
  return std::string(data.utf8_string, data.data_size);
}

// Widens whichever integer type the database stored to 64 bits. A negative int32 gives nothing
// rather than wrapping to a huge number, as does any type not listed.
std::optional<std::uint64_t> unsignedAt(MMDB_entry_s& entry, const char* const* path) {
  MMDB_entry_data_s data{};
  if (MMDB_aget_value(&entry, &data, path) != MMDB_SUCCESS || !data.has_data) return std::nullopt;
  switch (data.type) {
    case MMDB_DATA_TYPE_UINT16:
      return data.uint16;
    case MMDB_DATA_TYPE_UINT32:
      return data.uint32;
    case MMDB_DATA_TYPE_UINT64:
      return data.uint64;
    case MMDB_DATA_TYPE_INT32:
      return data.int32 >= 0 ? std::optional<std::uint64_t>(std::uint64_t(data.int32)) : std::nullopt;
    default:
      return std::nullopt;
  }
}

std::string lowerAscii(std::string s) {
  for (auto& c : s) {
    // Upper and lower case ASCII letters are 32 apart: 'U' (85) becomes 'u' (117). Other bytes
    // stay as they are, whatever the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return s;
}

// The reader in use, which may be a failed one, and the mutex that lets one thread at a time open
// a replacement. Loading cur does not take the mutex.
template <typename R>
struct Slot {
  atomic::SharedPtr<const R> cur;
  std::mutex openMu;
};

Slot<IPReader>& ipSlot() {
  // Never deleted, so threads still running while statics are destroyed can use the slot.
  static auto* s = new Slot<IPReader>;
  return *s;
}

Slot<ASNReader>& asnSlot() {
  static auto* s = new Slot<ASNReader>;
  return *s;
}

// The current reader, or a new one when there is none or a failed one is due
// for another try. open(now) makes it.
template <typename R, typename Open>
std::shared_ptr<const R> instance(Slot<R>& slot, Open open) {
  // A failed reader counts as usable until its retry time, which keeps a missing or broken file
  // from being opened again on every lookup.
  auto usable = [](const std::shared_ptr<const R>& r) {
    return r != nullptr && (r->Ok() || std::chrono::steady_clock::now() < r->RetryAt());
  };
  if (auto r = slot.cur.load(); usable(r)) return r;
  std::lock_guard lock(slot.openMu);
  // Checked again under the lock: a thread that waited here while another opened the file takes
  // that reader instead of opening it a second time.
  if (auto r = slot.cur.load(); usable(r)) return r;
  std::shared_ptr<const R> r = open();
  slot.cur.store(r);
  return r;
}

}  // namespace

std::string StatusText(int status) { return MMDB_strerror(status); }

Result<std::shared_ptr<const Database>> Database::Open(const std::string& path) {
  auto db = std::make_unique<MMDB_s>();
  // Cleared so that the check below does not take an earlier call's errno for the cause of this
  // failure.
  errno = 0;
  const int st = MMDB_open(path.c_str(), MMDB_MODE_MMAP, db.get());
  if (st != MMDB_SUCCESS) {
    if (st == MMDB_IO_ERROR && errno != 0) return Fail(Error::FromErrno(errno, fmt::format("open {}: {}", path, std::strerror(errno))));
    return Fail(Error::New(fmt::format("open {}: {}", path, MMDB_strerror(st))));
  }
  // Ownership of the handle passes from the unique_ptr to the Database, whose destructor closes
  // and deletes it. On the failure paths above the unique_ptr still frees the struct.
  return std::shared_ptr<const Database>(new Database(db.release()));
}

Database::~Database() {
  MMDB_close(db_);
  delete db_;
}

std::string Database::DatabaseType() const {
  const char* t = db_->metadata.database_type;
  return t != nullptr ? std::string(t) : std::string();
}

// Needs a non-null database, as it reads the type at once; Failed uses the default constructor
// instead. A type not named here leaves kind_ at its initial value.
IPReader::IPReader(std::shared_ptr<const Database> db) : db_(std::move(db)) {
  const std::string type = db_->DatabaseType();
  if (type == "sing-geoip") {
    kind_ = IPKind::Sing;
  } else if (type == "Quorn-geoip0") {
    kind_ = IPKind::QuornV0;
  }
}

// Gives the codes of an address, or an empty list when there is no database, record or fitting
// value. The kind set at construction decides where the codes are: under country and iso_code,
// lowercased ("US" gives "us"), or as the record's own value, taken unchanged, which for QuornV0
// may be an array of several.
std::vector<std::string> IPReader::LookupCode(AddrBytes ip) const {
  if (!db_) return {};
  MMDB_entry_s entry{};
  if (!lookupEntry(db_->Handle(), ip, entry)) return {};
  switch (kind_) {
    case IPKind::MaxMind: {
      const char* path[] = {"country", "iso_code", nullptr};
      auto code = textAt(entry, path);
      if (!code || code->empty()) return {};
      return {lowerAscii(std::move(*code))};
    }
    case IPKind::Sing: {
      const char* path[] = {nullptr};
      auto code = textAt(entry, path);
      if (!code || code->empty()) return {};
      return {std::move(*code)};
    }
    case IPKind::QuornV0: {
      MMDB_entry_data_s data{};
      const char* path[] = {nullptr};
      if (MMDB_aget_value(&entry, &data, path) != MMDB_SUCCESS || !data.has_data) return {};
      if (data.type == MMDB_DATA_TYPE_UTF8_STRING) return {std::string(data.utf8_string, data.data_size)};
      if (data.type != MMDB_DATA_TYPE_ARRAY) return {};
      // Elements that are not text are left out.
      std::vector<std::string> out;
      for (std::uint32_t i = 0; i < data.data_size; ++i) {
        const std::string index = std::to_string(i);
        // Array elements are addressed by their index as decimal text. The string must outlive the
        // lookup, since the path only points to it.
        const char* elem[] = {index.c_str(), nullptr};
        if (auto t = textAt(entry, elem)) out.push_back(std::move(*t));
      }
      return out;
    }
  }
  return {};
}

// Returns the AS number as bare digits and the organization's name. In the first layout the number
// is an integer, and a missing record or number gives "0"; in the second it is text with a
// two-letter prefix, and a missing one gives an empty string.
std::pair<std::string, std::string> ASNReader::LookupASN(AddrBytes ip) const {
  if (!db_) return {};
  const std::string type = db_->DatabaseType();
  if (type == "GeoLite2-ASN" || type == "DBIP-ASN-Lite (compat=GeoLite2-ASN)") {
    MMDB_entry_s entry{};
    if (!lookupEntry(db_->Handle(), ip, entry)) return {"0", ""};
    const char* num[] = {"autonomous_system_number", nullptr};
    const char* org[] = {"autonomous_system_organization", nullptr};
    return {std::to_string(unsignedAt(entry, num).value_or(0)), textAt(entry, org).value_or("")};
  }
  if (type == "ipinfo generic_asn_free.mmdb") {
    MMDB_entry_s entry{};
    if (!lookupEntry(db_->Handle(), ip, entry)) return {};
    const char* asn[] = {"asn", nullptr};
    const char* name[] = {"name", nullptr};
    std::string number = textAt(entry, asn).value_or("");
    // "AS13335" -> "13335"; a text too short for the prefix gives none.
    number = number.size() >= 2 ? number.substr(2) : std::string();
    return {std::move(number), textAt(entry, name).value_or("")};
  }
  log::Warnln("Unsupported ASN type: {}", type);
  return {};
}

std::shared_ptr<const IPReader> IPReader::Failed(std::chrono::steady_clock::time_point retryAt) {
  auto r = std::make_shared<IPReader>();
  r->retryAt_ = retryAt;
  return r;
}

std::shared_ptr<const ASNReader> ASNReader::Failed(std::chrono::steady_clock::time_point retryAt) {
  auto r = std::make_shared<ASNReader>();
  r->retryAt_ = retryAt;
  return r;
}

std::shared_ptr<const IPReader> IPInstance() {
  return instance(ipSlot(), [] {
    const std::string path = constant::Path().MMDB();
    log::Infoln("Load MMDB file: {}", path);
    auto db = Database::Open(path);
    if (!db) {
      log::Errorln("Can't load MMDB: {}", db.error().text());
      // The interval counts from the end of the failed attempt, so a slow open does not use it up.
      return IPReader::Failed(std::chrono::steady_clock::now() + kRetryInterval);
    }
    return std::shared_ptr<const IPReader>(std::make_shared<IPReader>(std::move(*db)));
  });
}

std::shared_ptr<const ASNReader> ASNInstance() {
  return instance(asnSlot(), [] {
    const std::string path = constant::Path().ASN();
    log::Infoln("Load ASN file: {}", path);
    auto db = Database::Open(path);
    if (!db) {
      log::Errorln("Can't load ASN: {}", db.error().text());
      return ASNReader::Failed(std::chrono::steady_clock::now() + kRetryInterval);
    }
    return std::shared_ptr<const ASNReader>(std::make_shared<ASNReader>(std::move(*db)));
  });
}

// Callers that already hold the old reader keep it and its mapping alive through their shared_ptr;
// the file is closed when the last one lets go.
void ReloadIP() { ipSlot().cur.store(nullptr); }
void ReloadASN() { asnSlot().cur.store(nullptr); }

// Opens the file and closes it again without touching the slots. It tells whether the library
// accepts the file, not whether the readers know its type.
bool Verify(const std::string& path) { return bool(Database::Open(path)); }

}  // namespace drovane::mmdb
