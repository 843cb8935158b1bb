/*
 * Builds small databases from JSON in a temporary home directory and checks the readers against
 * them: country and ASN lookups per database layout, file verification, and the process-wide
 * instances across failed opens, reloads and file swaps. The home path and the cached readers are
 * state of the whole process, so the fixture switches the path and drops the readers around each
 * test. The layout tests open a Database themselves and wrap it in a reader. The tests of the
 * instances instead depend on the file name under the home directory and on the order of write,
 * reload and lookup.
 */
#include "component/mmdb/mmdb.h"

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "common/netip/netip.h"
#include "constant/path/path.h"
#include "testing/geodata/fixtures.h"
#include "testing/log_capture.h"
#include "testing/peer.h"

namespace drovane::mmdb {
namespace {

namespace fx = kalvento::testing::geodata;
using kalvento::testing::LogCapture;

std::vector<std::uint8_t> bytesOf(const char* text) {
  const auto a = netip::Addr::MustParse(text);
  if (a.Is4()) {
    const auto b = a.As4();
    return {b.begin(), b.end()};
  }
  const auto b = a.As16();
  return {b.begin(), b.end()};
}

class Mmdb : public ::testing::Test {
 protected:
  void SetUp() override {
    // When SetUp ends here, oldHome_ is still empty, which TearDown takes as nothing to restore.
    if (auto why = fx::FixtureToolsMissing(); !why.empty()) SKIP_OR_FAIL(why);
    oldHome_ = constant::Path().HomeDir();
    constant::Path().SetHomeDir(home_.path());
    // The reloads come after the switch of the home directory, so a reader cached by an earlier
    // test is not used again for the new one.
    ReloadIP();
    ReloadASN();
  }
  void TearDown() override {
    ReloadIP();
    ReloadASN();
    if (!oldHome_.empty()) constant::Path().SetHomeDir(oldHome_);
  }
  // Every call writes the same t.mmdb, so callers let the previous Database go out of scope before
  // they open the next. A failed open is recorded without ending the test and gives null; the
  // error text is only built in that case.
  std::shared_ptr<const Database> open(const std::string& json) {
    const std::string path = home_.File("t.mmdb");
    fx::WriteMmdb(path, json);
    auto db = Database::Open(path);
    EXPECT_TRUE(db) << db.error().text();
    return db ? *db : nullptr;
  }

  fx::TempDir home_;
  std::string oldHome_;
};

// The database type picks how a record is read: MaxMind lowers the case of country.iso_code ("DE"
// gives "de"), Sing returns the string as stored ("CN" stays "CN"), and QuornV0 takes a string or
// an array of strings.
TEST_F(Mmdb, CountryKindsAndRecords) {
  struct Case {
    const char* type;
    IPKind kind;
    const char* records;  // JSON
    std::vector<std::pair<const char*, std::vector<std::string>>> lookups;
  };
  // The odd records fix the edge cases. An empty iso_code gives no code at all, while an empty
  // QuornV0 string gives one empty code. In an array, elements that are not strings are skipped,
  // so "cn", 7, "mo" gives cn and mo; a map gives nothing.
  const Case cases[] = {
      {"GeoLite2-Country", IPKind::MaxMind,
       R"([{"network":"5.0.0.0/8","data":{"country":{"iso_code":"DE"}}},
           {"network":"6.0.0.0/8","data":{"country":{"iso_code":""}}},
           {"network":"7.0.0.0/8","data":{"country":{"iso_code":{"__uint32":5}}}},
           {"network":"2001:db8::/32","data":{"country":{"iso_code":"NL"}}}])",
       {{"5.1.2.3", {"de"}}, {"6.1.1.1", {}}, {"7.1.1.1", {}}, {"2001:db8::1", {"nl"}}, {"9.9.9.9", {}}}},
      {"sing-geoip", IPKind::Sing, R"([{"network":"1.2.3.0/24","data":"cn"},{"network":"1.2.4.0/24","data":"CN"}])",
       {{"1.2.3.4", {"cn"}}, {"1.2.4.4", {"CN"}}, {"8.8.8.8", {}}}},
      {"Quorn-geoip0", IPKind::QuornV0,
       R"([{"network":"1.2.3.0/24","data":["cn","hk"]},{"network":"1.2.4.0/24","data":"cn"},
           {"network":"1.2.5.0/24","data":""},{"network":"1.2.6.0/24","data":{"a":"b"}},
           {"network":"1.2.7.0/24","data":["cn",{"__uint32":7},"mo"]}])",
       {{"1.2.3.1", {"cn", "hk"}}, {"1.2.4.1", {"cn"}}, {"1.2.5.1", {""}}, {"1.2.6.1", {}}, {"1.2.7.1", {"cn", "mo"}},
        {"8.8.8.8", {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    auto db = open(fmt::format(R"({{"database_type":"{}","records":{}}})", c.type, c.records));
    ASSERT_TRUE(db);
    IPReader r(db);
    EXPECT_EQ(r.Kind(), c.kind);
    for (const auto& [ip, want] : c.lookups) EXPECT_EQ(r.LookupCode(bytesOf(ip)), want) << ip;
    EXPECT_TRUE(r.LookupCode({}).empty());
    const std::uint8_t five[5] = {1, 2, 3, 4, 5};
    EXPECT_TRUE(r.LookupCode(five).empty());
  }
  EXPECT_TRUE(IPReader().LookupCode(bytesOf("5.1.2.3")).empty());
}

TEST_F(Mmdb, AsnLayouts) {
  {
    auto db = open(R"({"database_type":"GeoLite2-ASN","types":{"autonomous_system_number":"uint32"},
      "records":[{"network":"1.1.1.0/24","data":{"autonomous_system_number":13335,"autonomous_system_organization":"CLOUDFLARENET"}}]})");
    ASNReader r(db);
    EXPECT_EQ(r.LookupASN(bytesOf("1.1.1.1")), (std::pair<std::string, std::string>{"13335", "CLOUDFLARENET"}));
    // The number is stored as an integer in this layout and a missing record reads as "0"; in the
    // next layout it is a string and a missing record gives empty text.
    EXPECT_EQ(r.LookupASN(bytesOf("8.8.8.8")), (std::pair<std::string, std::string>{"0", ""}));
  }
  {
    auto db = open(R"({"database_type":"ipinfo generic_asn_free.mmdb",
      "records":[{"network":"1.1.1.0/24","data":{"asn":"AS13335","name":"Cloudflare, Inc."}},
                 {"network":"2.2.2.0/24","data":{"asn":"A","name":"short"}},
                 {"network":"3.3.3.0/24","data":{"asn":{"__uint32":9},"name":"typed"}}]})");
    ASNReader r(db);
    EXPECT_EQ(r.LookupASN(bytesOf("1.1.1.1")), (std::pair<std::string, std::string>{"13335", "Cloudflare, Inc."}));
    // The number is the text after the two-character prefix, "AS13335" giving "13335". "A" is
    // shorter than the prefix and 9 in the next record is no string: both give an empty number,
    // yet the name is still returned.
    EXPECT_EQ(r.LookupASN(bytesOf("2.2.2.2")), (std::pair<std::string, std::string>{"", "short"}));
    EXPECT_EQ(r.LookupASN(bytesOf("3.3.3.3")), (std::pair<std::string, std::string>{"", "typed"}));
    EXPECT_EQ(r.LookupASN(bytesOf("9.9.9.9")), (std::pair<std::string, std::string>{"", ""}));
  }
  {
    auto db = open(R"({"database_type":"GeoIP2-ISP","records":[{"network":"1.1.1.0/24","data":{"isp":"x"}}]})");
    ASNReader r(db);
    LogCapture logs;
    EXPECT_EQ(r.LookupASN(bytesOf("1.1.1.1")), (std::pair<std::string, std::string>{}));
    EXPECT_EQ(r.LookupASN(bytesOf("1.1.1.1")), (std::pair<std::string, std::string>{}));
    // The warning comes with each lookup, not once per reader, hence 2 for the two calls.
    EXPECT_EQ(logs.Count("Unsupported ASN type: GeoIP2-ISP", log::LogLevel::Warning), 2);
  }
}

TEST_F(Mmdb, Verify) {
  fx::WriteFile(home_.File("text.mmdb"), "not a database\n");
  EXPECT_FALSE(Verify(home_.File("text.mmdb")));
  EXPECT_FALSE(Verify(home_.File("absent.mmdb")));
  fx::WriteMmdb(home_.File("ok.mmdb"), R"({"database_type":"sing-geoip","records":[{"network":"1.0.0.0/8","data":"cn"}]})");
  EXPECT_TRUE(Verify(home_.File("ok.mmdb")));
  // Not held open: the descriptor count does not grow.
  auto fds = [] {
    // The iteration itself holds a descriptor on the directory, but it does so in both counts and
    // cancels out.
    int n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  const int before = fds();
  // Twenty calls turn a leak of one descriptor per call into a difference of 20.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(Verify(home_.File("ok.mmdb")));
  EXPECT_EQ(fds(), before);
}

TEST_F(Mmdb, OpenFailureIsLoggedAndRetriedNotFatal) {
  LogCapture logs;
  // Nothing has been written to the home directory yet, so this first use fails to open, but it
  // still gives a reader that can be asked.
  auto r = IPInstance();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Ok());
  EXPECT_TRUE(r->LookupCode(bytesOf("1.2.3.4")).empty());
  EXPECT_EQ(logs.Count("Can't load MMDB: ", log::LogLevel::Error), 1);
  // Within the retry interval the failed reader is reused without a new try.
  EXPECT_EQ(IPInstance().get(), r.get());
  EXPECT_EQ(logs.Count("Can't load MMDB: "), 1);
  // A reload (what the updater does after writing the file) tries at once.
  fx::WriteMmdb(home_.File("Country.mmdb"), R"({"database_type":"sing-geoip","records":[{"network":"1.2.3.0/24","data":"cn"}]})");
  // Without this the failed reader would go on being used until kRetryInterval, 10 seconds, had
  // passed, although the file is now there.
  ReloadIP();
  auto ok = IPInstance();
  EXPECT_TRUE(ok->Ok());
  EXPECT_EQ(ok->LookupCode(bytesOf("1.2.3.4")), std::vector<std::string>{"cn"});
  EXPECT_EQ(logs.Count("Load MMDB file: " + home_.File("Country.mmdb")), 1);

  // The ASN reader has its own state and message: it fails for lack of a file while the country
  // reader works.
  EXPECT_FALSE(ASNInstance()->Ok());
  EXPECT_EQ(logs.Count("Can't load ASN: ", log::LogLevel::Error), 1);
}

// Lookups from 8 threads while the file is replaced (temporary file and
// rename) and the reader reloaded over and over: every answer is one of the
// two files' answers, and nothing reads unmapped memory.
TEST_F(Mmdb, LookupsDuringReplaceAndReload) {
  // The files differ in type as well as in codes, so a reader pairing one file's kind with the
  // other's data would not go unnoticed.
  const std::string a = R"({"database_type":"sing-geoip","records":[{"network":"1.2.3.0/24","data":"cn"}]})";
  const std::string b = R"({"database_type":"Quorn-geoip0","records":[{"network":"1.2.3.0/24","data":["hk","cn"]}]})";
  fx::WriteMmdb(home_.File("a.mmdb"), a);
  fx::WriteMmdb(home_.File("b.mmdb"), b);
  const std::string bytesA = fx::ReadFile(home_.File("a.mmdb")), bytesB = fx::ReadFile(home_.File("b.mmdb"));
  fx::WriteFile(home_.File("Country.mmdb"), bytesA);

  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::atomic<long> lookups{0};
  std::vector<std::thread> threads;
  const auto ip = bytesOf("1.2.3.4");
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        // The shared pointer returned by IPInstance is a temporary that lives to the end of this
        // statement, so the reader stays alive through the lookup even when a reload replaces it
        // meanwhile.
        auto codes = IPInstance()->LookupCode(ip);
        const bool ok = codes == std::vector<std::string>{"cn"} || codes == std::vector<std::string>{"hk", "cn"};
        if (!ok) bad.fetch_add(1);
        lookups.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  // At least 20 swaps and 2 s, at most 400; 60 s bound the whole run.
  const auto start = std::chrono::steady_clock::now();
  const auto bound = start + std::chrono::seconds(60);
  int swaps = 0;
  // If a round takes under 5 ms, the 400 swaps are reached before the 2 seconds are over and end
  // the loop; slower rounds end it by time, once 20 swaps are done.
  while (swaps < 400 && std::chrono::steady_clock::now() < bound &&
         (swaps < 20 || std::chrono::steady_clock::now() < start + std::chrono::seconds(2))) {
    const std::string tmp = home_.File("Country.mmdb.tmp");
    // The file starts as A, so swap 0 writes B and each swap changes the content. The temporary
    // file is in the same directory, which lets rename replace the name in one step and leaves the
    // old file's mapped content untouched.
    fx::WriteFile(tmp, swaps % 2 == 0 ? bytesB : bytesA);
    ASSERT_EQ(::rename(tmp.c_str(), home_.File("Country.mmdb").c_str()), 0);
    ReloadIP();
    ++swaps;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GE(swaps, 20);
  // Guards against a pass without work: zero bad answers would mean nothing if the threads had
  // hardly run.
  EXPECT_GT(lookups.load(), 100);
}

}  // namespace
}  // namespace drovane::mmdb
