#pragma once

// What the link readers share: a lenient generic-URI reader, query values,
// base64 forms, the per-call name registry and the option-map builder.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/structure/value.h"
#include "common/utils/base64.h"

namespace drovane::convert::detail {

using structure::Value;

// Query parameters in order of appearance, keys and values decoded ("+"
// reads as a space); pairs that do not decode are left out and clear *ok.
using Query = std::vector<std::pair<std::string, std::string>>;
Query ParseQuery(std::string_view raw, bool* ok = nullptr);
// The first value of the key; empty when absent.
std::string QueryGet(const Query& q, std::string_view key);
std::vector<std::string> QueryAll(const Query& q, std::string_view key);
// Keys sorted, each pair query-escaped, joined by "&".
std::string EncodeQuery(const Query& q);

struct Url {
  std::string scheme;
  bool has_user = false;
  std::string username;
  bool has_password = false;
  std::string password;
  std::string host;  // as written (brackets kept), decoded
  std::string raw_path;
  std::string path;
  std::string raw_query;
  std::string fragment;
  std::string raw_fragment;

  std::string Hostname() const;  // without brackets and port
  std::string Port() const;      // empty without one
  Query QueryValues() const { return ParseQuery(raw_query); }
  // The user information written back in escaped form ("user:pass").
  std::string EscapedUserInfo() const;
  // The reference re-assembled: escaped path, "?" query, "#" fragment.
  std::string ReferenceString() const;
};

// Absolute "scheme://..." links, or references without a scheme when
// reference is set. Nothing when the text does not read.
std::optional<Url> ParseUrl(std::string_view text, bool reference = false);

// Base64 with the standard or URL-safe alphabet, padded or not; line breaks
// are skipped. On failure the bytes of the quanta before the fault are kept
// in out.
bool Base64Decode(std::string_view text, utils::Base64Form form, std::string& out);
// Unpadded, then padded standard base64.
std::optional<std::string> TryDecodeBase64Lower(std::string_view text);

// "1", "t", "T", "TRUE", "true", "True".
bool ParseBool(std::string_view s);
// Splits at every sep.
std::vector<std::string> SplitAll(std::string_view s, char sep);
std::string ToLower(std::string_view s);

// Base names to the last number used for them.
class Names {
 public:
  std::string Unique(const std::string& base);

 private:
  std::map<std::string, int> last_;
};

// An option map under construction: keys in the order first written.
class Fields {
 public:
  Fields& Set(std::string key, Value v);
  Fields& Str(std::string key, std::string v) { return Set(std::move(key), Value::String(std::move(v))); }
  Fields& Bool(std::string key, bool v) { return Set(std::move(key), Value::Bool(v)); }
  // Written only when v is not empty.
  Fields& StrIf(std::string key, std::string v);
  Fields& StrList(std::string key, const std::vector<std::string>& v);
  Fields& Map(std::string key, const Fields& m) { return Set(std::move(key), m.Build()); }
  bool Has(std::string_view key) const;
  bool Empty() const { return entries_.empty(); }
  Value Build() const;

 private:
  std::vector<std::pair<std::string, Value>> entries_;
};

// The V-style readers (vmess, vless); false skips the line.
bool ReadVless(Names& names, std::string_view line, std::vector<Value>& out);
bool ReadVmess(Names& names, std::string_view line, std::string_view body, std::vector<Value>& out);

}  // namespace drovane::convert::detail
