/*
 * Pins the rule parser in three stages: how a line is split, what object or error ParseRule gives
 * for it, and how the finished rule answers for a connection record. The cases are tables of
 * literal rule lines, run through ParseLine and, for matching, through a record made from a Conn.
 * The last part counts callback calls, because a rule that resolves a name or looks up a process
 * without need would cost time on each connection. Error texts are compared in full, since they
 * are what a user gets to see for a bad configuration line.
 */
#include "rules/rules.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace drovane::rules {
namespace {

using constant::Metadata;
using constant::RuleMatchHelper;
using constant::RuleType;
using netip::Addr;

// Treats the text as a line of a rule list, so the item after the payload is the target. The
// sub-rule map is null, which SUB-RULE has to accept while it is being built.
Result<constant::RulePtr> ParseLine(std::string_view line) {
  auto [tp, payload, target, params] = ParseRulePayload(line, true);
  return ParseRule(tp, payload, target, params, nullptr);
}

// The splitter does not validate. It upper-cases the type, leaves the payload's case alone and
// gives empty fields for what is absent, even for an empty line.
TEST(ParseRulePayload, SplitsLines) {
  struct Case {
    std::string line;
    bool needTarget;
    RulePayload want;
  };
  const std::vector<Case> cases = {
      {"domain-suffix,Site.EXAMPLE,DIRECT", true, {"DOMAIN-SUFFIX", "Site.EXAMPLE", "DIRECT", {}}},
      {"DOMAIN,site.example", true, {"DOMAIN", "site.example", "", {}}},
      {"DOMAIN,site.example", false, {"DOMAIN", "site.example", "", {}}},
      {"IP-CIDR,10.0.0.0/8,DIRECT,src", true, {"IP-CIDR", "10.0.0.0/8", "DIRECT", {"src"}}},
      {"IP-CIDR,10.0.0.0/8,no-resolve,src", false, {"IP-CIDR", "10.0.0.0/8", "", {"no-resolve", "src"}}},
      {" IP-CIDR ,  10.0.0.0/8 , Proxy , no-resolve , x ",
       true,
       {"IP-CIDR", "10.0.0.0/8", "Proxy", {"no-resolve", "x"}}},
      // Only the space character is trimmed.
      {"DOMAIN,\ta.example\t,X", true, {"DOMAIN", "\ta.example\t", "X", {}}},
      {"MATCH,DIRECT", true, {"MATCH", "", "DIRECT", {}}},
      {"match,DIRECT,extra", true, {"MATCH", "", "DIRECT", {}}},
      {"MATCH", true, {"MATCH", "", "", {}}},
      {"", true, {"", "", "", {}}},
      {"DOMAIN-REGEX,^(a|b)\\.site,x$,X", true, {"DOMAIN-REGEX", "^(a|b)\\.site,x$", "X", {}}},
      {"DOMAIN-REGEX,^(a|b)\\.site,x$", false, {"DOMAIN-REGEX", "^(a|b)\\.site,x$", "", {}}},
      {"AND,((DOMAIN,a.example),(NETWORK,tcp)),X", true, {"AND", "((DOMAIN,a.example),(NETWORK,tcp))", "X", {}}},
      {"or,((DOMAIN,a),(DOMAIN,b))", false, {"OR", "((DOMAIN,a),(DOMAIN,b))", "", {}}},
      {"SUB-RULE,(NETWORK,tcp),L", true, {"SUB-RULE", "(NETWORK,tcp)", "L", {}}},
      {"PROCESS-NAME-REGEX,a,b,T", true, {"PROCESS-NAME-REGEX", "a,b", "T", {}}},
      {"PROCESS-PATH-REGEX,/usr/bin/.*,T", true, {"PROCESS-PATH-REGEX", "/usr/bin/.*", "T", {}}},
      // A logical line without a target: the last item is taken as target.
      {"NOT,((DOMAIN", true, {"NOT", "", "((DOMAIN", {}}},
  };
  // The fields are compared one by one, so a failure names the field that differs.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto got = ParseRulePayload(c.line, c.needTarget);
    EXPECT_EQ(got.type, c.want.type);
    EXPECT_EQ(got.payload, c.want.payload);
    EXPECT_EQ(got.target, c.want.target);
    EXPECT_EQ(got.params, c.want.params);
  }
}

// Type, payload and adapter are checked together, because several keywords end in the same class
// and differ only in the type they report. The geographic kinds are not in the table; building
// them may download data files.
TEST(ParseRule, BuildsEveryKind) {
  struct Case {
    std::string line;
    RuleType type;
    std::string payload;
    std::string adapter;
  };
  const std::vector<Case> cases = {
      {"DOMAIN,Site.Example,DIRECT", RuleType::Domain, "site.example", "DIRECT"},
      {"domain-suffix,Site.EXAMPLE,DIRECT", RuleType::DomainSuffix, "site.example", "DIRECT"},
      {"DOMAIN-KEYWORD,GooGle,P", RuleType::DomainKeyword, "google", "P"},
      {"DOMAIN-WILDCARD,*.Site.example,P", RuleType::DomainWildcard, "*.site.example", "P"},
      {"DOMAIN-REGEX,^(a|b)\\.site,x$,X", RuleType::DomainRegex, "^(a|b)\\.site,x$", "X"},
      {"DOMAIN-REGEX,^(?=.*ads)(?!safe).*\\.EXAMPLE$,X", RuleType::DomainRegex, "^(?=.*ads)(?!safe).*\\.EXAMPLE$", "X"},
      {"IP-CIDR,10.0.0.0/8,DIRECT", RuleType::IPCIDR, "10.0.0.0/8", "DIRECT"},
      {"IP-CIDR,10.0.0.0/8,DIRECT,src", RuleType::SrcIPCIDR, "10.0.0.0/8", "DIRECT"},
      {"IP-CIDR,10.1.2.3/8,X", RuleType::IPCIDR, "10.1.2.3/8", "X"},
      {"IP-CIDR6,2001:DB8::/32,X,no-resolve", RuleType::IPCIDR, "2001:db8::/32", "X"},
      {"SRC-IP-CIDR,192.168.1.0/24,X", RuleType::SrcIPCIDR, "192.168.1.0/24", "X"},
      {"IP-SUFFIX,0.0.0.1/8,X", RuleType::IPSuffix, "0.0.0.1/8", "X"},
      {"IP-SUFFIX,0.0.0.1/8,X,src", RuleType::SrcIPSuffix, "0.0.0.1/8", "X"},
      {"SRC-IP-SUFFIX,::1/16,X", RuleType::SrcIPSuffix, "::1/16", "X"},
      {"SRC-PORT,1000-2000,X", RuleType::SrcPort, "1000-2000", "X"},
      {"DST-PORT,80/443/8000-8100,X", RuleType::DstPort, "80/443/8000-8100", "X"},
      {"IN-PORT,7890,X", RuleType::InPort, "7890", "X"},
      {"DSCP,*,X", RuleType::DSCP, "*", "X"},
      {"DSCP,4/10-12,X", RuleType::DSCP, "4/10-12", "X"},
      {"IN-USER,alice/ bob ,X", RuleType::InUser, "alice/ bob", "X"},
      {"IN-NAME,mixed-in,X", RuleType::InName, "mixed-in", "X"},
      {"IN-TYPE,socks/http,X", RuleType::InType, "SOCKS/HTTP", "X"},
      {"PROCESS-NAME,Safari,X", RuleType::ProcessName, "Safari", "X"},
      {"PROCESS-PATH,/usr/bin/Curl,X", RuleType::ProcessPath, "/usr/bin/Curl", "X"},
      {"PROCESS-NAME-REGEX,^cu.l$,X", RuleType::ProcessNameRegex, "^cu.l$", "X"},
      {"PROCESS-PATH-REGEX,^/usr/(s)?bin/,X", RuleType::ProcessPathRegex, "^/usr/(s)?bin/", "X"},
      {"PROCESS-NAME-WILDCARD,Cu*,X", RuleType::ProcessNameWildcard, "Cu*", "X"},
      {"PROCESS-PATH-WILDCARD,/usr/*/curl,X", RuleType::ProcessPathWildcard, "/usr/*/curl", "X"},
      {"NETWORK,UDP,X", RuleType::Network, "udp", "X"},
      {"network,tcp,X", RuleType::Network, "tcp", "X"},
      {"RULE-SET,ads,REJECT", RuleType::RuleSet, "ads", "REJECT"},
      {"RULE-SET,lan,DIRECT,src", RuleType::RuleSet, "lan", "DIRECT"},
      {"SUB-RULE,(NETWORK,tcp),L", RuleType::SubRules, "(NETWORK,tcp)", "L"},
      {"AND,((DOMAIN,a.example),(NETWORK,tcp)),X", RuleType::AND, "((Domain,a.example) && (Network,tcp))", "X"},
      {"OR,((DOMAIN,a),(DOMAIN,b)),X", RuleType::OR, "((Domain,a) || (Domain,b))", "X"},
      {"NOT,((DOMAIN,a.example)),X", RuleType::NOT, "(!(Domain,a.example))", "X"},
      {"MATCH,DIRECT", RuleType::Match, "", "DIRECT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto rule = ParseLine(c.line);
    ASSERT_TRUE(rule) << rule.error().text();
    EXPECT_EQ((*rule)->RuleType(), c.type);
    EXPECT_EQ((*rule)->Payload(), c.payload);
    EXPECT_EQ((*rule)->Adapter(), c.adapter);
    // RULE-SET is the kind here that depends on a provider, and it reports the provider's name
    // even though none is installed. The other kinds in the table must report none.
    if (c.type == RuleType::RuleSet) {
      EXPECT_EQ((*rule)->ProviderNames(), std::vector<std::string>{c.payload});
    } else {
      EXPECT_TRUE((*rule)->ProviderNames().empty());
    }
  }
}

// Each line fails at the first check it breaks, so the texts also pin the order of the checks.
TEST(ParseRule, RefusesWithExactTexts) {
  struct Case {
    std::string line;
    std::string error;
  };
  // Regex offsets count from the start of the pattern: "(unclosed" has 9 characters and its
  // missing parenthesis is noticed at offset 9, while in "[z-a]" the bad range ends at offset 3.
  // The port list has 29 entries, one above the limit of 28. DSCP 40-70 fails on its upper end, as
  // 63 is the largest value. "NOT,(DOMAIN,a.example)" lacks the inner pair of parentheses, so it
  // contains no rule at all. Errors of inner rules come through unchanged, as with NETWORK,icmp
  // inside AND.
  const std::vector<Case> cases = {
      {"DOMAIN", "missing subsequent parameters: DOMAIN"},
      {"FOO", "missing subsequent parameters: FOO"},
      {"FOO,bar,X", "unsupported rule type: FOO"},
      {"Domain-Suffix2,a,X", "unsupported rule type: DOMAIN-SUFFIX2"},
      {"IP-CIDR,10.0.0.0,X", "payloadRule error"},
      {"IP-CIDR6,example,X", "payloadRule error"},
      {"SRC-IP-CIDR,10.0.0.0/33,X", "payloadRule error"},
      {"IP-SUFFIX,1.2.3.4,X", "payloadRule error"},
      {"SRC-IP-SUFFIX,fe80::1%eth0/64,X", "payloadRule error"},
      {"DST-PORT,*,X", "payloadRule error"},
      {"SRC-PORT,abc,X", "payloadRule error, invalid range: abc"},
      {"IN-PORT,1-2-3,X", "payloadRule error, invalid range: 1-2-3"},
      {"DST-PORT,70000,X", "payloadRule error, invalid range: 70000"},
      {"DST-PORT,1/2/3/4/5/6/7/8/9/10/11/12/13/14/15/16/17/18/19/20/21/22/23/24/25/26/27/28/29,X",
       "payloadRule error, intRanges error, too many ranges to use, maximum support 28 ranges"},
      {"DSCP,40-70,X", "DSCP couldn't be negative or exceed 63"},
      {"DSCP,x,X", "parse DSCP rule fail: invalid range: x"},
      {"IN-NAME,a//b,X", "in name couldn't be empty"},
      {"IN-USER, /b,X", "in user couldn't be empty"},
      {"IN-TYPE,http/,X", "in type couldn't be empty"},
      {"IN-TYPE,socks/ftp,X", "unknown type: FTP"},
      {"NETWORK,quic,X", "unsupported network type, only TCP/UDP"},
      {"UID,1000,X", "uid rule not support this platform"},
      {"DOMAIN-REGEX,(unclosed,X", "missing closing parenthesis at offset 9"},
      {"PROCESS-NAME-REGEX,a{2\\,X", "\\ at end of pattern at offset 4"},
      {"PROCESS-PATH-REGEX,[z-a],X", "range out of order in character class at offset 3"},
      {"NOT,(DOMAIN,a.example),X", "not rule must contain one rule"},
      {"NOT,((DOMAIN,a),(DOMAIN,b)),X", "not rule must contain one rule"},
      {"OR,((DOMAIN,a),(MATCH,x)),X", "unsupported rule type [MATCH] on logic rule"},
      {"AND,((DOMAIN,a),(SUB-RULE,(NETWORK,tcp))),X", "unsupported rule type [SUB-RULE] on logic rule"},
      {"AND,((DOMAIN,a),X", "format error is missing )"},
      {"AND,(DOMAIN,a)),X", "missing '('"},
      {"AND,DOMAIN,a,X", "payload format error"},
      {"AND,((DOMAIN,a),(),X", "format error is missing )"},
      {"AND,((DOMAIN,a),( )),X", "[ ] format is error"},
      {"AND,((DOMAIN,a),(NETWORK,icmp)),X", "unsupported network type, only TCP/UDP"},
      {"AND,((DOMAIN)),X", "missing subsequent parameters: DOMAIN"},
      {"SUB-RULE,NETWORK,tcp,L", "Sub-Rule rule must contain one rule"},
      {"SUB-RULE,(NETWORK,tcp),(DOMAIN,a),L", "Sub-Rule rule must contain one rule"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto rule = ParseLine(c.line);
    ASSERT_FALSE(rule);
    // The whole text is compared, since the caller puts the list, index and line in front of it.
    EXPECT_EQ(rule.error().text(), c.error);
  }
}

// The port kinds append detail such as ", invalid range: x" to the payload error. The result must
// still count as kErrPayload, so code that tests for the sentinel keeps working.
TEST(ParseRule, PortErrorsKeepThePayloadSentinel) {
  auto rule = ParseLine("DST-PORT,x,X");
  ASSERT_FALSE(rule);
  EXPECT_TRUE(rule.error().is(common::kErrPayload));
}

// A record with the given destination host and the defaults of the tests.
struct Conn {
  // The cases name these fields in designated initialisers, which C++20 accepts only in
  // declaration order. Moving a field breaks cases such as {.dst = ..., .src = ...}; a new field
  // can go anywhere as long as it has a default.
  std::string host = {};
  std::string sniff = {};
  std::string dst = {};
  // Set by default, so a case about a missing source address has to say .src = "".
  std::string src = "192.168.1.10";
  std::uint16_t srcPort = 50000;
  std::uint16_t dstPort = 443;
  // "IN-PORT,7890" is tested with an empty initialiser and relies on this value, as "NETWORK,TCP"
  // relies on the default network below.
  std::uint16_t inPort = 7890;
  constant::NetWork net = constant::NetWork::TCP;
  constant::Type type = constant::Type::HTTP;
  std::string inName = {};
  std::string inUser = {};
  std::uint8_t dscp = 0;
  std::string process = {};
  std::string processPath = {};
};

Metadata Make(const Conn& c) {
  Metadata m;
  m.Host = c.host;
  m.SniffHost = c.sniff;
  // An empty text leaves the address unset instead of parsing it. That is the state in which
  // address rules have nothing to compare and must not match.
  if (!c.dst.empty()) m.DstIP = Addr::MustParse(c.dst);
  if (!c.src.empty()) m.SrcIP = Addr::MustParse(c.src);
  m.SrcPort = c.srcPort;
  m.DstPort = c.dstPort;
  m.InPort = c.inPort;
  m.NetWork = c.net;
  m.Type = c.type;
  m.InName = c.inName;
  m.InUser = c.inUser;
  m.DSCP = c.dscp;
  m.Process = c.process;
  m.ProcessPath = c.processPath;
  return m;
}

// Domain payloads are lower-cased at parse time but the record's host is compared as it is, so
// "SITE.example" misses DOMAIN and DOMAIN-SUFFIX; the regex kind ignores case by itself. A sniffed
// name takes the place of Host, except for DOMAIN-WILDCARD, which looks at Host. Process names and
// paths ignore case by Unicode folding: "ÜBER" equals "über" and the Kelvin sign equals "k", but
// the dotless "ı" does not equal "i".
TEST(RuleMatch, EveryElementaryKind) {
  struct Case {
    std::string line;
    Conn conn;
    bool want;
  };
  const std::vector<Case> cases = {
      {"DOMAIN,Site.Example,X", {.host = "site.example"}, true},
      {"DOMAIN,site.example,X", {.host = "a.site.example"}, false},
      {"DOMAIN,site.example,X", {.host = "SITE.example"}, false},
      {"DOMAIN,site.example,X", {.host = "other.example", .sniff = "site.example"}, true},
      {"DOMAIN,site.example,X", {.host = "site.example", .sniff = "other.example"}, false},
      {"DOMAIN,site.example,X", {.dst = "1.2.3.4"}, false},
      {"domain-suffix,Site.EXAMPLE,DIRECT", {.host = "site.example"}, true},
      {"domain-suffix,Site.EXAMPLE,DIRECT", {.host = "a.site.example"}, true},
      {"domain-suffix,Site.EXAMPLE,DIRECT", {.host = "badsite.example"}, false},
      {"domain-suffix,Site.EXAMPLE,DIRECT", {.host = "A.SITE.EXAMPLE"}, false},
      {"domain-suffix,Site.EXAMPLE,DIRECT", {.host = "example"}, false},
      {"DOMAIN-KEYWORD,ads,X", {.host = "my.adserver.example"}, true},
      {"DOMAIN-KEYWORD,ads,X", {.host = "my.ad.example"}, false},
      {"DOMAIN-KEYWORD,ads,X", {.host = "x.example", .sniff = "ads.example"}, true},
      {"DOMAIN-WILDCARD,*.site.example,X", {.host = "a.b.site.example"}, true},
      {"DOMAIN-WILDCARD,*.site.example,X", {.host = "site.example"}, false},
      {"DOMAIN-WILDCARD,*.site.example,X", {.host = "other.example", .sniff = "a.site.example"}, false},
      {"DOMAIN-WILDCARD,*.site.example,X", {.host = "a.site.example", .sniff = "other.example"}, true},
      {"DOMAIN-WILDCARD,?.site.example,X", {.host = "ab.site.example"}, false},
      {"DOMAIN-WILDCARD,*,X", {}, true},
      {"DOMAIN-REGEX,^(a|b)\\.site,x$,X", {.host = "a.site,x"}, true},
      {"DOMAIN-REGEX,^(a|b)\\.site,x$,X", {.host = "c.site,x"}, false},
      {"DOMAIN-REGEX,SITE\\.example$,X", {.host = "www.site.example"}, true},
      {"DOMAIN-REGEX,^site,X", {.host = "www.site.example"}, false},
      {"DOMAIN-REGEX,(?<!cdn\\.)site\\.example$,X", {.host = "www.site.example"}, true},
      {"DOMAIN-REGEX,(?<!cdn\\.)site\\.example$,X", {.host = "cdn.site.example"}, false},
      {"DOMAIN-REGEX,^(\\w+)\\.\\1\\.example$,X", {.host = "ab.AB.example"}, true},
      {"DOMAIN-REGEX,^(\\w+)\\.\\1\\.example$,X", {.host = "ab.cd.example"}, false},
      {"DOMAIN-REGEX,^b\\.example$,X", {.host = "a.example", .sniff = "b.example"}, true},
      {"IP-CIDR,10.0.0.0/8,X", {.dst = "10.9.8.7"}, true},
      {"IP-CIDR,10.1.2.3/8,X", {.dst = "10.200.0.1"}, true},
      {"IP-CIDR,10.0.0.0/8,X", {.dst = "11.0.0.1"}, false},
      {"IP-CIDR,10.0.0.0/8,X", {.host = "a.example"}, false},
      {"IP-CIDR,10.0.0.0/8,X", {.dst = "::ffff:10.0.0.1"}, false},
      {"IP-CIDR,10.0.0.0/8,DIRECT,src", {.dst = "1.1.1.1", .src = "10.0.0.2"}, true},
      {"IP-CIDR,10.0.0.0/8,DIRECT,src", {.dst = "10.0.0.2", .src = "1.1.1.1"}, false},
      {"IP-CIDR6,fe80::/10,X", {.dst = "fe80::1%eth0"}, true},
      {"IP-CIDR6,2001:db8::/32,X", {.dst = "2001:db8:1::5"}, true},
      {"IP-CIDR6,2001:db8::/32,X", {.dst = "10.0.0.1"}, false},
      {"SRC-IP-CIDR,192.168.1.0/24,X", {.dst = "10.0.0.1"}, true},
      {"SRC-IP-CIDR,192.168.1.0/24,X", {.dst = "192.168.1.1", .src = "192.168.2.1"}, false},
      {"SRC-IP-CIDR,192.168.1.0/24,X", {.src = ""}, false},
      {"IP-SUFFIX,0.0.0.1/8,X", {.dst = "10.2.3.1"}, true},
      {"IP-SUFFIX,0.0.0.1/8,X", {.dst = "192.168.0.1"}, true},
      {"IP-SUFFIX,0.0.0.1/8,X", {.dst = "10.2.3.2"}, false},
      {"IP-SUFFIX,0.0.0.1/8,X", {.dst = "::1"}, false},
      {"IP-SUFFIX,0.0.0.1/8,X", {.host = "a.example"}, false},
      {"IP-SUFFIX,1.2.3.4/32,X", {.dst = "1.2.3.4"}, true},
      {"IP-SUFFIX,1.2.3.4/32,X", {.dst = "5.2.3.4"}, false},
      {"IP-SUFFIX,0.0.0.0/0,X", {.dst = "8.8.8.8"}, true},
      {"IP-SUFFIX,0.0.0.0/0,X", {.dst = "2001:db8::1"}, false},
      // 12 bits: the last byte and the low nibble of the one before it.
      {"IP-SUFFIX,0.0.1.2/12,X", {.dst = "9.9.241.2"}, true},
      {"IP-SUFFIX,0.0.1.2/12,X", {.dst = "9.9.242.2"}, false},
      {"IP-SUFFIX,::1:2/20,X", {.dst = "2001:db8::f001:2"}, true},
      {"IP-SUFFIX,::1:2/20,X", {.dst = "2001:db8::f002:2"}, false},
      {"IP-SUFFIX,0.0.0.10/8,X,src", {.dst = "1.1.1.1", .src = "172.16.0.10"}, true},
      {"SRC-IP-SUFFIX,0.0.0.10/8,X", {.dst = "1.1.1.10", .src = "172.16.0.11"}, false},
      {"DST-PORT,80/443/8000-8100,X", {.dstPort = 80}, true},
      {"DST-PORT,80/443/8000-8100,X", {.dstPort = 443}, true},
      {"DST-PORT,80/443/8000-8100,X", {.dstPort = 8050}, true},
      {"DST-PORT,80/443/8000-8100,X", {.dstPort = 8101}, false},
      {"DST-PORT,8100-8000,X", {.dstPort = 8000}, true},
      {"SRC-PORT,50000,X", {.srcPort = 50000, .dstPort = 1}, true},
      {"SRC-PORT,50000,X", {.srcPort = 1, .dstPort = 50000}, false},
      {"IN-PORT,7890,X", {}, true},
      {"IN-PORT,7891,X", {}, false},
      {"DSCP,*,X", {.dscp = 46}, true},
      {"DSCP,*,X", {}, true},
      {"DSCP,4/10-12,X", {.dscp = 11}, true},
      {"DSCP,4/10-12,X", {.dscp = 5}, false},
      {"IN-USER,alice/ bob ,X", {.inUser = "bob"}, true},
      {"IN-USER,alice/ bob ,X", {.inUser = "Bob"}, false},
      {"IN-USER,alice,X", {}, false},
      {"IN-NAME,mixed-in/socks-in,X", {.inName = "socks-in"}, true},
      {"IN-NAME,mixed-in/socks-in,X", {.inName = "tun"}, false},
      {"IN-TYPE,socks/http,X", {.type = constant::Type::Socks4}, true},
      {"IN-TYPE,socks/http,X", {.type = constant::Type::Socks5}, true},
      {"IN-TYPE,socks/http,X", {.type = constant::Type::HTTP}, true},
      {"IN-TYPE,socks/http,X", {.type = constant::Type::HTTPS}, false},
      {"IN-TYPE,inner,X", {.type = constant::Type::Inner}, true},
      {"NETWORK,udp,X", {.net = constant::NetWork::UDP}, true},
      {"NETWORK,udp,X", {.net = constant::NetWork::TCP}, false},
      {"NETWORK,TCP,X", {}, true},
      {"PROCESS-NAME,Safari,X", {.process = "safari"}, true},
      {"PROCESS-NAME,Safari,X", {.process = "Safari Helper"}, false},
      {"PROCESS-NAME,Safari,X", {.processPath = "/usr/bin/safari"}, false},
      {"PROCESS-NAME,ÜBER,X", {.process = "über"}, true},
      {"PROCESS-NAME,Σοφία,X", {.process = "ΣΟΦΊΑ"}, true},
      {"PROCESS-NAME,kelvin,X", {.process = "\u212Aelvin"}, true},
      {"PROCESS-NAME,ıx,X", {.process = "ix"}, false},
      {"PROCESS-PATH,/usr/bin/Curl,X", {.process = "curl", .processPath = "/USR/BIN/curl"}, true},
      {"PROCESS-PATH,/usr/bin/curl,X", {.process = "/usr/bin/curl", .processPath = "/bin/curl"}, false},
      {"PROCESS-NAME-REGEX,^cu.l$,X", {.process = "CURL"}, true},
      {"PROCESS-NAME-REGEX,^cu.l$,X", {.process = "curls"}, false},
      {"PROCESS-NAME-REGEX,url,X", {.process = "curl", .processPath = "/x"}, true},
      {"PROCESS-PATH-REGEX,^/usr/(s)?bin/,X", {.processPath = "/usr/sbin/sshd"}, true},
      {"PROCESS-PATH-REGEX,^/usr/(s)?bin/,X", {.process = "/usr/bin/ssh", .processPath = "/opt/ssh"}, false},
      {"PROCESS-NAME-WILDCARD,*,X", {}, true},
      {"PROCESS-NAME-WILDCARD,Cu?L*,X", {.process = "curl-helper"}, true},
      {"PROCESS-NAME-WILDCARD,Cu?L*,X", {.process = "wget"}, false},
      {"PROCESS-NAME-WILDCARD,ÜB*,X", {.process = "über"}, true},
      {"PROCESS-PATH-WILDCARD,/usr/*/curl,X", {.processPath = "/USR/local/bin/curl"}, true},
      {"PROCESS-PATH-WILDCARD,/usr/*/curl,X", {.process = "curl", .processPath = "/opt/curl"}, false},
      {"MATCH,DIRECT", {}, true},
  };
  for (const auto& c : cases) {
    // The same rule line occurs with several records, so the trace needs the record's fields to
    // tell the cases apart.
    SCOPED_TRACE(c.line + " / host=" + c.conn.host + " dst=" + c.conn.dst + " process=" + c.conn.process);
    auto rule = ParseLine(c.line);
    ASSERT_TRUE(rule) << rule.error().text();
    Metadata m = Make(c.conn);
    // The helper is empty, so a rule sees just what the record already holds. An address rule with
    // only a host to go on therefore answers no.
    const auto got = (*rule)->Match(m, {});
    EXPECT_EQ(got.matched, c.want);
    // The target is compared for a match only; for a miss nothing is expected of it.
    if (got.matched) {
      EXPECT_EQ(got.target, (*rule)->Adapter());
    }
  }
}

// Which kinds ask for resolution or the process, and that the answer is used.
TEST(RuleMatch, CallbacksOnlyWhereTheKindNeedsThem) {
  struct Case {
    std::string line;
    // Exact call counts, so a callback run twice fails just as one that is missing. AND and OR
    // stop at the first inner rule that settles the answer: with DOMAIN,b.example first, AND never
    // reaches its IP-CIDR part and resolves nothing, while OR goes on and looks up the process.
    // "IP-CIDR6,::/0" shows that a call need not lead to a match, because it resolves once and
    // then gets an IPv4 address. Source kinds never resolve, and this record has no source
    // address, so they miss.
    int resolves;
    int finds;
    bool want;
  };
  // The record: host only, no process; ResolveIP fills 10.1.1.1, FindProcess
  // fills curl.
  const std::vector<Case> cases = {
      {"DOMAIN,a.example,X", 0, 0, true},
      {"DOMAIN-SUFFIX,example,X", 0, 0, true},
      {"DOMAIN-REGEX,^a,X", 0, 0, true},
      {"IP-CIDR,10.0.0.0/8,X", 1, 0, true},
      {"IP-CIDR,10.0.0.0/8,X,no-resolve", 0, 0, false},
      {"IP-CIDR,10.0.0.0/8,X,src", 0, 0, false},
      {"SRC-IP-CIDR,10.0.0.0/8,X", 0, 0, false},
      {"IP-CIDR6,::/0,X", 1, 0, false},
      {"IP-SUFFIX,0.0.0.1/8,X", 1, 0, true},
      {"IP-SUFFIX,0.0.0.1/8,X,no-resolve", 0, 0, false},
      {"SRC-IP-SUFFIX,0.0.0.1/8,X", 0, 0, false},
      {"DST-PORT,443,X", 0, 0, true},
      {"NETWORK,tcp,X", 0, 0, true},
      {"PROCESS-NAME,curl,X", 0, 1, true},
      {"PROCESS-PATH,/usr/bin/curl,X", 0, 1, true},
      {"PROCESS-NAME-REGEX,^c,X", 0, 1, true},
      {"PROCESS-PATH-WILDCARD,*/curl,X", 0, 1, true},
      {"AND,((DOMAIN,b.example),(IP-CIDR,10.0.0.0/8)),X", 0, 0, false},
      {"AND,((DOMAIN,a.example),(IP-CIDR,10.0.0.0/8)),X", 1, 0, true},
      {"AND,((IP-CIDR,10.0.0.0/8,no-resolve),(NETWORK,tcp)),X", 0, 0, false},
      {"OR,((DOMAIN,a.example),(PROCESS-NAME,curl)),X", 0, 0, true},
      {"OR,((DOMAIN,b.example),(PROCESS-NAME,curl)),X", 0, 1, true},
      {"MATCH,X", 0, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto rule = ParseLine(c.line);
    ASSERT_TRUE(rule) << rule.error().text();
    // Built anew for each case, since the callbacks fill it in and an address or process left from
    // an earlier case would make the next call needless.
    Metadata m;
    m.Host = "a.example";
    m.DstPort = 443;
    int resolves = 0, finds = 0;
    RuleMatchHelper helper;
    helper.ResolveIP = [&] {
      ++resolves;
      m.DstIP = Addr::MustParse("10.1.1.1");
    };
    // Fills name and path together, because PROCESS-NAME and PROCESS-PATH rules share this one
    // lookup.
    helper.FindProcess = [&] {
      ++finds;
      m.Process = "curl";
      m.ProcessPath = "/usr/bin/curl";
    };
    // Must run before the counters are checked, and on the same record that the callbacks hold.
    EXPECT_EQ((*rule)->Match(m, helper).matched, c.want);
    EXPECT_EQ(resolves, c.resolves);
    EXPECT_EQ(finds, c.finds);
  }
}

// Calling an empty std::function throws, so a rule has to test ResolveIP before using it. Without
// it the address stays unset, and the rule answers no instead of failing.
TEST(RuleMatch, AbsentCallbacksAreNotCalled) {
  auto rule = ParseLine("IP-CIDR,10.0.0.0/8,X");
  ASSERT_TRUE(rule);
  Metadata m;
  m.Host = "a.example";
  RuleMatchHelper helper;
  // FAIL returns from the enclosing function and so needs one that returns void, as this lambda
  // does. It records the failure if an address rule ever asks for the process.
  helper.FindProcess = [] { FAIL() << "not a process rule"; };
  EXPECT_FALSE((*rule)->Match(m, helper).matched);
}

}  // namespace
}  // namespace drovane::rules
