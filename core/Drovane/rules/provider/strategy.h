#pragma once

// The content of a rule set, one kind per behaviour, and the parsers that
// fill it: text lines, streaming YAML, the configuration's inline list and
// the binary mrs form. A strategy is filled on one task and only read once
// published, from any number of threads.

#include <functional>
#include <istream>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.h"
#include "component/cidr/ipcidr_set.h"
#include "component/trie/domain_set.h"
#include "component/trie/domain_trie.h"
#include "constant/provider/provider.h"
#include "constant/rules.h"
#include "rules/common/base.h"

namespace drovane::rules::provider {

using constant::provider::RuleBehavior;
using constant::provider::RuleFormat;

extern const Error kErrNoPayload;       // "file must have a `payload` field"
// "invalid format" is mrs::kErrInvalidFormat.
extern const Error kErrNilDomainSet;    // "nil domainSet"
extern const Error kErrNilCidrSet;      // "nil cidrSet"

class ruleStrategy {
 public:
  virtual ~ruleStrategy();
  virtual RuleBehavior Behavior() const = 0;
  virtual int Count() const = 0;
  // Freezes the content after the last Insert.
  virtual void FinishInsert() = 0;
  // Adds one entry; a bad one is logged and skipped.
  virtual void Insert(std::string_view rule) = 0;
  virtual bool Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const = 0;
  // Empties the object before a parse.
  virtual void Reset() = 0;
};

// What the domain and address strategies add: the mrs body.
class mrsRuleStrategy : public ruleStrategy {
 public:
  // Calls fn with each entry as text until it gives false.
  virtual void DumpMrs(const std::function<bool(const std::string&)>& fn) const = 0;
  // Reads the body of an mrs file; count is its header's.
  virtual Status FromMrs(std::istream& r, std::int64_t count) = 0;
  virtual Status WriteMrs(std::ostream& w) const = 0;
};

using StrategyPtr = std::shared_ptr<ruleStrategy>;

class domainStrategy final : public mrsRuleStrategy {
 public:
  RuleBehavior Behavior() const override { return RuleBehavior::Domain; }
  int Count() const override { return count_; }
  void FinishInsert() override;
  void Insert(std::string_view rule) override;
  // The sniffed host name when there is one, else Host.
  bool Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const override;
  void Reset() override;
  // Sorted; a "+." pattern is reported once, not also as its bare domain.
  void DumpMrs(const std::function<bool(const std::string&)>& fn) const override;
  Status FromMrs(std::istream& r, std::int64_t count) override;
  Status WriteMrs(std::ostream& w) const override;

  const std::shared_ptr<trie::DomainSet>& DomainSet() const noexcept { return domainSet_; }

 private:
  int count_ = 0;
  std::unique_ptr<trie::DomainTrie<trie::Empty>> domainTrie_;
  std::shared_ptr<trie::DomainSet> domainSet_;
};

class ipcidrStrategy final : public mrsRuleStrategy {
 public:
  RuleBehavior Behavior() const override { return RuleBehavior::IPCIDR; }
  int Count() const override { return count_; }
  void FinishInsert() override;
  void Insert(std::string_view rule) override;
  // Resolves first when the helper can; then the destination address.
  bool Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const override;
  void Reset() override;
  void DumpMrs(const std::function<bool(const std::string&)>& fn) const override;
  Status FromMrs(std::istream& r, std::int64_t count) override;
  Status WriteMrs(std::ostream& w) const override;

  // The address set, for route lists.
  const std::shared_ptr<cidr::IpCidrSet>& ToIpCidr() const noexcept { return cidrSet_; }

 private:
  int count_ = 0;
  std::shared_ptr<cidr::IpCidrSet> cidrSet_ = std::make_shared<cidr::IpCidrSet>();
};

class classicalStrategy final : public ruleStrategy {
 public:
  explicit classicalStrategy(common::ParseRuleFunc parse) : parse_(std::move(parse)) {}

  RuleBehavior Behavior() const override { return RuleBehavior::Classical; }
  int Count() const override { return count_; }
  void FinishInsert() override {}
  // RULE-SET, SUB-RULE and MATCH lines are refused.
  void Insert(std::string_view rule) override;
  // The first rule that matches, in order.
  bool Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const override;
  void Reset() override;

  const std::vector<constant::RulePtr>& Rules() const noexcept { return rules_; }

 private:
  std::vector<constant::RulePtr> rules_;
  int count_ = 0;
  common::ParseRuleFunc parse_;
};

// An empty strategy of the behaviour; parse is used by classical only.
StrategyPtr NewStrategy(RuleBehavior behavior, const common::ParseRuleFunc& parse);

// Fills the (empty) strategy from raw content of the format.
Result<StrategyPtr> rulesParse(std::span<const std::uint8_t> buf, StrategyPtr strategy, RuleFormat format);
// Fills the strategy from the configuration's list: every non-empty item
// as it stands.
StrategyPtr rulesParseInline(const std::vector<std::string>& rules, StrategyPtr strategy);
// The mrs form; "invalid format" for a strategy without an mrs body.
Result<StrategyPtr> rulesMrsParse(std::span<const std::uint8_t> buf, StrategyPtr strategy);

// The strategy behind RuleProvider::Strategy().
inline StrategyPtr AsStrategy(const std::shared_ptr<void>& p) { return std::static_pointer_cast<ruleStrategy>(p); }

}  // namespace drovane::rules::provider
