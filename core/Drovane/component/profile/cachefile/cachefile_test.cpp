/*
 * Runs the persistent store against real files in a temporary directory and checks what a caller,
 * a later open and a second process get back. A test typically writes through one store, reads
 * while its batch may still be pending, then closes or releases that store and opens the same path
 * again to see what was committed. Between stores, a plain SQLite connection seeds full, damaged
 * or foreign content and counts rows afterwards. Outcomes the interface does not return, such as
 * evictions and refused writes, are checked through captured log lines, so the capture has to
 * exist before the action it observes. A helper process covers the file lock and the commit at
 * normal exit.
 */
#include "component/profile/cachefile/cachefile.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "component/profile/cachefile/record.h"
#include "component/profile/profile.h"
#include "log/log.h"
#include "testing/peer.h"

namespace drovane::cachefile {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using netip::Addr;

// Collects what the kernel logs while it lives.
class LogCapture {
 public:
  // The subscription starts here, so tests that seed a file first create the capture afterwards to
  // keep the seeding out of their counts.
  LogCapture() : sub_(log::Subscribe()) {}
  ~LogCapture() { log::UnSubscribe(sub_); }

  // Moves whatever the subscription holds into lines_ and returns the whole collection. Lines
  // accumulate over calls, so counts are totals since construction, not since the previous check.
  std::vector<std::string> Lines() {
    // Flushing before the non-blocking reads gives lines logged just before this call the chance
    // to reach the subscription; without it a count could come out too low.
    log::Flush();
    while (auto e = sub_.TryRead()) lines_.push_back(e->Payload);
    return lines_;
  }
  // Matches the whole payload, so an expected count of 1 also pins the exact wording of the
  // message.
  int Count(std::string_view line) {
    int n = 0;
    for (const auto& l : Lines()) n += l == line;
    return n;
  }
  // For messages whose tail varies, and for proving with a count of 0 that no message of a kind
  // was logged.
  int CountPrefix(std::string_view prefix) {
    int n = 0;
    for (const auto& l : Lines()) n += l.starts_with(prefix);
    return n;
  }

 private:
  log::Subscription sub_;
  std::vector<std::string> lines_;
};

// Direct access to the file, to seed and inspect it while no store has it open.
class RawDB {
 public:
  // SQLite normally hands back a handle even when opening fails, so the error text can be read
  // from db_ and the destructor still has something to close.
  explicit RawDB(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) ADD_FAILURE() << sqlite3_errmsg(db_);
  }
  ~RawDB() { sqlite3_close(db_); }

  void Exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) ADD_FAILURE() << sql << ": " << err;
    // The message is allocated by SQLite and must go back through its own free function, which
    // accepts null after a success.
    sqlite3_free(err);
  }
  // Needs the kv table to exist, so tests open and close a store once before seeding rows. It
  // bypasses the store's checks, which is how entries the store would refuse or could not decode
  // get in.
  void Put(std::string_view bucket, std::string_view key, std::string_view value) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO kv (bucket, key, value) VALUES (?1, ?2, ?3)", -1, &s, nullptr);
    // Bound as a blob because SQLite never treats a blob and a text value as equal; a bucket name
    // bound as text would name a different row.
    sqlite3_bind_blob(s, 1, bucket.data(), static_cast<int>(bucket.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(s, 2, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    // A null pointer would bind SQL NULL instead of a zero-length blob, and an empty view may
    // carry a null pointer, hence the literal.
    sqlite3_bind_blob(s, 3, value.empty() ? "" : value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(s), SQLITE_DONE) << sqlite3_errmsg(db_);
    sqlite3_finalize(s);
  }
  // Returns -1 when the query yields no row, for example because the table is missing, so a failed
  // query cannot pass for an expected count of 0.
  std::int64_t Count(std::string_view bucket) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db_, "SELECT count(*) FROM kv WHERE bucket = ?1", -1, &s, nullptr);
    sqlite3_bind_blob(s, 1, bucket.data(), static_cast<int>(bucket.size()), SQLITE_TRANSIENT);
    std::int64_t n = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : -1;
    sqlite3_finalize(s);
    return n;
  }
  // Counts tables through the schema; a result of 1 shows that no table was dropped, added or left
  // over from a foreign database.
  std::int64_t Tables() {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db_, "SELECT count(*) FROM sqlite_schema WHERE type = 'table'", -1, &s, nullptr);
    std::int64_t n = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : -1;
    sqlite3_finalize(s);
    return n;
  }

 private:
  sqlite3* db_ = nullptr;
};

// Gives each test a fresh directory, with path_ naming a cache.db that does not exist yet. The
// StoreSelected switch is global to the process, so it is turned on before a test and again after
// it; otherwise a test that turns it off could affect the next one.
class CacheFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "cachefile-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so it needs the writable buffer, and tmpl holds the
    // real directory name only after this call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = (fs::path(dir_) / "cache.db").string();
    profile::StoreSelected.store(true);
  }
  void TearDown() override {
    profile::StoreSelected.store(true);
    std::error_code ec;
    // The overload with an error code does not throw on a failed removal, so cleanup cannot
    // disturb the result of the test.
    fs::remove_all(dir_, ec);
  }

  // For tests that expect opening to work; those that expect a failure call CacheFile::Open
  // directly. A previous store on path_ has to be released first, including fake-IP views, since
  // each view shares ownership of its file.
  std::shared_ptr<CacheFile> Open(CacheFile::Clock now = {}) {
    auto c = CacheFile::Open(path_, std::move(now));
    EXPECT_TRUE(c->IsOpen());
    return c;
  }
  void WriteFile(const std::string& bytes) {
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << bytes;
  }
  // Keeps only the permission bits. A missing file gives 0, so it fails a comparison with 0600
  // instead of passing unnoticed.
  static unsigned Mode(const std::string& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
  }

  std::string dir_;
  std::string path_;
};

// A clock that moves one second per reading.
CacheFile::Clock Ticking() {
  // Copies of the returned function share one counter through the pointer, and the atomic lets
  // several threads draw from it. The first reading is 1,700,000,000 s, the next 1,700,000,001 s,
  // so no two records get the same time.
  auto t = std::make_shared<std::atomic<std::int64_t>>(1'700'000'000);
  return [t] { return TimePoint(std::chrono::seconds(t->fetch_add(1))); };
}

// ---------------------------------------------------------------------------
// Round trips

TEST_F(CacheFileTest, EveryKindOfRecordRoundTripsAndSurvivesReopening) {
  std::array<std::uint8_t, 16> md5{};
  md5[3] = 0x33;
  const EtagWithHash etag{utils::HashType(md5), "W/\"v1\"", TimePoint(std::chrono::seconds(1700000123))};
  const std::string payload(1000, '\x7f');

  // Run twice with the same expectations: once on the store that made the writes and once after
  // reopening the file, which tells visibility within a batch from durability.
  auto check = [&](CacheFile& c) {
    auto sel = c.SelectedMap();
    ASSERT_TRUE(sel);
    // A group whose selection is the empty string stays in the map; an empty value is not the same
    // as an absent one.
    EXPECT_EQ(*sel, (std::map<std::string, std::string>{{"Auto", ""}, {"Proxy", "node-1"}}));
    auto e = c.GetETagWithHash("https://example.com/sub?token=1");
    EXPECT_EQ(e.Hash, etag.Hash);
    EXPECT_EQ(e.ETag, etag.ETag);
    EXPECT_EQ(e.Time, etag.Time);
    EXPECT_EQ(c.GetSubscriptionInfo("prov"), "upload=1; download=2; total=3; expire=4");
    EXPECT_EQ(c.GetStorage("ui"), payload);
    // An entry stored with no data reads as an empty string, while an absent key reads as none.
    EXPECT_EQ(c.GetStorage("empty"), std::string());
    auto v4 = c.FakeIpStore();
    auto v6 = c.FakeIpStore6();
    EXPECT_EQ(v4.GetByHost("a.example"), Addr::MustParse("198.18.0.4"));
    EXPECT_EQ(v4.GetByIP(Addr::MustParse("198.18.0.4")), "a.example");
    EXPECT_EQ(v6.GetByHost("a.example"), Addr::MustParse("fc00::4"));
    EXPECT_EQ(v6.GetByIP(Addr::MustParse("fc00::4")), "a.example");
  };

  {
    auto c = Open();
    c->SetSelected("Proxy", "node-0");
    c->SetSelected("Proxy", "node-1");  // replaces
    c->SetSelected("Auto", "");
    c->SetETagWithHash("https://example.com/sub?token=1", etag);
    c->SetSubscriptionInfo("prov", "upload=1; download=2; total=3; expire=4");
    c->SetStorage("ui", payload);
    c->SetStorage("empty", "");
    auto v4 = c->FakeIpStore();
    v4.PutByHost("a.example", Addr::MustParse("198.18.0.4"));
    v4.PutByIP(Addr::MustParse("198.18.0.4"), "a.example");
    auto v6 = c->FakeIpStore6();
    v6.PutByHost("a.example", Addr::MustParse("fc00::4"));
    v6.PutByIP(Addr::MustParse("fc00::4"), "a.example");
    // Readers see writes of the batch that is not committed yet.
    check(*c);
  }
  // The block above has released its store and both views, so this open reads from the file.
  auto c = Open();
  check(*c);

  // Absent records read as their empty forms.
  EXPECT_EQ(c->GetETagWithHash("https://other/").Hash, utils::HashType());
  EXPECT_EQ(c->GetETagWithHash("https://other/").ETag, "");
  EXPECT_EQ(c->GetSubscriptionInfo("nobody"), "");
  EXPECT_EQ(c->GetStorage("nothing"), std::nullopt);
  EXPECT_EQ(c->FakeIpStore().GetByHost("b.example"), std::nullopt);
  EXPECT_EQ(c->FakeIpStore().GetByIP(Addr::MustParse("198.18.0.5")), std::nullopt);

  c->DeleteStorage("ui");
  c->DeleteStorage("never-there");
  EXPECT_EQ(c->GetStorage("ui"), std::nullopt);
  EXPECT_EQ(c->GetStorage("empty"), std::string());
}

// With the switch off, a write is dropped, not postponed: "b" and "c" are gone when the switch
// comes back on, and G still has "a".
TEST_F(CacheFileTest, SelectionsFollowTheStoreSelectedSwitch) {
  auto c = Open();
  c->SetSelected("G", "a");
  profile::StoreSelected.store(false);
  EXPECT_EQ(c->SelectedMap(), std::nullopt);
  c->SetSelected("G", "b");
  c->SetSelected("H", "c");
  profile::StoreSelected.store(true);
  EXPECT_EQ(c->SelectedMap(), (std::map<std::string, std::string>{{"G", "a"}}));
}

TEST_F(CacheFileTest, HostileKeysAreOnlyEverBoundAsBytes) {
  // Strings with a NUL inside are given an explicit length, because construction from a plain
  // literal would stop at the NUL: "nul", the NUL and "inside" make 10 bytes.
  const std::vector<std::string> keys = {
      "'",
      "\"",
      "x'); DROP TABLE kv; --",
      std::string("nul\0inside", 10),
      std::string("\0", 1),
      std::string("\xff\xfe\x80", 3),
      "%s%n%d{}",
      std::string(100000, 'k') + "'\"",
  };
  const std::string long_value(200000, '\'');
  {
    auto c = Open();
    for (std::size_t i = 0; i < keys.size(); ++i) {
      // Each value starts with its own key and grows by 1,000 quotes per index, so a mix-up
      // between keys shows. The last one has 100,002 + 7,000 = 107,002 bytes.
      const std::string v = keys[i] + long_value.substr(0, i * 1000);
      c->SetSelected(keys[i], v);
      c->SetETagWithHash(keys[i], {utils::HashType(), v, TimePoint()});
      c->SetSubscriptionInfo(keys[i], v);
      c->FakeIpStore().PutByHost(keys[i], Addr::MustParse("198.18.1.1"));
      // The address is the same in every round, so each write replaces the host name before it and
      // the last key is the one expected after reopening.
      c->FakeIpStore6().PutByIP(Addr::MustParse("fc00::1"), keys[i]);
    }
  }
  auto c = Open();
  auto sel = c->SelectedMap();
  ASSERT_TRUE(sel);
  EXPECT_EQ(sel->size(), keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string v = keys[i] + long_value.substr(0, i * 1000);
    EXPECT_EQ(sel->at(keys[i]), v);
    EXPECT_EQ(c->GetETagWithHash(keys[i]).ETag, v);
    EXPECT_EQ(c->GetSubscriptionInfo(keys[i]), v);
    EXPECT_EQ(c->FakeIpStore().GetByHost(keys[i]), Addr::MustParse("198.18.1.1"));
  }
  EXPECT_EQ(c->FakeIpStore6().GetByIP(Addr::MustParse("fc00::1")), keys.back());
  // A key and its prefix followed by NUL are different keys.
  EXPECT_EQ(c->GetSubscriptionInfo("nul"), "");

  // Storage keys up to the limit, with the same kinds of bytes.
  const std::vector<std::string> storage_keys = {"'", std::string("a\0b", 3), "\"; DELETE FROM kv; --",
                                                 std::string(64, '\'')};
  for (const auto& k : storage_keys) c->SetStorage(k, k + k);
  for (const auto& k : storage_keys) EXPECT_EQ(c->GetStorage(k), k + k);
  c->Close();
  RawDB raw(path_);
  // Had any of the quoted SQL been executed, the kv table could be gone; exactly one table must
  // remain.
  EXPECT_EQ(raw.Tables(), 1);
}

TEST_F(CacheFileTest, SelectedMapIsInByteOrder) {
  auto c = Open();
  for (const std::string& k : std::vector<std::string>{"b", "a", std::string("a\0", 2), "\xff", "A"}) c->SetSelected(k, "p");
  auto sel = c->SelectedMap();
  ASSERT_TRUE(sel);
  std::vector<std::string> got;
  for (const auto& [k, v] : *sel) got.push_back(k);
  // String comparison treats bytes as unsigned, which puts 0xff last, and a prefix sorts before
  // the longer string, so "a" comes before "a" followed by NUL.
  EXPECT_EQ(got, (std::vector<std::string>{"A", "a", std::string("a\0", 2), "b", "\xff"}));
}

// ---------------------------------------------------------------------------
// Fake IPs

TEST_F(CacheFileTest, DelByIPForgetsBothDirections) {
  auto c = Open();
  auto s = c->FakeIpStore();
  const Addr ip = Addr::MustParse("198.18.0.9");
  s.PutByHost("gone.example", ip);
  s.PutByIP(ip, "gone.example");
  s.PutByHost("kept.example", Addr::MustParse("198.18.0.10"));
  s.DelByIP(ip);
  EXPECT_EQ(s.GetByIP(ip), std::nullopt);
  EXPECT_EQ(s.GetByHost("gone.example"), std::nullopt);
  EXPECT_EQ(s.GetByHost("kept.example"), Addr::MustParse("198.18.0.10"));
  // An address without a host: only its own entry goes.
  s.PutByIP(Addr::MustParse("198.18.0.11"), "x");
  // Nothing is stored under this address, so there is no host name to follow and the neighbouring
  // entry must stay.
  s.DelByIP(Addr::MustParse("198.18.0.12"));
  EXPECT_EQ(s.GetByIP(Addr::MustParse("198.18.0.11")), "x");
}

// An IPv4 address and its IPv4-mapped IPv6 form are separate keys of 4 and 16 bytes. If the store
// unmapped addresses, the second PutByIP would overwrite the first.
TEST_F(CacheFileTest, AddressKeysKeepTheirWidth) {
  auto c = Open();
  auto s = c->FakeIpStore();
  const Addr v4 = Addr::MustParse("198.18.0.4");
  const Addr mapped = Addr::MustParse("::ffff:198.18.0.4");
  s.PutByIP(v4, "four");
  s.PutByIP(mapped, "mapped");
  EXPECT_EQ(s.GetByIP(v4), "four");
  EXPECT_EQ(s.GetByIP(mapped), "mapped");
  s.PutByHost("mapped-host", mapped);
  EXPECT_EQ(s.GetByHost("mapped-host"), mapped);
  EXPECT_TRUE(s.GetByHost("mapped-host")->Is6());
  // The two families' buckets are apart.
  EXPECT_EQ(c->FakeIpStore6().GetByIP(v4), std::nullopt);
  c->Close();

  RawDB raw(path_);
  // Two address entries and one host entry: both directions share the bucket.
  EXPECT_EQ(raw.Count("fakeip"), 3);
  // Five bytes are neither an IPv4 nor an IPv6 address, so the record must read as none instead of
  // being cut or padded to fit.
  raw.Put("fakeip", "odd-length", "12345");
  raw.Put("fakeip", "empty", "");
  auto again = Open();
  EXPECT_EQ(again->FakeIpStore().GetByHost("odd-length"), std::nullopt);
  EXPECT_EQ(again->FakeIpStore().GetByHost("empty"), std::nullopt);
}

TEST_F(CacheFileTest, InvalidAddressIsRefusedAndLogged) {
  LogCapture logs;
  auto c = Open();
  auto s = c->FakeIpStore();
  s.PutByHost("before", Addr::MustParse("198.18.0.4"));
  s.PutByIP(Addr(), "nobody");  // empty key, refused
  s.PutByHost("after", Addr::MustParse("198.18.0.5"));
  EXPECT_EQ(logs.Count(fmt::format("[CacheFile] write cache to {} failed: key required", path_)), 1);
  c->Close();
  // The refused write took nothing else of its batch with it.
  auto again = Open();
  EXPECT_EQ(again->FakeIpStore().GetByHost("before"), Addr::MustParse("198.18.0.4"));
  EXPECT_EQ(again->FakeIpStore().GetByHost("after"), Addr::MustParse("198.18.0.5"));
  // Reading with an invalid address gives none, just as writing with one stores nothing.
  EXPECT_EQ(again->FakeIpStore().GetByIP(Addr()), std::nullopt);
}

TEST_F(CacheFileTest, FlushFakeIPEmptiesOnlyItsBucketAndIsCommitted) {
  auto c = Open();
  auto v4 = c->FakeIpStore();
  // A true Error means failure, so EXPECT_FALSE asserts success here and in the later flush
  // checks.
  EXPECT_FALSE(v4.FlushFakeIP());  // no bucket yet
  v4.PutByHost("a", Addr::MustParse("198.18.0.4"));
  // In this bucket the name is an ordinary host entry without special treatment, so the flush has
  // to remove it with the others.
  v4.PutByHost("key-offset-fake-ip", Addr::MustParse("198.18.0.4"));
  c->FakeIpStore6().PutByHost("a", Addr::MustParse("fc00::4"));
  c->SetSelected("G", "p");
  EXPECT_FALSE(v4.FlushFakeIP());
  EXPECT_EQ(v4.GetByHost("a"), std::nullopt);
  EXPECT_EQ(v4.GetByHost("key-offset-fake-ip"), std::nullopt);
  EXPECT_EQ(c->FakeIpStore6().GetByHost("a"), Addr::MustParse("fc00::4"));
  EXPECT_EQ(v4.BucketName(), "fakeip");
  EXPECT_EQ(v4->Path(), path_);
  // Committed before it returned: another connection already sees it.
  RawDB raw(path_);
  EXPECT_EQ(raw.Count("fakeip"), 0);
  EXPECT_EQ(raw.Count("fakeip6"), 1);
  // The selection was written before the flush without a commit of its own; the flush commits the
  // open batch, so this row is visible as well.
  EXPECT_EQ(raw.Count("selected"), 1);
}

// ---------------------------------------------------------------------------
// Storage area

TEST_F(CacheFileTest, StorageEvictsTheOldestToStayWithinOneMebibyte) {
  LogCapture logs;
  auto c = Open(Ticking());
  const std::string data(60000, 'd');
  for (int i = 0; i < 20; ++i) {
    const std::string key = fmt::format("k{:02}", i);
    c->SetStorage(key, data);
    const int evictions = logs.CountPrefix("[CacheFile] evict storage entry ");
    EXPECT_EQ(evictions, i < 17 ? 0 : i - 16) << key;
    if (i >= 17) {
      EXPECT_EQ(logs.Count(fmt::format("[CacheFile] evict storage entry k{:02} to make room for {}", i - 17, key)), 1);
    }
  }
  for (int i = 0; i < 20; ++i) EXPECT_EQ(c->GetStorage(fmt::format("k{:02}", i)).has_value(), i >= 3) << i;

  // Deletions and refused writes keep the count right.
  c->DeleteStorage("k03");
  // Deleting k03 left 16 entries, 960,000 bytes, so k20 fits without an eviction. If deletion did
  // not lower the running size, a fourth eviction would show below.
  c->SetStorage("k20", data);
  // An empty key is refused, and its 60,000 bytes must not be added to the running size.
  c->SetStorage("", data);
  EXPECT_EQ(logs.CountPrefix("[CacheFile] evict storage entry "), 3);
  EXPECT_EQ(logs.Count(fmt::format("[CacheFile] write cache to {} failed: key required", path_)), 1);
  // The area is back at 17 entries, so one more evicts the oldest survivor, k04.
  c->SetStorage("k21", data);
  EXPECT_EQ(logs.Count("[CacheFile] evict storage entry k04 to make room for k21"), 1);
  c->Close();
  RawDB raw(path_);
  EXPECT_EQ(raw.Count("storage"), 17);
}

// Three entries make 900,000 bytes and the fourth would make 1,200,000, so one must go. With equal
// times the smallest key is chosen: "b", although it was written last of the three.
TEST_F(CacheFileTest, StorageEvictionOrderTiesBreakByKey) {
  LogCapture logs;
  auto c = Open([] { return TimePoint(std::chrono::seconds(42)); });
  const std::string data(300000, 'd');
  for (const char* k : {"m", "c", "b"}) c->SetStorage(k, data);  // all written at the same time
  c->SetStorage("z", data);
  EXPECT_EQ(logs.CountPrefix("[CacheFile] evict storage entry "), 1);
  EXPECT_EQ(logs.Count("[CacheFile] evict storage entry b to make room for z"), 1);
  EXPECT_EQ(c->GetStorage("b"), std::nullopt);
  for (const char* k : {"c", "m", "z"}) EXPECT_EQ(c->GetStorage(k), data) << k;
}

TEST_F(CacheFileTest, StorageHoldsAtMost16384Entries) {
  // Creates the file and its table, which the raw connection needs for its inserts.
  Open()->Close();
  {
    RawDB raw(path_);
    // One transaction around the inserts; otherwise SQLite would commit each of the 16,384 rows
    // separately, which is far slower.
    raw.Exec("BEGIN");
    for (int i = 0; i < 16384; ++i) {
      // Times rise with the index, making e00000 the oldest, and lie well before the ticking
      // clock's start. One-byte payloads keep the area far below 1 MiB, so only the entry limit
      // can cause an eviction.
      raw.Put("storage", fmt::format("e{:05}", i), EncodeStorageData("x", TimePoint(std::chrono::seconds(1000 + i))));
    }
    raw.Exec("COMMIT");
  }
  LogCapture logs;
  auto c = Open(Ticking());
  c->SetStorage("new", "y");
  EXPECT_EQ(logs.CountPrefix("[CacheFile] evict storage entry "), 1);
  EXPECT_EQ(logs.Count("[CacheFile] evict storage entry e00000 to make room for new"), 1);
  // Rewriting an existing key leaves the number of entries at 16,384, so neither this write nor
  // the next may evict anything.
  c->SetStorage("e00005", "rewritten");
  c->SetStorage("new", "again");
  EXPECT_EQ(logs.CountPrefix("[CacheFile] evict storage entry "), 1);
  EXPECT_EQ(c->GetStorage("e00005"), "rewritten");
  EXPECT_EQ(c->GetStorage("e00000"), std::nullopt);
  c->Close();
  RawDB raw(path_);
  EXPECT_EQ(raw.Count("storage"), 16384);
}

TEST_F(CacheFileTest, StorageLimitsOnKeyAndPayload) {
  LogCapture logs;
  auto c = Open();
  const std::string k64(64, 'k');
  const std::string k65(65, 'k');
  c->SetStorage(k65, "v");
  EXPECT_EQ(logs.Count(fmt::format("[CacheFile] skip storage for key {}: key exceeds 64 bytes", k65)), 1);
  EXPECT_EQ(c->GetStorage(k65), std::nullopt);

  // One byte over the limit; the payload is refused outright, without evicting others for it.
  c->SetStorage("big", std::string(1048577, 'b'));
  EXPECT_EQ(logs.Count("[CacheFile] skip storage for key big: payload exceeds 1048576 bytes"), 1);
  EXPECT_EQ(c->GetStorage("big"), std::nullopt);

  c->SetStorage("small", "s");
  // The new payload alone fills the area: with the one byte of "small" the total would be
  // 1,048,577, so "small" is evicted.
  c->SetStorage(k64, std::string(1048576, 'm'));  // exactly at both limits: accepted
  EXPECT_EQ(c->GetStorage(k64)->size(), 1048576u);
  EXPECT_EQ(logs.Count("[CacheFile] evict storage entry small to make room for " + k64), 1);
}

// The two damaged storage entries are found on different paths: one by a direct read, the other by
// the walk that the first SetStorage makes.
TEST_F(CacheFileTest, CorruptStorageEntriesAreDropped) {
  Open()->Close();
  {
    RawDB raw(path_);
    raw.Put("storage", "bad-read", "\x93garbage");
    raw.Put("storage", "bad-walk", "\xc1");
    // Cutting the encoded record after 30 bytes leaves one that starts correctly and ends too
    // early.
    raw.Put("etag", "https://u/", EncodeEtagWithHash({utils::HashType(), "tag", TimePoint()}).substr(0, 30));
  }
  LogCapture logs;
  auto c = Open();
  EXPECT_EQ(c->GetStorage("bad-read"), std::nullopt);
  EXPECT_EQ(logs.CountPrefix("[CacheFile] read cache for key bad-read failed: msgpack: "), 1);
  c->SetStorage("good", "g");
  EXPECT_EQ(logs.CountPrefix("[CacheFile] drop corrupted storage entry bad-walk: msgpack: "), 1);
  // The failed read above already deleted this entry, so the walk no longer meets it and logs
  // nothing for it.
  EXPECT_EQ(logs.CountPrefix("[CacheFile] drop corrupted storage entry bad-read"), 0);
  EXPECT_EQ(c->GetStorage("good"), "g");
  // A damaged ETag reads as what decoded: the hash, not the tag.
  auto e = c->GetETagWithHash("https://u/");
  EXPECT_EQ(e.ETag, "");
  c->Close();
  RawDB raw(path_);
  EXPECT_EQ(raw.Count("storage"), 1);
}

// ---------------------------------------------------------------------------
// Opening

TEST_F(CacheFileTest, DamagedOrForeignFileIsRecreated) {
  // The fixed seed makes the garbage identical in every run, so a failure can be reproduced.
  std::mt19937 rng(7);
  std::string garbage(8192, '\0');
  for (auto& ch : garbage) ch = static_cast<char>(rng());

  // Each make function leaves an unusable file at path_; the loop below then expects the same
  // recovery from every case.
  struct Case {
    const char* what;
    std::function<void()> make;
  } cases[] = {
      {"random bytes", [&] { WriteFile(garbage); }},
      {"short text", [&] { WriteFile("hello"); }},
      {"SQLite magic, then garbage", [&] { WriteFile(std::string("SQLite format 3\0", 16) + garbage); }},
      {"foreign SQLite database",
       [&] {
         RawDB raw(path_);
         raw.Exec("CREATE TABLE notes (body TEXT); INSERT INTO notes VALUES ('theirs')");
       }},
      {"foreign application id",
       [&] {
         RawDB raw(path_);
         raw.Exec("PRAGMA application_id = 1234");
       }},
      {"ours, other version",
       [&] {
         // The temporary store is destroyed at the end of this statement, which commits the record
         // before the raw connection changes the version.
         Open()->SetSubscriptionInfo("old", "data");
         RawDB raw(path_);
         raw.Exec("PRAGMA user_version = 7");
       }},
      {"ours, damaged page",
       [&] {
         {
           auto c = Open();
           for (int i = 0; i < 2000; ++i) c->SetSubscriptionInfo(fmt::format("p{}", i), std::string(100, 'v'));
         }
         // Guards the setup: the file must be larger than four pages, 16,384 bytes, so that the
         // overwrite below hits a page in use instead of extending a tiny file.
         ASSERT_GT(fs::file_size(path_), 4u * 4096);
         // Opening for both input and output keeps the existing content; output alone would
         // truncate the file, and the case would no longer be a single damaged page.
         std::fstream f(path_, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(4096);  // the table's root page
         f << std::string(4096, '\xab');
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(path_);
    c.make();
    // Started after make, because the cases that open a store of their own must not add lines to
    // the counts below.
    LogCapture logs;
    auto store = CacheFile::Open(path_);
    EXPECT_TRUE(store->IsOpen());
    EXPECT_EQ(logs.Count("[CacheFile] remove invalid cache file and create new one"), 1);
    EXPECT_EQ(logs.CountPrefix("[CacheFile] can't open cache file"), 0);
    // Matters for the case with another version, where a record of this name was stored:
    // re-creating the file discards old data instead of migrating it.
    EXPECT_EQ(store->GetSubscriptionInfo("old"), "");
    store->SetSubscriptionInfo("new", "works");
    EXPECT_EQ(store->GetSubscriptionInfo("new"), "works");
    EXPECT_EQ(Mode(path_), 0600u);
    store->Close();
    RawDB raw(path_);
    EXPECT_EQ(raw.Tables(), 1);
    EXPECT_EQ(raw.Count("subscriptioninfo"), 1);
  }
}

TEST_F(CacheFileTest, SoundStoreIsNotRecreated) {
  Open()->SetSubscriptionInfo("keep", "me");
  LogCapture logs;
  auto c = Open();
  EXPECT_EQ(c->GetSubscriptionInfo("keep"), "me");
  EXPECT_EQ(logs.CountPrefix("[CacheFile] remove"), 0);
}

TEST_F(CacheFileTest, EmptyFileIsInitialisedAndStaleLogIgnored) {
  // A log left beside an empty file belongs to some other database.
  {
    std::string other = (fs::path(dir_) / "other.db").string();
    auto c = CacheFile::Open(other);
    c->SetSubscriptionInfo("stale", "x");
    // Copy the log while the store is open, before Close folds it in.
    c->FakeIpStore().FlushFakeIP();
    // Placed under the name SQLite would look for beside path_. If the log were replayed into the
    // empty file, the record "stale" would become readable.
    fs::copy_file(other + "-wal", path_ + "-wal");
  }
  WriteFile("");
  LogCapture logs;
  auto c = Open();
  EXPECT_EQ(c->GetSubscriptionInfo("stale"), "");
  EXPECT_EQ(logs.CountPrefix("[CacheFile] remove"), 0);
}

TEST_F(CacheFileTest, OtherOpenErrorsDisableCachingAndLeaveTheFile) {
  fs::create_directory(path_);
  // A file inside makes the directory non-empty, and its survival shows that the failed open
  // deleted nothing.
  std::ofstream(fs::path(path_) / "inside") << "x";
  LogCapture logs;
  auto c = CacheFile::Open(path_);
  EXPECT_FALSE(c->IsOpen());
  EXPECT_EQ(logs.Count(fmt::format("[CacheFile] can't open cache file: open {}: Is a directory", path_)), 1);
  EXPECT_EQ(logs.CountPrefix("[CacheFile] remove"), 0);
  EXPECT_TRUE(fs::exists(fs::path(path_) / "inside"));
  // Every operation does nothing and reports nothing.
  c->SetSelected("G", "p");
  EXPECT_EQ(c->SelectedMap(), std::nullopt);
  c->SetStorage("k", "v");
  EXPECT_EQ(c->GetStorage("k"), std::nullopt);
  c->FakeIpStore().PutByHost("h", Addr::MustParse("198.18.0.4"));
  EXPECT_EQ(c->FakeIpStore().GetByHost("h"), std::nullopt);
  EXPECT_FALSE(c->FakeIpStore().FlushFakeIP());
  EXPECT_EQ(c->GetETagWithHash("u").ETag, "");
  c->Close();
  EXPECT_EQ(logs.CountPrefix("[CacheFile] write"), 0);
}

// Each mask would spoil a mode left to plain creation: 0 removes no bits, and 0222 turns a
// requested 0600 into 0400. The file and both side files must end at 0600 regardless.
TEST_F(CacheFileTest, FileModeIs0600WhateverTheUmask) {
  for (mode_t mask : {mode_t{0}, mode_t{077}, mode_t{0222}}) {
    SCOPED_TRACE(mask);
    fs::remove(path_);
    const mode_t old = ::umask(mask);
    auto c = CacheFile::Open(path_);
    c->SetSubscriptionInfo("p", "v");
    ASSERT_FALSE(c->FakeIpStore().FlushFakeIP());  // commits: the log file exists now
    ::umask(old);
    EXPECT_TRUE(c->IsOpen());
    EXPECT_EQ(Mode(path_), 0600u);
    EXPECT_EQ(Mode(path_ + "-wal"), 0600u);
    EXPECT_EQ(Mode(path_ + "-shm"), 0600u);
    c->Close();
  }
  // An existing store readable by others is tightened.
  ::chmod(path_.c_str(), 0644);
  // The temporary store opens and closes at once; opening alone must correct the mode.
  Open();
  EXPECT_EQ(Mode(path_), 0600u);
}

// ---------------------------------------------------------------------------
// Another process

std::string WaitOutput(kalvento::testing::Peer& p, std::string_view want) {
  // Waits at most 500 times 20 ms, about 10 seconds, and returns early when the text appears or
  // the process ends. The result may lack the text, so the caller has to check it.
  for (int i = 0; i < 500; ++i) {
    std::string out = p.Output();
    if (out.find(want) != std::string::npos || !p.Running()) return out;
    std::this_thread::sleep_for(20ms);
  }
  return p.Output();
}

TEST_F(CacheFileTest, LockHeldByAnotherProcessTimesOutAndDisablesCaching) {
  Open()->SetSubscriptionInfo("keep", "me");
  std::string err;
  auto holder = kalvento::testing::Peer::Start({CACHEFILE_HOLDER, "hold", path_}, &err);
  ASSERT_TRUE(holder) << err;
  // The holder prints "open" only after its store is open, so from here on it has the lock;
  // opening earlier would race with its start.
  ASSERT_NE(WaitOutput(*holder, "open\n").find("open\n"), std::string::npos) << holder->Output();

  LogCapture logs;
  const auto start = std::chrono::steady_clock::now();
  auto c = CacheFile::Open(path_);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(c->IsOpen());
  EXPECT_GE(waited, 1s);  // the lock is waited for before giving up
  EXPECT_EQ(logs.Count("[CacheFile] can't open cache file: timeout"), 1);
  EXPECT_EQ(logs.CountPrefix("[CacheFile] remove"), 0);
  EXPECT_EQ(c->GetSubscriptionInfo("keep"), "");
  c->SetSubscriptionInfo("lost", "x");
  // Ends the holder so that its lock is released; the reopening below depends on that.
  holder->Stop();

  // The file was left as it was.
  auto after = Open();
  EXPECT_EQ(after->GetSubscriptionInfo("keep"), "me");
  EXPECT_EQ(after->GetSubscriptionInfo("lost"), "");
}

TEST_F(CacheFileTest, AnotherProcessCannotOpenWhileWeHoldIt) {
  auto c = Open();
  auto probe = kalvento::testing::Run({CACHEFILE_HOLDER, "probe", path_});
  // The helper's probe mode exits with 3 when its store did not open and with 0 when it did.
  EXPECT_EQ(probe.status, 3) << probe.output;
  EXPECT_NE(probe.output.find("[CacheFile] can't open cache file: timeout"), std::string::npos) << probe.output;
  EXPECT_NE(probe.output.find("closed"), std::string::npos);
  c->Close();
  auto again = kalvento::testing::Run({CACHEFILE_HOLDER, "probe", path_});
  EXPECT_EQ(again.status, 0) << again.output;
}

// A process that ended without closing the store leaves its log at full
// size; the next open copies it into the file and empties it.
TEST_F(CacheFileTest, LogLeftBehindIsEmptiedWhenTheStoreOpens) {
  Open()->SetSubscriptionInfo("seed", "1");
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    int keep = 1;
    // SQLite normally deletes the log when the last connection closes; this setting leaves it in
    // place, as after a process that ended abruptly.
    sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &keep);
    // Turns off automatic checkpoints, so the log keeps growing until the connection closes.
    sqlite3_wal_autocheckpoint(db, 0);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    const std::string blob(4000, 'x');
    for (int i = 0; i < 2000; ++i) {
      // The character formats as hex 73, so the bucket is the single byte "s"; keys are 4 bytes,
      // for example X'000000ff' for 255. The blob literals match the column form the store uses.
      const std::string sql = fmt::format("INSERT INTO kv VALUES (X'{:x}', X'{:08x}', '{}')", 's', i, blob);
      sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  std::error_code ec;
  // Guards the setup: 2,000 values of 4,000 bytes are about 8 MB, well above the 4 MiB asked for
  // here.
  ASSERT_GT(fs::file_size(path_ + "-wal", ec), 4u << 20);
  auto c = Open();
  EXPECT_EQ(c->GetSubscriptionInfo("seed"), "1");
  EXPECT_LT(fs::file_size(path_ + "-wal", ec), 64u << 10);
  // Emptying the log must not lose rows: every insert has to be in the main file or still
  // reachable.
  EXPECT_EQ(RawDB(path_).Count("s"), 2000);
}

TEST_F(CacheFileTest, ProcessWideStoreCommitsAtExit) {
  // The helper uses dir_ as its home, so its process-wide store is the cache.db at path_. It exits
  // without calling Close, leaving the commit to the exit handling.
  auto run = kalvento::testing::Run({CACHEFILE_HOLDER, "exit-write", dir_, "prov", "total=1"});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(Open()->GetSubscriptionInfo("prov"), "total=1");
  EXPECT_EQ(Mode(path_), 0600u);
}

// ---------------------------------------------------------------------------
// Threads

TEST_F(CacheFileTest, ConcurrentUseFromManyThreads) {
  auto c = Open(Ticking());
  constexpr int kThreads = 8;
  constexpr int kOps = 150;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto v4 = c->FakeIpStore();
      for (int i = 0; i < kOps; ++i) {
        const std::string host = fmt::format("h{}-{}", t, i);
        // The address is 198.18.t.i; with i below 150 both numbers fit into a byte, so the 8 x 150
        // = 1,200 addresses are distinct.
        const Addr ip = Addr::From4({198, 18, static_cast<std::uint8_t>(t), static_cast<std::uint8_t>(i)});
        v4.PutByHost(host, ip);
        v4.PutByIP(ip, host);
        // A thread must read its own write at once, even while other threads write and the
        // committer runs.
        EXPECT_EQ(v4.GetByHost(host), ip);
        c->SetSelected(fmt::format("g{}", t), host);
        if (i % 10 == 0) c->SetStorage(fmt::format("s{}", t), host);
        if (i % 50 == 0) c->SelectedMap();
      }
    });
  }
  for (auto& th : threads) th.join();
  c->Close();
  auto again = Open();
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kOps; ++i) {
      const Addr ip = Addr::From4({198, 18, static_cast<std::uint8_t>(t), static_cast<std::uint8_t>(i)});
      ASSERT_EQ(again->FakeIpStore().GetByIP(ip), fmt::format("h{}-{}", t, i));
    }
    // Only thread t writes group g{t}, so its last write wins: for t = 3 that is h3-149.
    EXPECT_EQ(again->SelectedMap()->at(fmt::format("g{}", t)), fmt::format("h{}-{}", t, kOps - 1));
  }
}

TEST_F(CacheFileTest, LargeWritesGoOnWhileTheLogIsCheckpointed) {
  auto c = Open(Ticking());
  // The payload is exactly at the limit, so each write of "big" fits only if the old value's size
  // is taken off when the key is replaced.
  std::string data(kMaxStorageDataLen, '\0');
  // Enough pages that the committer checkpoints several times meanwhile.
  for (int i = 0; i < 24; ++i) {
    // Every round uses another letter, 'a' to 'x', so a stale or partly written value cannot
    // compare equal.
    std::fill(data.begin(), data.end(), static_cast<char>('a' + i));
    c->SetStorage("big", data);
    c->FakeIpStore().PutByHost(fmt::format("h{}", i), Addr::From4({198, 18, 0, static_cast<std::uint8_t>(i)}));
    ASSERT_EQ(c->GetStorage("big"), data);
  }
  c->Close();
  auto again = Open();
  // The buffer still holds the last round's 'x' fill, so this checks that the final write survived
  // the close.
  EXPECT_EQ(again->GetStorage("big"), data);
  for (int i = 0; i < 24; ++i) {
    EXPECT_EQ(again->FakeIpStore().GetByHost(fmt::format("h{}", i)), Addr::From4({198, 18, 0, static_cast<std::uint8_t>(i)}));
  }
}

}  // namespace
}  // namespace drovane::cachefile
