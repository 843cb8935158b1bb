#pragma once

// The switch and hit statistics around each rule of the top-level rule list,
// which the controller's rules view shows and changes.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.h"
#include "constant/rules.h"

namespace drovane::rules::wrapper {

using TimePoint = std::chrono::system_clock::time_point;

// One point in time as a single atomic count of nanoseconds since the Unix
// epoch; never stored reads as the epoch.
class atomicTime {
 public:
  TimePoint Load() const noexcept;
  void Store(TimePoint t) noexcept;
  // Stores t and gives the time it replaced.
  TimePoint Swap(TimePoint t) noexcept;
  // Stores neu when the held time is old (compared in nanoseconds).
  bool CompareAndSwap(TimePoint old, TimePoint neu) noexcept;
  // RFC 3339 in the local zone with the fraction's trailing zeros dropped.
  std::string MarshalText() const;
  // A strict RFC 3339 text; on a parse error nothing is stored.
  Status UnmarshalText(std::string_view text);

 private:
  std::atomic<std::int64_t> i{0};
};

// Parses a strict RFC 3339 date-time ("2006-01-02T15:04:05.999999999Z07:00",
// the fraction optional).
Result<TimePoint> ParseRFC3339(std::string_view text);

class RuleWrapper final : public constant::RuleWrapper {
 public:
  explicit RuleWrapper(constant::RulePtr rule) : Rule_(std::move(rule)) {}

  std::string Adapter() const override { return Rule_->Adapter(); }
  TimePoint HitAt() const override { return hitAt.Load(); }
  std::uint64_t HitCount() const override { return hitCount.load(std::memory_order_relaxed); }
  bool IsDisabled() const override { return disabled.load(std::memory_order_relaxed); }
  // Disabled: no match and nothing counted. Otherwise the wrapped rule's
  // answer, counted as one hit or one miss.
  constant::RuleMatch Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const override;
  TimePoint MissAt() const override { return missAt.Load(); }
  std::uint64_t MissCount() const override { return missCount.load(std::memory_order_relaxed); }
  std::string Payload() const override { return Rule_->Payload(); }
  std::vector<std::string> ProviderNames() const override { return Rule_->ProviderNames(); }
  constant::RuleType RuleType() const override { return Rule_->RuleType(); }
  void SetDisabled(bool v) override { disabled.store(v, std::memory_order_relaxed); }
  constant::RulePtr Unwrap() const override { return Rule_; }

  // One more match (miss), stamped with the current wall-clock time.
  void Hit() const;
  void Miss() const;

 private:
  constant::RulePtr Rule_;
  std::atomic<bool> disabled{false};
  mutable std::atomic<std::uint64_t> hitCount{0};
  mutable atomicTime hitAt;
  mutable std::atomic<std::uint64_t> missCount{0};
  mutable atomicTime missAt;
};

std::shared_ptr<RuleWrapper> NewRuleWrapper(constant::RulePtr rule);

}  // namespace drovane::rules::wrapper
