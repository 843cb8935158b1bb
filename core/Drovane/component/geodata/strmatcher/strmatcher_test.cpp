/*
 * Exercises the string matchers from the smallest piece up: single matchers made by New, then the
 * keyword automaton, the two hash functions, and the group that combines rules of different types.
 * The automaton and the group are used in a fixed order here: patterns are added, Build is called
 * once, and then Match is asked. The automaton is also compared with a plain substring search over
 * random input, which reaches overlaps that the hand-written cases do not.
 */
#include "component/geodata/strmatcher/strmatcher.h"

#include <random>
#include <set>

#include <gtest/gtest.h>

namespace drovane::strmatcher {
namespace {

// A Domain pattern matches itself and names ending in a dot plus the pattern, so "x.example.com"
// matches while "xexample.com" and "example.com.cn" do not. Full and Keyword compare bytes as
// given, without folding case.
TEST(StrMatcher, SinglePatternMatchers) {
  struct Case {
    Type type;
    std::string pattern, text;
    bool want;
  };
  const Case cases[] = {
      {Type::Full, "example.com", "example.com", true},
      {Type::Full, "example.com", "a.example.com", false},
      {Type::Full, "example.com", "Example.com", false},
      {Type::Keyword, "ample", "example.com", true},
      {Type::Keyword, "ample", "exAMPLE.com", false},
      {Type::Domain, "example.com", "example.com", true},
      {Type::Domain, "example.com", "x.example.com", true},
      {Type::Domain, "example.com", "xexample.com", false},
      {Type::Domain, "example.com", "example.com.cn", false},
      {Type::Regex, "^ad[0-9]+\\.", "ad12.example.com", true},
      {Type::Regex, "ads", "my-ads.net", true},  // unanchored search
      {Type::Regex, "^ads$", "my-ads", false},
  };
  for (const auto& c : cases) {
    auto m = New(c.type, c.pattern);
    // m has to hold a matcher before the next line dereferences it twice, so a failed New ends the
    // test here.
    ASSERT_TRUE(m) << c.pattern;
    EXPECT_EQ((*m)->Match(c.text), c.want) << (*m)->String() << " on " << c.text;
  }
  EXPECT_EQ((*New(Type::Full, "a"))->String(), "full:a");
  EXPECT_EQ((*New(Type::Keyword, "a"))->String(), "keyword:a");
  EXPECT_EQ((*New(Type::Domain, "a"))->String(), "domain:a");
  EXPECT_EQ((*New(Type::Regex, "a+"))->String(), "regexp:a+");
}

TEST(StrMatcher, BadExpressionFailsNewAndAddPattern) {
  auto m = New(Type::Regex, "(unclosed");
  ASSERT_FALSE(m);
  // The parser's own message has to survive inside the error, so that a user can see what is wrong
  // with the expression.
  EXPECT_NE(m.error().text().find("missing )"), std::string::npos) << m.error().text();
  MphMatcherGroup g;
  auto r = g.AddPattern("a[", Type::Regex);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().text().empty());
}

// "ab" lies inside "qabx". After reading "qab" the automaton stands on the path of the longer
// keyword, and only the failure link tells it that "ab" has just ended there too.
TEST(ACAutomaton, KeywordEndingOnTheFailureChainIsFound) {
  ACAutomaton ac;
  ac.Add("ab");
  ac.Add("qabx");
  ac.Build();
  EXPECT_TRUE(ac.Match("abx"));
  EXPECT_TRUE(ac.Match("zzqabxzz"));
  EXPECT_FALSE(ac.Match("aqbx"));
}

// Text and keywords are compared by character class, not by byte: "GOOGLE" contains "Goo", and
// "aab" gives the same classes as "a/b". A character of another class in between, as in "go.o",
// still breaks the match.
TEST(ACAutomaton, CaseAndPunctuationClasses) {
  ACAutomaton ac;
  ac.Add("Goo");
  ac.Add("a/b");
  ac.Build();
  EXPECT_TRUE(ac.Match("www.GOOGLE.com"));
  EXPECT_TRUE(ac.Match("aab"));  // "/" shares the class of "a"
  EXPECT_FALSE(ac.Match("go.o"));
}

TEST(ACAutomaton, HighBytesHaveAClassOfTheirOwn) {
  ACAutomaton ac;
  // The keyword's classes are 53, 53, the class of "t", 53, 53, so a text with other high bytes in
  // the same places matches as well.
  ac.Add("\xc3\xa9t\xc3\xa9");
  ac.Build();
  EXPECT_TRUE(ac.Match("x\xc3\xa9t\xc3\xa9x"));
  EXPECT_TRUE(ac.Match("\xff\xfft\x80\xfe"));  // every byte of 127 and above shares one class
  EXPECT_FALSE(ac.Match("\xc3\xa9ta"));
  EXPECT_FALSE(ac.Match("ata\x7f"));
  for (int c = 127; c < 256; ++c) EXPECT_EQ(ACAutomaton::ClassOf(static_cast<unsigned char>(c)), 53);
}

// The text's class sequence contains one keyword's class sequence.
bool naiveContains(const std::vector<std::string>& keywords, std::string_view text) {
  auto classes = [](std::string_view s) {
    std::string out;
    // The cast to unsigned char keeps bytes of 128 and above from turning negative where char is
    // signed.
    for (const char c : s) out.push_back(static_cast<char>(ACAutomaton::ClassOf(static_cast<unsigned char>(c))));
    return out;
  };
  const std::string t = classes(text);
  for (const auto& k : keywords) {
    // An empty keyword would be found at position 0 of every text; randomText makes strings of at
    // least one byte, so that case does not arise.
    if (t.find(classes(k)) != std::string::npos) return true;
  }
  return false;
}

TEST(ACAutomaton, AgreesWithNaiveSearchOnRandomInput) {
  // The fixed seed makes the engine yield the same numbers in each run, so a failing round can be
  // repeated.
  std::mt19937 rng(20261215);
  // A small alphabet makes overlaps and failure chains common.
  const std::string alphabet = "abAB.-1\xc3\xa9\x7f\xff/";
  auto randomText = [&](std::size_t maxLen) {
    std::uniform_int_distribution<std::size_t> len(1, maxLen);
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::string s(len(rng), ' ');
    for (auto& c : s) c = alphabet[pick(rng)];
    return s;
  };
  int hits = 0, misses = 0;
  // 300 rounds of 40 texts give 12000 comparisons, against which the two lower bounds of 1000 at
  // the end are measured.
  for (int round = 0; round < 300; ++round) {
    std::vector<std::string> keywords;
    const int n = std::uniform_int_distribution<int>(1, 12)(rng);
    for (int i = 0; i < n; ++i) keywords.push_back(randomText(6));
    ACAutomaton ac;
    for (const auto& k : keywords) ac.Add(k);
    ac.Build();
    for (int t = 0; t < 40; ++t) {
      const std::string text = randomText(20);
      const bool want = naiveContains(keywords, text);
      // PrintToString escapes the unprintable bytes that the alphabet contains.
      ASSERT_EQ(ac.Match(text), want) << "round " << round << " text " << testing::PrintToString(text);
      (want ? hits : misses)++;
    }
  }
  // Both answers occur often, so the comparison means something.
  EXPECT_GT(hits, 1000);
  EXPECT_GT(misses, 1000);
}

TEST(MemHash, LengthBranchesAreStableAndSeeded) {
  std::string data(100, '\0');
  // The factor 7 is odd, so the 100 bytes are all different modulo 256, and a hash that reads the
  // wrong offset is likely to show.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 3);
  std::set<std::uint64_t> seen;
  for (std::size_t len : {0, 1, 2, 3, 4, 7, 8, 9, 16, 17, 31, 32, 33, 64, 65, 100}) {
    const auto h = memhashFallback(data.data(), 0, len);
    EXPECT_EQ(h, memhashFallback(data.data(), 0, len));
    EXPECT_NE(h, memhashFallback(data.data(), 1, len)) << len;
    seen.insert(h);
  }
  // Sixteen lengths went in, so sixteen entries mean that no two prefixes of the data share a
  // hash.
  EXPECT_EQ(seen.size(), 16u);
  // Only the first len bytes count.
  std::string a = data.substr(0, 40) + "x", b = data.substr(0, 40) + "y";
  EXPECT_EQ(memhashFallback(a.data(), 5, 40), memhashFallback(b.data(), 5, 40));
}

TEST(RollingHash, TakesBytesFromTheEnd) {
  EXPECT_EQ(RollingHash(""), 0u);
  // Each step multiplies by 16777619 and adds the next byte, going from right to left: "ab" gives
  // 98 * 16777619 + 97 = 1644206759. Longer strings wrap modulo 2^32.
  EXPECT_EQ(RollingHash("ab"), std::uint32_t('b') * 16777619u + 'a');
  // Putting a character in front extends the hash of the suffix, so one walk from the end of a
  // name can yield the hash of each suffix on the way.
  EXPECT_EQ(RollingHash(".com"), RollingHash("com") * 16777619u + '.');
}

TEST(MphMatcherGroup, FullDomainKeywordAndRegex) {
  MphMatcherGroup g;
  // The rule is added with a capital letter and has to match the lower-case name, unlike the
  // single Full matcher above.
  ASSERT_TRUE(g.AddPattern("Example.com", Type::Domain));
  ASSERT_TRUE(g.AddPattern("exact.org", Type::Full));
  ASSERT_TRUE(g.AddPattern("tracker", Type::Keyword));
  ASSERT_TRUE(g.AddPattern("^ad[0-9]+\\.net$", Type::Regex));
  g.Build();
  const std::pair<const char*, bool> cases[] = {
      {"example.com", true},      {"a.b.example.com", true}, {"badexample.com", false},
      {"exact.org", true},        {"www.exact.org", false},  {"my-tracker.io", true},
      {"ad42.net", true},         {"ad.net", false},         {"com", false},
      {"", false},                {".example.com", true},    {"example.co", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(!g.Match(text).empty(), want) << text;
}

TEST(MphMatcherGroup, TableSizes) {
  struct Case {
    int rules;
    std::size_t level0, level1;
  };
  // The expected sizes fit the next power of two strictly above n, with 1 staying 1. Level 1 takes
  // the rule count (4 and 5 give 8, 8 gives 16) and level 0 a quarter of it, rounded down (5 / 4 =
  // 1 gives 1, 8 / 4 = 2 gives 4).
  for (const auto& c : {Case{0, 1, 1}, Case{4, 1, 8}, Case{8, 4, 16}, Case{5, 1, 8}}) {
    MphMatcherGroup g;
    for (int i = 0; i < c.rules; ++i) g.AddFullOrDomainPattern("r" + std::to_string(i) + ".com", Type::Full);
    g.Build();
    EXPECT_EQ(g.Level0Size(), c.level0) << c.rules;
    EXPECT_EQ(g.Level1Size(), c.level1) << c.rules;
    // With no rules Build still puts in one placeholder, which is why the count is 1.
    EXPECT_EQ(g.RuleCount(), c.rules == 0 ? 1u : std::size_t(c.rules));
  }
  MphMatcherGroup empty;
  empty.Build();
  EXPECT_TRUE(empty.Match("empty.com").empty());
  EXPECT_FALSE(empty.Match("empty___").empty());  // the placeholder rule itself
}

TEST(MphMatcherGroup, ManyDomainsAllFoundNoneInvented) {
  MphMatcherGroup g;
  for (int i = 0; i < 5000; ++i) g.AddFullOrDomainPattern("site" + std::to_string(i) + ".example", Type::Domain);
  g.Build();
  for (int i = 0; i < 5000; ++i) {
    ASSERT_FALSE(g.Match("www.site" + std::to_string(i) + ".example").empty()) << i;
    // The extra "x" yields a name that was not added. Its hash may still lead to an occupied slot,
    // so the group has to compare the text as well.
    ASSERT_TRUE(g.Match("site" + std::to_string(i) + "x.example").empty()) << i;
  }
  EXPECT_TRUE(g.Match("example").empty());
}

}  // namespace
}  // namespace drovane::strmatcher
