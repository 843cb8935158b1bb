#pragma once

// Rule providers: named, refreshable rule sets from a file, an HTTP(S)
// download or the configuration itself. Each successful load builds a new
// strategy, replaces the provider's current one as a whole and announces the
// provider through the engine's rule-update callback.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error/error.h"
#include "component/resource/fetcher.h"
#include "constant/rules.h"
#include "rules/common/base.h"
#include "common/atomic/shared_ptr.h"
#include "rules/provider/strategy.h"

namespace YAML {
class Node;
}

namespace drovane::rules::provider {

// The options of one "rule-providers" entry.
struct ruleProviderSchema {
  std::string Type;
  std::string Behavior;
  std::string Path;
  std::string URL;
  std::string Proxy;
  std::string Format;
  int Interval = 0;  // seconds
  std::int64_t SizeLimit = 0;
  std::vector<std::string> Payload;
  std::map<std::string, std::vector<std::string>> Header;
  std::string PathInBundle;
};

// Fills the schema from a YAML mapping by the option keys ("type",
// "behavior", "path", "url", "proxy", "format", "interval", "size-limit",
// "payload", "header", "path-in-bundle"), weakly typed: numbers may be given
// as text (with a base prefix), a single text stands for a one-item list.
// Unknown keys are ignored.
Status DecodeRuleProviderSchema(const YAML::Node& mapping, ruleProviderSchema& schema);

// Gives the opener of a path inside the rule bundle (none for an empty path).
using BundleOpenerFactory = std::function<resource::Opener(std::string pathInBundle)>;

// The strategy swapped as a whole: readers see the old or the new one and
// keep what they loaded alive for their match.
class StrategyCell {
 public:
  explicit StrategyCell(StrategyPtr s) : p_(std::move(s)) {}
  StrategyPtr Load() const noexcept { return p_.load(std::memory_order_acquire); }
  void Store(StrategyPtr s) noexcept { p_.store(std::move(s), std::memory_order_release); }

 private:
  atomic::SharedPtr<StrategyPtr::element_type> p_;
};

// What SideUpdate gives: the new strategy (null when the content was the
// same) and the same-content flag.
struct SideUpdateResult {
  StrategyPtr strategy;
  bool same = false;
};

// A file or http provider. Discarding the last handle closes it.
class RuleSetProvider final : public constant::provider::RuleProvider,
                              public std::enable_shared_from_this<RuleSetProvider> {
 public:
  struct Private {};
  RuleSetProvider(Private, std::string name, RuleBehavior behavior, RuleFormat format, StrategyPtr initial);
  ~RuleSetProvider() override;

  std::string Name() const override { return name_; }
  constant::provider::ProviderType Type() const override { return constant::provider::ProviderType::Rule; }
  constant::provider::VehicleType VehicleType() const override { return fetcher_->VehicleType(); }
  RuleBehavior Behavior() const override { return behavior_; }
  int Count() const override;
  // False when no strategy is present.
  bool Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const override;
  // The current ruleStrategy (AsStrategy gives it typed).
  std::shared_ptr<void> Strategy() const override { return cell_->Load(); }
  Task<Status> Initial() override;
  Task<Status> Update() override;

  // Loads the buffer as if downloaded and stores it in the provider's file.
  Task<Result<SideUpdateResult>> SideUpdate(std::vector<std::uint8_t> buf);
  std::optional<resource::TimePoint> UpdatedAt() const { return fetcher_->UpdatedAt(); }
  const resource::VehiclePtr& Vehicle() const { return fetcher_->Vehicle(); }
  RuleFormat Format() const noexcept { return format_; }
  // Stops refreshing; the last strategy stays in service.
  Status Close() { return fetcher_->Close(); }

  // The control interface's view (keys in a fixed order).
  std::string MarshalJSON() const;

 private:
  friend std::shared_ptr<RuleSetProvider> NewRuleSetProvider(std::string, RuleBehavior, RuleFormat,
                                                             std::chrono::seconds, resource::VehiclePtr,
                                                             std::vector<std::string>, resource::Opener,
                                                             common::ParseRuleFunc,
                                                             std::shared_ptr<constant::provider::Tunnel>);
  std::string name_;
  RuleBehavior behavior_;
  RuleFormat format_;
  std::shared_ptr<StrategyCell> cell_;
  resource::FetcherPtr fetcher_;
};

// A provider whose entries are the configured list, fixed for its life.
class InlineProvider final : public constant::provider::RuleProvider {
 public:
  InlineProvider(std::string name, RuleBehavior behavior, std::vector<std::string> payload,
                 const common::ParseRuleFunc& parse);

  std::string Name() const override { return name_; }
  constant::provider::ProviderType Type() const override { return constant::provider::ProviderType::Rule; }
  constant::provider::VehicleType VehicleType() const override { return constant::provider::VehicleType::Inline; }
  RuleBehavior Behavior() const override { return behavior_; }
  int Count() const override;
  bool Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const override;
  std::shared_ptr<void> Strategy() const override { return cell_.Load(); }
  // Nothing to load.
  Task<Status> Initial() override;
  // Only the update time changes.
  Task<Status> Update() override;

  resource::TimePoint UpdatedAt() const;
  const std::vector<std::string>& Payload() const noexcept { return payload_; }
  std::string MarshalJSON() const;

 private:
  std::string name_;
  RuleBehavior behavior_;
  std::vector<std::string> payload_;
  StrategyCell cell_;
  mutable std::mutex mu_;
  resource::TimePoint updateAt_;
};

// The payload's entries serve until the first load. Each load is announced
// on tunnel's rule-update callback (null: announced nowhere).
std::shared_ptr<RuleSetProvider> NewRuleSetProvider(std::string name, RuleBehavior behavior, RuleFormat format,
                                                    std::chrono::seconds interval, resource::VehiclePtr vehicle,
                                                    std::vector<std::string> payload, resource::Opener bundle,
                                                    common::ParseRuleFunc parse,
                                                    std::shared_ptr<constant::provider::Tunnel> tunnel);
std::shared_ptr<InlineProvider> NewInlineProvider(std::string name, RuleBehavior behavior,
                                                  std::vector<std::string> payload, const common::ParseRuleFunc& parse);

// One entry of "rule-providers". Errors in this order: the decoder's,
// "unsupported behavior type: %s", "unsupported format type: %s", the
// not-safe-path error, "unsupported vehicle type: %s". File and http
// providers announce their loads on tunnel's rule-update callback; http
// providers download through the engine `downloads` (null: directly).
Result<constant::provider::RuleProviderPtr> ParseRuleProvider(std::string name, const YAML::Node& mapping,
                                                              common::ParseRuleFunc parse,
                                                              const BundleOpenerFactory& makeBundle,
                                                              std::shared_ptr<constant::provider::Tunnel> tunnel,
                                                              constant::TunnelPtr downloads);

// The time text of provider views; the zero time for none.
std::string ProviderTimeText(const std::optional<resource::TimePoint>& t);

}  // namespace drovane::rules::provider
