/*
 * Runs entries built in memory through ParseProxy and ParseProxyWith. The first tests use the
 * built-in type table and read most settings back from the proxy's JSON record. The later ones use
 * a table with the single kind "chained", whose adapter adds to a close counter shared with the
 * test. That counter shows when an adapter is released: on a refused smux block, on an explicit
 * close, or when the proxy is dropped.
 */
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "adapter/adapter.h"
#include "adapter/outbound/base.h"
#include "adapter/parser.h"
#include "common/async/io_pool.h"
#include "common/structure/fields.h"
#include "testing/task.h"

namespace drovane::adapter {
namespace {

using structure::Value;

// Built directly rather than from YAML, so a test decides the kind of a value, such as the number
// 5 against a text.
Value Entry(std::vector<std::pair<std::string, Value>> entries) { return Value::TextMap(std::move(entries)); }
Value S(const char* s) { return Value::String(s); }

// The record shows settings as the adapter finally holds them, after decoding and after the
// caller's options. MarshalJSON must succeed, as its result is dereferenced unchecked.
nlohmann::json JSONOf(const std::shared_ptr<constant::Proxy>& p) { return nlohmann::json::parse(*p->MarshalJSON()); }

TEST(ParseProxyTest, TheTypeTable) {
  // The full list in ascending order: a new row in ProxyKinds needs its name added here.
  EXPECT_EQ(ProxyTypes(), (std::vector<std::string>{"anytls", "direct", "dns", "http", "hysteria", "hysteria2", "reject", "socks5", "ss", "tailscale", "trojan", "tuic", "vless", "vmess", "wireguard"}));
  struct Case {
    const char* type;
    constant::AdapterType kind;
  } cases[] = {{"direct", constant::AdapterType::Direct},
               {"reject", constant::AdapterType::Reject},
               {"dns", constant::AdapterType::Dns}};
  // These kinds have no server, so a name and a type are enough to build them.
  for (const auto& c : cases) {
    auto p = ParseProxy(Entry({{"name", S("n")}, {"type", S(c.type)}}));
    ASSERT_TRUE(p) << c.type << ": " << p.error().text();
    EXPECT_EQ((*p)->Type(), c.kind);
    EXPECT_EQ((*p)->Name(), "n");
    // A proxy that has not been tested yet counts as alive, with an empty history.
    EXPECT_TRUE((*p)->AliveForTestUrl("http://x/"));
    EXPECT_TRUE((*p)->DelayHistory().empty());
  }
}

// The type is looked up before anything is decoded, so an unknown one is reported by its text as
// written; SS and Direct fail because case counts. The missing name is noticed only when the
// chosen row decodes the entry, hence the different form of that error.
TEST(ParseProxyTest, TypeErrors) {
  struct Case {
    Value entry;
    std::string err;
  } cases[] = {
      {Entry({{"name", S("n")}}), "missing type"},
      {Entry({{"name", S("n")}, {"type", Value::Int(5)}}), "missing type"},
      {Entry({{"name", S("n")}, {"type", S("SS")}}), "unsupport proxy type: SS"},
      {Entry({{"name", S("n")}, {"type", S("Direct")}}), "unsupport proxy type: Direct"},
      {Entry({{"type", S("direct")}}), "'' has unset fields: name"},
      {Value::String("not a map"), "missing type"},
  };
  for (const auto& c : cases) {
    auto p = ParseProxy(c.entry);
    ASSERT_FALSE(p) << c.err;
    EXPECT_EQ(p.error().text(), c.err);
  }
}

TEST(ParseProxyTest, RejectIgnoresEverySettingAndTheProvider) {
  auto p = ParseProxy(Entry({{"name", S("block")},
                             {"type", S("reject")},
                             {"interface-name", S("eth0")},
                             {"routing-mark", Value::Int(9)},
                             {"tfo", Value::Bool(true)}}),
                      {WithProviderName("prov")});
  ASSERT_TRUE(p) << p.error().text();
  // The entry is accepted with all its settings, yet none of them shows in the record, and neither
  // does the provider name given by the caller. udp is true although the entry does not mention
  // it.
  auto j = JSONOf(*p);
  EXPECT_EQ(j["name"], "block");
  EXPECT_EQ(j["type"], "Reject");
  EXPECT_EQ(j["provider-name"], "");
  EXPECT_EQ(j["interface"], "");
  EXPECT_EQ(j["routing-mark"], 0);
  EXPECT_EQ(j["tfo"], false);
  EXPECT_EQ(j["udp"], true);
}

TEST(ParseProxyTest, UnderscoreKeysAndCallerOnlyFields) {
  auto p = ParseProxy(Entry({{"name", S("d")},
                             {"type", S("direct")},
                             {"interface_name", S("eth1")},
                             {"routing_mark", S("42")},
                             {"provider-name", S("from-the-document")},
                             {"ProviderName", S("from-the-document")},
                             {"DialerForAPI", S("x")}}),
                      {WithProviderName("prov")});
  ASSERT_TRUE(p) << p.error().text();
  auto j = JSONOf(*p);
  // The underscore key was read as interface-name. In the same way routing_mark was matched, and
  // its text "42" became a number.
  EXPECT_EQ(j["interface"], "eth1");
  EXPECT_EQ(j["routing-mark"], 42);
  // The caller's name wins; neither spelling of the key in the entry changes it.
  EXPECT_EQ(j["provider-name"], "prov");

  // Without the caller's option the field stays empty, so an entry cannot claim a provider for
  // itself.
  auto plain = ParseProxy(Entry({{"name", S("d")}, {"type", S("direct")}, {"provider-name", S("doc")}}));
  ASSERT_TRUE(plain);
  EXPECT_EQ(JSONOf(*plain)["provider-name"], "");
}

TEST(ParseProxyTest, TwoCallsTwoAdapters) {
  const auto entry = Entry({{"name", S("d")}, {"type", S("direct")}});
  auto a = ParseProxy(entry);
  auto b = ParseProxy(entry);
  ASSERT_TRUE(a && b);
  // The ids differ although entry and name are the same, so an id is not derived from the entry.
  EXPECT_NE(JSONOf(*a)["id"], JSONOf(*b)["id"]);
  EXPECT_NE((*a)->Adapter(), (*b)->Adapter());
}

// A kind that dials its server through its dialer and counts closes.
struct ChainedOption {
  // Kind writes the dialer, tunnel and provider name into a member called Basic, so an option
  // record for the table needs one under this name.
  outbound::BasicOption Basic;
  std::string Name;
  std::string Server;
};
STRUCTURE_DECLARE(ChainedOption);
// Embedding puts the keys of Basic, such as dialer-proxy, on the same level as name and server.
STRUCTURE_FIELDS(ChainedOption, STRUCTURE_EMBED(Basic), STRUCTURE_FIELD(Name, R"(proxy:"name")"),
                 STRUCTURE_FIELD(Server, R"(proxy:"server")"))

class Chained final : public outbound::Base {
 public:
  Chained(const ChainedOption& o, std::shared_ptr<std::atomic<int>> closes)
      : Base(outbound::ParamsOf(o.Basic, o.Name, o.Server, constant::AdapterType::Http, false)),
        closes_(std::move(closes)) {
    // Made from Basic, which carries the dialer-proxy name. The name is only kept at this point
    // and looked up when dialing.
    SetDialer(outbound::NewDialer(o.Basic, DialOptions()));
  }
  Status Close() override {
    // Counts each call and releases nothing, so a second close that got through would be visible.
    closes_->fetch_add(1);
    return {};
  }
  Task<Result<constant::ConnPtr>> DialContext(Context::Ptr ctx, std::shared_ptr<constant::Metadata>) override {
    auto c = co_await Dialer()->DialContext(std::move(ctx), "tcp", Addr());
    // Puts the server address in front of the dialer's error; the missing-hop test compares the
    // whole text.
    if (!c) co_return Fail(Errorf("{} connect error: {}", Addr(), c.error()));
    co_return outbound::NewConn(std::move(*c), *this);
  }

 private:
  std::shared_ptr<std::atomic<int>> closes_;
};

class ParseWithTable : public ::testing::Test {
 protected:
  // Declared before table because members are initialised in that order and the table's lambda
  // copies this pointer. Adapters share the counter, so it stays valid however long they live.
  std::shared_ptr<std::atomic<int>> closes = std::make_shared<std::atomic<int>>(0);
  KindTable table = {{"chained", Kind<ChainedOption>([c = closes](const ChainedOption& o)
                                                         -> Result<outbound::ProxyAdapterPtr> {
                        return std::make_shared<Chained>(o, c);
                      })}};
};

TEST_F(ParseWithTable, DialerProxyNamingAMissingProxyFailsAtDial) {
  // Declared before the proxy and so destroyed after it; the tunnel function refers to it.
  std::atomic<int> lookups{0};
  auto tunnel = [&lookups](const std::string&) -> std::shared_ptr<constant::Proxy> {
    lookups.fetch_add(1);
    return nullptr;
  };
  auto p = ParseProxyWith(
      table, Entry({{"name", S("c")}, {"type", S("chained")}, {"server", S("127.0.0.1:1")}, {"dialer-proxy", S("hop")}}),
      {WithTunnelForAPI(tunnel)});
  ASSERT_TRUE(p) << p.error().text();
  // Parsing must not look the hop up: it may belong to an entry that has not been built yet.
  EXPECT_EQ(lookups.load(), 0);
  // DialContext is a coroutine, so it is run on a pool context and its error is handed back to the
  // test.
  auto err = kalvento::testing::RunOn(io_pool().next(), [&]() -> Task<Error> {
    auto m = std::make_shared<constant::Metadata>();
    auto c = co_await (*p)->DialContext(Context::Background(), m);
    co_return c ? Error{} : c.error();
  });
  EXPECT_EQ(err.text(), "127.0.0.1:1 connect error: proxyName[hop] not found");
  // The single dial made the single lookup.
  EXPECT_EQ(lookups.load(), 1);
}

TEST_F(ParseWithTable, SmuxWrapsTheAdapterOrRefusesAndClosesIt) {
  const auto base = std::vector<std::pair<std::string, Value>>{
      {"name", S("c")}, {"type", S("chained")}, {"server", S("127.0.0.1:1")}};
  // Works on a copy of base, so the blocks tried one after another do not pile up in the entry.
  auto with = [&](Value smux) {
    auto e = base;
    e.emplace_back("smux", std::move(smux));
    return Entry(std::move(e));
  };
  // Off, or not a map: built as it is (and kept, so not yet closed).
  std::vector<std::shared_ptr<constant::Proxy>> kept;
  // The first block names a real protocol but is switched off. The second is a list, which is
  // ignored even though it contains the word enabled.
  for (auto smux : {Entry({{"enabled", Value::Bool(false)}, {"protocol", S("h2mux")}}),
                    Value::FromList({S("enabled")})}) {
    auto p = ParseProxyWith(table, with(smux), {});
    EXPECT_TRUE(p) << p.error().text();
    if (p) kept.push_back(*p);
  }
  EXPECT_EQ(closes->load(), 0);
  // Asked for what cannot be built, or malformed: refused, and the adapter
  // built for it closed.
  struct Refused {
    Value smux;
    // Empty when the wording of the error is not checked.
    std::string text;
  };
  // The three rows fail at different points: choosing the protocol, reading the up rate, and
  // decoding, where a list cannot become a bool.
  const Refused refused[] = {
      {Entry({{"enabled", Value::Bool(true)}, {"protocol", S("mplex")}}), "unknown protocol: mplex"},
      {Entry({{"enabled", Value::Bool(true)},
              {"protocol", S("smux")},
              {"brutal-opts", Entry({{"enabled", Value::Bool(true)}, {"up", S("")}, {"down", S("100 Mbps")}})}}),
       "brutal: invalid up: the rate must be above 0"},
      {Entry({{"enabled", Value::FromList({})}}), ""},
  };
  int want_closes = 0;
  for (const auto& r : refused) {
    auto p = ParseProxyWith(table, with(r.smux), {});
    ASSERT_FALSE(p);
    if (!r.text.empty()) {
      EXPECT_EQ(p.error().text(), r.text);
    }
    // One more close per refusal: the adapter is built before its smux block is read, and without
    // a proxy nobody else would close it.
    EXPECT_EQ(closes->load(), ++want_closes);
  }
  // only-tcp leaves datagrams to the adapter, which has none here.
  {
    auto p = ParseProxyWith(
        table, with(Entry({{"enabled", Value::Bool(true)}, {"protocol", S("smux")}, {"only-tcp", Value::Bool(true)}})), {});
    ASSERT_TRUE(p) << p.error().text();
    // False here, where the same block without only-tcp gives true in the loop below.
    EXPECT_FALSE((*p)->Adapter()->SupportUDP());
    EXPECT_TRUE((*p)->Close());
    // The close above reached the adapter, so the running total has to follow for the checks
    // below.
    ++want_closes;
  }
  // Each protocol wraps the adapter (no protocol is h2mux): the proxy says
  // so in its record.
  for (const char* proto : {"smux", "yamux", "h2mux", ""}) {
    // The empty text means an entry with no protocol key at all, not one with an empty value.
    auto smux = *proto ? Entry({{"enabled", Value::Bool(true)}, {"protocol", S(proto)}})
                       : Entry({{"enabled", Value::Bool(true)}});
    auto p = ParseProxyWith(table, with(smux), {});
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_TRUE((*p)->Adapter()->ProxyInfo().SMUX);
    EXPECT_TRUE((*p)->Adapter()->SupportUDP()) << "datagrams ride the multiplexer";
    auto json = (*p)->MarshalJSON();
    ASSERT_TRUE(json);
    EXPECT_NE(json->find("\"smux\":true"), std::string::npos) << *json;
    // Unchanged until Close is called. It also shows that dropping the proxy of the previous
    // round, already closed by hand, did not close its adapter again.
    EXPECT_EQ(closes->load(), want_closes);
    EXPECT_TRUE((*p)->Close());
    EXPECT_EQ(closes->load(), ++want_closes) << "closing the wrapper closes the adapter";
  }
}

// Two explicit closes and a drop must add up to one. The adapter itself counts every call, so the
// layer that ParseProxyWith puts around it has to stop the repeats.
TEST_F(ParseWithTable, AProxyDroppedClosesItsAdapterOnce) {
  auto p = ParseProxyWith(table, Entry({{"name", S("c")}, {"type", S("chained")}, {"server", S("127.0.0.1:1")}}), {});
  ASSERT_TRUE(p);
  EXPECT_EQ(closes->load(), 0);
  EXPECT_TRUE((*p)->Close());
  EXPECT_TRUE((*p)->Close());
  // Reaches through the Result to the shared pointer and drops the test's reference to the proxy.
  p->reset();
  EXPECT_EQ(closes->load(), 1);
}

}  // namespace
}  // namespace drovane::adapter
