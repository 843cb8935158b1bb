// A provider whose nginx-served content is base64 share links: the
// converted proxies carry traffic through ss-server.

#include <gtest/gtest.h>

#include "adapter/provider/provider.h"
#include "common/async/io_pool.h"
#include "common/utils/base64.h"
#include "component/resource/testutil.h"
#include "constant/metadata.h"
#include "constant/path/path.h"
#include "testing/task.h"
#include "transport/shadowsocks/peer_testutil.h"

namespace drovane::provider {
namespace {

using namespace transport::shadowsocks::testing;
using resource::testing::TempDir;

std::string StdBase64(std::string_view in) { return utils::Base64Encode(in); }

// The legacy form is unpadded: "=" cannot stand in a host.
std::string Unpadded(std::string s) {
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

// SsPeers brings up ss-server and an nginx with a known page; this fixture adds the home directory
// that a provider entry without a path needs to store its download.
class ShareLinkProviderPeer : public ::testing::Test, protected SsPeers {
 protected:
  static void SetUpTestSuite() {
    // The home folder has to be set before ParseProxyProvider runs, because the path of the stored
    // copy is derived from it.
    home_ = new TempDir();
    constant::Path().SetHomeDir(home_->path());
  }
  static TempDir* home_;
};
TempDir* ShareLinkProviderPeer::home_ = nullptr;

TEST_F(ShareLinkProviderPeer, Base64SsLinksCarryTrafficThroughSsServer) {
  REQUIRE_PROGRAMS("ss-server", "nginx", "dnsmasq");
  // The cipher must be the one named in the links below, or even the two good ones would fail.
  ASSERT_TRUE(StartPeers("chacha20-ietf-poly1305"));
  std::string why;
  // This is a second nginx, apart from the fixture's own: origin serves the subscription, while
  // the fixture's nginx is the target fetched through the proxies.
  auto origin = resource::testing::Nginx::Start(&why);
  ASSERT_TRUE(origin) << why;
  // The SIP002 form (base64 of method and password) and the legacy form
  // (base64 of the whole link), then a wrong password that still converts.
  const std::string port = std::to_string(ss_port);
  // The text after # becomes the proxy's name, which the checks below rely on.
  const std::string links =
      "ss://" + StdBase64(std::string("chacha20-ietf-poly1305:") + kPeerPassword) + "@127.0.0.1:" + port +
      "#sip002\n"
      "ss://" + Unpadded(StdBase64(std::string("chacha20-ietf-poly1305:") + kPeerPassword + "@127.0.0.1:" + port)) +
      "#legacy\n"
      "ss://chacha20-ietf-poly1305:wrong@127.0.0.1:" + port + "#wrong\n";
  // The whole list is encoded once more, so the secrets of the first two links sit under two
  // layers of base64.
  origin->Serve("sub.txt", StdBase64(links));
  auto mapping = *structure::ParseYAML("{type: http, url: '" + origin->Url("sub.txt") + "', interval: 3600}");
  auto parsed = ParseProxyProvider("links", mapping, {}, nullptr, nullptr);
  ASSERT_TRUE(parsed) << parsed.error().text();
  auto p = std::dynamic_pointer_cast<ProxySetProvider>(*parsed);
  ASSERT_TRUE(p);
  auto first = resource::testing::RunOn([&] { return p->Initial(); });
  ASSERT_TRUE(first) << first.error().text();
  const auto proxies = p->Proxies();
  // An assertion and not an expectation, since indices 0 to 2 are used below. The wrong password
  // counts too: conversion cannot tell that it is wrong.
  ASSERT_EQ(proxies.size(), 3u);

  // A failed dial is returned as text in place of the body, so the comparison below fails and
  // prints the reason; a fatal gtest assertion cannot be used in a coroutine that returns a value.
  auto fetch = [&](const std::shared_ptr<constant::Proxy>& proxy) {
    return kalvento::testing::RunOn(io_pool().next(), [&]() -> Task<std::string> {
      auto m = std::make_shared<constant::Metadata>();
      m->DstIP = netip::Addr::MustParse("127.0.0.1");
      // The destination is what ss-server is asked to connect to; the proxy's own address comes
      // from its link.
      m->DstPort = nginx.port;
      auto c = co_await proxy->DialContext(Context::Background(), m);
      if (!c) co_return "dial: " + c.error().text();
      (void)(*c)->SetDeadline(net::Clock::now() + std::chrono::seconds(10));
      auto resp = co_await HttpGet(**c, "127.0.0.1");
      (void)(*c)->Close();
      co_return Body(resp);
    });
  };
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(proxies[i]->Name(), i == 0 ? "sip002" : "legacy");
    EXPECT_EQ(proxies[i]->ProxyInfo().ProviderName, "links");
    const std::string body = fetch(proxies[i]);
    // Compared inside EXPECT_TRUE so that a mismatch prints at most 200 bytes of the body,
    // together with the server's output.
    EXPECT_TRUE(body == nginx.page) << proxies[i]->Name() << ": " << body.substr(0, 200) << "\n" << ss->Output();
  }
  // ss-server cannot decrypt the third one's requests: no answer comes.
  const std::size_t answered = kalvento::testing::RunOn(io_pool().next(), [&]() -> Task<std::size_t> {
    auto m = std::make_shared<constant::Metadata>();
    m->DstIP = netip::Addr::MustParse("127.0.0.1");
    m->DstPort = nginx.port;
    auto c = co_await proxies[2]->DialContext(Context::Background(), m);
    // A dial that fails counts as zero bytes answered, the same as silence from the server.
    if (!c) co_return 0;
    const std::string req = "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    (void)co_await (*c)->Write(std::span(reinterpret_cast<const std::uint8_t*>(req.data()), req.size()));
    (void)(*c)->SetReadDeadline(net::Clock::now() + std::chrono::seconds(2));
    std::vector<std::uint8_t> b(4096);
    // One read is enough: a single byte back would break the expectation, and the two-second
    // deadline ends the wait when nothing comes.
    auto r = co_await (*c)->Read(b);
    (void)(*c)->Close();
    co_return r.n;
  });
  EXPECT_EQ(answered, 0u);
  EXPECT_TRUE(p->Close());
}

}  // namespace
}  // namespace drovane::provider
