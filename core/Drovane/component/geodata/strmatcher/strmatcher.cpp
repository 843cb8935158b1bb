/*
 * Implements the single-pattern matchers and the group that answers for a whole list. Patterns are
 * added first, then Build freezes them: exact and domain strings go into a two-level hash table,
 * keywords into an automaton with complete transitions, and expressions stay a plain list. A
 * lookup walks the text from its last byte, so one rolling hash serves each suffix that starts at
 * a dot. Only when no string fits are the keywords and then the expressions tried. Build has to
 * run once, after the last pattern and before the first lookup.
 */
#include "component/geodata/strmatcher/strmatcher.h"

#include <algorithm>
#include <cstring>
#include <deque>

#include <re2/re2.h>

namespace drovane::strmatcher {

namespace {

class FullMatcher final : public Matcher {
 public:
  explicit FullMatcher(std::string p) : pattern_(std::move(p)) {}
  bool Match(std::string_view text) const override { return text == pattern_; }
  std::string String() const override { return "full:" + pattern_; }

 private:
  std::string pattern_;
};

class SubstrMatcher final : public Matcher {
 public:
  explicit SubstrMatcher(std::string p) : pattern_(std::move(p)) {}
  // An empty pattern is found in any text, so it matches everything.
  bool Match(std::string_view text) const override { return text.find(pattern_) != std::string_view::npos; }
  std::string String() const override { return "keyword:" + pattern_; }

 private:
  std::string pattern_;
};

// Matches the domain itself and its subdomains, but not a longer label with the same ending. For
// "dom.example", the text "a.dom.example" has a dot at index 13 - 11 - 1 = 1 and matches;
// "baddom.example" has "d" at index 2 and does not.
class DomainSuffixMatcher final : public Matcher {
 public:
  explicit DomainSuffixMatcher(std::string p) : pattern_(std::move(p)) {}
  bool Match(std::string_view text) const override {
    if (!text.ends_with(pattern_)) return false;
    return text.size() == pattern_.size() || text[text.size() - pattern_.size() - 1] == '.';
  }
  std::string String() const override { return "domain:" + pattern_; }

 private:
  std::string pattern_;
};

class RegexMatcher final : public Matcher {
 public:
  explicit RegexMatcher(std::unique_ptr<re2::RE2> re) : re_(std::move(re)) {}
  // The search is unanchored: an expression that must cover the whole text needs its own ^ and $.
  bool Match(std::string_view text) const override { return re2::RE2::PartialMatch(text, *re_); }
  std::string String() const override { return "regexp:" + re_->pattern(); }

 private:
  std::unique_ptr<re2::RE2> re_;
};

// The class of each byte; see ACAutomaton.
constexpr std::array<std::uint8_t, 256> kByteClass = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 127; c < 256; ++c) t[c] = 53;
  for (int c = 0; c < 26; ++c) {
    t['a' + c] = static_cast<std::uint8_t>(c);
    t['A' + c] = static_cast<std::uint8_t>(c);
  }
  const char punct[] = "!$&'()*+,;=:%-._~";
  for (int i = 0; punct[i] != 0; ++i) t[static_cast<unsigned char>(punct[i])] = static_cast<std::uint8_t>(26 + i);
  for (int c = 0; c < 10; ++c) t['0' + c] = static_cast<std::uint8_t>(43 + c);
  return t;
}();

constexpr std::uint32_t kRollingPrime = 16777619;

std::uint64_t read64le(const unsigned char* p) noexcept {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

std::uint64_t read32le(const unsigned char* p) noexcept {
  // Widened to 64 bits so that the caller can shift the result left by 32 without losing it.
  return std::uint64_t(p[0]) | std::uint64_t(p[1]) << 8 | std::uint64_t(p[2]) << 16 | std::uint64_t(p[3]) << 24;
}

constexpr std::uint64_t kM1 = 0xEA38EC9079F01541ull;
constexpr std::uint64_t kM2 = 0x2723A30D96DA1399ull;
constexpr std::uint64_t kM3 = 0x83CF8EADF876D2D7ull;
constexpr std::uint64_t kM4 = 0xDBCFC27B643DF693ull;

std::uint64_t rotl31(std::uint64_t x) noexcept { return (x << 31) | (x >> 33); }

// 1 for v <= 1, else the smallest power of two above v.
std::size_t tableSize(std::size_t v) noexcept {
  if (v <= 1) return 1;
  std::size_t p = 1;
  while (p <= v) p <<= 1;
  return p;
}

}  // namespace

Result<std::shared_ptr<const Matcher>> New(Type type, std::string pattern) {
  switch (type) {
    case Type::Full:
      return std::make_shared<FullMatcher>(std::move(pattern));
    case Type::Keyword:
      return std::make_shared<SubstrMatcher>(std::move(pattern));
    case Type::Domain:
      return std::make_shared<DomainSuffixMatcher>(std::move(pattern));
    case Type::Regex: {
      re2::RE2::Options opts;
      // The compile error goes back to the caller in the result, so RE2 need not log it as well.
      opts.set_log_errors(false);
      auto re = std::make_unique<re2::RE2>(pattern, opts);
      if (!re->ok()) return Fail(Error::New(re->error()));
      return std::make_shared<RegexMatcher>(std::move(re));
    }
  }
  return Fail(Error::New("unknown matcher type"));
}

// Node 0 is the root and must exist before Add or Match index the tables.
ACAutomaton::ACAutomaton() { newNode(); }

std::uint8_t ACAutomaton::ClassOf(unsigned char c) noexcept { return kByteClass[c]; }

std::uint32_t ACAutomaton::newNode() {
  const auto id = static_cast<std::uint32_t>(fail_.size());
  // The three tables grow together, so one node number indexes them all. A zero transition means
  // no child yet, which is unambiguous because the root is never a child.
  next_.resize(next_.size() + kClasses, 0);
  fail_.push_back(0);
  out_.push_back(0);
  return id;
}

// Inserts the keyword from its last byte, the direction in which Match reads. This must happen
// before Build: afterwards the zero entries that mark a missing child are overwritten with failure
// transitions.
void ACAutomaton::Add(std::string_view keyword) {
  std::uint32_t node = 0;
  for (auto it = keyword.rbegin(); it != keyword.rend(); ++it) {
    const std::size_t slot = std::size_t(node) * kClasses + ClassOf(static_cast<unsigned char>(*it));
    if (next_[slot] == 0) {
      const std::uint32_t n = newNode();
      next_[slot] = n;  // next_ may have moved: index again
    }
    node = next_[slot];
  }
  // An empty keyword marks the root itself, which Match tests first.
  out_[node] = 1;
}

// Turns the trie into an automaton that takes one table step per byte. Missing transitions from
// the root stay 0 and lead back to it.
void ACAutomaton::Build() {
  std::deque<std::uint32_t> queue;
  for (std::size_t c = 0; c < kClasses; ++c) {
    if (const std::uint32_t t = next_[c]; t != 0) {
      fail_[t] = 0;
      out_[t] |= out_[0];
      queue.push_back(t);
    }
  }
  while (!queue.empty()) {
    const std::uint32_t u = queue.front();
    queue.pop_front();
    const std::size_t base = std::size_t(u) * kClasses;
    const std::size_t failBase = std::size_t(fail_[u]) * kClasses;
    for (std::size_t c = 0; c < kClasses; ++c) {
      const std::uint32_t t = next_[base + c];
      if (t != 0) {
        // Where the walk lands from the parent's failure node with the same class. That node is
        // shallower, so its row has already been completed.
        fail_[t] = next_[failBase + c];
        // Shallower nodes are final by now (breadth-first order), so one
        // step carries every output of the failure chain.
        out_[t] |= out_[fail_[t]];
        queue.push_back(t);
      } else {
        // Copying the failure node's transition here spares Match from following failure links.
        next_[base + c] = next_[failBase + c];
      }
    }
  }
}

bool ACAutomaton::Match(std::string_view text) const noexcept {
  if (out_[0] != 0) return true;  // the empty keyword
  std::uint32_t node = 0;
  for (auto it = text.rbegin(); it != text.rend(); ++it) {
    // The first keyword found ends the walk; which one it was is not recorded.
    node = next_[std::size_t(node) * kClasses + ClassOf(static_cast<unsigned char>(*it))];
    if (out_[node] != 0) return true;
  }
  return false;
}

// Short inputs are covered by reads that may overlap, so no read passes the end. Five bytes use
// bytes 0-3 and 1-4; seventeen use 0-7, 8-15, 1-8 and 9-16. Build and Lookup must use the same
// function, or stored strings would not be found.
std::uint64_t memhashFallback(const void* data, std::uint64_t seed, std::size_t s) noexcept {
  const auto* p = static_cast<const unsigned char*>(data);
  std::uint64_t h = seed + s;
  if (s > 32) {
    // Longer inputs go through four lanes of 8 bytes each. The loop leaves 0 to 31 bytes, which
    // the branches below mix in.
    std::uint64_t q1 = h, q2 = seed, q3 = seed, q4 = seed;
    while (s >= 32) {
      q1 = rotl31((q1 ^ read64le(p)) * kM1) * kM2;
      q2 = rotl31((q2 ^ read64le(p + 8)) * kM2) * kM3;
      q3 = rotl31((q3 ^ read64le(p + 16)) * kM3) * kM4;
      q4 = rotl31((q4 ^ read64le(p + 24)) * kM4) * kM1;
      p += 32;
      s -= 32;
    }
    h = q1 ^ q2 ^ q3 ^ q4;
  }
  if (s == 0) {
  } else if (s < 4) {
    // With one byte, all three reads hit it; with three, they hit bytes 0, 1 and 2.
    h ^= std::uint64_t(p[0]) ^ std::uint64_t(p[s / 2]) << 8 ^ std::uint64_t(p[s - 1]) << 16;
    h = rotl31(h * kM1) * kM2;
  } else if (s <= 8) {
    h ^= read32le(p) ^ read32le(p + s - 4) << 32;
    h = rotl31(h * kM1) * kM2;
  } else if (s <= 16) {
    h = rotl31((h ^ read64le(p)) * kM1) * kM2;
    h = rotl31((h ^ read64le(p + s - 8)) * kM1) * kM2;
  } else {
    h = rotl31((h ^ read64le(p)) * kM1) * kM2;
    h = rotl31((h ^ read64le(p + 8)) * kM1) * kM2;
    h = rotl31((h ^ read64le(p + s - 16)) * kM1) * kM2;
    h = rotl31((h ^ read64le(p + s - 8)) * kM1) * kM2;
  }
  h ^= h >> 29;
  h *= kM3;
  h ^= h >> 32;
  return h;
}

// Taking the last byte first makes the hash extendable to the left: prepending a byte costs one
// multiplication and one addition. For "ab" it is 98 * 16777619 + 97 = 1644206759; larger values
// wrap at 32 bits.
std::uint32_t RollingHash(std::string_view text) noexcept {
  std::uint32_t h = 0;
  for (auto it = text.rbegin(); it != text.rend(); ++it) h = h * kRollingPrime + static_cast<unsigned char>(*it);
  return h;
}

Result<std::uint32_t> MphMatcherGroup::AddPattern(std::string_view pattern, Type type) {
  switch (type) {
    case Type::Keyword:
      // Created on the first keyword, so a list without keywords skips this step in Match. The
      // automaton folds letter case by class, so the pattern needs no lowering.
      if (!ac_) ac_ = std::make_unique<ACAutomaton>();
      ac_->Add(pattern);
      break;
    case Type::Full:
    case Type::Domain:
      AddFullOrDomainPattern(pattern, type);
      break;
    case Type::Regex: {
      auto m = New(Type::Regex, std::string(pattern));
      if (!m) return Fail(m.error());
      otherMatchers_.push_back({std::move(*m), count_});
      break;
    }
  }
  return count_;
}

void MphMatcherGroup::AddFullOrDomainPattern(std::string_view pattern, Type type) {
  // Exact and domain patterns are stored in ASCII lower case. Match does not lower its text, so
  // the caller has to do that.
  std::string lowered(pattern);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  const std::uint32_t h = RollingHash(lowered);
  auto put = [this](std::string text, std::uint32_t hash) {
    // A repeated string must not be stored twice: equal strings hash alike under any seed, so
    // Build could never place both.
    if (auto it = ruleIndex_.find(text); it != ruleIndex_.end()) {
      ruleList_[it->second].second = hash;
      return;
    }
    // The size before the append is the index of the new entry. The text is copied here first
    // because the next line moves it away.
    ruleIndex_.emplace(text, ruleList_.size());
    ruleList_.emplace_back(std::move(text), hash);
  };
  // A domain pattern is stored twice: "dom.example" for the domain itself and ".dom.example" for
  // subdomains. The second hash extends the first by the leading dot instead of starting again.
  if (type == Type::Domain) put("." + lowered, h * kRollingPrime + '.');
  put(std::move(lowered), h);
}

void MphMatcherGroup::Build() {
  if (ac_) ac_->Build();
  // Keeps the tables from being empty, so Lookup can index them without a check even when the list
  // has only keywords or expressions.
  if (ruleList_.empty()) ruleList_.emplace_back("empty___", RollingHash("empty___"));
  const std::size_t n = ruleList_.size();
  // Level 0 has about one bucket per four strings, level 1 a slot for each. Nine strings give 4
  // buckets and 16 slots.
  level0_.assign(tableSize(n / 4), 0);
  level0Mask_ = static_cast<std::uint32_t>(level0_.size() - 1);
  level1_.assign(tableSize(n), 0);
  level1Mask_ = static_cast<std::uint32_t>(level1_.size() - 1);

  std::vector<std::vector<std::uint32_t>> buckets(level0_.size());
  rules_.reserve(n);
  for (auto& [text, hash] : ruleList_) {
    buckets[hash & level0Mask_].push_back(static_cast<std::uint32_t>(rules_.size()));
    rules_.push_back(std::move(text));
  }
  ruleList_.clear();
  ruleList_.shrink_to_fit();
  ruleIndex_.clear();

  std::vector<std::uint32_t> order;
  for (std::uint32_t b = 0; b < buckets.size(); ++b) {
    if (!buckets[b].empty()) order.push_back(b);
  }
  // Large buckets go first, while most slots are free, because their strings must all fit under
  // one seed. The stable sort keeps equal sizes in index order, so the same input gives the same
  // table.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return buckets[a].size() > buckets[b].size(); });

  std::vector<std::uint8_t> occupied(level1_.size(), 0);
  std::vector<std::size_t> placed;
  for (const std::uint32_t b : order) {
    // Tries seeds from 0 until the strings of the bucket fall into distinct free slots. That seed
    // is stored in level 0 and lets Lookup repeat the same hash.
    for (std::uint32_t seed = 0;; ++seed) {
      placed.clear();
      bool ok = true;
      for (const std::uint32_t r : buckets[b]) {
        const std::size_t slot = memhashFallback(rules_[r].data(), seed, rules_[r].size()) & level1Mask_;
        if (occupied[slot] != 0) {
          ok = false;
          break;
        }
        occupied[slot] = 1;
        level1_[slot] = r;
        placed.push_back(slot);
      }
      if (ok) {
        level0_[b] = seed;
        break;
      }
      // Gives back the slots of the failed attempt. Stale numbers in level1_ do no harm, since a
      // later string overwrites them or the comparison in Lookup rejects them.
      for (const std::size_t slot : placed) occupied[slot] = 0;
    }
  }
}

// h must be the rolling hash of exactly this text, as it picks the bucket whose seed is used.
bool MphMatcherGroup::Lookup(std::uint32_t h, std::string_view text) const noexcept {
  const std::uint32_t seed = level0_[h & level0Mask_];
  const std::uint32_t r = level1_[memhashFallback(text.data(), seed, text.size()) & level1Mask_];
  // A text that was never added also lands on some slot, and unused slots point to rule 0, so the
  // final comparison decides.
  return text == rules_[r];
}

std::vector<std::uint32_t> MphMatcherGroup::Match(std::string_view text) const {
  std::uint32_t h = 0;
  // The test before the decrement ends the unsigned loop at index 0 and skips it for an empty
  // text.
  for (std::size_t i = text.size(); i-- > 0;) {
    const auto c = static_cast<unsigned char>(text[i]);
    h = h * kRollingPrime + c;
    // At each dot, h is already the hash of the rest of the text. For "a.dom.example" the lookups
    // are ".example", then ".dom.example", which a domain pattern has stored.
    if (c == '.' && Lookup(h, text.substr(i))) return {count_};
  }
  // h now covers the whole text, which finds exact patterns and a domain pattern's own name.
  if (Lookup(h, text)) return {count_};
  if (ac_ && ac_->Match(text)) return {count_};
  // The costliest check comes last; expressions run in the order they were added, and the first
  // hit ends the search.
  for (const auto& e : otherMatchers_) {
    if (e.m->Match(text)) return {e.id};
  }
  return {};
}

}  // namespace drovane::strmatcher
