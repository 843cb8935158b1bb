/*
 * Checks the trie and its text helpers through their public calls: splitting and lower-casing,
 * which pattern wins a search, walking, compaction and the empty case. Most tests give each
 * pattern its own integer, so the value found tells which pattern matched. Patterns reads a whole
 * trie back through Foreach for comparison.
 */
#include "component/trie/domain_trie.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace drovane::trie {
namespace {

std::vector<std::string> Patterns(const DomainTrie<int>& t) {
  std::vector<std::string> out;
  t.Foreach([&](const std::string& p, const int&) {
    out.push_back(p);
    return true;
  });
  // Children may sit in an unordered map, so the walk order is not fixed and has to be sorted away
  // before comparing.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ValidAndSplitDomain, Table) {
  struct Case {
    std::string in;
    bool valid;
    std::vector<std::string> labels;
  };
  const std::vector<Case> cases = {
      {"a.b.c", true, {"a", "b", "c"}},
      {"A.B.C", true, {"a", "b", "c"}},
      {".b.c", true, {"", "b", "c"}},
      {"+.b.c", true, {"+", "b", "c"}},
      {"*.b.c", true, {"*", "b", "c"}},
      {"com", true, {"com"}},
      {"ÄÖ.de", true, {"äö", "de"}},
      {"", false, {}},
      {"a.b.", false, {}},
      {".", false, {}},
      {"a..b", false, {}},
      {" a.b", false, {}},
      {"a.b ", false, {}},
      {"\ta.b", false, {}},
      {"a.b\xc2\xa0", false, {}},  // no-break space at the end
      {"\xe3\x80\x80" "a.b", false, {}},  // ideographic space at the start
      {"a b.c", true, {"a b", "c"}},      // inner white space is not checked
  };
  for (const auto& c : cases) {
    auto [labels, ok] = ValidAndSplitDomain(c.in);
    EXPECT_EQ(ok, c.valid) << c.in;
    // Labels are compared for valid rows only, as a refused name has none to check.
    if (c.valid) {
      EXPECT_EQ(labels, c.labels) << c.in;
    }
  }
}

TEST(ToLowerDomain, AsciiUnicodeAndBadBytes) {
  EXPECT_EQ(ToLowerDomain("ExAmPle.COM"), "example.com");
  EXPECT_EQ(ToLowerDomain("ÄÖÜ.Straße"), "äöü.straße");
  // The literal is split because B is a hex digit and would otherwise be read as part of the \xff
  // escape. The bad byte becomes the three bytes of U+FFFD, and decoding resumes at B.
  EXPECT_EQ(ToLowerDomain("a\xff" "B"), "a\xef\xbf\xbd" "b");
}

TEST(DomainTrie, InsertRefusesInvalidAndKeepsNothing) {
  DomainTrie<int> t;
  for (const char* bad : {"", "a.b.", " a.b", "a.b ", "a..b"}) {
    auto st = t.Insert(bad, 1);
    ASSERT_FALSE(st) << bad;
    EXPECT_TRUE(st.error().is(kErrInvalidDomain));
    EXPECT_EQ(st.error().text(), "invalid domain");
  }
  // Insert splits and checks the name before it touches the root, so a refused pattern leaves no
  // nodes behind.
  EXPECT_TRUE(t.IsEmpty());
  EXPECT_TRUE(IsEmpty<int>(nullptr));
}

TEST(DomainTrie, CapitalsStoredLowerCase) {
  DomainTrie<int> t;
  ASSERT_TRUE(t.Insert("WWW.Example.COM", 7));
  EXPECT_EQ(Patterns(t), std::vector<std::string>{"www.example.com"});
  const auto* n = t.Search("www.EXAMPLE.com");
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->Data(), 7);
}

TEST(DomainTrie, PlusPattern) {
  DomainTrie<int> t;
  ASSERT_TRUE(t.Insert("+.b.c", 1));
  EXPECT_NE(t.Search("b.c"), nullptr);
  EXPECT_NE(t.Search("a.b.c"), nullptr);
  EXPECT_NE(t.Search("x.a.b.c"), nullptr);
  // Labels are compared whole: under c there is only the child b, and "ab" is not it.
  EXPECT_EQ(t.Search("ab.c"), nullptr);
  EXPECT_EQ(t.Search("c"), nullptr);
  // "+" sorts before "b" in ASCII, hence this order.
  EXPECT_EQ(Patterns(t), (std::vector<std::string>{"+.b.c", "b.c"}));
}

TEST(DomainTrie, LeadingDotPattern) {
  DomainTrie<int> t;
  ASSERT_TRUE(t.Insert(".b.c", 1));
  EXPECT_EQ(t.Search("b.c"), nullptr);
  EXPECT_NE(t.Search("a.b.c"), nullptr);
  EXPECT_NE(t.Search("a.a.b.c"), nullptr);
  // The split accepts this name, and its empty first label would land right on the node of the
  // stored pattern; Search refuses such names beforehand.
  EXPECT_EQ(t.Search(".b.c"), nullptr);  // a name with a leading dot gives none
  // Foreach writes a leading-dot pattern with "+" even when it was inserted without one. If b.c
  // were stored too, it would be listed as an entry of its own.
  EXPECT_EQ(Patterns(t), std::vector<std::string>{"+.b.c"});
}

TEST(DomainTrie, StarAndExactPrecedence) {
  DomainTrie<int> t;
  ASSERT_TRUE(t.Insert("*.b.c", 1));
  ASSERT_TRUE(t.Insert("a.b.c", 2));
  const auto* exact = t.Search("a.b.c");
  ASSERT_NE(exact, nullptr);
  EXPECT_EQ(exact->Data(), 2);
  const auto* star = t.Search("d.b.c");
  ASSERT_NE(star, nullptr);
  EXPECT_EQ(star->Data(), 1);
  // "*" takes one label only: its node has no children to match the remaining "a".
  EXPECT_EQ(t.Search("a.a.b.c"), nullptr);
  EXPECT_EQ(t.Search("b.c"), nullptr);
}

TEST(DomainTrie, StarBeforeDotAndDeeperFirst) {
  DomainTrie<int> t;
  ASSERT_TRUE(t.Insert("+.b.c", 1));
  ASSERT_TRUE(t.Insert("*.b.c", 2));
  ASSERT_TRUE(t.Insert("x.a.b.c", 3));
  // The exact child "a" exists only as a step towards x.a.b.c and holds no value, so the search
  // moves on to "*".
  EXPECT_EQ(t.Search("a.b.c")->Data(), 2);
  EXPECT_EQ(t.Search("a.a.b.c")->Data(), 1);  // through the leading-dot pattern
  EXPECT_EQ(t.Search("x.a.b.c")->Data(), 3);
  EXPECT_EQ(t.Search("b.c")->Data(), 1);
}

TEST(DomainTrie, BacktracksFromExactToStar) {
  DomainTrie<int> t;
  ASSERT_TRUE(t.Insert("a.x.c", 1));
  ASSERT_TRUE(t.Insert("b.*.c", 2));
  EXPECT_EQ(t.Search("a.x.c")->Data(), 1);
  EXPECT_EQ(t.Search("b.x.c")->Data(), 2);  // the exact x child fails, "*" succeeds
  // Both branches are tried and fail: x has only the child a, and "*" has only the child b.
  EXPECT_EQ(t.Search("c.x.c"), nullptr);
}

// Searches reuse room of their thread: each answer must come from its own
// name alone, whatever was searched before it (longer, shorter, invalid, in
// capitals or not), on every thread at once.
TEST(DomainTrie, SearchesInTurnAnswerEachForItsOwnName) {
  DomainTrie<int> t;
  const std::string deep = std::string(60, 'x') + ".very.long.example.com";
  std::string many_labels;
  // Gives 302 labels in all, past the 128 label slots a thread keeps, although the name is only
  // 611 bytes long.
  for (int i = 0; i < 300; ++i) many_labels += "a.";
  many_labels += "example.com";
  ASSERT_TRUE(t.Insert("a.b.c", 1));
  ASSERT_TRUE(t.Insert("+.example.com", 2));
  ASSERT_TRUE(t.Insert(deep, 3));
  ASSERT_TRUE(t.Insert("1.0.0.127", 4));
  const struct {
    std::string name;
    // Stored values start at 1 so that 0 can stand for no match.
    int want;  // 0: no match
  } cases[] = {
      {deep, 3}, {"a.b.c", 1}, {"A.B.C", 1}, {"b.c", 0}, {"x.a.b.c", 0}, {"www.EXAMPLE.com", 2},
      {"example.com.", 0}, {"", 0}, {"1.0.0.127", 4}, {"127.0.0.1", 0}, {"very.long.example.com", 2},
      {"c", 0}, {deep.substr(1), 2}, {"a..c", 0}, {"a.b.c", 1},
      // Past the room a thread keeps: given back, the next search still right.
      {std::string(3000, 'q') + ".example.com", 2}, {"A.b.C", 1}, {std::string(400, 'x') + ".b.c", 0},
      {"www.example.com", 2}, {many_labels, 2}, {"a.b.c", 1},
  };
  // Counts wrong answers instead of asserting, so that each thread returns one number and the
  // check is made once, after the joins.
  auto run = [&](int rounds) {
    int wrong = 0;
    for (int r = 0; r < rounds; ++r)
      for (const auto& c : cases) {
        const auto* n = t.Search(c.name);
        if ((n ? n->Data() : 0) != c.want) ++wrong;
      }
    return wrong;
  };
  // A single-threaded pass first, which names the failing case.
  for (const auto& c : cases) {
    const auto* n = t.Search(c.name);
    EXPECT_EQ(n ? n->Data() : 0, c.want) << c.name;
  }
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  // Each thread runs all 21 names 500 times, so long names that give up the buffers alternate with
  // short ones that reuse them. The trie is only read from here on.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { wrong += run(500); });
  // The threads hold references to locals of this test, and the total is complete only once all
  // have ended.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(DomainTrie, LaterInsertReplacesValue) {
  DomainTrie<int> t;
  ASSERT_TRUE(t.Insert("a.b", 1));
  // Lower-casing leads both spellings to the same node, whose value is overwritten.
  ASSERT_TRUE(t.Insert("A.B", 2));
  EXPECT_EQ(t.Search("a.b")->Data(), 2);
  EXPECT_EQ(Patterns(t).size(), 1u);
}

TEST(DomainTrie, NodeOnPathIsNotAMatch) {
  DomainTrie<int> t;
  ASSERT_TRUE(t.Insert("a.b.c", 1));
  // The walk reaches the node b, but no pattern ends there, so Search turns it into nullptr.
  EXPECT_EQ(t.Search("b.c"), nullptr);
  EXPECT_EQ(t.Search("c"), nullptr);
  EXPECT_EQ(t.Search(""), nullptr);
  EXPECT_EQ(t.Search("a.b.c."), nullptr);
}

TEST(DomainTrie, ForeachStopsPerTopLevelChild) {
  DomainTrie<int> t;
  for (const char* p : {"a.com", "b.com", "c.com", "a.org", "b.org"}) ASSERT_TRUE(t.Insert(p, 0));
  // Stopping inside one top-level label does not stop the others.
  std::vector<std::string> seen;
  t.Foreach([&](const std::string& p, const int&) {
    seen.push_back(p);
    return false;
  });
  // Foreach ignores the result of the walk below a top-level label, so fn is called once under com
  // and once under org.
  EXPECT_EQ(seen.size(), 2u);
  // A stop at a top-level pattern ends the whole walk.
  DomainTrie<int> top;
  for (const char* p : {"com", "org", "net"}) ASSERT_TRUE(top.Insert(p, 0));
  int calls = 0;
  top.Foreach([&](const std::string&, const int&) {
    ++calls;
    return false;
  });
  // Here the patterns end at the top-level nodes themselves, where a false from fn does stop the
  // loop over the root's children.
  EXPECT_EQ(calls, 1);
}

TEST(DomainTrie, OptimizeKeepsAnswers) {
  DomainTrie<int> t;
  const std::vector<std::string> patterns = {"+.google.com", "*.cdn.net", "a.b.c", "x.y", ".only.sub", "single"};
  // The value is the index of the pattern, so 0 is a real answer and -1 has to mark a miss below.
  for (std::size_t i = 0; i < patterns.size(); ++i) ASSERT_TRUE(t.Insert(patterns[i], static_cast<int>(i)));
  const std::vector<std::string> names = {"google.com", "mail.google.com", "x.cdn.net", "cdn.net", "a.b.c",
                                          "x.y",        "q.only.sub",      "only.sub",  "single",  "nope.com"};
  std::vector<int> before;
  for (const auto& n : names) before.push_back(t.Search(n) ? t.Search(n)->Data() : -1);
  const auto patterns_before = Patterns(t);
  t.Optimize();
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto* n = t.Search(names[i]);
    EXPECT_EQ(n ? n->Data() : -1, before[i]) << names[i];
  }
  // Compaction rebuilds the child maps, so the stored patterns are compared as well as the search
  // results.
  EXPECT_EQ(Patterns(t), patterns_before);
}

TEST(DomainTrie, NewDomainSetOfEmptyTrieIsNone) {
  DomainTrie<> t;
  // With no patterns to build from, the result is a null pointer, and Has accepts null as a set
  // that contains nothing.
  EXPECT_EQ(t.NewDomainSet(), nullptr);
  EXPECT_FALSE(Has(nullptr, "a.com"));
}

}  // namespace
}  // namespace drovane::trie
