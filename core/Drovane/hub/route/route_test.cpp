// The routes as plain functions: requests in, replies out, no sockets.

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include <nlohmann/json.hpp>

#include <fstream>
#include <set>

#include "common/async/io_pool.h"
#include "common/net/relay/websocket.h"
#include "config/config.h"
#include "rules/rules.h"
#include "rules/wrapper/wrapper.h"
#include "tunnel/tunnel.h"
#include "constant/path/path.h"
#include "constant/version.h"
#include "hub/route/internal.h"
#include "testing/fuzz.h"
#include "testing/task.h"

namespace drovane::route {
namespace {

using kalvento::testing::RunOn;

// Defaults to a request that a router without a secret will serve: the peer counts as loopback and
// the Host names 127.0.0.1. A test that passes its own Host keeps it, so a refusal can be tried by
// changing one thing at a time.
Request Req(std::string method, std::string target, Headers h = {}, std::string body = {}) {
  Request r;
  r.Method = std::move(method);
  r.Target = std::move(target);
  r.Header = std::move(h);
  r.Body = std::move(body);
  r.LoopbackPeer = true;
  if (!HasHeader(r.Header, "Host")) r.Header.emplace_back("Host", "127.0.0.1:9090");
  return r;
}

// Builds a new router for every call, so nothing a router remembers, such as failed secrets,
// carries over to the next call, while a change made to cfg between two calls takes effect. Tests
// that need a router's memory build one and call Handle themselves. The reply is only handed back:
// its After and Stream are left for the test to look at or run.
Response Call(const Config& cfg, Request r) {
  auto router = NewRouter(cfg);
  return RunOn(io_pool().next(), [router, r]() mutable -> Task<Response> { co_return co_await Handle(*router, std::move(r)); });
}

// Keeps duplicates and their order, which a single header lookup could not show. Names are
// compared byte for byte, so the spelling of the header is part of what is tested.
std::vector<std::string> All(const Headers& h, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [k, v] : h)
    if (k == name) out.push_back(v);
  return out;
}

Config Secret(std::string s) {
  Config c;
  c.Secret = std::move(s);
  return c;
}

TEST(RouteTest, HelloAndVersion) {
  auto w = Call(Secret("s3"), Req("GET", "/version", {{"Authorization", "Bearer s3"}}));
  EXPECT_EQ(w.Status, 200);
  EXPECT_EQ(w.Body, fmt::format("{{\"quorn\":true,\"version\":\"{}\"}}\n", constant::Version));
  // Pins the literal text beside the formatted one, so raising constant::Version means editing
  // this line too.
  EXPECT_EQ(w.Body, "{\"quorn\":true,\"version\":\"1.10.0\"}\n");
  EXPECT_EQ(HeaderValue(w.Header, "Content-Type"), "application/json");
  w = Call(Secret("s3"), Req("GET", "/", {{"Authorization", "Bearer s3"}}));
  EXPECT_EQ(w.Body, "{\"hello\":\"nabiro\"}\n");
}

TEST(RouteTest, NotFoundAndMethodNotAllowed) {
  auto w = Call(Secret("s"), Req("GET", "/nowhere"));
  EXPECT_EQ(w.Status, 404);
  EXPECT_EQ(w.Body, "404 page not found\n");
  EXPECT_EQ(HeaderValue(w.Header, "Content-Type"), "text/plain; charset=utf-8");
  // Before authentication: a path and method that exist nowhere say so.
  w = Call(Secret("s"), Req("POST", "/configs"));
  EXPECT_EQ(w.Status, 405);
  // Allow is sent as one header per method, in this order, not as one comma-separated value. That
  // is why All is used here and not HeaderValue.
  EXPECT_EQ(All(w.Header, "Allow"), (std::vector<std::string>{"GET", "PUT", "PATCH"}));
  EXPECT_TRUE(w.Body.empty());
  w = Call(Secret("s"), Req("POST", "/storage/k"));
  EXPECT_EQ(All(w.Header, "Allow"), (std::vector<std::string>{"GET", "PUT", "DELETE"}));
}

// The scheme is matched exactly: "Bearer", one space, then the whole secret. The query token
// counts only when Upgrade is exactly "websocket". In the last row "WebSocket" is not that value,
// so the wrong token=x is ignored and the Authorization header decides, giving 200.
TEST(RouteTest, BearerAndTokenCases) {
  struct Case {
    Headers h;
    std::string target;
    int status;
  } cases[] = {
      {{{"Authorization", "Bearer s3cret"}}, "/version", 200},
      {{{"Authorization", "bearer s3cret"}}, "/version", 401},
      {{{"Authorization", "Bearer  s3cret"}}, "/version", 401},
      {{{"Authorization", "Bearers3cret"}}, "/version", 401},
      {{{"Authorization", "Bearer s3cre"}}, "/version", 401},
      {{}, "/version", 401},
      {{{"Upgrade", "websocket"}}, "/version?token=s3cret", 200},
      {{{"Upgrade", "websocket"}}, "/version?token=wrong", 401},
      {{{"Upgrade", "WebSocket"}}, "/version?token=s3cret", 401},
      {{{"Upgrade", "WebSocket"}, {"Authorization", "Bearer s3cret"}}, "/version?token=x", 200},
  };
  for (const auto& c : cases) {
    auto w = Call(Secret("s3cret"), Req("GET", c.target, c.h));
    // One row has no headers at all, so the label must not read h[0] there.
    EXPECT_EQ(w.Status, c.status) << c.target << " " << (c.h.empty() ? "" : c.h[0].second);
    if (c.status == 401) {
      EXPECT_EQ(w.Body, "{\"message\":\"Unauthorized\"}\n");
    }
  }
}

TEST(RouteTest, SafeEqual) {
  EXPECT_TRUE(safeEqual("abc", "abc"));
  EXPECT_FALSE(safeEqual("abc", "abd"));
  // A proper prefix of the secret does not match.
  EXPECT_FALSE(safeEqual("abc", "ab"));
  EXPECT_TRUE(safeEqual("", ""));
}

// With no secret, three things must hold together: a loopback peer, a Host that names the local
// machine, and an Origin that is either absent or local. Each 403 row breaks just one of them. The
// port plays no part and the Host's case does not matter, but "127.0.0.1.evil.example" shows that
// a matching start is not enough.
TEST(RouteTest, EmptySecretServesOnlyLocalClients) {
  Config open;  // no secret
  struct Case {
    bool loopback;
    std::string host;
    std::string origin;
    int status;
  } cases[] = {
      {true, "127.0.0.1:9090", "", 200},
      {true, "localhost:9090", "", 200},
      {true, "[::1]:9090", "", 200},
      {true, "LOCALHOST", "", 200},
      {false, "127.0.0.1:9090", "", 403},
      {true, "evil.example:9090", "", 403},
      {true, "127.0.0.1.evil.example", "", 403},
      {true, "", "", 403},
      {true, "127.0.0.1:9090", "http://evil.example", 403},
      {true, "127.0.0.1:9090", "http://localhost:3000", 200},
  };
  for (const auto& c : cases) {
    Headers h = {{"Host", c.host}};
    // An empty origin in the table means that no Origin header is sent, which is not the same as
    // sending an empty one.
    if (!c.origin.empty()) h.emplace_back("Origin", c.origin);
    auto r = Req("GET", "/version", h);
    r.LoopbackPeer = c.loopback;
    auto w = Call(open, r);
    EXPECT_EQ(w.Status, c.status) << c.host << " " << c.origin << " " << c.loopback;
  }
  // Through the Unix socket any Host will do; a foreign origin still not.
  auto unix_req = Req("GET", "/version", {{"Host", "board.internal"}});
  // LoopbackPeer is still true from Req, so what this flag lifts is the Host check: the same kind
  // of Host over TCP gets 403 in the table above.
  unix_req.UnixPeer = true;
  EXPECT_EQ(Call(open, unix_req).Status, 200);
  unix_req.Header.emplace_back("Origin", "http://evil.example");
  EXPECT_EQ(Call(open, unix_req).Status, 403);
  // A foreign page gets no CORS grant either.
  auto w = Call(open, Req("OPTIONS", "/configs", {{"Origin", "http://evil.example"}, {"Access-Control-Request-Method", "PUT"}}));
  // A refused preflight still has status 200. The refusal is the missing
  // Access-Control-Allow-Origin, without which a browser does not send the real request.
  EXPECT_EQ(w.Status, 200);
  EXPECT_FALSE(HasHeader(w.Header, "Access-Control-Allow-Origin"));
}

// Browsers send preflights without credentials, so these carry no Authorization although a secret
// is set, and must still be answered. They are answered ahead of routing too: "/x" is no route,
// yet it gets a CORS reply.
TEST(RouteTest, PreflightHeaders) {
  Config cfg = Secret("s");
  cfg.Cors.AllowPrivateNetwork = true;
  auto w = Call(cfg, Req("OPTIONS", "/configs",
                         {{"Origin", "https://board.example"},
                          {"Access-Control-Request-Method", "patch"},
                          {"Access-Control-Request-Headers", "content-type, authorization"},
                          {"Access-Control-Request-Private-Network", "true"}}));
  EXPECT_EQ(w.Status, 200);
  EXPECT_TRUE(w.Body.empty());
  // The whole list is compared, so order and repeated Vary lines matter. With no AllowOrigins set
  // the grant is "*". The method comes back in upper case ("patch" as "PATCH") and header names in
  // canonical form ("content-type" as "Content-Type").
  Headers want = {{"Vary", "Origin"},
                  {"Vary", "Access-Control-Request-Method"},
                  {"Vary", "Access-Control-Request-Headers"},
                  {"Access-Control-Allow-Origin", "*"},
                  {"Access-Control-Allow-Methods", "PATCH"},
                  {"Access-Control-Allow-Headers", "Content-Type, Authorization"},
                  {"Access-Control-Allow-Private-Network", "true"},
                  {"Access-Control-Max-Age", "300"}};
  EXPECT_EQ(w.Header, want);

  // Listed origins: the request's origin comes back; a refused header leaves
  // the grant out; an ordinary request gets Vary and the origin.
  cfg.Cors.AllowOrigins = {"https://*.example", "http://one.test"};
  cfg.Cors.AllowPrivateNetwork = false;
  w = Call(cfg, Req("OPTIONS", "/x", {{"Origin", "HTTPS://Board.Example"}, {"Access-Control-Request-Method", "GET"},
                                     {"Access-Control-Request-Private-Network", "true"}}));
  EXPECT_EQ(HeaderValue(w.Header, "Access-Control-Allow-Origin"), "HTTPS://Board.Example");
  EXPECT_FALSE(HasHeader(w.Header, "Access-Control-Allow-Private-Network"));
  // The origin is listed and the method is fine; X-Other alone costs the request its whole grant.
  w = Call(cfg, Req("OPTIONS", "/x", {{"Origin", "http://one.test"}, {"Access-Control-Request-Method", "GET"},
                                     {"Access-Control-Request-Headers", "X-Other"}}));
  EXPECT_FALSE(HasHeader(w.Header, "Access-Control-Allow-Origin"));
  w = Call(cfg, Req("OPTIONS", "/x", {{"Origin", "http://two.test"}, {"Access-Control-Request-Method", "GET"}}));
  EXPECT_FALSE(HasHeader(w.Header, "Access-Control-Allow-Origin"));
  w = Call(cfg, Req("GET", "/version", {{"Origin", "http://one.test"}, {"Authorization", "Bearer s"}}));
  EXPECT_EQ(w.Status, 200);
  // An ordinary request varies by Origin only. The two Access-Control-Request entries belong to
  // preflights.
  EXPECT_EQ(All(w.Header, "Vary"), std::vector<std::string>{"Origin"});
  EXPECT_EQ(HeaderValue(w.Header, "Access-Control-Allow-Origin"), "http://one.test");
}

TEST(RouteTest, JsonEscapesMarkup) {
  auto text = EncodeJSON(OJson{{"a", "<b>&"}});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{\"a\":\"\\u003cb\\u003e\\u0026\"}");
  Response w;
  // 0xff can't occur in UTF-8, so the value has no JSON text. JSON then replaces the requested 200
  // with a 500 and does not send a broken body.
  JSON(w, 200, OJson{{"bad", std::string("\xff")}});
  EXPECT_EQ(w.Status, 500);
}

// The length field has three forms, tested on both sides of each border: up to 125 it sits in the
// second byte; 126 there announces two bytes, so length 126 is 7e 00 7e; 127 announces eight
// bytes, so 65536 is 7f followed by 00 00 00 00 00 01 00 00. Multi-byte lengths are big-endian.
// The first byte, 0x81, is a final text frame.
TEST(RouteTest, WebSocketFrameHeaders) {
  EXPECT_EQ(net::WebSocketHeaderText(1, 125), std::string("\x81\x7d", 2));
  // The explicit length of 4 is needed: built from the literal alone, the string would end at its
  // first zero byte.
  EXPECT_EQ(net::WebSocketHeaderText(1, 126), std::string("\x81\x7e\x00\x7e", 4));
  EXPECT_EQ(net::WebSocketHeaderText(1, 65535).size(), 4u);
  EXPECT_EQ(net::WebSocketHeaderText(1, 65536), std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10));
}

TEST(RouteTest, WebSocketHandshakeChecks) {
  Headers good = {{"Host", "h"}, {"Upgrade", "websocket"}, {"Connection", "keep-alive, Upgrade"},
                  {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}, {"Sec-WebSocket-Version", "13"}};
  // Starts from the valid set each time and replaces one header, or removes it when value is
  // nullopt, so a failing case has one cause.
  auto with = [&](std::string name, std::optional<std::string> value) {
    Request r = Req("GET", "/traffic");
    // Throws away the Host that Req filled in; otherwise the missing Host case could not be made.
    r.Header = good;
    // The old entry goes first, or the request would carry the header twice and a check might find
    // the good one.
    std::erase_if(r.Header, [&](const auto& kv) { return kv.first == name; });
    if (value) r.Header.emplace_back(name, *value);
    return r;
  };
  // An empty result means the handshake is acceptable. Setting Host to the value it already had
  // leaves the request valid, so this same call serves as the good request further down.
  EXPECT_FALSE(CheckWebSocketHandshake(with("Host", "h")));
  struct Case {
    std::string name;
    std::optional<std::string> value;
    int status;
    std::string message;
  } cases[] = {
      {"Host", std::nullopt, 400, "handshake error: bad Host header"},
      {"Upgrade", "h2c", 400, "handshake error: bad Upgrade header"},
      {"Connection", "close", 400, "handshake error: bad Connection header"},
      {"Sec-WebSocket-Key", "short", 400, "handshake error: bad Sec-WebSocket-Key header"},
      {"Sec-WebSocket-Version", "8", 426, "handshake error: bad Sec-WebSocket-Version header"},
      {"Sec-WebSocket-Version", std::nullopt, 400, "handshake error: bad Sec-WebSocket-Version header"},
  };
  for (const auto& c : cases) {
    auto w = CheckWebSocketHandshake(with(c.name, c.value));
    ASSERT_TRUE(w) << c.name;
    EXPECT_EQ(w->Status, c.status) << c.name;
    EXPECT_EQ(w->Body, c.message);
    EXPECT_EQ(HeaderValue(w->Header, "Content-Length"), std::to_string(c.message.size()));
    // HeaderValue gives an empty string for an absent header. The supported version is offered
    // only with the 426, that is when the client named another one; a missing version is a plain
    // 400.
    EXPECT_EQ(HeaderValue(w->Header, "Sec-WebSocket-Version"), c.status == 426 ? "13" : "");
  }
  Request post = with("Host", "h");
  post.Method = "POST";
  EXPECT_EQ(CheckWebSocketHandshake(post)->Status, 405);
  Request old = with("Host", "h");
  // WebSocket needs HTTP/1.1 or later, so the older version is refused with 505 even though every
  // header is right.
  old.Version = 10;
  EXPECT_EQ(CheckWebSocketHandshake(old)->Status, 505);
  // The accept value is the base64 of the SHA-1 of the client's key joined to the protocol's fixed
  // GUID, so it changes with the key in good. The whole text is compared, including header order,
  // spelling and the blank line at the end.
  EXPECT_EQ(WebSocketAcceptReply(with("Host", "h")),
            "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n"
            "Sec-Websocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nUpgrade: websocket\r\n\r\n");
}


TEST(RouteTest, RulesListAndSwitches) {
  auto wrap = [](const char* tp, const char* payload, const char* target) {
    return std::static_pointer_cast<constant::Rule>(
        rules::wrapper::NewRuleWrapper(rules::ParseRule(tp, payload, target, {}, nullptr).value()));
  };
  // The rules belong to the process and not to a router. That is why a switch made through one
  // Call shows in the next, and why the list is emptied again at the end.
  tunnel::UpdateRules({wrap("DOMAIN-SUFFIX", "example.com", "DIRECT"), wrap("DST-PORT", "443", "REJECT")}, {}, {});
  Config cfg = Secret("s");
  Headers auth = {{"Authorization", "Bearer s"}};
  auto w = Call(cfg, Req("GET", "/rules", auth));
  ASSERT_EQ(w.Status, 200);
  // ordered_json keeps the keys as they stand in the text. The plain json type sorts them, and the
  // check of the key order below would then say nothing about the reply.
  auto j = nlohmann::ordered_json::parse(w.Body);
  ASSERT_EQ(j["rules"].size(), 2u);
  const auto& first = j["rules"][0];
  std::vector<std::string> keys;
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"index", "type", "payload", "proxy", "size", "extra"}));
  EXPECT_EQ(first["type"], "DomainSuffix");
  EXPECT_EQ(first["payload"], "example.com");
  EXPECT_EQ(first["size"], -1);
  EXPECT_EQ(first["extra"]["disabled"], false);
  EXPECT_EQ(j["rules"][1]["index"], 1);

  // Out of range entries are ignored; a bad body changes nothing.
  EXPECT_EQ(Call(cfg, Req("PATCH", "/rules/disable", auth, R"({"-1": true, "999999": true})")).Status, 204);
  // The index is valid but the value is a string and not a boolean, so the body as a whole is
  // refused.
  EXPECT_EQ(Call(cfg, Req("PATCH", "/rules/disable", auth, R"({"1": "yes"})")).Status, 400);
  EXPECT_EQ(Call(cfg, Req("PATCH", "/rules/disable", auth, R"({"1": true})")).Status, 204);
  j = nlohmann::json::parse(Call(cfg, Req("GET", "/rules/", auth)).Body);  // the mount with its "/"
  EXPECT_EQ(j["rules"][0]["extra"]["disabled"], false);
  EXPECT_EQ(j["rules"][1]["extra"]["disabled"], true);
  tunnel::UpdateRules({}, {}, {});
  // With no rules the reply holds an empty array, not null, so a client can loop over it without a
  // check.
  EXPECT_EQ(Call(cfg, Req("GET", "/rules", auth)).Body, "{\"rules\":[]}\n");
}

// The UI and DoH mounts answer without credentials although a secret is set. The tree puts
// secret.txt next to the ui directory, one level above what is served, so the ".." requests aim at
// a file that really exists.
TEST(RouteTest, UnguardedMounts) {
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char tmpl[] = "/tmp/route-ui-XXXXXX";
  ASSERT_TRUE(::mkdtemp(tmpl));
  const std::string dir = tmpl;
  std::filesystem::create_directories(dir + "/ui/assets");
  { std::ofstream(dir + "/ui/index.html") << "<html>board</html>"; }
  { std::ofstream(dir + "/ui/assets/app.js") << "run()"; }
  { std::ofstream(dir + "/secret.txt") << "outside"; }
  // The UI path is a process-wide setting, not part of Config, so it has to be reset before the
  // test ends.
  SetUIPath(dir + "/ui");
  Config cfg = Secret("s");
  cfg.DohServer = "/dns-query";
  auto w = Call(cfg, Req("GET", "/ui"));
  // The redirect adds the slash, without which relative links in index.html would resolve against
  // "/" and not "/ui/".
  EXPECT_EQ(w.Status, 307);
  EXPECT_EQ(HeaderValue(w.Header, "Location"), "/ui/");
  w = Call(cfg, Req("GET", "/ui/"));
  EXPECT_EQ(w.Status, 200);
  EXPECT_EQ(w.Body, "<html>board</html>");
  w = Call(cfg, Req("GET", "/ui/assets/app.js"));
  EXPECT_EQ(HeaderValue(w.Header, "Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(Call(cfg, Req("GET", "/ui/../secret.txt")).Status, 404);
  // "%2e%2e" decodes to "..", so the check has to hold for the decoded path as well as for the raw
  // one above.
  EXPECT_EQ(Call(cfg, Req("GET", "/ui/%2e%2e/secret.txt")).Status, 404);
  EXPECT_EQ(Call(cfg, Req("GET", "/ui/missing.js")).Status, 404);
  // DoH needs no secret; without a resolver it says so in plain text.
  w = Call(cfg, Req("GET", "/dns-query?dns=AAAB"));
  EXPECT_EQ(w.Status, 500);
  EXPECT_EQ(w.Body, "DNS section is disabled");
  cfg.DohServer = "dns-query";  // no leading "/": nothing is mounted
  EXPECT_EQ(Call(cfg, Req("GET", "/dns-query")).Status, 404);
  SetUIPath("");
  EXPECT_EQ(Call(cfg, Req("GET", "/ui/")).Status, 404);
  // Debug routes only with the switch, and behind the secret.
  cfg.IsDebug = true;
  EXPECT_EQ(Call(cfg, Req("PUT", "/debug/gc")).Status, 401);
  EXPECT_EQ(Call(cfg, Req("PUT", "/debug/gc", {{"Authorization", "Bearer s"}})).Status, 200);
  w = Call(cfg, Req("GET", "/debug/", {{"Authorization", "Bearer s"}}));
  EXPECT_EQ(w.Status, 200);
  EXPECT_EQ(HeaderValue(w.Header, "Cache-Control"), "no-cache, no-store, no-transform, must-revalidate, private, max-age=0");
  cfg.IsDebug = false;
  // With the switch off even the right secret gets 404 and not 401 or 403: the routes are not
  // there at all.
  EXPECT_EQ(Call(cfg, Req("PUT", "/debug/gc", {{"Authorization", "Bearer s"}})).Status, 404);
  std::filesystem::remove_all(dir);
}

TEST(RouteTest, SettingsFromConfiguration) {
  auto cfg = config::Parse(R"(
external-controller: 127.0.0.1:9090
external-controller-tls: 127.0.0.1:9443
external-controller-unix: ctl.sock
secret: abc
external-doh-server: /dns-query
log-level: debug
external-controller-cors:
  allow-origins: [https://board.example]
  allow-private-network: true
tls:
  certificate: cert.pem
  private-key: key.pem
  client-auth-type: require-and-verify
)");
  ASSERT_TRUE(cfg) << cfg.error().text();
  // The first star unwraps the parse result, the second the configuration it points to. File names
  // come through as written; none is joined to a directory here.
  Config c = FromConfig(**cfg);
  EXPECT_EQ(c.Addr, "127.0.0.1:9090");
  EXPECT_EQ(c.TLSAddr, "127.0.0.1:9443");
  EXPECT_EQ(c.UnixAddr, "ctl.sock");
  EXPECT_EQ(c.Secret, "abc");
  EXPECT_EQ(c.DohServer, "/dns-query");
  // There is no debug key of its own in the text: this follows from log-level: debug.
  EXPECT_TRUE(c.IsDebug);
  EXPECT_EQ(c.Cors.AllowOrigins, std::vector<std::string>{"https://board.example"});
  EXPECT_TRUE(c.Cors.AllowPrivateNetwork);
  EXPECT_EQ(c.Certificate, "cert.pem");
  EXPECT_EQ(c.PrivateKey, "key.pem");
  EXPECT_EQ(c.ClientAuthType, "require-and-verify");
}

// Mutated methods, paths, headers and bodies: every reply is a status the
// route table gives, never a crash; refusals are 4xx.
TEST(RouteTest, FuzzedRequests) {
  // Req gives each seed a loopback peer and a local Host, which is what a router without a secret
  // asks for. Unmutated parts therefore get past the access check, and the mutations reach the
  // routes.
  const std::vector<Request> seeds = {
      Req("GET", "/version"),
      Req("PUT", "/configs", {{"Content-Type", "application/json"}}, R"({"path":"/x.yaml","payload":""})"),
      Req("PATCH", "/configs", {}, R"({"mixed-port":7890,"mode":"rule","tun":{"enable":false}})"),
      Req("PATCH", "/rules/disable", {}, R"({"0":true})"),
      Req("GET", "/proxies/a%2Fb"),
      Req("PUT", "/proxies/GLOBAL", {}, R"({"name":"DIRECT"})"),
      Req("GET", "/logs?level=warning&format=structured"),
      Req("GET", "/connections?interval=10", {{"Upgrade", "websocket"}}),
      Req("DELETE", "/connections/1234"),
      Req("GET", "/providers/proxies/p/healthcheck"),
      Req("PUT", "/storage/key", {}, "[1,2,3]"),
      Req("OPTIONS", "/configs", {{"Origin", "http://localhost"}, {"Access-Control-Request-Method", "PUT"}}),
      Req("GET", "/dns/query?name=example.com&type=AAAA"),
  };
  char tmpl[] = "/tmp/route-fuzz-XXXXXX";
  ASSERT_TRUE(::mkdtemp(tmpl));
  const std::string old_home = constant::Path().HomeDir();
  // The home directory is process-wide. Whatever the mutated requests read or write relative to it
  // lands in the temporary directory, and the old value is put back after the loop.
  constant::Path().SetHomeDir(tmpl);
  std::mt19937_64 rng(kalvento::testing::FuzzSeed(0x2023));
  const std::size_t n = kalvento::testing::FuzzIterations(3000);
  // One router serves all rounds. It has no secret, so a refused client gets 403, which is why 401
  // is missing from the accepted statuses.
  auto router = NewRouter(Config{});
  std::map<int, int> seen;
  for (std::size_t i = 0; i < n; ++i) {
    // A fresh copy each round, so mutations don't pile up and every seed gets its turn.
    Request r = seeds[i % seeds.size()];
    switch (rng() % 4) {
      case 0: kalvento::testing::Mutate(r.Method, rng); break;
      case 1: kalvento::testing::Mutate(r.Target, rng); break;
      case 2:
        // The check keeps the modulo from dividing by zero should a seed ever have no headers.
        if (!r.Header.empty()) kalvento::testing::Mutate(r.Header[rng() % r.Header.size()].second, rng);
        break;
      default: kalvento::testing::Mutate(r.Body, rng); break;
    }
    // Handle gets a copy of r, so the failure messages below can still print the request.
    // Capturing by reference works because RunOn delivers the reply before this round's locals go
    // away.
    auto w = RunOn(io_pool().next(), [&]() -> Task<Response> { co_return co_await Handle(*router, r); });
    ++seen[w.Status];
    // 500 is the DNS lookup without a resolver; 501 an unset hook.
    static const std::set<int> kStatuses = {200, 204, 307, 400, 403, 404, 405, 413, 500, 501};
    ASSERT_TRUE(kStatuses.contains(w.Status)) << "status " << w.Status << " for " << r.Method << " " << r.Target;
    // A 500 is accepted for one reason only, so a handler failing in some other way still shows up
    // here.
    if (w.Status == 500) {
      EXPECT_NE(w.Body.find("DNS section is disabled"), std::string::npos) << r.Target << " " << w.Body;
    }
    if (w.Status >= 400 && !w.Body.empty() && HeaderValue(w.Header, "Content-Type") == "application/json") {
      EXPECT_TRUE(nlohmann::json::accept(w.Body)) << w.Body;
    }
  }
  // Guards the test itself: if no round was refused, the mutations were not reaching the checks.
  // Reading an absent status through [] gives 0.
  EXPECT_GT(seen[404] + seen[405] + seen[400] + seen[403], 0);
  constant::Path().SetHomeDir(old_home);
  std::filesystem::remove_all(tmpl);
}


TEST(RouteTest, HookedRoutes) {
  Config cfg = Secret("s");
  Headers auth = {{"Authorization", "Bearer s"}};
  // Hooks are process-wide, so leftovers from another test have to be cleared before the 501
  // replies can be checked.
  SetHooks({});
  struct Unset {
    const char* method;
    const char* target;
    const char* what;
  } unset[] = {
      {"GET", "/configs", "reading the general settings"},
      {"POST", "/upgrade", "upgrading the core"},
      {"POST", "/upgrade/ui", "updating the UI"},
      {"POST", "/upgrade/geo", "updating the geo databases"},
      {"POST", "/configs/geo", "updating the geo databases"},
  };
  for (const auto& u : unset) {
    auto w = Call(cfg, Req(u.method, u.target, auth));
    EXPECT_EQ(w.Status, 501) << u.target;
    EXPECT_EQ(w.Body, fmt::format("{{\"message\":\"{} is not available\"}}\n", u.what));
  }

  // Atomic because the restart may run on a thread other than the one that polls it below. The
  // hooks capture it by reference, so SetHooks({}) at the end must come before it goes out of
  // scope.
  std::atomic<int> restarts{0};
  Hooks h;
  h.GetGeneral = [] { return Result<std::string>(R"({"mode":"rule","mixed-port":7890})"); };
  h.UpgradeCore = [](const std::string&, const std::string& channel, bool force) -> Error {
    if (!force) return Error::New("already using latest version");
    return channel == "alpha" ? Error{} : Error::New("unknown channel");
  };
  h.Restart = [&](const std::string&) { restarts.fetch_add(1); };
  h.UpdateUI = [] { return Error{}; };
  h.UpdateGeo = [] { return Error::New("GEO database is updating, skip"); };
  SetHooks(h);
  auto w = Call(cfg, Req("GET", "/configs/", auth));
  // The hook's JSON text goes out with its keys in their own order, "mode" before "mixed-port",
  // plus a newline.
  EXPECT_EQ(w.Body, "{\"mode\":\"rule\",\"mixed-port\":7890}\n");
  // Without a query, force is false, so the hook's error becomes a 500 with its text as the
  // message. The second call passes both parameters, which the hook needs to succeed.
  w = Call(cfg, Req("POST", "/upgrade", auth));
  EXPECT_EQ(w.Status, 500);
  EXPECT_EQ(w.Body, "{\"message\":\"already using latest version\"}\n");
  EXPECT_FALSE(w.After);  // no restart
  w = Call(cfg, Req("POST", "/upgrade?channel=alpha&force=true", auth));
  EXPECT_EQ(w.Body, "{\"status\":\"ok\"}\n");
  ASSERT_TRUE(w.After);
  // The upgrade reply is complete before any restart. Call does not run After, so the test does,
  // and then waits for the count because the hook need not have run by the time After returns.
  w.After();
  EXPECT_TRUE(kalvento::testing::Eventually([&] { return restarts.load() == 1; }));
  EXPECT_EQ(Call(cfg, Req("POST", "/upgrade/ui", auth)).Body, "{\"status\":\"ok\"}\n");
  w = Call(cfg, Req("POST", "/upgrade/geo", auth));
  EXPECT_EQ(w.Status, 500);
  EXPECT_EQ(w.Body, "{\"message\":\"GEO database is updating, skip\"}\n");
  SetHooks({});
}

TEST(RouteTest, StreamRoutesCheckTheirParameters) {
  Config cfg = Secret("s");
  Headers auth = {{"Authorization", "Bearer s"}};
  auto w = Call(cfg, Req("GET", "/connections", auth));
  EXPECT_EQ(w.Status, 200);
  // Without an upgrade, /connections is one finished reply. The WebSocket form below gets a Stream
  // instead, which this test inspects but never runs.
  EXPECT_FALSE(w.Stream);
  auto j = nlohmann::ordered_json::parse(w.Body);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"downloadTotal", "uploadTotal", "connections", "memory"}));
  Headers ws = auth;
  ws.emplace_back("Upgrade", "websocket");
  // The interval must be a whole number, so 1.5 is refused before any stream is set up.
  EXPECT_EQ(Call(cfg, Req("GET", "/connections?interval=1.5", ws)).Status, 400);
  w = Call(cfg, Req("GET", "/connections?interval=250", ws));
  ASSERT_TRUE(w.Stream);
  EXPECT_TRUE(w.Stream->WebSocket);
  // Level names are case-sensitive: "WARNING" is refused, "warning" is accepted.
  EXPECT_EQ(Call(cfg, Req("GET", "/logs?level=WARNING", auth)).Status, 400);
  w = Call(cfg, Req("GET", "/logs?level=warning", auth));
  ASSERT_TRUE(w.Stream);
  // Unlike /connections, /logs streams even to a plain client, as JSON over an ordinary response.
  EXPECT_FALSE(w.Stream->WebSocket);
  EXPECT_EQ(HeaderValue(w.Header, "Content-Type"), "application/json");
  // "WebSocket" is not "websocket": the plain form.
  Headers odd = auth;
  odd.emplace_back("Upgrade", "WebSocket");
  EXPECT_FALSE(Call(cfg, Req("GET", "/traffic", odd)).Stream->WebSocket);
  // Deleting an unknown connection succeeds, so a client that races with a connection's own end
  // sees no error.
  EXPECT_EQ(Call(cfg, Req("DELETE", "/connections/no-such-id", auth)).Status, 204);
}

// Each route's body limit, and that a refusal by path, method or credential
// comes before any limit (the servers decide all of it from the header).
TEST(RouteTest, BodyLimitsByRoute) {
  Config cfg = Secret("s");
  cfg.DohServer = "/dns-query";
  // The three limits differ so that each row shows which one was applied: PUT /configs has 4096,
  // PATCH /configs 1024 and the DoH mount 512.
  cfg.Limits.ConfigBody = 4096;
  cfg.Limits.Body = 1024;
  cfg.Limits.DohBody = 512;
  const Headers auth = {{"Authorization", "Bearer s"}};
  struct Case {
    const char* method;
    const char* target;
    bool authorised;
    std::size_t size;
    int status;
    const char* message;  // of a 413
  } cases[] = {
      {"PUT", "/configs", true, 4096, 400, nullptr},  // reaches the route: not JSON
      {"PUT", "/configs", true, 4097, 413, "request body too large"},
      {"PUT", "/configs", false, 1u << 20, 401, nullptr},
      {"PATCH", "/configs", true, 1025, 413, "request body too large"},
      {"PATCH", "/rules/disable", true, 1024, 400, nullptr},
      {"PUT", "/proxies/p", true, 1025, 413, "request body too large"},
      {"PUT", "/storage/k", true, 1048576, 400, nullptr},  // its own limit, fixed
      {"PUT", "/storage/k", true, 1048577, 413, "payload exceeds 1MB limit"},
      {"POST", "/dns-query", false, 513, 413, "request body too large"},
      {"PUT", "/nowhere", false, 1u << 20, 404, nullptr},
      {"POST", "/version", false, 1u << 20, 405, nullptr},
  };
  for (const auto& c : cases) {
    Headers h = c.authorised ? auth : Headers{};
    auto w = Call(cfg, Req(c.method, c.target, h, std::string(c.size, 'x')));
    EXPECT_EQ(w.Status, c.status) << c.method << " " << c.target << " " << c.size;
    if (c.message) {
      EXPECT_EQ(w.Body, fmt::format("{{\"message\":\"{}\"}}\n", c.message));
    }
    // Decided from the header alone, without the body.
    auto router = NewRouter(cfg);
    Request head = Req(c.method, c.target, h);
    // head has no body, so 400 and 413 cannot be known yet and those rows must be admitted. The
    // DoH row is admitted without credentials, as that mount needs none.
    Admission a = Admit(*router, head);
    if (c.status == 401 || c.status == 404 || c.status == 405) {
      ASSERT_TRUE(a.Reply) << c.target;
      EXPECT_EQ(a.Reply->Status, c.status);
    } else {
      EXPECT_FALSE(a.Reply) << c.target;
    }
  }
}

// Wrong secrets from one address use up its allowance; then its requests
// are refused unchecked, right secret or not, while other addresses go on.
TEST(RouteTest, FailedSecretsAreThrottledPerAddress) {
  Config cfg = Secret("s");
  cfg.Limits.AuthFailureBurst = 3;
  // At this rate one attempt comes back after 1000 seconds, so the counts below don't depend on
  // how fast the test runs.
  cfg.Limits.AuthFailuresPerSecond = 0.001;  // nothing comes back during the test
  // The failures are counted in the router, so all calls must share this one. Call would start
  // with a full allowance each time.
  auto router = NewRouter(cfg);
  auto call = [&](const std::string& addr, const std::string& secret, bool ws = false) {
    Headers h;
    std::string target = "/version";
    if (ws) {
      h.emplace_back("Upgrade", "websocket");
      target = "/logs?token=" + secret;
    } else {
      h.emplace_back("Authorization", "Bearer " + secret);
    }
    Request r = Req("GET", target, h);
    r.RemoteAddr = addr;
    return RunOn(io_pool().next(), [router, r]() mutable -> Task<Response> { co_return co_await Handle(*router, r); })
        .Status;
  };
  EXPECT_EQ(call("192.0.2.1", "s"), 200);  // right ones cost nothing
  EXPECT_EQ(call("192.0.2.1", "s"), 200);
  EXPECT_EQ(call("192.0.2.1", "bad"), 401);
  EXPECT_EQ(call("192.0.2.1", "bad", true), 401);  // the query token counts too
  EXPECT_EQ(call("192.0.2.1", "bad"), 401);
  // The burst of 3 was used up by the three 401 replies above, one of them through the query
  // token. From here on the secret is not looked at, which is why the right one also gets 429
  // next.
  EXPECT_EQ(call("192.0.2.1", "bad"), 429);
  EXPECT_EQ(call("192.0.2.1", "s"), 429);
  EXPECT_EQ(call("192.0.2.2", "s"), 200);
  EXPECT_EQ(call("192.0.2.2", "bad"), 401);

  // At the default rate a burst of guesses is held to about ten a second.
  auto fast = NewRouter(Secret("s"));
  int checked = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 300; ++i) {
    Request r = Req("GET", "/version", {{"Authorization", fmt::format("Bearer guess-{}", i)}});
    r.RemoteAddr = "198.51.100.7";
    auto w = RunOn(io_pool().next(), [fast, r]() mutable -> Task<Response> { co_return co_await Handle(*fast, r); });
    if (w.Status == 401) ++checked;
    else EXPECT_EQ(w.Status, 429);
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // The first ten guesses are covered by the default burst, however quickly the loop runs.
  EXPECT_GE(checked, 10);
  // The upper bound is the burst of 10, plus 10 for each second that passed, plus 1 for rounding.
  // A run of 0.25 s allows 10 + 2 + 1 = 13 checked guesses out of 300.
  EXPECT_LE(checked, 10 + static_cast<int>(10 * secs) + 1) << secs << " s";
}

// A JSON body is its first value: what follows is thrown away.
TEST(RouteTest, BodiesKeepTheirFirstValue) {
  Config cfg = Secret("s");
  const Headers auth = {{"Authorization", "Bearer s"}};
  std::vector<std::string> seen;
  Hooks h;
  // The payload is taken by value because a coroutine keeps a reference parameter as a reference,
  // which could dangle once it suspends.
  h.ReloadPayload = [&](std::string payload) -> Task<Error> {
    seen.push_back("reload " + payload);
    co_return Error{};
  };
  h.PatchConfigs = [&](const std::string& body) {
    seen.push_back("patch " + body);
    return Error{};
  };
  SetHooks(h);
  // Only the first object counts: the hook sees "mode: rule", while the second payload and the
  // tail, which is not even JSON, are dropped.
  EXPECT_EQ(Call(cfg, Req("PUT", "/configs", auth, R"({"payload":"mode: rule"}  {"payload":"other"} tail)")).Status, 204);
  EXPECT_EQ(Call(cfg, Req("PATCH", "/configs", auth, "{\"mode\":\"global\"}\ngarbage")).Status, 204);
  EXPECT_EQ(Call(cfg, Req("PATCH", "/rules/disable", auth, "{}]")).Status, 204);
  // The patch hook received just the text of the first value, without the newline and the garbage.
  // The "{}]" request went to the rules route and so adds no entry.
  EXPECT_EQ(seen, (std::vector<std::string>{"reload mode: rule", "patch {\"mode\":\"global\"}"}));
  // Still one valid value first.
  EXPECT_EQ(Call(cfg, Req("PATCH", "/configs", auth, "garbage {}")).Status, 400);
  EXPECT_EQ(Call(cfg, Req("PATCH", "/configs", auth, "")).Status, 400);
  EXPECT_EQ(Call(cfg, Req("PATCH", "/configs", auth, "{\"mode\":")).Status, 400);
  SetHooks({});
}

// A record with bytes that are no UTF-8 still has a text, with U+FFFD in
// their place; an empty record would end a chunked body.
TEST(RouteTest, StreamRecordsReplaceBadUtf8) {
  OJson j = OJson::object();
  j["type"] = "warning";
  j["payload"] = std::string("bad \xff byte <a&b>");
  EXPECT_FALSE(EncodeJSON(j));  // replies keep failing loudly
  // The single byte 0xff becomes the three bytes EF BF BD, and the rest of the text survives.
  // Markup is escaped just as in replies.
  EXPECT_EQ(EncodeRecord(j), "{\"type\":\"warning\",\"payload\":\"bad \xEF\xBF\xBD byte \\u003ca\\u0026b\\u003e\"}");
}

}  // namespace
}  // namespace drovane::route
