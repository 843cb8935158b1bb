#include "component/http/http.h"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

#include "common/async/io_pool.h"
#include "common/net/socket.h"
#include "component/nat/nat.h"
#include "constant/metadata.h"
#include "constant/rules.h"
#include "testing/loopback.h"

namespace drovane::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using kalvento::testing::Bytes;
using kalvento::testing::RunOn;

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A request as the origin received it, byte for byte.
struct Seen {
  std::string origin;  // host:port it was sent to
  std::string method, target;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;

  std::vector<std::string> Values(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : fields) {
      if (Lower(k) == Lower(name)) out.push_back(v);
    }
    return out;
  }
  std::optional<std::string> Field(const std::string& name) const {
    auto v = Values(name);
    if (v.empty()) return std::nullopt;
    return v.front();
  }
};

// What an origin does with "Expect: 100-continue".
enum class Expect { Continue, Reject, Silent };

struct Route {
  // The raw response; nullopt never answers (the origin waits until the
  // client goes away).
  std::function<std::optional<std::string>(const Seen&)> answer;
  Expect expect = Expect::Continue;
  // Keeps the connection open after the answer, until the client goes.
  bool hang_after = false;
};

std::string Reply(int code, std::string_view reason, std::string_view body,
                  std::vector<std::string> extra = {}) {
  std::string r = fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\n", code, reason, body.size());
  for (const auto& e : extra) r += e + "\r\n";
  r += "\r\n";
  r += body;
  return r;
}

std::string Redirect(int code, std::string_view location) {
  return Reply(code, "Moved", "", {fmt::format("Location: {}", location)});
}

// HTTP origins by host:port, served on any connection: the engine's end of
// a kernel connection, or an accepted socket.
class Origins {
 public:
  void Add(const std::string& origin, const std::string& path, Route route) {
    std::lock_guard lk(mu_);
    routes_[origin + path] = std::move(route);
  }
  std::vector<Seen> Requests() const {
    std::lock_guard lk(mu_);
    return seen_;
  }

  // Connections being served; the tests wait for none before they end.
  std::atomic<int> active{0};
  struct Active {
    std::atomic<int>& n;
    explicit Active(std::atomic<int>& a) : n(a) { ++n; }
    ~Active() { --n; }
  };

  Task<void> Serve(net::ConnPtr conn, std::string origin) {
    Active busy(active);
    std::string in;
    std::uint8_t buf[4096];
    auto fill = [&]() -> Task<bool> {
      auto r = co_await conn->Read(buf);
      in.append(reinterpret_cast<char*>(buf), r.n);
      co_return !r.err || r.n > 0;
    };
    std::size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      if (!co_await fill()) co_return;
    }
    Seen req;
    req.origin = origin;
    std::string_view head(in.data(), end);
    auto line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    req.method = std::string(line.substr(0, line.find(' ')));
    line.remove_prefix(req.method.size() + 1);
    req.target = std::string(line.substr(0, line.find(' ')));
    while (line_end != std::string_view::npos) {
      head.remove_prefix(line_end + 2);
      line_end = head.find("\r\n");
      std::string_view f = head.substr(0, line_end);
      auto colon = f.find(':');
      std::string_view v = f.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      req.fields.emplace_back(std::string(f.substr(0, colon)), std::string(v));
    }
    in.erase(0, end + 4);

    Route route;
    {
      std::lock_guard lk(mu_);
      auto path = req.target.substr(0, req.target.find('?'));
      auto it = routes_.find(origin + path);
      if (it != routes_.end()) route = it->second;
    }
    if (!route.answer) route.answer = [](const Seen&) { return Reply(404, "Not Found", "no route"); };

    const std::size_t length = req.Field("Content-Length") ? std::stoul(*req.Field("Content-Length")) : 0;
    bool read_body = true;
    if (length > 0 && req.Field("Expect")) {
      if (route.expect == Expect::Continue) {
        (void)co_await conn->Write(Bytes("HTTP/1.1 100 Continue\r\n\r\n"));
      } else if (route.expect == Expect::Reject) {
        read_body = false;
      }
    }
    while (read_body && in.size() < length) {
      if (!co_await fill()) break;
    }
    if (read_body) req.body = in.substr(0, length);
    {
      std::lock_guard lk(mu_);
      seen_.push_back(req);
    }
    auto answer = route.answer(req);
    if (!answer) {
      while (co_await fill()) {
      }
      co_return;
    }
    (void)co_await conn->Write(Bytes(*answer));
    if (route.hang_after) {
      while (co_await fill()) {
      }
    }
    (void)conn->Close();
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, Route> routes_;
  std::vector<Seen> seen_;
};

// The engine as the kernel's connections see it: it records each record
// and serves the connection from the origins.
class FakeTunnel final : public constant::Tunnel {
 public:
  explicit FakeTunnel(Origins& origins) : origins_(origins) {}

  Task<void> HandleTCPConn(net::ConnPtr conn, std::shared_ptr<constant::Metadata> metadata) override {
    Origins::Active busy(origins_.active);
    {
      std::lock_guard lk(mu_);
      records_.push_back(*metadata);
    }
    co_await origins_.Serve(std::move(conn), metadata->RemoteAddress());
  }
  void HandleUDPPacket(constant::UDPPacketPtr packet, std::shared_ptr<constant::Metadata>) override {
    packet->Drop();
  }
  constant::NatTable& NatTable() override { return nat_; }

  std::vector<constant::Metadata> Records() const {
    std::lock_guard lk(mu_);
    return records_;
  }

 private:
  Origins& origins_;
  nat::Table nat_;
  mutable std::mutex mu_;
  std::vector<constant::Metadata> records_;
};

using Fields = std::map<std::string, std::vector<std::string>>;

struct Got {
  ResponsePtr resp;
  std::string body;
  Error err;
};

class HttpRequestTest : public ::testing::Test {
 protected:
  void SetUp() override { SetUA(""); }
  void TearDown() override {
    SetUA("");
    // The origins run on the process's io threads: let them finish first.
    for (int i = 0; i < 500 && origins.active.load() > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(origins.active.load(), 0);
  }

  Got Do(std::string url, std::string method = "GET", Fields header = {}, std::shared_ptr<Reader> body = nullptr,
         std::vector<Option> opts = {}, Context::Ptr ctx = Context::Background()) {
    return RunOn(ex, [&]() -> Task<Got> {
      Got g;
      if (engine) opts.insert(opts.begin(), WithTunnel(engine));
      auto r = co_await HttpRequest(ctx, url, method, header, body, opts);
      if (!r) {
        g.err = r.error();
        co_return g;
      }
      g.resp = *r;
      auto all = co_await ReadAll(*g.resp->Body);
      if (all) g.body = *all;
      else g.err = all.error();
      (void)g.resp->Body->Close();
      co_return g;
    });
  }

  // Declared before the pool, so that the pool's threads are gone before
  // the origins they serve.
  Origins origins;
  std::shared_ptr<FakeTunnel> tunnel = std::make_shared<FakeTunnel>(origins);
  // The engine Do's requests name; null dials directly.
  std::shared_ptr<constant::Tunnel> engine = tunnel;
  IoPool pool{2};
  Executor ex = pool.at(0);
};

TEST_F(HttpRequestTest, GoesThroughTheEngineAsAnInnerConnection) {
  origins.Add("origin.test:8080", "/path", {[](const Seen&) {
                return Reply(200, "OK", "hello", {"Content-Type: text/plain", "X-Multi: 1", "x-multi: 2"});
              }});
  auto g = Do("http://origin.test:8080/path?q=1#frag", "get", {{"x-custom", {"a", "b"}}, {"Accept", {"*/*"}}}, nullptr,
              {WithSpecialProxy("relay")});
  ASSERT_FALSE(g.err) << g.err.text();
  EXPECT_EQ(g.resp->StatusCode, 200);
  EXPECT_EQ(g.resp->Status, "200 OK");
  EXPECT_EQ(g.resp->Proto, "HTTP/1.1");
  EXPECT_EQ(g.resp->ContentLength, 5);
  EXPECT_EQ(g.resp->Header.Get("content-type"), "text/plain");
  EXPECT_EQ(g.resp->Header.Values("X-Multi"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(g.resp->URL, "http://origin.test:8080/path?q=1");
  EXPECT_EQ(g.body, "hello");

  auto seen = origins.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/path?q=1");
  EXPECT_EQ(seen[0].Field("Host"), "origin.test:8080");
  EXPECT_EQ(seen[0].Values("X-Custom"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(seen[0].Field("Accept"), "*/*");
  EXPECT_FALSE(seen[0].Field("Content-Length"));
  // No configuration yet: no user agent at all.
  EXPECT_FALSE(seen[0].Field("User-Agent"));
  for (const auto& [k, v] : seen[0].fields) EXPECT_TRUE(k == CanonicalHeaderKey(k)) << k;

  auto records = tunnel->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Type, constant::Type::Inner);
  EXPECT_EQ(records[0].Process, "nabiro");
  EXPECT_EQ(records[0].DNSMode, constant::DNSMode::Normal);
  EXPECT_EQ(records[0].SpecialProxy, "relay");
  EXPECT_EQ(records[0].Host, "origin.test");
  EXPECT_EQ(records[0].DstPort, 8080);
}

TEST_F(HttpRequestTest, UserAgentDefaultsToTheGlobalOne) {
  origins.Add("origin.test:80", "/", {[](const Seen&) { return Reply(200, "OK", ""); }});
  struct Case {
    std::string global;
    Fields header;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"", {}, std::nullopt},
      {"drovane/1.10.0", {}, "drovane/1.10.0"},
      {"drovane/1.10.0", {{"user-agent", {"mine"}}}, "mine"},
      {"drovane/1.10.0", {{"User-Agent", {""}}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SetUA(c.global);
    auto g = Do("http://origin.test/", "GET", c.header);
    ASSERT_FALSE(g.err) << g.err.text();
    auto seen = origins.Requests();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().Field("User-Agent"), c.want) << c.global;
    EXPECT_EQ(seen.back().Values("User-Agent").size(), c.want ? 1u : 0u);
  }
  EXPECT_EQ(tunnel->Records().front().DstPort, 80);
  EXPECT_TRUE(tunnel->Records().front().SpecialProxy.empty());
}

TEST_F(HttpRequestTest, RequestBodiesAndResponseFraming) {
  origins.Add("origin.test:80", "/echo", {[](const Seen& s) { return Reply(200, "OK", s.body); }});
  origins.Add("origin.test:80", "/chunked", {[](const Seen&) {
                return std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
              }});
  origins.Add("origin.test:80", "/until-close",
              {[](const Seen&) { return std::string("HTTP/1.0 200 OK\r\n\r\nto the end"); }});
  origins.Add("origin.test:80", "/head", {[](const Seen&) {
                return std::string("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");
              }});
  origins.Add("origin.test:80", "/empty", {[](const Seen&) { return std::string("HTTP/1.1 204 No Content\r\n\r\n"); }});

  struct Case {
    std::string path, method;
    std::shared_ptr<Reader> body;
    std::optional<std::string> content_length;  // as sent
    std::string sent_body, got_body, proto;
    std::int64_t got_length;
  };
  const Case cases[] = {
      {"/echo", "post", NewStringReader("payload"), "7", "payload", "payload", "HTTP/1.1", 7},
      {"/echo", "POST", nullptr, "0", "", "", "HTTP/1.1", 0},
      {"/echo", "PUT", NewStringReader(""), "0", "", "", "HTTP/1.1", 0},
      {"/echo", "GET", nullptr, std::nullopt, "", "", "HTTP/1.1", 0},
      {"/chunked", "GET", nullptr, std::nullopt, "", "abcde", "HTTP/1.1", -1},
      {"/until-close", "GET", nullptr, std::nullopt, "", "to the end", "HTTP/1.0", -1},
      {"/head", "HEAD", nullptr, std::nullopt, "", "", "HTTP/1.1", 5},
      {"/empty", "DELETE", nullptr, std::nullopt, "", "", "HTTP/1.1", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto g = Do("http://origin.test" + c.path, c.method, {}, c.body);
    ASSERT_FALSE(g.err) << g.err.text();
    EXPECT_EQ(g.body, c.got_body);
    EXPECT_EQ(g.resp->Proto, c.proto);
    EXPECT_EQ(g.resp->ContentLength, c.got_length);
    auto seen = origins.Requests().back();
    EXPECT_EQ(seen.Field("Content-Length"), c.content_length);
    EXPECT_EQ(seen.body, c.sent_body);
  }
}

TEST_F(HttpRequestTest, ErrorStatusesAreResponses) {
  origins.Add("origin.test:80", "/missing", {[](const Seen&) { return Reply(404, "Not Found", "nothing here"); }});
  origins.Add("origin.test:80", "/broken", {[](const Seen&) { return Reply(500, "Internal Server Error", "oops"); }});
  origins.Add("origin.test:80", "/teapot", {[](const Seen&) { return std::string("HTTP/1.1 418 \r\n\r\n"); }});
  struct Case {
    std::string path, status, body;
    int code;
  };
  const Case cases[] = {
      {"/missing", "404 Not Found", "nothing here", 404},
      {"/broken", "500 Internal Server Error", "oops", 500},
      {"/teapot", "418", "", 418},
  };
  for (const auto& c : cases) {
    auto g = Do("http://origin.test" + c.path);
    ASSERT_FALSE(g.err) << g.err.text();
    EXPECT_EQ(g.resp->StatusCode, c.code);
    EXPECT_EQ(g.resp->Status, c.status);
    EXPECT_EQ(g.body, c.body);
  }
}

TEST_F(HttpRequestTest, RedirectsKeepCredentialsOnlyForTheSameOrigin) {
  auto landing = [](const Seen& s) { return Reply(200, "OK", s.origin + s.target); };
  origins.Add("origin.test:80", "/landing", {landing});
  origins.Add("other.test:80", "/landing", {landing});
  origins.Add("origin.test:8080", "/landing", {landing});
  origins.Add("origin.test:80", "/relative", {[](const Seen&) { return Redirect(302, "landing?from=relative"); }});
  origins.Add("origin.test:80", "/absolute-same",
              {[](const Seen&) { return Redirect(301, "http://ORIGIN.test:80/landing"); }});
  origins.Add("origin.test:80", "/other-host", {[](const Seen&) { return Redirect(302, "http://other.test/landing"); }});
  origins.Add("origin.test:80", "/other-port",
              {[](const Seen&) { return Redirect(307, "http://origin.test:8080/landing"); }});
  origins.Add("origin.test:80", "/with-own-user",
              {[](const Seen&) { return Redirect(302, "http://bob:pw@other.test/landing"); }});

  const std::string user_auth = "Basic dXNlcjpwYXNz";  // user:pass
  struct Case {
    std::string url;
    Fields header;
    std::string landed;
    std::optional<std::string> authorization, cookie;
  };
  const Case cases[] = {
      {"http://user:pass@origin.test/relative", {{"Cookie", {"c=1"}}}, "origin.test:80/landing?from=relative",
       user_auth, "c=1"},
      {"http://user:pass@origin.test/absolute-same", {}, "origin.test:80/landing", user_auth, std::nullopt},
      {"http://user:pass@origin.test/other-host", {{"Cookie", {"c=1"}}}, "other.test:80/landing", std::nullopt,
       std::nullopt},
      {"http://origin.test/other-host", {{"Authorization", {"Bearer t"}}, {"Proxy-Authorization", {"Basic x"}}},
       "other.test:80/landing", std::nullopt, std::nullopt},
      {"http://origin.test/relative", {{"Authorization", {"Bearer t"}}}, "origin.test:80/landing?from=relative",
       "Bearer t", std::nullopt},
      {"http://user:pass@origin.test/other-port", {}, "origin.test:8080/landing", std::nullopt, std::nullopt},
      {"http://user:pass@origin.test/with-own-user", {}, "other.test:80/landing", "Basic Ym9iOnB3", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto g = Do(c.url, "GET", c.header);
    ASSERT_FALSE(g.err) << g.err.text();
    EXPECT_EQ(g.resp->StatusCode, 200);
    EXPECT_EQ(g.body, c.landed);
    auto seen = origins.Requests();
    ASSERT_GE(seen.size(), 2u);
    const auto& first = seen[seen.size() - 2];
    const auto& last = seen.back();
    EXPECT_EQ(first.Field("Authorization"), c.header.contains("Authorization") ? "Bearer t" : user_auth)
        << "the first request always carries them";
    EXPECT_EQ(last.Field("Authorization"), c.authorization);
    EXPECT_EQ(last.Field("Cookie"), c.cookie);
    EXPECT_FALSE(last.Field("Proxy-Authorization"));
    // Other fields follow the redirect; the referrer never shows the password.
    EXPECT_EQ(last.Field("Referer"), "http://" + first.Field("Host").value_or("") + first.target);
  }
}

TEST_F(HttpRequestTest, RedirectMethodsAndBodies) {
  origins.Add("origin.test:80", "/echo",
              {[](const Seen& s) { return Reply(200, "OK", s.method + " " + s.body); }});
  for (int code : {301, 302, 303, 307, 308}) {
    origins.Add("origin.test:80", fmt::format("/{}", code),
                {[code](const Seen&) { return Redirect(code, "/echo"); }});
  }
  struct Case {
    std::string method;
    int code;
    std::string want;
  };
  const Case cases[] = {
      {"POST", 301, "GET "},  {"POST", 302, "GET "},          {"PUT", 303, "GET "},
      {"HEAD", 303, ""},      {"POST", 307, "POST payload"},  {"PUT", 308, "PUT payload"},
      {"GET", 302, "GET "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.method, c.code));
    auto body = c.method == "GET" || c.method == "HEAD" ? nullptr : NewStringReader("payload");
    auto g = Do(fmt::format("http://origin.test/{}", c.code), c.method, {}, body);
    ASSERT_FALSE(g.err) << g.err.text();
    EXPECT_EQ(g.body, c.want);
    auto last = origins.Requests().back();
    EXPECT_EQ(last.method, c.method == "HEAD" ? "HEAD" : c.want.substr(0, c.want.find(' ')));
  }
}

TEST_F(HttpRequestTest, RedirectLimitsAndOddLocations) {
  for (int i = 0; i < 12; ++i) {
    origins.Add("origin.test:80", fmt::format("/r{}", i),
                {[i](const Seen&) { return Redirect(302, fmt::format("/r{}", i + 1)); }});
  }
  origins.Add("origin.test:80", "/r9", {[](const Seen&) { return Reply(200, "OK", "nine"); }});
  origins.Add("origin.test:80", "/nowhere", {[](const Seen&) { return Reply(302, "Found", "stay"); }});
  origins.Add("origin.test:80", "/bad", {[](const Seen&) { return Redirect(302, "http://[::1/x"); }});
  origins.Add("origin.test:80", "/not-followed", {[](const Seen&) { return Redirect(300, "/r9"); }});

  // Nine redirects are followed; the tenth is refused.
  auto g = Do("http://origin.test/r0");
  ASSERT_FALSE(g.err) << g.err.text();
  EXPECT_EQ(g.body, "nine");
  EXPECT_EQ(g.resp->URL, "http://origin.test/r9");
  origins.Add("origin.test:80", "/r9", {[](const Seen&) { return Redirect(302, "/r10"); }});
  g = Do("http://origin.test/r0");
  ASSERT_TRUE(g.err);
  EXPECT_EQ(g.err.text(), "Get \"http://origin.test/r10\": stopped after 10 redirects");

  g = Do("http://origin.test/nowhere");
  ASSERT_FALSE(g.err) << g.err.text();
  EXPECT_EQ(g.resp->StatusCode, 302);
  EXPECT_EQ(g.body, "stay");

  g = Do("http://origin.test/not-followed");
  ASSERT_FALSE(g.err) << g.err.text();
  EXPECT_EQ(g.resp->StatusCode, 300);

  g = Do("http://origin.test/bad");
  ASSERT_TRUE(g.err);
  EXPECT_TRUE(g.err.text().starts_with("Get \"http://origin.test/bad\": failed to parse Location header \"http://[::1/x\": "))
      << g.err.text();
}

TEST_F(HttpRequestTest, TheContextBoundsTheExchange) {
  origins.Add("origin.test:80", "/slow", {[](const Seen&) { return std::nullopt; }});
  auto ctx = Context::WithTimeout(Context::Background(), 100ms);
  // A subscription URL's secrets stay out of the error text.
  auto g = Do("http://user:secret@origin.test/slow?token=s3cr3t&flag", "GET", {}, nullptr, {}, ctx);
  ASSERT_TRUE(g.err);
  EXPECT_TRUE(g.err.is(kDeadlineExceeded)) << g.err.text();
  EXPECT_EQ(g.err.text(),
            "Get \"http://<REDACTED>@origin.test/slow?token=<REDACTED>&<REDACTED>\": context deadline exceeded");

  // Also while the body is read.
  auto cancel = Context::WithCancel(Context::Background());
  origins.Add("origin.test:80", "/partial", {[](const Seen&) {
                                              return std::string("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst");
                                            },
                                            Expect::Continue, /*hang_after=*/true});
  auto got = RunOn(ex, [&]() -> Task<std::pair<std::string, Error>> {
    std::vector<Option> opts{WithTunnel(tunnel)};
    auto r = co_await HttpRequest(cancel, "http://origin.test/partial", "GET", {}, nullptr, std::move(opts));
    if (!r) co_return std::pair{std::string(), r.error()};
    std::uint8_t buf[64];
    auto first = co_await (*r)->Body->Read(buf);
    std::string text(reinterpret_cast<char*>(buf), first.n);
    cancel->Cancel();
    auto rest = co_await ReadAll(*(*r)->Body);
    (void)(*r)->Body->Close();
    co_return std::pair{text, rest ? Error() : rest.error()};
  });
  EXPECT_EQ(got.first, "first");
  EXPECT_TRUE(got.second.is(kCanceled)) << got.second.text();
}

TEST_F(HttpRequestTest, AClosedBodyCannotBeRead) {
  origins.Add("origin.test:80", "/big", {[](const Seen&) { return Reply(200, "OK", std::string(100000, 'x')); }});
  auto err = RunOn(ex, [&]() -> Task<Error> {
    std::vector<Option> opts{WithTunnel(tunnel)};
    auto r = co_await HttpRequest(Context::Background(), "http://origin.test/big", "GET", {}, nullptr, std::move(opts));
    if (!r) co_return r.error();
    (void)(*r)->Body->Close();
    std::uint8_t buf[16];
    auto res = co_await (*r)->Body->Read(buf);
    co_return res.err;
  });
  EXPECT_EQ(err.text(), "http: read on closed response body");
}

TEST_F(HttpRequestTest, BadInputFailsBeforeAnyConnection) {
  struct Case {
    std::string url, method;
    Fields header;
    std::string want;  // prefix of the error text
  };
  const Case cases[] = {
      {"http://[::1/", "GET", {}, "parse url: "},
      {"ftp://origin.test/file", "GET", {}, "Get \"ftp://origin.test/file\": unsupported protocol scheme \"ftp\""},
      {"/relative/only", "GET", {}, "Get \"/relative/only\": unsupported protocol scheme \"\""},
      {"http:///no-host", "GET", {}, "Get \"http:///no-host\": http: no Host in request URL"},
      {"http://origin.test/", "GE T", {}, "net/http: invalid method \"GE T\""},
      {"http://origin.test/", "GET", {{"X-Evil", {"a\r\nInjected: yes"}}},
       "Get \"http://origin.test/\": net/http: invalid header field value for \"X-Evil\""},
      {"http://origin.test/", "GET", {{"Bad Name", {"v"}}},
       "Get \"http://origin.test/\": net/http: invalid header field name \"Bad Name\""},
  };
  for (const auto& c : cases) {
    auto g = Do(c.url, c.method, c.header);
    ASSERT_TRUE(g.err) << c.url;
    EXPECT_TRUE(g.err.text().starts_with(c.want)) << g.err.text();
  }
  EXPECT_TRUE(tunnel->Records().empty());
}

// Each request enters the engine it names, whichever engine another caller
// uses meanwhile: nothing is taken from a process-wide one.
TEST_F(HttpRequestTest, EachRequestEntersTheEngineItNames) {
  origins.Add("origin.test:80", "/which", {[](const Seen&) { return Reply(200, "OK", "served"); }});
  auto other = std::make_shared<FakeTunnel>(origins);
  auto g = Do("http://origin.test/which");
  ASSERT_FALSE(g.err) << g.err.text();
  engine = other;
  g = Do("http://origin.test/which", "GET", {}, nullptr, {WithSpecialProxy("second")});
  ASSERT_FALSE(g.err) << g.err.text();
  EXPECT_EQ(g.body, "served");
  ASSERT_EQ(tunnel->Records().size(), 1u);
  EXPECT_EQ(tunnel->Records()[0].SpecialProxy, "");
  ASSERT_EQ(other->Records().size(), 1u);
  EXPECT_EQ(other->Records()[0].SpecialProxy, "second");
  EXPECT_EQ(other->Records()[0].Type, constant::Type::Inner);
}

TEST_F(HttpRequestTest, WithoutTheEngineItDialsDirectly) {
  engine = nullptr;
  auto listener = net::ListenTcp(ex, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ASSERT_TRUE(listener);
  const auto port = (*listener)->Addr()->AddrPort()->Port();
  const std::string origin = fmt::format("127.0.0.1:{}", port);
  origins.Add(origin, "/direct", {[](const Seen&) { return Reply(200, "OK", "direct"); }});
  auto accept = [l = *listener, origin, this]() -> Task<void> {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      spawn(ex, origins.Serve(*c, origin), "origin");
    }
  };
  spawn(ex, accept, "accept");

  auto g = Do(fmt::format("http://{}/direct", origin));
  ASSERT_FALSE(g.err) << g.err.text();
  EXPECT_EQ(g.body, "direct");
  EXPECT_TRUE(tunnel->Records().empty());
  (void)(*listener)->Close();
}

TEST_F(HttpRequestTest, ExpectContinue) {
  auto echo = [](const Seen& s) { return Reply(200, "OK", s.body); };
  origins.Add("origin.test:80", "/continue", {echo, Expect::Continue});
  origins.Add("origin.test:80", "/silent", {echo, Expect::Silent});
  origins.Add("origin.test:80", "/reject",
              {[](const Seen&) { return Reply(417, "Expectation Failed", "no"); }, Expect::Reject});
  struct Case {
    std::string path;
    int code;
    std::string got, received;
  };
  const Case cases[] = {
      {"/continue", 200, "payload", "payload"},
      {"/silent", 200, "payload", "payload"},
      {"/reject", 417, "no", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto g = Do("http://origin.test" + c.path, "POST", {{"Expect", {"100-continue"}}}, NewStringReader("payload"));
    ASSERT_FALSE(g.err) << g.err.text();
    EXPECT_EQ(g.resp->StatusCode, c.code);
    EXPECT_EQ(g.body, c.got);
    EXPECT_EQ(origins.Requests().back().body, c.received);
  }
}

TEST(HttpHeader, CanonicalNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"content-type", "Content-Type"}, {"X-CUSTOM-field", "X-Custom-Field"}, {"www-authenticate", "Www-Authenticate"},
      {"a", "A"},                       {"bad name", "bad name"},           {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CanonicalHeaderKey(in), want) << in;
  Header h;
  h.Add("accept", "1");
  h.Add("ACCEPT", "2");
  EXPECT_EQ(h.Values("Accept"), (std::vector<std::string>{"1", "2"}));
  h.Set("accept", "3");
  EXPECT_EQ(h.Get("Accept"), "3");
  h.Del("aCCept");
  EXPECT_FALSE(h.Has("accept"));
  EXPECT_EQ(h.Get("accept"), "");
}

}  // namespace
}  // namespace drovane::http
