#pragma once

// String matchers for GeoSite patterns: single-pattern matchers (exact,
// keyword, domain, RE2 expression) and the matcher group that holds a whole
// list (exact and domain patterns in a minimal perfect hash, keywords in an
// Aho-Corasick automaton, expressions tried in order). Built by one task,
// then read-only and shared between threads.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error/error.h"

namespace re2 {
class RE2;
}

namespace drovane::strmatcher {

enum class Type : std::uint8_t { Full = 0, Keyword = 1, Domain = 2, Regex = 3 };

class Matcher {
 public:
  virtual ~Matcher() = default;
  // Case-sensitive; callers lower-case where they need to.
  virtual bool Match(std::string_view text) const = 0;
  // "full:", "keyword:", "domain:" or "regexp:" followed by the pattern.
  virtual std::string String() const = 0;
};

// The single-pattern matcher of the type; the compile error for an
// expression RE2 refuses, "unknown matcher type" for another number.
Result<std::shared_ptr<const Matcher>> New(Type type, std::string pattern);

// Keyword search over character classes. Letters of both cases share a
// class, the listed punctuation and the digits have their own, every other
// byte below 127 falls into the class of "a", and every byte of 127 and
// above into one class of its own. Patterns and texts are walked from their
// last byte to their first.
class ACAutomaton {
 public:
  static constexpr std::size_t kClasses = 54;

  ACAutomaton();
  void Add(std::string_view keyword);
  void Build();
  // True when the text contains one of the keywords (compared by class).
  bool Match(std::string_view text) const noexcept;

  static std::uint8_t ClassOf(unsigned char c) noexcept;
  std::size_t NodeCount() const noexcept { return next_.size() / kClasses; }

 private:
  std::uint32_t newNode();
  // next_[node * kClasses + class]: the node reached; after Build every
  // entry is filled (goto or failure transition).
  std::vector<std::uint32_t> next_;
  std::vector<std::uint32_t> fail_;
  // A keyword ends at the node or at a node of its failure chain.
  std::vector<std::uint8_t> out_;
};

// 64-bit hash of bytes with a seed (the portable memory hash).
std::uint64_t memhashFallback(const void* p, std::uint64_t seed, std::size_t s) noexcept;

// Rolling hash of a text taken from its last byte: h = h * 16777619 + byte.
std::uint32_t RollingHash(std::string_view text) noexcept;

// A whole pattern list answering which entry index a text matches.
class MphMatcherGroup {
 public:
  explicit MphMatcherGroup(std::uint32_t count = 1) : count_(count) {}

  // Adds a pattern before Build; the index it answers with, or the compile
  // error of an expression.
  Result<std::uint32_t> AddPattern(std::string_view pattern, Type type);
  void AddFullOrDomainPattern(std::string_view pattern, Type type);
  void Build();
  // Indexes of the matching entry: {count} for an exact, domain or keyword
  // pattern, the expression's index otherwise; empty for no match.
  std::vector<std::uint32_t> Match(std::string_view text) const;
  bool Lookup(std::uint32_t h, std::string_view text) const noexcept;

  std::size_t Level0Size() const noexcept { return level0_.size(); }
  std::size_t Level1Size() const noexcept { return level1_.size(); }
  std::size_t RuleCount() const noexcept { return rules_.size(); }

 private:
  struct MatcherEntry {
    std::shared_ptr<const Matcher> m;
    std::uint32_t id;
  };
  std::unique_ptr<ACAutomaton> ac_;
  std::vector<MatcherEntry> otherMatchers_;
  std::vector<std::string> rules_;
  std::vector<std::uint32_t> level0_;
  std::uint32_t level0Mask_ = 0;
  std::vector<std::uint32_t> level1_;
  std::uint32_t level1Mask_ = 0;
  std::uint32_t count_;
  // Insertion-ordered so that builds are reproducible.
  std::vector<std::pair<std::string, std::uint32_t>> ruleList_;
  std::unordered_map<std::string, std::size_t> ruleIndex_;
};

}  // namespace drovane::strmatcher
