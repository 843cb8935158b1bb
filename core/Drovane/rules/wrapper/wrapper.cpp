/*
 * Wraps a rule with a switch and with counts and last times of its hits and misses, and reads and
 * writes those times as text. Match asks the wrapped rule, then passes the outcome to Hit or Miss,
 * which bump a counter and stamp an atomicTime with the wall clock. An atomicTime holds plain
 * nanoseconds, so every operation on it is a single atomic step. The atomics are relaxed and
 * independent: a reader may see a new count beside an older time.
 */
#include "rules/wrapper/wrapper.h"

#include "constant/adapters.h"

namespace drovane::rules::wrapper {

namespace {

using std::chrono::nanoseconds;

std::int64_t ToNanos(TimePoint t) noexcept {
  return std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
}

TimePoint FromNanos(std::int64_t n) noexcept {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(nanoseconds(n)));
}

// Reads exactly n decimal digits at pos. A short text or a non-digit gives false and leaves out
// untouched, so signs and spaces are refused.
bool Digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

Error ParseError(std::string_view text) {
  return Errorf("parsing time \"{}\" as \"2006-01-02T15:04:05Z07:00\": cannot parse", text);
}

}  // namespace

Result<TimePoint> ParseRFC3339(std::string_view s) {
  using namespace std::chrono;
  int Y = 0, M = 0, D = 0, h = 0, m = 0, sec = 0;
  // The length test must precede the direct indexing: the fixed part, through the seconds, fills
  // indexes 0 to 18.
  if (!Digits(s, 0, 4, Y) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, M) || s[7] != '-' ||
      !Digits(s, 8, 2, D) || s[10] != 'T' || !Digits(s, 11, 2, h) || s[13] != ':' || !Digits(s, 14, 2, m) ||
      s[16] != ':' || !Digits(s, 17, 2, sec)) {
    return Fail(ParseError(s));
  }
  const year_month_day ymd{year(Y), month(static_cast<unsigned>(M)), day(static_cast<unsigned>(D))};
  // ok() catches days the month lacks, such as 30 February. Second 60 is refused too.
  if (!ymd.ok() || h > 23 || m > 59 || sec > 59) return Fail(ParseError(s));
  std::size_t pos = 19;
  std::int64_t frac = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    int scale = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits beyond the ninth are consumed but dropped, so a longer fraction is truncated rather
      // than refused.
      if (scale < 9) {
        frac = frac * 10 + (s[pos] - '0');
        ++scale;
      }
      ++pos;
    }
    if (pos == start) return Fail(ParseError(s));
    // Scales to nanoseconds: ".25" leaves frac 25 at scale 2, and seven more zeros make 250000000.
    for (; scale < 9; ++scale) frac *= 10;
  }
  std::int64_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh = 0, om = 0;
    // The first Digits call vouches for the text up to pos + 2 only, so the colon at pos + 3 needs
    // its own bounds test.
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return Fail(ParseError(s));
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return Fail(ParseError(s));
  }
  if (pos != s.size()) return Fail(ParseError(s));
  // Local time is UTC plus the offset, so the offset is subtracted: 06:13:20+08:00 becomes
  // 22:13:20 on the day before.
  const auto secs = sys_days(ymd).time_since_epoch() + hours(h) + minutes(m) + seconds(sec) - seconds(offset);
  return TimePoint(duration_cast<TimePoint::duration>(duration_cast<nanoseconds>(secs) + nanoseconds(frac)));
}

TimePoint atomicTime::Load() const noexcept { return FromNanos(i.load(std::memory_order_relaxed)); }

void atomicTime::Store(TimePoint t) noexcept { i.store(ToNanos(t), std::memory_order_relaxed); }

TimePoint atomicTime::Swap(TimePoint t) noexcept { return FromNanos(i.exchange(ToNanos(t), std::memory_order_relaxed)); }

bool atomicTime::CompareAndSwap(TimePoint old, TimePoint neu) noexcept {
  std::int64_t expected = ToNanos(old);
  // The strong form does not fail spuriously, so false means the held time differed. The value it
  // writes back into expected is dropped.
  return i.compare_exchange_strong(expected, ToNanos(neu), std::memory_order_relaxed);
}

std::string atomicTime::MarshalText() const { return constant::FormatTime(Load()); }

Status atomicTime::UnmarshalText(std::string_view text) {
  auto t = ParseRFC3339(text);
  if (!t) return Fail(t.error());
  Store(*t);
  return {};
}

constant::RuleMatch RuleWrapper::Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const {
  if (IsDisabled()) return {false, ""};
  auto r = Rule_->Match(metadata, helper);
  // Asked again once the engine has the fact: only the final answer counts.
  if (helper.Deferred && *helper.Deferred) return r;
  if (r.matched) {
    Hit();
  } else {
    Miss();
  }
  return r;
}

void RuleWrapper::Hit() const {
  hitCount.fetch_add(1, std::memory_order_relaxed);
  hitAt.Store(std::chrono::system_clock::now());
}

void RuleWrapper::Miss() const {
  missCount.fetch_add(1, std::memory_order_relaxed);
  missAt.Store(std::chrono::system_clock::now());
}

// The rule must not be null, as the wrapper's forwarding methods dereference it unchecked.
std::shared_ptr<RuleWrapper> NewRuleWrapper(constant::RulePtr rule) {
  return std::make_shared<RuleWrapper>(std::move(rule));
}

}  // namespace drovane::rules::wrapper
