/*
 * Checks the YAML writer against exact expected text, and by reading its output back with other
 * parsers and comparing the result with the document that went in. Adversarial supplies one
 * document of awkward names for the round trips through yaml-cpp and through PyYAML in a child
 * process. FromYamlCpp turns the yaml-cpp tree back into JSON so that types are compared along
 * with texts. Two tests use lists of 5000 items, because the writer takes its threaded path from
 * 4096 on.
 */
#include "common/yaml_writer.h"

#include <QProcess>
#include <cstdint>
#include <limits>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "testing/peer.h"
#include "testing/app_test_util.h"

namespace kalvento {
namespace {

using json = nlohmann::ordered_json;

TEST(YamlWriter, ShapesOfTheOutput) {
  json doc = json::object();
  doc["on"] = "x";
  doc["true"] = 1;
  doc["mixed-port"] = 7890;
  doc["list"] = json::array({"a", json::object({{"k", true}}), json::array()});
  doc["empty"] = json::object();
  doc["nothing"] = nullptr;
  // A text ending in one line feed is written with |, one without it with |-.
  doc["block"] = "line 1\nline 2\n";
  doc["strip"] = "a\nb";
  EXPECT_EQ(Yaml::encode(doc).toStdString(),
            "on: \"x\"\n"
            "\"true\": 1\n"
            "mixed-port: 7890\n"
            "list:\n"
            "  - \"a\"\n"
            "  - k: true\n"
            "  - []\n"
            "empty: {}\n"
            "nothing: null\n"
            "block: |\n"
            "  line 1\n"
            "  line 2\n"
            "strip: |-\n"
            "  a\n"
            "  b\n");
  EXPECT_EQ(Yaml::encode(json::object()), "{}\n");
}

// Numbers as the JSON writer puts them: integers of both signs at their
// limits, unsigned past the signed range, reals, and a list long enough to
// be written in pieces.
TEST(YamlWriter, NumbersAreWrittenAsTheJsonWriterWritesThem) {
  const std::vector<json> numbers = {json(0),
                                     json(7),
                                     json(-1),
                                     json(20000),
                                     json(std::numeric_limits<std::int64_t>::max()),
                                     json(std::numeric_limits<std::int64_t>::min()),
                                     json(std::uint64_t{9223372036854775808u}),
                                     json(std::numeric_limits<std::uint64_t>::max()),
                                     json(std::uint64_t{0}),
                                     json(1.5),
                                     json(-0.0),
                                     json(1e21)};
  for (const json& n : numbers) {
    SCOPED_TRACE(n.dump());
    EXPECT_EQ(Yaml::encode(json::object({{"n", n}})).toStdString(), "n: " + n.dump() + "\n");
  }
  json ports = json::array();
  std::string expected = "ports:\n";
  for (int i = 0; i < 5000; ++i) {
    // Mixes zero and negative, unsigned, and positive signed integers. The shift stays in range: i
    // is below 2^13, so the result is below 2^63. The 5000 items make three pieces of 2048, 2048
    // and 904.
    const json n = i % 3 == 0 ? json(-i * 7919) : i % 3 == 1 ? json(std::uint64_t(i) << 50) : json(i);
    ports.push_back(n);
    expected += "  - " + n.dump() + "\n";
  }
  EXPECT_EQ(Yaml::encode(json::object({{"ports", ports}})).toStdString(), expected);
}

TEST(YamlWriter, NestedLiteralBlocksKeepTheirIndentAndEmptyLines) {
  json doc = json::object();
  // Each level adds two blanks: the list stands at 2, the map in it at 4 and the block text at 6.
  // The empty line gets none.
  doc["outer"] = json::array({json::object({{"script", "a\n\nb\n"}, {"k", "v"}}), "c\nd"});
  const std::string text = Yaml::encode(doc).toStdString();
  EXPECT_EQ(text,
            "outer:\n"
            "  - script: |\n"
            "      a\n"
            "\n"
            "      b\n"
            "    k: \"v\"\n"
            "  - |-\n"
            "    c\n"
            "    d\n");
  const YAML::Node back = YAML::Load(text);
  EXPECT_EQ(back["outer"][0]["script"].as<std::string>(), "a\n\nb\n");
  EXPECT_EQ(back["outer"][1].as<std::string>(), "c\nd");
}

// Names a hostile subscription could carry.
json Adversarial() {
  // The "bom" literal is split in two because b is a hex digit and would otherwise be read as part
  // of the escape before it.
  const std::vector<std::string> names = {
      "plain",      " leading", "trailing ", "!tag",     "&anchor",   "*alias",    "\"quoted\"", "'single'",
      "a: b",       "a #c",     "ends:",     "- dash",   "? q",       "123",       "1.5",        "-7",
      "0x1F",       ".inf",     "null",      "~",        "ctl\x01\x7f", "tab\there", "nl\nin",     "cr\rin",
      "back\\sl",   "%pct",     "@at",       "`tick",    "{brace",    "[brack",    ",comma",     "|pipe",
      ">fold",      "#hash",    "",          "\xe2\x80\xa8sep", "emoji \xf0\x9f\x98\x80", "\xef\xbb\xbf" "bom",
      "  \n  ",     "x\n\n",    "\nlead",    "tail \n",  "a\n b\n",   "k: v\n- i\n# c",
  };
  json doc = json::object();
  json list = json::array();
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Each name is a key, a list item and the value of the key before it; the last key takes the
    // first name. A name with line breaks is quoted as a key but may become a literal block as a
    // value.
    doc[names[i]] = names[(i + 1) % names.size()];
    list.push_back(names[i]);
  }
  doc["list"] = list;
  doc["nested"] = json::object({{"proxies", json::array({json::object({{"name", "!x: y"}, {"port", 443}})})}});
  return doc;
}

json FromYamlCpp(const YAML::Node& n) {
  if (n.IsMap()) {
    json out = json::object();
    for (const auto& kv : n) out[kv.first.as<std::string>()] = FromYamlCpp(kv.second);
    return out;
  }
  if (n.IsSequence()) {
    json out = json::array();
    for (const auto& item : n) out.push_back(FromYamlCpp(item));
    return out;
  }
  if (n.IsNull()) return nullptr;
  // Quoted scalars carry the "!" tag in yaml-cpp; plain ones "?".
  if (n.Tag() == "!") return n.as<std::string>();
  // Only plain scalars get here. Without the tag check above, the quoted text "123" would come
  // back as a number and the comparison would fail.
  int i = 0;
  if (YAML::convert<int>::decode(n, i)) return i;
  bool b = false;
  if (YAML::convert<bool>::decode(n, b)) return b;
  return n.as<std::string>();
}

TEST(YamlWriter, AdversarialNamesRoundTripThroughYamlCpp) {
  const json doc = Adversarial();
  const std::string text = Yaml::encode(doc).toStdString();
  YAML::Node back;
  ASSERT_NO_THROW(back = YAML::Load(text)) << text;
  EXPECT_EQ(FromYamlCpp(back), doc) << text;
}

// A list of thousands, written in pieces on several threads, reads back as
// itself: its items in order, block texts and nested lists among them.
TEST(YamlWriter, ALongListRoundTripsThroughYamlCpp) {
  json doc = json::object();
  json& list = doc["proxies"] = json::array();
  for (int i = 0; i < 5000; ++i) {
    json item = json::object({{"name", "node-" + std::to_string(i)}, {"port", i}});
    // The divisors are different primes, so the kinds combine: item 35 has a note and an alpn
    // list, while item 65 is replaced by a plain text because 13 divides it.
    if (i % 7 == 0) item["note"] = "line 1\nline 2\n";
    if (i % 5 == 0) item["alpn"] = json::array({"h2", json::array({i})});
    if (i % 11 == 0) item["opts"] = json::object();
    list.push_back(i % 13 == 0 ? json("plain " + std::to_string(i)) : std::move(item));
  }
  // Added after the last use of list, since a new key can move the entries of an ordered_json
  // object and leave that reference dangling. It also checks that the outer indent returns after a
  // list written in pieces.
  doc["after"] = true;
  const std::string text = Yaml::encode(doc).toStdString();
  YAML::Node back;
  ASSERT_NO_THROW(back = YAML::Load(text));
  EXPECT_EQ(FromYamlCpp(back), doc);
}

TEST(YamlWriter, AdversarialNamesRoundTripThroughPyYaml) {
  const json doc = Adversarial();
  QProcess py;
  py.start(QString::fromLatin1(testing::kPython), {"-c", "import sys, json, yaml\n"
                             "d = yaml.safe_load(sys.stdin.buffer.read().decode('utf-8'))\n"
                             "sys.stdout.write(json.dumps(d, ensure_ascii=True))\n"});
  ASSERT_TRUE(py.waitForStarted(10000));
  py.write(Yaml::encode(doc).toUtf8());
  // The script reads to the end of its input, so it would wait until the timeout if the channel
  // stayed open.
  py.closeWriteChannel();
  ASSERT_TRUE(py.waitForFinished(20000));
  ASSERT_EQ(py.exitCode(), 0) << py.readAllStandardError().toStdString();
  const json back = json::parse(py.readAllStandardOutput().toStdString());
  EXPECT_EQ(back, doc);
}

TEST(YamlWriter, QuotesEveryKeyThatPlainYamlWouldReadOtherwise) {
  for (const char* k : {"true", "null", "~", "-", "1", "-1.5", ".5", " a", "a ", "a: b", "a #b", "x:", "!x", "'x"}) {
    EXPECT_TRUE(yamlKeyNeedsQuotes(k)) << k;
  }
  // A colon or # inside a key needs a blank beside it to mean anything, so a:b and a#b stay bare
  // while a: b and a #b are quoted.
  for (const char* k : {"on", "proxy-groups", "DOMAIN-SUFFIX,example.com", "a:b", "a#b", "HK 01"}) {
    EXPECT_FALSE(yamlKeyNeedsQuotes(k)) << k;
  }
  // The bytes c2 85 are U+0085, which has no short form in the writer and so becomes \x85, while
  // 0x1b has one, \e.
  EXPECT_EQ(yamlDoubleQuoted(QString::fromUtf8("a\"\\\x01\x1b\xc2\x85")), "\"a\\\"\\\\\\x01\\e\\x85\"");
}

}  // namespace
}  // namespace kalvento
