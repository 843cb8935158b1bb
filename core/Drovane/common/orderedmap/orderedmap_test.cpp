/*
 * Checks the insertion-ordered map through its public calls, first in memory and then through JSON
 * and YAML. Most cases build a small map, change or read it, and compare the keys met from the
 * oldest pair on with an expected list. The move cases walk the pairs from both ends, because
 * forward and backward links can break separately. The format cases pin down exact output, how
 * reading merges into a map that already has pairs, and how much of the input survives a failed
 * read.
 */
#include "common/orderedmap/orderedmap.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace drovane::orderedmap {
namespace {

using json = nlohmann::ordered_json;
using M = OrderedMap<std::string, int>;
using Strings = std::vector<std::string>;

// Follows Next from the oldest pair until it gives null, so an empty map yields an empty list.
template <typename Map>
Strings keys(const Map& m) {
  Strings out;
  for (auto p = m.Oldest(); p; p = p->Next()) out.push_back(p->Key);
  return out;
}

// Follows Prev from the newest pair. On a sound map this is the exact reverse of keys(), and a
// difference shows a link mended in one direction only.
template <typename Map>
Strings keys_backwards(const Map& m) {
  Strings out;
  for (auto p = m.Newest(); p; p = p->Prev()) out.push_back(p->Key);
  return out;
}

// The values rise with the initial positions, so after a move a test can tell a changed order from
// a changed value.
M abc() {
  M m;
  m.Set("a", 1);
  m.Set("b", 2);
  m.Set("c", 3);
  return m;
}

TEST(OrderedMap, SetKeepsFirstPosition) {
  M m;
  // Set returns the value it replaced and whether the key was present. The two new keys give {0,
  // false}; the second write to "a" gives {1, true} and leaves "a" ahead of "b".
  EXPECT_EQ(m.Set("a", 1), (std::pair{0, false}));
  EXPECT_EQ(m.Set("b", 2), (std::pair{0, false}));
  EXPECT_EQ(m.Set("a", 3), (std::pair{1, true}));
  EXPECT_EQ(keys(m), (Strings{"a", "b"}));
  EXPECT_EQ(keys_backwards(m), (Strings{"b", "a"}));
  EXPECT_EQ(m.Get("a"), (std::pair{3, true}));
  EXPECT_EQ(m.Load("b"), (std::pair{2, true}));
  EXPECT_EQ(m.Get("x"), (std::pair{0, false}));
  EXPECT_EQ(m.Value("a"), 3);
  EXPECT_EQ(m.Value("x"), 0);
  // Store reports like Set: the old 2 comes back, and the length stays 2 because no key was added.
  EXPECT_EQ(m.Store("b", 5), (std::pair{2, true}));
  EXPECT_EQ(m.Len(), 2u);
}

TEST(OrderedMap, HandedOutPairsAreTheRecords) {
  M m = abc();
  auto b = m.GetPair("b");
  ASSERT_TRUE(b);
  EXPECT_EQ(m.GetPair("x"), nullptr);
  // Writing to a present key must update the pair already handed out, not put a new one in its
  // place, or b would still show 2.
  m.Set("b", 20);
  EXPECT_EQ(b->Value, 20);
  EXPECT_EQ(b->Prev(), m.Oldest());
  EXPECT_EQ(b->Next(), m.Newest());
  EXPECT_EQ(m.Oldest()->Prev(), nullptr);
  EXPECT_EQ(m.Newest()->Next(), nullptr);
  b->Value = 21;  // writing through the record is writing the map
  EXPECT_EQ(m.Value("b"), 21);
}

TEST(OrderedMap, Delete) {
  M m;
  m.Set("a", 1);
  m.Set("b", 2);
  m.Set("a", 3);
  // Taken before the deletion, so the checks below can look at a pair that has left the map.
  auto a = m.GetPair("a");
  EXPECT_EQ(m.Delete("a"), (std::pair{3, true}));
  EXPECT_EQ(keys(m), Strings{"b"});
  EXPECT_EQ(a->Next(), nullptr);
  EXPECT_EQ(a->Prev(), nullptr);
  EXPECT_EQ(a->Value, 3);  // still readable by whoever holds it
  EXPECT_EQ(m.Delete("a"), (std::pair{0, false}));
  // With one pair left, both ends must name it.
  EXPECT_EQ(m.Oldest(), m.Newest());
  m.Delete("b");
  EXPECT_EQ(m.Oldest(), nullptr);
  EXPECT_EQ(m.Newest(), nullptr);
  EXPECT_EQ(m.Len(), 0u);
  // An emptied map must take insertions again; an end still pointing at a deleted pair would show
  // up here as a wrong key list.
  m.Set("c", 1);
  EXPECT_EQ(keys(m), Strings{"c"});
}

TEST(OrderedMap, PairsMadeByHandHaveNoNeighbours) {
  Pair<std::string, int> p("x", 1);
  EXPECT_EQ(p.Next(), nullptr);
  EXPECT_EQ(p.Prev(), nullptr);
  M m = abc();
  auto held = m.GetPair("b");
  {
    // gone takes over the records and is destroyed at the end of the block, while held still keeps
    // the pair for "b".
    M gone = std::move(m);
  }
  EXPECT_EQ(held->Next(), nullptr);  // the map is gone: no dangling neighbours
}

TEST(OrderedMap, AddPairs) {
  M m;
  m.Set("b", 0);
  // The pairs are applied in list order. "b" exists, so it keeps first place and takes 2; "a" is
  // appended with 1 and then overwritten with 4 by its second entry, without moving.
  m.AddPairs({{"a", 1}, {"b", 2}, {"c", 3}, {"a", 4}});
  EXPECT_EQ(keys(m), (Strings{"b", "a", "c"}));
  EXPECT_EQ(m.Value("a"), 4);
  EXPECT_EQ(m.Value("b"), 2);
}

TEST(OrderedMap, ZeroRecord) {
  M m;
  EXPECT_EQ(m.Len(), 0u);
  EXPECT_EQ(m.Oldest(), nullptr);
  EXPECT_EQ(m.Newest(), nullptr);
  EXPECT_EQ(m.Get("a"), (std::pair{0, false}));
  // JSON tells a map that was never filled (null) from one that is merely empty ({}), while YAML
  // gives an empty mapping here. Both New(16) and a map emptied by Delete count as initialised.
  EXPECT_EQ(m.MarshalJSON().value(), "null");
  auto y = m.MarshalYAML();
  ASSERT_TRUE(y);
  EXPECT_TRUE(y->IsMap());
  EXPECT_EQ(y->size(), 0u);
  EXPECT_EQ(M::New(16).MarshalJSON().value(), "{}");
  M deleted;
  deleted.Set("a", 1);
  deleted.Delete("a");
  EXPECT_EQ(deleted.MarshalJSON().value(), "{}");  // initialised by the first insertion
}

TEST(OrderedMap, Moves) {
  // One move applied to a, b, c, and the key order it must leave.
  struct Case {
    const char* name;
    // The returned Error converts to false on success, also for moves that change nothing.
    std::function<Error(M&)> move;
    Strings want;
  };
  const std::vector<Case> cases = {
      {"ToFront", [](M& m) { return m.MoveToFront("c"); }, {"c", "a", "b"}},
      {"ToFrontAlreadyThere", [](M& m) { return m.MoveToFront("a"); }, {"a", "b", "c"}},
      {"ToBack", [](M& m) { return m.MoveToBack("a"); }, {"b", "c", "a"}},
      {"ToBackAlreadyThere", [](M& m) { return m.MoveToBack("c"); }, {"a", "b", "c"}},
      {"BeforeFront", [](M& m) { return m.MoveBefore("c", "a"); }, {"c", "a", "b"}},
      {"BeforeItself", [](M& m) { return m.MoveBefore("b", "b"); }, {"a", "b", "c"}},
      {"BeforeAlreadyThere", [](M& m) { return m.MoveBefore("a", "b"); }, {"a", "b", "c"}},
      {"BeforeLater", [](M& m) { return m.MoveBefore("a", "c"); }, {"b", "a", "c"}},
      {"AfterBack", [](M& m) { return m.MoveAfter("a", "c"); }, {"b", "c", "a"}},
      {"AfterAlreadyThere", [](M& m) { return m.MoveAfter("c", "b"); }, {"a", "b", "c"}},
      {"AfterItself", [](M& m) { return m.MoveAfter("a", "a"); }, {"a", "b", "c"}},
      {"AfterEarlier", [](M& m) { return m.MoveAfter("c", "a"); }, {"a", "c", "b"}},
  };
  // Each case starts from a fresh map, so no result depends on the cases before it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    M m = abc();
    EXPECT_FALSE(c.move(m));
    EXPECT_EQ(keys(m), c.want);
    // The expected list reversed must match the backward walk, which catches a Prev link that a
    // move forgot.
    EXPECT_EQ(keys_backwards(m), Strings(c.want.rbegin(), c.want.rend()));
    EXPECT_EQ(m.Value("a"), 1);  // lookups are unaffected
  }

  // Moves in a row on one map: c before a gives c, a, b, and c after b restores a, b, c. Sending a
  // to the back gives b, c, a, and c to the front then gives c, b, a.
  M m = abc();
  EXPECT_FALSE(m.MoveBefore("c", "a"));
  EXPECT_FALSE(m.MoveAfter("c", "b"));
  EXPECT_EQ(keys(m), (Strings{"a", "b", "c"}));
  EXPECT_EQ(m.GetAndMoveToBack("a").value(), 1);
  EXPECT_EQ(m.GetAndMoveToFront("c").value(), 3);
  EXPECT_EQ(keys(m), (Strings{"c", "b", "a"}));
}

TEST(OrderedMap, MissingKeys) {
  M m = abc();
  EXPECT_EQ(m.MoveToFront("x").text(), "missing key: x");
  EXPECT_EQ(m.MoveToBack("y").text(), "missing key: y");
  EXPECT_EQ(m.GetAndMoveToFront("x").error().text(), "missing key: x");
  EXPECT_EQ(m.GetAndMoveToBack("x").error().text(), "missing key: x");
  // The key is looked up before the mark.
  EXPECT_EQ(m.MoveBefore("x", "y").text(), "missing key: x");
  EXPECT_EQ(m.MoveBefore("a", "y").text(), "missing key: y");
  EXPECT_EQ(m.MoveAfter("x", "y").text(), "missing key: x");
  EXPECT_EQ(m.MoveAfter("a", "y").text(), "missing key: y");
  // Failed moves must leave the order alone, also when the key exists and only the mark is
  // missing.
  EXPECT_EQ(keys(m), (Strings{"a", "b", "c"}));
  OrderedMap<int, int> ints;
  EXPECT_EQ(ints.MoveToFront(42).text(), "missing key: 42");
  EXPECT_EQ(KeyNotFoundError<std::string>{"k"}.text(), "missing key: k");
}

TEST(OrderedMap, CopiesAreIndependent) {
  M m = abc();
  M copy = m;
  // If the copy shared its pairs with m, this write and the move below would show up in m.
  copy.Set("a", 10);
  copy.MoveToBack("a");
  EXPECT_EQ(keys(m), (Strings{"a", "b", "c"}));
  EXPECT_EQ(m.Value("a"), 1);
  EXPECT_EQ(keys(copy), (Strings{"b", "c", "a"}));
  // Assignment replaces both the values and the order m had.
  m = copy;
  EXPECT_EQ(keys(m), (Strings{"b", "c", "a"}));
  EXPECT_EQ(M(M()).MarshalJSON().value(), "null");  // a copy of the zero record is one too
}

// ---- JSON ----

TEST(OrderedMapJSON, ReadsAndWritesInDocumentOrder) {
  OrderedMap<std::string, json> m;
  ASSERT_FALSE(m.UnmarshalJSON(R"({"b":1,"a":"x"})"));
  EXPECT_EQ(keys(m), (Strings{"b", "a"}));
  // Each key and value is followed by a line feed, which therefore comes before the colon, comma
  // or closing brace. Code that compares output byte for byte relies on this.
  EXPECT_EQ(m.MarshalJSON().value(), "{\"b\"\n:1\n,\"a\"\n:\"x\"\n}");
  // Line feeds between tokens are plain whitespace in JSON, so the text still parses to the same
  // object.
  EXPECT_EQ(json::parse(m.MarshalJSON().value()), json::parse(R"({"b":1,"a":"x"})"));
}

TEST(OrderedMapJSON, ReadingMerges) {
  M m;
  m.Set("a", 1);
  m.Set("b", 2);
  // Reading does not clear the map: "a" is overwritten in place, "b" stays as it was and "c" is
  // appended.
  ASSERT_FALSE(m.UnmarshalJSON(R"({"c":1,"a":9})"));
  EXPECT_EQ(keys(m), (Strings{"a", "b", "c"}));
  EXPECT_EQ(m.Value("a"), 9);
  EXPECT_EQ(m.Value("b"), 2);
  EXPECT_EQ(m.Value("c"), 1);
}

TEST(OrderedMapJSON, RepeatedKeyKeepsFirstPlaceAndLastValue) {
  M m;
  ASSERT_FALSE(m.UnmarshalJSON(R"({"x":1,"y":2,"x":3})"));
  EXPECT_EQ(keys(m), (Strings{"x", "y"}));
  EXPECT_EQ(m.Value("x"), 3);
}

TEST(OrderedMapJSON, ReadFailures) {
  struct Case {
    const char* text;
    const char* want;  // exact text, or empty for any error
  };
  for (auto c : {Case{"[1]", "expect JSON object open with '{'"}, Case{"7", "expect JSON object open with '{'"},
                 Case{"null", "expect JSON object open with '{'"}, Case{R"({"a":1)", ""}, Case{"", ""},
                 Case{R"({"a":1} x)", ""}}) {
    SCOPED_TRACE(c.text);
    M m;
    Error e = m.UnmarshalJSON(c.text);
    ASSERT_TRUE(e);
    if (*c.want) {
      EXPECT_EQ(e.text(), c.want);
    }
    // Even the unclosed object and the one with trailing text, which both begin with a sound pair,
    // leave the map empty. Malformed text stores nothing, unlike a value of the wrong type.
    EXPECT_EQ(m.Len(), 0u);
  }
}

TEST(OrderedMapJSON, ValueFailureKeepsEarlierPairs) {
  M m;
  // The text is well formed, so pairs are stored one by one until "b" fails to convert; "c" is
  // never reached.
  Error e = m.UnmarshalJSON(R"({"a":1,"b":"not a number","c":3})");
  ASSERT_TRUE(e);
  EXPECT_NE(e.text().find("number"), std::string::npos) << e.text();
  EXPECT_EQ(keys(m), Strings{"a"});
}

TEST(OrderedMapJSON, EscapesHtmlAndBadUtf8) {
  OrderedMap<std::string, std::string> m;
  m.Set("<k&>", "a<b>&c");
  // The byte 0xff cannot occur in UTF-8, so it is written as the replacement character, the bytes
  // ef bf bd in the expected text.
  m.Set("bad", std::string("x\xff", 2));
  EXPECT_EQ(m.MarshalJSON().value(),
            "{\"\\u003ck\\u0026\\u003e\"\n:\"a\\u003cb\\u003e\\u0026c\"\n,\"bad\"\n:\"x\xef\xbf\xbd\"\n}");
  OrderedMap<std::string, std::string> back;
  ASSERT_FALSE(back.UnmarshalJSON(m.MarshalJSON().value()));
  EXPECT_EQ(back.Value("<k&>"), "a<b>&c");
}

TEST(OrderedMapJSON, NestedValuesKeepTheirOrder) {
  OrderedMap<std::string, json> m;
  const char* text = R"({"z":{"y":1,"x":[true,null,2.5]},"a":{"q":"w","b":{}}})";
  ASSERT_FALSE(m.UnmarshalJSON(text));
  std::string out = m.MarshalJSON().value();
  // Only the outer keys and values get line feeds; nested values are written compactly, with "y"
  // still ahead of "x".
  EXPECT_EQ(out, "{\"z\"\n:{\"y\":1,\"x\":[true,null,2.5]}\n,\"a\"\n:{\"q\":\"w\",\"b\":{}}\n}");
  OrderedMap<std::string, json> back;
  ASSERT_FALSE(back.UnmarshalJSON(out));
  EXPECT_EQ(back.MarshalJSON().value(), out);
}

TEST(OrderedMapJSON, IntegerAndEnumKeys) {
  enum class Port : std::uint16_t {};
  OrderedMap<int, std::string> ints;
  ASSERT_FALSE(ints.UnmarshalJSON(R"({"10":"a","-2":"b"})"));
  EXPECT_EQ(ints.Value(-2), "b");
  // Numeric keys are written as quoted digits, without the encoder's line feed.
  EXPECT_EQ(ints.MarshalJSON().value(), "{\"10\":\"a\"\n,\"-2\":\"b\"\n}");
  // A key must be a whole number in full: neither a fraction nor a word is accepted.
  EXPECT_TRUE(ints.UnmarshalJSON(R"({"1.5":"c"})"));
  EXPECT_TRUE(ints.UnmarshalJSON(R"({"x":"c"})"));

  OrderedMap<Port, int> ports;
  ASSERT_FALSE(ports.UnmarshalJSON(R"({"443":1,"80":2})"));
  EXPECT_EQ(ports.Value(Port{80}), 2);
  EXPECT_EQ(ports.MarshalJSON().value(), "{\"443\":1\n,\"80\":2\n}");
  // 70000 is above 65535, the largest value of the 16-bit type under Port, so it must be refused
  // and not wrapped to 4464.
  EXPECT_TRUE(ports.UnmarshalJSON(R"({"70000":1})"));
}

// A key with its own text form: writing adds the prefix "host:", and reading demands it and strips
// it again.
struct Host {
  std::string name;
  Result<std::string> MarshalText() const {
    // Gives the test below a key that cannot be written.
    if (name.empty()) return Fail(Error::New("empty host"));
    return "host:" + name;
  }
  Error UnmarshalText(std::string_view text) {
    if (!text.starts_with("host:")) return Error::New("not a host");
    // The prefix is five characters long and was checked above, so the cut stays in range:
    // "host:b" gives "b", and a bare "host:" gives an empty name.
    name = std::string(text.substr(5));
    return {};
  }
  friend bool operator==(const Host&, const Host&) = default;
};
// Hashes the same member that the defaulted equality compares, so equal hosts get equal hashes, as
// a hash lookup requires.
struct HostHash {
  std::size_t operator()(const Host& h) const { return std::hash<std::string>()(h.name); }
};

TEST(OrderedMapJSON, KeysThatWriteThemselvesAsText) {
  OrderedMap<Host, int, HostHash> m;
  m.Set(Host{"b"}, 1);
  m.Set(Host{"a"}, 2);
  EXPECT_EQ(m.MarshalJSON().value(), "{\"host:b\"\n:1\n,\"host:a\"\n:2\n}");
  OrderedMap<Host, int, HostHash> back;
  ASSERT_FALSE(back.UnmarshalJSON(m.MarshalJSON().value()));
  EXPECT_EQ(back.Value(Host{"a"}), 2);
  EXPECT_EQ(back.UnmarshalJSON(R"({"x":1})").text(), "not a host");
  m.Set(Host{}, 3);
  // One key that fails to write fails the whole call, with the key's own error and no partial
  // text.
  auto r = m.MarshalJSON();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "empty host");
}

// ---- YAML ----

TEST(OrderedMapYAML, RepeatedKeyKeepsFirstPlaceAndLastValue) {
  M m;
  ASSERT_FALSE(m.UnmarshalYAML(YAML::Load("b: 1\na: 2\nb: 3\n")));
  EXPECT_EQ(keys(m), (Strings{"b", "a"}));
  EXPECT_EQ(m.Value("b"), 3);
}

TEST(OrderedMapYAML, NotAMapping) {
  struct Case {
    const char* doc;
    const char* want;
  };
  // The number at the end goes with the kind of node, not its length: the nine-character text and
  // the null both give 8, and the sequences give 2.
  for (auto c : {Case{"just text", "pipeline must contain YAML mapping, has 8"},
                 Case{"[1, 2]", "pipeline must contain YAML mapping, has 2"},
                 Case{"- a\n- b\n", "pipeline must contain YAML mapping, has 2"},
                 Case{"~", "pipeline must contain YAML mapping, has 8"}}) {
    M m;
    EXPECT_EQ(m.UnmarshalYAML(YAML::Load(c.doc)).text(), c.want) << c.doc;
    EXPECT_EQ(m.MarshalJSON().value(), "null");  // a failed read leaves the record as it was
  }
  M m;
  YAML::Node root = YAML::Load("a: 1");
  // Looking up an absent key gives an undefined node, which is reported with 0, whereas the
  // explicit null above gives 8.
  EXPECT_EQ(m.UnmarshalYAML(root["missing"]).text(), "pipeline must contain YAML mapping, has 0");
}

TEST(OrderedMapYAML, ValueFailureKeepsEarlierPairs) {
  M m;
  // A sequence cannot become an int, so reading stops at "b" with "a" already stored.
  Error e = m.UnmarshalYAML(YAML::Load("a: 1\nb: [x]\nc: 3\n"));
  ASSERT_TRUE(e);
  EXPECT_EQ(keys(m), Strings{"a"});
}

TEST(OrderedMapYAML, ReadingMerges) {
  M m;
  m.Set("a", 1);
  m.Set("b", 2);
  ASSERT_FALSE(m.UnmarshalYAML(YAML::Load("c: 1\na: 9\n")));
  EXPECT_EQ(keys(m), (Strings{"a", "b", "c"}));
  EXPECT_EQ(m.Value("a"), 9);
}

TEST(OrderedMapYAML, RoundTripKeepsOrder) {
  // Mixes a key that needs quotes, a flow sequence, a nested mapping and a null, to show that
  // values of different shapes keep both place and content.
  const char* doc =
      "zeta: 8.8.8.8\n"
      "'+.example.com': [1.1.1.1, tls://dns.example]\n"
      "alpha:\n  nested: true\n  also: 2\n"
      "mid: ~\n";
  OrderedMap<std::string, YAML::Node> m;
  YAML::Node parsed = YAML::Load(doc);
  ASSERT_FALSE(m.UnmarshalYAML(parsed));
  EXPECT_EQ(keys(m), (Strings{"zeta", "+.example.com", "alpha", "mid"}));
  // Copies of a YAML::Node share their data, so this edit would reach the map if it had kept the
  // parsed nodes themselves.
  parsed["zeta"] = "changed";  // the map holds its own nodes
  EXPECT_EQ(m.Value("zeta").as<std::string>(), "8.8.8.8");

  auto node = m.MarshalYAML();
  ASSERT_TRUE(node);
  // Goes through text and a second parse, so the order is checked in what a reader of the document
  // would get.
  YAML::Emitter out;
  out << *node;
  ASSERT_TRUE(out.good());
  OrderedMap<std::string, YAML::Node> back;
  ASSERT_FALSE(back.UnmarshalYAML(YAML::Load(out.c_str())));
  EXPECT_EQ(keys(back), keys(m));
  EXPECT_EQ(back.Value("+.example.com")[1].as<std::string>(), "tls://dns.example");
  EXPECT_EQ(back.Value("alpha")["also"].as<int>(), 2);
  EXPECT_TRUE(back.Value("mid").IsNull());
  Strings nested;
  for (const auto& kv : back.Value("alpha")) nested.push_back(kv.first.as<std::string>());
  EXPECT_EQ(nested, (Strings{"nested", "also"}));

  // The order is taken anew at each MarshalYAML call, so the second document must start with
  // "mid".
  m.MoveToFront("mid");
  (*node)["zeta"] = "edited";  // the written node is a copy as well
  EXPECT_EQ(m.Value("zeta").as<std::string>(), "8.8.8.8");
  YAML::Emitter again;
  again << m.MarshalYAML().value();
  EXPECT_TRUE(std::string(again.c_str()).starts_with("mid: ~\n")) << again.c_str();
}

TEST(OrderedMapYAML, JSONAndYAMLAgreeOnOrder) {
  M m;
  ASSERT_FALSE(m.UnmarshalYAML(YAML::Load("c: 3\na: 1\nb: 2\n")));
  M viaJSON;
  ASSERT_FALSE(viaJSON.UnmarshalJSON(m.MarshalJSON().value()));
  EXPECT_EQ(keys(viaJSON), (Strings{"c", "a", "b"}));
  YAML::Emitter out;
  out << viaJSON.MarshalYAML().value();
  // The emitter adds no line feed after the last pair, hence none at the end of the expected text.
  EXPECT_EQ(std::string(out.c_str()), "c: 3\na: 1\nb: 2");
  OrderedMap<int, int> ints;
  ASSERT_FALSE(ints.UnmarshalYAML(YAML::Load("5: 1\n3: 2\n")));
  YAML::Emitter intsOut;
  intsOut << ints.MarshalYAML().value();
  EXPECT_EQ(std::string(intsOut.c_str()), "5: 1\n3: 2");
  EXPECT_TRUE(ints.UnmarshalYAML(YAML::Load("x: 1\n")));
}

}  // namespace
}  // namespace drovane::orderedmap
