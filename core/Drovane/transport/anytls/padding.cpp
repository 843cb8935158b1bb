/*
 * Turns padding scheme text into an immutable factory and draws record sizes from it. New parses
 * the text into a map, needs an integer "stop", and checks the sizes that can be drawn before it
 * builds anything. GenerateRecordPayloadSizes then reads the packet's line again on each call and
 * skips the same malformed items the check skipped. UpdatePaddingScheme stores a factory only once
 * it is complete, so readers of the slot see the old scheme or the new one.
 */
#include "transport/anytls/padding.h"

#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <optional>

#include "common/utils/hash.h"

namespace drovane::transport::anytls {

// The MD5 is taken over this exact text, so even a reordered line or an added line feed changes
// it.
const std::string_view kDefaultPaddingScheme =
    "stop=8\n"
    "0=30-30\n"
    "1=100-400\n"
    "2=400-500,c,500-1000,c,500-1000,c,500-1000,c,500-1000\n"
    "3=9-9,500-1000\n"
    "4=500-1000\n"
    "5=500-1000\n"
    "6=500-1000\n"
    "7=500-1000";

namespace {

std::optional<std::int64_t> parseInt(std::string_view s) { return ParseDecimal(s); }

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// A draw excludes high unless both bounds are equal: 100-400 gives 100 to 399, 30-30 gives 30.
struct Range {
  std::int64_t low, high;
};

// A "low-high" item with low above 0, bounds in order; none otherwise.
std::optional<Range> parseRange(std::string_view item) {
  const auto parts = split(item, '-');
  // A minus sign counts as a separator too, so "-5-10" makes three parts and is refused here.
  if (parts.size() != 2) return std::nullopt;
  auto a = parseInt(parts[0]);
  auto b = parseInt(parts[1]);
  if (!a || !b) return std::nullopt;
  Range r{std::min(*a, *b), std::max(*a, *b)};
  if (r.low <= 0) return std::nullopt;
  return r;
}

// n must be above 0. For n = 300 the limit is UINT64_MAX - 15, and the 16 values from there up are
// drawn again.
std::uint64_t randomBelow(std::uint64_t n) {
  // Rejection keeps the draw uniform.
  const std::uint64_t limit = UINT64_MAX - UINT64_MAX % n;
  for (;;) {
    std::uint64_t v = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) std::abort();
    if (v < limit) return v % n;
  }
}

// Whether every size the scheme can draw fits where it is spent.
bool withinBounds(const StringMap& scheme) {
  for (const auto& [key, value] : scheme) {
    const auto pkt = parseInt(key);
    // Sizes are looked up by std::to_string of an unsigned number, so "stop", "-1" or "+1" never
    // match and need no check.
    if (!pkt || *pkt < 0 || key.front() == '+') continue;
    bool first = true;
    for (auto item : split(value, ',')) {
      const bool auth = *pkt == 0 && first;
      if (item == "c") {
        if (auth) return false;
        first = false;
        continue;
      }
      auto r = parseRange(item);
      // A malformed item leaves first set: in "0=x,30-30" the 30-30 is still held to the
      // authentication limit.
      if (!r) continue;
      // "1-65536" passes, as its largest draw is 65535; "65536-65536" does not.
      const std::int64_t largest = r->low == r->high ? r->low : r->high - 1;
      if (largest > (auth ? kMaxAuthPadding : kMaxRecordSize)) return false;
      first = false;
    }
  }
  return true;
}

}  // namespace

std::string ToBytes(const StringMap& m) {
  std::string out;
  for (const auto& [k, v] : m) {
    if (!out.empty()) out += '\n';
    out += k;
    out += '=';
    out += v;
  }
  return out;
}

StringMap StringMapFromBytes(std::string_view text) {
  StringMap m;
  for (auto line : split(text, '\n')) {
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    m.insert_or_assign(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
  }
  return m;
}

std::optional<std::int64_t> ParseDecimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    // from_chars takes a minus but no plus; without this test "+-5" would read as -5.
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string Md5Hex(std::string_view bytes) { return utils::MakeHash(bytes).String(); }

std::shared_ptr<const PaddingFactory> PaddingFactory::New(std::string raw) {
  auto scheme = StringMapFromBytes(raw);
  if (scheme.empty()) return nullptr;
  const auto stop = scheme.find("stop");
  if (stop == scheme.end()) return nullptr;
  const auto s = parseInt(stop->second);
  if (!s) return nullptr;
  if (!withinBounds(scheme)) return nullptr;
  std::shared_ptr<PaddingFactory> f(new PaddingFactory());
  // Hashed before raw is moved from on the next line.
  f->md5_ = Md5Hex(raw);
  f->raw_ = std::move(raw);
  f->stop_ = static_cast<std::uint32_t>(*s);
  f->scheme_ = std::move(scheme);
  return f;
}

std::vector<int> PaddingFactory::GenerateRecordPayloadSizes(std::uint32_t pkt) const {
  std::vector<int> out;
  // Stop is not consulted here; a packet number without a line gives an empty list.
  const auto it = scheme_.find(std::to_string(pkt));
  if (it == scheme_.end()) return out;
  for (auto item : split(it->second, ',')) {
    if (item == "c") {
      out.push_back(kCheckMark);
      continue;
    }
    auto r = parseRange(item);
    if (!r) continue;
    // Sizes beyond a frame were refused when the scheme was built, except
    // under keys no write uses.
    if (r->low > kMaxRecordSize) continue;
    // Since low is at most 65535 here, high stays above it for unequal bounds, and randomBelow
    // never gets 0.
    const std::int64_t high = std::min(r->high, kMaxRecordSize + 1);
    if (r->low == r->high) out.push_back(static_cast<int>(r->low));
    else out.push_back(static_cast<int>(r->low + static_cast<std::int64_t>(randomBelow(static_cast<std::uint64_t>(high - r->low)))));
  }
  return out;
}

PaddingFactoryPtr DefaultPaddingFactory() {
  static const PaddingFactoryPtr f = PaddingFactory::New(std::string(kDefaultPaddingScheme));
  return f;
}

bool UpdatePaddingScheme(std::string raw, PaddingSlot& slot) {
  auto f = PaddingFactory::New(std::move(raw));
  if (!f) return false;
  slot.store(std::move(f));
  return true;
}

}  // namespace drovane::transport::anytls
