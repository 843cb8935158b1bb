/*
 * Checks link conversion against golden files, tables of malformed links and damaged input, and
 * checks the base64 and random helpers. The golden tests turn the option maps into JSON, swap the
 * random User-Agent values for a fixed marker and compare the text, so a change in any converted
 * field shows up. The fixtures are read from a test data directory and also feed the damage test,
 * which cares only that each call returns. The log test subscribes before it converts, as it has
 * to catch the warnings of that call.
 */
#include "common/convert/converter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common/utils/base64.h"
#include "testing/build_path.h"
#include "log/log.h"

namespace drovane::convert {
namespace {

using structure::Value;

// A file that can't be opened reads as an empty string, so callers must check for that where it
// matters. Binary mode keeps line ends as they are on disk.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool IsBrowserAgent(const std::string& s) {
  const auto list = BrowserUserAgents();
  return std::find(list.begin(), list.end(), s) != list.end();
}

// The JSON form with the random User-Agent values replaced by a marker once
// they are checked to come from the built-in list.
nlohmann::ordered_json Stable(nlohmann::ordered_json j) {
  // Walks nested objects and arrays, since the header sits inside a transport's options. Plain
  // values come back unchanged, and a User-Agent that is not a string is treated like any other
  // field.
  if (j.is_object()) {
    for (auto& [k, v] : j.items()) {
      if (k == "User-Agent" && v.is_string()) {
        EXPECT_TRUE(IsBrowserAgent(v.get<std::string>())) << v;
        v = "<browser>";
      } else {
        v = Stable(v);
      }
    }
  } else if (j.is_array()) {
    for (auto& v : j) v = Stable(v);
  }
  return j;
}

// ordered_json keeps keys in insertion order, so the order of the fields is compared along with
// their values. The final newline makes the result match a text file byte for byte.
std::string Golden(const std::vector<Value>& maps) {
  nlohmann::ordered_json all = nlohmann::ordered_json::array();
  for (const auto& m : maps) all.push_back(Stable(structure::ToJSON(m)));
  return all.dump(2) + "\n";
}

// Each fixture body converts to its golden list. CONVERT_REGENERATE=1
// rewrites the golden files (review the difference before committing).
class GoldenTest : public ::testing::TestWithParam<const char*> {};

TEST_P(GoldenTest, FixtureConvertsToGolden) {
  const std::string base = kalvento::testing::BuildPath(CONVERT_TESTDATA) + "/" + GetParam();
  const std::string body = ReadFile(base + ".txt");
  // Stops a missing or empty fixture here, before a regeneration run could write a golden file
  // from it.
  ASSERT_FALSE(body.empty()) << base;
  auto got = ConvertsV2Ray(body);
  ASSERT_TRUE(got) << got.error().text();
  const std::string text = Golden(*got);
  if (std::getenv("CONVERT_REGENERATE") != nullptr) {
    std::ofstream(base + ".json", std::ios::binary) << text;
    // bare skip: a regeneration run, not a test run
    GTEST_SKIP() << "rewrote " << base << ".json";
  }
  EXPECT_EQ(text, ReadFile(base + ".json"));

  // The same body with Windows line ends, and wrapped in base64 with line
  // breaks, converts the same.
  std::string crlf;
  for (char c : body) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  auto viaCrlf = ConvertsV2Ray(crlf);
  ASSERT_TRUE(viaCrlf);
  EXPECT_EQ(Golden(*viaCrlf), text);
  // Wrapped in lines of 76 characters.
  const std::string flat = utils::Base64Encode(body);
  std::string enc;
  // The last piece gets no newline. The others do, so this passes only if the decoder skips line
  // breaks inside the base64 text.
  for (std::size_t i = 0; i < flat.size(); i += 76) enc += flat.substr(i, 76) + (i + 76 < flat.size() ? "\n" : "");
  auto viaBase64 = ConvertsV2Ray(enc);
  ASSERT_TRUE(viaBase64);
  EXPECT_EQ(Golden(*viaBase64), text);
}

// A name stands for a pair of files, name.txt and name.json. DamagedLinesNeverFault has its own
// copy of this list, so a new fixture goes into both.
INSTANTIATE_TEST_SUITE_P(Schemes, GoldenTest,
                         ::testing::Values("ss", "ssr", "vmess", "vless", "trojan", "tuic", "hysteria", "hysteria2",
                                           "anytls", "mierus", "plain"));

std::vector<std::string> NamesOf(const std::vector<Value>& maps) {
  std::vector<std::string> out;
  // The lookup is dereferenced unchecked, which relies on the readers setting a name even when it
  // is empty.
  for (const auto& m : maps) out.push_back(m.Find("name")->AsString());
  return out;
}

TEST(ConvertTest, NamesAreUniquePerCall) {
  auto got = ConvertsV2Ray(
      "trojan://a@h:1\ntrojan://a@h:2\ntrojan://a@h:3\n"
      "trojan://a@h:4#alpha\ntrojan://a@h:5#alpha\ntrojan://a@h:6#alpha-01\n");
  ASSERT_TRUE(got);
  EXPECT_EQ(NamesOf(*got), (std::vector<std::string>{"", "-01", "-02", "alpha", "alpha-01", "alpha-01"}));
  std::string many;
  // Crosses the point where the counter outgrows two digits: the first link keeps "n", the second
  // becomes "n-01", and the one at index 100 gets "n-100" with no cut or wrap.
  for (int i = 0; i < 102; ++i) many += "trojan://a@h:1#n\n";
  auto hundred = ConvertsV2Ray(many);
  ASSERT_TRUE(hundred);
  EXPECT_EQ(NamesOf(*hundred)[101], "n-101");
  EXPECT_EQ(NamesOf(*hundred)[100], "n-100");
  // A fresh call starts a fresh registry.
  auto again = ConvertsV2Ray("trojan://a@h:1#n\n");
  ASSERT_TRUE(again);
  EXPECT_EQ(NamesOf(*again), std::vector<std::string>{"n"});
}

// Bodies in which no line is usable fail the whole call; each row is one
// kind of malformed link.
TEST(ConvertTest, MalformedLinksAreSkipped) {
  struct Case {
    const char* what;
    std::string body;
  };
  // The rows fail at different stages. "ss:/" has no "://" and never reaches a reader, two mierus
  // ports with one protocol fail the length check, and the port "x" is dropped in the loop, which
  // leaves the output empty.
  const Case cases[] = {
      {"empty body", ""},
      {"only blank lines", "\n  \r\n\n"},
      {"no scheme separator", "ss:/aes-128-gcm:p@h:1"},
      {"unknown scheme", "wireguard://k@h:51820#w"},
      {"ss without a colon in the user", "ss://bm9jb2xvbg@h:1#x"},
      {"ss legacy host with padding", "ss://YWVzLTEyOC1nY206cEAxLjIuMy40OjU=#x"},
      {"ss legacy host that is not base64", "ss://not*base64#x"},
      {"ss with a bad escape", "ss://aes-128-gcm:p%zz@h:1"},
      {"ss with a bad port", "ss://aes-128-gcm:p@h:port"},
      {"ssr that is not base64", "ssr://***"},
      {"ssr without a query", "ssr://MTI3LjAuMC4xOjE6bzpjOm86cA"},
      {"ssr with five parts", "ssr://MTI3LjAuMC4xOjE6bzpjOnAvP3JlbWFya3M9"},
      {"vmess JSON that is a list", "vmess://WzEsMl0"},
      {"vmess JSON whose ps is a number", "vmess://eyJwcyI6MX0"},
      {"vmess URL without a port", "vmess://u@h?type=tcp"},
      {"vless without a host", "vless://u@:443?type=tcp"},
      {"vless with a bad early data size", "vless://u@h:1?type=ws&ed=x"},
      {"anytls without a port", "anytls://p@h"},
      {"mierus with unequal lists", "mierus://u:p@h?port=1&port=2&protocol=TCP"},
      {"mierus without a host", "mierus://u:p@?port=1&protocol=TCP"},
      {"mierus whose only port is not a number", "mierus://u:p@h?port=x&protocol=TCP"},
      {"socks without a port", "socks5://h"},
      {"control character", "trojan://p@h:1#a\x01b"},
      {"a space in the user information", "trojan://p w@h:1"},
  };
  for (const auto& c : cases) {
    auto got = ConvertsV2Ray(c.body);
    // If a row converts after all, the message shows the proxy it gave.
    ASSERT_FALSE(got) << c.what << ": " << (got ? Golden(*got) : "");
    EXPECT_EQ(got.error().text(), "convert v2ray subscribe error: format invalid") << c.what;
  }
  // A usable line among them is kept.
  auto mixed = ConvertsV2Ray("ssr://***\ntrojan://p@h:1#ok\nvless://u@h:1?type=ws&ed=x#bad\n");
  ASSERT_TRUE(mixed);
  EXPECT_EQ(NamesOf(*mixed), std::vector<std::string>{"ok"});
}

TEST(ConvertTest, WarningsLeaveCredentialsOut) {
  // Has to come before the conversion, or the warnings would be gone by the time they are read.
  auto sub = log::Subscribe();
  auto got = ConvertsV2Ray(
      "vless://0f6d1a3c-secret-uuid@h:1?type=ws&ed=12x#bad\n"
      "vmess://0f6d1a3c-secret-uuid@h?type=tcp#noport\n"
      "vless://other-secret@:443#nohost\n");
  ASSERT_FALSE(got);
  // Waits for pending log entries, so that the TryRead loop below doesn't stop early at an empty
  // queue.
  log::Flush();
  std::vector<std::string> warnings;
  while (auto e = sub.TryRead())
    if (e->LogLevel == log::LogLevel::Warning) warnings.push_back(e->Payload);
  log::UnSubscribe(sub);
  // One warning for each bad line. This must hold before the entries are indexed below.
  ASSERT_EQ(warnings.size(), 3u);
  // Query values may hold tokens: a log line shows their keys only.
  EXPECT_EQ(warnings[0],
            "error:bad WebSocket max early data size: strconv.Atoi: parsing \"12x\": invalid syntax "
            "line:vless://h:1?type=<REDACTED>&ed=<REDACTED>#bad");
  EXPECT_EQ(warnings[1], "error:url.Port() is empty line:vmess://h?type=<REDACTED>#noport");
  EXPECT_EQ(warnings[2], "error:url.Hostname() is empty line:vless://:443#nohost");
  // The credentials in all three links contain the word "secret", so this one search covers them.
  for (const auto& w : warnings) EXPECT_EQ(w.find("secret"), std::string::npos) << w;
}

// Every prefix of every fixture line, and lines with one byte changed, are
// read without fault: each gives a proxy or is skipped.
TEST(ConvertTest, DamagedLinesNeverFault) {
  // Saved and put back at the end, as the level is global and later tests in the same process
  // depend on it.
  const auto level = log::Level();
  log::SetLevel(log::LogLevel::Error);  // the V-style readers warn about many of them
  // A fixed seed repeats the same damage on each run, so a failure can be reproduced.
  std::uint32_t seed = 7;
  std::size_t calls = 0, kept = 0;
  for (const char* name : {"ss", "ssr", "vmess", "vless", "trojan", "tuic", "hysteria", "hysteria2", "anytls",
                           "mierus", "plain"}) {
    std::istringstream body(ReadFile(kalvento::testing::BuildPath(CONVERT_TESTDATA) + "/" + name + ".txt"));
    for (std::string line; std::getline(body, line);) {
      // Runs from the empty prefix up to and including the full line.
      for (std::size_t n = 0; n <= line.size(); ++n) {
        auto got = ConvertsV2Ray(line.substr(0, n));
        ++calls;
        if (got) kept += got->size();
      }
      for (int k = 0; k < 64; ++k) {
        std::string bad = line;
        seed = seed * 1103515245u + 12345u;
        // The position comes from bits 8 and up and the new byte from the top 8 bits, because the
        // low bits of such a generator repeat quickly. The fixtures must not contain an empty
        // line, since the length is the divisor.
        bad[(seed >> 8) % bad.size()] = static_cast<char>(seed >> 24);
        auto got = ConvertsV2Ray(bad);
        ++calls;
        if (got) kept += got->size();
      }
    }
  }
  log::SetLevel(level);
  // Guards against a silent pass: unreadable fixtures would give no lines and so no calls.
  EXPECT_GT(calls, 5000u);
  EXPECT_GT(kept, 0u);
}

TEST(ConvertTest, UserInformationOfPlainProxies) {
  // A lone name that happens to be base64 is replaced by its decoded bytes.
  auto got = ConvertsV2Ray("socks5h://user@h:1\nhttp://dXNlcjpwYTpzcw@h:2\nhttp://u:p%2Fq%40r@h:3\n");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 3u);
  // The four letters of "user" are valid base64 for three bytes. They hold no colon, so all of
  // them become the user name.
  EXPECT_EQ((*got)[0].Find("username")->AsString(), std::string("\xba\xc7\xab"));
  EXPECT_EQ((*got)[0].Find("password")->AsString(), "");
  // "user:pa:ss": three parts, so no password.
  EXPECT_EQ((*got)[1].Find("username")->AsString(), "user");
  EXPECT_EQ((*got)[1].Find("password")->AsString(), "");
  // Escaped forms stay escaped.
  EXPECT_EQ((*got)[2].Find("password")->AsString(), "p%2Fq%40r");
}

TEST(ConvertTest, Base64Forms) {
  struct Case {
    std::string in;
    bool ok;
    std::string out;
  };
  // The length selects the forms that are tried. "-_8=" has four characters and is read as padded,
  // "-_8" has three and is read as unpadded, and the standard alphabet is tried first in both
  // cases.
  const Case cases[] = {
      {"aGk=", true, "hi"},         // padded standard
      {"aGk", true, "hi"},          // unpadded standard
      {"-_8=", true, "\xfb\xff"},   // padded URL-safe
      {"-_8", true, "\xfb\xff"},    // unpadded URL-safe
      {"+/8", true, "\xfb\xff"},    // unpadded standard
      {"aGk=\n", false, ""},        // five characters: unpadded forms refuse "="
      {"a", false, ""},
      {"a===", false, ""},
      {"aGk*", false, ""},
  };
  for (const auto& c : cases) {
    auto got = TryDecodeBase64(c.in);
    EXPECT_EQ(got.has_value(), c.ok) << c.in;
    if (got) {
      EXPECT_EQ(*got, c.out) << c.in;
    } else {
      EXPECT_EQ(got.error().text(), "invalid base64-encoded string");
    }
  }
  EXPECT_EQ(DecodeBase64("aGVsbG8"), "hello");
  // Nine characters with the line break. DecodeBase64 tries both paddings whatever the length, so
  // this decodes, while TryDecodeBase64 above refuses "aGk=" with a newline because its length
  // picks the unpadded forms.
  EXPECT_EQ(DecodeBase64("aGVs\nbG8="), "hello");
  EXPECT_EQ(DecodeBase64("not base64!"), "not base64!");
}

TEST(ConvertTest, RandomHelpers) {
  // 120 Chrome and 120 Firefox desktop texts plus 5 Android and 5 iPhone ones.
  EXPECT_EQ(BrowserUserAgents().size(), 250u);
  EXPECT_EQ(CdnHostSuffixes().size(), 20u);
  for (auto s : CdnHostSuffixes()) EXPECT_TRUE(s.starts_with('.') || s.starts_with('-')) << s;
  std::set<std::string> hosts;
  for (int i = 0; i < 50; ++i) {
    const std::string h = RandHost();
    hosts.insert(h);
    ASSERT_GT(h.size(), 15u) << h;
    EXPECT_EQ(h.substr(3, 3), "---") << h;
    EXPECT_EQ(h[8], '-') << h;
    // The random label is 17 characters long: 3 random, 3 hyphens, 2 random, 1 hyphen, 8 random.
    // The rest must be exactly one of the listed suffixes.
    const std::string label = h.substr(0, 17);
    EXPECT_TRUE(std::all_of(label.begin(), label.end(), [](char c) { return c == '-' || std::islower(c) || std::isdigit(c); })) << h;
    const std::string suffix = h.substr(17);
    const auto sfx = CdnHostSuffixes();
    EXPECT_NE(std::find(sfx.begin(), sfx.end(), suffix), sfx.end()) << h;
  }
  // Leaves room for a few repeats in 50 draws, yet fails if the generator keeps giving the same
  // host.
  EXPECT_GT(hosts.size(), 45u);
  EXPECT_TRUE(IsBrowserAgent(RandUserAgent()));

  HeaderMap set{{"user-AGENT", {"mine"}}};
  SetUserAgent(set);
  // The caller's value and its odd spelling both stay, and no second key is added beside it.
  EXPECT_EQ(set, (HeaderMap{{"user-AGENT", {"mine"}}}));
  HeaderMap empty{{"User-Agent", {""}}, {"Accept", {"*/*"}}};
  SetUserAgent(empty);
  ASSERT_EQ(empty["User-Agent"].size(), 1u);
  EXPECT_TRUE(IsBrowserAgent(empty["User-Agent"][0]));
  EXPECT_EQ(empty["Accept"], std::vector<std::string>{"*/*"});
  HeaderMap none;
  SetUserAgent(none);
  // at() throws when no value was set, so the test fails cleanly instead of reading past the end.
  EXPECT_TRUE(IsBrowserAgent(none["User-Agent"].at(0)));
}

}  // namespace
}  // namespace drovane::convert
