// Kernel requests to nginx on loopback through the real engine: plain HTTP
// and TLS with a certificate from a test CA, redirects, error statuses and
// a body slower than the caller's time limit.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "adapter/adapter.h"
#include "adapter/outbound/outbound.h"
#include "common/async/io_pool.h"
#include "component/ca/ca.h"
#include "component/http/http.h"
#include "component/http/reverse_proxy.h"
#include "component/tls/config.h"
#include "testing/loopback.h"
#include "testing/peer.h"
#include "tunnel/statistic/manager.h"
#include "tunnel/tunnel.h"

namespace drovane::http {
namespace {

namespace kt = kalvento::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kalvento::testing::RunOn;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

// The routes both servers share. "other" is the same server under another
// loopback address: another host for the client.
std::string Locations(std::uint16_t plain_port) {
  return fmt::format(R"(
    location = /hello {{ default_type text/plain; return 200 "hello over $scheme"; }}
    location = /auth {{ default_type text/plain; return 200 "auth=[$http_authorization]"; }}
    location = /same-host {{ return 302 /auth; }}
    location = /other-host {{ return 302 http://127.0.0.2:{}/auth; }}
    location = /broken {{ default_type text/plain; return 500 "broken"; }}
    location /slow/ {{ limit_rate 2k; }}
    location /echo {{ default_type text/plain;
      return 200 "$request_method $request_uri host=$http_host x=$http_x_test conn=[$http_connection] auth=[$http_proxy_authorization] $server_protocol"; }}
    location /dav/ {{ dav_methods PUT; create_full_put_path on; }}
)",
                     plain_port);
}

class NginxThroughTheEngine : public ::testing::Test {
 protected:
  using Fields = std::map<std::string, std::vector<std::string>>;

  void SetUp() override {
    REQUIRE_PROGRAMS("nginx", "openssl");
    dir = fs::temp_directory_path() / fmt::format("http-peer-{}-{}", ::getpid(), ::testing::UnitTest::GetInstance()->random_seed());
    fs::create_directories(dir / "www" / "slow");
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    WriteFile(dir / "www" / "slow" / "big.bin", std::string(64 * 1024, 'z'));
    MakeCertificates();

    plain = kt::FreePort(kt::Proto::TCP);
    secure = kt::FreePort(kt::Proto::TCP);
    const std::string conf = fmt::format(R"(
worker_processes 1;
pid {0}/nginx.pid;
error_log {0}/error.log;
events {{ worker_connections 64; }}
http {{
  access_log off;
  sendfile on;
  client_body_temp_path {0}/body;
  server {{
    listen 127.0.0.1:{1};
    listen 127.0.0.2:{1};
    root {0}/www;
    {3}
  }}
  server {{
    listen 127.0.0.1:{2} ssl http2;
    ssl_certificate {0}/server.pem;
    ssl_certificate_key {0}/server.key;
    root {0}/www;
    {3}
  }}
}}
)",
                                         dir.string(), plain, secure, Locations(plain));
    WriteFile(dir / "nginx.conf", conf);
    std::string why;
    nginx = kt::Peer::Start({"nginx", "-p", dir.string(), "-c", (dir / "nginx.conf").string(), "-g", "daemon off;"},
                            &why);
    ASSERT_TRUE(nginx) << why;
    ASSERT_TRUE(kt::WaitPort(nginx->pid(), kt::Proto::TCP, plain)) << nginx->Output() << ReadFile(dir / "error.log");
    ASSERT_TRUE(kt::WaitPort(nginx->pid(), kt::Proto::TCP, secure)) << nginx->Output();

    // The engine, running, with no rules: everything goes DIRECT.
    auto direct = adapter::NewProxy(outbound::NewDirect());
    tunnel::SetMode(tunnel::TunnelMode::Rule);
    tunnel::UpdateProxies({{"DIRECT", direct}, {"GLOBAL", direct}}, {});
    tunnel::UpdateRules({}, {}, {});
    tunnel::OnRunning();
  }

  void TearDown() override {
    tunnel::UpdateProxies({}, {});
    tunnel::OnSuspend();
    ca::ResetCertificate();
    if (nginx) nginx->Stop();
    if (!dir.empty()) fs::remove_all(dir);
  }

  void MakeCertificates() {
    const auto d = dir.string();
    const std::vector<std::vector<std::string>> steps = {
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         d + "/ca.key", "-out", d + "/ca.pem", "-days", "2", "-subj", "/CN=Test CA"},
        {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         d + "/server.key", "-out", d + "/server.csr", "-subj", "/CN=peer.test"},
        {"openssl", "x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key",
         "-CAcreateserial", "-out", d + "/server.pem", "-days", "2", "-extfile", d + "/san.ext"},
    };
    WriteFile(dir / "san.ext", "subjectAltName=DNS:peer.test,IP:127.0.0.1\n");
    for (const auto& argv : steps) {
      auto r = kt::Run(argv);
      ASSERT_TRUE(r.ok()) << r.output;
    }
    fs::permissions(dir / "server.key", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  }

  struct Got {
    ResponsePtr resp;
    std::string body;
    Error err;
    int inner_tracked = 0;  // Inner trackers to the port while the body was open
  };

  Got Do(const std::string& url, Fields header = {}, std::vector<Option> opts = {},
         Context::Ptr ctx = Context::Background(), std::uint16_t watch_port = 0) {
    return RunOn(ex, [&]() -> Task<Got> {
      Got g;
      opts.insert(opts.begin(), WithTunnel(tunnel::Tunnel()));
      auto r = co_await HttpRequest(ctx, url, "GET", header, nullptr, opts);
      if (!r) {
        g.err = r.error();
        co_return g;
      }
      g.resp = *r;
      if (watch_port) {
        statistic::DefaultManager()->Range([&](const statistic::TrackerPtr& t) {
          const auto& m = t->Info()->Metadata;
          if (m && m->Type == constant::Type::Inner && m->Process == "nabiro" && m->DstPort == watch_port &&
              t->Chains().Last() == "DIRECT") {
            ++g.inner_tracked;
          }
          return true;
        });
      }
      auto all = co_await ReadAll(*g.resp->Body);
      if (all) g.body = *all;
      else g.err = all.error();
      (void)g.resp->Body->Close();
      co_return g;
    });
  }

  fs::path dir;
  std::uint16_t plain = 0, secure = 0;
  std::unique_ptr<kt::Peer> nginx;
  IoPool pool{2};
  Executor ex = pool.at(0);
};

TEST_F(NginxThroughTheEngine, TlsRequestIsAnInnerConnectionOfTheEngine) {
  const std::string url = fmt::format("https://127.0.0.1:{}/hello", secure);
  // Not trusted yet: the handshake's verification refuses the server.
  auto g = Do(url);
  ASSERT_TRUE(g.err);
  EXPECT_TRUE(g.err.text().starts_with("Get \"" + url + "\": ")) << g.err.text();
  EXPECT_NE(g.err.text().find("certificate signed by unknown authority"), std::string::npos) << g.err.text();

  auto added = ca::AddCertificate(ReadFile(dir / "ca.pem"));
  ASSERT_TRUE(added) << added.error().text();
  g = Do(url, {}, {WithSpecialProxy("DIRECT")}, Context::Background(), secure);
  ASSERT_FALSE(g.err) << g.err.text();
  EXPECT_EQ(g.resp->StatusCode, 200);
  EXPECT_EQ(g.body, "hello over https");
  EXPECT_EQ(g.inner_tracked, 1);

  // A pin of another certificate refuses the same server.
  tls::Option pinned;
  pinned.Fingerprint = std::string(64, 'a');
  g = Do(url, {}, {WithCAOption(pinned)});
  ASSERT_TRUE(g.err);
  EXPECT_NE(g.err.text().find("certificate fingerprints do not match"), std::string::npos) << g.err.text();
}

TEST_F(NginxThroughTheEngine, PlainRequestsRedirectsAndStatuses) {
  const std::string base = fmt::format("http://127.0.0.1:{}", plain);
  auto g = Do(base + "/hello", {}, {}, Context::Background(), plain);
  ASSERT_FALSE(g.err) << g.err.text();
  EXPECT_EQ(g.body, "hello over http");
  EXPECT_EQ(g.inner_tracked, 1);

  const std::string creds = fmt::format("http://user:pass@127.0.0.1:{}", plain);
  g = Do(creds + "/same-host");
  ASSERT_FALSE(g.err) << g.err.text();
  EXPECT_EQ(g.body, "auth=[Basic dXNlcjpwYXNz]");
  g = Do(creds + "/other-host");
  ASSERT_FALSE(g.err) << g.err.text();
  EXPECT_EQ(g.body, "auth=[]");
  EXPECT_EQ(g.resp->URL, fmt::format("http://127.0.0.2:{}/auth", plain));
  g = Do(base + "/other-host", {{"Authorization", {"Bearer token"}}});
  ASSERT_FALSE(g.err) << g.err.text();
  EXPECT_EQ(g.body, "auth=[]");

  g = Do(base + "/broken");
  ASSERT_FALSE(g.err) << g.err.text();
  EXPECT_EQ(g.resp->StatusCode, 500);
  EXPECT_EQ(g.body, "broken");
  g = Do(base + "/nothing-here");
  ASSERT_FALSE(g.err) << g.err.text();
  EXPECT_EQ(g.resp->StatusCode, 404);
}

TEST_F(NginxThroughTheEngine, TheCallersTimeLimitEndsASlowBody) {
  // 64 KiB at 2 KiB/s take half a minute; the limit is far shorter. On a
  // loaded machine the limit may even end the wait for the header.
  auto ctx = Context::WithTimeout(Context::Background(), 2s);
  auto g = Do(fmt::format("http://127.0.0.1:{}/slow/big.bin", plain), {}, {}, ctx);
  ASSERT_TRUE(g.err);
  EXPECT_TRUE(g.err.is(kDeadlineExceeded)) << g.err.text();
  if (g.resp) {
    EXPECT_EQ(g.resp->StatusCode, 200);
  }
}

// The reverse proxy of the masquerade against nginx: requests land on the
// upstream's path with the client's Host, nothing but the upstream is ever
// reached, connections are reused, bodies go both ways, https speaks
// HTTP/2 with a verified certificate.
class ReverseProxyToNginx : public NginxThroughTheEngine {
 protected:
  void SetUp() override {
    NginxThroughTheEngine::SetUp();
    // nginx's workers (nobody, when the tests run as root) store the PUTs.
    fs::create_directories(dir / "www" / "dav");
    fs::permissions(dir / "www" / "dav", fs::perms::all);
  }
  struct Got {
    int status = 0;
    std::string body;
    Error err;
  };
  Got Send(const std::shared_ptr<ReverseProxy>& proxy, ProxyRequest req) {
    return RunOn(ex, [&]() -> Task<Got> {
      Got g;
      auto r = co_await proxy->RoundTrip(std::move(req));
      if (!r) {
        g.err = r.error();
        co_return g;
      }
      g.status = r->StatusCode;
      auto all = co_await ReadAll(*r->Body);
      if (all) g.body = *all;
      else g.err = all.error();
      (void)r->Body->Close();
      co_return g;
    });
  }
  static ProxyRequest Get(std::string target, std::string host = "visitor.example", http::Fields header = {}) {
    ProxyRequest r;
    r.Method = "GET";
    r.Target = std::move(target);
    r.Host = std::move(host);
    r.Header = std::move(header);
    r.ContentLength = 0;
    return r;
  }
  static ProxyRequest Put(std::string target, const std::string& body, bool chunked) {
    ProxyRequest r = Get(std::move(target));
    r.Method = "PUT";
    r.ContentLength = chunked ? -1 : static_cast<std::int64_t>(body.size());
    r.Body = NewStringReader(body);
    return r;
  }
};

TEST_F(ReverseProxyToNginx, OntoTheUpstreamsPathWithTheClientsHostOnly) {
  auto proxy = ReverseProxy::New(fmt::format("http://127.0.0.1:{}/echo?a=1", plain), tunnel::Tunnel());
  ASSERT_TRUE(proxy) << proxy.error().text();
  auto g = Send(*proxy, Get("/x?b=2", "visitor.example",
                            {{"X-Test", "v"}, {"Connection", "close"}, {"Proxy-Authorization", "Basic c2VjcmV0"}}));
  ASSERT_FALSE(g.err) << g.err.text();
  EXPECT_EQ(g.status, 200);
  // Hop-by-hop fields stay behind; the connection is kept.
  EXPECT_EQ(g.body, "GET /echo/x?a=1&b=2 host=visitor.example x=v conn=[] auth=[] HTTP/1.1");
  EXPECT_EQ((*proxy)->Idle(), 1u);
  g = Send(*proxy, Get("/"));
  EXPECT_EQ(g.body, "GET /echo/?a=1 host=visitor.example x= conn=[] auth=[] HTTP/1.1");
  EXPECT_EQ((*proxy)->Idle(), 1u);

  // What cannot go on the wire as it is never leaves.
  for (const auto& bad : std::vector<ProxyRequest>{Get("http://127.0.0.2/x"), Get("/x HTTP/1.1\r\nHost: other"), Get("/x", "a\r\nX-Evil: 1"),
                   Get("/x", "h", {{"X-Test", "v\r\nX-Evil: 1"}}), Get("/x", "h", {{"Bad Name", "v"}})}) {
    g = Send(*proxy, bad);
    EXPECT_TRUE(g.err.is(kMalformedRequest)) << bad.Target << " " << g.err.text();
  }

  // Another upstream form: the base path ends in a slash.
  auto slash = ReverseProxy::New(fmt::format("http://127.0.0.1:{}/echo/", plain), tunnel::Tunnel());
  ASSERT_TRUE(slash);
  EXPECT_EQ((*slash)->Rewrite("/a/b?c"), "/echo/a/b?c");
  auto bare = ReverseProxy::New(fmt::format("http://127.0.0.1:{}", plain), tunnel::Tunnel());
  ASSERT_TRUE(bare);
  EXPECT_EQ((*bare)->Rewrite("/hello"), "/hello");
  g = Send(*bare, Get("/hello", ""));
  EXPECT_EQ(g.body, "hello over http");

  EXPECT_EQ(ReverseProxy::New("ftp://127.0.0.1/", nullptr).error().text(), "unsupported scheme: ftp");
  EXPECT_FALSE(ReverseProxy::New("http://", nullptr));
}

TEST_F(ReverseProxyToNginx, BodiesWithALengthOrChunkedAndBack) {
  auto proxy = ReverseProxy::New(fmt::format("http://127.0.0.1:{}", plain), tunnel::Tunnel());
  ASSERT_TRUE(proxy);
  std::string a(100'000, 'a'), b;
  for (int i = 0; i < 70'000; ++i) b.push_back(static_cast<char>('0' + i % 10));
  auto g = Send(*proxy, Put("/dav/a.txt", a, false));
  ASSERT_FALSE(g.err) << g.err.text();
  EXPECT_EQ(g.status, 201);
  g = Send(*proxy, Put("/dav/b.txt", b, true));
  ASSERT_FALSE(g.err) << g.err.text();
  EXPECT_EQ(g.status, 201);
  for (const auto& [path, want] : {std::pair{"/dav/a.txt", &a}, std::pair{"/dav/b.txt", &b}}) {
    g = Send(*proxy, Get(path));
    EXPECT_EQ(g.status, 200) << path;
    EXPECT_TRUE(g.body == *want) << path << ": " << g.body.size() << " bytes";
  }
  // A body shorter than its length is refused before it is passed on whole.
  auto short_body = Put("/dav/c.txt", "abc", false);
  short_body.ContentLength = 10;
  g = Send(*proxy, short_body);
  EXPECT_TRUE(g.err.is(kMalformedRequest)) << g.err.text();
}

TEST_F(ReverseProxyToNginx, HttpsSpeaksHttp2WithAVerifiedCertificate) {
  auto proxy = ReverseProxy::New(fmt::format("https://127.0.0.1:{}/echo", secure), tunnel::Tunnel());
  ASSERT_TRUE(proxy);
  auto g = Send(*proxy, Get("/x"));
  EXPECT_NE(g.err.text().find("certificate signed by unknown authority"), std::string::npos) << g.err.text();
  auto added = ca::AddCertificate(ReadFile(dir / "ca.pem"));
  ASSERT_TRUE(added) << added.error().text();
  g = Send(*proxy, Get("/x"));
  ASSERT_FALSE(g.err) << g.err.text();
  EXPECT_EQ(g.body, "GET /echo/x host=visitor.example x= conn=[] auth=[] HTTP/2.0");
  auto dav = ReverseProxy::New(fmt::format("https://127.0.0.1:{}", secure), tunnel::Tunnel());
  ASSERT_TRUE(dav);
  const std::string body(50'000, 'h');
  g = Send(*dav, Put("/dav/h2.txt", body, true));
  ASSERT_FALSE(g.err) << g.err.text();
  EXPECT_EQ(g.status, 201);
  g = Send(*dav, Get("/dav/h2.txt"));
  EXPECT_EQ(g.status, 200);
  EXPECT_TRUE(g.body == body) << g.body.size() << " bytes";
}

TEST_F(ReverseProxyToNginx, AnUpstreamThatIsNotThereIsAnError) {
  const auto port = kt::FreePort(kt::Proto::TCP);
  auto proxy = ReverseProxy::New(fmt::format("http://127.0.0.1:{}", port), tunnel::Tunnel());
  ASSERT_TRUE(proxy);
  auto g = Send(*proxy, Get("/"));
  EXPECT_TRUE(g.err);
  EXPECT_EQ((*proxy)->Idle(), 0u);
}

}  // namespace
}  // namespace drovane::http
