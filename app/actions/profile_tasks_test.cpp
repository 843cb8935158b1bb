/*
 * Builds core configurations from small JSON documents and checks what the document, the settings
 * and the overrides give together. A test makes a state from a document, changes the few settings
 * it is about, and looks at the built map or, where text, digest or warnings matter, at the
 * encoded profile. Many expectations settle which source prevails for a key, and some the order of
 * keys, since equal input must give equal text. Worker tasks are waited for with Await and held
 * against direct calls or fixed values.
 */
#include "actions/profile_tasks.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "testing/app_test_util.h"

namespace kalvento {
namespace {

using testing::Await;

Json Doc(const char* json) { return Json::parse(json); }

// The id 42 and the profiles path return in the expected provider paths, such as
// /home/u/profiles/providers/42/rules, so they must change together. What a test does not set
// afterwards keeps its default, and several expectations rest on those defaults, for example mode
// "rule".
MakeRealProfileState StateOf(Json raw) {
  MakeRealProfileState s;
  s.profilesPath = QStringLiteral("/home/u/profiles");
  s.profileId = 42;
  s.rawConfig = std::move(raw);
  s.defaultUA = QStringLiteral("Tellurio/1.0");
  return s;
}

// Throws on an element that is not a string, so a comparison also proves the element types. A
// plain JSON string iterates as one element, itself, so this cannot tell "x" from ["x"]; values
// that must stay plain text are compared directly.
QStringList Strings(const Json& j) {
  QStringList out;
  for (const Json& v : j) out.append(QString::fromStdString(v.get<std::string>()));
  return out;
}

TEST(ProfileBuilder, AnEmptyProfileGetsEveryMapAndTheSettings) {
  MakeRealProfileState s = StateOf(Json::object());
  s.realPatchConfig.mixedPort = 7891;
  const Json out = buildRealProfileMap(s, {});
  for (const char* key : {"tun", "profile", "hosts", "dns"}) EXPECT_TRUE(out.at(key).is_object()) << key;
  EXPECT_EQ(out.at("external-controller"), "");
  EXPECT_FALSE(out.contains("secret"));
  EXPECT_EQ(out.at("mixed-port"), 7891);
  EXPECT_EQ(out.at("mode"), "rule");
  EXPECT_EQ(out.at("find-process-mode"), "always");
  EXPECT_EQ(out.at("profile").at("store-selected"), false);
  EXPECT_EQ(out.at("global-ua"), "Tellurio/1.0");
  EXPECT_EQ(out.at("geodata-loader"), "memconservative");
  EXPECT_EQ(out.at("tun").at("stack"), "mixed");
  EXPECT_EQ(out.at("rules"), Json::array());
  // The keys the core reads for the geo databases.
  std::vector<std::string> geo;
  for (const auto& [k, v] : out.at("geox-url").items()) geo.push_back(k);
  EXPECT_EQ(geo, (std::vector<std::string>{"mmdb", "asn", "geoip", "geosite"}));
}

// Writing to a key the document has leaves it where it stands; a key it lacks goes to the end. So
// "mode" stays second although its value changes from "global" to "rule", and
// "external-controller" is the first key after the document's three.
TEST(ProfileBuilder, KeysOfTheProfileKeepTheirPlaceAndNewOnesFollowInOrder) {
  const Json out = buildRealProfileMap(StateOf(Doc(R"({"rules":["MATCH,DIRECT"],"mode":"global","tun":{"mtu":1400}})")), {});
  std::vector<std::string> keys;
  for (const auto& [k, v] : out.items()) keys.push_back(k);
  // ASSERT rather than EXPECT: with fewer keys the indexing below could read past the end of the
  // vector.
  ASSERT_GE(keys.size(), 6u);
  EXPECT_EQ(keys[0], "rules");
  EXPECT_EQ(keys[1], "mode");
  EXPECT_EQ(keys[2], "tun");
  EXPECT_EQ(keys[3], "external-controller");
  EXPECT_EQ(keys[4], "external-ui");
  EXPECT_EQ(out.at("mode"), "rule");
  EXPECT_EQ(out.at("tun").at("mtu"), 1400);  // other TUN keys stay
  std::vector<std::string> tunKeys;
  for (const auto& [k, v] : out.at("tun").items()) tunKeys.push_back(k);
  EXPECT_EQ(tunKeys, (std::vector<std::string>{"mtu", "enable", "device", "dns-hijack", "stack", "route-address",
                                               "auto-route"}));
}

TEST(ProfileBuilder, HostsAreSplitAtCommasBlanksAndSemicolons) {
  MakeRealProfileState s = StateOf(Doc(R"({"hosts":{"keep.lan":"10.0.0.9","three.lan":"old"}})"));
  // Separators in a run count as one, so "a.example ,; b.example" gives two parts with no empty
  // one between. "a.example, " has only one part that is not empty, so it becomes no list and
  // stays exactly as typed, comma and blank included.
  s.realPatchConfig.hosts = {{"three.lan", "a.example, b.example;c.example"},
                             {"one.lan", "1.2.3.4"},
                             {"trailing.lan", "a.example, "},
                             {"runs.lan", "a.example ,; b.example"}};
  const Json hosts = buildRealProfileMap(s, {}).at("hosts");
  EXPECT_EQ(hosts.at("keep.lan"), "10.0.0.9");
  EXPECT_EQ(Strings(hosts.at("three.lan")), (QStringList{"a.example", "b.example", "c.example"}));
  EXPECT_EQ(hosts.at("one.lan"), "1.2.3.4");
  EXPECT_EQ(hosts.at("trailing.lan"), "a.example, ");
  EXPECT_EQ(Strings(hosts.at("runs.lan")), (QStringList{"a.example", "b.example"}));
}

TEST(ProfileBuilder, TheFourDnsCombinations) {
  struct Case {
    const char* name;
    bool profileDnsOn;
    bool overrideDns;
    bool appendSystemDns;
    bool fromSettings;
    int systemCount;
  };
  const Case cases[] = {
      {"off, no override", false, false, false, true, 1},
      {"off, no override, system appended too", false, false, true, true, 1},
      {"on, no override", true, false, false, false, 0},
      {"on, no override, system appended", true, false, true, false, 1},
      {"on, override", true, true, false, true, 0},
      {"off, override", false, true, false, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json raw = Doc(R"({"dns":{"nameserver":["9.9.9.9"],"listen":"0.0.0.0:53"}})");
    raw["dns"]["enable"] = c.profileDnsOn;
    MakeRealProfileState s = StateOf(raw);
    s.overrideDns = c.overrideDns;
    s.appendSystemDns = c.appendSystemDns;
    s.realPatchConfig.dns.nameserverPolicy = {{"+.corp.example", "10.0.0.1, 10.0.0.2"}, {"geosite:cn", "223.5.5.5"}};
    const Json dns = buildRealProfileMap(s, {}).at("dns");
    const QStringList ns = Strings(dns.at("nameserver"));
    EXPECT_EQ(ns.count("system://"), c.systemCount);
    if (c.fromSettings) {
      EXPECT_EQ(dns.at("listen"), "127.0.0.1:1053");
      EXPECT_EQ(ns.first(), "https://doh.pub/dns-query");
      EXPECT_EQ(Strings(dns.at("nameserver-policy").at("+.corp.example")), (QStringList{"10.0.0.1", "10.0.0.2"}));
      EXPECT_EQ(dns.at("nameserver-policy").at("geosite:cn"), "223.5.5.5");
      EXPECT_EQ(dns.at("enhanced-mode"), "fake-ip");
    } else {
      EXPECT_EQ(dns.at("listen"), "0.0.0.0:53");
      EXPECT_EQ(ns.first(), "9.9.9.9");
      EXPECT_FALSE(dns.contains("nameserver-policy"));
    }
  }
}

// An added rule whose target is the word MATCH, in any letter case, takes the target of the
// document's last MATCH rule: "DOMAIN,b.example,match" becomes "DOMAIN,b.example,Last" when
// "MATCH,First" is followed by "MATCH,Last". A real target such as REJECT is left alone. Added
// rules stand before the document's, in the order given.
TEST(ProfileBuilder, AddedMatchRulesTakeTheTargetOfTheProfilesLastMatch) {
  struct Case {
    const char* name;
    const char* profileRules;
    QStringList added;
    QStringList expected;
  };
  const Case cases[] = {
      {"last MATCH wins", R"(["DOMAIN,a.example,DIRECT","MATCH,First","MATCH,Last"])",
       {"DOMAIN,b.example,match", "DOMAIN,c.example,REJECT"},
       {"DOMAIN,b.example,Last", "DOMAIN,c.example,REJECT", "DOMAIN,a.example,DIRECT", "MATCH,First", "MATCH,Last"}},
      {"any letter case", R"(["MATCH,Proxy"])", {"DOMAIN-SUFFIX,x.example,MaTcH"},
       {"DOMAIN-SUFFIX,x.example,Proxy", "MATCH,Proxy"}},
      {"no MATCH keeps the target", R"(["DOMAIN,a.example,DIRECT"])", {"DOMAIN,b.example,MATCH"},
       {"DOMAIN,b.example,MATCH", "DOMAIN,a.example,DIRECT"}},
      {"no rules at all", "[]", {"DOMAIN,b.example,DIRECT"}, {"DOMAIN,b.example,DIRECT"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json raw = Json::object();
    raw["rules"] = Json::parse(c.profileRules);
    MakeRealProfileState s = StateOf(raw);
    for (const QString& line : c.added) s.addedRules.append(Rule::parse(line, 1));
    EXPECT_EQ(Strings(buildRealProfileMap(s, {}).at("rules")), c.expected);
  }
}

// The state carries added and custom rules at once. With custom rules present neither the added
// rule nor the document's "MATCH,Old" reaches the output, and the custom groups replace the
// document's list instead of extending it.
TEST(ProfileBuilder, CustomRulesAndGroupsReplaceTheProfiles) {
  MakeRealProfileState s = StateOf(Doc(R"({"rules":["MATCH,Old"],"proxy-groups":[{"name":"Old","type":"select","proxies":["DIRECT"]}]})"));
  s.addedRules = {Rule::parse("DOMAIN,added.example,DIRECT", 1)};
  Rule final{3, RuleAction::MATCH, std::nullopt, QStringLiteral("Mine"), {}, {}, false, false, {}};
  s.rules = {Rule::parse("DOMAIN,custom.example,Mine", 2), final};
  ProxyGroup g;
  g.profileId = 42;
  g.id = 7;
  g.name = QStringLiteral("Mine");
  g.type = GroupType::URLTest;
  g.proxies = QStringList{"DIRECT"};
  g.url = QStringLiteral("http://127.0.0.1:1/");
  g.order = QStringLiteral("a0");
  s.proxyGroups = {g};
  const Json out = buildRealProfileMap(s, {});
  EXPECT_EQ(Strings(out.at("rules")), (QStringList{"DOMAIN,custom.example,Mine", "MATCH,Mine"}));
  ASSERT_EQ(out.at("proxy-groups").size(), 1u);
  const Json& group = out.at("proxy-groups")[0];
  EXPECT_EQ(group.at("name"), "Mine");
  EXPECT_EQ(group.at("type"), "url-test");
  // "id", "profileId" and "order" are set on the group but are the app's own bookkeeping, so they
  // must not reach the core. "use" and "interval" were not set, and an unset field is left out
  // rather than written as null.
  for (const char* key : {"id", "profileId", "order", "use", "interval"}) EXPECT_FALSE(group.contains(key)) << key;
}

TEST(ProfileBuilder, ADocumentNotTheUsersOwnOpensOnlyWhatTheSettingsOpen) {
  // Relative paths are taken from /home/u, the parent of the profiles directory, so "in-place"
  // lands inside providers/42. "climbing" starts with the same text, but its three ".." lead back
  // to /home/u and on to /home/u/.ssh; a path has to be resolved before it is compared with the
  // permitted directory.
  const Json raw = Doc(R"({
    "external-controller": "0.0.0.0:9090", "external-controller-tls": "0.0.0.0:9443",
    "external-controller-unix": "/tmp/x.sock", "secret": "theirs", "allow-lan": true, "bind-address": "0.0.0.0",
    "tuic-server": {"enable": true, "listen": "0.0.0.0:443"},
    "dns": {"enable": true, "listen": "0.0.0.0:53", "nameserver": ["1.1.1.1"]},
    "rule-providers": {
      "in-place": {"type": "file", "behavior": "domain", "path": "./profiles/providers/42/rules/a.txt"},
      "absolute": {"type": "file", "behavior": "domain", "path": "/etc/passwd"},
      "climbing": {"type": "file", "behavior": "domain", "path": "./profiles/providers/42/../../../.ssh/id_ed25519"},
      "home": {"type": "file", "behavior": "domain", "path": "outside.txt"},
      "fetched": {"type": "http", "behavior": "domain", "url": "https://rules.example/a.txt", "path": "/etc/cron.d/x"}}})");
  MakeRealProfileState s = StateOf(raw);
  s.realPatchConfig.dns.listen = "127.0.0.1:1053";
  const Json out = buildRealProfileMap(s, {.subscription = true, .controllerSecret = {}});
  EXPECT_EQ(out.at("external-controller"), "");
  EXPECT_FALSE(out.at("allow-lan").get<bool>());
  for (const char* key : {"external-controller-tls", "external-controller-unix", "secret", "bind-address", "tuic-server"})
    EXPECT_FALSE(out.contains(key)) << key;
  EXPECT_EQ(out.at("dns").at("listen"), "127.0.0.1:1053");
  const Json& providers = out.at("rule-providers");
  EXPECT_TRUE(providers.contains("in-place"));
  EXPECT_TRUE(providers.contains("fetched"));  // downloads into its own directory
  // rfind with position 0 can match only at the start, so 0 means that the path begins with this
  // directory.
  EXPECT_EQ(providers.at("fetched").at("path").get<std::string>().rfind("/home/u/profiles/providers/42/rules/", 0), 0u);
  for (const char* name : {"absolute", "climbing", "home"}) EXPECT_FALSE(providers.contains(name)) << name;

  // The user's own document keeps what it says.
  const Json own = buildRealProfileMap(StateOf(raw), {});
  EXPECT_EQ(own.at("dns").at("listen"), "0.0.0.0:53");
  EXPECT_TRUE(own.at("rule-providers").contains("absolute"));
  EXPECT_TRUE(own.contains("tuic-server"));
}

// Goes through the encoded text, so the YAML step is covered too. Dropping the section must leave
// one warning that names it; a local document keeps it without a warning.
TEST(ProfileBuilder, ListenersOfASubscriptionAreLeftOutAndLocalOnesKept) {
  const Json raw = Doc(R"({"listeners":[{"name":"in","type":"mixed","port":10808,"listen":"0.0.0.0"}]})");
  const RealProfile sub = buildRealProfile(StateOf(raw), {.subscription = true, .controllerSecret = {}});
  EXPECT_FALSE(YAML::Load(sub.text.toStdString())["listeners"]);
  ASSERT_EQ(sub.warnings.size(), 1);
  EXPECT_TRUE(sub.warnings.first().contains("listeners"));
  const RealProfile local = buildRealProfile(StateOf(raw), {});
  EXPECT_EQ(YAML::Load(local.text.toStdString())["listeners"][0]["port"].as<int>(), 10808);
  EXPECT_TRUE(local.warnings.isEmpty());
}

// The secret from the options is written over the document's "theirs" once the controller is open.
// While it is closed, passing a secret does not open it and the address stays empty.
TEST(ProfileBuilder, AnOpenControllerCarriesTheSecret) {
  MakeRealProfileState s = StateOf(Doc(R"({"secret":"theirs"})"));
  EXPECT_EQ(buildRealProfileMap(s, {.subscription = false, .controllerSecret = "ours"}).at("external-controller"), "");
  s.realPatchConfig.externalController = ExternalControllerStatus::open;
  const Json out = buildRealProfileMap(s, {.subscription = false, .controllerSecret = "ours"});
  EXPECT_EQ(out.at("external-controller"), "127.0.0.1:9090");
  EXPECT_EQ(out.at("secret"), "ours");
}

// An http provider gets a path made of the directory for its kind ("proxies" or "rules") and the
// MD5 of its URL, whether the document gives a path or not, and this holds for a local document
// too. A file provider of a local document keeps its own path.
TEST(ProfileBuilder, RemoteProvidersLiveInTheProfilesDirectory) {
  const Json out = buildRealProfileMap(StateOf(Doc(R"({
    "proxy-providers": {"remote": {"type": "http", "url": "https://sub.example/p", "path": "/etc/passwd"},
                        "local": {"type": "file", "path": "./mine.yaml"}},
    "rule-providers": {"r": {"type": "http", "url": "https://sub.example/r", "behavior": "domain"}}})")),
                                       {});
  EXPECT_EQ(out.at("proxy-providers").at("remote").at("path"),
            ("/home/u/profiles/providers/42/proxies/" + md5Hex("https://sub.example/p")).toStdString());
  EXPECT_EQ(out.at("proxy-providers").at("local").at("path"), "./mine.yaml");
  EXPECT_EQ(out.at("rule-providers").at("r").at("path"),
            ("/home/u/profiles/providers/42/rules/" + md5Hex("https://sub.example/r")).toStdString());
}

// Inside a list the number 80 becomes the text "80", so it has one type with ranges such as
// "8080-8880". A single port outside a list stays a number, and a protocol without ports is given
// none.
TEST(ProfileBuilder, SnifferPortsBecomeTexts) {
  const Json out = buildRealProfileMap(StateOf(Doc(R"({"sniffer":{"enable":true,"sniff":{
    "HTTP":{"ports":[80,"8080-8880"]},"TLS":{"ports":443},"QUIC":{}}}})")),
                                       {});
  const Json& sniff = out.at("sniffer").at("sniff");
  EXPECT_EQ(sniff.at("HTTP").at("ports"), Json::parse(R"(["80","8080-8880"])"));
  EXPECT_EQ(sniff.at("TLS").at("ports"), 443);
  EXPECT_FALSE(sniff.at("QUIC").contains("ports"));
}

TEST(ProfileBuilder, EqualInputsGiveEqualBytesAndTheDigestOfThem) {
  const char* doc = R"({"proxies":[{"name":"a","type":"socks5","server":"127.0.0.1","port":1}],
                        "rules":["MATCH,a"],"hosts":{"x":"1.1.1.1"}})";
  MakeRealProfileState s = StateOf(Doc(doc));
  s.realPatchConfig.hosts = {{"y", "a, b"}};
  const RealProfile a = buildRealProfile(s);
  const RealProfile b = buildRealProfile(StateOf(Doc(doc)).copyWith([&](MakeRealProfileState& t) {
    t.realPatchConfig.hosts = {{"y", "a, b"}};
  }));
  EXPECT_EQ(a.text, b.text);
  EXPECT_EQ(a.digest, b.digest);
  EXPECT_EQ(a.digest, md5Hex(a.text));
  EXPECT_EQ(a.digest.size(), 32);
  EXPECT_EQ(a.digest, a.digest.toLower());
  EXPECT_TRUE(a.text.endsWith('\n'));
  // An unforced apply stops when the digest is the one last applied, so a changed setting must
  // change the digest or it would not reach the core.
  s.realPatchConfig.mixedPort = 1;
  EXPECT_NE(buildRealProfile(s).digest, a.digest);
  // The worker gives the same.
  const RealProfile w = Await(makeRealProfileTask(StateOf(Doc(doc)).copyWith([&](MakeRealProfileState& t) {
    t.realPatchConfig.hosts = {{"y", "a, b"}};
  })));
  EXPECT_EQ(w.text, a.text);
}

// Strings are quoted and numbers are not, so 1 and "1" stay apart when the text is read back. A
// parse failure on the worker must reach the waiting caller as AppError, not as the JSON library's
// own exception.
TEST(ProfileBuilder, YamlAndJsonTasks) {
  EXPECT_EQ(Await(encodeYamlTask(Doc(R"({"a":[1,"x"]})"))), "a:\n  - 1\n  - \"x\"\n");
  EXPECT_EQ(Await(decodeJSONTask(QStringLiteral(R"({"b":true})"))), Doc(R"({"b":true})"));
  EXPECT_THROW(Await(decodeJSONTask(QStringLiteral("{"))), AppError);
}

// The report's "all" list sets the order of the groups, and entries that are no groups, here "a"
// and "b", are passed over. A member without an entry in the report is dropped but its group
// stays: "Ghost" names two unknown members and ends up listed and empty.
TEST(ProfileBuilder, GroupsOfAProxyReport) {
  ComputeGroupsState empty;
  EXPECT_TRUE(toGroups(empty).isEmpty());

  ComputeGroupsState s;
  s.proxiesData = ProxiesData::fromJson(Doc(R"({"proxies":{
      "GLOBAL":{"name":"GLOBAL","type":"Selector","all":["b","a"],"now":"b"},
      "a":{"name":"a","type":"Socks5"},
      "b":{"name":"b","type":"Http"},
      "Ghost":{"name":"Ghost","type":"Selector","all":["nobody","none"]},
      "Auto":{"name":"Auto","type":"URLTest","all":["a"]}},
    "all":["Auto","a","Ghost","GLOBAL","b"]})"));
  s.sortType = ProxiesSortType::name;
  const QList<Group> groups = toGroups(s);
  ASSERT_EQ(groups.size(), 3);
  EXPECT_EQ(groups[0].name, "Auto");
  EXPECT_EQ(groups[1].name, "Ghost");
  EXPECT_TRUE(groups[1].all.isEmpty());
  EXPECT_EQ(groups[2].name, "GLOBAL");
  ASSERT_EQ(groups[2].all.size(), 2);
  EXPECT_EQ(groups[2].all[0].name, "a");  // by name
  EXPECT_EQ(Await(toGroupsTask(s)), groups);

  // A group by either spelling of its kind, exactly as written.
  struct Kind {
    const char* type;
    bool group;
  };
  const Kind kinds[] = {{"Selector", true},     {"select", true},    {"URLTest", true},  {"url-test", true},
                        {"Fallback", true},     {"fallback", true},  {"LoadBalance", true}, {"load-balance", true},
                        {"Relay", true},        {"relay", true},     {"selector", false}, {"SELECT", false},
                        {"Select ", false},     {"urltest", false},  {"Shadowsocks", false}, {"", false}};
  for (const Kind& k : kinds) {
    ComputeGroupsState one;
    // The kind is pasted into the JSON unescaped, so a row of the table must not hold quotes or
    // backslashes.
    const std::string report = std::string(R"({"proxies":{"G":{"name":"G","type":")") + k.type +
                               R"(","all":["a"],"now":"a"},"a":{"name":"a","type":"Socks5"}},"all":["G","a"]})";
    one.proxiesData = ProxiesData::fromJson(Doc(report.c_str()));
    EXPECT_EQ(toGroups(one).size(), k.group ? 1 : 0) << k.type;
  }
}

}  // namespace
}  // namespace kalvento
