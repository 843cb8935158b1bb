/*
 * Checks the succinct domain set from pattern to answer and from bytes back to a set. Patterns
 * usually go through a DomainTrie, whose set is queried, listed or written out, then read back and
 * compared with its source. Hand-made and damaged byte strings test what the reader refuses. The
 * differential tests use the trie as the reference, asking it and the sets about the same random
 * names. Their generators share one random engine per test, so adding or moving a draw changes
 * every pattern and name after it.
 */
#include "component/trie/domain_set.h"

#include <algorithm>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "component/trie/domain_trie.h"
#include "testing/fuzz.h"

namespace drovane::trie {
namespace {

// Going through the trie matters: it rewrites patterns before the set sees them. "+.b.c" arrives
// as the two keys "b.c" and "+.b.c", and ".b.c" as "+.b.c" alone.
std::shared_ptr<DomainSet> SetOf(const std::vector<std::string>& patterns) {
  DomainTrie<> t;
  // EXPECT, since a fatal ASSERT cannot be used in a function that returns a value.
  for (const auto& p : patterns) EXPECT_TRUE(t.Insert(p, {})) << p;
  return t.NewDomainSet();
}

std::string Bin(const DomainSet& s) {
  std::ostringstream out;
  EXPECT_TRUE(s.WriteBin(out));
  return out.str();
}

Result<std::shared_ptr<DomainSet>> Read(const std::string& bytes) {
  std::istringstream in(bytes);
  return ReadDomainSetBin(in);
}

std::vector<std::string> Keys(const DomainSet& s) {
  std::vector<std::string> out;
  s.Foreach([&](const std::string& k) {
    out.push_back(k);
    return true;
  });
  return out;
}

TEST(DomainSet, PlusAndStarPatterns) {
  auto s = SetOf({"+.b.c", "*.e.f"});
  ASSERT_NE(s, nullptr);
  for (const char* yes : {"b.c", "a.a.b.c", "a.b.c", "x.e.f", "B.C", "X.E.F", "A.A.B.C"}) {
    EXPECT_TRUE(s->Has(yes)) << yes;
    EXPECT_TRUE(s->MatchDomain(yes)) << yes;
  }
  // "ab.c" reverses to "c.ba" and needs a "." after "c.b" where it has an "a". "a.a.e.f" fails
  // because "*" takes one label and the node after it has no "." to go on with.
  for (const char* no : {"ab.c", "e.f", "a.a.e.f", "c", "f", "", "b.c.d"}) EXPECT_FALSE(s->Has(no)) << no;
}

TEST(DomainSet, LeadingDotNeedsAMoreLabel) {
  auto s = SetOf({".b.c"});
  // The reversed name "c.b" ends on an inner node that is no leaf, and "+" needs at least one more
  // character.
  EXPECT_FALSE(s->Has("b.c"));
  EXPECT_TRUE(s->Has("a.b.c"));
  EXPECT_TRUE(s->Has("a.a.b.c"));
  EXPECT_FALSE(s->Has("xb.c"));
}

TEST(DomainSet, StarInTheMiddle) {
  auto s = SetOf({"a.*.c", "q.*.c"});
  EXPECT_TRUE(s->Has("a.x.c"));
  EXPECT_TRUE(s->Has("q.longer-label.c"));
  EXPECT_FALSE(s->Has("a.c"));
  // Reversed, "*" takes "y" and stops at the dot; the next label must then start with "a" or "q",
  // but the name has "x".
  EXPECT_FALSE(s->Has("a.x.y.c"));
  EXPECT_FALSE(s->Has("b.x.c"));
}

TEST(DomainSet, EarlierWildcardIsTriedWhenALaterOneCannotGoOn) {
  // In "x*" the wildcard is followed by "x", not by a "." label, so it can
  // never go on. A name that enters it must still be tried against the
  // earlier "*" of q.r.*.c.
  auto s = BuildDomainSet({"q.r.*.c", "s.x*.y.c"});
  ASSERT_NE(s, nullptr);
  // Reversed, the name is "c.y.r.q". It saves a cursor at "*" after "c." and another after "c.y.",
  // then gets stuck on "r". The later cursor is popped first and finds only "x" below it; the
  // earlier one takes "y" and follows ".r.q" to a leaf.
  EXPECT_TRUE(s->Has("q.r.y.c"));
  EXPECT_FALSE(s->Has("s.xa.y.c"));
  EXPECT_FALSE(s->Has("s.r.y.c"));
}

TEST(DomainSet, ExactPathThatEndsEarlyFallsBackToWildcard) {
  // "ab.c" walks the exact path of x.ab.c and ends on a node that is no key;
  // *.c must still answer.
  auto s = SetOf({"*.c", "x.ab.c"});
  EXPECT_TRUE(s->Has("ab.c"));
  EXPECT_TRUE(s->Has("x.ab.c"));
  // "*" could take "ab", but its node has no "." label to carry on to "y", and the exact path
  // allows only "x" there.
  EXPECT_FALSE(s->Has("y.ab.c"));
  auto plus = SetOf({"+.c", "x.ab.c"});
  // "+" sorts before the letters, so the walk answers at that label and never enters the exact
  // path.
  EXPECT_TRUE(plus->Has("ab.c"));
}

TEST(DomainSet, ForeachGivesUnreversedKeysInReversedOrder) {
  auto s = SetOf({"+.b.c", "d.e", "a.b.c"});
  // Reversed keys in order: "c.b", "c.b.+", "c.b.a", "e.d".
  EXPECT_EQ(Keys(*s), (std::vector<std::string>{"b.c", "+.b.c", "a.b.c", "d.e"}));
  int calls = 0;
  // The second call gives false, which must end the whole walk and not just the current branch.
  s->Foreach([&](const std::string&) { return ++calls < 2; });
  EXPECT_EQ(calls, 2);
}

TEST(DomainSet, UnicodeKeysAndNames) {
  auto s = SetOf({"Bücher.DE", "+.straße.de"});
  EXPECT_TRUE(s->Has("bücher.de"));
  EXPECT_TRUE(s->Has("BÜCHER.de"));
  // Lower-casing does not turn "SS" into "ß", so the two spellings stay different names.
  EXPECT_TRUE(s->Has("www.STRASSE.de") == false);
  EXPECT_TRUE(s->Has("www.straße.de"));
  EXPECT_EQ(Keys(*s), (std::vector<std::string>{"straße.de", "+.straße.de", "bücher.de"}));
}

TEST(DomainSet, BinaryRoundTripKeepsAnswersAndArrays) {
  auto s = SetOf({"+.google.com", "*.cdn.net", "a.b.c", "x.y", ".only.sub"});
  const std::string bin = Bin(*s);
  ASSERT_EQ(static_cast<std::uint8_t>(bin[0]), 1);
  auto r = Read(bin);
  ASSERT_TRUE(r) << r.error().text();
  const DomainSet& back = **r;
  EXPECT_TRUE(std::equal(back.Leaves().begin(), back.Leaves().end(), s->Leaves().begin(), s->Leaves().end()));
  EXPECT_TRUE(std::equal(back.Labels().begin(), back.Labels().end(), s->Labels().begin(), s->Labels().end()));
  EXPECT_EQ(Keys(back), Keys(*s));
  // The names include misses such as "cdn.net" and "only.sub", so a reader that made every lookup
  // succeed would fail here.
  for (const char* n : {"google.com", "mail.google.com", "x.cdn.net", "cdn.net", "a.b.c", "q.only.sub", "only.sub"})
    EXPECT_EQ(back.Has(n), s->Has(n)) << n;
  EXPECT_EQ(Bin(back), bin);
}

TEST(DomainSet, BinaryLayoutOfASmallSet) {
  // One key "a": root with label 'a' (bits 0 1), leaf node 1 (bit 1).
  auto s = BuildDomainSet({"a"});
  const std::string bin = Bin(*s);
  const std::string want = std::string("\x01", 1) + std::string("\0\0\0\0\0\0\0\x01", 8) +
                           std::string("\0\0\0\0\0\0\0\x02", 8) + std::string("\0\0\0\0\0\0\0\x01", 8) +
                           std::string("\0\0\0\0\0\0\0\x06", 8) + std::string("\0\0\0\0\0\0\0\x01", 8) + "a";
  // Leaves word 2 is bit 1, for node 1. Bitmap word 6 is bits 0 1 1 from the lowest up: the label,
  // the root's close and node 1's close.
  EXPECT_EQ(bin, want);
}

// Patches the big-endian count at a byte offset.
std::string WithCount(std::string bin, std::size_t at, std::int64_t v) {
  // Fills from the last byte back, taking the low 8 bits each time. The right shift keeps the
  // sign, so -1 becomes eight 0xff bytes.
  for (int i = 7; i >= 0; --i) {
    bin[at + i] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
  return bin;
}

TEST(DomainSet, ReaderRefusals) {
  auto s = BuildDomainSet({"a"});
  // The counts therefore start at offsets 1, 17 and 33, and the single label byte is at 41. A cut
  // exactly where a field starts gives kEOF, as at 33 or 41; a cut at 5 leaves four bytes of a
  // count and gives kUnexpectedEOF.
  const std::string bin = Bin(*s);  // 1 + 8+8 + 8+8 + 8+1 bytes
  struct Case {
    std::string name;
    std::string bytes;
    Error want;
  };
  std::string v2 = bin;
  v2[0] = 2;
  const std::vector<Case> cases = {
      {"empty", "", kEOF},
      {"version 2", v2, kErrVersionInvalid},
      {"leaves count 0", WithCount(bin, 1, 0), kErrLengthInvalid},
      {"leaves count -1", WithCount(bin, 1, -1), kErrLengthInvalid},
      {"bitmap count 0", WithCount(bin, 17, 0), kErrLengthInvalid},
      {"labels count 0", WithCount(bin, 33, 0), kErrLengthInvalid},
      {"huge labels count", WithCount(bin, 33, std::int64_t{1} << 62), kErrLengthInvalid},
      {"labels count beyond the input", WithCount(bin, 33, 1000000), kUnexpectedEOF},
      {"words beyond the input", WithCount(bin, 1, 1 << 20), kUnexpectedEOF},
      {"cut in a count", bin.substr(0, 5), kUnexpectedEOF},
      {"cut before labels", bin.substr(0, 33), kEOF},
      {"cut in labels", bin.substr(0, 41), kEOF},
  };
  for (const auto& c : cases) {
    auto r = Read(c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().is(c.want)) << c.name << ": " << r.error().text();
  }
  auto v = Read(v2);
  EXPECT_EQ(v.error().text(), "version is invalid");
  auto l = Read(WithCount(bin, 33, 0));
  EXPECT_EQ(l.error().text(), "length is invalid");
}

TEST(DomainSet, ReaderRefusesArraysThatAreNoTree) {
  // Header + arrays given word by word.
  auto make = [](std::vector<std::uint64_t> leaves, std::vector<std::uint64_t> bm, std::string labels) {
    std::string b(1, '\x01');
    auto put = [&](std::uint64_t v) {
      for (int i = 7; i >= 0; --i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    put(leaves.size());
    for (auto w : leaves) put(w);
    put(bm.size());
    for (auto w : bm) put(w);
    put(labels.size());
    return b + labels;
  };
  // Bits 1 0 1: node 1's only label leads back to node 1.
  EXPECT_FALSE(Read(make({2}, {0b101}, "a")));
  // No 1 bit at all.
  EXPECT_FALSE(Read(make({1}, {0}, "a")));
  // Two labels but one 0 bit.
  EXPECT_FALSE(Read(make({2}, {0b110}, "ab")));
  // Well-formed: root labels 'a','b' then three closing bits.
  auto ok = Read(make({0b110}, {0b11100}, "ab"));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_TRUE((*ok)->Has("a"));
  EXPECT_TRUE((*ok)->Has("b"));
  EXPECT_FALSE((*ok)->Has("c"));
}

// ---------------------------------------------------------------------------
// The trie and the set give the same answers.

std::string RandomLabel(std::mt19937_64& rng) {
  // Several labels share endings, such as "b" and "ab", so the reversed keys share prefixes and
  // branch inside a label. "0-9" adds "-", which sorts between the wildcards and ".".
  static const std::vector<std::string> labels = {"a",  "b",  "c",   "ab", "ba",  "x",
                                                  "xy", "yx", "0-9", "m",  "mail", "www"};
  return labels[rng() % labels.size()];
}

std::string RandomTld(std::mt19937_64& rng) {
  static const std::vector<std::string> tlds = {"com", "net", "org", "c"};
  return tlds[rng() % tlds.size()];
}

// 2 to 4 labels under a top-level label; some labels below it are "*", and
// some patterns take the "+." or "." form.
std::string RandomPattern(std::mt19937_64& rng) {
  const int n = 1 + static_cast<int>(rng() % 3);
  std::string text;
  for (int i = 0; i < n; ++i) {
    text += rng() % 8 == 0 ? std::string("*") : RandomLabel(rng);
    text.push_back('.');
  }
  text += RandomTld(rng);
  switch (rng() % 6) {
    case 0:
      return "+." + text;
    case 1:
      return "." + text;
    default:
      return text;
  }
}

std::string RandomName(std::mt19937_64& rng) {
  // With 0 to 4 labels in front, a name can be a bare top-level label or longer than any pattern,
  // which tests both early ends and "+".
  const int n = static_cast<int>(rng() % 5);
  std::string text;
  for (int i = 0; i < n; ++i) {
    std::string l = RandomLabel(rng);
    // Mixed case checks that the trie and the set fold names alike.
    if (rng() % 4 == 0) std::transform(l.begin(), l.end(), l.begin(), [](char c) { return std::toupper(c); });
    text += l;
    text.push_back('.');
  }
  text += rng() % 10 == 0 ? RandomLabel(rng) : RandomTld(rng);
  return text;
}

TEST(DomainSetDifferential, AgreesWithTrie) {
  std::mt19937_64 rng(20240601);
  for (int round = 0; round < 6; ++round) {
    DomainTrie<> t;
    // Gives 5 patterns, then 40, 160, 360, 640 and 1000, from a sparse tree to a crowded one.
    const int count = round == 0 ? 5 : 40 * round * round;
    for (int i = 0; i < count; ++i) ASSERT_TRUE(t.Insert(RandomPattern(rng), {}));
    auto set = t.NewDomainSet();
    ASSERT_NE(set, nullptr);
    std::ostringstream out;
    ASSERT_TRUE(set->WriteBin(out));
    std::istringstream in(out.str());
    auto back = ReadDomainSetBin(in);
    ASSERT_TRUE(back) << back.error().text();
    t.Optimize();
    int matched = 0;
    for (int i = 0; i < 4000; ++i) {
      const std::string name = RandomName(rng);
      const bool want = t.Search(name) != nullptr;
      matched += want;
      ASSERT_EQ(set->Has(name), want) << "round " << round << " name " << name;
      ASSERT_EQ((*back)->Has(name), want) << "round " << round << " name " << name;
    }
    // Both answers occur, so the comparison means something.
    if (round > 0) {
      // Between 5% and 95% of the 4000 names must match. Round 0 is exempt, as five patterns may
      // match too few.
      EXPECT_GT(matched, 200) << "round " << round;
      EXPECT_LT(matched, 3800) << "round " << round;
    }
  }
}

TEST(DomainSetDifferential, SetKeysAreTriePatterns) {
  std::mt19937_64 rng(7);
  DomainTrie<> t;
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(t.Insert(RandomPattern(rng), {}));
  std::vector<std::string> from_trie;
  t.Foreach([&](const std::string& p, const Empty&) {
    from_trie.push_back(p);
    return true;
  });
  auto keys = Keys(*t.NewDomainSet());
  // Sorted because the two walks need not share an order; duplicates are kept, so a key reported
  // twice would show.
  std::sort(from_trie.begin(), from_trie.end());
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, from_trie);
}

// ---------------------------------------------------------------------------
// Damaged files are refused or read into sets that stay inside their arrays.

TEST(DomainSetFuzz, MutatedFilesNeverBreakTheReader) {
  std::mt19937_64 rng(kalvento::testing::FuzzSeed(99));
  DomainTrie<> t;
  for (int i = 0; i < 150; ++i) ASSERT_TRUE(t.Insert(RandomPattern(rng), {}));
  const std::string valid = Bin(*t.NewDomainSet());
  std::vector<std::string> names;
  for (int i = 0; i < 20; ++i) names.push_back(RandomName(rng));

  const std::size_t iterations = kalvento::testing::FuzzIterations(3000);
  std::size_t accepted = 0;
  for (std::size_t it = 0; it < iterations; ++it) {
    std::string b = valid;
    kalvento::testing::Mutate(b, rng);
    auto r = Read(b);
    // A refusal is a valid outcome; only accepted sets go on to be walked.
    if (!r) continue;
    ++accepted;
    // The answers are dropped, since a changed label may rightly change them. What counts is that
    // the walk ends and stays inside the arrays.
    for (const auto& n : names) (void)(*r)->Has(n);
    std::size_t keys = 0;
    (*r)->Foreach([&](const std::string&) { return ++keys < 100000; });
  }
  // Some mutations (label bytes, leaves) keep the file readable.
  EXPECT_GT(accepted, 0u);
}

}  // namespace
}  // namespace drovane::trie
