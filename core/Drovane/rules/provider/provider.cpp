/*
 * Turns the YAML mapping of a rule provider into a provider object and answers matches from its
 * rules. ParseRuleProvider decodes the mapping into a schema and chooses by type: file and http
 * get a vehicle and a fetcher, inline works from its payload alone. For a fetched provider,
 * NewRuleSetProvider gives the fetcher a parser and an update callback; the callback stores each
 * new strategy in a cell shared with the provider. Count and Match load the current strategy from
 * that cell, so an update replaces the rules as a whole.
 */
#include "rules/provider/provider.h"

#include <cerrno>
#include <cstdlib>

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "constant/adapters.h"
#include "constant/path/path.h"
#include "rules/provider/rule_set.h"

namespace drovane::rules::provider {

namespace {

using constant::provider::VehicleType;

// Applies to each http provider; the schema has no key to change it.
constexpr auto kHTTPTimeout = std::chrono::seconds(20);

// For a map given as the interval the text ends in "'interval' expected type 'int', got 'map'".
Error FieldError(std::string_view key, std::string_view want, std::string_view got) {
  return Errorf("1 error(s) decoding:\n\n* '{}' expected type '{}', got '{}'", key, want, got);
}

// Scalars are reported as "string" even when they look like numbers, because yaml-cpp keeps them
// as text.
std::string_view KindName(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Sequence:
      return "slice";
    case YAML::NodeType::Map:
      return "map";
    case YAML::NodeType::Null:
      return "nil";
    default:
      return "string";
  }
}

// Takes the scalar's text without looking at its type, so an unquoted 123 gives "123". Null clears
// the field and is no error.
Status DecodeText(const YAML::Node& n, std::string_view key, std::string& out) {
  if (n.IsNull()) {
    out.clear();
    return {};
  }
  if (!n.IsScalar()) return Fail(FieldError(key, "string", KindName(n)));
  out = n.Scalar();
  return {};
}

// A whole number, also from text with a base prefix (0x, 0o, 0b, leading 0),
// from true/false and from a number with a fraction (truncated).
Status DecodeInt(const YAML::Node& n, std::string_view key, std::int64_t& out) {
  if (n.IsNull()) {
    out = 0;
    return {};
  }
  if (!n.IsScalar()) return Fail(FieldError(key, "int", KindName(n)));
  std::string s = n.Scalar();
  if (s == "true") {
    out = 1;
    return {};
  }
  if (s == "false" || s.empty()) {
    out = 0;
    return {};
  }
  // Underscores may group digits: "1_000" reads as 1000.
  std::string digits;
  for (char c : s)
    if (c != '_') digits.push_back(c);
  bool neg = false;
  std::size_t pos = 0;
  // Takes off one sign. The check on body below refuses a second one, which strtoll would
  // otherwise accept, so "--5" is not read as a number.
  if (pos < digits.size() && (digits[pos] == '+' || digits[pos] == '-')) neg = digits[pos++] == '-';
  int base = 10;
  // "0x1F" gives 31, "0o17" and "017" give 15, "0b101" gives 5, and a lone "0" stays decimal.
  // "0.5" also lands in base 8 here, but strtoll cannot read ".5" to its end, so the fraction path
  // below handles it and gives 0.
  if (digits.size() > pos + 1 && digits[pos] == '0') {
    const char p = static_cast<char>(std::tolower(static_cast<unsigned char>(digits[pos + 1])));
    if (p == 'x') base = 16, pos += 2;
    else if (p == 'o') base = 8, pos += 2;
    else if (p == 'b') base = 2, pos += 2;
    else base = 8, pos += 1;
  }
  const std::string body = digits.substr(pos);
  if (!body.empty() && body.find_first_of("+- ") == std::string::npos) {
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(body.c_str(), &end, base);
    // Overflow sets errno, and leftover characters leave end short of the terminator; both fall
    // through to the floating-point attempt.
    if (errno == 0 && end != nullptr && *end == '\0') {
      // The sign is already removed, so v is not negative and -v cannot overflow.
      out = neg ? -v : v;
      return {};
    }
  }
  // Reads the original text, not the stripped digits, so underscores are not accepted here. "1.9"
  // gives 1, "-1.9" gives -1 and "1e3" gives 1000.
  errno = 0;
  char* end = nullptr;
  const double d = std::strtod(s.c_str(), &end);
  // The range test must come before the cast, since converting a double outside the int64 range is
  // undefined. NaN fails both comparisons and ends in the error.
  if (errno == 0 && end != nullptr && *end == '\0' && d >= -9.2e18 && d <= 9.2e18) {
    out = static_cast<std::int64_t>(d);
    return {};
  }
  return Fail(Errorf("1 error(s) decoding:\n\n* cannot parse '{}' as int: strconv.ParseInt: parsing \"{}\": invalid syntax",
                     key, s));
}

// A single scalar counts as a list of one. Null gives an empty list, and a null item inside a
// sequence becomes an empty string, so positions are kept.
Status DecodeList(const YAML::Node& n, std::string_view key, std::vector<std::string>& out) {
  out.clear();
  if (n.IsNull()) return {};
  if (n.IsScalar()) {
    out.push_back(n.Scalar());
    return {};
  }
  if (!n.IsSequence()) return Fail(FieldError(key, "slice", KindName(n)));
  for (const auto& item : n) {
    if (item.IsNull()) {
      out.emplace_back();
    } else if (item.IsScalar()) {
      out.push_back(item.Scalar());
    } else {
      return Fail(FieldError(key, "string", KindName(item)));
    }
  }
  return {};
}

// Each value goes through DecodeList, so a header may have one value or several. Errors name the
// outer key, not the header concerned, and a name that occurs twice keeps its last list.
Status DecodeHeader(const YAML::Node& n, std::string_view key, std::map<std::string, std::vector<std::string>>& out) {
  out.clear();
  if (n.IsNull()) return {};
  if (!n.IsMap()) return Fail(FieldError(key, "map", KindName(n)));
  for (const auto& kv : n) {
    if (!kv.first.IsScalar()) return Fail(FieldError(key, "string", KindName(kv.first)));
    std::vector<std::string> values;
    if (auto st = DecodeList(kv.second, key, values); !st) return st;
    out[kv.first.Scalar()] = std::move(values);
  }
  return {};
}

// Resolves a configured path against the home directory and checks it.
Result<std::string> SafePath(const std::string& path) {
  // The path is resolved first, so the check sees the same path that is returned and later used.
  auto& paths = constant::Path();
  std::string resolved = paths.Resolve(path);
  if (!paths.IsSafePath(resolved)) return Fail(paths.ErrNotSafePath(resolved));
  return resolved;
}

// ordered_json writes keys in the order they were added, and both callers call this first, so
// "behavior" leads the output.
template <typename J>
void PutCommon(J& j, const constant::provider::RuleProvider& p) {
  j["behavior"] = std::string(constant::provider::String(p.Behavior()));
}

}  // namespace

// Keys that are absent leave the defaults in s, and unknown keys are ignored. An absent or null
// mapping succeeds and changes nothing. Decoding stops at the first error, so s may then be partly
// filled and should not be used.
Status DecodeRuleProviderSchema(const YAML::Node& mapping, ruleProviderSchema& s) {
  if (!mapping || mapping.IsNull()) return {};
  if (!mapping.IsMap()) return Fail(Errorf("'' expected a map, got '{}'", KindName(mapping)));
  // yaml-cpp reports its problems by throwing; they are turned into a Status here so that callers
  // have a single error path.
  try {
    for (const auto& kv : mapping) {
      if (!kv.first.IsScalar()) continue;
      const std::string key = kv.first.Scalar();
      const YAML::Node& v = kv.second;
      Status st;
      if (key == "type") st = DecodeText(v, key, s.Type);
      else if (key == "behavior") st = DecodeText(v, key, s.Behavior);
      else if (key == "path") st = DecodeText(v, key, s.Path);
      else if (key == "url") st = DecodeText(v, key, s.URL);
      else if (key == "proxy") st = DecodeText(v, key, s.Proxy);
      else if (key == "format") st = DecodeText(v, key, s.Format);
      else if (key == "path-in-bundle") st = DecodeText(v, key, s.PathInBundle);
      else if (key == "payload") st = DecodeList(v, key, s.Payload);
      else if (key == "header") st = DecodeHeader(v, key, s.Header);
      else if (key == "interval" || key == "size-limit") {
        std::int64_t n = 0;
        st = DecodeInt(v, key, n);
        // The interval is stored as an int, so 3000000000 is refused instead of being cut down,
        // while the size limit keeps all 64 bits.
        if (st && key == "interval") {
          if (n < INT32_MIN || n > INT32_MAX) {
            st = Fail(Errorf("1 error(s) decoding:\n\n* cannot parse 'interval', {} overflows int", n));
          } else {
            s.Interval = static_cast<int>(n);
          }
        } else if (st) {
          s.SizeLimit = n;
        }
      }
      if (!st) return st;
    }
  } catch (const YAML::Exception& e) {
    return Fail(Error::New(e.what()));
  }
  return {};
}

// With no update so far, the text is the zero time of year 1 instead of an empty field.
std::string ProviderTimeText(const std::optional<resource::TimePoint>& t) {
  if (!t) return "0001-01-01T00:00:00Z";
  return constant::FormatTime(*t);
}

// File and http providers.

RuleSetProvider::RuleSetProvider(Private, std::string name, RuleBehavior behavior, RuleFormat format,
                                 StrategyPtr initial)
    : name_(std::move(name)),
      behavior_(behavior),
      format_(format),
      cell_(std::make_shared<StrategyCell>(std::move(initial))) {}

// fetcher_ is set by NewRuleSetProvider after construction, so it can still be null here.
RuleSetProvider::~RuleSetProvider() {
  if (fetcher_) (void)fetcher_->Close();
}

int RuleSetProvider::Count() const {
  // One Load, so the null check and the call use the same strategy even when an update stores
  // another in between.
  auto s = cell_->Load();
  return s ? s->Count() : 0;
}

bool RuleSetProvider::Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const {
  auto s = cell_->Load();
  // No strategy means no match.
  return s && s->Match(metadata, helper);
}

Task<Status> RuleSetProvider::Initial() {
  // Held in the coroutine frame, this keeps the provider, and with it the fetcher, alive while the
  // call is suspended. Update and SideUpdate do the same.
  auto self = shared_from_this();
  auto r = co_await fetcher_->Initial();
  if (!r) co_return Fail(r.error());
  co_return Status{};
}

Task<Status> RuleSetProvider::Update() {
  auto self = shared_from_this();
  auto r = co_await fetcher_->Update();
  if (!r) co_return Fail(r.error());
  co_return Status{};
}

// buf is taken by value so that the coroutine owns the bytes across its suspension. The result
// pairs the parsed strategy with the fetcher's word on whether the content was the same.
Task<Result<SideUpdateResult>> RuleSetProvider::SideUpdate(std::vector<std::uint8_t> buf) {
  auto self = shared_from_this();
  auto r = co_await fetcher_->SideUpdate(std::move(buf));
  if (!r) co_return Fail(r.error());
  co_return SideUpdateResult{AsStrategy(r->content), r->same};
}

std::string RuleSetProvider::MarshalJSON() const {
  nlohmann::ordered_json j;
  PutCommon(j, *this);
  j["format"] = std::string(constant::provider::String(format_));
  j["name"] = name_;
  j["ruleCount"] = Count();
  j["type"] = std::string(constant::provider::String(Type()));
  j["vehicleType"] = std::string(constant::provider::String(VehicleType()));
  j["updatedAt"] = ProviderTimeText(UpdatedAt());
  return j.dump();
}

// Works in two stages, because the update callback needs the provider's cell and a weak pointer to
// it: the provider is made first, without a fetcher, and the fetcher is attached at the end.
std::shared_ptr<RuleSetProvider> NewRuleSetProvider(std::string name, RuleBehavior behavior, RuleFormat format,
                                                    std::chrono::seconds interval, resource::VehiclePtr vehicle,
                                                    std::vector<std::string> payload, resource::Opener bundle,
                                                    common::ParseRuleFunc parse,
                                                    std::shared_ptr<constant::provider::Tunnel> tunnel) {
  StrategyPtr initial = NewStrategy(behavior, parse);
  // Rules from the payload go into the initial strategy, so they can match until the first update
  // replaces it.
  if (!payload.empty()) initial = rulesParseInline(payload, std::move(initial));
  auto p = std::make_shared<RuleSetProvider>(RuleSetProvider::Private{}, name, behavior, format, std::move(initial));

  // Each parse fills a new strategy, so a failed one leaves the rules in use untouched.
  resource::Parser parser = [behavior, format, parse](std::span<const std::uint8_t> buf) -> Result<resource::Content> {
    auto parsed = rulesParse(buf, NewStrategy(behavior, parse), format);
    if (!parsed) return Fail(parsed.error());
    return resource::Content(std::move(*parsed));
  };
  // A strong pointer here would form a cycle, since the provider owns the fetcher that holds this
  // callback, and the destructor that closes the fetcher would never run. The cell is captured by
  // itself, so storing does not need the provider.
  std::weak_ptr<RuleSetProvider> weak = p;
  resource::OnUpdate onUpdate = [cell = p->cell_, weak, tunnel = std::move(tunnel)](const resource::Content& content) {
    // Stored before the event is emitted, so listeners that ask the provider see the new rules.
    cell->Store(AsStrategy(content));
    auto self = weak.lock();
    if (!self) return;
    if (tunnel) tunnel->RuleUpdateCallback().Emit(self);
  };
  // name is moved from at this point, which is why the provider above was given a copy.
  p->fetcher_ = resource::NewFetcher(std::move(name), interval, std::move(vehicle), std::move(bundle),
                                     std::move(parser), std::move(onUpdate));
  return p;
}

// Inline providers.

InlineProvider::InlineProvider(std::string name, RuleBehavior behavior, std::vector<std::string> payload,
                               const common::ParseRuleFunc& parse)
    : name_(std::move(name)),
      behavior_(behavior),
      payload_(std::move(payload)),
      cell_(rulesParseInline(payload_, NewStrategy(behavior, parse))),
      updateAt_(std::chrono::system_clock::now()) {}

int InlineProvider::Count() const {
  auto s = cell_.Load();
  return s ? s->Count() : 0;
}

bool InlineProvider::Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const {
  auto s = cell_.Load();
  return s && s->Match(metadata, helper);
}

Task<Status> InlineProvider::Initial() { co_return Status{}; }

// The rules are fixed at construction, so an update renews just the time. The inner block releases
// the lock before the coroutine returns.
Task<Status> InlineProvider::Update() {
  {
    std::lock_guard lock(mu_);
    updateAt_ = std::chrono::system_clock::now();
  }
  co_return Status{};
}

resource::TimePoint InlineProvider::UpdatedAt() const {
  // updateAt_ is also written by Update, so both sides take mu_.
  std::lock_guard lock(mu_);
  return updateAt_;
}

std::string InlineProvider::MarshalJSON() const {
  nlohmann::ordered_json j;
  PutCommon(j, *this);
  // Inline rules have no file format, so the key is kept but empty.
  j["format"] = "";
  j["name"] = name_;
  j["ruleCount"] = Count();
  j["type"] = std::string(constant::provider::String(Type()));
  j["vehicleType"] = std::string(constant::provider::String(VehicleType()));
  j["updatedAt"] = ProviderTimeText(UpdatedAt());
  // The key is left out altogether when there are no rules.
  if (!payload_.empty()) j["payload"] = payload_;
  return j.dump();
}

std::shared_ptr<InlineProvider> NewInlineProvider(std::string name, RuleBehavior behavior,
                                                  std::vector<std::string> payload,
                                                  const common::ParseRuleFunc& parse) {
  return std::make_shared<InlineProvider>(std::move(name), behavior, std::move(payload), parse);
}

// Behaviour and format are checked before the type, so a bad format fails even for an inline
// provider, which does not use it. A type other than file, http or inline is an error, and that
// includes a missing one.
Result<constant::provider::RuleProviderPtr> ParseRuleProvider(std::string name, const YAML::Node& mapping,
                                                              common::ParseRuleFunc parse,
                                                              const BundleOpenerFactory& makeBundle,
                                                              std::shared_ptr<constant::provider::Tunnel> tunnel,
                                                              constant::TunnelPtr downloads) {
  ruleProviderSchema schema;
  if (auto st = DecodeRuleProviderSchema(mapping, schema); !st) return Fail(st.error());
  auto behavior = constant::provider::ParseBehavior(schema.Behavior);
  if (!behavior) return Fail(behavior.error());
  auto format = constant::provider::ParseRuleFormat(schema.Format);
  if (!format) return Fail(format.error());

  resource::VehiclePtr vehicle;
  if (schema.Type == "file") {
    auto path = SafePath(schema.Path);
    if (!path) return Fail(path.error());
    vehicle = resource::NewFileVehicle(std::move(*path));
  } else if (schema.Type == "http") {
    // By default the file's place is derived from the URL, so the same URL gives the same file; a
    // configured path replaces it once SafePath accepts it.
    std::string path = constant::Path().GetPathByHash("rules", schema.URL);
    if (!schema.Path.empty()) {
      auto safe = SafePath(schema.Path);
      if (!safe) return Fail(safe.error());
      path = std::move(*safe);
    }
    vehicle = resource::NewHTTPVehicle(std::move(downloads), schema.URL, std::move(path), schema.Proxy, schema.Header,
                                       kHTTPTimeout, schema.SizeLimit);
  } else if (schema.Type == "inline") {
    // Returns early: the interval, bundle, tunnel and downloads play no part for inline rules.
    return constant::provider::RuleProviderPtr(
        NewInlineProvider(std::move(name), *behavior, std::move(schema.Payload), parse));
  } else {
    return Fail(Errorf("unsupported vehicle type: {}", schema.Type));
  }

  // Without a factory the opener stays empty, and the fetcher is given no bundle to read from.
  resource::Opener bundle = makeBundle ? makeBundle(schema.PathInBundle) : resource::Opener{};
  return constant::provider::RuleProviderPtr(NewRuleSetProvider(std::move(name), *behavior, *format,
                                                                std::chrono::seconds(schema.Interval),
                                                                std::move(vehicle), std::move(schema.Payload),
                                                                std::move(bundle), std::move(parse),
                                                                std::move(tunnel)));
}

}  // namespace drovane::rules::provider
