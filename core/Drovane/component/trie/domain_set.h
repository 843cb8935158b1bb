#pragma once

// A read-only succinct set of domain patterns: the reversed patterns as a
// level-order (LOUDS) encoded character tree. Built once from a trie or read
// from its binary form, then shared freely between threads.
//
// In the reversed keys "*" stands for the characters up to the next "." and
// "+" (from a leading-dot pattern, reported by the trie as "+.b.c") for any
// non-empty rest of the name.

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.h"
#include "component/trie/rank_select.h"
#include "constant/rules.h"

namespace drovane::trie {

extern const Error kErrVersionInvalid;  // "version is invalid"
extern const Error kErrLengthInvalid;   // "length is invalid"

class DomainSet final : public constant::DomainMatcher {
 public:
  // Case-insensitive membership with the wildcard meaning of the patterns.
  bool Has(std::string_view name) const;
  bool MatchDomain(std::string_view domain) const override { return Has(domain); }

  // Every key, un-reversed, in ascending order of the reversed keys, until fn
  // gives false.
  void Foreach(const std::function<bool(const std::string&)>& fn) const;

  // The binary form: version 1, then the leaves words, the label bitmap words
  // and the label bytes, each behind a big-endian signed 64-bit count.
  Status WriteBin(std::ostream& w) const;

  // The arrays, for tests and tools.
  std::span<const std::uint64_t> Leaves() const noexcept { return leaves_; }
  const RankSelect& LabelBitmap() const noexcept { return label_bitmap_; }
  std::span<const std::uint8_t> Labels() const noexcept { return labels_; }

 private:
  friend std::shared_ptr<DomainSet> BuildDomainSet(std::vector<std::string> patterns);
  friend Result<std::shared_ptr<DomainSet>> ReadDomainSetBin(std::istream& r);

  bool leaf(std::size_t node) const noexcept { return GetBit(leaves_, node); }
  // First label position of a node.
  std::size_t nodeStart(std::size_t node) const noexcept {
    return node == 0 ? 0 : label_bitmap_.Select1(node - 1) + 1;
  }

  std::vector<std::uint64_t> leaves_;
  RankSelect label_bitmap_;
  std::vector<std::uint8_t> labels_;
};

// Builds the set of the given patterns (un-reversed, already lower-case, as
// the trie's Foreach reports them); duplicates are ignored. None when there
// are no patterns. DomainTrie::NewDomainSet is the usual way in.
std::shared_ptr<DomainSet> BuildDomainSet(std::vector<std::string> patterns);

// Reads the binary form. A short input gives kEOF (nothing read) or
// kUnexpectedEOF; a version other than 1 kErrVersionInvalid; a count of 0 or
// less, or arrays that do not form a well-built tree, kErrLengthInvalid.
// Memory grows only with the bytes actually read.
Result<std::shared_ptr<DomainSet>> ReadDomainSetBin(std::istream& r);

// An absent set answers false.
inline bool Has(const DomainSet* set, std::string_view name) { return set != nullptr && set->Has(name); }

}  // namespace drovane::trie
