/*
 * Turns dynamic values into typed fields and typed records into JSON, both guided by field tables
 * and their tags. The header's decode template picks a step here by destination type: the scalar
 * steps convert one value, while decode_struct matches a map's keys to a record's fields and calls
 * back through each field's decode pointer, so nested values recurse with a longer path. Failures
 * travel as Error values, and a record gathers those of its fields before joining them. The only
 * state kept between decodes is a per-thread cache of what each record's tags say. encode_record
 * goes the other way and reads tags through the same split_tag.
 */
#include "common/structure/structure.h"

#include <cxxabi.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <deque>
#include <map>
#include <memory>
#include <typeinfo>

#include <boost/container/small_vector.hpp>
#include <fmt/format.h>

#include "common/structure/fields.h"
#include "common/utils/base64.h"
#include "log/log.h"

namespace drovane::structure {

const KeyReplacer& DashKeyRewriter() {
  // plan_of recognises this rewriter by the lambda's type and caches its results, so the lambda
  // must go on depending on the key alone.
  static const KeyReplacer r = [](std::string_view key) {
    std::string out(key);
    std::replace(out.begin(), out.end(), '_', '-');
    return out;
  };
  return r;
}

Decoder NewDecoder(DecoderSettings settings) { return Decoder(std::move(settings)); }

// The destination is assigned only after a successful parse, so a bad text leaves the old prefix
// in place.
Error TextReader<netip::Prefix>::Read(netip::Prefix& p, std::string_view text) {
  auto r = netip::Prefix::Parse(text);
  if (!r) return r.error();
  p = *r;
  return {};
}

Error TextReader<netip::Addr>::Read(netip::Addr& a, std::string_view text) {
  auto r = netip::Addr::Parse(text);
  if (!r) return r.error();
  a = *r;
  return {};
}

namespace detail {

namespace {

// The low `bits` bits of v, sign-extended (a value stored into a narrower
// signed field).
std::int64_t cut_signed(std::int64_t v, int bits) {
  // Shifting a 64-bit one by 64 is undefined, so full width returns before the mask is built.
  if (bits >= 64) return v;
  const std::uint64_t mask = (std::uint64_t{1} << bits) - 1;
  std::uint64_t u = static_cast<std::uint64_t>(v) & mask;
  // With the field's top bit set, the bits above are filled to make the number negative: 200 cut
  // to 8 bits has bit 7 set and becomes -56.
  if (u >> (bits - 1)) u |= ~mask;
  return static_cast<std::int64_t>(u);
}

// Keeps the low bits and drops the rest, so 300 cut to 8 bits is 44.
std::uint64_t cut_unsigned(std::uint64_t v, int bits) {
  if (bits >= 64) return v;
  return v & ((std::uint64_t{1} << bits) - 1);
}

// Numbers are stored cut to the field's width; a value that changes on the
// way is worth a line, since the configuration then says something else
// than what takes effect.
void warn_cut(const std::string& path, const std::string& given, const std::string& type, const std::string& stored) {
  log::Warnln("[Config] '{}' value {} is out of range for {}, stored as {}", path, given, type, stored);
}

// Folds only A to Z, whatever the locale; other bytes, including those of UTF-8 sequences, pass
// unchanged and must match exactly.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

// Sign and magnitude stay apart because the magnitude of the lowest 64-bit integer, 2^63, does not
// fit a signed 64-bit number. The callers apply the limits of their own field width.
struct IntText {
  std::uint64_t magnitude = 0;
  bool negative = false;
};

// Integer literal syntax: optional sign, base prefix (0x, 0o, 0b, a bare
// leading 0 for octal) or decimal, "_" only between digits. The message is
// the parser's: invalid syntax or value out of range.
Result<IntText> parse_int_text(std::string_view text, bool allow_sign) {
  // Quotes the whole input rather than s, which has lost its sign and prefix by the time most
  // failures are found.
  auto syntax = [&] { return Fail(Error::New(fmt::format("strconv.ParseInt: parsing \"{}\": invalid syntax", text))); };
  std::string_view s = text;
  IntText out;
  if (s.empty()) return syntax();
  if (s[0] == '+' || s[0] == '-') {
    if (!allow_sign) return syntax();
    out.negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  bool prefixed = false;
  // Only a zero followed by something selects a base: "0x1F" is 31, "010" is 8, and "08" fails
  // because 8 is no octal digit. A lone "0" stays decimal.
  if (s.size() >= 2 && s[0] == '0') {
    char p = s[1];
    if (p == 'x' || p == 'X') base = 16, prefixed = true;
    else if (p == 'o' || p == 'O') base = 8, prefixed = true;
    else if (p == 'b' || p == 'B') base = 2, prefixed = true;
    else base = 8;
  }
  if (prefixed) s.remove_prefix(2);
  else if (base == 8) s.remove_prefix(1);
  if (s.empty() && !prefixed && base == 8) return out;  // just "0"
  if (s.empty()) return syntax();
  // Underscores: only between digits, or right after a base prefix.
  bool last_underscore = !prefixed && base != 8;
  if (base == 8 && !prefixed) last_underscore = false;
  std::string digits;
  digits.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char ch = s[i];
    if (ch == '_') {
      // Refuses a doubled or a trailing underscore, so "1_000" passes while "1__0" and "1_" do
      // not.
      if (last_underscore || i + 1 == s.size()) return syntax();
      last_underscore = true;
      continue;
    }
    last_underscore = false;
    digits.push_back(ch);
  }
  if (!prefixed && base == 10 && s[0] == '_') return syntax();
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
  // from_chars stops at the first character it cannot use, so anything short of the end, as in
  // "12a", is a syntax error. On overflow it still consumes all the digits, which keeps the two
  // failures apart.
  if (p != digits.data() + digits.size() || (ec != std::errc() && ec != std::errc::result_out_of_range))
    return syntax();
  if (ec == std::errc::result_out_of_range)
    return Fail(Error::New(fmt::format("strconv.ParseInt: parsing \"{}\": value out of range", text)));
  out.magnitude = v;
  return out;
}

// For numbers that fit 64 bits but not the field; the wording equals parse_int_text's own overflow
// message, so a reader sees one text for both.
Error range_error(std::string_view text) {
  return Error::New(fmt::format("strconv.ParseInt: parsing \"{}\": value out of range", text));
}

Error cannot_parse(const std::string& path, const Error& reason) {
  return Error::New(fmt::format("cannot parse '{}' as int: {}", path, reason.text()));
}

std::string exponent_text(double f, int bits) {
  char buf[64];
  std::to_chars_result r;
  // Narrowing first gives the shortest digits for a float: 0.1f prints as 1E-01, where its exact
  // double would print as 1.0000000149011612E-01.
  if (bits == 32) r = std::to_chars(buf, buf + sizeof buf, static_cast<float>(f), std::chars_format::scientific);
  else r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string out(buf, r.ptr);
  for (char& ch : out)
    if (ch == 'e') ch = 'E';
  if (out == "inf") return "+Inf";
  if (out == "-inf") return "-Inf";
  if (out == "nan" || out == "-nan") return "NaN";
  return out;
}

}  // namespace

std::string demangled(const char* mangled) {
  int status = 0;
  // __cxa_demangle allocates with malloc, hence free as the deleter. When it fails, the mangled
  // name is used as it is.
  std::unique_ptr<char, void (*)(void*)> p(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  std::string name = status == 0 && p ? p.get() : mangled;
  // Template names keep their namespaces, because the last "::" could lie inside the argument list
  // and cutting there would leave a broken name.
  if (auto pos = name.rfind("::"); pos != std::string::npos && name.find('<') == std::string::npos)
    name = name.substr(pos + 2);
  return name;
}

Error unconvertible(const std::string& path, const std::string& dst_type, const Value& src) {
  return Error::New(
      fmt::format("'{}' expected type '{}', got unconvertible type '{}'", path, dst_type, src.TypeName()));
}

// Numbers that do not fit are cut to the field width with a warning, but texts that do not fit are
// errors. Sources other than Int need weak typing. out is written only on success.
Error decode_signed(const Ctx& c, const std::string& path, const Value& src, int bits, const std::string& dst_type,
                    std::int64_t& out) {
  const bool weak = c.s.WeakTyping;
  std::int64_t v = 0;
  std::string given;
  switch (src.kind()) {
    case Value::Kind::Int:
      v = src.AsInt();
      given = std::to_string(v);
      break;
    case Value::Kind::Uint:
      if (!weak) return unconvertible(path, dst_type, src);
      v = static_cast<std::int64_t>(src.AsUint());
      given = std::to_string(src.AsUint());
      // Handled apart because the cast has already wrapped: for a 64-bit field,
      // 18446744073709551615 becomes -1 and the cut leaves it at -1, so the comparison at the end
      // would see no change and give no warning.
      if (src.AsUint() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        warn_cut(path, given, dst_type, std::to_string(cut_signed(v, bits)));
        out = cut_signed(v, bits);
        return {};
      }
      break;
    case Value::Kind::Float: {
      if (!weak) return unconvertible(path, dst_type, src);
      double f = std::trunc(src.AsFloat());
      given = src.Text();
      // Converting a double outside the 64-bit range is undefined, so it is caught before the
      // cast. The test is written as a negation so that NaN, which fails every comparison, lands
      // here too.
      if (!(f >= -9223372036854775808.0 && f < 9223372036854775808.0)) {
        v = std::numeric_limits<std::int64_t>::min();
        warn_cut(path, given, dst_type, std::to_string(cut_signed(v, bits)));
        out = cut_signed(v, bits);
        return {};
      }
      v = static_cast<std::int64_t>(f);
      break;
    }
    case Value::Kind::String: {
      if (!weak) return unconvertible(path, dst_type, src);
      const std::string& text = src.AsString();
      auto r = parse_int_text(text, true);
      if (!r) return cannot_parse(path, r.error());
      const std::uint64_t limit = bits >= 64 ? std::uint64_t{1} << 63 : std::uint64_t{1} << (bits - 1);
      // The negative side reaches one further: for 8 bits the limit is 128, so "-128" is accepted
      // and "128" is refused.
      if (r->negative ? r->magnitude > limit : r->magnitude >= limit) return cannot_parse(path, range_error(text));
      // Negating in unsigned arithmetic avoids signed overflow when the magnitude is 2^63.
      out = r->negative ? static_cast<std::int64_t>(0 - r->magnitude) : static_cast<std::int64_t>(r->magnitude);
      return {};
    }
    default: return unconvertible(path, dst_type, src);
  }
  std::int64_t cut = cut_signed(v, bits);
  if (cut != v) warn_cut(path, given, dst_type, std::to_string(cut));
  out = cut;
  return {};
}

Error decode_unsigned(const Ctx& c, const std::string& path, const Value& src, int bits,
                      const std::string& dst_type, std::uint64_t& out) {
  const bool weak = c.s.WeakTyping;
  std::uint64_t v = 0;
  std::string given;
  bool changed = false;
  switch (src.kind()) {
    case Value::Kind::Uint:
      v = src.AsUint();
      given = std::to_string(v);
      break;
    case Value::Kind::Int:
      // A document's non-negative integers fit unsigned fields too.
      if (!weak && !(c.s.ExactKeys && src.AsInt() >= 0)) return unconvertible(path, dst_type, src);
      v = static_cast<std::uint64_t>(src.AsInt());
      given = std::to_string(src.AsInt());
      // A 64-bit field cuts nothing, so a negative source must be flagged here to get its warning.
      // For 8 bits, -1 is stored as 255.
      changed = src.AsInt() < 0;
      break;
    case Value::Kind::Float: {
      if (!weak) return unconvertible(path, dst_type, src);
      double f = std::trunc(src.AsFloat());
      given = src.Text();
      // Negative floats become 0 and too large ones the 64-bit maximum, since casting either would
      // be undefined. Truncation comes first, so -0.5 counts as zero and gives no warning.
      if (f < 0 || std::isnan(f)) {
        v = 0;
        changed = f < 0;
      } else if (f >= 18446744073709551616.0) {
        v = std::numeric_limits<std::uint64_t>::max();
        changed = true;
      } else {
        v = static_cast<std::uint64_t>(f);
      }
      break;
    }
    case Value::Kind::String: {
      if (!weak) return unconvertible(path, dst_type, src);
      const std::string& text = src.AsString();
      auto r = parse_int_text(text, false);
      if (!r) return cannot_parse(path, r.error());
      // The width test comes first because shifting by 64 is undefined. For 8 bits, 300 >> 8 is 1,
      // which is not zero, so "300" is refused.
      if (bits < 64 && r->magnitude >> bits) return cannot_parse(path, range_error(text));
      out = r->magnitude;
      return {};
    }
    default: return unconvertible(path, dst_type, src);
  }
  std::uint64_t cut = cut_unsigned(v, bits);
  if (changed || cut != v) warn_cut(path, given, dst_type, std::to_string(cut));
  out = cut;
  return {};
}

Error decode_float(const Ctx& c, const std::string& path, const Value& src, int bits, const std::string& dst_type,
                   double& out) {
  const bool weak = c.s.WeakTyping;
  switch (src.kind()) {
    case Value::Kind::Float: out = src.AsFloat(); break;
    case Value::Kind::Uint: out = static_cast<double>(src.AsUint()); break;
    case Value::Kind::Int:
      if (!weak) return unconvertible(path, dst_type, src);
      out = static_cast<double>(src.AsInt());
      break;
    case Value::Kind::String: {
      if (!weak) return unconvertible(path, dst_type, src);
      const std::string& text = src.AsString();
      std::string t;
      t.reserve(text.size());
      for (char ch : text)
        if (ch != '_') t.push_back(ch);
      const char* b = t.data();
      const char* e = t.data() + t.size();
      // from_chars takes a leading minus but not a plus, so the plus is stepped over.
      if (b != e && *b == '+') ++b;
      double d = 0;
      auto [p, ec] = std::from_chars(b, e, d);
      if (t.empty() || p != e || ec == std::errc::invalid_argument)
        return cannot_parse(path, Error::New(fmt::format("strconv.ParseFloat: parsing \"{}\": invalid syntax", text)));
      // The text is parsed as a double, so a float field needs its own limit: "1e39" is a fine
      // double but too large for 32 bits. An infinity written as such passes.
      if (ec == std::errc::result_out_of_range || (bits == 32 && std::isfinite(d) &&
                                                   std::fabs(d) > std::numeric_limits<float>::max()))
        return cannot_parse(path, Error::New(fmt::format("strconv.ParseFloat: parsing \"{}\": value out of range", text)));
      out = bits == 32 ? static_cast<double>(static_cast<float>(d)) : d;
      return {};
    }
    default: return unconvertible(path, dst_type, src);
  }
  // Rounds to float precision here, so out already holds the value the field will keep.
  if (bits == 32) out = static_cast<double>(static_cast<float>(out));
  return {};
}

// Even with weak typing only integers turn into booleans, any nonzero one being true; texts and
// floats are refused.
Error decode_bool(const Ctx& c, const std::string& path, const Value& src, bool& out) {
  switch (src.kind()) {
    case Value::Kind::Bool: out = src.AsBool(); return {};
    case Value::Kind::Int:
      if (!c.s.WeakTyping) break;
      out = src.AsInt() != 0;
      return {};
    case Value::Kind::Uint:
      if (!c.s.WeakTyping) break;
      out = src.AsUint() != 0;
      return {};
    default: break;
  }
  return unconvertible(path, "bool", src);
}

Error decode_string(const Ctx& c, const std::string& path, const Value& src, std::string& out) {
  // A document's text keys take any scalar as written, as YAML readers do.
  if (c.s.ExactKeys && src.kind() != Value::Kind::List && src.kind() != Value::Kind::Map) {
    out = src.Text();
    return {};
  }
  switch (src.kind()) {
    case Value::Kind::String: out = src.AsString(); return {};
    case Value::Kind::Int:
      if (!c.s.WeakTyping) break;
      out = std::to_string(src.AsInt());
      return {};
    case Value::Kind::Uint:
      if (!c.s.WeakTyping) break;
      out = std::to_string(src.AsUint());
      return {};
    case Value::Kind::Float:
      if (!c.s.WeakTyping) break;
      // Floats are written in exponent form, so 1.5 becomes "1.5E+00", with the digits chosen for
      // the width the value was read at.
      out = exponent_text(src.AsFloat(), src.bits());
      return {};
    default: break;
  }
  return unconvertible(path, "string", src);
}

std::optional<std::string> text_for_reader(const Ctx& c, const Value& src) {
  std::string out;
  // The error is dropped on purpose: without a text, decode goes on to the type's other forms,
  // such as a record read from a map.
  if (decode_string(c, "", src, out)) return std::nullopt;
  return out;
}

Error text_reader_failed(const Ctx& c, const std::string& path, const std::string& dst_type, const Error& err) {
  if (c.s.ExactKeys) return err;
  return Error::Wrap(fmt::format("cannot parse '{}' as {}: {}", path, dst_type, err.text()), {err});
}

// Serves byte lists given as one text; a list of numbers goes through decode_slice instead. On
// failure out keeps its old bytes.
Error decode_bytes(const std::string& path, const std::string& text, std::vector<std::uint8_t>& out) {
  auto bytes = utils::Base64DecodeBytes(text, utils::Base64Reading{.form = utils::kBase64Std});
  if (!bytes) {
    const Error& cause = bytes.error();
    return Error::Wrap(fmt::format("try decode '{}' by base64 error: {}", path, cause.text()), {cause});
  }
  out = std::move(*bytes);
  return {};
}

Error expected_map(const std::string& path, const Value& src) {
  return Error::New(fmt::format("'{}' expected a map, got '{}'", path, src.KindName()));
}
Error not_slice(const std::string& path) { return Error::New(fmt::format("'{}' is not a slice", path)); }
Error null_element(const std::string& path) { return Error::New(fmt::format("'{}' can not be null", path)); }
Error null_entry(const std::string& path) { return Error::New(fmt::format("filed {} invalid", path)); }
Error not_supported(const std::string& type) { return Error::New(fmt::format("type {} not support", type)); }

// No messages means success, the empty Error. A single one is returned unwrapped, and several are
// joined with commas and kept as causes.
Error join(std::vector<Error> messages) {
  if (messages.empty()) return {};
  if (messages.size() == 1) return messages.front();
  std::string text;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i) text += ',';
    text += messages[i].text();
  }
  return Error::Wrap(std::move(text), std::move(messages));
}

const std::string* FieldInfo::Tag(std::string_view tagKey) const {
  for (const auto& [k, v] : tags)
    if (k == tagKey) return &v;
  return nullptr;
}

namespace {

struct TagParts {
  std::string key;
  bool omitempty = false;
  bool squash = false;
  bool remain = false;
};

// The key is the text before the first comma, and the field's own name stands in when that is
// empty or the tag is missing. So "name,omitempty" gives the key "name", and ",squash" on a field
// Basic gives "Basic".
TagParts split_tag(const FieldInfo& f, std::string_view tagKey) {
  TagParts t;
  const std::string* text = f.Tag(tagKey);
  std::string_view s = text ? std::string_view(*text) : std::string_view();
  std::size_t comma = s.find(',');
  t.key = std::string(s.substr(0, comma));
  // The first of squash and remain wins and the other is then ignored; omitempty counts wherever
  // it stands.
  bool decided = false;
  while (comma != std::string_view::npos) {
    s.remove_prefix(comma + 1);
    comma = s.find(',');
    std::string_view part = s.substr(0, comma);
    if (part == "omitempty") t.omitempty = true;
    if (!decided && part == "squash") t.squash = decided = true;
    if (!decided && part == "remain") t.remain = decided = true;
  }
  if (t.key.empty()) t.key = f.name;
  return t;
}

// What decoding reads of a field beyond the map: its tag's parts and its
// key as the rewriter and the letter-case folding make it. The same for
// every map a record is decoded from: made once a thread, tag key, rewriter
// and record (a line decodes tens of thousands of records of some forty
// fields, and these texts were most of their allocations).
struct FieldPlan {
  TagParts tag;
  // Used in paths and messages when the exact key did not match; folded is only for comparing.
  std::string rewritten;
  std::string folded;
  // The tag says the field is never decoded ("-").
  bool skipped = false;
};

struct Slot {
  const FieldInfo* field;
  // For an ordinary field this is the record holding it, and f.get is still to be applied. For the
  // remain field it is already the field itself.
  void* record;
  const FieldPlan* plan;
};

FieldPlan make_plan(const Ctx& c, const FieldInfo& f) {
  FieldPlan plan{split_tag(f, c.s.TagKey), {}, {}};
  plan.rewritten = c.s.KeyRewriter ? c.s.KeyRewriter(plan.tag.key) : plan.tag.key;
  plan.folded = lower_ascii(plan.rewritten);
  // Tests the key as tagged, before any rewriting could change the dash.
  plan.skipped = plan.tag.key == "-";
  return plan;
}

// The plans of a record's fields, in its field order; null where the
// rewriter is one whose results are not known to depend on the key alone
// (only none and the dash rewriter are planned).
const std::vector<FieldPlan>* plan_of(const Ctx& c, const RecordInfo& info) {
  static const std::type_info& dash = DashKeyRewriter().target_type();
  int rewriter = 0;
  if (c.s.KeyRewriter) {
    if (c.s.KeyRewriter.target_type() != dash) return nullptr;
    rewriter = 1;
  }
  struct Key {
    // The address stands for the record, and plans are matched to fields by position, so a
    // record's field list must stay as it is once it has been planned.
    const RecordInfo* info;
    int rewriter;
    std::string tag_key;
    bool operator<(const Key& o) const {
      if (info != o.info) return std::less<const RecordInfo*>()(info, o.info);
      if (rewriter != o.rewriter) return rewriter < o.rewriter;
      return tag_key < o.tag_key;
    }
  };
  thread_local std::map<Key, std::unique_ptr<const std::vector<FieldPlan>>, std::less<>> plans;
  // A line decodes the same record tens of thousands of times in a row:
  // the last plan is looked at first, without making a key.
  thread_local const Key* last_key = nullptr;
  thread_local const std::vector<FieldPlan>* last_plan = nullptr;
  if (last_key && last_key->info == &info && last_key->rewriter == rewriter && last_key->tag_key == c.s.TagKey)
    return last_plan;
  Key key{&info, rewriter, c.s.TagKey};
  auto it = plans.find(key);
  if (it == plans.end()) {
    auto made = std::make_unique<std::vector<FieldPlan>>();
    made->reserve(info.fields.size());
    for (const FieldInfo& f : info.fields) made->push_back(make_plan(c, f));
    // Map nodes do not move and entries are never erased, so last_key and the returned plans stay
    // valid while nested decodes add more. decode_struct relies on this, since its slots point
    // into the plans.
    it = plans.emplace(std::move(key), std::move(made)).first;
  }
  last_key = &it->first;
  last_plan = it->second.get();
  return last_plan;
}

}  // namespace

// Works in passes: flatten the fields, match and decode each, give leftover entries to the remain
// field, then report missing keys. A failing field does not stop the others, so one decode reports
// all their errors together.
Error decode_struct(const Ctx& c, const std::string& path, const Value& src, const RecordInfo& info, void* record) {
  if (!src.IsMap()) return expected_map(path, src);
  const Map& m = src.AsMap();
  if (m.keys != KeyKind::Dynamic && m.keys != KeyKind::Text) {
    return Error::New(fmt::format("'{}' needs a map with string keys, has '{}' keys", path,
                                  m.keys == KeyKind::Int ? "int" : "invalid"));
  }
  // The bookkeeping of one decode stays on the stack for records of usual
  // size: a line decodes tens of thousands of them.
  boost::container::small_vector<bool, 32> used(m.entries.size(), false);
  std::vector<std::string> unset;
  std::vector<Error> messages;

  // Fields of squashed records follow the parent's, breadth first. Each
  // field's tag is read once: a line decodes tens of thousands of records
  // of some forty fields.
  boost::container::small_vector<Slot, 64> fields;
  std::optional<Slot> remain;
  // Plans made here for a rewriter that is not planned (made only then).
  std::optional<std::deque<FieldPlan>> own_plans;
  boost::container::small_vector<std::pair<const RecordInfo*, void*>, 8> queue{{&info, record}};
  for (std::size_t next = 0; next < queue.size(); ++next) {
    // Taken by copy, because adding a squashed record below may reallocate the queue and leave a
    // reference dangling.
    const auto [ri, base] = queue[next];
    const std::vector<FieldPlan>* plans = plan_of(c, *ri);
    for (std::size_t k = 0; k < ri->fields.size(); ++k) {
      const FieldInfo& f = ri->fields[k];
      void* fp = f.get(base);
      const FieldPlan* plan = nullptr;
      if (plans) {
        plan = &(*plans)[k];
      } else {
        if (!own_plans) own_plans.emplace();
        // A deque keeps its elements in place when it grows at the end, so the plan pointers
        // already stored in slots remain good.
        plan = &own_plans->emplace_back(make_plan(c, f));
      }
      const TagParts& t = plan->tag;
      if (f.embedded || t.squash) {
        void* inner = nullptr;
        if (const RecordInfo* sub = f.record(fp, &inner)) {
          queue.emplace_back(sub, inner);
        } else {
          messages.push_back(Error::New(fmt::format("{}: unsupported type for squash: {}", f.name, f.kind_name())));
        }
        continue;
      }
      if (t.remain) {
        // Stores the field pointer, not the base, and a later remain field replaces an earlier
        // one.
        remain = Slot{&f, fp, plan};
        continue;
      }
      fields.push_back(Slot{&f, base, plan});
    }
  }

  auto rewrite = [&](std::string_view k) { return c.s.KeyRewriter ? c.s.KeyRewriter(k) : std::string(k); };
  // The map's keys rewritten and folded, made once when a field first needs
  // them rather than again for every field.
  std::vector<std::string> folded_keys;
  auto folded_entries = [&]() -> const std::vector<std::string>& {
    // An empty list means not made yet. Keys that are not texts get an empty placeholder to keep
    // the positions aligned with the entries, and the matching loop skips them.
    if (folded_keys.empty() && !m.entries.empty()) {
      folded_keys.reserve(m.entries.size());
      for (const auto& e : m.entries) folded_keys.push_back(e.key.IsString() ? lower_ascii(rewrite(e.key.AsString())) : "");
    }
    return folded_keys;
  };
  for (const Slot& slot : fields) {
    const FieldInfo& f = *slot.field;
    const TagParts& t = slot.plan->tag;
    if (slot.plan->skipped) continue;
    // The tag's key as written, else as rewritten and folded.
    const std::string* key = &t.key;
    std::ptrdiff_t found = -1;
    for (std::size_t i = 0; i < m.entries.size(); ++i) {
      const Value& k = m.entries[i].key;
      if (k.IsString() && k.AsString() == *key) {
        found = static_cast<std::ptrdiff_t>(i);
        break;
      }
    }
    // Tried only after no entry matched exactly, so with the tag "port" and the keys "Port" and
    // "port", the second is taken whatever the order, and "Port" is left for the remain field.
    if (found < 0 && !c.s.ExactKeys) {
      // From here on paths and the unset list show the rewritten spelling: a tag "server_name"
      // under the dash rewriter is reported as "server-name".
      key = &slot.plan->rewritten;
      const std::string& folded = slot.plan->folded;
      const auto& keys = folded_entries();
      for (std::size_t i = 0; i < m.entries.size(); ++i) {
        if (m.entries[i].key.IsString() && keys[i] == folded) {
          found = static_cast<std::ptrdiff_t>(i);
          break;
        }
      }
    }
    if (found < 0) {
      if (!t.omitempty && !c.s.ExactKeys) unset.push_back(*key);
      continue;
    }
    // Marked before the settable test, so an entry matching a field that cannot be set does not
    // turn up among the leftovers.
    used[found] = true;
    if (!f.settable) continue;
    std::string p = path.empty() ? *key : path + "." + *key;
    if (Error err = f.decode(c, p, m.entries[found].value, f.get(slot.record))) messages.push_back(err);
  }

  if (remain) {
    Map rest;
    rest.keys = m.keys;
    for (std::size_t i = 0; i < m.entries.size(); ++i)
      if (!used[i]) rest.entries.push_back(m.entries[i]);
    // With nothing left over the field is not touched. Otherwise it is decoded under the record's
    // own path, since its keys sit at that level in the source.
    if (!rest.entries.empty()) {
      if (Error err = remain->field->decode(c, path, Value::FromMap(std::move(rest)), remain->record))
        messages.push_back(err);
    }
  }

  if (!unset.empty()) {
    // Sorting makes the message independent of the order in which the fields are declared.
    std::sort(unset.begin(), unset.end());
    std::string list;
    for (std::size_t i = 0; i < unset.size(); ++i) {
      if (i) list += ", ";
      list += unset[i];
    }
    messages.push_back(Error::New(fmt::format("'{}' has unset fields: {}", path, list)));
  }
  return join(std::move(messages));
}

// Splits tag text into name and value pairs and stops at the first malformed piece, keeping those
// before it.
std::vector<std::pair<std::string, std::string>> parse_tags(std::string_view tags) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t i = 0;
  while (i < tags.size()) {
    while (i < tags.size() && tags[i] == ' ') ++i;
    std::size_t colon = tags.find(':', i);
    if (colon == std::string_view::npos || colon + 1 >= tags.size() || tags[colon + 1] != '"') break;
    std::size_t end = tags.find('"', colon + 2);
    if (end == std::string_view::npos) break;
    // For json:"port" the colon is at 4 and the closing quote at 10, so the value starts at 6 and
    // is 10 - 4 - 2 = 4 characters long.
    out.emplace_back(std::string(tags.substr(i, colon - i)), std::string(tags.substr(colon + 2, end - colon - 2)));
    i = end + 1;
  }
  return out;
}

void encode_record(const RecordInfo& info, const void* record, nlohmann::ordered_json& out, std::string_view tag) {
  for (const FieldInfo& f : info.fields) {
    void* fp = f.get(const_cast<void*>(record));
    // An embedded record writes its fields into the same object as its parent's. An embedded field
    // that yields no record falls through and is written under its own key.
    if (f.embedded) {
      void* inner = nullptr;
      if (const RecordInfo* sub = f.record(fp, &inner)) {
        encode_record(*sub, inner, out, tag);
        continue;
      }
    }
    // "json|yaml": the first tag name the field carries decides.
    std::string_view use = tag;
    for (std::string_view rest = tag; !rest.empty();) {
      std::size_t bar = rest.find('|');
      std::string_view name = rest.substr(0, bar);
      if (f.Tag(name)) {
        use = name;
        break;
      }
      rest = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
    }
    // If the field has none of the names, use is still the whole list, such as "json|yaml"; no tag
    // matches that, so the key falls back to the field's name.
    TagParts t = split_tag(f, use);
    if (t.key == "-") continue;
    if (t.omitempty && f.is_zero(fp)) continue;
    nlohmann::ordered_json v;
    // Passes on the whole list rather than the name chosen here, so nested records choose for each
    // of their own fields.
    f.encode(fp, v, tag);
    // A null out turns into an object at the first key written. A key that comes twice keeps the
    // later value.
    out[t.key] = std::move(v);
  }
}

}  // namespace detail
}  // namespace drovane::structure
