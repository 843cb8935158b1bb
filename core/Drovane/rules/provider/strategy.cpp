/*
 * Turns rule-set content into matchable strategies for three behaviours: domains, address ranges
 * and full rule lines. Text, YAML and inline rules follow one sequence of Reset, an Insert per
 * rule, then FinishInsert, which puts the inserted entries into the form that Match reads. The
 * binary format skips the inserts and loads a finished set through FromMrs. An invalid single rule
 * is logged and left out of the count, while a failed parse of a whole document is returned as an
 * error.
 */
#include "rules/provider/strategy.h"

#include <algorithm>
#include <climits>

#include <yaml-cpp/yaml.h>

#include "common/pool/pool.h"
#include "log/log.h"
#include "rules/mrs/mrs.h"

namespace drovane::rules::provider {

const Error kErrNoPayload = Error::Sentinel("file must have a `payload` field");
const Error kErrNilDomainSet = Error::Sentinel("nil domainSet");
const Error kErrNilCidrSet = Error::Sentinel("nil cidrSet");

ruleStrategy::~ruleStrategy() = default;

namespace {

// Narrows a 64-bit count without wrapping: 3000000000 becomes INT_MAX where int has 32 bits, not a
// negative number.
int ClampCount(std::int64_t count) {
  return static_cast<int>(std::clamp<std::int64_t>(count, INT_MIN, INT_MAX));
}

bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && IsSpace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Calls fn with each line of the buffer, its line feed included; the last
// line may lack it.
template <typename F>
void ForEachLine(std::string_view buf, F&& fn) {
  while (!buf.empty()) {
    const std::size_t end = buf.find('\n');
    // Each step consumes at least one character, so the loop ends. For "a\nb" the pieces are "a\n"
    // and "b".
    const std::size_t len = end == std::string_view::npos ? buf.size() : end + 1;
    fn(buf.substr(0, len));
    buf.remove_prefix(len);
  }
}

// The YAML schema of a rule-set document; a key absent from a decoded
// document leaves its field as it was.
struct RulePayload {
  std::vector<std::string> Payload;
  std::vector<std::string> Rules;
};

// Decodes one list field; false when the node is not a list of scalars.
bool DecodeList(const YAML::Node& node, std::vector<std::string>& out) {
  // A key without a value counts as an empty list and succeeds. ParseYaml depends on this to drop
  // the previous entry from its reused payload.
  if (node.IsNull()) {
    out.clear();
    return true;
  }
  if (!node.IsSequence()) return false;
  // Items are collected aside, so a nested list or map found halfway leaves out untouched.
  std::vector<std::string> items;
  items.reserve(node.size());
  for (const auto& item : node) {
    // A null item becomes an empty string and still takes up a place in the list.
    if (item.IsNull()) {
      items.emplace_back();
    } else if (item.IsScalar()) {
      items.push_back(item.Scalar());
    } else {
      return false;
    }
  }
  out = std::move(items);
  return true;
}

// Decodes the document into p; false on a YAML error or a field of the
// wrong shape (fields decoded before the error keep their new value).
bool Decode(std::string_view doc, RulePayload& p) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(doc));
  } catch (const YAML::Exception&) {
    return false;
  }
  // An empty document or one of comments alone is valid and changes nothing.
  if (root.IsNull()) return true;
  if (!root.IsMap()) return false;
  bool ok = true;
  try {
    // DecodeList stands before ok in the condition so that it runs in any case. With the operands
    // the other way round, a bad "payload" would keep "rules" from being decoded.
    if (auto n = root["payload"]; n) ok = DecodeList(n, p.Payload) && ok;
    if (auto n = root["rules"]; n) ok = DecodeList(n, p.Rules) && ok;
  } catch (const YAML::Exception&) {
    return false;
  }
  return ok;
}

// The streaming YAML parse: find the line that starts the list, then decode
// each further line together with that header alone. The work buffer comes
// from the shared pool and goes back to it emptied.
Status ParseYaml(std::string_view buf, ruleStrategy& strategy) {
  auto work = pool::GetBuffer();
  std::string header;  // empty while no header is known
  RulePayload payload;
  ForEachLine(buf, [&](std::string_view line) {
    const std::string_view trimmed = TrimSpace(line);
    if (trimmed.empty() || trimmed.front() == '#') return;
    if (header.empty()) {
      work->WriteString(line);
      // Copied before the dummy item is added, since the header must be just the line that opens
      // the list.
      const std::string candidate(work->String());
      // The dummy item makes a bare key decodable as a list. "payload:\n" becomes a list holding
      // one empty string, which is not an empty list, so the line is accepted as header. A line
      // that leaves both lists empty is passed over and the search goes on.
      work->WriteString("  - ''");
      const bool ok = Decode(work->String(), payload);
      work->Reset();
      if (ok && (!payload.Payload.empty() || !payload.Rules.empty())) header = candidate;
      return;
    }
    // Each entry is decoded as a tiny document of its own, so the whole list is never held in
    // memory. With the header "payload:\n", the line "  - a.example\n" gives a payload of one
    // item, and that item is inserted.
    work->WriteString(header);
    work->WriteString(line);
    const bool ok = Decode(work->String(), payload);
    work->Reset();
    // A line that does not decode together with the header is skipped and does not end the parse.
    if (!ok) return;
    std::string entry;
    if (!payload.Rules.empty()) entry = payload.Rules.front();
    // Comes second so that "payload" wins when both lists have an entry.
    if (!payload.Payload.empty()) entry = payload.Payload.front();
    // Another top-level key after the list, such as "other: 1", leaves the header's list null.
    // Decoding clears the list, so the entry is empty and the line is ignored.
    if (entry.empty()) return;
    strategy.Insert(entry);
  });
  pool::PutBuffer(std::move(work));
  if (header.empty() && !buf.empty() && buf.back() != '\n') return Fail(kErrNoPayload);
  return {};
}

void ParseText(std::string_view buf, ruleStrategy& strategy) {
  ForEachLine(buf, [&](std::string_view line) {
    const std::string_view trimmed = TrimSpace(line);
    // Comments are recognised only at the start of a trimmed line; text after a rule on the same
    // line is passed on to Insert.
    if (trimmed.empty() || trimmed.starts_with("#") || trimmed.starts_with("//")) return;
    strategy.Insert(trimmed);
  });
}

}  // namespace

// Domain strategy.

void domainStrategy::Reset() {
  domainTrie_ = std::make_unique<trie::DomainTrie<trie::Empty>>();
  domainSet_.reset();
  count_ = 0;
}

void domainStrategy::Insert(std::string_view rule) {
  // FinishInsert gives up the trie, so an Insert after it, or without a Reset, starts a new one.
  if (!domainTrie_) domainTrie_ = std::make_unique<trie::DomainTrie<trie::Empty>>();
  if (rule.find('/') != std::string_view::npos || !domainTrie_->Insert(rule, trie::Empty{})) {
    log::Warnln("invalid domain:[{}]", rule);
    return;
  }
  ++count_;
}

void domainStrategy::FinishInsert() {
  // Match reads only domainSet_, so inserted domains take effect here and not earlier. The trie is
  // needed just for building and is released afterwards. Without a trie, a set loaded by FromMrs
  // stays as it is.
  if (domainTrie_) domainSet_ = domainTrie_->NewDomainSet();
  domainTrie_.reset();
}

bool domainStrategy::Match(constant::Metadata& metadata, const constant::RuleMatchHelper&) const {
  // The helper is not used, so a domain rule set never triggers a resolution.
  return trie::Has(domainSet_.get(), metadata.RuleHost());
}

void domainStrategy::DumpMrs(const std::function<bool(const std::string&)>& fn) const {
  if (!domainSet_) return;
  std::vector<std::string> domains;
  domainSet_->Foreach([&](const std::string& d) {
    domains.push_back(d);
    return true;
  });
  // Sorting gives a stable output order and is required by the binary search below.
  std::sort(domains.begin(), domains.end());
  for (const auto& d : domains) {
    // Leaves out a plain domain when its "+." form is present too: of "a.example" and
    // "+.a.example" only the latter is reported.
    if (std::binary_search(domains.begin(), domains.end(), "+." + d)) continue;
    // A false return from fn ends the dump.
    if (!fn(d)) return;
  }
}

Status domainStrategy::FromMrs(std::istream& r, std::int64_t count) {
  auto set = trie::ReadDomainSetBin(r);
  if (!set) return Fail(set.error());
  // Replaced only after a successful read, so a failed one keeps the previous set and count. The
  // count is the one handed in, not counted from the set.
  domainSet_ = std::move(*set);
  count_ = ClampCount(count);
  return {};
}

Status domainStrategy::WriteMrs(std::ostream& w) const {
  if (!domainSet_) return Fail(kErrNilDomainSet);
  return domainSet_->WriteBin(w);
}

// Address strategy.

void ipcidrStrategy::Reset() {
  // Puts a new set in place instead of clearing the old one, so other holders of the old pointer
  // are not affected.
  cidrSet_ = std::make_shared<cidr::IpCidrSet>();
  count_ = 0;
}

void ipcidrStrategy::Insert(std::string_view rule) {
  // Unlike the domain strategy, this does not create a missing set, so cidrSet_ must exist before
  // the first Insert; Reset provides it.
  if (!cidrSet_->AddIpCidrForString(rule)) {
    log::Warnln("invalid Ipcidr:[{}]", rule);
    return;
  }
  ++count_;
}

void ipcidrStrategy::FinishInsert() { (void)cidrSet_->Merge(); }

bool ipcidrStrategy::Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const {
  // Must come before DstIP is read, as the callback may fill it in. RuleSet passes no callback for
  // its source and no-resolve matches, and the address is then tested as it stands.
  if (helper.ResolveIP) helper.ResolveIP();
  return cidrSet_ != nullptr && cidrSet_->IsContain(metadata.DstIP);
}

void ipcidrStrategy::DumpMrs(const std::function<bool(const std::string&)>& fn) const {
  if (!cidrSet_) return;
  // The result of fn is passed on, so the caller can end the walk as in the domain dump.
  cidrSet_->Foreach([&](const netip::Prefix& p) { return fn(p.String()); });
}

Status ipcidrStrategy::FromMrs(std::istream& r, std::int64_t count) {
  auto set = cidr::ReadIpCidrSet(r);
  if (!set) return Fail(set.error());
  cidrSet_ = std::move(*set);
  count_ = ClampCount(count);
  return {};
}

Status ipcidrStrategy::WriteMrs(std::ostream& w) const {
  if (!cidrSet_) return Fail(kErrNilCidrSet);
  return cidrSet_->WriteBin(w);
}

// Classical strategy.

void classicalStrategy::Reset() {
  rules_.clear();
  count_ = 0;
}

void classicalStrategy::Insert(std::string_view rule) {
  auto p = common::ParseRulePayload(rule, false);
  // Starts out as a failure; every branch below assigns the real outcome.
  Result<constant::RulePtr> r = Fail(Error());
  // These types are refused by name before the parser is called, so they cannot occur inside a
  // classical set.
  if (p.type == "RULE-SET" || p.type == "SUB-RULE" || p.type == "MATCH") {
    r = Fail(Errorf("unsupported rule type on classical rule-set: {}", p.type));
  } else if (!parse_) {
    // Without a parser each remaining rule is logged and dropped, and the set stays empty.
    r = Fail(Error::New("no rule parser"));
  } else {
    // The same parser as the rule list: DOMAIN-REGEX and the process
    // expressions get its bounded regular-expression engine.
    r = parse_(p.type, p.payload, "", p.params, nullptr);
  }
  if (!r) {
    log::Warnln("parse classical rule [{}] error: {}", rule, r.error());
    return;
  }
  rules_.push_back(std::move(*r));
  ++count_;
}

bool classicalStrategy::Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const {
  // The first matching rule settles the answer, and later ones are not evaluated. The target of
  // the inner rule is ignored; they are parsed with an empty one, since RuleSet supplies its own
  // adapter.
  for (const auto& r : rules_) {
    if (r->Match(metadata, helper).matched) return true;
  }
  return false;
}

StrategyPtr NewStrategy(RuleBehavior behavior, const common::ParseRuleFunc& parse) {
  switch (behavior) {
    case RuleBehavior::Domain:
      return std::make_shared<domainStrategy>();
    case RuleBehavior::IPCIDR:
      return std::make_shared<ipcidrStrategy>();
    case RuleBehavior::Classical:
      return std::make_shared<classicalStrategy>(parse);
  }
  // Reached only for a value outside the three behaviours, so a caller that converts numbers to a
  // behaviour must be ready for null.
  return nullptr;
}

StrategyPtr rulesParseInline(const std::vector<std::string>& rules, StrategyPtr strategy) {
  strategy->Reset();
  for (const auto& r : rules) {
    // Empty strings are skipped silently. Unlike in text files, the entries are neither trimmed
    // nor checked for comment marks here.
    if (!r.empty()) strategy->Insert(r);
  }
  strategy->FinishInsert();
  return strategy;
}

Result<StrategyPtr> rulesMrsParse(std::span<const std::uint8_t> buf, StrategyPtr strategy) {
  // Only strategies that implement the binary interface can be loaded this way; for others the
  // format counts as invalid.
  auto* mrsStrategy = dynamic_cast<mrsRuleStrategy*>(strategy.get());
  if (mrsStrategy == nullptr) return Fail(mrs::kErrInvalidFormat);
  // Captures the plain pointer, which stays valid because strategy holds the object throughout the
  // call.
  auto fromMrs = [mrsStrategy](std::istream& body, std::int64_t count) { return mrsStrategy->FromMrs(body, count); };
  if (auto st = mrs::ParseMrs(buf, strategy->Behavior(), fromMrs); !st) return Fail(st.error());
  return strategy;
}

Result<StrategyPtr> rulesParse(std::span<const std::uint8_t> buf, StrategyPtr strategy, RuleFormat format) {
  // Works in place: even when parsing fails, the strategy passed in has already lost its former
  // rules.
  strategy->Reset();
  const std::string_view text(reinterpret_cast<const char*>(buf.data()), buf.size());
  switch (format) {
    case RuleFormat::MrsRule:
      // Returns without FinishInsert, because FromMrs installs a set that is already complete.
      return rulesMrsParse(buf, std::move(strategy));
    case RuleFormat::TextRule:
      ParseText(text, *strategy);
      break;
    case RuleFormat::YamlRule:
      if (auto st = ParseYaml(text, *strategy); !st) return Fail(st.error());
      break;
    default:
      return Fail(mrs::kErrInvalidFormat);
  }
  strategy->FinishInsert();
  return strategy;
}

}  // namespace drovane::rules::provider
