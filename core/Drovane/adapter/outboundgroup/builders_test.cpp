/*
 * Drives the proxy builders through the whole configuration parse: a document goes in as YAML
 * text, and the resulting tables or the exact error text are compared. Each test parses with a
 * fresh context that has the builders installed, then reads the proxy table, the provider table
 * and the name list, which must agree with each other on names and order. Groups are followed one
 * level with Unwrap, so no connection is made to see what a group would pick. The last test checks
 * a large document against a simple sequential model computed beside it.
 */
#include "adapter/outboundgroup/builders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "adapter/outboundgroup/group.h"

namespace drovane::outboundgroup {
namespace {

// The lookup may return null for each name because it is consulted at dial time and these tests do
// not dial. With a null manager no connections are handed over for closing, and null downloads
// means directly.
config::ParseContext Context() {
  config::ParseContext ctx;
  ctx.builders = WithProxyBuilders(
      {}, [](const std::string&) { return nullptr; }, nullptr, nullptr);
  return ctx;
}

// Keeps the list's order and any repeats, so comparing the result checks order and count as well
// as membership.
std::vector<std::string> Names(const std::vector<std::shared_ptr<constant::Proxy>>& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p->Name());
  return out;
}

TEST(ProxyBuildersTest, EmptyDocumentHasBuiltinsDefaultAndGlobal) {
  auto cfg = config::Parse("mode: rule\n", Context());
  ASSERT_TRUE(cfg) << cfg.error().text();
  std::vector<std::string> keys;
  for (const auto& [name, p] : (*cfg)->Proxies) keys.push_back(name);
  // The expected names are in byte order, which is how iterating the table yields them. GLOBAL is
  // among them although the document defines no group.
  EXPECT_EQ(keys, (std::vector<std::string>{"COMPATIBLE", "DIRECT", "GLOBAL", "PASS", "PASS-RULE", "REJECT",
                                            "REJECT-DROP"}));
  ASSERT_EQ((*cfg)->Providers.size(), 1u);
  // Of the built-ins, DIRECT and REJECT alone become members of "default"; the others can be
  // looked up by name but are not offered there.
  EXPECT_EQ(Names((*cfg)->Providers.at("default")->Proxies()), (std::vector<std::string>{"DIRECT", "REJECT"}));
  EXPECT_EQ((*cfg)->ProxyNames, (std::vector<std::string>{"DIRECT", "REJECT"}));
  const auto& global = (*cfg)->Proxies.at("GLOBAL");
  EXPECT_EQ(global->Type(), constant::AdapterType::Selector);
  // This asserts that GLOBAL counts as switchable, since the optional holds a value; that the
  // switch took effect is shown by the Unwrap that follows.
  ASSERT_TRUE(SelectProxy(global, "REJECT", false));
  EXPECT_EQ(global->Unwrap({}, false)->Name(), "REJECT");
  // The dereference reaches the Status inside the optional: an unknown member is a failed switch
  // of a real group, whereas the next line expects no value because DIRECT is not a group.
  EXPECT_FALSE(*SelectProxy(global, "nope", false));
  EXPECT_FALSE(SelectProxy((*cfg)->Proxies.at("DIRECT"), "x", false));
}

// "outer" is written before the "inner" it refers to, so building strictly in document order would
// not find its member. The name list must still show document order.
TEST(ProxyBuildersTest, GroupsInDependencyOrderWithTheirProviders) {
  const char* doc =
      "proxies:\n"
      "  - {name: a, type: direct}\n"
      "  - {name: b, type: direct}\n"
      "proxy-groups:\n"
      "  - {name: outer, type: select, proxies: [inner, a]}\n"
      "  - {name: inner, type: fallback, proxies: [b, a], url: 'http://127.0.0.1:1/'}\n"
      "  - {name: all, type: select, include-all-proxies: true}\n"
      "proxy-providers:\n"
      "  inl: {type: inline, payload: [{name: i1, type: direct}]}\n";
  auto cfg = config::Parse(doc, Context());
  ASSERT_TRUE(cfg) << cfg.error().text();
  const auto& p = (*cfg)->Proxies;
  // Unwrap goes down one level: the answer is the group "inner", not the "b" that "inner" would
  // pick in turn.
  EXPECT_EQ(p.at("outer")->Unwrap({}, false)->Name(), "inner");
  EXPECT_EQ(p.at("inner")->Unwrap({}, false)->Name(), "b");
  // include-all takes the user's proxies in name order.
  EXPECT_EQ(Names((*cfg)->Providers.at("all")->Proxies()), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE((*cfg)->Providers.contains("inl"));
  // A group with listed members also gets a provider under its own name, next to the declared
  // ones, which is why group and provider names can collide.
  EXPECT_TRUE((*cfg)->Providers.contains("outer"));
  // "default" follows the name list: DIRECT, REJECT, proxies, groups in document order.
  EXPECT_EQ(Names((*cfg)->Providers.at("default")->Proxies()),
            (std::vector<std::string>{"DIRECT", "REJECT", "a", "b", "outer", "inner", "all"}));
  // Without a selection GLOBAL stands on the first member of "default".
  EXPECT_EQ(p.at("GLOBAL")->Unwrap({}, false)->Name(), "DIRECT");
}

TEST(ProxyBuildersTest, ConfigurationErrors) {
  struct Case {
    const char* doc;
    // Null where two messages are acceptable: with p1 and p2 dialling through each other, the
    // cycle may be reported from either one.
    const char* error;
  };
  // In the first document D depends on no group and drops out, leaving A and B. In the second, Z's
  // extra DIRECT member does not free it from the loop. The name cases show that proxies, groups
  // and built-ins share one set of names, and that a group must not take a provider's name either.
  // Indexes such as "proxy group[0]" count from zero.
  const Case cases[] = {
      {"proxy-groups:\n"
       "  - {name: A, type: select, proxies: [B]}\n"
       "  - {name: B, type: select, proxies: [A]}\n"
       "  - {name: C, type: select, proxies: [A]}\n"
       "  - {name: D, type: select, proxies: [DIRECT]}\n",
       // C only reaches the cycle and is taken off with the groups outside it.
       "loop is detected in ProxyGroup, please check following ProxyGroups: [A B]"},
      {"proxy-groups:\n"
       "  - {name: X, type: select, proxies: [Y]}\n"
       "  - {name: Y, type: select, proxies: [Z]}\n"
       "  - {name: Z, type: select, proxies: [X, DIRECT]}\n",
       "loop is detected in ProxyGroup, please check following ProxyGroups: [X Y Z]"},
      {"proxies:\n"
       "  - {name: p1, type: direct, dialer-proxy: p2}\n"
       "  - {name: p2, type: direct, dialer-proxy: p1}\n",
       nullptr},
      {"proxies:\n  - {name: p1, type: direct, dialer-proxy: p1}\n",
       "proxy [p1] has circular dialer-proxy dependency"},
      {"proxies:\n  - {name: p1, type: direct, dialer-proxy: gone}\n", "proxy [p1] dialer-proxy [gone] not found"},
      {"proxies:\n  - {name: DIRECT, type: direct}\n", "proxy DIRECT is the duplicate name"},
      {"proxy-groups:\n  - {name: g, type: select, proxies: [DIRECT]}\n  - {name: g, type: select, proxies: [DIRECT]}\n",
       "ProxyGroup g: duplicate group name"},
      {"proxies:\n  - {name: a, type: direct}\nproxy-groups:\n  - {name: a, type: select, proxies: [DIRECT]}\n",
       "proxy group a: the duplicate name"},
      {"proxy-providers:\n  sub: {type: inline, payload: [{name: s, type: direct}]}\n"
       "proxy-groups:\n  - {name: sub, type: select, proxies: [DIRECT]}\n",
       "proxy group[0]: sub: duplicate provider name"},
      {"proxy-groups:\n  - {name: g, type: select, proxies: [nobody]}\n", "proxy group[0]: g: 'nobody' not found"},
      {"proxy-providers:\n  default: {type: inline}\n", "can not defined a provider called `default`"},
  };
  for (const auto& c : cases) {
    auto cfg = config::Parse(c.doc, Context());
    ASSERT_FALSE(cfg) << c.doc;
    if (c.error) {
      EXPECT_EQ(cfg.error().text(), c.error) << c.doc;
    } else {
      const std::string text = cfg.error().text();
      EXPECT_TRUE(text == "proxy [p1] has circular dialer-proxy dependency" ||
                  text == "proxy [p2] has circular dialer-proxy dependency")
          << text;
    }
  }
}

// REJECT is listed first so that the result tells the user's group from a generated one, which
// would start at DIRECT. A generated GLOBAL is not a member of "default", but a user's is, like
// any other group.
TEST(ProxyBuildersTest, UserGlobalIsKeptAndIsAMemberOfDefault) {
  const char* doc =
      "proxy-groups:\n"
      "  - {name: GLOBAL, type: select, proxies: [REJECT, DIRECT]}\n";
  auto cfg = config::Parse(doc, Context());
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ((*cfg)->Proxies.at("GLOBAL")->Unwrap({}, false)->Name(), "REJECT");
  EXPECT_EQ(Names((*cfg)->Providers.at("default")->Proxies()), (std::vector<std::string>{"DIRECT", "REJECT", "GLOBAL"}));
}

// A line's thousands of proxies are taken into the tables together: the
// outcome is the one taking them one by one in document order gives, for
// names out of their sorted order and faults in any piece: the first entry
// that does not build or whose name a proxy before it (or a built-in) has.
TEST(ProxyBuildersTest, ALineOfProxiesIsTakenAsOneByOneTakesIt) {
  // 7919 shares no factor with 2000, so the formula gives each entry a different name: entries 0,
  // 1 and 2 become p0, p1919 and p1838. A duplicate can therefore come only from an edit. Changing
  // the count to a multiple of 7919 would break this.
  constexpr int kCount = 2000;
  // Names in a scrambled order: p<(i * 7919) % 2000>.
  const auto baseName = [](int i) { return fmt::format("p{}", (i * 7919) % kCount); };
  // Edits apply in list order and may hit one entry twice, as the case with a faulty entry and a
  // taken name does. nameOf refers to the entry's unedited name.
  struct Edit {
    int at;
    const char* name;  // another entry's name, or a built-in's; null keeps it
    int nameOf;        // with name null and nameOf >= 0: entry nameOf's name
    bool bad;          // a kind nothing builds
  };
  struct Case {
    const char* what;
    std::vector<Edit> edits;
  };
  // What counts is where the second use of a name stands, not the first. In "the later pair stops
  // first", entry 900 repeats entry 200's p1800 and entry 1500 repeats entry 100's p1900; the walk
  // reaches 900 first, so p1800 is reported even though p1900 was in use earlier.
  const Case cases[] = {
      {"none", {}},
      {"a name twice", {{1700, nullptr, 300, false}}},
      {"a name twice, a fault after", {{1700, nullptr, 300, false}, {1800, nullptr, -1, true}}},
      {"a fault, a name twice after", {{900, nullptr, -1, true}, {1700, nullptr, 300, false}}},
      {"built-ins' names", {{1500, "PASS-RULE", -1, false}, {1200, "DIRECT", -1, false}}},
      {"a name three times", {{600, nullptr, 100, false}, {1900, nullptr, 100, false}}},
      {"a faulty entry with a taken name", {{400, nullptr, 100, false}, {400, nullptr, -1, true}}},
      {"the later pair stops first", {{1500, nullptr, 100, false}, {900, nullptr, 200, false}}},
      {"neighbours and pieces apart", {{1999, nullptr, 1998, false}, {513, nullptr, 2, false}}},
      {"the last entry faulty", {{kCount - 1, nullptr, -1, true}}},
      // Sorted among the built-ins: the tables are filled around them.
      {"names between the built-ins'",
       {{10, "A", -1, false}, {1990, "DIRECT-2", -1, false}, {30, "E", -1, false}, {31, "PASS-Q", -1, false},
        {700, "REJECT-A", -1, false}, {5, "COMPATIBLE0", -1, false}, {6, "Z", -1, false}}},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // Half the line names the other half's again, last first: one by one
  // stops at the first of the second half; each name's first entry is no
  // stop, however the sort moves equal names.
  Case mirrored{"the second half repeats the first", {}};
  // k = 0 gives entry 1000 the name of entry 999, and k = 999 gives entry 1999 the name of entry
  // 0. The expected stop is entry 1000 with p1081.
  for (int k = 0; k < kCount / 2; ++k) mirrored.edits.push_back({kCount / 2 + k, nullptr, kCount / 2 - 1 - k, false});
  all.push_back(mirrored);
  for (const Case& c : all) {
    std::vector<std::string> names;
    std::vector<bool> bad(kCount, false);
    for (int i = 0; i < kCount; ++i) names.push_back(baseName(i));
    for (const Edit& e : c.edits) {
      if (e.name) names[std::size_t(e.at)] = e.name;
      if (e.nameOf >= 0) names[std::size_t(e.at)] = baseName(e.nameOf);
      if (e.bad) bad[std::size_t(e.at)] = true;
    }
    std::string doc = "proxies:\n";
    for (int i = 0; i < kCount; ++i)
      doc += fmt::format("  - {{name: {}, type: {}}}\n", names[std::size_t(i)], bad[std::size_t(i)] ? "nosuch" : "direct");
    doc += "proxy-groups:\n  - {name: all, type: select, include-all-proxies: true}\n";

    // One by one.
    std::set<std::string> seen{"DIRECT", "REJECT", "REJECT-DROP", "COMPATIBLE", "PASS", "PASS-RULE"};
    // Stays empty when the document should parse; the loop below ends as soon as it is set, so the
    // first fault in document order wins.
    std::string expected;
    for (int i = 0; i < kCount && expected.empty(); ++i) {
      // The kind is tested before the name, so an entry with both faults is reported as one that
      // does not build. Just the prefix with the entry's index is modelled, hence the starts_with
      // below.
      if (bad[std::size_t(i)]) expected = fmt::format("proxy {}: ", i);
      else if (!seen.insert(names[std::size_t(i)]).second)
        expected = fmt::format("proxy {} is the duplicate name", names[std::size_t(i)]);
    }

    auto cfg = config::Parse(doc, Context());
    if (!expected.empty()) {
      ASSERT_FALSE(cfg) << c.what;
      EXPECT_TRUE(cfg.error().text().starts_with(expected)) << c.what << ": " << cfg.error().text();
      continue;
    }
    ASSERT_TRUE(cfg) << c.what << ": " << cfg.error().text();
    const config::Config& got = **cfg;
    // The generated GLOBAL is absent from the name list, though it is counted in the table's size
    // further down.
    std::vector<std::string> inOrder{"DIRECT", "REJECT"};
    inOrder.insert(inOrder.end(), names.begin(), names.end());
    inOrder.push_back("all");
    EXPECT_EQ(got.ProxyNames, inOrder) << c.what;
    // The options hold the document's proxies alone, in document order, without built-ins or
    // groups. The loop indexes by this size, so a mismatch must end the test here.
    ASSERT_EQ(got.ProxyOptions.size(), names.size()) << c.what;
    for (std::size_t i = 0; i < names.size(); ++i) {
      ASSERT_EQ(got.ProxyOptions[i].Name, names[i]) << c.what;
      EXPECT_EQ(got.ProxyOptions[i].Type, "direct");
      ASSERT_NE(got.ProxyOptions[i].Mapping.Find("name"), nullptr);
      EXPECT_EQ(got.ProxyOptions[i].Mapping.Find("name")->AsString(), names[i]);
      const auto it = got.Proxies.find(names[i]);
      ASSERT_NE(it, got.Proxies.end()) << names[i];
      EXPECT_EQ(it->second->Name(), names[i]);
    }
    // The built-ins, the proxies, "all" and GLOBAL.
    EXPECT_EQ(got.Proxies.size(), 6 + names.size() + 2) << c.what;
    // Byte order, not numeric: p10 sorts before p2, and capitals such as "Z" come before each p
    // name.
    std::vector<std::string> sorted = names;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(Names(got.Providers.at("all")->Proxies()), sorted) << c.what;
    std::vector<std::string> members = inOrder;
    EXPECT_EQ(Names(got.Providers.at("default")->Proxies()), members) << c.what;
    // GLOBAL's members are the tables' own proxies.
    const auto defaults = got.Providers.at("default")->Proxies();
    // Compares addresses, not names: a second record built under the same name would pass the
    // checks above but fail here.
    for (std::size_t k = 0; k < defaults.size(); ++k)
      ASSERT_EQ(defaults[k].get(), got.Proxies.at(inOrder[k]).get()) << inOrder[k];
  }
}

}  // namespace
}  // namespace drovane::outboundgroup
