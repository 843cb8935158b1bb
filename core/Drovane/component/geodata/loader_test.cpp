/*
 * Writes small GeoSite and GeoIP files into a temporary home directory and reads them back through
 * the "standard" and "memconservative" loaders, comparing entries, error texts and logged
 * warnings. The fixture points the process-wide home directory at the temporary one, the write
 * helpers encode lists into it, and describe() flattens results to strings so that two loaders can
 * be compared in one line. The last test needs no files and feeds raw bytes straight to the
 * decoder.
 */
#include "component/geodata/loader.h"

#include <gtest/gtest.h>

#include "constant/path/path.h"
#include "testing/geodata/fixtures.h"
#include "testing/log_capture.h"
#include "testing/peer.h"

namespace drovane::geodata {
namespace {

namespace fx = kalvento::testing::geodata;

class GeodataLoader : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = fx::FixtureToolsMissing(); !why.empty()) SKIP_OR_FAIL(why);
    oldHome_ = constant::Path().HomeDir();
    constant::Path().SetHomeDir(home_.path());
  }
  void TearDown() override {
    // oldHome_ is still empty if SetUp stopped before saving it, and then there is nothing to put
    // back. This runs before home_ is destroyed, so the setting never points at a removed
    // directory.
    if (!oldHome_.empty()) constant::Path().SetHomeDir(oldHome_);
  }
  void writeSites(const std::vector<fx::SiteList>& lists, const std::string& name = "GeoSite.dat") {
    fx::WriteFile(home_.File(name), fx::EncodeGeoSiteList(lists));
  }
  void writeIPs(const std::vector<fx::IpList>& lists, const std::string& name = "GeoIP.dat") {
    fx::WriteFile(home_.File(name), fx::EncodeGeoIPList(lists));
  }
  // Each call makes a new implementation instance, so nothing cached by one call reaches the next.
  // A test about caching has to hold on to one Loader.
  static Loader loader(const char* name) {
    auto l = GetGeoDataLoader(name);
    EXPECT_TRUE(l) << name;
    return std::move(*l);
  }

  fx::TempDir home_;
  std::string oldHome_;
};

// An entry prints as type:value, then each attribute as @key, so a Full entry exact.cn with the
// attribute ads becomes "Full:exact.cn@ads;". List order is kept and therefore compared too.
std::string describe(const std::vector<router::Domain>& ds) {
  std::string out;
  for (const auto& d : ds) {
    out += router::DomainTypeName(d.type) + ":" + d.value;
    for (const auto& a : d.attribute) out += "@" + a.key;
    out += ";";
  }
  return out;
}

std::string describe(const std::vector<router::CIDR>& cs) {
  std::string out;
  for (const auto& c : cs) out += std::to_string(c.ip.size()) + "/" + std::to_string(c.prefix) + ";";
  return out;
}

TEST_F(GeodataLoader, BothLoadersAgreeOnEveryList) {
  // "long" has entries of 128 bytes and more (multi-byte length varints);
  // "dup" appears twice, and the first one counts; "MiXed" differs in case.
  std::vector<fx::SiteDomain> longList;
  // The 40 names alone take 10 * 18 + 30 * 19 = 750 bytes. One varint byte holds at most 127, so
  // the length of this list needs two.
  for (int i = 0; i < 40; ++i) longList.push_back({"Domain", "host" + std::to_string(i) + ".long.example"});
  const std::vector<fx::SiteList> lists = {
      {"cn", {{"Domain", "example.cn"}, {"Full", "exact.cn", {"ads"}}, {"Plain", "baidu"}, {"Regex", "^a[0-9]+\\.cn$"}}},
      {"long", longList},
      {"dup", {{"Full", "first.dup"}}},
      {"MiXed", {{"Domain", "mixed.example"}}},
      {"dup", {{"Full", "second.dup"}}},
  };
  writeSites(lists);
  // "cn" mixes both address families, and "big" stands before "us", so the scan has to step over
  // it to reach "us".
  writeIPs({{"cn", {"1.0.1.0/24", "2400:da00::/32"}},
            {"big", {"10.0.0.0/8", "11.0.0.0/8", "12.0.0.0/8", "13.0.0.0/8", "14.0.0.0/8", "15.0.0.0/8", "16.0.0.0/8",
                     "17.0.0.0/8", "18.0.0.0/8", "19.0.0.0/8", "20.0.0.0/8", "21.0.0.0/8", "22.0.0.0/8"}},
            {"us", {"8.8.8.0/24"}}});
  auto std = loader("standard");
  auto mem = loader("memconservative");
  // "CN" and "MIXED" differ in case from the file's "cn" and "MiXed", so case must be ignored on
  // both sides of the comparison.
  for (const char* code : {"cn", "CN", "long", "dup", "mixed", "MIXED"}) {
    auto a = std.LoadGeoSite(code);
    auto b = mem.LoadGeoSite(code);
    ASSERT_TRUE(a) << code << ": " << a.error().text();
    ASSERT_TRUE(b) << code << ": " << b.error().text();
    EXPECT_EQ(describe(*a), describe(*b)) << code;
  }
  // The loop has already shown that both loaders agree, so checking the exact content through one
  // of them is enough.
  EXPECT_EQ(describe(*std.LoadGeoSite("dup")), "Full:first.dup;");
  EXPECT_EQ(describe(*std.LoadGeoSite("cn")), "Domain:example.cn;Full:exact.cn@ads;Plain:baidu;Regex:^a[0-9]+\\.cn$;");
  EXPECT_EQ(std.LoadGeoSite("long")->size(), 40u);
  for (const char* code : {"cn", "big", "US"}) {
    auto a = std.LoadGeoIP(code);
    auto b = mem.LoadGeoIP(code);
    ASSERT_TRUE(a && b) << code;
    EXPECT_EQ(describe(*a), describe(*b)) << code;
  }
  EXPECT_EQ(describe(*std.LoadGeoIP("cn")), "4/24;16/32;");
}

// An absent code is an ordinary answer and not a format error. The scanning loader wraps it in its
// own text but must not decode the whole file as a second try, which the log count at the end
// checks.
TEST_F(GeodataLoader, AbsentCodeTexts) {
  writeSites({{"cn", {{"Full", "a.cn"}}}});
  writeIPs({{"cn", {"1.0.1.0/24"}}});
  kalvento::testing::LogCapture logs;
  auto a = loader("standard").LoadGeoSite("xx");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().text(), "list xx not found");
  auto b = loader("memconservative").LoadGeoSite("xx");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().text(), "failed to decode geodata file: GeoSite.dat, base error: list xx not found in GeoSite.dat");
  auto c = loader("standard").LoadGeoIP("xx");
  EXPECT_EQ(c.error().text(), "country xx not found");
  auto d = loader("memconservative").LoadGeoIP("xx");
  EXPECT_EQ(d.error().text(),
            "failed to decode geodata file: GeoIP.dat, base error: country code xx not found in GeoIP.dat");
  EXPECT_EQ(logs.Count("fallback to the original ReadFile method"), 0);
}

// No file is written here, so both loaders fail on opening. The scanning loader puts its decode
// message in front of the same open error.
TEST_F(GeodataLoader, MissingFile) {
  auto a = loader("standard").LoadGeoSite("cn");
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().text().starts_with("failed to open file: GeoSite.dat, base error: ")) << a.error().text();
  auto b = loader("memconservative").LoadGeoIP("cn");
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().text().starts_with("failed to decode geodata file: GeoIP.dat, base error: failed to open file: "))
      << b.error().text();
}

TEST_F(GeodataLoader, ScanFormatErrorsFallBackToTheFullDecode) {
  const std::string good = fx::EncodeGeoSiteList({{"cn", {{"Full", "a.cn"}}}});
  struct Case {
    const char* name;
    std::string bytes;
    bool loads;          // the full decode finds "cn"
    bool warns = true;   // the scan gives up and falls back
  };
  // The varint ff ff ff ff 0f is 4 * 7 one bits plus 0x0f << 28, that is 4294967295, while four
  // bytes follow. The literal is split before "cn" because c is a hex digit and would otherwise be
  // read as part of \x02.
  std::string hugeEntry = "\x0a\xff\xff\xff\xff\x0f\x0a\x02" "cn";  // claims a 4 GiB entry
  // Eleven bytes of varint, one more than the ten a 64-bit value can take.
  std::string badVarint = "\x0a\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01";
  // In "code beyond its entry" the entry is 3 bytes long. The code's tag and length use two of
  // them, which leaves one byte for a code that claims five.
  const Case cases[] = {
      // An unknown varint field first: not a 0x0A tag for the scan, fine for the decoder.
      {"unknown leading field", std::string("\x10\x01", 2) + good, true},
      {"text file", "<html>502 Bad Gateway</html>", false},
      {"huge entry length", hugeEntry, false},
      {"overlong varint", badVarint, false},
      // The code's length runs past its entry.
      {"code beyond its entry", std::string("\x0a\x03\x0a\x05" "cnxyz", 9), false},
      // Cut inside the wanted entry: a short read.
      {"truncated entry", good.substr(0, good.size() - 2), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fx::WriteFile(home_.File("GeoSite.dat"), c.bytes);
    kalvento::testing::LogCapture logs;
    auto r = loader("memconservative").LoadGeoSite("cn");
    EXPECT_EQ(bool(r), c.loads) << (r ? std::string() : r.error().text());
    if (c.loads && r) {
      EXPECT_EQ(describe(*r), "Full:a.cn;");
    }
    // One warning shows that the scan gave up and the full decode was tried, whether or not that
    // decode then succeeded.
    EXPECT_EQ(logs.Count("failed to decode geosite file: GeoSite.dat, fallback to the original ReadFile method",
                         log::LogLevel::Warning),
              c.warns ? 1 : 0);
    // The standard loader reads the same bytes, which ties the outcome of the fallback to that of
    // a plain full decode.
    auto s = loader("standard").LoadGeoSite("cn");
    EXPECT_EQ(bool(s), c.loads);
    if (!c.loads && !s) {
      EXPECT_EQ(s.error().text(), "proto: cannot parse invalid wire-format data");
    }
  }
}

// Differs from the truncated case above in that the damaged entry is not the one asked for, so the
// missing bytes are never needed and the answer is a plain "not found".
TEST_F(GeodataLoader, FileEndingBetweenEntriesIsNotFoundWithoutFallback) {
  const std::string good = fx::EncodeGeoSiteList({{"aa", {{"Full", "a.aa"}}}, {"bb", {{"Full", "b.bb"}}}});
  // Cut inside the second entry, which the scan never reads: it seeks past
  // the end and finds no more entries.
  fx::WriteFile(home_.File("GeoSite.dat"), good.substr(0, good.size() - 3));
  kalvento::testing::LogCapture logs;
  auto r = loader("memconservative").LoadGeoSite("zz");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("list zz not found in GeoSite.dat"), std::string::npos) << r.error().text();
  EXPECT_EQ(logs.Count("fallback"), 0);
}

TEST_F(GeodataLoader, ByBytes) {
  const std::string sites = fx::EncodeGeoSiteList({{"cn", {{"Domain", "a.cn"}}}});
  const std::string ips = fx::EncodeGeoIPList({{"cn", {"1.0.1.0/24"}}});
  auto mem = loader("memconservative");
  EXPECT_EQ(mem.Impl().LoadSiteByBytes(AsBytes(sites), "cn").error().text(),
            "memConservative do not support LoadSiteByBytes");
  EXPECT_EQ(mem.Impl().LoadIPByBytes(AsBytes(ips), "cn").error().text(),
            "memConservative do not support LoadIPByBytes");
  auto std = loader("standard");
  EXPECT_EQ(describe(*std.Impl().LoadSiteByBytes(AsBytes(sites), "CN")), "Domain:a.cn;");
  EXPECT_EQ(describe(*std.Impl().LoadIPByBytes(AsBytes(ips), "cn")), "4/24;");
}

TEST_F(GeodataLoader, RegistryAndSetting) {
  const std::string before = LoaderName();
  EXPECT_EQ(before, "memconservative");
  SetLoader("memc");
  EXPECT_EQ(LoaderName(), "memconservative");
  // Setting an unknown name succeeds and is reported back as given. The error appears only when a
  // loader is requested under it.
  SetLoader("nosuch");
  EXPECT_EQ(LoaderName(), "nosuch");
  auto l = GetGeoDataLoader(LoaderName());
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().text(), "unable to locate GeoData loader nosuch");
  EXPECT_FALSE(GetGeoDataLoader("Standard"));  // names are case-sensitive
  // The loader name is process-wide and the fixture does not restore it, so later tests rely on
  // this line.
  SetLoader(before);
}

TEST_F(GeodataLoader, OneMemConservativeInstanceDecodesOnce) {
  writeSites({{"cn", {{"Full", "a.cn"}}}});
  auto mem = loader("memconservative");
  ASSERT_TRUE(mem.LoadGeoSite("cn"));
  // The entry is cached under the lower-cased path and code.
  fx::WriteFile(home_.File("GeoSite.dat"), "garbage");
  auto again = mem.LoadGeoSite("CN");
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(describe(*again), "Full:a.cn;");
  // A new instance reads the file again.
  EXPECT_FALSE(loader("memconservative").LoadGeoSite("cn"));
}

TEST(GeodataWire, DecoderChecksLengthsAgainstWhatRemains) {
  // Each of these claims more bytes than follow.
  const std::vector<std::string> bad = {
      std::string("\x0a\x05\x0a\x01", 4),
      std::string("\x0a\xff\xff\xff\xff\xff\xff\xff\xff\x7f", 10),
      std::string("\x0a\x03\x12\x7f\x00", 5),
      std::string("\x0b", 1),  // a group tag
      std::string("\x00", 1),  // field number 0
  };
  for (const auto& b : bad) {
    EXPECT_FALSE(router::DecodeGeoSiteList(AsBytes(b))) << testing::PrintToString(b);
    EXPECT_FALSE(router::DecodeGeoIPList(AsBytes(b))) << testing::PrintToString(b);
  }
  // Empty input is a valid list with no entries.
  EXPECT_TRUE(router::DecodeGeoSiteList(AsBytes("")));
  // A type number without a name prints as the number itself.
  EXPECT_EQ(router::DomainTypeName(7), "7");
  EXPECT_EQ(router::DomainTypeName(2), "Domain");
}

}  // namespace
}  // namespace drovane::geodata
