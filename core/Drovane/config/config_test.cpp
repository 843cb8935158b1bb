/*
 * Exercises the configuration parser in two stages: UnmarshalRawConfig, which lays YAML text over
 * the defaults, and Parse, which turns text and a ParseContext into a complete Config. Many cases
 * go through ParseText, which pins the machine's interface addresses, or ParseError, which reduces
 * a parse to its message so that tables can compare strings. Larger results are rendered as JSON
 * and held against checked-in fixtures by ExpectGolden. Some tests write process-wide state, such
 * as the geodata flag, the proxy name list and the tunnel's rules, so what they leave behind is
 * visible to tests run later in the same process.
 */
#include "config/config.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/build_path.h"
#include "component/http/http.h"
#include "config/raw.h"
#include "log/log.h"
#include "adapter/adapter.h"
#include "adapter/provider/provider.h"
#include "testing/hostile_yaml.h"
#include "testing/log_capture.h"
#include "tunnel/tunnel.h"

namespace drovane::config {
namespace {

namespace fs = std::filesystem;

// A path that cannot be opened gives an empty string, because the stream's state is not checked.
// Binary mode keeps the bytes as stored, which the exact fixture comparison relies on.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A machine with one global IPv6 address, so the IPv6 switch is the
// document's alone.
ParseContext TestContext() {
  ParseContext ctx;
  // The loopback and link-local entries are there to be filtered out: SectionDetails maps a host
  // to "lan" and expects two addresses from these four.
  ctx.builders.InterfaceAddrs = []() -> Result<std::vector<netip::Prefix>> {
    return std::vector<netip::Prefix>{netip::Prefix::Parse("127.0.0.1/8").value(),
                                      netip::Prefix::Parse("192.168.1.20/24").value(),
                                      netip::Prefix::Parse("fe80::1/64").value(),
                                      netip::Prefix::Parse("2001:db8::20/64").value()};
  };
  return ctx;
}

// Compares with the checked-in fixture; KALVENTO_UPDATE_GOLDEN=1 rewrites it.
void ExpectGolden(const nlohmann::ordered_json& got, const std::string& name) {
  const fs::path path = fs::path(kalvento::testing::BuildPath(CONFIG_TESTDATA)) / name;
  // ordered_json keeps insertion order, so a change in the order in which keys are written shows
  // up as a difference, as does a missing final newline.
  const std::string text = got.dump(2) + "\n";
  // Just the presence of the variable is tested, so any value, even 0, rewrites the fixture. The
  // return then skips the comparison, and the run says nothing about whether the output was right.
  if (std::getenv("KALVENTO_UPDATE_GOLDEN")) {
    std::ofstream(path, std::ios::binary) << text;
    return;
  }
  // ASSERT_TRUE leaves this helper but not the calling test, which goes on with its remaining
  // checks.
  ASSERT_TRUE(fs::exists(path)) << path;
  EXPECT_EQ(text, ReadFile(path)) << "fixture " << name << " differs";
}

// Builds a fresh context for each call, so a test that changes a builder or adds identities has to
// call Parse with its own context.
Result<ConfigPtr> ParseText(std::string_view text) { return Parse(text, TestContext()); }

// Success gives a marker instead of reading an error that does not exist, so a document accepted
// by mistake shows up as a plain string mismatch.
std::string ParseError(std::string_view text) {
  auto cfg = ParseText(text);
  return cfg ? std::string("<no error>") : cfg.error().text();
}

TEST(RawConfig, EmptyDocumentHoldsEveryDefault) {
  auto raw = UnmarshalRawConfig("");
  ASSERT_TRUE(raw) << raw.error().text();
  // These values are spelled out although the fixture covers the whole document, so they are still
  // checked when the fixture is being rewritten.
  EXPECT_EQ(raw->Mode, tunnel::TunnelMode::Rule);
  EXPECT_EQ(raw->GlobalUA, "drovane/1.10.0");
  EXPECT_EQ(raw->Tun.DNSHijack, std::vector<std::string>{"0.0.0.0:53"});
  ExpectGolden(RawConfigJSON(*raw), "empty.raw.json");
}

TEST(RawConfig, DocumentRules) {
  // A section that sets one key keeps every other default.
  auto raw = UnmarshalRawConfig("dns: {enable: true}\ntun: {dns-hijack: []}\nunknown-key: 1\n");
  ASSERT_TRUE(raw) << raw.error().text();
  const RawConfig defaults = DefaultRawConfig();
  // The document sets one key under dns; the checks that follow read its siblings, including the
  // nested fallback filter, to show that the section was merged and not replaced.
  EXPECT_TRUE(raw->DNS.Enable);
  EXPECT_EQ(raw->DNS.NameServer, defaults.DNS.NameServer);
  EXPECT_EQ(raw->DNS.DefaultNameserver, defaults.DNS.DefaultNameserver);
  EXPECT_EQ(raw->DNS.FakeIPRange, "198.18.0.1/16");
  EXPECT_TRUE(raw->DNS.FallbackFilter.GeoIP);
  EXPECT_EQ(raw->DNS.FallbackFilter.GeoIPCode, "CN");
  EXPECT_TRUE(raw->Tun.DNSHijack.empty());
  // Enumerations ignore case; a bad name fails the document with its text.
  auto global = UnmarshalRawConfig("mode: Global\nlog-level: DEBUG\ntun: {stack: mixed}\n");
  ASSERT_TRUE(global) << global.error().text();
  EXPECT_EQ(global->Mode, tunnel::TunnelMode::Global);
  EXPECT_EQ(global->LogLevel, log::LogLevel::Debug);
  EXPECT_EQ(global->Tun.Stack, constant::TUNStack::Mixed);
  struct Case {
    const char* doc;
    const char* message;
  };
  for (const Case& c : {Case{"mode: fast", "invalid mode"}, Case{"log-level: loud", "invalid log-level"},
                        Case{"find-process-mode: never", "invalid find process mode"},
                        Case{"dns: {enhanced-mode: fast}", "invalid mode"},
                        Case{"dns: {fake-ip-filter-mode: greylist}", "invalid mode"},
                        Case{"tun: {stack: lwip}", "invalid tun stack"},
                        Case{"tunnels: [tcp]", "invalid tunnel config tcp"},
                        Case{"tunnels: ['sctp,127.0.0.1:1,1.1.1.1:2']", "invalid tunnel network sctp"},
                        Case{"tunnels: ['tcp/icmp,127.0.0.1:1,1.1.1.1:2']", "invalid tunnel network icmp"},
                        Case{"tunnels: ['tcp,127.0.0.1:1,1.1.1.1:2,p,q']", "invalid tunnel config tcp,127.0.0.1:1,1.1.1.1:2,p,q"},
                        Case{"tunnels: ['tcp,127.0.0.1,1.1.1.1:2']", "invalid tunnel target or address 127.0.0.1"},
                        Case{"tunnels: ['udp, 127.0.0.1:1 ,1.1.1.1']", "invalid tunnel target or address 1.1.1.1"}}) {
    auto r = UnmarshalRawConfig(c.doc);
    ASSERT_FALSE(r) << c.doc;
    EXPECT_EQ(r.error().text(), c.message) << c.doc;
  }
  // Shape errors come from the reader; a number where a text is wanted is its text.
  EXPECT_FALSE(UnmarshalRawConfig("port: [1]"));
  // Conversion goes one way: quoted text is refused for a number, while the bare number given for
  // `secret` below is taken as its text.
  EXPECT_FALSE(UnmarshalRawConfig("port: '7890'"));
  auto secret = UnmarshalRawConfig("secret: 123456");
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->Secret, "123456");
  // Lists replace the default; maps add to it.
  auto lists = UnmarshalRawConfig("lan-allowed-ips: [192.168.0.0/16]\nrules: ['MATCH,DIRECT']\n");
  ASSERT_TRUE(lists);
  ASSERT_EQ(lists->LanAllowedIPs.size(), 1u);
  // The JSON form uses the key `rule` where the document says `rules`, so a reader of the JSON
  // must look for the singular.
  EXPECT_EQ(RawConfigJSON(*lists)["rule"], nlohmann::ordered_json::array({"MATCH,DIRECT"}));
  EXPECT_FALSE(RawConfigJSON(*lists).contains("rules"));
}

// The flag is read each time defaults are made, not captured once. It outlives the test, which
// ends on false, and later defaults in the process start from that.
TEST(RawConfig, GeodataModeDefaultFollowsTheProcessFlag) {
  SetGeodataMode(true);
  EXPECT_TRUE(DefaultRawConfig().GeodataMode);
  SetGeodataMode(false);
  EXPECT_FALSE(DefaultRawConfig().GeodataMode);
}

TEST(Parse, EmptyDocument) {
  auto cfg = ParseText("");
  ASSERT_TRUE(cfg) << cfg.error().text();
  const Config& c = **cfg;
  EXPECT_EQ(c.General.Mode, tunnel::TunnelMode::Rule);
  // All six built-in proxies can be looked up by name, but ProxyNames, checked next, lists just
  // DIRECT and REJECT. Code that walks the names does not meet the other four.
  for (const char* name : {"DIRECT", "REJECT", "REJECT-DROP", "COMPATIBLE", "PASS", "PASS-RULE"})
    EXPECT_TRUE(c.Proxies.contains(name)) << name;
  EXPECT_EQ(c.ProxyNames, (std::vector<std::string>{"DIRECT", "REJECT"}));
  EXPECT_TRUE(c.Rules.empty());
  EXPECT_TRUE(c.Listeners.empty());
  EXPECT_FALSE(c.DNS.Enable);
  ASSERT_EQ(c.General.Inbound.Tun.Inet4Address.size(), 1u);
  EXPECT_EQ(c.General.Inbound.Tun.Inet4Address[0].String(), "198.18.0.1/30");
  ExpectGolden(ConfigJSON(c), "empty.config.json");
}

TEST(Parse, RealisticDocument) {
  // A missing file would read as empty text, which parses without error, so the count of 50 rules
  // below is what would expose it.
  const std::string doc = ReadFile(fs::path(kalvento::testing::BuildPath(CONFIG_TESTDATA)) / "realistic.yaml");
  auto cfg = ParseText(doc);
  ASSERT_TRUE(cfg) << cfg.error().text();
  const Config& c = **cfg;
  EXPECT_EQ(c.Rules.size(), 50u);
  EXPECT_EQ(c.General.Inbound.MixedPort, 7890);
  EXPECT_TRUE(c.General.Inbound.AllowLan);
  EXPECT_EQ(c.DNS.EnhancedMode, constant::DNSMode::FakeIP);
  // A fatal check, because the next line dereferences the optional; the size checks before
  // indexing in this test serve the same end.
  ASSERT_TRUE(c.DNS.FakeIPPool.has_value());
  EXPECT_TRUE(c.DNS.FakeIPPool->Persist);
  EXPECT_EQ(c.DNS.NameServerPolicy.size(), 3u);
  EXPECT_EQ(c.ListenerOptions.size(), 2u);
  EXPECT_EQ(c.RuleProviders.size(), 2u);
  EXPECT_EQ(c.Sniffer.Sniffers.size(), 2u);
  ASSERT_EQ(c.Users.size(), 1u);
  // The password itself holds a colon, so an entry must not be cut at every colon it contains.
  EXPECT_EQ(c.Users[0].Pass, "pa:ss");
  // The group listing the other is built after it.
  ASSERT_EQ(c.GroupOptions.size(), 2u);
  EXPECT_EQ(c.GroupOptions[0].Name, "Auto");
  const resolver::HostValue* alias = c.Hosts->Lookup("alias.example");
  ASSERT_NE(alias, nullptr);
  EXPECT_TRUE(alias->IsDomain);
  ASSERT_NE(c.Hosts->Lookup("localhost"), nullptr);
  ExpectGolden(ConfigJSON(c), "realistic.config.json");
  // The secret never appears in the readable form.
  EXPECT_EQ(ConfigJSON(c).dump().find("s3cret"), std::string::npos);
  // The user's password must stay out of the JSON too. Both searches run even while fixtures are
  // being rewritten, so a leak into a new fixture still fails the test.
  EXPECT_EQ(ConfigJSON(c).dump().find("pa:ss"), std::string::npos);
}

// Parsing and applying are separate steps: a parse hands back a Config and must leave the mode,
// log level, user agent, rules and proxy names of the process as they were, whether it succeeds or
// fails.
TEST(Parse, NothingInTheKernelChangesDuringAParse) {
  const auto mode = tunnel::Mode();
  const auto level = log::Level();
  const auto ua = http::UA();
  const auto rules = tunnel::Rules().size();
  // The extra name `before` is a marker: if a parse stored its own list, which would hold just
  // DIRECT and REJECT here, the comparison at the end would notice.
  SetProxyNameList({"DIRECT", "REJECT", "before"});
  auto ok = ParseText("mode: direct\nlog-level: silent\nglobal-ua: other/1\nrules: ['MATCH,DIRECT']\n");
  ASSERT_TRUE(ok) << ok.error().text();
  // Shows that the document was really read, so the unchanged globals below are not the result of
  // ignored keys.
  EXPECT_EQ((*ok)->General.Mode, tunnel::TunnelMode::Direct);
  // Unquoted inside a flow list, the comma separates items, so this is two rules, `MATCH` and
  // `nowhere`, and the first already fails as malformed. The document sets a mode as well, which
  // must not reach the tunnel.
  auto failed = ParseText("mode: global\nrules: [MATCH,nowhere]\n");
  ASSERT_FALSE(failed);
  EXPECT_EQ(tunnel::Mode(), mode);
  EXPECT_EQ(log::Level(), level);
  EXPECT_EQ(http::UA(), ua);
  EXPECT_EQ(tunnel::Rules().size(), rules);
  EXPECT_EQ(GetProxyNameList(), (std::vector<std::string>{"DIRECT", "REJECT", "before"}));
}

// A parse makes rule sets and matchers of its own and leaves the running
// ones alone: parsing a document twice, or one that fails, changes neither
// the engine's rule providers nor what a running DNS rule-set matcher finds.
TEST(Parse, ParsesLeaveTheRunningRuleSetsAlone) {
  // The documents differ in the domain listed in the set and in the single rule. The set keeps the
  // name `lan` throughout, so anything shared by name between parses would collide.
  const auto doc = [](const std::string& listed, const std::string& rule) {
    return "rule-providers: {lan: {type: inline, behavior: domain, payload: [" + listed +
           "]}}\n"
           "dns: {enable: true, nameserver: [1.1.1.1], nameserver-policy: {'rule-set:lan': 9.9.9.9}}\n"
           "rules: ['" +
           rule + "']\n";
  };
  auto running = ParseText(doc("running.example", "MATCH,DIRECT"));
  ASSERT_TRUE(running) << running.error().text();
  // Taken before the running configuration is applied, so that the last line can put the tunnel
  // back.
  const auto before = tunnel::Snapshot();
  tunnel::UpdateRules((*running)->Rules, {}, (*running)->RuleProviders);
  // Kept for identity comparison: the later checks ask whether the tunnel still holds this very
  // provider, not merely one of the same name.
  const auto live = tunnel::RuleProviders().at("lan");
  ASSERT_EQ((*running)->DNS.NameServerPolicy.size(), 1u);
  const auto matcher = (*running)->DNS.NameServerPolicy[0].Matcher;
  // Baseline for the checks after the parses; without it, a matcher that found nothing from the
  // start could not be told from one that had been emptied.
  ASSERT_TRUE(matcher->MatchDomain("running.example"));

  for (int i = 0; i < 2; ++i) {
    auto next = ParseText(doc("next.example", "MATCH,DIRECT"));
    ASSERT_TRUE(next) << next.error().text();
    EXPECT_NE((*next)->RuleProviders.at("lan"), live);
  }
  // The set `lan` exists in this document and the target `nowhere` does not, so the parse fails in
  // a document that also declares a provider under the running one's name.
  auto failed = ParseText(doc("failed.example", "RULE-SET,lan,nowhere"));
  ASSERT_FALSE(failed);

  EXPECT_EQ(tunnel::RuleProviders().at("lan"), live);
  EXPECT_TRUE(matcher->MatchDomain("running.example"));
  EXPECT_FALSE(matcher->MatchDomain("next.example"));
  EXPECT_FALSE(matcher->MatchDomain("failed.example"));
  // The tunnel's rules belong to the process, so they are restored for the tests that follow.
  tunnel::UpdateRules(before->rules, before->subRules, before->ruleProviders);
}

TEST(Parse, SectionErrorsTable) {
  struct Case {
    const char* what;
    const char* doc;
    const char* message;
  };
  // Messages are compared whole, so wording, index and quoted entry are all part of the contract.
  // Several dns documents do not set `enable`, which is off by default, and still fail: the
  // section is validated even when DNS is not switched on. The first proxy case collides with a
  // built-in, so DIRECT is taken before the document's own entries are added. A loop of sub-rules
  // is reported as a path, a->b->a, while a loop of groups is reported as its members, [A B].
  const Case cases[] = {
      {"rule format", "rules: [MATCH]", "rules[0] [MATCH] error: format invalid"},
      {"rule target", "rules: ['DOMAIN,a.example,nowhere']", "rules[0] [DOMAIN,a.example,nowhere] error: proxy [nowhere] not found"},
      {"unknown rule kind", "rules: ['FOO,bar,DIRECT']", "rules[0] [FOO,bar,DIRECT] error: unsupported rule type: FOO"},
      {"missing rule set", "rules: ['RULE-SET,none,DIRECT']", "rules[0] [RULE-SET,none,DIRECT] error: rule set [none] not found"},
      {"bad sub-rule reference", "rules: ['SUB-RULE,(NETWORK,tcp),missing']",
       "rules[0] [SUB-RULE,(NETWORK,tcp),missing] error: sub-rule [missing] not found"},
      {"sub-rule line", "sub-rules: {s: ['DOMAIN,x.example,nowhere']}",
       "sub-rules[s][0] [DOMAIN,x.example,nowhere] error: proxy [nowhere] not found"},
      {"sub-rule loop", "sub-rules: {a: ['SUB-RULE,(NETWORK,tcp),b'], b: ['SUB-RULE,(NETWORK,tcp),a']}",
       "sub-rule error: circular references [a->b->a]"},
      {"duplicate listener", "listeners: [{name: in, type: socks, port: 1}, {name: in, type: http, port: 2}]",
       "listener in is the duplicate name"},
      {"listener without type", "listeners: [{name: in, port: 1}]", "proxy 0: missing type"},
      {"tunnel proxy", "tunnels: ['tcp,127.0.0.1:1,1.1.1.1:2,nowhere']", "tunnel proxy nowhere not found"},
      {"external ui name", "external-ui-name: ../up", "external UI name is not local: ../up"},
      {"duplicate proxy", "proxies: [{name: DIRECT, type: ss, server: s, port: 1, cipher: c, password: p}]",
       "proxy DIRECT is the duplicate name"},
      {"proxy without type", "proxies: [{name: x}]", "proxy 0: missing type"},
      {"proxy fields", "proxies: [{type: ss, port: 1}]", "proxy 0: '' has unset fields: cipher, name, password, server"},
      {"group loop", "proxy-groups: [{name: A, type: select, proxies: [B]}, {name: B, type: select, proxies: [A]}]",
       "loop is detected in ProxyGroup, please check following ProxyGroups: [A B]"},
      {"group name", "proxy-groups: [{type: select}]", "proxy group 0: missing name"},
      {"duplicate group", "proxy-groups: [{name: A, type: select}, {name: A, type: select}]",
       "ProxyGroup A: duplicate group name"},
      {"default provider", "proxy-providers: {default: {type: file}}", "can not defined a provider called `default`"},
      {"dialer loop",
       "proxies: [{name: a, type: ss, server: s, port: 1, cipher: c, password: p, dialer-proxy: a}]",
       "proxy [a] has circular dialer-proxy dependency"},
      {"hosts value", "hosts: {a.example: [1.2.3.4, b.example]}", "[1.2.3.4 b.example] is not a valid value"},
      {"hosts name without dot", "hosts: {a.example: nodot}", "nodot is not a valid value"},
      {"hosts cycle", "hosts: {a.example: b.example, b.example: a.example}",
       "b.example, there is a cycle in domain name mapping"},
      {"sniffer kind", "sniffer: {sniff: {ftp: {ports: [21]}}}", "not find the sniffer[ftp]"},
      {"bad fake-ip range", "dns: {fake-ip-range: 'fd00::/8'}", "dns.fake-ip-range must be a IPv4 prefix"},
      {"bad fake-ip range6", "dns: {fake-ip-range6: 10.0.0.0/8}", "dns.fake-ip-range6 must be a IPv6 prefix"},
      {"both ranges empty", "dns: {enhanced-mode: fake-ip, fake-ip-range: ''}",
       "disallow `fake-ip-range` and `fake-ip-range6` both empty with fake-ip mode"},
      {"default nameserver by name", "dns: {default-nameserver: [dns.example]}", "default nameserver should be pure IP"},
      {"no default nameserver", "dns: {default-nameserver: []}", "default nameserver should have at least one nameserver"},
      {"enabled without nameservers", "dns: {enable: true, nameserver: []}",
       "if DNS configuration is turned on, NameServer cannot be empty"},
      {"respect rules", "dns: {respect-rules: true}",
       "if \u201crespect-rules\u201d is turned on, \u201cproxy-server-nameserver\u201d cannot be empty"},
      {"proxy-server policy", "dns: {proxy-server-nameserver-policy: {a.example: 1.1.1.1}}",
       "disallow empty `proxy-server-nameserver` when `proxy-server-nameserver-policy` is set"},
      {"scheme", "dns: {nameserver: ['ftp://1.1.1.1']}", "DNS NameServer[0] unsupport scheme: ftp"},
      {"rcode", "dns: {nameserver: ['rcode://nope']}", "DNS NameServer[0] format error: unsupported RCode type: nope"},
      {"policy domain", "dns: {nameserver-policy: {'a..example': 1.1.1.1}}", "DNS ResoverRule invalid domain: a..example"},
      {"fake-ip action", "dns: {enhanced-mode: fake-ip, fake-ip-filter-mode: rule, fake-ip-filter: ['DOMAIN,a.example,PROXY']}",
       "dns.fake-ip-filter[0] [DOMAIN,a.example,PROXY] error: invalid action 'proxy', must be 'fake-ip' or 'real-ip'"},
      {"fake-ip rule kind", "dns: {enhanced-mode: fake-ip, fake-ip-filter-mode: rule, fake-ip-filter: ['IP-CIDR,1.0.0.0/8,fake-ip']}",
       "dns.fake-ip-filter[0] [IP-CIDR,1.0.0.0/8,fake-ip] error: rule type 'IPCIDR' not supported, only domain-based rules allowed"},
      {"authentication without users", "authentication: [nocolon]",
       "authentication has no valid entry, each must be user:password"},
      // Fake-IP ranges the kernel cannot serve fail the parse, so the apply
      // never meets them.
      {"fake-ip range without room", "dns: {enhanced-mode: fake-ip, fake-ip-range: 198.18.0.0/30}",
       "ipnet don't have valid ip"},
      {"fake-ip range6 without room", "ipv6: true\ndns: {enhanced-mode: fake-ip, fake-ip-range6: 'fd00::/127'}",
       "ipnet don't have valid ip"},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseError(c.doc), c.message) << c.what;
  // The safe-path error names the path and the allowed list.
  EXPECT_TRUE(ParseError("external-ui: /etc").starts_with("path is not subpath of home directory or SAFE_PATHS: /etc"));
}

// A line's proxies are built on several threads: the table keeps the
// document's order, and of several faulty entries the first in that order
// is the one named, wherever the pieces fall.
TEST(Parse, ManyProxiesBuiltTogetherKeepTheirOrderAndTheFirstFault) {
  ParseContext ctx = TestContext();
  // Builds the entries through adapter::ParseProxy, which has to refuse the unknown cipher given
  // to faulty entries. The context argument is not needed for that.
  ctx.builders.Proxy = [](const structure::Value& mapping, const ParseContext&) {
    return adapter::ParseProxy(mapping);
  };
  const auto doc = [](std::initializer_list<int> faulty) {
    std::string d = "proxies:\n";
    for (int i = 0; i < 1500; ++i) {
      const bool bad = std::find(faulty.begin(), faulty.end(), i) != faulty.end();
      // Doubled braces are fmt's escape for the literal braces of the YAML mapping. Entry i is
      // named n{i} and gets port 1000 + i, so the ports run from 1000 to 2499.
      d += fmt::format("  - {{name: n{}, type: ss, server: 127.0.0.1, port: {}, cipher: {}, password: p}}\n", i,
                       1000 + i, bad ? "no-such-cipher" : "aes-128-gcm");
    }
    return d;
  };
  auto cfg = Parse(doc({}), ctx);
  ASSERT_TRUE(cfg) << cfg.error().text();
  // The 1500 entries of the document come after DIRECT and REJECT, which gives 1502 names. Hence
  // the offset of 2 below: n0 sits at index 2 and n1499 at index 1501.
  ASSERT_EQ((*cfg)->ProxyNames.size(), 1502u);
  for (int i = 0; i < 1500; ++i) ASSERT_EQ((*cfg)->ProxyNames[std::size_t(i) + 2], fmt::format("n{}", i));
  EXPECT_EQ((*cfg)->Proxies.at("n1499")->Name(), "n1499");
  // The first pair is given out of order, but the document is built by index, so 700 must be named
  // and not 1400. The others put a fault near the start together with one in the last entry, and
  // then in the last entry alone.
  for (const auto& faulty : {std::initializer_list<int>{1400, 700}, {3, 1499}, {1499}}) {
    auto failed = Parse(doc(faulty), ctx);
    ASSERT_FALSE(failed);
    // The colon and blank after the number matter: without them, `proxy 3` would also accept an
    // error about proxy 30.
    EXPECT_TRUE(failed.error().text().starts_with(fmt::format("proxy {}: ", std::min(faulty))))
        << failed.error().text();
  }
}

// The same reader takes configuration documents (setupConfig, validateConfig,
// PUT /configs) and provider bodies from the network: what outgrows its
// size is a parse error in both.
TEST(Parse, DocumentsAndProviderBodiesThatOutgrowTheirSize) {
  auto parser = provider::NewProxiesParser("prov", {}, {});
  ASSERT_TRUE(parser) << parser.error().text();
  for (const auto& c : kalvento::testing::HostileYamlCases()) {
    const std::string document = ParseError(c.text);
    // Searches for the reason instead of comparing whole messages, as the text around it may
    // differ between a document and a provider body.
    EXPECT_NE(document.find(c.reason), std::string::npos) << c.what << " in a document: " << document;
    // The same text must already be refused in the raw stage, before any section is interpreted.
    auto raw = UnmarshalRawConfig(c.text);
    ASSERT_FALSE(raw) << c.what;
    EXPECT_NE(raw.error().text().find(c.reason), std::string::npos) << c.what << ": " << raw.error().text();
    // The parser takes bytes, so the text is viewed in place without a copy; c.text has to stay
    // alive for the whole call.
    auto body = (*parser)(std::span(reinterpret_cast<const std::uint8_t*>(c.text.data()), c.text.size()));
    ASSERT_FALSE(body) << c.what << " in a provider body";
    EXPECT_NE(body.error().text().find(c.reason), std::string::npos)
        << c.what << " in a provider body: " << body.error().text();
  }
}

TEST(Parse, NameServerForms) {
  struct Case {
    const char* entry;
    const char* net;
    const char* addr;
  };
  for (const Case& c : {Case{"1.2.3.4", "", "1.2.3.4:53"}, Case{"1.2.3.4:5353", "", "1.2.3.4:5353"},
                        Case{"2001:db8::1", "", "[2001:db8::1]:53"}, Case{"tcp://9.9.9.9", "tcp", "9.9.9.9:53"},
                        Case{"tls://dns.example", "tls", "dns.example:853"},
                        Case{"quic://dns.example:784", "quic", "dns.example:784"},
                        Case{"https://doh.example/dns-query?x=1", "https", "https://doh.example:443/dns-query"},
                        Case{"http://doh.example/q", "https", "http://doh.example:80/q"},
                        Case{"dhcp://en0", "dhcp", "en0"}, Case{"dhcp://system", "system", ""},
                        Case{"system", "system", ""}, Case{"rcode://refused", "rcode", "refused"},
                        Case{"ts://node", "tailscale", "node"}}) {
    auto ns = parseNameServer({c.entry}, false, false);
    ASSERT_TRUE(ns) << c.entry << ": " << ns.error().text();
    ASSERT_EQ(ns->size(), 1u) << c.entry;
    EXPECT_EQ((*ns)[0].Net, c.net) << c.entry;
    EXPECT_EQ((*ns)[0].Addr, c.addr) << c.entry;
  }
  // After the `#`, parts are separated by `&`. A part with `=` becomes a parameter, and a bare
  // word is a proxy name, where the last one wins: ProxyA is replaced by ProxyB.
  auto opts = parseNameServer({"tls://8.8.8.8#ProxyA&skip-cert-verify=true&ProxyB", "1.1.1.1", "1.1.1.1"}, true, true);
  ASSERT_TRUE(opts);
  ASSERT_EQ(opts->size(), 2u);  // equal entries give one
  EXPECT_EQ((*opts)[0].ProxyName, "ProxyB");
  EXPECT_EQ((*opts)[0].Params.at("skip-cert-verify"), "true");
  EXPECT_TRUE((*opts)[0].PreferH3);
  // Without a proxy name of its own, the server gets RULES when rules are to be respected; the
  // entry above named ProxyB and kept it.
  EXPECT_EQ((*opts)[1].ProxyName, "RULES");

  // respect-rules reaches main and fallback servers, not the others.
  auto cfg = ParseText("dns: {respect-rules: true, nameserver: [1.1.1.1], proxy-server-nameserver: [8.8.8.8], "
                       "nameserver-policy: {'a.example,b.example': 9.9.9.9, 'GeoSite:cn': 1.1.1.1}}");
  ASSERT_FALSE(cfg);  // GeoSite data is not part of this kernel yet
  // The same document without the GeoSite key, so the failure above can be put down to that key
  // alone.
  auto cfg2 = ParseText("dns: {respect-rules: true, nameserver: [1.1.1.1], proxy-server-nameserver: [8.8.8.8], "
                        "nameserver-policy: {'a.example,b.example': 9.9.9.9}}");
  ASSERT_TRUE(cfg2) << cfg2.error().text();
  EXPECT_EQ((*cfg2)->DNS.NameServer[0].ProxyName, "RULES");
  EXPECT_EQ((*cfg2)->DNS.ProxyServerNameserver[0].ProxyName, "");
  EXPECT_EQ((*cfg2)->DNS.DefaultNameserver[0].ProxyName, "");
  // A policy key may list several domains: `a.example,b.example` becomes two entries in written
  // order, both from the one value 9.9.9.9.
  ASSERT_EQ((*cfg2)->DNS.NameServerPolicy.size(), 2u);
  EXPECT_EQ((*cfg2)->DNS.NameServerPolicy[1].Domain, "b.example");
}

TEST(Parse, SectionDetails) {
  // A fake-ip range of another kind is fine outside fake-ip mode; the TUN
  // address follows the range.
  auto cfg = ParseText("dns: {fake-ip-range: 10.0.0.0/8}");
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ((*cfg)->General.Inbound.Tun.Inet4Address[0].String(), "10.0.0.0/30");
  // Outside fake-ip mode no pool is made, even though the range was read and has already shaped
  // the TUN address.
  EXPECT_FALSE((*cfg)->DNS.FakeIPPool.has_value());

  // With ipv6 off, the IPv6 range and the TUN's IPv6 address are dropped.
  auto off = ParseText("ipv6: false\ndns: {enhanced-mode: fake-ip, fake-ip-range6: 'fdfe::/64'}\n");
  ASSERT_TRUE(off) << off.error().text();
  EXPECT_FALSE((*off)->DNS.FakeIPPool6.has_value());
  EXPECT_TRUE((*off)->General.Inbound.Tun.Inet6Address.empty());
  // The same DNS section without `ipv6: false`. IPv6 is on by default and the test context has a
  // global IPv6 address, so the pool and the TUN address both appear.
  auto on = ParseText("dns: {enhanced-mode: fake-ip, fake-ip-range6: 'fdfe::/64'}\n");
  ASSERT_TRUE(on) << on.error().text();
  EXPECT_TRUE((*on)->DNS.FakeIPPool6.has_value());
  EXPECT_EQ((*on)->General.Inbound.Tun.Inet6Address.size(), 1u);

  // Sniffer entries take the section's override unless they set their own.
  auto sn = ParseText("sniffer: {override-destination: false, sniff: {tls: {ports: [443]}, QUIC: {ports: [443], "
                      "override-destination: true}}}");
  ASSERT_TRUE(sn) << sn.error().text();
  EXPECT_FALSE((*sn)->Sniffer.Sniffers.at(constant::sniffer::Type::TLS).OverrideDest);
  EXPECT_TRUE((*sn)->Sniffer.Sniffers.at(constant::sniffer::Type::QUIC).OverrideDest);

  // Hosts mapped to "lan" get the machine's usable addresses.
  auto lan = ParseText("hosts: {me.lan.example: lan}");
  ASSERT_TRUE(lan) << lan.error().text();
  const resolver::HostValue* me = (*lan)->Hosts->Lookup("me.lan.example");
  ASSERT_NE(me, nullptr);
  // Of the four addresses in TestContext, loopback and link-local are left out, which leaves the
  // private IPv4 and the global IPv6 address, IPv4 first.
  ASSERT_EQ(me->IPs.size(), 2u);
  EXPECT_EQ(me->IPs[0].String(), "192.168.1.20");

  // The main rules are wrapped; sub-rule lists hold bare rules.
  auto r = ParseText("sub-rules: {s: ['MATCH,DIRECT']}\nrules: ['SUB-RULE,(NETWORK,tcp),s', 'MATCH,DIRECT']\n");
  ASSERT_TRUE(r) << r.error().text();
  // The cast gives null for any other type, so it tells a wrapped rule from a bare one; the
  // sub-rule list on the next line must give null.
  EXPECT_NE(std::dynamic_pointer_cast<constant::RuleWrapper>((*r)->Rules[0]), nullptr);
  EXPECT_EQ(std::dynamic_pointer_cast<constant::RuleWrapper>((*r)->SubRules->at("s")[0]), nullptr);

  // global-client-fingerprint only logs.
  kalvento::testing::LogCapture logs;
  ASSERT_TRUE(ParseText("global-client-fingerprint: chrome"));
  EXPECT_EQ(logs.Count("The `global-client-fingerprint` configuration is removed", log::LogLevel::Error), 1);
}

// An entry without a colon is skipped with a warning as long as another entry is usable. If
// entries are given and none is usable, the parse fails, as the `authentication without users`
// case shows, instead of yielding a configuration that asks for no password.
TEST(Parse, AuthenticationEntriesWithoutColonAreNamedByPlaceAndNeverFailOpen) {
  kalvento::testing::LogCapture logs;
  auto cfg = ParseText("authentication: ['secretword', 'bob:pw']");
  ASSERT_TRUE(cfg) << cfg.error().text();
  ASSERT_EQ((*cfg)->Users.size(), 1u);
  EXPECT_EQ((*cfg)->Users[0].User, "bob");
  EXPECT_EQ(logs.Count("authentication[0] has no colon", log::LogLevel::Warning), 1);
  // The faulty entry may be a password on its own, so the warning gives its index and the text
  // must not turn up in the log.
  EXPECT_EQ(logs.Count("secretword"), 0);
  // An empty list is a valid way to ask for no users, unlike a list whose entries are all
  // unusable.
  auto none = ParseText("authentication: []");
  ASSERT_TRUE(none);
  EXPECT_TRUE((*none)->Users.empty());
}

// Runs a command, giving its standard output; fails the test on a bad exit.
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // The output has been read to its end by now, so the command is not left blocked on a full pipe.
  // pclose gives a wait status, and zero means a normal exit with code 0.
  EXPECT_EQ(::pclose(p), 0) << cmd;
  return out;
}

// Uses the real `age` and `age-keygen` programs, which have to be on the PATH, so the parser's
// decryption is checked against files it did not produce itself.
TEST(Parse, AgeEncryptedDocument) {
  // The process id keeps test processes running at the same time out of each other's directory;
  // age-keygen will not overwrite an existing key file.
  const fs::path dir = fs::temp_directory_path() / ("config_age_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  Shell("age-keygen -o " + (dir / "key").string() + " 2>/dev/null");
  Shell("age-keygen -o " + (dir / "other").string() + " 2>/dev/null");
  const std::string recipient = Shell("age-keygen -y " + (dir / "key").string());
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before age reads it.
  std::ofstream(dir / "doc.yaml") << "mixed-port: 7893\nrules: ['MATCH,DIRECT']\n";
  // The recipient still carries the newline printed by age-keygen. It is cut off here, since
  // within the command line it would end the command before the file name.
  const std::string armored =
      Shell("age -a -r " + recipient.substr(0, recipient.find('\n')) + " " + (dir / "doc.yaml").string());
  ASSERT_TRUE(armored.starts_with("-----BEGIN AGE ENCRYPTED FILE-----")) << armored;

  ParseContext ctx = TestContext();
  // An identity is passed as the whole text of the key file, including the comment lines that
  // age-keygen writes above the key.
  ctx.identities = {ReadFile(dir / "key")};
  auto cfg = Parse(armored, ctx);
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ((*cfg)->General.Inbound.MixedPort, 7893);
  EXPECT_EQ((*cfg)->Rules.size(), 1u);

  // A well-formed key that the document was not encrypted for: the failure must come from
  // decryption and carry its prefix.
  ctx.identities = {ReadFile(dir / "other")};
  auto wrong = Parse(armored, ctx);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().text().starts_with("decrypt config error: ")) << wrong.error().text();

  // Without identities an encrypted document is still recognised as such, and it fails with the
  // decryption prefix instead of a YAML error about the armored text.
  auto none = Parse(armored, TestContext());
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().text().starts_with("decrypt config error: ")) << none.error().text();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace drovane::config
