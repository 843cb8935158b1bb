/*
 * Builds mrs files byte by byte, or through the real writers, and checks what the readers make of
 * them. Header and I64 lay out the uncompressed header, DomainBody and CidrBody give valid bodies,
 * and Zstd wraps the joined text, so a test can break one part and keep the rest valid. The later
 * tests turn to the stream itself: skipped extra blocks, several frames, cuts, the size cap, and
 * random damage that must end in an error or a usable set.
 */
#include "rules/mrs/mrs.h"

#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "component/trie/domain_trie.h"
#include "testing/fuzz.h"

namespace drovane::mrs {
namespace {

// The span borrows the string's bytes, so the string must outlive its use. A temporary is enough
// when the call finishes within the same full expression, as in Bytes(file.str()) passed to
// ReadMrsFile.
std::span<const std::uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Each call gives one complete frame, so joining two results gives a stream of two frames.
std::string Zstd(const std::string& plain) {
  auto z = ZstdCompress(Bytes(plain));
  EXPECT_TRUE(z);
  return std::string(z->begin(), z->end());
}

// Fills the eight bytes from the last to the first, which makes them big-endian: 1 becomes seven
// zero bytes and then 0x01. The cast to unsigned makes the shifts well defined for negatives, and
// -1 becomes eight 0xff bytes.
std::string I64(std::int64_t v) {
  std::string b(8, '\0');
  auto u = static_cast<std::uint64_t>(v);
  for (int i = 7; i >= 0; --i, u >>= 8) b[i] = static_cast<char>(u & 0xff);
  return b;
}

// An extra_len of -2 means "use the real size of extra". Any other value is written as it is, so
// -1 can stand in the file as a bad length and 100 can promise bytes that do not follow. Without
// extra bytes the header is 4 + 1 + 8 + 8 = 21 bytes.
std::string Header(std::uint8_t behavior, std::int64_t count, const std::string& extra = "",
                   std::int64_t extra_len = -2) {
  return std::string("MRS\x01", 4) + std::string(1, static_cast<char>(behavior)) + I64(count) +
         I64(extra_len == -2 ? static_cast<std::int64_t>(extra.size()) : extra_len) + extra;
}

std::shared_ptr<trie::DomainSet> Domains() {
  trie::DomainTrie<> t;
  for (const char* p : {"+.example.com", "*.cdn.net", "exact.org"}) EXPECT_TRUE(t.Insert(p, {}));
  return t.NewDomainSet();
}

// The three prefixes do not overlap, so Merge leaves three ranges; ExtraBlockIsSkipped relies on
// that number.
cidr::IpCidrSet Cidrs() {
  cidr::IpCidrSet s;
  for (const char* p : {"10.0.0.0/8", "192.168.0.0/16", "2001:db8::/32"}) EXPECT_TRUE(s.AddIpCidrForString(p));
  EXPECT_TRUE(s.Merge());
  return s;
}

std::string DomainBody() {
  std::ostringstream o;
  EXPECT_TRUE(Domains()->WriteBin(o));
  return o.str();
}

std::string CidrBody() {
  std::ostringstream o;
  EXPECT_TRUE(Cidrs().WriteBin(o));
  return o.str();
}

TEST(Mrs, DomainRoundTrip) {
  std::ostringstream file;
  ASSERT_TRUE(WriteDomainMrs(file, *Domains(), 3));
  const std::string bytes = file.str();
  auto r = ReadMrsFile(Bytes(bytes), RuleBehavior::Domain);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->behavior, RuleBehavior::Domain);
  EXPECT_EQ(r->count, 3);
  ASSERT_NE(r->domain, nullptr);
  EXPECT_EQ(r->ipcidr, nullptr);
  EXPECT_TRUE(r->domain->Has("www.example.com"));
  EXPECT_TRUE(r->domain->Has("example.com"));
  EXPECT_TRUE(r->domain->Has("a.cdn.net"));
  // "*.cdn.net" needs a label in front, while "+.example.com" above also matches the bare name.
  EXPECT_FALSE(r->domain->Has("cdn.net"));
  // The overload without a behaviour must find it from the header byte.
  auto any = ReadMrsFile(Bytes(bytes));
  ASSERT_TRUE(any);
  EXPECT_EQ(any->behavior, RuleBehavior::Domain);
}

TEST(Mrs, IpCidrRoundTrip) {
  std::ostringstream file;
  ASSERT_TRUE(WriteIpCidrMrs(file, Cidrs(), 3));
  auto r = ReadMrsFile(Bytes(file.str()));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->behavior, RuleBehavior::IPCIDR);
  ASSERT_NE(r->ipcidr, nullptr);
  EXPECT_EQ(r->ipcidr->Ranges(), Cidrs().Ranges());
  EXPECT_TRUE(r->ipcidr->IsContain(netip::Addr::MustParse("192.168.1.1")));
}

// The body holds three patterns but the header claims 987654321. The reader must get the header's
// number as it stands, with no check against the body.
TEST(Mrs, CountIsTheHeadersWhateverTheBody) {
  const std::string file = Zstd(Header(0, 987654321) + DomainBody());
  std::int64_t got = -1;
  auto st = ParseMrs(Bytes(file), RuleBehavior::Domain, [&](std::istream& body, std::int64_t count) -> Status {
    got = count;
    auto set = trie::ReadDomainSetBin(body);
    if (!set) return Fail(set.error());
    return {};
  });
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(got, 987654321);
}

TEST(Mrs, HeaderAndBodyErrors) {
  std::string v2body = DomainBody();
  // The first byte of a body is its version.
  v2body[0] = 2;
  std::string zero_labels = DomainBody();
  // The labels count sits after version, leaves and bitmap arrays.
  {
    auto set = Domains();
    // Skips the version byte, then a count and its 8-byte words for the leaves, then the same for
    // the bitmap. With one word in each array that would be 1 + 8 + 8 + 8 + 8 = 33.
    const std::size_t at = 1 + 8 + 8 * set->Leaves().size() + 8 + 8 * set->LabelBitmap().Words().size();
    // Overwrites just the eight count bytes; the labels after them stay in place.
    zero_labels = zero_labels.substr(0, at) + I64(0) + zero_labels.substr(at + 8);
  }
  struct Case {
    std::string name;
    std::string file;
    RuleBehavior behavior;
    std::string text;
  };
  // The end-of-input cases differ by where the data stops. A stream that ends on a field boundary
  // gives "EOF", as with a header and no body. The cut header keeps 9 bytes, which is magic,
  // behaviour and 4 of the 8 count bytes, so it ends inside a field and gives "unexpected EOF".
  const std::vector<Case> cases = {
      {"ipcidr file to domain", Zstd(Header(1, 1) + CidrBody()), RuleBehavior::Domain, "invalid behavior"},
      {"domain file to ipcidr", Zstd(Header(0, 1) + DomainBody()), RuleBehavior::IPCIDR, "invalid behavior"},
      {"classical", Zstd(Header(2, 1) + DomainBody()), RuleBehavior::Classical, "invalid format"},
      {"zstd of plain text", Zstd("payload:\n  - example.com\n"), RuleBehavior::Domain, "invalid MrsMagic bytes"},
      {"extra length -1", Zstd(Header(0, 1, "", -1) + DomainBody()), RuleBehavior::Domain, "length is invalid"},
      {"labels count 0", Zstd(Header(0, 1) + zero_labels), RuleBehavior::Domain, "length is invalid"},
      {"body version 2", Zstd(Header(0, 1) + v2body), RuleBehavior::Domain, "version is invalid"},
      {"ipcidr count 0", Zstd(Header(1, 1) + std::string("\x01", 1) + I64(0)), RuleBehavior::IPCIDR,
       "length is invalid"},
      {"empty stream", "", RuleBehavior::Domain, "EOF"},
      {"header only", Zstd(Header(0, 1)), RuleBehavior::Domain, "EOF"},
      {"cut header", Zstd(Header(0, 1).substr(0, 9)), RuleBehavior::Domain, "unexpected EOF"},
      {"extra past the end", Zstd(Header(0, 1, "", 100)), RuleBehavior::Domain, "EOF"},
  };
  for (const auto& c : cases) {
    auto r = ReadMrsFile(Bytes(c.file), c.behavior);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.text) << c.name;
  }
  EXPECT_TRUE(ReadMrsFile(Bytes(Zstd(Header(1, 1) + CidrBody())), RuleBehavior::Domain).error().is(kErrInvalidBehavior));
  // With no behaviour asked for, byte 3 is still refused because it names neither kind of set.
  EXPECT_TRUE(ReadMrsFile(Bytes(Zstd(Header(3, 1) + CidrBody()))).error().is(kErrInvalidBehavior));
}

TEST(Mrs, ClassicalOrNoReaderIsRefusedBeforeReading) {
  bool called = false;
  // Had decompression been tried first, this text would have given a "zstd: " error instead of the
  // format error.
  auto st = ParseMrs(Bytes(std::string("not even zstd")), RuleBehavior::Classical,
                     [&](std::istream&, std::int64_t) -> Status {
                       called = true;
                       return {};
                     });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(kErrInvalidFormat));
  EXPECT_FALSE(called);
  // nullptr becomes an empty std::function, the other case refused up front.
  auto none = ParseMrs(Bytes(std::string("x")), RuleBehavior::Domain, nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "invalid format");
  std::ostringstream out;
  EXPECT_FALSE(WriteMrsFile(out, RuleBehavior::Classical, 1, [](std::ostream&) -> Status { return {}; }));
}

TEST(Mrs, ExtraBlockIsSkipped) {
  // Were the five extra bytes not skipped, the body would start at the character '1' and fail its
  // version check.
  const std::string file = Zstd(Header(0, 1, "12345") + DomainBody());
  auto r = ReadMrsFile(Bytes(file), RuleBehavior::Domain);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->domain->Has("exact.org"));
  std::ostringstream o;
  ASSERT_TRUE(WriteMrsFile(
      o, RuleBehavior::IPCIDR, 3, [](std::ostream& b) { return Cidrs().WriteBin(b); },
      Bytes(std::string(5000, 'x'))));
  auto c = ReadMrsFile(Bytes(o.str()));
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->ipcidr->Ranges().size(), 3u);
}

TEST(Mrs, NotZstdGivesTheDecompressorsError) {
  auto r = ReadMrsFile(Bytes(std::string("payload:\n  - example.com\n")), RuleBehavior::Domain);
  ASSERT_FALSE(r);
  // rfind with position 0 can match just at the start, so this tests for the prefix and leaves the
  // library's own wording open.
  EXPECT_EQ(r.error().text().rfind("zstd: ", 0), 0u) << r.error().text();
}

TEST(Mrs, SeveralFramesMakeOneStream) {
  // The frame boundary falls between header and body, so the reader has to carry on into the
  // second frame.
  const std::string file = Zstd(Header(0, 1)) + Zstd(DomainBody());
  auto r = ReadMrsFile(Bytes(file), RuleBehavior::Domain);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->domain->Has("a.example.com"));
}

TEST(Mrs, TruncatedStreamsFail) {
  std::ostringstream o;
  ASSERT_TRUE(WriteDomainMrs(o, *Domains(), 3));
  const std::string file = o.str();
  // Each proper prefix must fail, from the empty file up to the one that lacks a single byte.
  for (std::size_t cut = 0; cut < file.size(); ++cut) {
    auto r = ReadMrsFile(Bytes(file.substr(0, cut)), RuleBehavior::Domain);
    EXPECT_FALSE(r) << "cut at " << cut;
  }
  // Without its last byte the frame never completes, so the decompressor's error must win over
  // whatever the body reader saw.
  auto r = ReadMrsFile(Bytes(file.substr(0, file.size() - 1)), RuleBehavior::Domain);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kUnexpectedEOF)) << r.error().text();
}

TEST(Mrs, DecompressedSizeIsCapped) {
  const std::string plain = Header(0, 1) + DomainBody();
  const std::string file = Zstd(plain);
  // A cap of 20 is one byte less than the header alone.
  auto small = ReadMrsFile(Bytes(file), RuleBehavior::Domain, 20);
  ASSERT_FALSE(small);
  EXPECT_TRUE(small.error().is(kErrTooLarge)) << small.error().text();
  // The cap is inclusive: a stream of exactly that size still reads.
  EXPECT_TRUE(ReadMrsFile(Bytes(file), RuleBehavior::Domain, plain.size()));
  // A small file whose extra block inflates past 64 MiB stops at the cap.
  const std::int64_t huge = static_cast<std::int64_t>(kMaxDecompressedSize) + (1 << 20);
  const std::string bomb = Zstd(Header(0, 1, std::string(static_cast<std::size_t>(huge), '\0')));
  ASSERT_LT(bomb.size(), 64u * 1024);
  auto r = ReadMrsFile(Bytes(bomb), RuleBehavior::Domain);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kErrTooLarge)) << r.error().text();
  EXPECT_EQ(r.error().text(), "decompressed size exceeds limit");
}

TEST(ZstdReader, EmptyFramesAndErrors) {
  // No input at all opens normally and reads as an empty stream without an error.
  auto empty = ZstdReader::Open({});
  ASSERT_TRUE(empty);
  char c;
  EXPECT_FALSE((*empty)->read(&c, 1));
  EXPECT_FALSE((*empty)->error());

  // Longer than one output buffer of the decoder, so the stream has to refill several times within
  // the first frame.
  const std::string data(300000, 'q');
  const std::string two = Zstd(data) + Zstd("tail");
  auto r = ZstdReader::Open(Bytes(two));
  ASSERT_TRUE(r);
  // The extra parentheses are needed: without them this line would parse as the declaration of a
  // function.
  std::string got((std::istreambuf_iterator<char>(**r)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, data + "tail");
  EXPECT_FALSE((*r)->error());
  EXPECT_EQ((*r)->produced(), got.size());

  const std::string cut = Zstd(data).substr(0, 10);
  auto t = ZstdReader::Open(Bytes(cut));
  ASSERT_TRUE(t);
  std::string partial((std::istreambuf_iterator<char>(**t)), std::istreambuf_iterator<char>());
  EXPECT_TRUE((*t)->error().is(kUnexpectedEOF));
}

// ---------------------------------------------------------------------------
// Damaged files give errors, never crashes or unbounded memory.

TEST(MrsFuzz, MutatedFilesGiveErrorsOnly) {
  std::mt19937_64 rng(kalvento::testing::FuzzSeed(2024));
  trie::DomainTrie<> t;
  for (int i = 0; i < 200; ++i) {
    EXPECT_TRUE(t.Insert(fmt::format("{}{}.{}.{}", rng() % 3 == 0 ? "+." : "", rng() % 50, rng() % 7 == 0 ? "*" : "x",
                                     rng() % 2 ? "com" : "net"),
                         {}));
  }
  std::ostringstream dom_body;
  ASSERT_TRUE(t.NewDomainSet()->WriteBin(dom_body));
  cidr::IpCidrSet cs;
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(cs.AddIpCidrForString(fmt::format("{}.{}.0.0/16", rng() % 256, rng() % 256)));
  ASSERT_TRUE(cs.Merge());
  std::ostringstream cidr_body;
  ASSERT_TRUE(cs.WriteBin(cidr_body));
  // Even iterations damage the domain file, odd ones the ipcidr file, which also carries a
  // three-byte extra block.
  const std::vector<std::string> plains = {Header(0, 200) + dom_body.str(), Header(1, 50, "xyz") + cidr_body.str()};

  const std::size_t iterations = kalvento::testing::FuzzIterations(1500);
  std::size_t accepted = 0;
  for (std::size_t it = 0; it < iterations; ++it) {
    const std::string& plain = plains[it % 2];
    std::string file;
    // Damage before compression passes the decompressor and reaches the header and body readers;
    // damage afterwards tests the decompressor first.
    if (rng() % 2 == 0) {
      // Damage inside the stream: headers, counts and arrays.
      std::string p = plain;
      kalvento::testing::Mutate(p, rng);
      file = Zstd(p);
    } else {
      // Damage to the compressed bytes.
      file = Zstd(plain);
      kalvento::testing::Mutate(file, rng);
    }
    auto r = ReadMrsFile(Bytes(file), std::size_t{1} << 20);
    if (!r) {
      EXPECT_FALSE(r.error().text().empty());
      continue;
    }
    ++accepted;
    if (r->domain) {
      for (const char* n : {"1.x.com", "a.b.net", "x.com", ""}) (void)r->domain->Has(n);
      std::size_t keys = 0;
      // The callback returns false at the 100000th key, which bounds the walk over a damaged set.
      r->domain->Foreach([&](const std::string&) { return ++keys < 100000; });
    }
    if (r->ipcidr) (void)r->ipcidr->IsContain(netip::Addr::MustParse("10.1.2.3"));
  }
  // Guards the test itself: if no file were accepted, the lookups above would never have run.
  EXPECT_GT(accepted, 0u);
}

}  // namespace
}  // namespace drovane::mrs
