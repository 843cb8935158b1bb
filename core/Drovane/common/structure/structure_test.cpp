/*
 * Tests the path from configuration text to C++ records and back to text. Decoder tests parse YAML
 * into a Value, decode it into records whose fields carry tag strings, and compare the stored
 * fields or the exact error text. Reader tests hold the quick block-layout reader against the full
 * YAML reader: where the quick one gives a value, both must agree, and elsewhere ParseYAML must
 * answer as the full reader does. Random tests build a Value, write it with LayoutWriter and read
 * it back, also in pieces on two threads. JSON tests compare text appended directly with the dump
 * of the tree built from the same value.
 */
#include "common/structure/structure.h"

#include <map>
#include <memory>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <fmt/format.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <random>
#include <thread>

#include "adapter/outbound/option.h"
#include "adapter/outboundgroup/option.h"
#include "common/structure/fields.h"
#include "common/structure/value_json.h"
#include "common/structure/yaml_pieces.h"
#include "testing/fuzz.h"
#include "testing/hostile_yaml.h"
#include "testing/log_capture.h"

namespace drovane::structure {

// Records for the decoder's edge cases.
struct Inner {
  std::string Host;
  int Port = 0;
};
struct Sample {
  Inner In;  // embedded
  std::string Name;
  std::string Text;
  int Int = 0;
  // The eight-bit fields are narrow on purpose: small test numbers such as 300 or 200 already
  // overflow them, so range errors and cutting to the width can both be seen.
  std::uint8_t U8 = 0;
  std::int8_t I8 = 0;
  double Real = 0;
  bool Flag = false;
  // The optional fields tell a key that is absent or null from one set to false or 0, which a
  // plain bool or int could not show.
  std::optional<bool> MaybeFlag;
  std::optional<int> MaybeInt;
  std::vector<std::string> Alpn;
  std::vector<std::uint8_t> Bytes;
  std::map<std::string, std::string> Headers;
  Value Any;
  // Starts with a text that no test document contains, so a decoder that wrote to a field tagged
  // "-" would be noticed.
  std::string Skipped = "kept";
  std::vector<int> Numbers;
};
STRUCTURE_DECLARE(Inner);
STRUCTURE_DECLARE(Sample);
// The name before the comma is the document key. With omitempty a missing key is accepted; without
// it the key is required and its absence is reported as an unset field.
STRUCTURE_FIELDS(Inner, STRUCTURE_FIELD(Host, R"(t:"host,omitempty")"), STRUCTURE_FIELD(Port, R"(t:"port,omitempty")"))
STRUCTURE_FIELDS(Sample,
  STRUCTURE_EMBED(In),
  STRUCTURE_FIELD(Name, R"(t:"name" u:"name")"),
  STRUCTURE_FIELD(Text, R"(t:"text,omitempty")"),
  STRUCTURE_FIELD(Int, R"(t:"int,omitempty")"),
  STRUCTURE_FIELD(U8, R"(t:"u8,omitempty")"),
  STRUCTURE_FIELD(I8, R"(t:"i8,omitempty")"),
  STRUCTURE_FIELD(Real, R"(t:"real,omitempty")"),
  STRUCTURE_FIELD(Flag, R"(t:"flag,omitempty")"),
  STRUCTURE_FIELD(MaybeFlag, R"(t:"maybe-flag,omitempty")"),
  STRUCTURE_FIELD(MaybeInt, R"(t:"maybe-int,omitempty")"),
  STRUCTURE_FIELD(Alpn, R"(t:"alpn,omitempty")"),
  STRUCTURE_FIELD(Bytes, R"(t:"bytes,omitempty")"),
  STRUCTURE_FIELD(Headers, R"(t:"headers,omitempty")"),
  STRUCTURE_FIELD(Any, R"(t:"any,omitempty")"),
  STRUCTURE_FIELD(Skipped, R"(t:"-")"),
  STRUCTURE_FIELD(Numbers, R"(t:"numbers,omitempty")"))

struct Required {
  std::string Name;
  std::string Server;
  int Port = 0;
};
STRUCTURE_DECLARE(Required);
// Name and Server lack omitempty and so are required, while Port may be left out. The unset-field
// tests rely on exactly this split.
STRUCTURE_FIELDS(Required, STRUCTURE_FIELD(Name, R"(t:"name")"), STRUCTURE_FIELD(Server, R"(t:"server")"),
                 STRUCTURE_FIELD(Port, R"(t:"port,omitempty")"))

struct WithRemain {
  std::string Name;
  std::map<std::string, Value> Rest;
};
STRUCTURE_DECLARE(WithRemain);
// The empty name before ",remain" gives the field no key of its own; it receives the entries that
// no other field took.
STRUCTURE_FIELDS(WithRemain, STRUCTURE_FIELD(Name, R"(t:"name")"), STRUCTURE_FIELD(Rest, R"(t:",remain")"))

struct BadSquash {
  // An int has no fields to lift into the parent, so the squash tag on it must end in an error
  // rather than be ignored.
  int Number = 0;
  std::string Name;
};
STRUCTURE_DECLARE(BadSquash);
STRUCTURE_FIELDS(BadSquash, STRUCTURE_FIELD(Number, R"(t:",squash")"), STRUCTURE_FIELD(Name, R"(t:"name,omitempty")"))

struct Unsupported {
  // A fixed-size array stands for a field type the decoder has no conversion for.
  std::array<int, 2> Pair{};
};
STRUCTURE_DECLARE(Unsupported);
STRUCTURE_FIELDS(Unsupported, STRUCTURE_FIELD(Pair, R"(t:"pair")"))

// One field's key under two tag names: x's "first_key" is y's second.
struct Tagged {
  std::string First;
  std::string Second;
};
STRUCTURE_DECLARE(Tagged);
STRUCTURE_FIELDS(Tagged, STRUCTURE_FIELD(First, R"(x:"first_key" y:"other")"),
                 STRUCTURE_FIELD(Second, R"(x:"second,omitempty" y:"first_key")"))

namespace {

// A parse failure is recorded without ending the test, and a default Value is returned so that the
// caller can go on. A broken test document therefore shows its parse error first, often followed
// by decode failures that come from it.
Value Yaml(std::string_view text) {
  auto v = ParseYAML(text);
  EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().text());
  return v ? *v : Value();
}

// Weak typing lets scalars cross types, for example the text '80' into an int. The tag name is a
// parameter so that the same record can be read by another set of keys.
Decoder Weak(std::string tag = "t") { return Decoder({.TagKey = std::move(tag), .WeakTyping = true}); }
Decoder Strict() { return Decoder({.TagKey = "t"}); }

// Decodes into a fresh Sample and gives the error text, or an empty string on success. Error
// converts to true when something failed, which is why tests assert a good decode with
// ASSERT_FALSE.
std::string DecodeError(const Decoder& d, std::string_view yaml) {
  Sample s;
  s.Name = "set";
  Error err = d.Decode(Yaml(yaml), &s);
  return err ? err.text() : "";
}

TEST(Decoder, FailureMessagesTable) {
  struct Case {
    const char* what;
    bool weak;
    const char* yaml;
    const char* message;
  };
  // Each row pins the whole message, including the path of the field. Text that does not fit the
  // target is an error even in weak mode: '300' for a uint8 is refused here, while the bare number
  // 300 is cut to the width in a later test. In 'AQ*D' the star has index 2, counted from zero,
  // and that is the byte the message names. Failures of several fields are joined by a comma, so
  // one bad field does not hide the next.
  const Case cases[] = {
      {"bool into text", true, "{name: a, text: true}", "'text' expected type 'string', got unconvertible type 'bool'"},
      {"text into int, strict", false, "{name: a, int: '5'}", "'int' expected type 'int', got unconvertible type 'string'"},
      {"real into int, strict", false, "{name: a, int: 1.5}",
       "'int' expected type 'int', got unconvertible type 'float64'"},
      {"text into bool", true, "{name: a, flag: 'yes'}", "'flag' expected type 'bool', got unconvertible type 'string'"},
      {"real into bool", true, "{name: a, flag: 1.0}", "'flag' expected type 'bool', got unconvertible type 'float64'"},
      {"text out of uint8", true, "{name: a, u8: '300'}",
       "cannot parse 'u8' as int: strconv.ParseInt: parsing \"300\": value out of range"},
      {"text out of int8", true, "{name: a, i8: '-129'}",
       "cannot parse 'i8' as int: strconv.ParseInt: parsing \"-129\": value out of range"},
      {"duration text into int", true, "{name: a, int: 5s}",
       "cannot parse 'int' as int: strconv.ParseInt: parsing \"5s\": invalid syntax"},
      {"bad real text", true, "{name: a, real: abc}",
       "cannot parse 'real' as int: strconv.ParseFloat: parsing \"abc\": invalid syntax"},
      {"single text for list", true, "{name: a, alpn: h2}", "'alpn' is not a slice"},
      {"null element, strict", false, "{name: a, alpn: [h2, null]}", "'alpn[1]' can not be null"},
      {"bad element", true, "{name: a, numbers: [1, x]}",
       "cannot parse 'numbers[1]' as int: strconv.ParseInt: parsing \"x\": invalid syntax"},
      {"bad base64", true, "{name: a, bytes: 'AQ*D'}",
       "try decode 'bytes' by base64 error: illegal base64 data at input byte 2"},
      {"list for map", true, "{name: a, headers: [1]}", "'headers' expected a map, got 'slice'"},
      {"null map entry", true, "{name: a, headers: {k: null}}", "filed headers[k] invalid"},
      {"two failures, field order", true, "{name: a, text: [1], flag: x}",
       "'text' expected type 'string', got unconvertible type '[]interface {}',"
       "'flag' expected type 'bool', got unconvertible type 'string'"},
      {"percent kept", true, "{name: a, int: '50%'}",
       "cannot parse 'int' as int: strconv.ParseInt: parsing \"50%\": invalid syntax"},
      {"embedded field under parent path", true, "{name: a, port: x}",
       "cannot parse 'port' as int: strconv.ParseInt: parsing \"x\": invalid syntax"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeError(c.weak ? Weak() : Strict(), c.yaml), c.message) << c.what;
  }
}

TEST(Decoder, SourceThatIsNotAMapAndNoPointer) {
  Sample s;
  EXPECT_EQ(Weak().Decode(Yaml("[1, 2]"), &s).text(), "'' expected a map, got 'slice'");
  EXPECT_EQ(Weak().Decode(Yaml("{}"), static_cast<Sample*>(nullptr)).text(), "decode must recive a ptr struct");
  // A map with integer keys is built by hand to reach the check on the key kind. It must be
  // refused before any field is looked up, since field keys are texts.
  Map numbers;
  numbers.keys = KeyKind::Int;
  numbers.entries.push_back({Value::Int(1), Value::String("x")});
  EXPECT_EQ(Weak().Decode(Value::FromMap(numbers), &s).text(), "'' needs a map with string keys, has 'int' keys");
  Unsupported u;
  EXPECT_EQ(Weak().Decode(Yaml("{pair: [1, 2]}"), &u).text(), "type std::array<int, 2ul> not support");
  // The message starts with the C++ field name Number instead of a quoted path, because a squashed
  // field has no document key to show.
  BadSquash b;
  EXPECT_EQ(Weak().Decode(Yaml("{name: x}"), &b).text(), "Number: unsupported type for squash: int");
}

// Puts the required fields one level down, once directly and once in a list, so that error paths
// such as 'server' and 'list[1]' can be checked.
struct Outer {
  Required Server;
  std::vector<Required> List;
};
STRUCTURE_DECLARE(Outer);
STRUCTURE_FIELDS(Outer, STRUCTURE_FIELD(Server, R"(t:"server,omitempty")"), STRUCTURE_FIELD(List, R"(t:"list,omitempty")"))

TEST(Decoder, UnsetFieldsAreListedSortedWithEmptyTopLevelPath) {
  // The path names the record that lacks the keys, and the names after the colon are the missing
  // ones. In the second document element 0 is complete, so the error is placed at list[1] alone.
  Outer o;
  EXPECT_EQ(Weak().Decode(Yaml("{server: {name: a}, list: [{name: b, server: s}]}"), &o).text(),
            "'server' has unset fields: server");
  EXPECT_EQ(Weak().Decode(Yaml("{list: [{name: b, server: s}, {port: 1}]}"), &o).text(),
            "'list[1]' has unset fields: name, server");
  Required r;
  EXPECT_EQ(Weak().Decode(Yaml("{port: 1}"), &r).text(), "'' has unset fields: name, server");
  EXPECT_EQ(Weak().Decode(Yaml("{server: s}"), &r).text(), "'' has unset fields: name");
  // A key present with null counts as present.
  Required p;
  // Null satisfies the required check but carries no value to store, so the text set beforehand
  // has to survive the decode.
  p.Name = "before";
  EXPECT_FALSE(Weak().Decode(Yaml("{name: null, server: s}"), &p));
  EXPECT_EQ(p.Name, "before");
}

TEST(Decoder, WeakScalarConversions) {
  Sample s;
  // Text for an int is parsed with its base prefix, so '0x10' gives 16. Bare numbers too wide for
  // the field keep their low bits: 300 - 256 = 44 for the uint8, and 200 - 256 = -56 for the int8.
  // Any number other than 0, here 3, sets the flag.
  ASSERT_FALSE(Weak().Decode(Yaml("{name: a, int: '0x10', text: 1.5, u8: 300, i8: 200, real: '2.5', flag: 3}"), &s));
  EXPECT_EQ(s.Int, 16);
  EXPECT_EQ(s.Text, "1.5E+00");
  EXPECT_EQ(s.U8, 44);  // numbers are cut to the width
  EXPECT_EQ(s.I8, -56);
  EXPECT_DOUBLE_EQ(s.Real, 2.5);
  EXPECT_TRUE(s.Flag);

  struct Case {
    const char* yaml;
    int want;
  };
  // Quoted entries arrive as text and go through the integer parser: '0o17' and '017' are both
  // octal, 8 + 7 = 15, and underscores between digits are skipped. The bare -7.9 arrives as a real
  // and is cut toward zero to -7, not rounded to -8.
  for (const Case& c : {Case{"'0o17'", 15}, Case{"'017'", 15}, Case{"'0b101'", 5}, Case{"'1_000'", 1000},
                        Case{"'-42'", -42}, Case{"-7.9", -7}, Case{"'+3'", 3}}) {
    Sample t;
    ASSERT_FALSE(Weak().Decode(Yaml(std::string("{name: a, int: ") + c.yaml + "}"), &t)) << c.yaml;
    EXPECT_EQ(t.Int, c.want) << c.yaml;
  }
  // A real put into a text field is written with an exponent and the shortest digits, so 443.0
  // becomes 4.43E+02 and not "443". Quoting the number in the document is the way to keep its
  // spelling.
  for (const char* text : {"443.0", "1.0"}) {
    Sample t;
    ASSERT_FALSE(Weak().Decode(Yaml(std::string("{name: a, text: ") + text + "}"), &t));
    EXPECT_EQ(t.Text, std::string(text) == "1.0" ? "1E+00" : "4.43E+02");
  }
}

TEST(Decoder, NumberCutToWidthIsLoggedWithTheFieldName) {
  // The capture has to exist before the decode, since it counts the messages logged while it is
  // alive.
  kalvento::testing::LogCapture logs;
  Sample s;
  ASSERT_FALSE(Weak().Decode(Yaml("{name: a, u8: 70000, int: 5}"), &s));
  // 273 * 256 = 69888, so 70000 leaves 112, the stored number the warning must name. The int field
  // holds 5 without loss and must not be logged at all.
  EXPECT_EQ(s.U8, 70000 % 256);
  EXPECT_EQ(logs.Count("'u8' value 70000 is out of range for uint8, stored as 112", log::LogLevel::Warning), 1);
  EXPECT_EQ(logs.Count("'int'"), 0);
}

TEST(Decoder, ReferencesNullsAndUnknownKeys) {
  Sample s;
  // Null leaves an optional without a value, and a key that belongs to no field is passed over
  // without an error.
  ASSERT_FALSE(Weak().Decode(Yaml("{name: a, maybe-int: null, unknown: 1}"), &s));
  EXPECT_FALSE(s.MaybeFlag.has_value());
  EXPECT_FALSE(s.MaybeInt.has_value());
  // False and 0 are real values: both optionals must now hold something, which a decoder that
  // skips zero values would get wrong.
  ASSERT_FALSE(Weak().Decode(Yaml("{name: a, maybe-flag: false, maybe-int: 0}"), &s));
  ASSERT_TRUE(s.MaybeFlag.has_value());
  EXPECT_FALSE(*s.MaybeFlag);
  ASSERT_TRUE(s.MaybeInt.has_value());
  EXPECT_EQ(*s.MaybeInt, 0);
  // "-" is never decoded; a dynamic field holds the source as it is.
  ASSERT_FALSE(Weak().Decode(Yaml("{name: a, Skipped: x, any: {k: [1, two]}}"), &s));
  EXPECT_EQ(s.Skipped, "kept");
  EXPECT_EQ(ToJSON(s.Any).dump(), R"({"k":[1,"two"]})");
}

TEST(Decoder, ListsMapsBytesAndEmbedded) {
  Sample s;
  // The fields are filled beforehand to show two different rules: a map is merged key by key, so
  // "keep" stays and "a" is replaced, while a list is replaced as a whole.
  s.Headers = {{"keep", "1"}, {"a", "old"}};
  s.Alpn = {"old"};
  ASSERT_FALSE(Weak().Decode(
      Yaml("{name: a, alpn: [h2, http/1.1], bytes: AQID, headers: {a: new, b: 2}, host: h, port: '80'}"), &s));
  EXPECT_EQ(s.Alpn, (std::vector<std::string>{"h2", "http/1.1"}));
  // The text is decoded as base64: AQID stands for the bytes 1, 2 and 3.
  EXPECT_EQ(s.Bytes, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(s.Headers, (std::map<std::string, std::string>{{"keep", "1"}, {"a", "new"}, {"b", "2"}}));
  // The keys host and port lie at the top level of the document, yet they land in the embedded
  // record, because embedding adds no level to the path.
  EXPECT_EQ(s.In.Host, "h");
  EXPECT_EQ(s.In.Port, 80);
  // A failing element leaves the list as it was; a weak null element is a zero.
  EXPECT_TRUE(Weak().Decode(Yaml("{name: a, alpn: [x, [1]]}"), &s));
  // The first element, x, decodes well before the second one fails. Seeing the old list here shows
  // that a partly decoded list does not replace the field.
  EXPECT_EQ(s.Alpn, (std::vector<std::string>{"h2", "http/1.1"}));
  // The null keeps its position as 0, so the later elements do not move up. In strict mode a null
  // element is an error instead, as the message table shows.
  ASSERT_FALSE(Weak().Decode(Yaml("{name: a, numbers: [1, null, 3]}"), &s));
  EXPECT_EQ(s.Numbers, (std::vector<int>{1, 0, 3}));
}

TEST(Decoder, RemainTakesUnusedKeys) {
  WithRemain w;
  ASSERT_FALSE(Weak().Decode(Yaml("{name: a, x: 1, y: [2]}"), &w));
  EXPECT_EQ(w.Name, "a");
  // A count of two also shows that name, already taken by its own field, is not repeated among the
  // rest.
  ASSERT_EQ(w.Rest.size(), 2u);
  // The rest keeps the types of the source: 1 is still an integer here and was not turned into
  // text.
  EXPECT_EQ(w.Rest["x"], Value::Int(1));
}

TEST(Decoder, KeyRewriterAndLetterCase) {
  outbound::ShadowSocksOption proxy;
  // The rewriter makes underscores and dashes equal when keys are matched, and letter case is
  // ignored as well. Client_Fingerprint needs both rules to reach its field.
  Decoder dash({.TagKey = "proxy", .WeakTyping = true, .KeyRewriter = DashKeyRewriter()});
  ASSERT_FALSE(dash.Decode(
      Yaml("{name: a, server: s, port: 1, password: p, cipher: c, Client_Fingerprint: chrome, Interface_Name: eth0}"),
      &proxy));
  EXPECT_EQ(proxy.ClientFingerprint, "chrome");
  EXPECT_EQ(proxy.Basic.Interface, "eth0");

  // The group decoder has no rewriter: underscores do not match, case still does.
  outboundgroup::GroupCommonOption g;
  Decoder group({.TagKey = "group", .WeakTyping = true});
  // Disable_UDP matches no key here and counts as unknown, so the decode succeeds and the field
  // keeps its value. A misspelt key shows up only as a field left unset.
  ASSERT_FALSE(group.Decode(Yaml("{name: g, type: select, Disable_UDP: true, Include-All: true}"), &g));
  EXPECT_FALSE(g.DisableUDP);
  EXPECT_TRUE(g.IncludeAll);
  ASSERT_FALSE(dash.Decode(
      Yaml("{name: a, server: s, port: 1, password: p, cipher: c, UDP-OVER-TCP: true}"), &proxy));
  EXPECT_TRUE(proxy.UDPOverTCP);
}

TEST(Decoder, ShadowsocksAndGroupFromYamlAndJsonGiveTheSameRecords) {
  Decoder proxy({.TagKey = "proxy", .WeakTyping = true, .KeyRewriter = DashKeyRewriter()});
  const char* ssYaml = R"(
name: ss1
type: ss
server: 192.0.2.1
port: "8388"
cipher: aes-128-gcm
password: secret
udp: true
ip-version: ipv4-prefer
plugin: obfs
plugin-opts: {mode: tls, host: example.com}
)";
  const char* ssJson =
      R"({"name":"ss1","type":"ss","server":"192.0.2.1","port":"8388","cipher":"aes-128-gcm","password":"secret",
          "udp":true,"ip-version":"ipv4-prefer","plugin":"obfs","plugin-opts":{"mode":"tls","host":"example.com"}})";
  outbound::ShadowSocksOption a, b;
  // The port is a quoted text in both documents, so reaching 8388 also needs weak typing whichever
  // format the value came from.
  ASSERT_FALSE(proxy.Decode(Yaml(ssYaml), &a));
  ASSERT_FALSE(proxy.Decode(FromJSON(nlohmann::json::parse(ssJson)), &b));
  EXPECT_EQ(a.Port, 8388);
  EXPECT_EQ(a.Basic.IPVersion, constant::DNSPrefer::IPv4Prefer);
  // Comparing the encoded forms covers the fields that Encode writes in one step; the separate
  // expectations guard against both records being wrong in the same way.
  EXPECT_EQ(Encode(a, "proxy"), Encode(b, "proxy"));
  EXPECT_EQ(a.PluginOpts.at("host"), Value::String("example.com"));

  Decoder group({.TagKey = "group", .WeakTyping = true});
  const char* gYaml = "{name: auto, type: url-test, proxies: [ss1, DIRECT], url: 'https://t.example/204', "
                      "interval: '300', timeout: 2000.0, lazy: false, hidden: 1}";
  const char* gJson = R"({"name":"auto","type":"url-test","proxies":["ss1","DIRECT"],"url":"https://t.example/204",
                         "interval":"300","timeout":2000.0,"lazy":false,"hidden":1})";
  outboundgroup::GroupCommonOption x, y;
  // Set to true beforehand, so that the false found later must have come from the document's lazy
  // key and not from a default.
  x.Lazy = y.Lazy = true;
  ASSERT_FALSE(group.Decode(Yaml(gYaml), &x));
  ASSERT_FALSE(group.Decode(FromJSON(nlohmann::json::parse(gJson)), &y));
  EXPECT_EQ(x.Interval, 300);
  // The document holds 2000.0, a real, which weak typing turns into the integer 2000; the interval
  // beside it comes from a quoted text.
  EXPECT_EQ(x.TestTimeout, 2000);
  EXPECT_FALSE(x.Lazy);
  EXPECT_TRUE(x.Hidden);
  // Neither document has a key for this, so the value has to be the one the record has without any
  // input.
  EXPECT_EQ(x.EmptyFallback, "COMPATIBLE");
  EXPECT_EQ(x.Proxies, (std::vector<std::string>{"ss1", "DIRECT"}));
  EXPECT_EQ(Encode(x, "group").dump(), Encode(y, "group").dump());

  outboundgroup::GroupCommonOption missing;
  EXPECT_EQ(group.Decode(Yaml("{proxies: [a]}"), &missing).text(), "'' has unset fields: name, type");
}

TEST(Value, YamlScalarTyping) {
  // Quotes decide the type: 1 is an integer and '1' a text, true a bool and 'true' a text. A
  // number with an exponent is a real even when it is whole, so 1e3 compares equal to Float(1000)
  // and not to an integer.
  Value v = Yaml("{a: 1, b: '1', c: 0x1f, d: 1.5, e: true, f: 'true', g: ~, h: .inf, i: text, j: -3, k: 1e3}");
  EXPECT_EQ(*v.Find("a"), Value::Int(1));
  EXPECT_EQ(*v.Find("b"), Value::String("1"));
  EXPECT_EQ(*v.Find("c"), Value::Int(31));
  EXPECT_EQ(*v.Find("d"), Value::Float(1.5));
  EXPECT_EQ(*v.Find("e"), Value::Bool(true));
  EXPECT_EQ(*v.Find("f"), Value::String("true"));
  EXPECT_TRUE(v.Find("g")->IsNull());
  EXPECT_EQ(v.Find("h")->kind(), Value::Kind::Float);
  EXPECT_EQ(*v.Find("i"), Value::String("text"));
  EXPECT_EQ(*v.Find("j"), Value::Int(-3));
  EXPECT_EQ(*v.Find("k"), Value::Float(1000));
}

TEST(Value, YamlReaderRefusesWhatOutgrowsTheDocument) {
  // Each case must fail with a placed message that contains its own reason, so a document refused
  // for some other cause does not pass by accident.
  for (const auto& c : kalvento::testing::HostileYamlCases()) {
    auto v = ParseYAML(c.text);
    ASSERT_FALSE(v) << c.what;
    EXPECT_TRUE(v.error().text().starts_with("yaml-cpp: error at line ")) << c.what << ": " << v.error().text();
    EXPECT_NE(v.error().text().find(c.reason), std::string::npos) << c.what << ": " << v.error().text();
  }
  // A node is refused only while it is open: inside a map key, in a
  // deeper level, or through a second anchor on the way.
  for (const char* cycle : {"&m {*m : 1}", "&a [[[*a]]]", "&a [&b [*a]]", "&a {k: &b [*b]}"}) {
    // These aliases point to a node that is still being read. Following them would never end, so
    // the reader has to recognise the open node instead of waiting for a depth or size bound, and
    // the message shows which check answered.
    auto v = ParseYAML(cycle);
    ASSERT_FALSE(v) << cycle;
    EXPECT_NE(v.error().text().find("alias refers to a node that contains it"), std::string::npos) << cycle;
  }
  auto unknown = ParseYAML("a: *nowhere");
  EXPECT_FALSE(unknown);
}

TEST(Value, YamlNestingBoundIsExact) {
  // Builds that many lists around a single 1; a depth of 2, for example, gives [[1]].
  auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + "1" + std::string(depth, ']');
  };
  auto ok = ParseYAML(nested(kMaxDepth));
  ASSERT_TRUE(ok) << ok.error().text();
  const Value* v = &*ok;
  std::size_t depth = 0;
  // Walks down the first elements and counts the levels, so a reader that accepted the text but
  // dropped or merged a level would be found.
  while (v->IsList()) {
    v = &v->AsList().front();
    ++depth;
  }
  EXPECT_EQ(depth, kMaxDepth);
  EXPECT_EQ(*v, Value::Int(1));
  EXPECT_FALSE(ParseYAML(nested(kMaxDepth + 1)));
  // Block nesting counts the same.
  std::string block;
  // The loop runs kMaxDepth + 1 times, one key per level, so the block form is exactly one level
  // past the bound.
  for (std::size_t i = 0; i <= kMaxDepth; ++i) block += std::string(i * 2, ' ') + "k:\n";
  EXPECT_FALSE(ParseYAML(block));
}

TEST(Value, YamlAliasesWithinTheBudget) {
  // Ordinary reuse: one list named once, used by many entries; the copies
  // are equal to the anchored node.
  const std::string doc =
      "base: &names [a, b, c]\n"
      "opts: &opts {udp: true, port: 1}\n"
      "groups:\n"
      "  - {name: g1, proxies: *names, opts: *opts}\n"
      "  - {name: g2, proxies: *names}\n"
      "again: &names [z]\n"
      "last: *names\n"
      "nul: &n ~\n"
      "nul2: *n\n";
  // The name "names" is anchored twice. An alias takes the latest anchor before it: the groups see
  // [a, b, c], while "last", written after the second anchor, sees [z].
  auto v = ParseYAML(doc);
  ASSERT_TRUE(v) << v.error().text();
  const Value& groups = *v->Find("groups");
  EXPECT_EQ(*groups.AsList()[0].Find("proxies"), *v->Find("base"));
  EXPECT_EQ(*groups.AsList()[1].Find("proxies"), *v->Find("base"));
  EXPECT_EQ(*groups.AsList()[0].Find("opts"), *v->Find("opts"));
  EXPECT_EQ(*v->Find("last"), Value::FromList({Value::String("z")}));  // the later anchor of the name
  EXPECT_TRUE(v->Find("nul2")->IsNull());
  // Five levels of ten (a hundred thousand values) stay within the floor
  // of the budget; six do not.
  EXPECT_TRUE(ParseYAML(kalvento::testing::YamlBomb(5)));
  EXPECT_FALSE(ParseYAML(kalvento::testing::YamlBomb(6)));
  // The budget grows with the document: the same six levels pass with
  // enough plain content beside them.
  std::string big = kalvento::testing::YamlBomb(6) + "pad: '" + std::string(kMinAliasCost, 'x') + "'\n";
  // The padding is plain text of kMinAliasCost bytes. It adds no alias work but makes the document
  // longer, and the budget with it.
  EXPECT_TRUE(ParseYAML(big));
  // Long texts count by their length, not as one value each.
  std::string texts = "t: &t '" + std::string(1000, 'y') + "'\nl1: &l1 [";
  for (int i = 0; i < 10; ++i) texts += std::string(i ? ", " : "") + "*t";
  texts += "]\nl2: &l2 [";
  for (int i = 0; i < 10; ++i) texts += std::string(i ? ", " : "") + "*l1";
  texts += "]\nl3: [";
  for (int i = 0; i < 10; ++i) texts += std::string(i ? ", " : "") + "*l2";
  texts += "]\n";
  auto t = ParseYAML(texts);
  ASSERT_FALSE(t);
  EXPECT_NE(t.error().text().find("aliases expand the document beyond"), std::string::npos) << t.error().text();
}

// A list as a map key is written as its JSON text, whatever bytes its
// texts hold (found by fuzzing: the key's text threw on invalid UTF-8).
TEST(Value, CollectionKeysWithAnyBytesHaveAText) {
  // The explicit "? " form allows a list as the key. Byte 0xEA opens a three-byte UTF-8 sequence
  // but an ASCII letter follows, so the key holds invalid UTF-8.
  auto v = ParseYAML("? [c\xeat]\n: 1\n");
  ASSERT_TRUE(v) << v.error().text();
  ASSERT_EQ(v->AsMap().entries.size(), 1u);
  const std::string key = v->AsMap().entries[0].key.Text();
  EXPECT_TRUE(key.starts_with("[\"c\xef\xbf\xbd")) << key;  // the bad byte as U+FFFD
  std::string json;
  // The dump needs the replace handler, because the JSON library's default is to throw on invalid
  // UTF-8.
  EXPECT_NO_THROW(json = ToJSON(*v).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  EXPECT_TRUE(json.ends_with(":1}")) << json;
}

// A bounded mutation run over a small corpus (longer campaigns through
// SETS_FUZZ_ITERATIONS): whatever the bytes, the reader answers with a value
// or an error.
TEST(Value, YamlReaderSurvivesMutatedDocuments) {
  // The starting documents cover aliases, flow and block collections, explicit keys, tags, block
  // texts, escapes and an alias inside its own anchor, so that a small change already lands near a
  // rule of the reader.
  const std::vector<std::string> corpus = {
      "a: &a [1, 2]\nb: *a\nc: {d: *a, e: [*a, *a]}\n",
      "proxies:\n  - {name: p, type: ss, server: s, port: 1}\n  - &q {name: q, type: direct}\ngroups: [*q, *q]\n",
      "- [a, {b: c}]\n- ? complex\n  : key\n- !!str 12\n- |\n  block\n- >-\n  folded\n",
      kalvento::testing::YamlBomb(3),
      "k: 'quoted'\nl: \"dq \\u00e9\"\nm: &m {n: *m}\n",
  };
  static const char* const kTokens[] = {"&a ", "*a", "[", "]", "{", "}", "- ", ": ", "\n", "  ", "? ", "&b [", "*b",
                                        ",", "'", "\"", "|", ">", "!!str ", "#"};
  std::mt19937_64 rng(kalvento::testing::FuzzSeed(0x59414d4c));
  const std::size_t iterations = kalvento::testing::FuzzIterations(3000);
  std::size_t parsed = 0;
  for (std::size_t i = 0; i < iterations; ++i) {
    std::string doc = corpus[rng() % corpus.size()];
    // Half of the runs change bytes, the other half insert one to four YAML tokens. Inserted
    // tokens keep more of the text readable and so reach deeper into the parser than random bytes
    // tend to.
    if (rng() % 2) {
      kalvento::testing::Mutate(doc, rng);
    } else {
      for (int k = 1 + static_cast<int>(rng() % 4); k > 0; --k)
        doc.insert(rng() % (doc.size() + 1), kTokens[rng() % std::size(kTokens)]);
    }
    auto v = ParseYAML(doc);
    // A value that was accepted is also dumped, since a malformed one might only fail when it is
    // walked.
    if (v) {
      ++parsed;
      (void)ToJSON(*v).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
  }
  // Guards against an empty test: if every mutated document were refused, the loop would pass
  // without having examined a value.
  EXPECT_GT(parsed, 0u);
}

// The app's configuration layout, written from a value the way the app's
// writer does: block maps and lists by two, texts double-quoted (escaped)
// or as literal blocks, keys bare where plain YAML reads them back.
class LayoutWriter {
 public:
  // Writes the value from column 0 and closes the text with one line feed. Keys must be texts,
  // since Node asks each one for its string.
  static std::string Write(const Value& v) {
    std::string out;
    Node(out, v, 0);
    out += '\n';
    return out;
  }

 private:
  // The characters YAML reads as line breaks or a byte-order mark, escaped.
  static constexpr std::pair<const char*, const char*> kBreaks[] = {
      {"\xc2\x85", "\\x85"}, {"\xe2\x80\xa8", "\\u2028"}, {"\xe2\x80\xa9", "\\u2029"}, {"\xef\xbb\xbf", "\\ufeff"}};
  // Each key asks the full reader once: a large document repeats its keys.
  static bool BareKey(const std::string& k) {
    // The answers are kept for the life of the process and shared by all writes without a lock, so
    // the writer has to stay on one thread at a time.
    static std::map<std::string, bool> known;
    // A new key is entered as false first and then corrected through the iterator. BareKeyRead
    // does not touch this map, so the iterator still points at the same entry.
    auto [it, fresh] = known.try_emplace(k, false);
    if (fresh) it->second = BareKeyRead(k);
    return it->second;
  }
  static bool BareKeyRead(const std::string& k) {
    if (k.empty() || !(std::isalnum(static_cast<unsigned char>(k[0])) || std::strchr("_./+$(", k[0]))) return false;
    for (std::size_t i = 0; i < k.size(); ++i) {
      const char c = k[i];
      // A colon that ends the key or stands before a space would be read as the mapping mark. So
      // geosite:cn can be written bare, while "k:" has to be quoted.
      if (c == ':' && (i + 1 == k.size() || k[i + 1] == ' ')) return false;
      if (!(std::isalnum(static_cast<unsigned char>(c)) || std::strchr("_./+$(-:=)^;~", c))) return false;
    }
    // Keys such as 123, true or null pass the character checks but may come back as another type.
    // Reading a one-line document and comparing the key with the text settles it, without
    // repeating YAML's typing rules here.
    auto typed = detail::ParseFullYAML(k + ": 1\n");
    return typed && typed->IsMap() && typed->AsMap().entries.front().key == Value::String(k);
  }
  static void Quoted(std::string& out, const std::string& t) {
    out += '"';
    for (std::size_t i = 0; i < t.size(); ++i) {
      // Unsigned, so that bytes from 0x80 up do not turn negative and fall below 0x20 in the
      // control-character check; they belong to UTF-8 sequences and must be copied as they are.
      const unsigned char c = static_cast<unsigned char>(t[i]);
      bool escaped = false;
      for (const auto& [raw, escape] : kBreaks) {
        if (t.compare(i, std::strlen(raw), raw) != 0) continue;
        out += escape;
        // Steps to the last byte of the sequence, and the loop's own increment then leaves it: a
        // three-byte line separator moves the index by 2 here and by 1 there.
        i += std::strlen(raw) - 1;
        escaped = true;
        break;
      }
      if (escaped) continue;
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case 0: out += "\\0"; break;
        case 0x1b: out += "\\e"; break;
        default:
          // Control characters without a short escape are written as two hex digits, so byte 0x01
          // becomes \x01.
          if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
          else out += static_cast<char>(c);
      }
    }
    out += '"';
  }
  // Tells whether the text can stand as a literal block and come back unchanged; otherwise it is
  // quoted. A leading space or empty line would disturb how the block's indentation is found, and
  // more than one final line feed cannot be expressed with "|" or "|-". The test for a line feed
  // comes first and so also rules out an empty text before front() is called.
  static bool Literal(const std::string& t) {
    if (t.find('\n') == std::string::npos || t.front() == ' ' || t.front() == '\n' || t.ends_with("\n\n")) return false;
    std::size_t start = 0;
    const std::string body = t.ends_with('\n') ? t.substr(0, t.size() - 1) : t;
    if (body.ends_with('\n')) return false;
    for (;;) {
      const std::size_t end = body.find('\n', start);
      const std::string line = body.substr(start, end == std::string::npos ? std::string::npos : end - start);
      // A line of spaces alone sends the text to the quoted form. The layout reader does not take
      // such lines inside a block, as a later table shows with "a: |\n  x\n   \n  y\n".
      if (!line.empty() && line.find_first_not_of(' ') == std::string::npos) return false;
      // A literal block has no escapes, so control characters, tabs included, can only be written
      // in the quoted form.
      for (unsigned char c : line)
        if (c < 0x20 || c == 0x7f) return false;
      for (const auto& [raw, escape] : kBreaks)
        if (line.find(raw) != std::string::npos) return false;
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return true;
  }
  static void NewLine(std::string& out, int indent) {
    out += '\n';
    out.append(static_cast<std::size_t>(indent), ' ');
  }
  // Writes the value at the place where the output already stands: the caller has written the
  // indentation for the first entry, and later entries start with NewLine. That is how the first
  // key of a map in a list comes to stand right after the dash. The indent is the column of this
  // node's own entries and of a literal block's lines.
  static void Node(std::string& out, const Value& v, int indent) {
    switch (v.kind()) {
      case Value::Kind::Map: {
        // An empty collection has no block form, since a key with nothing below it would read as
        // null; it is therefore written in flow form.
        if (v.AsMap().entries.empty()) {
          out += "{}";
          return;
        }
        bool first = true;
        for (const auto& e : v.AsMap().entries) {
          if (!std::exchange(first, false)) NewLine(out, indent);
          const std::string& k = e.key.AsString();
          if (BareKey(k)) out += k;
          else Quoted(out, k);
          // A filled map or list goes on the next line, two columns deeper. Everything else, empty
          // collections included, follows the colon and one space on the same line. For example,
          // {a: {b: 1}} gives "a:" and then "  b: 1".
          const bool nested = (e.value.IsMap() && !e.value.AsMap().entries.empty()) ||
                              (e.value.IsList() && !e.value.AsList().empty());
          if (nested) {
            out += ':';
            NewLine(out, indent + 2);
          } else {
            out += ": ";
          }
          Node(out, e.value, indent + 2);
        }
        return;
      }
      case Value::Kind::List: {
        if (v.AsList().empty()) {
          out += "[]";
          return;
        }
        bool first = true;
        for (const auto& e : v.AsList()) {
          if (!std::exchange(first, false)) NewLine(out, indent);
          out += "- ";
          // The dash and its space take two columns, so the element's further keys line up under
          // the first one: "- name: x" is followed by "  port: 1".
          Node(out, e, indent + 2);
        }
        return;
      }
      case Value::Kind::String: {
        const std::string& t = v.AsString();
        if (!Literal(t)) {
          Quoted(out, t);
          return;
        }
        // The header carries the final line feed: "|" keeps exactly one and "|-" drops it. So
        // "x\ny\n" is written with "|" and "x\ny" with "|-", and the body is cut to match.
        const bool clip = t.ends_with('\n');
        out += clip ? "|" : "|-";
        const std::string body = clip ? t.substr(0, t.size() - 1) : t;
        std::size_t start = 0;
        for (;;) {
          const std::size_t end = body.find('\n', start);
          const std::string line = body.substr(start, end == std::string::npos ? std::string::npos : end - start);
          // An empty line gets no indentation, since trailing spaces would make it a line of
          // spaces, which the layout reader does not take.
          if (line.empty()) out += '\n';
          else NewLine(out, indent), out += line;
          if (end == std::string::npos) break;
          start = end + 1;
        }
        return;
      }
      case Value::Kind::Null: out += "null"; return;
      case Value::Kind::Float: {
        // YAML has its own words for the values JSON cannot express. Other reals go through the
        // JSON dump, which writes 1.0 with its decimal point; without the point the reader would
        // return an integer and the comparison by kind would fail.
        const double d = v.AsFloat();
        if (std::isnan(d)) out += ".nan";
        else if (std::isinf(d)) out += d > 0 ? ".inf" : "-.inf";
        else out += nlohmann::json(d).dump();
        return;
      }
      default: out += v.Text(); return;
    }
  }
};

// Random values of the kinds a configuration holds, texts drawn from
// pieces that need escapes, quotes, several bytes or a literal block.
Value RandomValue(std::mt19937_64& rng, int depth) {
  // Several pieces are joined at random, which makes texts that look like comments, keys, list
  // entries or other types, as well as texts with line breaks of more than one byte.
  static const char* const kPieces[] = {"a", "node-1", " ", "\"", "\\", "\n", "\t", "\x01", "\x7f", "#", ": ", ":",
                                        "- ", "\xc3\xa9", "\xe6\x97\xa5", "\xf0\x9f\x98\x80", "\xc2\x85",
                                        "\xef\xbb\xbf", "\xe2\x80\xa8", "'", "|", "{}", "true", "1", "\x1b"};
  static const char* const kKeys[] = {"name", "type", "port", "+.corp.example", "geosite:cn", "a b", "123", "true",
                                      "", "k:", "-x", "x-", "\xc3\xa9", "rule-set:a,b", "1.5", "null", "./p", "(x)",
                                      "a=b", "~", "a#b", "\"q\""};
  auto text = [&] {
    std::string t;
    for (int n = static_cast<int>(rng() % 6); n > 0; --n) t += kPieces[rng() % std::size(kPieces)];
    return t;
  };
  // Lists and maps are the kinds 7 and up, which can no longer be drawn once the depth passes 4.
  // This is what ends the recursion.
  const int kind = static_cast<int>(rng() % (depth > 4 ? 7 : 9));
  switch (kind) {
    case 0: return {};
    case 1: return Value::Bool(rng() % 2);
    // Shifting by 0 to 63 bits spreads the numbers over all magnitudes. Without it nearly every
    // number would be close to 19 digits long and small ones would hardly occur.
    case 2: return Value::Int(static_cast<std::int64_t>(rng()) >> (rng() % 64));
    // A whole number divided by 64 is exact in binary, so the value survives being written in
    // decimal and read back. The range runs from -15625 to just under 15625.
    case 3: return Value::Float(static_cast<double>(static_cast<std::int64_t>(rng() % 2000000) - 1000000) / 64);
    case 4:
    case 5:
    case 6: return Value::String(text());
    case 7: {
      List list;
      for (int n = static_cast<int>(rng() % 4); n > 0; --n) list.push_back(RandomValue(rng, depth + 1));
      return Value::FromList(std::move(list));
    }
    default: {
      Map m;
      // Has to be set because SameValue compares the kind of the keys, and maps read from YAML
      // carry this one.
      m.keys = KeyKind::Dynamic;
      for (int n = static_cast<int>(rng() % 4); n > 0; --n) {
        // Two of three keys come from the fixed list and the others are random texts. Nothing
        // prevents the same key from appearing twice in a map.
        std::string k = rng() % 3 ? kKeys[rng() % std::size(kKeys)] : text();
        m.entries.push_back({Value::String(std::move(k)), RandomValue(rng, depth + 1)});
      }
      return Value::FromMap(std::move(m));
    }
  }
}

// A reading as one comparable text.
std::string Reading(const Result<Value>& v) {
  // The leading word keeps a value whose text looks like a message apart from an error. The type
  // name is added because the JSON text alone does not show it.
  return v ? "value " + ToJSON(*v).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + " " +
                 v->TypeName()
           : "error " + v.error().text();
}
// Stricter than comparing JSON: kind and bits() must match at each level, and so must the key kind
// of maps. Entries are compared by position, so a different order or a dropped duplicate key
// counts as a difference.
bool SameValue(const Value& a, const Value& b) {
  if (a.kind() != b.kind() || a.bits() != b.bits()) return false;
  if (a.IsMap()) {
    const auto& x = a.AsMap();
    const auto& y = b.AsMap();
    if (x.keys != y.keys || x.entries.size() != y.entries.size()) return false;
    for (std::size_t i = 0; i < x.entries.size(); ++i)
      if (!SameValue(x.entries[i].key, y.entries[i].key) || !SameValue(x.entries[i].value, y.entries[i].value))
        return false;
    return true;
  }
  if (a.IsList()) {
    if (a.AsList().size() != b.AsList().size()) return false;
    for (std::size_t i = 0; i < a.AsList().size(); ++i)
      if (!SameValue(a.AsList()[i], b.AsList()[i])) return false;
    return true;
  }
  // NaN is unequal to itself, so two readings of .nan need this case to count as the same.
  if (a.kind() == Value::Kind::Float && std::isnan(a.AsFloat())) return std::isnan(b.AsFloat());
  return a == b;
}

TEST(Value, TheLayoutReaderReadsWhatTheFullReaderReads) {
  std::mt19937_64 rng(kalvento::testing::FuzzSeed(0x4c41594f));
  const std::size_t iterations = kalvento::testing::FuzzIterations(3000);
  std::size_t mutated_read = 0;
  for (std::size_t i = 0; i < iterations; ++i) {
    Map top;
    top.keys = KeyKind::Dynamic;
    // Up to four entries share two possible names, so repeated top-level keys are common. Both
    // readers must keep each of them, in order, to match the document.
    for (int n = 1 + static_cast<int>(rng() % 4); n > 0; --n)
      top.entries.push_back({Value::String(rng() % 2 ? "proxies" : "dns"), RandomValue(rng, 0)});
    const Value doc = Value::FromMap(std::move(top));
    const std::string text = LayoutWriter::Write(doc);
    // Every text of the layout is the layout reader's, with the value written.
    auto fast = detail::ReadBlockLayout(text);
    ASSERT_TRUE(fast) << text;
    auto full = detail::ParseFullYAML(text);
    ASSERT_TRUE(full) << text << full.error().text();
    // Comparing the two readers alone would miss an error they share, so the value is also
    // compared with the one that was written.
    ASSERT_TRUE(SameValue(*fast, *full)) << text;
    ASSERT_TRUE(SameValue(*fast, doc)) << text;
    // Near the layout: what the layout reader takes, the full reader reads
    // the same; what it leaves goes to the full reader.
    std::string near = text;
    // One mutation leaves most of the text in the layout, which is where a reader that accepts a
    // little too much would show it.
    kalvento::testing::Mutate(near, rng);
    if (auto v = detail::ReadBlockLayout(near)) {
      ++mutated_read;
      auto f = detail::ParseFullYAML(near);
      ASSERT_TRUE(f) << near;
      ASSERT_TRUE(SameValue(*v, *f)) << near;
    }
    // Compares errors as well as values, so trying the layout reader first must not change what
    // the caller is told about a broken document.
    ASSERT_EQ(Reading(detail::ParseFullYAML(near)), Reading(ParseYAML(near))) << near;
  }
  // Makes sure that some mutated texts were really taken by the layout reader; otherwise the
  // comparison above would never have run.
  EXPECT_GT(mutated_read, 0u);
}

// Runs the pieces from the last to the first on two threads, counting them.
struct ReversedOnThreads {
  std::size_t pieces = 0;
  // The runner keeps a pointer to this object, so the object must outlive each call. It returns
  // after all pieces are done, and fn has to allow calls from two threads at once.
  PieceRunner Runner() {
    return [this](std::size_t n, const std::function<void(std::size_t)>& fn) {
      pieces += n;
      // For five pieces this thread takes 3 and 1 while the caller takes 4, 2 and 0. A reader that
      // relied on pieces finishing in order, or on one thread, would give a wrong result.
      std::thread other([&] {
        for (std::size_t k = n; k-- > 0;)
          if (k % 2) fn(k);
      });
      for (std::size_t k = n; k-- > 0;)
        if (k % 2 == 0) fn(k);
      // The thread refers to n and fn on this stack, and the reader uses the pieces once the
      // runner returns, so it must be joined first.
      other.join();
    };
  }
};

// A line's shape: a list of megabytes of proxies, each with random members
// (nested lists and maps, literal blocks holding "- " and empty lines),
// between two other keys or last in the text.
std::string LargeDocument(std::mt19937_64& rng, bool listLast, int entries) {
  Map top;
  top.keys = KeyKind::Dynamic;
  top.entries.push_back({Value::String("dns"), RandomValue(rng, 0)});
  List proxies;
  for (int i = 0; i < entries; ++i) {
    Map m;
    m.keys = KeyKind::Dynamic;
    m.entries.push_back({Value::String("name"), Value::String("node-" + std::to_string(i))});
    m.entries.push_back({Value::String("server"), Value::String("127.0.0.1")});
    m.entries.push_back({Value::String("port"), Value::Int(20000 + i)});
    // The depth starts at 1 to keep the random part small; size comes from the number of entries.
    m.entries.push_back({Value::String("extra"), RandomValue(rng, 1)});
    proxies.push_back(Value::FromMap(std::move(m)));
  }
  top.entries.push_back({Value::String("proxies"), Value::FromList(std::move(proxies))});
  // With a key after it, the reader must find where the list ends; without one, the list runs to
  // the end of the text. The two cases end the last piece differently.
  if (!listLast) top.entries.push_back({Value::String("rules"), RandomValue(rng, 0)});
  return LayoutWriter::Write(Value::FromMap(std::move(top)));
}

// Both readings alike: no value from either, or the same value.
// Small sizes, so that a document of a few hundred KiB is many pieces.
constexpr detail::PieceSizes kSmallPieces{.from = 64 << 10, .piece = 8 << 10};

::testing::AssertionResult ReadAlike(const std::string& text, std::size_t* pieces = nullptr,
                                     detail::PieceSizes sizes = kSmallPieces) {
  ReversedOnThreads run;
  const auto one = detail::ReadBlockLayout(text);
  const auto cut = detail::ReadBlockLayout(text, run.Runner(), sizes);
  // Stored before the checks, so the caller gets the number of pieces even when the readings
  // differ. It stays 0 if the text was never handed to the runner.
  if (pieces) *pieces = run.pieces;
  if (one.has_value() != cut.has_value())
    return ::testing::AssertionFailure() << "one reading " << one.has_value() << ", in pieces " << cut.has_value();
  if (one && !SameValue(*one, *cut)) return ::testing::AssertionFailure() << "the values differ";
  return ::testing::AssertionSuccess() << (one ? "a value" : "no value");
}

TEST(Value, ALargeListReadInPiecesIsReadAsOneReadingReadsIt) {
  std::mt19937_64 rng(kalvento::testing::FuzzSeed(0x50494543));
  {
    // At the sizes a line's proxies are read at.
    const std::string text = LargeDocument(rng, false, 16000);
    // A shorter text might be read whole, and the test would then compare the plain reading with
    // itself; the count of pieces below checks the same from the other side.
    ASSERT_GT(text.size(), detail::PieceSizes{}.from + detail::PieceSizes{}.piece);
    std::size_t pieces = 0;
    ASSERT_TRUE(ReadAlike(text, &pieces, {}));
    EXPECT_GE(pieces, 4u);
    EXPECT_EQ(Reading(ParseYAML(text)), Reading(ParseYAML(text, ReversedOnThreads().Runner())));
  }
  for (const bool listLast : {false, true}) {
    SCOPED_TRACE(listLast ? "the list last" : "a key after the list");
    const std::string text = LargeDocument(rng, listLast, 2000);
    ASSERT_GT(text.size(), kSmallPieces.from + 8 * kSmallPieces.piece);
    std::size_t pieces = 0;
    ASSERT_TRUE(ReadAlike(text, &pieces));
    ASSERT_TRUE(detail::ReadBlockLayout(text));
    EXPECT_GE(pieces, 8u);
    // The last line without its line feed.
    ASSERT_TRUE(ReadAlike(text.substr(0, text.size() - 1)));

    // Edits before an entry in a late piece, each read alike, and read or
    // refused as one reading does.
    const std::size_t at = text.find("\n  - ", text.size() * 3 / 4) + 1;
    // A failed search would give npos, which wraps to 0 when 1 is added, so this also catches a
    // missing entry. Being in the second half puts the edits in a late piece.
    ASSERT_GT(at, text.size() / 2);
    struct Edit {
      const char* what;
      std::string text;
      // Whether the layout reader takes the edited text. ReadAlike shows only that both readings
      // agree, so without this two readings that wrongly refuse would pass.
      bool reads;
    };
    // An entry of maps nested levels deep (the list is at depth 2).
    auto nested = [&](std::size_t levels) {
      // With two levels this gives "  - k:" and below it "      k: 1". The top map and the list
      // already use two levels, so kMaxDepth - 2 maps reach the bound exactly and one more passes
      // it.
      std::string entry;
      for (std::size_t i = 0; i < levels; ++i)
        entry += (i == 0 ? std::string("  - ") : std::string(4 + 2 * i, ' ')) + (i + 1 == levels ? "k: 1\n" : "k:\n");
      return text.substr(0, at) + entry + text.substr(at);
    };
    const Edit edits[] = {
        {"an empty line", text.substr(0, at) + "\n" + text.substr(at), false},
        {"spaces alone", text.substr(0, at) + "   \n" + text.substr(at), false},
        {"the mark lost", text.substr(0, at) + "  x" + text.substr(at + 3), false},
        {"a text at the list's column", text.substr(0, at) + "  hello\n" + text.substr(at), false},
        {"a deeper line", text.substr(0, at) + "    - 1\n" + text.substr(at), false},
        {"a shallower key taking the rest", text.substr(0, at) + "rest:\n" + text.substr(at), true},
        {"cut inside an entry", text.substr(0, at + 9), false},
        {"an entry as deep as the bound", nested(kMaxDepth - 2), true},
        {"an entry past the bound", nested(kMaxDepth - 1), false},
    };
    for (const Edit& e : edits) {
      SCOPED_TRACE(e.what);
      EXPECT_TRUE(ReadAlike(e.text));
      EXPECT_EQ(detail::ReadBlockLayout(e.text).has_value(), e.reads);
    }
    // Byte faults in the later pieces.
    for (int i = 0; i < 40; ++i) {
      // Only the second half is mutated. The early pieces stay readable, so the refusal has to
      // come from a late piece and still cancel the whole reading.
      std::string late = text.substr(text.size() / 2);
      kalvento::testing::Mutate(late, rng);
      ASSERT_TRUE(ReadAlike(text.substr(0, text.size() / 2) + late)) << i;
    }
  }
}

// Plain texts and flow collections on one line, as configurations are
// written by hand: the layout reader takes them, with the values the full
// reader gives.
TEST(Value, PlainTextsAndOneLineFlowsAreReadAsTheFullReaderReadsThem) {
  struct Case {
    const char* text;
    const char* json;  // the value expected
  };
  // The expected JSON fixes the typing of plain scalars: 1_000 stays a text although the weak
  // decoder would parse it as a number, while 0x1F is 31 and +1 is 1. A colon without a space
  // after it stays part of the text, as in geosite:cn, and a "#" line inside a literal block is
  // content once it is indented like the block.
  const Case cases[] = {
      {"a: text\n", R"({"a":"text"})"},
      {"a: [1]\n", R"({"a":[1]})"},
      {"a: {b: 1}\n", R"({"a":{"b":1}})"},
      {"a: 1_000\n", R"({"a":"1_000"})"},
      {"- DOMAIN-SUFFIX,site1.example,Proxy\n- MATCH,DIRECT\n",
       R"(["DOMAIN-SUFFIX,site1.example,Proxy","MATCH,DIRECT"])"},
      {"url: https://cp.example/generate_204?a=1&b=[2]\n", R"({"url":"https://cp.example/generate_204?a=1&b=[2]"})"},
      {"name: Hong Kong 01\nk: \xf0\x9f\x87\xad\xf0\x9f\x87\xb0 HK\n",
       "{\"name\":\"Hong Kong 01\",\"k\":\"\xf0\x9f\x87\xad\xf0\x9f\x87\xb0 HK\"}"},
      {"a: ~\nb: True\nc: -1\nd: .5\ne: 0x1F\nf: null\ng: +1\n",
       R"({"a":null,"b":true,"c":-1,"d":0.5,"e":31,"f":null,"g":1})"},
      {"p:\n  - {name: node0, type: ss, server: 198.51.0.1, port: 10000, udp: true}\n",
       R"({"p":[{"name":"node0","type":"ss","server":"198.51.0.1","port":10000,"udp":true}]})"},
      {"a: [Auto, DIRECT, \"q, r\", 1.5, ~]\n", R"({"a":["Auto","DIRECT","q, r",1.5,null]})"},
      {"a: {alpn: [h2, http/1.1], ws-opts: {path: /ws, headers: {Host: x.example}}}\n",
       R"({"a":{"alpn":["h2","http/1.1"],"ws-opts":{"path":"/ws","headers":{"Host":"x.example"}}}})"},
      {"a: [ ]\nb: {  }\nc: [[], {}]\nd: [ x ,y z  ]\ne: { k : v }\n",
       R"({"a":[],"b":{},"c":[[],{}],"d":["x","y z"],"e":{"k":"v"}})"},
      {"a: [geosite:cn, b:c]\nb: {k: a:b}\n", R"({"a":["geosite:cn","b:c"],"b":{"k":"a:b"}})"},
      {"a: x,y [z] {w}\n", R"({"a":"x,y [z] {w}"})"},
      {"{a: 1, 2: [b]}\n", R"({"a":1,"2":["b"]})"},
      {"a: (x) $y /z\n", R"({"a":"(x) $y /z"})"},
      // Lines that hold a comment alone, at any indentation.
      {"# head\na: 1\n  # deeper\nb:\n# between\n  - x\n      # in\n  - y\n#\n# tail", R"({"a":1,"b":["x","y"]})"},
      {"a:\n  # before the nested map\n  b: 1\n# \xc3\xa9 c: [d]\n  c: 2\n", R"({"a":{"b":1,"c":2}})"},
      {"a: |\n  x\n  # kept\n# c\nb: 1\n", R"({"a":"x\n# kept\n","b":1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto fast = detail::ReadBlockLayout(c.text);
    ASSERT_TRUE(fast);
    const auto full = detail::ParseFullYAML(c.text);
    ASSERT_TRUE(full) << full.error().text();
    EXPECT_TRUE(SameValue(*fast, *full));
    // The expected text goes through ordered_json to normalise its spacing and escapes while
    // keeping its member order, so the order of the keys is checked too.
    EXPECT_EQ(ToJSON(*fast).dump(), nlohmann::ordered_json::parse(c.json).dump());
  }
  // Flows as deep as the bound are read; one deeper is the full reader's
  // refusal.
  for (const std::size_t levels : {kMaxDepth - 1, kMaxDepth}) {
    // The map around the flow takes one level itself, so kMaxDepth - 1 lists inside it reach the
    // bound and kMaxDepth lists exceed it.
    const std::string text = "a: " + std::string(levels, '[') + std::string(levels, ']') + "\n";
    EXPECT_EQ(detail::ReadBlockLayout(text).has_value(), levels < kMaxDepth) << levels;
    EXPECT_EQ(Reading(detail::ParseFullYAML(text)), Reading(ParseYAML(text))) << levels;
  }
}

// Texts of plain pieces, punctuation and flow collections put together at
// random, some with byte faults: what the layout reader takes, the full
// reader reads the same; the rest is the full reader's.
TEST(Value, RandomPlainAndFlowTextsReadAsTheFullReaderReadsThem) {
  std::mt19937_64 rng(kalvento::testing::FuzzSeed(0x504c4149));
  // Pieces the layout reader takes, then pieces at or past its edges.
  static const char* const kTaken[] = {"a", "node-1", "1", "-1", ".5", "~", "true", " ", ",", "http://x/y", "(x)",
                                       "$v", "+1", "0x1F", "1_0", "null", "[a, b]", "{k: v}", "{k: [1, 2]}", "[]",
                                       "{}", ", ", "\xc3\xa9", "[ a , b ]", "{ k : \"v\" }", "\"q\""};
  static const char* const kEdges[] = {":", ": ", "#", " #", "[", "]", "{", "}", "?", "'", "\t", "-", "- ", "&",
                                       "*", "!", "|", ">", "%", "@", "`", "\\", "\xc2\x85", ":,", " :", "::"};
  // Joins one to three pieces without a separator. Three of four come from the accepted set, since
  // a single edge piece is often enough to make the layout reader leave the whole text.
  auto value = [&] {
    std::string v;
    for (int n = 1 + static_cast<int>(rng() % 3); n > 0; --n)
      v += rng() % 4 ? kTaken[rng() % std::size(kTaken)] : kEdges[rng() % std::size(kEdges)];
    return v;
  };
  const std::size_t iterations = kalvento::testing::FuzzIterations(4000);
  std::size_t read = 0;
  for (std::size_t i = 0; i < iterations; ++i) {
    std::string text;
    for (int n = 1 + static_cast<int>(rng() % 3); n > 0; --n) {
      // Now and then a line with a comment alone.
      static const char* const kComments[] = {"# c\n", "  # c: [d]\n", "#\n", "      #x\n", "# \xc3\xa9\n"};
      // Gives a comment line about one time in five, at varying indentation, because such lines
      // may stand between entries without changing the structure.
      auto comment = [&] { return rng() % 5 ? std::string() : std::string(kComments[rng() % std::size(kComments)]); };
      if (rng() % 2) {
        text += comment() + "k" + std::to_string(n) + ": " + value() + "\n";
      } else {
        text += comment() + "l" + std::to_string(n) + ":\n";
        for (int e = 1 + static_cast<int>(rng() % 3); e > 0; --e) text += comment() + "  - " + value() + "\n";
      }
    }
    if (rng() % 4 == 0) kalvento::testing::Mutate(text, rng);
    if (auto fast = detail::ReadBlockLayout(text)) {
      ++read;
      auto full = detail::ParseFullYAML(text);
      ASSERT_TRUE(full) << text << full.error().text();
      ASSERT_TRUE(SameValue(*fast, *full)) << text;
    }
    ASSERT_EQ(Reading(detail::ParseFullYAML(text)), Reading(ParseYAML(text))) << text;
  }
  // Requires more than a tenth of the texts to be read. If the layout reader became stricter, the
  // comparison would otherwise shrink to nothing without a failure.
  EXPECT_GT(read, iterations / 10);
}

// A configuration of the shape people write (flow proxies, plain rules,
// flow member lists, comments), large enough to go in pieces: read by the layout
// reader, in pieces as in one reading, as the full reader reads it.
TEST(Value, AHandWrittenConfigurationIsReadInPieces) {
  std::string text = "mixed-port: 7890\nmode: rule\nproxies:\n";
  for (int i = 0; i < 3000; ++i)
    text += fmt::format("{4}  - {{name: node{0}, type: ss, server: 198.51.{1}.{2}, port: {3}, cipher: aes-128-gcm, "
                        "password: pw{0}, udp: true}}\n",
                        i, i % 250, i % 200 + 1, 10000 + i,
                        i % 500 == 7 ? "# from here, nodes in another place\n" : i % 300 == 5 ? "    # note\n" : "");
  text += "proxy-groups:\n  - name: Proxy\n    type: select\n    proxies: [Auto, DIRECT]\nrules:\n";
  for (int i = 0; i < 3000; ++i)
    text += fmt::format("{}  - DOMAIN-SUFFIX,site{}.example,Proxy\n", i % 400 == 3 ? "  # sites\n" : "", i);
  text += "  - MATCH,Proxy\n";
  // The text must be long enough to be cut into at least the eight pieces expected below; fewer
  // lines above would break this.
  ASSERT_GT(text.size(), kSmallPieces.from + 8 * kSmallPieces.piece);
  std::size_t pieces = 0;
  ASSERT_TRUE(ReadAlike(text, &pieces));
  EXPECT_GE(pieces, 8u);
  const auto fast = detail::ReadBlockLayout(text);
  ASSERT_TRUE(fast);
  const auto full = detail::ParseFullYAML(text);
  ASSERT_TRUE(full) << full.error().text();
  EXPECT_TRUE(SameValue(*fast, *full));
}

// A literal block whose last line is its indentation alone, at the very end
// of the text: held in a buffer of exactly its size, so that a read past the
// end is one the address sanitizer sees (the fuzzer found one).
TEST(Value, ALiteralBlockEndingInItsIndentAloneIsLeftToTheFullReader) {
  for (const std::string text : {"a: |\n  ", "lLtT: |\n  ", "a:\n  b: |-\n    "}) {
    // A std::string keeps a readable zero byte after its text, which would hide a read one past
    // the end. This buffer ends with the last character.
    const auto buf = std::make_unique<char[]>(text.size());
    std::memcpy(buf.get(), text.data(), text.size());
    const std::string_view exact(buf.get(), text.size());
    EXPECT_FALSE(detail::ReadBlockLayout(exact)) << text;
    EXPECT_EQ(Reading(detail::ParseFullYAML(exact)), Reading(ParseYAML(exact))) << text;
  }
}

TEST(Value, TextsBesideTheLayoutGoToTheFullReader) {
  // Each is valid YAML the layout reader must not read its own way.
  const char* const cases[] = {
      "a: 1 # note\n",          "a: &x 1\nb: *x\n",     "a:  1\n",           "a: 1 \n",
      "a:\n- 1\n",              "a:\n    b: 1\n",      "a: 1\r\n",          "a:\tb\n",
      "a: 'q'\n",               "\"a\":1\n",           "- ---\n",
      "---\na: 1\n",            "a: 1\n\nb: 2\n",       "a:\n  b: |\n    x\n\n",
      "a: |\n  x\n   \n  y\n",  "a: |\n   x\n",         "a: |+\n  x\n",      "a: >\n  x\n",
      "a: \"\\/\"\n",           "a: \"\\ud800\"\n",     "a: \"\xff\"\n",     "a: \"\xc2\x85\"\n",
      "\xef\xbb\xbf" "a: 1\n", "a: !!str 1\n",         "a:\n  - 1\n - 2\n",
      "a b: 1\n",               "a: |\n  x",
      "a:\n  5\n  6\n",         "a: 1\nb:\n",           "a: 1\n  b: 2\n",    "? a\n: 1\n",
      // Plain texts and flow collections at the edges of what the layout
      // reader takes: comments, lines carried on, blanks, indicators.
      "a: b # c\n",             "a: b\n  c\n",          "a: [1,\n  2]\n",   "a: [1, 2,]\n",
      "a: [b: 1]\n",            "a: {b}\n",              "a: {b:1}\n",       "a: {b: }\n",
      "a: [?b]\n",              "a: b'c\n",              "a: -b\n",          "a: .b\n",
      "a: *b\n",                "a: !b\n",               "a: &b c\n",        "a: @b\n",
      "a: %b\n",                "a: `b\n",               "a: >b\n",          "a: b: c\n",
      "a: b:\n",                "a: [a:, b]\n",          "a: {\"b\":1}\n",   "a: [1] \n",
      "a: [1] # x\n",           "a: b\tc\n",            "a: [b\xc2\x85]\n", "- {a: 1}: 2\n",
      "a: ,b\n",                "a: b#c\n",              "a: [b]c\n",        "a: {b: [c}\n",
      "a: [{b: c]}\n",          "a: [b\n",               "a: {b: c, d}\n",   "a: ?\n",
      "a: 1\n#\tx\n",           "a: 1\n# \x01\n",        "a: 1\n# \xff\n",   "a: 1\n# c\n\nb: 2\n",
  };
  // Both halves matter: the layout reader must decline, and ParseYAML must then give the full
  // reader's answer. Reading turns errors into text too, so inputs that the full reader refuses
  // are compared in the same way.
  for (const char* text : cases) {
    EXPECT_FALSE(detail::ReadBlockLayout(text)) << text;
    EXPECT_EQ(Reading(detail::ParseFullYAML(text)), Reading(ParseYAML(text))) << text;
  }
  // Nested past the bound: the full reader's refusal.
  std::string deep;
  // This writes kMaxDepth + 1 open levels, and the line after the loop adds the innermost map with
  // a value, so the text does not end in an empty key.
  for (std::size_t i = 0; i <= kMaxDepth; ++i) deep += std::string(i * 2, ' ') + "k:\n";
  deep += std::string((kMaxDepth + 1) * 2, ' ') + "k: 1\n";
  EXPECT_FALSE(detail::ReadBlockLayout(deep));
  EXPECT_FALSE(ParseYAML(deep));
}

}  // namespace

// A value's JSON written straight from it is the text of its tree's dump:
// escapes, invalid UTF-8, numbers, keys of other kinds and a repeated key
// (one member where the first stood, with the last value), nested and
// empty containers, and random values of every kind.
TEST(ValueJSON, TheTextOfTheTreesDump) {
  const auto tree = [](const Value& v) {
    return ToJSON(v).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  // The leading "x" shows that AppendJSON adds to the string: if it replaced the content, substr
  // would cut off the first character of the JSON and the comparison would fail.
  const auto written = [](const Value& v) {
    std::string out = "x";  // appended to what is there
    AppendJSON(out, v);
    return out.substr(1);
  };
  const auto map = [](std::vector<std::pair<Value, Value>> entries) {
    Map m;
    for (auto& [k, v] : entries) m.entries.push_back({std::move(k), std::move(v)});
    return Value::FromMap(std::move(m));
  };
  // The expected text comes from the library's own dump, so special values need no handwritten
  // answer; NaN and infinity, for instance, are dumped as null. The repeated-key map must stay
  // third from the end, because a check below picks it by position.
  const Value cases[] = {
      Value::Null(),
      Value::Bool(true),
      Value::Bool(false),
      Value::Int(std::numeric_limits<std::int64_t>::min()),
      Value::Int(-7),
      Value::Uint(std::numeric_limits<std::uint64_t>::max()),
      Value::Float(0.1),
      Value::Float(1.0),
      Value::Float(1e21),
      Value::Float(1e-7),
      Value::Float(-0.0),
      Value::Float(std::nan("")),
      Value::Float(std::numeric_limits<double>::infinity()),
      Value::String(""),
      Value::String("plain text/with slash"),
      Value::String("q\"uote\\back"),
      Value::String(std::string("ctl\x01\x1f\n\t\b\f\r", 10)),
      Value::String("del\x7f"),
      Value::String("caf\xc3\xa9 \xf0\x9f\x98\x80"),
      Value::String("bad \xff\xfe utf8 \xc3"),
      Value::FromList({}),
      Value::FromMap({}),
      Value::FromList({Value::Int(1), Value::String("a"), Value::FromList({}), Value::FromMap({})}),
      Value::TextMap({{"name", Value::String("n")}, {"port", Value::Int(1)}, {"k\"ey", Value::Null()}}),
      map({{Value::Int(1), Value::String("int key")},
           {Value::Bool(true), Value::Float(2.5)},
           {Value::Null(), Value::Null()},
           {Value::FromList({Value::Int(1)}), Value::String("list key")},
           {Value::String("\xff"), Value::Int(3)}}),
      map({{Value::String("a"), Value::Int(1)}, {Value::String("b"), Value::Int(2)}, {Value::String("a"), Value::Int(3)}}),
      map({{Value::Int(1), Value::Int(1)}, {Value::String("1"), Value::Int(2)}}),
      Value::FromList({map({{Value::String("x"), Value::Int(1)}, {Value::String("x"), Value::FromList({})}}),
                       Value::TextMap({{"deep", Value::FromList({Value::TextMap({{"z", Value::Bool(false)}})})}})}),
  };
  for (const Value& v : cases) EXPECT_EQ(written(v), tree(v)) << tree(v);
  // The repeated key: one member, in the first one's place.
  EXPECT_EQ(written(cases[std::size(cases) - 3]), R"({"a":3,"b":2})");

  // Maps of more keys than a record has, each value a map of its own: with
  // no key twice, a text key twice far apart, and a number key beside its
  // own text.
  const auto many = [&](int n, std::vector<std::pair<int, Value>> keysAt) {
    // Entry i gets the key "k" plus i and a small map of its own; afterwards the keys at the
    // listed positions are replaced. Giving the last entry the key "k0" thus makes a pair n - 1
    // entries apart.
    std::vector<std::pair<Value, Value>> entries;
    for (int i = 0; i < n; ++i)
      entries.push_back({Value::String("k" + std::to_string(i)),
                         map({{Value::String("in"), Value::Int(i)}, {Value::Int(i), Value::String("v")}})});
    for (auto& [at, key] : keysAt) entries[std::size_t(at)].first = key;
    return map(std::move(entries));
  };
  for (const int n : {16, 17, 40}) {
    // A number key is written as its text, so Int(7) and the string "7" name the same member and
    // must collapse into one. The keys 9 and 2.5 in the last map meet no other key and must all
    // remain.
    const Value bigs[] = {
        many(n, {}),
        many(n, {{n - 1, Value::String("k0")}}),
        many(n, {{3, Value::Int(7)}, {n - 2, Value::String("7")}}),
        many(n, {{1, Value::Int(9)}, {n - 1, Value::Float(2.5)}}),
    };
    for (const Value& v : bigs) EXPECT_EQ(written(v), tree(v)) << n << ": " << tree(v);
  }

  // The seed is fixed, so each run tests the same values and a failing index can be repeated.
  std::mt19937 rng(20261220);
  const char* const texts[] = {"", "a", "key", "k\"", "\\", "\n", "\xc3\xa9", "\xff", "x y", "1"};
  // Held in a std::function so that the lambda can call itself. The depth counts down, and at 0
  // the kinds 7 and up cannot be drawn, which ends the recursion.
  std::function<Value(int)> random = [&](int depth) -> Value {
    switch (rng() % (depth > 0 ? 9 : 7)) {
      case 0: return Value::Null();
      case 1: return Value::Bool(rng() % 2 == 0);
      case 2: return Value::Int(static_cast<std::int64_t>(rng()) - (1ll << 31));
      case 3: return Value::Uint(static_cast<std::uint64_t>(rng()) << 20);
      // The exponents from -40 to 39 reach both very small and very large reals, and with them the
      // plain and the exponent form of the output.
      case 4: return Value::Float(std::ldexp(static_cast<double>(rng()), static_cast<int>(rng() % 80) - 40));
      case 5:
      case 6: return Value::String(texts[rng() % std::size(texts)]);
      case 7: {
        List l;
        for (int i = static_cast<int>(rng() % 5); i > 0; --i) l.push_back(random(depth - 1));
        return Value::FromList(std::move(l));
      }
      default: {
        Map m;
        for (int i = static_cast<int>(rng() % 6); i > 0; --i) {
          // One key in four is a random scalar of any kind; depth 0 rules out lists and maps. With
          // only ten texts to choose from, repeated keys are frequent.
          Value key = rng() % 4 == 0 ? random(0) : Value::String(texts[rng() % std::size(texts)]);
          m.entries.push_back({std::move(key), random(depth - 1)});
        }
        return Value::FromMap(std::move(m));
      }
    }
  };
  for (int i = 0; i < 3000; ++i) {
    const Value v = random(4);
    ASSERT_EQ(written(v), tree(v)) << i;
  }
}


// A record's field keys are worked out once a thread and kept: decoding with
// the dash rewriter gives what an equal rewriter the decoder does not know
// gives (worked out each time), over found, rewritten, folded, missing and
// badly typed keys, many times over; a tag name or rewriter of its own
// reads the same record by its own keys.
TEST(Decoder, KeptFieldKeysDecodeAsKeysWorkedOutEachTime) {
  const KeyReplacer unknown = [](std::string_view key) {
    std::string out(key);
    std::replace(out.begin(), out.end(), '_', '-');
    return out;
  };
  const Decoder kept({.TagKey = "proxy", .WeakTyping = true, .KeyRewriter = DashKeyRewriter()});
  // This decoder gives the expected result: its rewriter does the same replacement, but as a
  // separate function.
  const Decoder each({.TagKey = "proxy", .WeakTyping = true, .KeyRewriter = unknown});
  const char* const maps[] = {
      "{name: a, server: s, port: 1, password: p, cipher: c}",
      "{name: a, server: s, port: 1, password: p, cipher: c, Client_Fingerprint: chrome, Interface_Name: eth0}",
      "{NAME: a, Server: s, PORT: 1, password: p, CIPHER: c, udp_over_tcp: true, ip-version: ipv4}",
      "{name: a, port: 1}",
      "{name: a, server: s, port: [1], password: p, cipher: c, udp: {x: 1}}",
      "{name: a, server: s, port: 1, password: p, cipher: c, plugin-opts: {mode: tls, host: h}, smux: {enabled: true}}",
      "{}",
  };
  // The first round works out the keys and the later ones use what was kept, so an entry that is
  // stored wrongly or changed by a decode shows up by the second round.
  for (int round = 0; round < 3; ++round) {
    for (const char* text : maps) {
      const Value v = Yaml(text);
      outbound::ShadowSocksOption a, b;
      const Error ea = kept.Decode(v, &a);
      const Error eb = each.Decode(v, &b);
      // The error texts are compared along with the records, so fields stored before a failure
      // must agree as well.
      EXPECT_EQ(ea ? ea.text() : "", eb ? eb.text() : "") << text;
      EXPECT_EQ(Encode(a, "proxy").dump(), Encode(b, "proxy").dump()) << text;
    }
  }
  // The missing names come out in alphabetical order, and the temporary record lives until the end
  // of the whole expression, after text() has been read.
  EXPECT_EQ(kept.Decode(Yaml(maps[3]), std::make_unique<outbound::ShadowSocksOption>().get()).text(),
            "'' has unset fields: cipher, password, server");

  const Decoder x({.TagKey = "x", .WeakTyping = true, .KeyRewriter = DashKeyRewriter()});
  const Decoder y({.TagKey = "y", .WeakTyping = true, .KeyRewriter = DashKeyRewriter()});
  const Decoder plain({.TagKey = "x", .WeakTyping = true});
  const Value v = Yaml("{first-key: 1, other: 2, second: 3}");
  // The three decoders take turns on the same record type, and the second round repeats this with
  // whatever was kept. If kept keys were told apart by record alone, one decoder would pick up the
  // fields of another.
  for (int round = 0; round < 2; ++round) {
    Tagged tx, ty, tp;
    EXPECT_FALSE(x.Decode(v, &tx));
    EXPECT_FALSE(y.Decode(v, &ty));
    // Without a rewriter, first-key does not match first_key, so the required field is missing.
    // This fails if the plain decoder is handed the keys kept for x, which has the same tag name.
    EXPECT_EQ(plain.Decode(v, &tp).text(), "'' has unset fields: first_key");
    // Under x the document's first-key fills First and second fills Second; under y other fills
    // First and first-key fills Second. The numbers arrive as text through weak typing.
    EXPECT_EQ(std::make_pair(tx.First, tx.Second), std::make_pair(std::string("1"), std::string("3")));
    EXPECT_EQ(std::make_pair(ty.First, ty.Second), std::make_pair(std::string("2"), std::string("1")));
  }
}

}  // namespace drovane::structure
