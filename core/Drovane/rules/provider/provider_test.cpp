/*
 * Exercises rule providers built from YAML text: decoding, loading, matching, refreshing and the
 * JSON view. The fixture gives each test its own home directory and counts announcements on the
 * engine's rule-update callback. A typical test makes a provider through MustMake, runs its
 * coroutines to the end with RunOn, then probes it with Has or by routing a host name. Watcher
 * reloads and announcements can arrive after a call has returned, so they are polled with
 * Eventually. One test holds back a DNS lookup and another occupies the thread pools, to force
 * orders of events that would otherwise depend on timing.
 */
#include "rules/provider/provider.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <atomic>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include "common/async/io_pool.h"
#include "common/async/spawn.h"

#include "common/utils/hash.h"
#include "constant/path/path.h"
#include "rules/bundle/bundle.h"
#include "rules/mrs/mrs.h"
#include "rules/provider/testutil.h"
#include "tunnel/handle.h"

namespace drovane::rules::provider {
namespace {

using namespace resource::testing;
namespace cp = constant::provider;

const common::ParseRuleFunc kParse = &rules::ParseRule;

// A 7z archive holding one entry, written with the archive library.
void Write7z(const std::string& path, const std::string& name, const std::string& content) {
  // A failed ASSERT returns from this helper alone; the calling test records the failure but goes
  // on.
  struct archive* a = archive_write_new();
  ASSERT_EQ(archive_write_set_format_7zip(a), ARCHIVE_OK);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  struct archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, name.c_str());
  // The entry's size has to be known before the header is written, because it bounds the data
  // accepted for the entry afterwards.
  archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, 0644);
  ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK);
  ASSERT_EQ(archive_write_data(a, content.data(), content.size()), static_cast<la_ssize_t>(content.size()));
  archive_entry_free(e);
  // The 7z index sits at the end of the archive, so the file cannot be read until the close has
  // succeeded.
  ASSERT_EQ(archive_write_close(a), ARCHIVE_OK);
  archive_write_free(a);
}

// Isolates each test from the process-wide home directory and from other tests' announcements.
// Make is for tests that expect an error, MustMake for those that need a working provider.
class ProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved so that TearDown can put it back: home_ is deleted with the fixture, and the global
    // path must not keep pointing at it.
    oldHome_ = constant::Path().HomeDir();
    constant::Path().SetHomeDir(home_.path());
    emitted_ = std::make_shared<std::atomic<int>>(0);
    // The callback captures a copy of the shared pointer instead of the fixture, so an
    // announcement still under way at teardown cannot touch a destroyed member.
    auto counter = emitted_;
    closer_ = tunnel::Tunnel()->RuleUpdateCallback().Register([counter](const cp::RuleProviderPtr&) { ++*counter; });
  }
  void TearDown() override {
    (void)closer_.Close();
    constant::Path().SetHomeDir(oldHome_);
  }

  // The null last argument makes http providers download directly, not through the engine.
  Result<cp::RuleProviderPtr> Make(const std::string& name, const std::string& yaml) {
    return ParseRuleProvider(name, YAML::Load(yaml), kParse, &bundle::MakeBundleFile, tunnel::Tunnel(), nullptr);
  }
  // A failure is recorded and null returned, so a test that goes on to dereference the result
  // relies on its configuration being valid.
  cp::RuleProviderPtr MustMake(const std::string& name, const std::string& yaml) {
    auto p = Make(name, yaml);
    EXPECT_TRUE(p) << p.error().text();
    return p ? *p : nullptr;
  }
  static Status Init(const cp::RuleProviderPtr& p) {
    return RunOn([p] { return p->Initial(); });
  }
  // Only the host is set and the helper is empty, so the answer rests on the name alone, with no
  // address and no way to resolve one.
  static bool Has(const cp::RuleProviderPtr& p, const std::string& host) {
    constant::Metadata m;
    m.Host = host;
    return p->Match(m, {});
  }
  void Write(const std::string& name, std::string_view content) {
    // WriteContent also creates missing parent folders, which lets tests write to "rules/set.yaml"
    // in a fresh home directory.
    ASSERT_TRUE(cp::WriteContent(home_ / name, Bytes(content)));
  }

  TempDir home_;
  std::string oldHome_;
  std::shared_ptr<std::atomic<int>> emitted_;
  utils::CallbackCloser<cp::RuleProviderPtr> closer_;
};

TEST_F(ProviderTest, ConfigurationErrorsInOrder) {
  struct Case {
    std::string yaml;
    std::string error;
  };
  // Several entries carry two faults, and the text shows which check runs first: behavior before
  // format, format before vehicle type. A missing behavior is reported as an empty name, names are
  // case-sensitive ("Domain", "File"), and a missing format is accepted.
  const std::vector<Case> cases = {
      {"{type: file, path: a.yaml}", "unsupported behavior type: "},
      {"{type: file, behavior: Domain, format: YAML}", "unsupported behavior type: Domain"},
      {"{type: file, behavior: domain, format: YAML}", "unsupported format type: YAML"},
      {"{type: ftp, behavior: domain, format: TEXT}", "unsupported format type: TEXT"},
      {"{type: ftp, behavior: domain}", "unsupported vehicle type: ftp"},
      {"{type: File, behavior: domain}", "unsupported vehicle type: File"},
  };
  for (const auto& c : cases) {
    auto p = Make("p", c.yaml);
    ASSERT_FALSE(p) << c.yaml;
    EXPECT_EQ(p.error().text(), c.error) << c.yaml;
  }
  // Covers both ways out of the home directory: an absolute path and a relative one that climbs
  // with "..". The message must also name the home directory.
  for (const char* yaml : {"{type: file, behavior: domain, path: /etc/passwd}",
                           "{type: http, behavior: domain, url: 'http://x/', path: ../outside}"}) {
    auto p = Make("p", yaml);
    ASSERT_FALSE(p) << yaml;
    EXPECT_TRUE(p.error().text().starts_with("path is not subpath of home directory or SAFE_PATHS: ")) << p.error().text();
    EXPECT_NE(p.error().text().find(home_.path()), std::string::npos);
  }
  // Text is accepted for a number only if it parses as one; the decoder's message names the
  // offending key.
  auto bad = Make("p", "{type: file, behavior: domain, interval: soon}");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text().find("interval"), std::string::npos);
}

TEST_F(ProviderTest, SchemaIsWeaklyTyped) {
  ruleProviderSchema s;
  ASSERT_TRUE(DecodeRuleProviderSchema(
      YAML::Load("{type: http, interval: '0x10', size-limit: '2048', payload: a.com, header: {X-A: [1, 2], X-B: v},"
                 " path-in-bundle: r/a.mrs, unknown: 1}"),
      s));
  EXPECT_EQ(s.Type, "http");
  // "0x10" is read with its base prefix: 1 * 16 + 0 = 16.
  EXPECT_EQ(s.Interval, 16);
  EXPECT_EQ(s.SizeLimit, 2048);
  EXPECT_EQ(s.Payload, std::vector<std::string>{"a.com"});
  // The numbers 1 and 2 become text inside the list, while the plain value of X-B becomes a list
  // of one.
  EXPECT_EQ(s.Header["X-A"], (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(s.Header["X-B"], std::vector<std::string>{"v"});
  EXPECT_EQ(s.PathInBundle, "r/a.mrs");
  ruleProviderSchema t;
  ASSERT_TRUE(DecodeRuleProviderSchema(YAML::Load("{interval: 86400, size-limit: 0o17}"), t));
  EXPECT_EQ(t.Interval, 86400);
  // The prefix "0o" marks octal: 1 * 8 + 7 = 15. This value is unquoted in the YAML, unlike the
  // quoted ones above.
  EXPECT_EQ(t.SizeLimit, 15);
  // Weak typing has limits: a mapping is not turned into a list, nor a list into a single text.
  EXPECT_FALSE(DecodeRuleProviderSchema(YAML::Load("{payload: {a: b}}"), t));
  EXPECT_FALSE(DecodeRuleProviderSchema(YAML::Load("{path: [a]}"), t));
}

TEST_F(ProviderTest, PathsOfFileAndHttpSources) {
  auto file = MustMake("f", "{type: file, behavior: domain, path: rules/a.yaml}");
  auto rs = std::dynamic_pointer_cast<RuleSetProvider>(file);
  ASSERT_TRUE(rs);
  // A relative path is resolved against the home directory. The file need not exist, since making
  // a provider does not load it.
  EXPECT_EQ(rs->Vehicle()->Path(), home_.path() + "/rules/a.yaml");
  EXPECT_EQ(rs->VehicleType(), cp::VehicleType::File);

  const std::string url = "https://example.com/rules/set.yaml";
  auto http = std::dynamic_pointer_cast<RuleSetProvider>(MustMake("h", "{type: http, behavior: ipcidr, url: '" + url + "'}"));
  ASSERT_TRUE(http);
  // With no path given, the file name is the hash of the URL, so the same URL leads to the same
  // stored file whatever the provider is called.
  EXPECT_EQ(http->Vehicle()->Path(), home_.path() + "/rules/" + utils::MakeHash(url).String());
  EXPECT_EQ(http->Vehicle()->Url(), url);
  EXPECT_EQ(http->VehicleType(), cp::VehicleType::HTTP);
  auto* v = dynamic_cast<resource::HTTPVehicle*>(http->Vehicle().get());
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->Timeout(), std::chrono::seconds(20));
}

TEST_F(ProviderTest, FileProviderRoutesAndReplacesItsPayload) {
  Write("rules/set.yaml", "payload:\n  - '+.listed.com'\n");
  auto p = MustMake("set", "{type: file, behavior: domain, path: rules/set.yaml, payload: [early.com]}");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Name(), "set");
  EXPECT_EQ(p->Type(), cp::ProviderType::Rule);
  EXPECT_EQ(p->Behavior(), cp::RuleBehavior::Domain);
  // Nothing has been loaded yet: the one entry counted and matched here comes from the configured
  // payload.
  EXPECT_EQ(p->Count(), 1);
  EXPECT_TRUE(Has(p, "early.com"));

  // The router is built once, before the load, and later checks go through it again. They show
  // that rules pick up a replaced strategy without being rebuilt.
  testing::Router router({"RULE-SET,set,FAKE"}, {{"set", p}});
  EXPECT_EQ(router.Route("early.com"), "FAKE");

  ASSERT_TRUE(Init(p));
  // The loaded content replaces the payload and is not merged with it, so the early entry is gone.
  EXPECT_FALSE(Has(p, "early.com"));
  EXPECT_TRUE(Has(p, "a.listed.com"));
  EXPECT_EQ(router.Route("a.listed.com"), "FAKE");
  // A '+.' entry matches the bare domain as well as its subdomains.
  EXPECT_EQ(router.Route("listed.com"), "FAKE");
  EXPECT_EQ(router.Route("other.com"), "DIRECT");
  EXPECT_TRUE(Eventually([&] { return *emitted_ == 1; }));

  // ordered_json keeps the keys as they were written; the plain json type would sort them and hide
  // a change of order.
  auto view = nlohmann::ordered_json::parse(std::dynamic_pointer_cast<RuleSetProvider>(p)->MarshalJSON());
  std::vector<std::string> keys;
  for (auto it = view.begin(); it != view.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"behavior", "format", "name", "ruleCount", "type", "vehicleType",
                                            "updatedAt"}));
  EXPECT_EQ(view["behavior"], "Domain");
  EXPECT_EQ(view["format"], "YamlRule");
  EXPECT_EQ(view["ruleCount"], 1);
  EXPECT_EQ(view["type"], "Rule");
  EXPECT_EQ(view["vehicleType"], "File");
  // The text compared against is the zero time, which stands for a provider that was never
  // updated.
  EXPECT_NE(view["updatedAt"], "0001-01-01T00:00:00Z");

  // The watched file changes: the new content serves; an unchanged refresh
  // keeps the very strategy and announces nothing.
  Write("rules/set.yaml", "payload:\n  - 'other.com'\n");
  // No call is made here: the file watcher alone has to notice the write and load it.
  ASSERT_TRUE(Eventually([&] { return Has(p, "other.com"); }));
  EXPECT_EQ(router.Route("other.com"), "FAKE");
  EXPECT_TRUE(Eventually([&] { return *emitted_ == 2; }));
  const auto before = p->Strategy();
  ASSERT_TRUE(RunOn([p] { return p->Update(); }));
  // The content is unchanged, so the same object must stay in place, not an equal copy.
  EXPECT_EQ(p->Strategy(), before);
  // Leaves time for a wrong third announcement to show up before the count is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(*emitted_, 2);
}

TEST_F(ProviderTest, MalformedFileFailsItsLoadAndThePreviousContentStays) {
  Write("bad.yaml", "name: set\npayload:");  // no header line before the end
  auto p = MustMake("bad", "{type: file, behavior: domain, path: bad.yaml, payload: [kept.com]}");
  // Installed before the loads so that the watcher's message is caught further down.
  LogCapture logs;
  auto st = Init(p);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "file must have a `payload` field");
  EXPECT_TRUE(Has(p, "kept.com"));
  EXPECT_EQ(*emitted_, 0);
  // A failed load leaves no update time, so the provider still counts as never updated.
  EXPECT_EQ(std::dynamic_pointer_cast<RuleSetProvider>(p)->UpdatedAt(), std::nullopt);

  Write("good.yaml", "payload:\n  - good.com\n");
  auto q = MustMake("good", "{type: file, behavior: domain, path: good.yaml}");
  ASSERT_TRUE(Init(q));
  ASSERT_TRUE(Has(q, "good.com"));
  // Kept to prove that the failed reload leaves the very same strategy object in service.
  const auto before = q->Strategy();
  // The write truncates, then writes: a loaded machine may let the watcher
  // pull between the two, and the empty file fails the same way.
  Write("good.yaml", "garbage without a header");
  // A failed watcher reload has no caller to return its error to, so the log is where it shows.
  // One write can cause several pulls, hence at least one message and not exactly one.
  ASSERT_TRUE(Eventually(
      [&] { return logs.Count("[Provider] good pull error: file must have a `payload` field") >= 1; }));
  EXPECT_TRUE(Has(q, "good.com"));
  EXPECT_EQ(q->Strategy(), before);
  // A text content always parses; a broken mrs one does not.
  auto m = MustMake("mrs", "{type: file, behavior: domain, format: mrs, path: set.mrs, payload: [kept.com]}");
  // Written after the provider was made, which works because the content is read by Initial.
  Write("set.mrs", "not zstd at all");
  EXPECT_FALSE(Init(m));
  EXPECT_TRUE(Has(m, "kept.com"));
}

TEST_F(ProviderTest, MrsContentForAClassicalProviderFails) {
  // Builds a domain strategy from one entry so that its own writer can produce a valid mrs file,
  // with no binary fixture to maintain.
  auto domains = rulesParseInline({"a.com"}, NewStrategy(cp::RuleBehavior::Domain, kParse));
  std::ostringstream out;
  // The cast relies on the domain strategy also implementing mrsRuleStrategy. The lambda borrows
  // domains by reference, so domains has to live until WriteMrsFile returns.
  auto body = [&](std::ostream& w) { return dynamic_cast<mrsRuleStrategy*>(domains.get())->WriteMrs(w); };
  ASSERT_TRUE(mrs::WriteMrsFile(out, cp::RuleBehavior::Domain, 1, body));
  Write("c.mrs", out.str());
  auto p = MustMake("c", "{type: file, behavior: classical, format: mrs, path: c.mrs, payload: ['DOMAIN,kept.com']}");
  auto st = Init(p);
  ASSERT_FALSE(st);
  // The file itself is well formed: the domain provider below loads the same bytes. The failure
  // comes from pairing them with classical behavior, and the payload stays in service.
  EXPECT_EQ(st.error().text(), "invalid format");
  EXPECT_TRUE(Has(p, "kept.com"));

  auto d = MustMake("d", "{type: file, behavior: domain, format: mrs, path: c.mrs}");
  ASSERT_TRUE(Init(d));
  EXPECT_TRUE(Has(d, "a.com"));
  EXPECT_EQ(std::dynamic_pointer_cast<RuleSetProvider>(d)->MarshalJSON().find("\"format\":\"MrsRule\"") !=
                std::string::npos,
            true);
}

TEST_F(ProviderTest, SideUpdateStoresAndLoads) {
  Write("side.txt", "a.com\n");
  auto p = std::dynamic_pointer_cast<RuleSetProvider>(
      MustMake("side", "{type: file, behavior: domain, format: text, path: side.txt}"));
  ASSERT_TRUE(Init(p));
  // The new content has two entries against the file's one, so the count tells the pushed buffer
  // from the loaded file.
  auto r = RunOn([p] { return p->SideUpdate(Bytes("b.com\nc.com\n")); });
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(r->same);
  ASSERT_TRUE(r->strategy);
  EXPECT_EQ(r->strategy->Count(), 2);
  // Strategy() gives an untyped pointer, so the result is cast before comparing. Equality means
  // the returned strategy is the one in service, not a copy.
  EXPECT_EQ(p->Strategy(), std::static_pointer_cast<void>(r->strategy));
  // The buffer is written over the provider's file, so a later start would load the pushed
  // content.
  EXPECT_EQ(Text(*resource::ReadFileBytes(home_ / "side.txt")), "b.com\nc.com\n");
  auto again = RunOn([p] { return p->SideUpdate(Bytes("b.com\nc.com\n")); });
  ASSERT_TRUE(again);
  // Pushing identical bytes is a success with the flag set, not an error.
  EXPECT_TRUE(again->same);
  EXPECT_TRUE(p->Close());
}

TEST_F(ProviderTest, InlineProvider) {
  // The second payload entry is not a valid domain. It is left out of the strategy, which gives a
  // count of 1, but stays in the payload shown by the view.
  auto p = MustMake("in", "{type: inline, behavior: domain, payload: ['+.inline.com', bad/entry], path: ignored}");
  auto in = std::dynamic_pointer_cast<InlineProvider>(p);
  ASSERT_TRUE(in);
  EXPECT_EQ(p->VehicleType(), cp::VehicleType::Inline);
  EXPECT_EQ(p->Count(), 1);
  EXPECT_TRUE(Has(p, "x.inline.com"));
  ASSERT_TRUE(Init(p));

  auto view = nlohmann::ordered_json::parse(in->MarshalJSON());
  std::vector<std::string> keys;
  for (auto it = view.begin(); it != view.end(); ++it) keys.push_back(it.key());
  // The same order as for a file provider, with the payload added last.
  EXPECT_EQ(keys, (std::vector<std::string>{"behavior", "format", "name", "ruleCount", "type", "vehicleType",
                                            "updatedAt", "payload"}));
  EXPECT_EQ(view["format"], "");
  EXPECT_EQ(view["vehicleType"], "Inline");
  EXPECT_EQ(view["payload"], (std::vector<std::string>{"+.inline.com", "bad/entry"}));

  const auto at = in->UpdatedAt();
  const auto strategy = p->Strategy();
  // The update time must grow strictly below, so the pause keeps the two clock readings apart.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(RunOn([p] { return p->Update(); }));
  EXPECT_GT(in->UpdatedAt(), at);
  EXPECT_EQ(p->Strategy(), strategy);
  EXPECT_EQ(p->Count(), 1);

  auto empty = std::dynamic_pointer_cast<InlineProvider>(MustMake("e", "{type: inline, behavior: ipcidr}"));
  // An empty payload leaves the key out altogether instead of giving an empty list.
  EXPECT_EQ(nlohmann::ordered_json::parse(empty->MarshalJSON()).contains("payload"), false);

  testing::Router router({"RULE-SET,in,FAKE"}, {{"in", p}});
  EXPECT_EQ(router.Route("a.inline.com"), "FAKE");
  EXPECT_EQ(router.Route("inline.org"), "DIRECT");
}

TEST_F(ProviderTest, RuleSetSidesAndResolution) {
  auto ips = MustMake("ips", "{type: inline, behavior: ipcidr, payload: [192.0.2.0/24, 10.0.0.0/8]}");
  testing::Router router({}, {{"ips", ips}});
  // Builds a RULE-SET rule on "ips" with the given parameters appended, so ",src" gives
  // "RULE-SET,ips,FAKE,src" and an empty text gives the plain form.
  auto rule = [](std::string_view params) {
    auto p = rules::ParseRulePayload(fmt::format("RULE-SET,ips,FAKE{}", params), true);
    return *rules::ParseRule(p.type, p.payload, p.target, p.params, nullptr);
  };

  // src: the source address decides, nothing is resolved, the record is restored.
  constant::Metadata m;
  m.Host = "host.example";
  m.SrcIP = netip::Addr::MustParse("192.0.2.7");
  m.SrcPort = 4000;
  m.DstPort = 443;
  int resolves = 0;
  // The helper stores a bare pointer into this snapshot, so tables must stay alive as long as the
  // helper is used.
  const auto tables = tunnel::Snapshot();
  constant::RuleMatchHelper helper;
  helper.RuleProviders = &tables->ruleProviders;
  // Counts the calls without filling in an address, so a needless resolution is noticed.
  helper.ResolveIP = [&] { ++resolves; };
  auto got = rule(",src")->Match(m, helper);
  EXPECT_TRUE(got.matched);
  EXPECT_EQ(got.target, "FAKE");
  EXPECT_EQ(resolves, 0);
  EXPECT_EQ(m.SrcIP, netip::Addr::MustParse("192.0.2.7"));
  EXPECT_EQ(m.SrcPort, 4000);
  EXPECT_EQ(m.DstPort, 443);
  EXPECT_FALSE(m.DstIP.IsValid());

  // no-resolve: a record with only a host name does not match.
  EXPECT_FALSE(rule(",no-resolve")->Match(m, helper).matched);
  EXPECT_EQ(resolves, 0);
  // Otherwise the destination is resolved on demand.
  helper.ResolveIP = [&] {
    ++resolves;
    m.DstIP = netip::Addr::MustParse("10.1.1.1");
  };
  EXPECT_TRUE(rule("")->Match(m, helper).matched);
  EXPECT_EQ(resolves, 1);

  // A provider absent from the table never matches.
  auto p = rules::ParseRulePayload("RULE-SET,missing,FAKE", true);
  auto missing = *rules::ParseRule(p.type, p.payload, p.target, p.params, nullptr);
  EXPECT_FALSE(missing->Match(m, helper).matched);
  EXPECT_EQ(router.Route("host.example"), "DIRECT");

  // As matchers for DNS settings, over the engine's providers.
  auto matcher = NewRuleSetMatcher("ips", "", tunnel::Tunnel());
  EXPECT_TRUE(matcher->MatchIp(netip::Addr::MustParse("10.2.2.2")));
  EXPECT_FALSE(matcher->MatchIp(netip::Addr::MustParse("11.2.2.2")));
}

TEST_F(ProviderTest, SelectionKeepsTheProvidersItStartedWith) {
  // The address rule ahead of the RULE-SET rule asks for a resolution, held
  // until the providers have been replaced.
  auto before = MustMake("set", "{type: inline, behavior: domain, payload: [host.example]}");
  auto after = MustMake("set", "{type: inline, behavior: domain, payload: [other.example]}");
  testing::Router router({"IP-CIDR,10.9.9.9/32,DIRECT", "RULE-SET,set,FAKE"}, {{"set", before}});
  auto r = std::make_shared<tunnel::testing::FakeResolver>();
  r->answers["host.example"] = netip::Addr::MustParse("10.1.1.1");
  // Keeps the lookup pending until Release, so the provider swap falls in the middle of the
  // selection.
  r->hold = true;
  resolver::SetDefaultResolver(r);
  // Each selection gets a fresh record; a reused one could already carry the address resolved for
  // the first.
  const auto record = [] {
    auto m = std::make_shared<constant::Metadata>();
    m->Host = "host.example";
    m->DstPort = 80;
    return m;
  };
  // The lambda is itself a coroutine, and its captured record lives in the closure object, so that
  // object has to outlast the task.
  auto waiting = tunnel::testing::Go(io_pool().next(), [m = record()]() -> Task<Result<tunnel::Selection>> {
    co_return co_await tunnel::resolveMetadata(m);
  });
  // The swap must wait until the lookup has begun. Done earlier, it could come before the
  // selection took its providers, and the test would prove nothing.
  ASSERT_TRUE(Eventually([&] { return r->lookups.load() > 0; }));
  // The rules are passed back unchanged, so the provider table is the one thing that differs.
  tunnel::UpdateRules(tunnel::Rules(), {}, {{"set", after}});
  r->Release();
  auto s = tunnel::testing::Await(waiting);
  ASSERT_TRUE(s) << s.error().text();
  // The old set lists host.example and the new one does not, so FAKE shows that the old set was
  // used.
  EXPECT_EQ(s->proxy->Name(), "FAKE");

  // A selection that starts now sees the new provider.
  auto now = tunnel::testing::RunOn(io_pool().next(), [m = record()]() -> Task<Result<tunnel::Selection>> {
    co_return co_await tunnel::resolveMetadata(m);
  });
  ASSERT_TRUE(now) << now.error().text();
  EXPECT_EQ(now->proxy->Name(), "DIRECT");
}

TEST_F(ProviderTest, BundleContentBeforeTheFileExists) {
  LogCapture logs;
  auto missing = MustMake("m", "{type: file, behavior: domain, format: text, path: rules/m.txt, path-in-bundle: m.txt}");
  EXPECT_FALSE(Init(missing));
  // No archive has been written yet. The bundle problem is logged as a warning, and the load then
  // fails because there is no file either.
  EXPECT_EQ(logs.Count("[Provider] m read bundle file error: open bundle file error: ", log::LogLevel::Warning), 1);

  // The entry name has to equal the provider's path-in-bundle, here "sets/b.txt"; the target path
  // "rules/b.txt" is independent of it.
  Write7z(home_ / "BundleMRS.7z", "sets/b.txt", "bundled.com\n");
  auto p = MustMake("b", "{type: file, behavior: domain, format: text, path: rules/b.txt, path-in-bundle: sets/b.txt}");
  ASSERT_TRUE(Init(p));
  EXPECT_TRUE(Has(p, "bundled.com"));
  EXPECT_EQ(logs.Count("[Provider] b extract successful from bundle file"), 1);
  // Stored as the provider's own file, which is used from now on.
  EXPECT_EQ(Text(*resource::ReadFileBytes(home_ / "rules/b.txt")), "bundled.com\n");
  // Both the failed and the successful attempt must have released the archive by now.
  EXPECT_EQ(bundle::OpenArchives(), 0);
}

}  // namespace
}  // namespace drovane::rules::provider

namespace drovane::rules::provider {
namespace {

// Keeps an io thread busy: runs in short bursts and yields between them, so
// every other handler there waits its turn.
Task<void> KeepBusy(std::shared_ptr<std::atomic<bool>> stop) {
  while (!stop->load()) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
    // Spins without suspending, so the thread can run nothing else for these 200 microseconds.
    while (std::chrono::steady_clock::now() < end) {
    }
    // Posting puts the coroutine behind the handlers already queued, so they are slowed down but
    // not starved. The completion token names the Executor type so that the awaitable fits the
    // task's own.
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable_t<Executor>{});
  }
}

// Providers made, loaded from a broken mrs file and dropped again while one
// blocking thread is free and the io threads are busy: every load finishes,
// and a watcher whose task starts after its provider is gone stays sound.
TEST_F(ProviderTest, BrokenMrsLoadsFinishWithOneBlockingThreadAndBusyIoThreads) {
  constexpr int kHeld = 3;  // of the blocking pool's four threads
  // The flags are shared pointers copied into the posted handlers and coroutines, which may still
  // read them after the test body has returned.
  auto held = std::make_shared<std::atomic<int>>(0);
  auto release = std::make_shared<std::atomic<bool>>(false);
  for (int i = 0; i < kHeld; ++i)
    boost::asio::post(blocking_pool(), [held, release] {
      // Counted from inside the handler, so the total shows threads that are really occupied, not
      // just handlers queued.
      ++*held;
      while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  // Loads must not start before all three are held; until then more than one blocking thread would
  // be free.
  ASSERT_TRUE(Eventually([&] { return held->load() == kHeld; }));
  auto stop = std::make_shared<std::atomic<bool>>(false);
  for (std::size_t i = 0; i < io_pool().size(); ++i) spawn(io_pool().at(i), KeepBusy(stop), "busy");
  Write("set.mrs", "not zstd at all");
  // Repeated because the order of a watcher's start and its provider's end varies from round to
  // round; m is dropped at the end of each.
  for (int i = 0; i < 200; ++i) {
    auto m = MustMake("mrs", "{type: file, behavior: domain, format: mrs, path: set.mrs, payload: [kept.com]}");
    // The limit of 20 seconds bounds each load, so one that never finishes does not block the run.
    auto st = RunOn([m] { return m->Initial(); }, std::chrono::seconds(20));
    ASSERT_FALSE(st) << i;
    ASSERT_TRUE(Has(m, "kept.com")) << i;
  }
  // Both flags are needed: stop ends the loops on the io threads, and release frees the three
  // blocking threads.
  stop->store(true);
  release->store(true);
}

}  // namespace
}  // namespace drovane::rules::provider
