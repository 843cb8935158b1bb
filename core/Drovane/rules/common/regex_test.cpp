/*
 * Tests the Regex wrapper: accepted syntax, compile errors, bounded searches and use from several
 * threads. The runaway pattern is run both on a bare Regex, to see the engine's code, and through
 * a domain rule, to see the mismatch and its single log line. Two tests repeat searches with
 * interpret set, so the interpreter is covered on machines with JIT too.
 */
#include "rules/common/regex.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log/log.h"
#include "rules/common/domain_regex.h"

namespace drovane::rules::common {
namespace {

// n copies of c, then tail (built by appending: g++ 12 misreads the
// operator+ form as an out-of-bounds copy).
std::string Repeated(char c, std::size_t n, std::string_view tail) {
  std::string s(n, c);
  s.append(tail);
  return s;
}

// Uses EXPECT because a fatal assertion cannot return from a function with a result; after a
// failed compile the caller gets null.
RegexPtr MustCompile(std::string_view pattern) {
  auto r = Regex::Compile(pattern, "TEST-REGEX");
  EXPECT_TRUE(r) << r.error().text();
  return r ? *r : nullptr;
}

TEST(Regex, SyntaxUsersWrite) {
  struct Case {
    std::string pattern;
    std::string subject;
    bool want;
  };
  // "Abc-aBC" shows that back-references ignore case too. The "\xff" literal is split before the
  // b, which would otherwise be read as another hex digit.
  const std::vector<Case> cases = {
      {"example", "www.EXAMPLE.org", true},
      {"^www\\.", "cdn.www.example", false},
      {"(?<=cdn\\.)img", "cdn.img.example", true},
      {"(?<=cdn\\.)img", "xyz.img.example", false},
      {"^(?!ads\\.).*\\.example$", "ads.example", false},
      {"^(?!ads\\.).*\\.example$", "www.example", true},
      {"^(?=.*tracker).*\\.net$", "a.tracker.net", true},
      {"^(\\w+)-\\1$", "Abc-aBC", true},
      {"^(?<n>\\d+)\\.\\k<n>$", "12.12", true},
      {"^(?<n>\\d+)\\.\\k<n>$", "12.13", false},
      {"^ü", "Über", true},
      {"^\\w+$", "straße", true},
      {"", "", true},
      {"^$", "x", false},
      // A subject that is not UTF-8 is searched, never refused.
      {"b",
       std::string("a\xff"
                   "b"),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern + " / " + c.subject);
    auto re = MustCompile(c.pattern);
    ASSERT_TRUE(re);
    // Search is checked as well because MatchString returns false for both NoMatch and Aborted.
    EXPECT_EQ(re->Search(c.subject), c.want ? Regex::Outcome::Match : Regex::Outcome::NoMatch);
    EXPECT_EQ(re->MatchString(c.subject), c.want);
    EXPECT_EQ(re->Pattern(), c.pattern);
  }
}

TEST(Regex, CompileErrorsAreTheEnginesMessage) {
  auto r = Regex::Compile("a(b", "X");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "missing closing parenthesis at offset 3");
  r = Regex::Compile("(?<=a+)b", "X");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "lookbehind assertion is not fixed length at offset 0");
}

// Stops at the first empty read, and keeps only entries containing needle so that unrelated log
// lines do not change the count.
std::vector<std::string> Drain(const log::Subscription& sub, std::string_view needle) {
  std::vector<std::string> got;
  while (auto e = sub.TryRead()) {
    if (e->Payload.find(needle) != std::string::npos) got.push_back(e->Payload);
  }
  return got;
}

TEST(Regex, CatastrophicPatternStopsAtTheLimitAndWarnsOnce) {
  auto rule = NewDomainRegex("^(a+)+$", "X");
  ASSERT_TRUE(rule) << rule.error().text();
  auto re = MustCompile("^(a+)+$");
  // A run of n letters can be split among the nested repeats in 2^(n-1) ways, 8 for n = 4, and the
  // final b makes each of them fail.
  const std::string subject = Repeated('a', 5000, "b");

  RecordProperty("jit", re->Jit() ? "yes" : "no");
  int code = 0;
  EXPECT_EQ(re->Search(subject, &code), Regex::Outcome::Aborted);
  EXPECT_TRUE(code == -47 /* match limit */ || code == -46 /* JIT stack */ || code == -53 /* depth */ ||
              code == -63 /* heap */)
      << code;

  // The interpreter, which runs where there is no JIT, stops as well.
  EXPECT_EQ(re->Search(subject, &code, true), Regex::Outcome::Aborted);
  // The JIT stack code is not accepted here, since the interpreter does not use that stack.
  EXPECT_TRUE(code == -47 || code == -53 || code == -63) << code;
  EXPECT_EQ(re->Search(std::string(40, 'a'), nullptr, true), Regex::Outcome::Match);

  // Subscribed before the rule's first Match, so its only warning cannot be missed.
  auto sub = log::Subscribe();
  constant::Metadata m;
  m.Host = subject;
  std::vector<std::thread> threads;
  std::atomic<int> matched{0};
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      // Match takes the metadata by non-const reference, so each thread works on its own copy.
      constant::Metadata local = m;
      if ((*rule)->Match(local, {}).matched) ++matched;
    });
  }
  for (auto& t : threads) t.join();
  // A fourth aborted search, after the three racing ones; still only one warning may appear.
  EXPECT_FALSE((*rule)->Match(m, {}).matched);
  EXPECT_EQ(matched.load(), 0);
  // Flushed before draining, as an entry arriving after the last read would go uncounted.
  log::Flush();
  const auto warnings = Drain(sub, "^(a+)+$");
  log::UnSubscribe(sub);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("DOMAIN-REGEX"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find("counted as no match"), std::string::npos) << warnings[0];

  // The same expression still answers ordinary subjects.
  m.Host = "aaaa";
  EXPECT_TRUE((*rule)->Match(m, {}).matched);
}

TEST(Regex, DeepButFiniteSubjectsStillMatch) {
  auto re = MustCompile("^(a|b)*c$");
  for (bool interpret : {false, true}) {
    EXPECT_EQ(re->Search(Repeated('a', 4096, "c"), nullptr, interpret), Regex::Outcome::Match);
    // The final d fails only after all 4096 repeats, so the engine must back out through them and
    // still report NoMatch, not Aborted.
    EXPECT_EQ(re->Search(Repeated('b', 4096, "d"), nullptr, interpret), Regex::Outcome::NoMatch);
  }
}

TEST(Regex, ManyThreadsShareOneExpression) {
  auto re = MustCompile("^(?:[a-z]+\\.)*(ads|track)\\d*\\.example$");
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // For the same i, neighbouring threads expect opposite answers, so scratch state leaking
        // between threads would show up as a wrong count. "x.safe3.example" misses because its
        // middle label is neither ads nor track with digits.
        const bool hit = (i + t) % 2 == 0;
        const std::string host = hit ? fmt::format("x{}.ads{}.example", "", i) : fmt::format("x.safe{}.example", i);
        if (re->MatchString(host) != hit) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace drovane::rules::common
