/*
 * Checks the models from the outside: the JSON reader against nlohmann's parser, then the records'
 * defaults, key order, reading rules, equality, hashes and derived texts. Most record tests parse
 * a short literal with J, read it with fromJson and compare the record, or the dump of its toJson,
 * with an expected value. Tables of damaged documents expect an AppError. The tests share no state
 * and can run in any order; the script test writes its files into a temporary directory.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QSet>
#include <nlohmann/json.hpp>
#include <random>
#include <functional>

#include "common/app_error.h"
#include "models/config.h"
#include "models/core.h"
#include "models/live.h"
#include "models/state.h"

namespace kalvento {
namespace {

// Uses nlohmann's parser and not parseJson, so the record tests do not depend on the reader under
// test. A mistyped literal throws nlohmann's exception, which EXPECT_THROW for an AppError does
// not accept.
Json J(const char* text) { return Json::parse(text); }

// Turns a failure into its text. Other exception types pass through and fail the test, and the
// closing text stands for a call that did not throw, so a comparison with a message fails
// readably.
QString MessageOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const AppError& e) {
    return e.message();
  }
  return QStringLiteral("<no failure>");
}

// ---- parsing ---------------------------------------------------------------------

TEST(ParseJson, AsNlohmannsOrderedParse) {
  // An object past the size where keys are found by hash, with repeats.
  std::string large = "{";
  // With i % 300, the keys k0 to k99 come twice. The line after the loop adds k3 a third time, so
  // its value goes from 3 to 303 to the object. A repeat replaces the value and keeps the first
  // position, hence 300 keys with k0 still in front.
  for (int i = 0; i < 400; ++i) large += "\"k" + std::to_string(i % 300) + "\":" + std::to_string(i) + ",";
  large += R"("k3":{"x":[1,{"k3":2}]}})";
  // Covers raw and escaped non-ASCII text, integers a double cannot hold exactly, the largest
  // unsigned 64-bit value, a repeated key whose value changes kind, empty containers, and single
  // values with space around them.
  const std::string docs[] = {
      R"({"b":1,"a":[true,false,null],"c":{"z":"ü\u00fc","y":-293000000000000001}})",
      R"({"u":18446744073709551615,"f":12.9,"e":1e300,"s":"a\"b"})",
      R"({"dup":1,"other":2,"dup":{"x":3}})",
      R"([[],{},[{"a":[]}],"x",0])",
      "  \"text\"  ",
      "7",
      large,
  };
  for (const std::string& text : docs) {
    const Json ours = parseJson(text);
    const Json theirs = Json::parse(text);
    EXPECT_EQ(ours, theirs) << text;
    EXPECT_EQ(ours.dump(), theirs.dump()) << text;  // the same key order
  }
  // The k3 inside the value is a key of a nested object and must not be taken for the outer one.
  EXPECT_EQ(parseJson(large)["k3"].dump(), R"({"x":[1,{"k3":2}]})");
  EXPECT_EQ(parseJson(large).size(), 300u);
  EXPECT_EQ(parseJson(large).begin().key(), "k0");
  // Json::exception is the common base: a syntax error is a parse_error, while 1e999 is well
  // formed but past the range of a double and gives out_of_range. The byte 0xff cannot occur in
  // UTF-8.
  for (const char* bad : {"", "{", R"({"a":1,})", "[1 2]", "{} x", "\"\xff\"", R"({"a":01})", "1e999"}) {
    EXPECT_THROW(parseJson(bad), Json::exception) << bad;
    EXPECT_THROW(Json::parse(bad), Json::exception) << bad;
  }
}

// Random documents, and each cut or changed at one byte: whatever the
// reader takes is nlohmann's value in nlohmann's key order, and what it
// refuses nlohmann refuses with the same error.
TEST(ParseJson, RandomDocumentsAndTheirMutationsReadAsNlohmannReadsThem) {
  // A fixed seed, so the same build draws the same documents on each run and a failure can be
  // repeated.
  std::mt19937 rng(20261219);
  // Gives 0 to n - 1; n must be above zero.
  const auto pick = [&](int n) { return int(rng() % unsigned(n)); };
  // Some entries are wrong on purpose: a lone surrogate escape, a cut UTF-8 sequence, a surrogate
  // encoded as UTF-8 and an unknown escape. Documents can thus be invalid before they are changed.
  const char* texts[] = {"", "a", "k", "name", "ü", "\\u00fc", "\\ud83d\\ude00", "\\ud83d", "\\\"", "\\\\", "\\/",
                         "\\b\\f\\n\\r\\t", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xc3", "\xed\xa0\x80", "\\x"};
  // Values on both sides of the 64-bit limits, where a number stops being an integer and becomes a
  // double, and 1e400, which no double can hold.
  const char* numbers[] = {"0", "-0", "7", "-12", "3.25", "1e5", "1E-7", "-2.5e+3", "18446744073709551615",
                           "18446744073709551616", "-9223372036854775808", "-9223372036854775809", "1e400",
                           "0.1", "123456789012345678901234567890"};
  std::function<std::string(int)> gen = [&](int depth) -> std::string {
    // Below depth 4 only the four plain kinds are drawn, which ends the recursion. Above that, 4
    // is an array and both 5 and 6 fall to the default, so objects come twice as often as arrays.
    const int kind = depth > 4 ? pick(4) : pick(7);
    switch (kind) {
      case 0: return std::string("\"") + texts[pick(std::size(texts))] + "\"";
      case 1: return numbers[pick(std::size(numbers))];
      case 2: return pick(2) ? "true" : "false";
      case 3: return "null";
      case 4: {
        std::string a = "[";
        for (int i = 0, n = pick(5); i < n; ++i) a += (i ? "," : "") + std::string(pick(3) ? "" : " ") + gen(depth + 1);
        return a + "]";
      }
      default: {
        // Few distinct keys, so that some repeat; now and then past the
        // size where keys are found through a table.
        std::string o = "{";
        // One object in ten gets 40 to 69 entries, the rest 0 to 5. A key is one of the first five
        // texts with a number from 0 to n, so 40 entries draw from 205 possible keys and repeats
        // are likely.
        const int n = pick(10) == 0 ? 40 + pick(30) : pick(6);
        for (int i = 0; i < n; ++i)
          o += (i ? "," : "") + std::string("\"") + texts[pick(5)] + std::to_string(pick(n + 1)) + "\"" +
               (pick(4) ? ":" : " :\n ") + gen(depth + 1);
        return o + "}";
      }
    }
  };
  // The kind of every value too: 7 read as signed or unsigned dumps alike.
  std::function<void(const Json&, std::string&)> kinds = [&](const Json& j, std::string& out) {
    // Writes the type number of the value, then those of its children in order. Keys need no entry
    // here, since the dump already shows them.
    out += std::to_string(int(j.type()));
    if (j.is_structured())
      for (const Json& e : j) kinds(e, out);
  };
  // Folds the result into one string, value with kinds or error with message, so a single
  // comparison covers acceptance, content, key order, number types and error text.
  const auto outcome = [&](const std::function<Json()>& parse) -> std::string {
    try {
      const Json j = parse();
      std::string k;
      kinds(j, k);
      return "value " + j.dump() + " " + k;
    } catch (const Json::exception& e) {
      return std::string("error ") + e.what();
    }
  };
  // Counts the accepted documents. Without the check after the loop, a generator that produced
  // mostly broken text would let the test pass by comparing little but errors.
  int taken = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string doc = gen(0);
    // Even rounds keep the document as generated; odd rounds cut it, insert one byte or erase one.
    if (round % 2) {
      // The range includes the position past the end, so an insertion may append and a cut may
      // leave the document whole. The erase below guards against that position.
      const std::size_t at = rng() % (doc.size() + 1);
      switch (pick(3)) {
        case 0: doc.resize(at); break;
        // The literal has fifteen characters, and its closing zero byte is the sixteenth choice,
        // so a zero byte is inserted now and then as well.
        case 1: doc.insert(at, 1, "{}[],:\"\\ x0-.e\x80"[pick(16)]); break;
        default: if (at < doc.size()) doc.erase(at, 1);
      }
    }
    const std::string ours = outcome([&] { return parseJson(doc); });
    const std::string theirs = outcome([&] { return Json::parse(doc); });
    // ASSERT stops at the first difference, and doc is printed as the case to look at.
    ASSERT_EQ(ours, theirs) << doc;
    taken += ours.starts_with("value");
  }
  EXPECT_GT(taken, 1000);
  // Deeper than the reader goes: nlohmann's parser still takes it.
  const std::string deep = std::string(2000, '[') + std::string(2000, ']');
  EXPECT_EQ(parseJson(deep), Json::parse(deep));
}

// A container of megabytes (a line's report or map) is read in pieces on
// several threads: the same value in the same order as one reading, with
// texts that hold the structure's own characters, a repeated key in a
// late piece, and one-byte faults in the later pieces.
TEST(ParseJson, AContainerOfMegabytesReadsInPiecesAsNlohmannReadsIt) {
  std::mt19937 rng(20261220);
  // The name holds commas, brackets, an escaped quote and an escaped backslash, so a search for
  // cut points that ignored texts would split in the wrong place. The run of 0 to 119 x's varies
  // the element length, so the boundaries do not fall at a regular distance.
  const auto element = [&](int i) {
    return "{\"name\":\"n" + std::to_string(i) + R"(,]}{[\"\\\u00fc",)" + R"("v":[1,{"a":")" +
           std::string(rng() % 120, 'x') + R"("},-2.5e3,null,true],"e":{},"z":[]})";
  };
  std::string array = "[";
  // 9u << 19 is 4718592 bytes, or 4.5 MiB.
  for (int i = 0; array.size() < (9u << 19); ++i) array += (i ? "," : "") + element(i);
  array += "]";
  EXPECT_EQ(parseJson(array).dump(), Json::parse(array).dump());
  const auto outcome = [](const std::function<Json()>& parse) -> std::string {
    try {
      return "value " + parse().dump();
    } catch (const Json::exception& e) {
      return std::string("error ") + e.what();
    }
  };
  // nlohmann's reading of megabytes is the slow side: three faults.
  for (int round = 0; round < 3; ++round) {
    std::string doc = array;
    // Starts at 3u << 19, or 1.5 MiB, so the fault lies in the last two thirds of the text and not
    // in the first piece of the work.
    const std::size_t at = (3u << 19) + rng() % (doc.size() - (3u << 19));
    // Round 1 overwrites a byte, rounds 0 and 2 erase one. A byte lost from a run of x's leaves a
    // valid document, which is why values and errors are both compared.
    if (round % 2) doc[at] = "{}[],:\"\\x\x80"[rng() % 10];
    else doc.erase(at, 1);
    ASSERT_EQ(outcome([&] { return parseJson(doc); }), outcome([&] { return Json::parse(doc); })) << at;
  }
  // nlohmann's ordered object looks up each key it adds: its unordered one
  // is the reference for the values, the order is checked on its own.
  std::string object = "{";
  int keys = 0;
  // keys ends as the number of distinct keys, k0 to k(keys - 1). The k5 added after the loop is a
  // repeat and must not raise the count.
  for (; object.size() < (9u << 19); ++keys) object += (keys ? ",\"k" : "\"k") + std::to_string(keys) + "\":" + element(keys);
  object += R"(,"k5":"last"})";
  const Json ours = parseJson(object);
  ASSERT_EQ(int(ours.size()), keys);
  int i = 0;
  // Also shows that the late k5 stays at its first position, between k4 and k6, although its value
  // comes from the end.
  for (auto it = ours.begin(); it != ours.end(); ++it, ++i) ASSERT_EQ(it.key(), "k" + std::to_string(i));
  EXPECT_EQ(ours["k5"], "last");
  EXPECT_EQ(nlohmann::json::parse(ours.dump()), nlohmann::json::parse(object));
  // A raw control byte is not allowed in JSON, inside a text or between values, so this fails
  // wherever the hundredth byte from the end happens to fall.
  object.insert(object.size() - 100, "\x01");
  EXPECT_THROW(parseJson(object), Json::exception);
}

TEST(JsonValueTake, MovesFromTheLastHolderAndCopiesAShared) {
  const std::string text(200, 'x');  // past any small-string buffer
  // The address of the text's buffer tells a move from a copy: a moved text keeps its buffer, a
  // copied one gets another.
  const auto where = [](const Json& j) { return j["k"].get_ref<const std::string&>().data(); };
  JsonValue sole(Json{{"k", text}});
  const char* held = where(sole.get());
  const Json moved = std::move(sole).take();
  EXPECT_EQ(where(moved), held);
  EXPECT_EQ(moved["k"], text);
  EXPECT_TRUE(sole.isNull());  // NOLINT(bugprone-use-after-move): take() empties it

  // Two holders share the value now, so take on the first must hand out a copy. The checks below
  // show that second keeps both its buffer and its text.
  JsonValue first(Json{{"k", text}});
  const JsonValue second = first;
  const Json copied = std::move(first).take();
  EXPECT_NE(where(copied), where(second.get()));
  EXPECT_EQ(copied, second.get());
  EXPECT_EQ(second.get()["k"], text);
  // A default JsonValue can be taken from as well, and gives null.
  EXPECT_TRUE(JsonValue().take().is_null());
}

// ---- kernel settings -----------------------------------------------------------

TEST(PatchVantorConfig, EmptyObjectIsTheDefaultAndWritesEveryKey) {
  const PatchVantorConfig c = PatchVantorConfig::fromJson(J("{}"));
  EXPECT_EQ(c, PatchVantorConfig());
  const Json j = c.toJson();
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  // Fixes the full set of keys and their order. A field added to the table of PatchVantorConfig,
  // or moved in it, needs the same change here.
  EXPECT_EQ(keys, (std::vector<std::string>{"mixed-port", "socks-port", "port", "redir-port", "tproxy-port", "mode",
                                            "allow-lan", "log-level", "ipv6", "find-process-mode",
                                            "keep-alive-interval", "unified-delay", "tcp-concurrent", "tun", "dns",
                                            "geox-url", "geodata-loader", "global-ua", "external-controller", "hosts",
                                            "geo-auto-update", "geo-update-interval"}));
  // An absent optional is written as null, an empty map as an empty object and the closed
  // controller as an empty text; none of these keys is left out.
  EXPECT_TRUE(j["global-ua"].is_null());
  EXPECT_EQ(j["hosts"], Json::object());
  EXPECT_EQ(j["external-controller"], "");
  EXPECT_EQ(j["geox-url"].dump().find("geo-"), std::string::npos);  // "geoip", "geosite": the core's keys
  EXPECT_EQ(j["tun"].dump(),
            R"({"enable":false,"device":"Pellora","auto-route":false,"stack":"mixed","dns-hijack":["any:53"],"route-address":[]})");
  EXPECT_EQ(j["dns"].size(), 16u);
  // Reads the written form back, so the null, the empty object and the empty text above must lead
  // to the defaults again.
  EXPECT_EQ(PatchVantorConfig::fromJson(j), c);
}

TEST(PatchVantorConfig, KeysReadAsTheirRulesSay) {
  // Numbers are truncated into integers, not rounded: 12.9 gives 12. A whole number written as a
  // double, 7891.0, is accepted too.
  EXPECT_EQ(PatchVantorConfig::fromJson(J(R"({"geo-update-interval":12.9})")).geoUpdateInterval, 12);
  EXPECT_EQ(PatchVantorConfig::fromJson(J(R"({"mixed-port":7891.0})")).mixedPort, 7891);
  // Reading is not one to one: "strict" is taken as always.
  EXPECT_EQ(PatchVantorConfig::fromJson(J(R"({"find-process-mode":"strict"})")).findProcessMode,
            FindProcessMode::always);
  EXPECT_EQ(PatchVantorConfig::fromJson(J(R"({"find-process-mode":"off"})")).findProcessMode, FindProcessMode::off);
  EXPECT_EQ(PatchVantorConfig::fromJson(J(R"({"external-controller":"127.0.0.1:9090"})")).externalController,
            ExternalControllerStatus::open);
  EXPECT_EQ(PatchVantorConfig::fromJson(J(R"({"external-controller":""})")).externalController,
            ExternalControllerStatus::close);
  EXPECT_EQ(PatchVantorConfig::fromJson(J(R"({"hosts":{"a.lan":"10.0.0.1"}})")).hosts.value("a.lan"), "10.0.0.1");

  const Tun on = PatchVantorConfig::fromJson(J(R"({"tun":{"enable":true}})")).tun;
  // The keys missing from "tun" keep their defaults; only enable differs from Tun().
  EXPECT_EQ(on, Tun().copyWith([](Tun& t) { t.enable = true; }));
  // Damage inside "tun" and "dns" gives that whole part's defaults.
  EXPECT_EQ(PatchVantorConfig::fromJson(J(R"({"tun":{"enable":"yes"}})")).tun, Tun());
  // The valid enable is lost along with the bad stack: the result has enable false, the default,
  // and not a mix of both.
  EXPECT_EQ(PatchVantorConfig::fromJson(J(R"({"tun":{"enable":true,"stack":"lwip"}})")).tun, Tun());
  EXPECT_EQ(PatchVantorConfig::fromJson(J(R"({"dns":{"listen":53}})")).dns, Dns());
  EXPECT_EQ(PatchVantorConfig::fromJson(J(R"({"dns":{"enhanced-mode":"fake"}})")).dns, Dns());
  EXPECT_EQ(PatchVantorConfig::fromJson(J(R"({"dns":{"nameserver-policy":{"a":["x"]}}})")).dns, Dns());
  EXPECT_EQ(PatchVantorConfig::fromJson(J(R"({"dns":{"enhanced-mode":"redir-host"}})")).dns.enhancedMode,
            DnsMode::redirHost);

  // The fallback covers damage inside the "tun" and "dns" objects. When the part is not an object
  // at all, as in "x" or [], the whole read fails, and so does a wrong kind or unknown text in the
  // other keys listed.
  for (const char* bad : {R"({"tun":"x"})", R"({"dns":[]})", R"({"mode":"rules"})", R"({"mixed-port":"7890"})",
                          R"({"allow-lan":1})", R"({"external-controller":"0.0.0.0:9090"})",
                          R"({"hosts":{"a":["1.1.1.1"]}})", R"({"global-ua":5})", R"({"geox-url":{"geoip":1}})"}) {
    EXPECT_THROW(PatchVantorConfig::fromJson(J(bad)), AppError) << bad;
  }
}

TEST(PatchVantorConfig, GeodataMapReadsBothSpellingsAndWritesTheCoresKeys) {
  // "geo-ip" and "geoip" read as the same resource, and the dump shows that the form without the
  // dash is the one written.
  for (const char* doc : {R"({"geox-url":{"geo-ip":"x"}})", R"({"geox-url":{"geoip":"x"}})"}) {
    const PatchVantorConfig c = PatchVantorConfig::fromJson(J(doc));
    EXPECT_EQ(c.geoXUrl, (GeoXUrl{{GeoResource::GEOIP, QStringLiteral("x")}})) << doc;
    EXPECT_EQ(c.toJson()["geox-url"].dump(), R"({"geoip":"x"})");
  }
  EXPECT_EQ(PatchVantorConfig::fromJson(J(R"({"geox-url":{"geo-site":"s","mmdb":"m"}})")).toJson()["geox-url"].dump(),
            R"({"geosite":"s","mmdb":"m"})");
  // A null map counts as missing and gives the default addresses, whereas a given map replaces
  // them whole, as the cases above show with their single entry.
  EXPECT_EQ(PatchVantorConfig::fromJson(J(R"({"geox-url":null})")).geoXUrl, defaultGeoXUrl());
  // The enumeration's own name GEOIP is not an accepted key, and the failure says so in its own
  // words.
  EXPECT_TRUE(MessageOf([] { PatchVantorConfig::fromJson(J(R"({"geox-url":{"GEOIP":"x"}})")); })
                  .startsWith("Invalid geo resource"));
  EXPECT_EQ(updatingKey(GeoResource::GEOSITE), "geo_resource_GEOSITE");
}

TEST(PatchVantorConfig, DnsListensOnLoopbackByDefaultAndKeepsStoredValues) {
  EXPECT_EQ(Dns().listen, "127.0.0.1:1053");
  // The loopback address is just a default: a wider address that was stored is read back
  // unchanged.
  EXPECT_EQ(Dns::fromJson(J(R"({"listen":"0.0.0.0:1053"})")).listen, "0.0.0.0:1053");
  EXPECT_EQ(Dns().nameserverPolicy.size(), 3u);
  EXPECT_EQ(Dns().fallback.size(), 2);
  EXPECT_EQ(Dns().proxyServerNameserver.value(0), Dns().nameserver.value(0));
}

TEST(PatchVantorConfig, EqualityCopiesAndTheRealTun) {
  const Dns base;
  Dns reordered = base;
  // Relies on the default list having at least two different entries; a single one would be equal
  // to its reverse and the next check would fail.
  std::reverse(reordered.nameserver.begin(), reordered.nameserver.end());
  EXPECT_NE(base, reordered);  // lists in order
  Dns policy = base;
  std::reverse(policy.nameserverPolicy.begin(), policy.nameserverPolicy.end());
  EXPECT_EQ(base, policy);  // maps by content
  // Equal records must hash alike, so the hash of a map may not depend on its order.
  EXPECT_EQ(qHash(base, 0), qHash(policy, 0));
  // The reversed map's first entry is the default's last. Equality ignores the order, yet writing
  // keeps it.
  EXPECT_EQ(policy.toJson()["nameserver-policy"].begin().key(), "geosite:cn");  // written in its own order

  const PatchVantorConfig p;
  // This form of copyWith takes a member and a function that changes the copy's member. p stays as
  // it was, and undoing the change on q gives an equal record again.
  const PatchVantorConfig q = p.copyWith(&PatchVantorConfig::tun, [](Tun& t) { t.enable = true; });
  EXPECT_TRUE(q.tun.enable);
  EXPECT_FALSE(p.tun.enable);
  EXPECT_EQ(q.copyWith([](PatchVantorConfig& c) { c.tun.enable = false; }), p);
  const Dns d = base.copyWith(&Dns::fallbackFilter, [](FallbackFilter& f) { f.geoip = false; });
  EXPECT_FALSE(d.fallbackFilter.geoip);

  Tun tun;
  // Filled because the default list is empty already: without entries the loop could not show that
  // getRealTun clears it.
  tun.routeAddress = {QStringLiteral("10.0.0.0/8"), QStringLiteral("fd00::/8")};
  for (RouteMode mode : enumValues<RouteMode>()) {
    const Tun real = tun.getRealTun(mode);
    EXPECT_TRUE(real.autoRoute);
    EXPECT_TRUE(real.routeAddress.isEmpty());
    EXPECT_EQ(real.dnsHijack, tun.dnsHijack);
  }
  // The text form shows an enumeration with its type, as TunStack.mixed, while the JSON form
  // writes just "mixed".
  EXPECT_TRUE(Tun().toString().startsWith("Tun(enable: false, device: Pellora, autoRoute: false, stack: TunStack.mixed"));
}

// ---- settings ------------------------------------------------------------------

TEST(Config, EmptyAndAbsentDocumentsAreTheDefaults) {
  const Config c = Config::fromJson(J("{}"));
  EXPECT_EQ(c, Config());
  // No stored document at all gives the same settings as an empty one.
  EXPECT_EQ(Config::realFromJson(std::optional<Json>()), c);
  EXPECT_EQ(c.themeProps.primaryColor, kDefaultPrimaryColor);
  EXPECT_TRUE(c.hotKeyActions.isEmpty());
  const Json j = c.toJson();
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  // Fixes the top-level keys and their order, as the kernel settings test does for its own.
  EXPECT_EQ(keys, (std::vector<std::string>{"currentProfileId", "overrideDns", "hotKeyActions", "appSettingProps",
                                            "davProps", "networkProps", "vpnProps", "themeProps", "proxiesStyleProps",
                                            "windowProps", "patchVantorConfig", "excludeSSIDs"}));
  EXPECT_TRUE(j["davProps"].is_null());
  // The colour is above 2147483647, the largest signed 32-bit integer, so the expected value is
  // unsigned.
  EXPECT_EQ(j["themeProps"]["primaryColor"], 4292395203u);
  // Doubles keep their fraction in the text, 0.0 and not 0, and an unset position is written as
  // null.
  EXPECT_EQ(j["windowProps"].dump(), R"({"width":0.0,"height":0.0,"top":null,"left":null})");
  EXPECT_EQ(j["themeProps"]["textScale"].dump(), R"({"enable":false,"scale":1.0})");
}

TEST(Config, MembersReadByTheirOwnRules) {
  // A double cannot hold this id: near it doubles are 64 apart, so a detour through one would give
  // 293000000000000000.
  EXPECT_EQ(Config::fromJson(J(R"({"currentProfileId":293000000000000001})")).currentProfileId,
            293000000000000001LL);
  const Json written = Config::fromJson(J(R"({"currentProfileId":293000000000000001})")).toJson();
  // Goes through the text as well, so that neither dump nor parse may round the id.
  EXPECT_EQ(Json::parse(written.dump())["currentProfileId"].get<qint64>(), 293000000000000001LL);

  // A present but empty "themeProps" is not the same as a missing one: primaryColor is absent
  // here, whereas Config() has kDefaultPrimaryColor.
  const ThemeProps empty = Config::fromJson(J(R"({"themeProps":{}})")).themeProps;
  EXPECT_EQ(empty.primaryColor, std::nullopt);
  EXPECT_EQ(empty.primaryColors.size(), 7);
  EXPECT_EQ(empty.themeMode, ThemeMode::light);
  EXPECT_EQ(empty.schemeVariant, SchemeVariant::content);
  EXPECT_EQ(Config::fromJson(J(R"({"themeProps":{"themeMode":"dark"}})")).themeProps.primaryColor, std::nullopt);
  // One unknown text gives up the whole theme for ThemeProps::fallback(), unlike the line above,
  // where the missing keys take the reader's defaults.
  EXPECT_EQ(Config::fromJson(J(R"({"themeProps":{"themeMode":"dim"}})")).themeProps, ThemeProps::fallback());
  // An integer is accepted where a double is wanted.
  EXPECT_EQ(Config::fromJson(J(R"({"themeProps":{"textScale":{"scale":2}}})")).themeProps.textScale.scale, 2.0);

  // The bad locale costs the whole part, including the valid autoRun, but overrideDns beside it is
  // still read.
  const Config locale = Config::fromJson(J(R"({"appSettingProps":{"locale":5,"autoRun":true},"overrideDns":true})"));
  EXPECT_EQ(locale.appSettingProps, AppSettingProps());
  EXPECT_TRUE(locale.overrideDns);
  EXPECT_EQ(Config::fromJson(J(R"({"appSettingProps":{"autoRun":"yes"}})")).appSettingProps, AppSettingProps());

  using D = DashboardWidget;
  // Wraps a JSON list into a full settings document and returns the widgets that come out of it.
  const auto widgets = [](const char* list) {
    return Config::fromJson(J((std::string(R"({"appSettingProps":{"dashboardWidgets":)") + list + "}}").c_str()))
        .appSettingProps.dashboardWidgets;
  };
  // One unknown name or one non-text entry discards the whole list for the default, valid entries
  // included.
  EXPECT_EQ(widgets(R"(["networkSpeed","clock"])"), defaultDashboardWidgets());
  EXPECT_EQ(widgets(R"(["tunButton",3])"), defaultDashboardWidgets());
  // An empty list is a valid choice and does not turn into the default.
  EXPECT_EQ(widgets("[]"), QList<D>());
  // Repeats stay, since the member is a list and not a set.
  EXPECT_EQ(widgets(R"(["memoryInfo","memoryInfo"])"), (QList<D>{D::memoryInfo, D::memoryInfo}));
  EXPECT_EQ(widgets(R"(["tunButton","memoryInfo"])"), (QList<D>{D::tunButton, D::memoryInfo}));
  EXPECT_EQ(defaultDashboardWidgets().size(), 7);

  // A height of 0 rejects the pair as a whole: the width of 800 is dropped too, and the default
  // 680 by 580 is used.
  EXPECT_EQ((WindowProps{800, 0, {}, {}}.size()), (std::pair<double, double>(680, 580)));
  EXPECT_EQ((WindowProps{800, 600, {}, {}}.size()), (std::pair<double, double>(800, 600)));

  // The bypass list covers 172.16/12 without the public 172.2.x.x and 172.200+.
  const QStringList bypass = NetworkProps().bypassDomain;
  EXPECT_FALSE(bypass.contains("172.2*"));
  // A /12 leaves four free bits in the second number of the address, which gives 16 to 31, with
  // one pattern for each.
  for (int i = 16; i <= 31; ++i) EXPECT_TRUE(bypass.contains(QStringLiteral("172.%1.*").arg(i))) << i;
  EXPECT_EQ(Config::fromJson(J(R"({"networkProps":{"bypassDomain":["172.2*"]}})")).networkProps.bypassDomain,
            QStringList{"172.2*"});  // a stored list stays
}

TEST(Config, DamagedMembersFailTheWholeDocument) {
  // These parts have no fallback. "appSettingProps" and "themeProps" appear as well, because their
  // fallback covers damage inside the object and not a value that is no object. The list also
  // covers missing required keys: an action without "action" and a "davProps" without "uri".
  for (const char* bad : {R"({"networkProps":{"routeMode":"direct"}})", R"({"currentProfileId":"abc"})",
                          R"({"overrideDns":"yes"})", R"({"appSettingProps":[]})", R"({"themeProps":"dark"})",
                          R"({"davProps":{"uri":5,"user":"u"}})", R"({"davProps":{"user":"u"}})",
                          R"({"hotKeyActions":[{"action":"jump"}]})", R"({"hotKeyActions":[{"key":1}]})",
                          R"({"hotKeyActions":[{"action":"tun","modifiers":["hyper"]}]})",
                          R"({"excludeSSIDs":[1]})", R"({"vpnProps":{"accessControlProps":{"sort":"size"}}})",
                          R"({"proxiesStyleProps":{"cardType":"max"}})", R"({"windowProps":{"top":"0"}})",
                          R"({"patchVantorConfig":{"tun":1}})"}) {
    EXPECT_THROW(Config::fromJson(J(bad)), AppError) << bad;
  }
}

TEST(Config, FixturesReadWriteAndReadBackEqual) {
  // Sets nearly every part to something other than its default, so a key lost on the way would
  // show up as an unequal record. The fractional key 12.7 and the repeated "control" are there for
  // the checks after the loop.
  const char* full = R"({
    "currentProfileId": 293000000000000001, "overrideDns": true,
    "hotKeyActions": [{"action": "mode", "key": 12.7, "modifiers": ["control", "shift", "control"]},
                      {"action": "tun"}],
    "appSettingProps": {"locale": "zh_Hans_CN", "dashboardWidgets": ["memoryInfo"], "autoRun": true,
                        "testUrl": "https://t.example/204", "restoreStrategy": "override", "customUserAgent": "ua"},
    "davProps": {"uri": "https://dav.example", "user": "me", "fileName": "b.zip"},
    "networkProps": {"systemProxy": false, "bypassDomain": ["*.lan"], "routeMode": "bypassPrivate"},
    "vpnProps": {"ipv6": true, "accessControlProps": {"enable": true, "mode": "acceptSelected", "acceptList": ["a"],
                 "sort": "time"}},
    "themeProps": {"primaryColor": 4284960932, "primaryColors": [4284960932], "themeMode": "system",
                   "schemeVariant": "fruitSalad", "pureBlack": true, "textScale": {"enable": true, "scale": 1.2}},
    "proxiesStyleProps": {"type": "list", "sortType": "delay", "layout": "tight", "iconStyle": "icon",
                          "cardType": "min"},
    "windowProps": {"width": 900.5, "height": 700, "top": 10, "left": -5.5},
    "patchVantorConfig": {"mixed-port": 7891, "mode": "global", "log-level": "debug", "tun": {"enable": true},
                          "dns": {"enhanced-mode": "normal", "nameserver-policy": {}},
                          "geox-url": {"geo-ip": "https://g.example/geoip.dat"}, "global-ua": "kalvento",
                          "external-controller": "127.0.0.1:9090", "hosts": {"a.lan": "10.0.0.2"},
                          "geo-auto-update": true, "geo-update-interval": 6},
    "excludeSSIDs": ["home"]
  })";
  // Each of the damaged documents carries one bad value and one valid neighbour, so that the
  // checks below can show the neighbour surviving.
  const char* damagedTheme = R"({"themeProps": {"primaryColor": "red"}, "currentProfileId": 3})";
  const char* damagedApp = R"({"appSettingProps": {"openLogs": 1}, "currentProfileId": 3})";
  const char* damagedTun = R"({"patchVantorConfig": {"tun": {"stack": "lwip"}, "mixed-port": 1}})";
  const char* damagedDns = R"({"patchVantorConfig": {"dns": {"fallback-filter": {"geoip": "no"}}, "port": 2}})";
  // The password is read from such a document but not written again, which the loop checks by
  // searching the dump for the word.
  const char* oldWithPassword = R"({"davProps": {"uri": "https://dav.example", "user": "me", "password": "s3cret"}})";
  for (const char* doc : {"{}", full, damagedTheme, damagedApp, damagedTun, damagedDns, oldWithPassword}) {
    const Config first = Config::fromJson(J(doc));
    const Json written = first.toJson();
    EXPECT_EQ(written.dump().find("password"), std::string::npos) << doc;
    // Goes through the text and not just the tree, so number formats and escapes take part in the
    // round trip.
    const Config back = Config::fromJson(Json::parse(written.dump()));
    if (first.davProps) {
      // The password comes back from the credential store, not the document.
      EXPECT_EQ(back.copyWith([&](Config& c) { c.davProps->password = first.davProps->password; }), first) << doc;
    } else {
      EXPECT_EQ(back, first) << doc;
    }
  }
  const Config c = Config::fromJson(J(full));
  EXPECT_EQ(c.hotKeyActions.value(0).key, 12);
  // The three modifiers hold "control" twice, so the set has two, and the next line shows them in
  // the order of their first appearance.
  EXPECT_EQ(c.hotKeyActions.value(0).modifiers.size(), 2);
  EXPECT_EQ(c.hotKeyActions.value(0).toJson()["modifiers"].dump(), R"(["control","shift"])");
  EXPECT_EQ(c.hotKeyActions.value(1).toJson().dump(), R"({"action":"tun","key":null,"modifiers":[]})");
  EXPECT_EQ(c.davProps->fileName, "b.zip");
  EXPECT_EQ(c.patchVantorConfig.dns.nameserverPolicy.size(), 0u);  // an empty object stays empty
  // A given map replaces the default one and is not merged into it: one address in, one address
  // out.
  EXPECT_EQ(c.patchVantorConfig.geoXUrl.size(), 1u);
  EXPECT_EQ(Config::fromJson(J(damagedTheme)).themeProps, ThemeProps::fallback());
  EXPECT_EQ(Config::fromJson(J(damagedTheme)).currentProfileId, 3);
  EXPECT_EQ(Config::fromJson(J(damagedTun)).patchVantorConfig.tun, Tun());
  EXPECT_EQ(Config::fromJson(J(damagedTun)).patchVantorConfig.mixedPort, 1);
  EXPECT_EQ(Config::fromJson(J(damagedDns)).patchVantorConfig.dns, Dns());
  EXPECT_EQ(Config::fromJson(J(oldWithPassword)).davProps->password, "s3cret");
  // The older document names no file, so the default name fills in.
  EXPECT_EQ(Config::fromJson(J(oldWithPassword)).davProps->fileName, "backup.zip");

  // The password takes part in equality.
  const Config a = Config::fromJson(J(oldWithPassword));
  EXPECT_NE(a, a.copyWith([](Config& x) { x.davProps->password = QStringLiteral("other"); }));
}

// ---- profiles ------------------------------------------------------------------

TEST(Profile, JsonForm) {
  // The duration is counted in microseconds: 86400000000 is 86400 seconds, or 24 hours.
  const Profile p = Profile::fromJson(J(R"({"id":293000000000000001,"autoUpdateDuration":86400000000})"));
  EXPECT_EQ(p.id, 293000000000000001LL);
  EXPECT_EQ(p.autoUpdateDuration, std::chrono::hours(24));
  EXPECT_TRUE(p.autoUpdate);
  EXPECT_TRUE(p.label.isEmpty());
  EXPECT_EQ(p.overwriteType, OverwriteType::standard);
  EXPECT_EQ(Profile::fromJson(Json::parse(p.toJson().dump())), p);
  EXPECT_EQ(p.toJson()["id"].dump(), "293000000000000001");

  // Both id and autoUpdateDuration are required, so the first two documents each lack one; the
  // others have both and fail on a wrong text or kind.
  for (const char* bad : {R"({"autoUpdateDuration":1})", R"({"id":1})", R"({"id":1,"autoUpdateDuration":1,"overwriteType":"x"})",
                          R"({"id":1,"autoUpdateDuration":1,"unfoldSet":[1]})",
                          R"({"id":1,"autoUpdateDuration":1,"selectedMap":{"g":1}})"}) {
    EXPECT_THROW(Profile::fromJson(J(bad)), AppError) << bad;
  }
  // unfoldSet is a set, so the second "a" disappears, and the order of first appearance is kept
  // when it is written.
  const Profile u = Profile::fromJson(J(R"({"id":1,"autoUpdateDuration":1,"unfoldSet":["a","b","a"]})"));
  EXPECT_EQ(u.unfoldSet.size(), 2);
  EXPECT_EQ(u.toJson()["unfoldSet"].dump(), R"(["a","b"])");

  const Profile dated = p.copyWith([](Profile& x) {
    // A local time, written with milliseconds and without an offset, as the expected text shows.
    x.lastUpdateDate = QDateTime(QDate(2024, 5, 6), QTime(7, 8, 9, 123));
    x.selectedMap = {{QStringLiteral("g"), QStringLiteral("p")}};
    x.subscriptionInfo = SubscriptionInfo{1, 2, 3, 4};
  });
  EXPECT_EQ(dated.toJson()["lastUpdateDate"], "2024-05-06T07:08:09.123");
  EXPECT_EQ(Profile::fromJson(dated.toJson()), dated);

  EXPECT_EQ(SubscriptionInfo::fromJson(J("{}")), SubscriptionInfo::fromJson(J(R"({"upload":0,"download":0,"total":0,"expire":0})")));
  // Truncated from 1.9, while the null total is treated as missing and does not fail the read.
  EXPECT_EQ(SubscriptionInfo::fromJson(J(R"({"upload":1.9,"total":null})")).upload, 1);
}

TEST(Profile, SubscriptionHeader) {
  // The four numbers are upload, download, total and expire. Names are matched by case, so Upload
  // is ignored, and a value that is no number gives 0. The later of two uploads wins, pieces
  // without a name or a value are skipped, and of "total=7=8" the part between the two signs is
  // used.
  const std::pair<const char*, SubscriptionInfo> cases[] = {
      {"upload=10;download=20", {10, 20, 0, 0}},
      {"upload=1; download=2; total=3; expire=4;", {1, 2, 3, 4}},
      {"Upload=1", {0, 0, 0, 0}},
      {"total=abc", {0, 0, 0, 0}},
      {"upload=455; download=2; total=10000; expire=1700000000", {455, 2, 10000, 1700000000}},
      {"upload=1;upload=5;junk;=3", {5, 0, 0, 0}},
      {"total=7=8", {0, 0, 7, 0}},
  };
  for (const auto& [header, info] : cases) {
    EXPECT_EQ(SubscriptionInfo::formHString(QString::fromLatin1(header)), info) << header;
  }
  // A missing header gives the same zeros as an empty record.
  EXPECT_EQ(SubscriptionInfo::formHString(std::nullopt), SubscriptionInfo());
}

TEST(Profile, LabelsAndKeys) {
  const auto profile = [](qint64 id, const char* label) {
    Profile p;
    p.id = id;
    p.label = QString::fromUtf8(label);
    return p;
  };
  // Arranged so that suffixes collide: A and A(1) are both taken, a label equals the id of another
  // profile, and Box runs from 99 into 100, where the number gains a digit.
  const QList<Profile> list = {profile(1, "Home"), profile(2, "A"), profile(3, "A(1)"), profile(4, "77"),
                               profile(5, "Box(99)"), profile(6, "Box(100)")};
  // A taken label gets the next free number: A goes past A(1) to A(2), and Box(99) counts on past
  // Box(100) to Box(101) instead of growing a second suffix. A blank label counts as the id, so 77
  // collides and becomes 77(1), while 11 is free and the label stays blank. Profile 1 does not
  // collide with itself.
  const std::pair<Profile, const char*> cases[] = {
      {profile(10, "Home"), "Home(1)"}, {profile(10, "A"), "A(2)"},         {profile(77, "  "), "77(1)"},
      {profile(11, "  "), "  "},        {profile(10, "Box(99)"), "Box(101)"}, {profile(1, "Home"), "Home"},
      {profile(10, "Work"), "Work"},
  };
  for (const auto& [p, label] : cases) EXPECT_EQ(optimizeLabel(list, p).label, label) << p.label.toStdString();
  // The label is trimmed, and if nothing remains the id stands in for it.
  EXPECT_EQ(profile(5, " x ").realLabel(), "x");
  EXPECT_EQ(profile(293000000000000001, " ").realLabel(), "293000000000000001");
  EXPECT_EQ(profile(9, "").updatingKey(), "profile_9");
  EXPECT_EQ(getProfile(list, 3)->label, "A(1)");
  EXPECT_EQ(getProfile(list, std::nullopt), std::nullopt);

  // The key joins the parts that are set with underscores: profile, rule, scene. Missing ones
  // leave no empty place behind.
  EXPECT_EQ((ProfileRuleLink{3, 42, RuleScene::disabled, {}}).key(), "3_42_disabled");
  EXPECT_EQ((ProfileRuleLink{{}, 34, RuleScene::custom, {}}).key(), "34_custom");
  EXPECT_EQ((ProfileRuleLink{{}, 42, {}, {}}).key(), "42");

  const Profile fresh = Profile::normal(QStringLiteral("L"));
  // The id is generated, so the test can only require that it is positive.
  EXPECT_GT(fresh.id, 0);
  EXPECT_EQ(fresh.autoUpdateDuration, std::chrono::hours(24));
  EXPECT_TRUE(fresh.url.isEmpty());
}

// ---- groups, proxies and parsed profiles --------------------------------------

TEST(ProxyGroupAndVantorConfig, Readers) {
  // interval is truncated to 300, and the unknown key "x" is ignored and does not fail the read.
  const Json group = J(R"({"name":"G","type":"url-test","proxies":["a"],"interval":300.5,"disable-udp":true,"x":1})");
  const ProxyGroup g = ProxyGroup::fromJson(group);
  EXPECT_EQ(g.type, GroupType::URLTest);
  EXPECT_EQ(g.interval, 300);
  EXPECT_EQ(g.disableUDP, true);
  EXPECT_EQ(g.use, std::nullopt);
  // The document has no id, so each read generates one. Written JSON carries the id, which is why
  // the round trip below gives an equal group.
  EXPECT_NE(ProxyGroup::fromJson(group), g);  // a new id each time
  // Unset optionals are written as null, so the number of keys does not depend on the content.
  EXPECT_EQ(g.toJson().size(), 22u);
  EXPECT_TRUE(g.toJson()["use"].is_null());
  EXPECT_EQ(ProxyGroup::fromJson(g.toJson()), g);
  // "Selector" is refused here although parseGroupType and the live Group accept it: a profile's
  // group takes the configuration spelling "select".
  for (const char* bad : {R"({"type":"select"})", R"({"name":"G","type":"Selector"})", R"({"name":"G"})",
                          R"({"name":"G","type":"select","proxies":[1]})"}) {
    EXPECT_THROW(ProxyGroup::fromJson(J(bad)), AppError) << bad;
  }

  const VantorConfig empty = VantorConfig::fromJson(J("{}"));
  EXPECT_EQ(empty, VantorConfig());
  // The providers are objects here, but the record keeps just their names. The misspelt "rule"
  // stands beside "rules" to show that it adds nothing.
  const char* doc = R"({"proxy-providers":{"p1":{},"p2":{}},"rule-providers":{"r":{}},"sub-rules":{"s":[]},
    "proxies":[{"name":"a","type":"ss"}],"proxy-groups":[{"name":"G","type":"select","id":5}],
    "rules":["DOMAIN,a.lan,G","MATCH,DIRECT"],"rule":["x"]})";
  const VantorConfig v = VantorConfig::fromJson(J(doc));
  EXPECT_EQ(v.proxyProviders, (QStringList{"p1", "p2"}));
  EXPECT_EQ(v.rules.size(), 2);
  const VantorConfig again = VantorConfig::fromJson(J(doc));
  EXPECT_NE(again, v);  // fresh rule ids
  // Copies the rule ids over before comparing, which proves that the ids are the sole difference
  // between the two reads.
  EXPECT_EQ(again.copyWith([&](VantorConfig& c) {
    for (int i = 0; i < c.rules.size(); ++i) c.rules[i].id = v.rules[i].id;
  }),
            v);
  EXPECT_EQ(VantorConfig::fromJson(J(R"({"rule":["DOMAIN,a,b"]})")).rules.size(), 0);
  EXPECT_EQ(v.toJson()["rules"][0]["ruleAction"], "DOMAIN");
  // A proxy needs a type and MATCH needs a target. Providers must be an object, the type map holds
  // texts and a rule is a text.
  for (const char* bad : {R"({"proxies":[{"name":"a"}]})", R"({"rules":["MATCH"]})", R"({"proxy-providers":[]})",
                          R"({"proxyTypeMap":{"a":1}})", R"({"rules":[1]})"}) {
    EXPECT_THROW(VantorConfig::fromJson(J(bad)), AppError) << bad;
  }
}

TEST(GroupType, ParseAndLists) {
  // Neither case nor the dash matters to the parser, so the core's names and the configuration's
  // spellings lead to the same type.
  for (const char* t : {"URLTest", "urltest", "URL-TEST", "url-test"}) EXPECT_EQ(parseGroupType(t), GroupType::URLTest);
  for (const char* t : {"Selector", "SELECT", "select"}) EXPECT_EQ(parseGroupType(t), GroupType::Selector);
  for (const char* t : {"LoadBalance", "load-balance"}) EXPECT_EQ(parseGroupType(t), GroupType::LoadBalance);
  // Direct is the type of a proxy, not of a group.
  EXPECT_THROW(parseGroupType("Direct"), AppError);
  EXPECT_EQ(groupTypeValueList(), (QStringList{"Selector", "URLTest", "Fallback", "LoadBalance", "Relay"}));
  EXPECT_TRUE(isComputedSelected(GroupType::Fallback));
  EXPECT_FALSE(isComputedSelected(GroupType::Relay));
  EXPECT_EQ(baseTargets(), (QStringList{"DIRECT", "REJECT"}));
}

// ---- core protocol ---------------------------------------------------------------

TEST(CoreWire, ReplyFrames) {
  // A frame without a code counts as a success, so the failing replies below have to say code -1.
  EXPECT_EQ(ActionResult::fromJson(J(R"({"method":"getConfig","data":"bad","id":"x"})")).code, ResultType::success);
  const ActionResult failed = ActionResult::fromJson(J(R"({"method":"getConfig","data":"bad","id":"x","code":-1})"));
  EXPECT_EQ(failed.code, ResultType::error);
  // The same data is a value in a success and the message in an error; the code decides which.
  EXPECT_EQ(failed.toResult(), Result<JsonValue>::error("bad"));
  EXPECT_EQ(ActionResult::fromJson(J(R"({"method":"getConfig","data":"bad"})")).toResult(),
            Result<JsonValue>::success(Json("bad")));
  // Data that is not a text becomes the message as JSON text, so missing data reads "null". A text
  // is used as it is, without quotes.
  EXPECT_EQ(ActionResult::fromJson(J(R"({"method":"getConfig","code":-1})")).toResult().message, "null");
  EXPECT_EQ(ActionResult::fromJson(J(R"({"method":"getConfig","code":-1,"data":{"a":1}})")).toResult().message,
            R"({"a":1})");
  // An event needs the method "message" and an id that is present and empty; a missing id does not
  // make one.
  EXPECT_TRUE(ActionResult::fromJson(J(R"({"method":"message","id":""})")).isEvent());
  EXPECT_FALSE(ActionResult::fromJson(J(R"({"method":"message"})")).isEvent());
  // The message lists the accepted values, so the check looks for them and not for the refused
  // one. The same holds for the unknown method in the next line.
  EXPECT_TRUE(MessageOf([] { ActionResult::fromJson(J(R"({"method":"getConfig","code":1})")); }).contains("0, -1"));
  EXPECT_TRUE(MessageOf([] { ActionResult::fromJson(J(R"({"method":"getProxy"})")); }).contains("getCurrentProfileName"));
  EXPECT_THROW(ActionResult::fromJson(J(R"({"data":1})")), AppError);
  EXPECT_EQ(ActionResult::fromJson(J(R"({"method":"getIsInit","code":-1})")).toJson().dump(),
            R"({"method":"getIsInit","data":null,"id":null,"code":-1})");
  // Ties the enumeration's names to the texts on the wire: a renamed method without a matching
  // text would fail here.
  for (ActionMethod m : enumValues<ActionMethod>()) {
    const Json frame = {{"method", name(m).toStdString()}, {"id", "1"}};
    EXPECT_EQ(ActionResult::fromJson(frame).method, m);
  }
  // A method added or removed changes this count, and the number has to follow.
  EXPECT_EQ(enumCount<ActionMethod>(), 40u);

  EXPECT_EQ(CoreEvent::fromJson(J(R"({"type":"geoUpdate","data":{"type":"GEOIP","updating":true}})")).type,
            CoreEventType::geoUpdate);
  EXPECT_THROW(CoreEvent::fromJson(J(R"({"type":"hello"})")), AppError);
  // "skipped" may be missing and is false then, while "updating" is required, as the last line of
  // the test shows.
  const GeoUpdateEvent geo = GeoUpdateEvent::fromJson(J(R"({"type":"GEOIP","updating":false,"error":"x"})"));
  EXPECT_FALSE(geo.skipped);
  EXPECT_EQ(geo.error, "x");
  EXPECT_THROW(GeoUpdateEvent::fromJson(J(R"({"type":"GEOIP"})")), AppError);
}

TEST(CoreWire, RequestFramesAndParameters) {
  const Action a = Action::create(ActionMethod::getIsInit);
  const std::string text = a.toJson().dump();
  // rfind with position 0 tries the start alone, so it tests for a prefix. The rest of the id is
  // random and can be checked by form only.
  EXPECT_EQ(text.rfind(R"({"method":"getIsInit","data":null,"id":"getIsInit#)", 0), 0u) << text;
  // The id is the method's name, #, 16 more characters and 8 lowercase letters.
  EXPECT_EQ(a.id.size(), QStringLiteral("getIsInit#").size() + 16 + 8);
  EXPECT_TRUE(a.id.right(8).contains(QRegularExpression("^[a-z]{8}$")));
  // The frame's text is the record's JSON, written without the tree: plain,
  // escaped and non-ASCII texts, and data of every kind.
  const Action cases[] = {
      a,
      {ActionMethod::updateConfig, Json{{"mixed-port", 7890}, {"tun", {{"enable", false}}}}, QStringLiteral("id-1")},
      {ActionMethod::validateConfig, Json("/h/\"q\"/配置.yaml"), QStringLiteral("a\"b\\c\n")},
      {ActionMethod::getProxies, Json::array({1, 2.5, nullptr, "é"}), QStringLiteral("节点#1")},
      {ActionMethod::forceGc, Json(nullptr), QString()},
      {ActionMethod::getTraffic, Json(true), QStringLiteral("t#1")},
      {ActionMethod::getTotalTraffic, Json(false), QStringLiteral("t#2")},
  };
  for (const Action& c : cases) EXPECT_EQ(c.toText().toStdString(), c.toJson().dump());

  EXPECT_EQ((SetupParams{{}, QStringLiteral("https://t/204")}.toJson().dump()),
            R"({"selected-map":{},"test-url":"https://t/204"})");
  EXPECT_EQ((ChangeProxyParams{QStringLiteral("G"), QStringLiteral("P")}).toJson().dump(),
            R"({"group-name":"G","proxy-name":"P"})");
  EXPECT_EQ((InitParams{QStringLiteral("/h"), 23}).toJson().dump(), R"({"home-dir":"/h","version":23})");
  // The tun comes from the second argument and not from the settings: auto-route is true in the
  // dump below, although the default settings have false.
  const Json update = UpdateParams::from(PatchVantorConfig(), Tun().getRealTun(RouteMode::config)).toJson();
  EXPECT_EQ(update["external-controller"], "");
  EXPECT_EQ(update["tun"].dump(),
            R"({"enable":false,"device":"Pellora","auto-route":true,"stack":"mixed","dns-hijack":["any:53"],"route-address":[]})");
  std::vector<std::string> keys;
  for (const auto& [k, v] : update.items()) keys.push_back(k);
  // Fixes which settings are sent and their order; keys such as dns, hosts and port are not part
  // of the update.
  EXPECT_EQ(keys, (std::vector<std::string>{"tun", "mixed-port", "allow-lan", "find-process-mode", "mode", "log-level",
                                            "ipv6", "tcp-concurrent", "external-controller", "unified-delay",
                                            "geo-auto-update", "geo-update-interval"}));
  const UpdateParams u;
  EXPECT_EQ(u, u.copyWith([](UpdateParams&) {}));
  EXPECT_NE(u, u.copyWith(&UpdateParams::tun, [](Tun& t) { t.enable = true; }));

  const Json delay = testDelayData(QStringLiteral("HK"), QStringLiteral("https://t/204")).get();
  // The parameters travel as JSON text inside a JSON text, not as an object. ASSERT is used
  // because the next line could not take a string from another kind.
  ASSERT_TRUE(delay.is_string());
  EXPECT_EQ(delay.get<std::string>(), R"({"proxy-name":"HK","timeout":5000,"test-url":"https://t/204"})");
}

TEST(CoreWire, Answers) {
  EXPECT_EQ(Delay::fromJson(J(R"({"name":"a","url":"u","value":12.9})")).value, 12);
  EXPECT_EQ(Delay::fromJson(J(R"({"name":"a","url":"u","value":12.7})")).value, 12);
  // A null value and a missing one both read as no value, whereas a missing url fails the read.
  EXPECT_EQ(Delay::fromJson(J(R"({"name":"a","url":"u","value":null})")).value, std::nullopt);
  EXPECT_EQ(Delay::fromJson(J(R"({"name":"a","url":"u"})")).toJson().dump(), R"({"name":"a","url":"u","value":null})");
  EXPECT_THROW(Delay::fromJson(J(R"({"name":"a"})")), AppError);

  // The core's subscription keys are capitalised, Upload and not upload, and the time carries
  // nanoseconds and an offset.
  const char* provider = R"({"name":"p","type":"Proxy","count":3.0,"vehicle-type":"HTTP",
      "update-at":"2024-01-02T03:04:05.123456789+08:00","subscription-info":{"Upload":5}})";
  const ExternalProvider p = ExternalProvider::fromJson(J(provider));
  EXPECT_EQ(p.subscriptionInfo, (SubscriptionInfo{5, 0, 0, 0}));
  EXPECT_EQ(p.count, 3);
  // 03:04:05 at +08:00 is 19:04:05 UTC on the day before, and the nanoseconds are cut to
  // milliseconds, .123.
  EXPECT_EQ(p.updateAt.toMSecsSinceEpoch(), QDateTime::fromString("2024-01-01T19:04:05.123Z", Qt::ISODateWithMs).toMSecsSinceEpoch());
  EXPECT_EQ(p.toJson()["subscription-info"].dump(), R"({"upload":5,"download":0,"total":0,"expire":0})");
  // Written with the original offset and not converted to UTC or local time.
  EXPECT_EQ(p.toJson()["update-at"], "2024-01-02T03:04:05.123+08:00");
  // Without a subscription the member stays absent. That differs from an empty subscription
  // object, which gives a record of zeros in the next check.
  EXPECT_EQ(ExternalProvider::fromJson(J(R"({"name":"p","type":"Rule","count":0,"vehicle-type":"File","update-at":"2024-01-02T03:04:05Z"})"))
                .subscriptionInfo,
            std::nullopt);
  EXPECT_EQ(subscriptionInfoFormCore(J("{}")), SubscriptionInfo());
  EXPECT_THROW(ExternalProvider::fromJson(J(R"({"name":"p","type":"Rule","count":0,"vehicle-type":"File","update-at":"yesterday"})")),
               AppError);

  // "gone" is listed by the group but has no entry of its own.
  const ProxiesData d = ProxiesData::fromJson(J(R"({"proxies":{"a":{"name":"a","type":"Direct"},
      "G":{"name":"G","type":"Selector","all":["a","gone"],"now":"a"}},"all":["G"]})"));
  const std::optional<Group> g = groupFromProxies(d, "G");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->all, (QList<Proxy>{{"a", "Direct", std::nullopt}}));  // the missing member dropped
  EXPECT_EQ(groupFromProxies(d, "H"), std::nullopt);
  // Entries are kept as JSON until a group is built from them.
  EXPECT_EQ(d.proxies.value("a").get()["type"], "Direct");
  EXPECT_EQ(ProxiesData::fromJson(d.toJson()), d);
  EXPECT_EQ(ProxiesData::fromJson(Json(d.toJson())), d);
  EXPECT_THROW(ProxiesData::fromJson(J(R"({"proxies":{},"all":[1]})")), AppError);
  EXPECT_THROW(ProxiesData::fromJson(Json(J(R"({"proxies":{},"all":[1]})"))), AppError);
  EXPECT_THROW(ProxiesData::fromJson(J(R"({"all":[]})")), AppError);
}

// A group read member by member is the group read as one record of its
// entry with each member's entry in place of its name: the same group, or
// the same failure.
TEST(Records, AGroupReadsAsTheRecordOfItsMembersEntries) {
  // The reference: replaces the names in "all" by their entries and reads the result as one
  // record. Members that are no text or have no entry are dropped first.
  const auto whole = [](const ProxiesData& d, const QString& name) -> std::string {
    const ProxiesIndex index = indexProxies(d);
    Json group = index.value(name)->get();
    if (const auto all = group.find("all"); all != group.end() && all->is_array()) {
      Json members = Json::array();
      for (const Json& m : *all)
        if (m.is_string())
          if (const JsonValue* e = index.value(QString::fromStdString(m.get<std::string>()))) members.push_back(e->get());
      *all = std::move(members);
    }
    try {
      return Group::fromJson(group).toJson().dump();
    } catch (const AppError& e) {
      return "error " + e.message().toStdString();
    }
  };
  // The reader under test, with its result folded into the same form of text so the two can be
  // compared.
  const auto parts = [](const ProxiesData& d, const QString& name) -> std::string {
    try {
      return groupFromProxies(d, name)->toJson().dump();
    } catch (const AppError& e) {
      return "error " + e.message().toStdString();
    }
  };
  // The entry "bad" has a number for a name and fails when it is read as a member. Groups with two
  // faults, such as an unknown type beside a bad member, fix which failure is reported first. A 3
  // in the list, an empty, a missing and a wrong "all" must also match the reference.
  const char* const groups[] = {
      R"({"name":"G","type":"Selector","all":["a","gone",3,"b","a"],"now":"a","hidden":false,"icon":"i"})",
      R"({"name":"G","type":"URLTest","all":[]})",
      R"({"name":"G","type":"Selector"})",
      R"({"name":"G","type":"Selector","all":"a"})",
      R"({"name":"G","type":"Selector","all":["bad"]})",
      R"({"name":"G","type":"NoSuchKind","all":["bad"]})",
      R"({"name":"G","type":"Selector","all":["bad"],"now":7})",
      R"({"name":"G","type":"Selector","all":["a"],"now":7})",
      R"({"type":"Selector","all":["a","b"]})",
  };
  for (const char* group : groups) {
    const std::string report = std::string(R"({"proxies":{"a":{"name":"a","type":"Direct"},)") +
                               R"("b":{"name":"b","type":"Selector","now":"a","history":[]},)" +
                               R"("bad":{"name":1,"type":"Direct"},"G":)" + group + R"(},"all":["G"]})";
    const ProxiesData d = ProxiesData::fromJson(J(report.c_str()));
    EXPECT_EQ(parts(d, "G"), whole(d, "G")) << group;
  }
  // A line's GLOBAL, read in pieces on several threads: every member in its
  // place, and one bad member in a late piece fails the group as a whole.
  for (const int bad : {-1, 9000}) {
    std::string report = R"({"proxies":{)", names;
    for (int i = 0; i < 10000; ++i) {
      const std::string n = "n" + std::to_string(i);
      report += "\"" + n + "\":{\"name\":" + (i == bad ? std::string("1") : "\"" + n + "\"") +
                ",\"type\":\"Shadowsocks\",\"history\":[]},";
      names += (i ? "," : "") + ("\"" + n + "\"");
    }
    report += R"("GLOBAL":{"name":"GLOBAL","type":"Selector","all":[)" + names + R"(]}},"all":["GLOBAL"]})";
    // The app's own reader: nlohmann's ordered object looks up each key it adds.
    const ProxiesData d = ProxiesData::fromJson(parseJson(report));
    const std::string got = parts(d, "GLOBAL");
    EXPECT_EQ(got, whole(d, "GLOBAL")) << bad;
    // Without this, two readers that both failed on the sound report, or both accepted the bad
    // one, would still agree. The message is cut to 200 characters because the whole group would
    // run to megabytes or nearly so.
    EXPECT_EQ(got.rfind("error ", 0) == 0, bad >= 0) << got.substr(0, 200);
  }
}

// ---- live state ------------------------------------------------------------------

Json Connection() {
  // Builds a new tree on each call, so tests may erase or change keys in it. The uid is written as
  // a double, and upload, download and the speeds are missing on purpose.
  return J(R"({"id":"c1","start":"2024-01-02T03:04:05.5+02:00","chains":["HK","Main"],"rule":"Match","rulePayload":"",
      "metadata":{"network":"tcp","host":"a.example","destinationIP":"1.2.3.4","destinationPort":"443",
                  "process":"curl","uid":501.0,"sniffHost":"x","dnsMode":"fake-ip"},"providerChains":[]})");
}

TEST(TrackerInfo, ReadsAndFilters) {
  const TrackerInfo t = TrackerInfo::fromJson(Connection());
  EXPECT_EQ(t.upload, 0);
  EXPECT_EQ(t.metadata.uid, 501);
  EXPECT_EQ(t.metadata.dnsMode, DnsMode::fakeIp);
  EXPECT_EQ(t.downloadSpeed, std::nullopt);
  EXPECT_EQ(t.progressText(), "curl(501)");
  EXPECT_EQ(t.desc(), "tcp://a.example/1.2.3.4:443");
  EXPECT_EQ(TrackerInfo::fromJson(t.toJson()), t);
  // The connection gives eight of the metadata keys, but all 17 are written.
  EXPECT_EQ(t.toJson()["metadata"].size(), 17u);
  EXPECT_TRUE(Metadata::fromJson(J("{}")).toJson()["dnsMode"].is_null());
  EXPECT_EQ(Metadata().copyWith([](Metadata& m) { m.uid = 501; }).uid, 501);
  TrackerInfo bare = t;
  // Without a host and an address, just the network and the port remain, and without a process the
  // text is empty and not "()".
  bare.metadata = Metadata{};
  bare.metadata.network = "udp";
  bare.metadata.destinationPort = "53";
  EXPECT_EQ(bare.desc(), "udp://:53");
  EXPECT_EQ(bare.progressText(), "");

  // Removes one required key at a time from an otherwise valid connection. upload is not in the
  // list: it is missing already and reads as 0.
  for (const char* key : {"id", "start", "metadata", "chains", "rule", "rulePayload"}) {
    Json j = Connection();
    j.erase(key);
    EXPECT_THROW(TrackerInfo::fromJson(j), AppError) << key;
  }
  Json port = Connection();
  // Ports are texts in this record, so a number is refused and not converted.
  port["metadata"]["sourcePort"] = 5000;
  EXPECT_THROW(TrackerInfo::fromJson(port), AppError);
  Json mode = Connection();
  mode["metadata"]["dnsMode"] = "fake";
  EXPECT_THROW(TrackerInfo::fromJson(mode), AppError);

  TrackerInfo other = t;
  other.id = "c2";
  other.chains = {"JP"};
  other.metadata.process = "wget";
  other.metadata.host = "b.example";
  // The leading space is deliberate: it lets the queries below tell trimmed matching from
  // untrimmed.
  other.metadata.destinationIP = " 9.9.9.9";
  const TrackerInfosState s{{t, other}, {}, {}, true};
  // Applies keywords and a query to a copy of the state and returns the ids that remain, so s
  // serves each check unchanged.
  const auto ids = [&](QStringList keywords, QString query) {
    QStringList out;
    for (const TrackerInfo& x : s.copyWith([&](TrackerInfosState& c) {
           c.keywords = keywords;
           c.query = query;
         }).list())
      out.append(x.id);
    return out;
  };
  EXPECT_EQ(ids({}, ""), (QStringList{"c1", "c2"}));
  EXPECT_EQ(ids({"HK", "curl"}, ""), QStringList{"c1"});
  // All keywords must match the same connection: HK belongs to c1 and wget to c2, so nothing is
  // left.
  EXPECT_EQ(ids({"HK", "wget"}, ""), QStringList());
  EXPECT_EQ(ids({}, " A.EXAMPLE"), QStringList{"c1"});  // trimmed for the host
  EXPECT_EQ(ids({}, " 9.9"), QStringList{"c2"});        // untrimmed for the destination IP
  // The counterpart of the line above: c1's address has no leading space, so the untrimmed query
  // misses it.
  EXPECT_EQ(ids({}, " 1.2.3"), QStringList());
  // The chain's names are matched run together and without regard to case: HK and Main contain
  // "hkmain".
  EXPECT_EQ(ids({}, "hkmain"), QStringList{"c1"});
}

TEST(Log, ReadsAndFilters) {
  const Log l = Log::fromJson(J(R"({"Payload":"Hello","dateTime":"1999-01-01 00:00:00"})"));
  EXPECT_EQ(l.logLevel, LogLevel::info);
  // The document's time is ignored and the log gets its own. The length of 19 fits a date and a
  // time in seconds.
  EXPECT_NE(l.dateTime, "1999-01-01 00:00:00");
  EXPECT_EQ(l.dateTime.size(), 19);
  EXPECT_EQ(Log::fromJson(J("{}")).payload, "");
  EXPECT_THROW(Log::fromJson(J(R"({"LogLevel":"trace"})")), AppError);
  EXPECT_EQ(l.toJson().begin().key(), "LogLevel");

  // The third log has "info" in its text but the level debug, so matches by level and by text can
  // be told apart.
  const QList<Log> logs = {{LogLevel::info, "Dial ok", "t"}, {LogLevel::error, "dial failed", "t"},
                           {LogLevel::debug, "info about", "t"}};
  const auto payloads = [&](QStringList keywords, QString query) {
    QStringList out;
    for (const Log& x : LogsState{logs, keywords, query, true}.list()) out.append(x.payload);
    return out;
  };
  EXPECT_EQ(payloads({"info"}, "DIAL"), QStringList{"Dial ok"});
  EXPECT_EQ(payloads({}, "info"), (QStringList{"Dial ok", "info about"}));  // the level's name matches too
  // No log satisfies both words, and keywords must all match.
  EXPECT_EQ(payloads({"info", "error"}, ""), QStringList());
  EXPECT_EQ((LogsState{QList<Log>(logs), {"a"}, "q", true}), (LogsState{QList<Log>(logs), {"a"}, "q", true}));
}

TEST(Traffic, Texts) {
  // 1536 / 1024 gives 1.5KB; zero stays in bytes.
  EXPECT_EQ((Traffic{1536, 0}).speedText(), "↑ 1.5KB/s   ↓ 0B/s");
  EXPECT_EQ((Traffic{0, 0}).speedText(), "↑ 0B/s   ↓ 0B/s");
  EXPECT_EQ((Traffic{2048, 512}).trayTitle(), "2 KB/s\n512 B/s");
  EXPECT_EQ((Traffic{0, 0}).trayTitle(), "0 B/s\n0 B/s");
  // 1280 / 1024 is 1.25 and shows as 1.3, so one decimal is kept and rounded. 1048576 is exactly
  // 1MB and shows no ".0".
  EXPECT_EQ((Traffic{1048576, 1280}).desc(), "1MB ↑ 1.3KB ↓");
  EXPECT_EQ((Traffic{3, 4}).speed(), 7);
  EXPECT_EQ(Traffic::fromJson(J(R"({"up":1.5})")), (Traffic{1, 0}));
  EXPECT_EQ((Traffic{1, 2}).toJson().dump(), R"({"up":1,"down":2})");
  EXPECT_EQ((TrafficShow{"1.5", "KB"}).show(), "1.5KB");
}

TEST(Group, ReadsAndSelects) {
  for (const char* type : {"Selector", "selector", "SELECT"}) {
    // The extra pair of braces makes "all" an array holding one object.
    const Json j = {{"name", "G"}, {"type", type}, {"all", {{{"name", "a"}, {"type", "Direct"}}}}};
    EXPECT_EQ(Group::fromJson(j).type, GroupType::Selector) << type;
  }
  const Group g = Group::fromJson(J(R"({"name":"G","type":"URLTest","now":"b"})"));
  // The type is written in the configuration's spelling, whatever spelling was read.
  EXPECT_EQ(g.toJson()["type"], "url-test");
  EXPECT_TRUE(g.all.isEmpty());
  // A URLTest group goes by its own "now" and uses the given name when that is empty. For a
  // Selector it is the other way round: the given name comes first, then "now".
  EXPECT_EQ(g.getCurrentSelectedName("a"), "b");
  EXPECT_EQ(g.copyWith([](Group& x) { x.now = QString(); }).getCurrentSelectedName("a"), "a");
  const Group select = g.copyWith([](Group& x) { x.type = GroupType::Selector; });
  EXPECT_EQ(select.getCurrentSelectedName("a"), "a");
  EXPECT_EQ(select.getCurrentSelectedName(""), "b");
  EXPECT_THROW(Group::fromJson(J(R"({"name":"G","type":"Chain"})")), AppError);
  EXPECT_THROW(Group::fromJson(J(R"({"type":"select"})")), AppError);
  // Both groups are called G; the first in the list is returned.
  EXPECT_EQ(getGroup({g, select}, "G")->type, GroupType::URLTest);

  QList<DelayState> delays = {{120, false}, {0, false}, {-1, false}, {35, false}, {0, true}, {-2, false}, {35, true}};
  std::stable_sort(delays.begin(), delays.end(), [](const DelayState& a, const DelayState& b) { return a.compareTo(b) < 0; });
  // Positive delays come first in rising order, then 0, then negative ones, also rising, so -2
  // stands before -1. At equal delay the entry whose second member is true goes first.
  EXPECT_EQ(delays, (QList<DelayState>{{35, true}, {35, false}, {120, false}, {0, true}, {0, false}, {-2, false}, {-1, false}}));
}

TEST(SmallRecords, IpInfoHotKeysScripts) {
  // Each reader takes the key names of one kind of answer, and unknown keys such as "x" are
  // ignored.
  EXPECT_EQ(IpInfo::fromIpCountryJson(J(R"({"ip":"1.2.3.4","country":"DE","x":1})")), (IpInfo{"1.2.3.4", "DE"}));
  EXPECT_EQ(IpInfo::fromIpCountryCodeJson(J(R"({"ip":"1.2.3.4","country_code":"DE"})")).countryCode, "DE");
  EXPECT_EQ(IpInfo::fromQueryCountryCodeJson(J(R"({"query":"1.2.3.4","countryCode":"NL"})")).ip, "1.2.3.4");
  EXPECT_EQ(IpInfo::fromIpCcJson(J(R"({"ip":"::1","cc":"JP"})")).countryCode, "JP");
  // A null country fails as a missing one would, and an answer that is no object gives the same
  // short message.
  EXPECT_EQ(MessageOf([] { IpInfo::fromIpCountryJson(J(R"({"ip":"1.2.3.4","country":null})")); }), "invalid json");
  EXPECT_EQ(MessageOf([] { IpInfo::fromIpCcJson(J("[]")); }), "invalid json");

  EXPECT_EQ(HotKeyAction::fromJson(J(R"({"action":"view","key":65.0})")).key, 65);
  EXPECT_TRUE(HotKeyAction::fromJson(J(R"({"action":"view"})")).modifiers.isEmpty());
  // The modifiers are a set, so their order does not count.
  EXPECT_EQ((HotKeyAction{HotAction::start, 1, {KeyboardModifier::alt, KeyboardModifier::meta}}),
            (HotKeyAction{HotAction::start, 1, {KeyboardModifier::meta, KeyboardModifier::alt}}));

  const Script s{42, QStringLiteral("tweak"), QDateTime(QDate(2024, 1, 2), QTime(3, 4, 5))};
  EXPECT_EQ(s.toJson().dump(), R"({"id":42,"label":"tweak","lastUpdateTime":"2024-01-02T03:04:05.000"})");
  // No id and an id both give an optional, empty in the first case.
  EXPECT_EQ(getScript({s}, std::nullopt), std::nullopt);
  EXPECT_EQ(getScript({s}, 42), s);
  // The time is taken just before the call, so the age falls into the shortest step of the text.
  EXPECT_EQ((FileInfo{0, QDateTime::currentDateTime()}).getDesc(), "0B  ·  Just now");
}

TEST(SmallRecords, ScriptFiles) {
  // Created below the working directory; QTemporaryDir removes it with its contents when dir goes
  // out of scope, also after a failed ASSERT.
  QTemporaryDir dir(QDir::currentPath() + QStringLiteral("/scripts-XXXXXX"));
  ASSERT_TRUE(dir.isValid());
  const AppPath paths(dir.path() + "/home", dir.path() + "/tmp", dir.path() + "/downloads");
  const Script s{42, QStringLiteral("tweak"), QDateTime(QDate(2024, 1, 2), QTime(3, 4, 5))};
  EXPECT_EQ(s.path(paths), dir.path() + "/home/scripts/42.js");
  EXPECT_EQ(s.content(paths), std::nullopt);  // never saved: none, not ""
  const Script saved = s.save(QStringLiteral("function main(c) { return c } // ü"), paths);
  EXPECT_EQ(saved.id, 42);
  // save returns a changed copy with the present time; s keeps its fixed date from 2024, as the
  // next line checks.
  EXPECT_GT(saved.lastUpdateTime, s.lastUpdateTime);
  EXPECT_EQ(s.lastUpdateTime, QDateTime(QDate(2024, 1, 2), QTime(3, 4, 5)));
  EXPECT_EQ(s.content(paths), "function main(c) { return c } // ü");
  // A saved empty script is an empty text, which must stay distinct from the missing file above.
  s.save(QString(), paths);
  EXPECT_EQ(s.content(paths), "");
  const Script fresh = Script::create("new");
  EXPECT_GT(fresh.id, 0);
  EXPECT_EQ(fresh.label, "new");
}

// ---- tuples and view states ------------------------------------------------------

TEST(ViewStates, EqualityRules) {
  // a and b hold equal texts in lists built separately, so equality cannot come from shared
  // storage. Changing one entry of b then makes them differ.
  const QStringList a = {"x", "y"};
  QStringList b;
  b << "x" << "y";
  EXPECT_EQ((VM2<bool, QStringList>{true, a}), (VM2<bool, QStringList>{true, b}));
  EXPECT_EQ(qHash(VM2<bool, QStringList>{true, a}, 0), qHash(VM2<bool, QStringList>{true, b}, 0));
  b[1] = "z";
  EXPECT_NE((VM2<bool, QStringList>{true, a}), (VM2<bool, QStringList>{true, b}));
  using Set = OrderedSet<QString>;
  // Sets inside a tuple compare without regard to order, and the hash has to follow, since equal
  // values must hash alike.
  EXPECT_EQ((VM3<Set, int, bool>{Set{"a", "b"}, 1, true}), (VM3<Set, int, bool>{Set{"b", "a"}, 1, true}));
  EXPECT_EQ(qHash(VM3<Set, int, bool>{Set{"a", "b"}, 1, true}, 0), qHash(VM3<Set, int, bool>{Set{"b", "a"}, 1, true}, 0));
  static_assert(!std::is_same_v<VM2<bool, QStringList>, VM2<int, QStringList>>);

  CommonMessage m = CommonMessage::create("hi");
  EXPECT_EQ(m.id.size(), 36);
  EXPECT_EQ(m.duration, std::chrono::seconds(3));
  // The duration takes no part in equality, but the id does: two messages with the same text
  // differ.
  EXPECT_EQ(m, m.copyWith([](CommonMessage& x) { x.duration = std::chrono::seconds(9); }));
  EXPECT_NE(m, CommonMessage::create("hi"));

  // The two maps differ in key order and in 1 against 1.0, and still count as equal because JSON
  // is compared by content.
  MigrationData one{JsonValue(J(R"({"a":1,"b":[1,2]})")), {}, {}, {}, {}, {}, {}};
  MigrationData two{JsonValue(J(R"({"b":[1,2],"a":1.0})")), {}, {}, {}, {}, {}, {}};
  EXPECT_EQ(one, two);
  EXPECT_EQ(qHash(one.configMap->get().dump().size(), 0), qHash(one.configMap->get().dump().size(), 0));
  two.proxyGroups.append(ProxyGroup{});
  EXPECT_EQ(one, two);  // no conversion fills the groups
  one.rules = {Rule::parse("DOMAIN,a,b", 1), Rule::parse("DOMAIN,c,d", 2)};
  // Rules are compared in order, unlike the keys of the map above, so swapping them makes the
  // records differ.
  two.rules = {one.rules[1], one.rules[0]};
  EXPECT_NE(one, two);
  // A map with none of the settings' keys gives the default settings.
  EXPECT_EQ(Config::realFromJson(one.configMap), Config());

  // PageLabel::proxies occurs twice, at 0 and 2, and the last one is found. A label that is not in
  // the list gives 0, so the result alone cannot tell a missing page from the first.
  const QList<NavigationItem> items = {{"i", PageLabel::proxies, {}, true, {}, {}},
                                       {"j", PageLabel::logs, {}, true, {}, {}},
                                       {"k", PageLabel::proxies, {}, true, {}, {}}};
  EXPECT_EQ(NavigationState::indexOf(items, PageLabel::logs), 1);
  EXPECT_EQ(NavigationState::indexOf(items, PageLabel::proxies), 2);
  EXPECT_EQ(NavigationState::indexOf(items, PageLabel::store), 0);

  // Callbacks are compared by identity: the same pointer is equal, while a copy of the same
  // function at another address is not.
  const auto search = std::make_shared<const std::function<void(const QString&)>>([](const QString&) {});
  EXPECT_EQ((AppBarSearchState{search, true, {}}), (AppBarSearchState{search, true, {}}));
  EXPECT_NE((AppBarSearchState{search, true, {}}),
            (AppBarSearchState{std::make_shared<const std::function<void(const QString&)>>(*search), true, {}}));

  // The set keeps one element only if the hash and the equality of TrayState agree.
  QSet<TrayState> trays = {TrayState(), TrayState()};
  EXPECT_EQ(trays.size(), 1);
  EXPECT_TRUE(TrayState().toString().startsWith("TrayState(mode: Mode.rule, port: 7890"));
}

TEST(Enumerations, TextsAndOrder) {
  EXPECT_EQ(toString(CoreStatus::connected), "CoreStatus.connected");
  EXPECT_EQ(jsonText(DnsMode::fakeIp), "fake-ip");
  EXPECT_EQ(enumByJsonText<DnsMode>("fake-ip"), DnsMode::fakeIp);
  // The name in the code is not an accepted JSON text; the two coincide just for values without a
  // text of their own.
  EXPECT_EQ(enumByJsonText<DnsMode>("fakeIp"), std::nullopt);
  EXPECT_EQ(jsonText(ExternalControllerStatus::close), "");
  EXPECT_EQ(jsonText(GroupType::LoadBalance), "load-balance");
  EXPECT_EQ(jsonText(Language::javaScript), "javascript");
  // delete is a keyword of C++, so the value carries an underscore that its name drops.
  EXPECT_EQ(name(ChipType::delete_), "delete");
  // Fixes the numeric positions, which change when a value is inserted before these; hashOf uses
  // the number, too.
  EXPECT_EQ(static_cast<int>(LogLevel::silent), 4);
  EXPECT_EQ(static_cast<int>(GeoResource::GEOSITE), 3);
  EXPECT_EQ(static_cast<int>(ProxiesIconStyle::none), 0);
  EXPECT_EQ(colorRole(LogLevel::warning), "tertiary");
  EXPECT_EQ(colorRole(LogLevel::info), "");
}

}  // namespace
}  // namespace kalvento
