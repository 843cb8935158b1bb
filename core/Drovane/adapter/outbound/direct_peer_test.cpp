// DIRECT carrying a real HTTP exchange to nginx on loopback.

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "adapter/adapter.h"
#include "adapter/outbound/outbound.h"
#include "adapter/outbound/testutil.h"
#include "common/async/io_pool.h"
#include "testing/peer.h"
#include "testing/task.h"

namespace drovane::outbound {
namespace {

namespace kt = kalvento::testing;
namespace fs = std::filesystem;

TEST(DirectPeer, RelaysAnHTTPExchangeToNginx) {
  REQUIRE_PROGRAMS("nginx");
  // The process id in the name keeps two test processes running at once from sharing a directory.
  const fs::path dir = fs::temp_directory_path() / fmt::format("direct-peer-{}", ::getpid());
  fs::create_directories(dir);
  // An nginx master started as root runs its workers under an unprivileged user, so others get
  // read and execute rights on the directory as well.
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                           fs::perms::others_exec);
  const auto port = kt::FreePort(kt::Proto::TCP);
  // The unnamed stream is closed at the end of this statement, so the whole configuration is on
  // disk before nginx starts. Doubled braces come out as single ones; {0} is the directory and {1}
  // the port.
  std::ofstream(dir / "nginx.conf") << fmt::format(R"(
worker_processes 1;
pid {0}/nginx.pid;
error_log {0}/error.log;
events {{ worker_connections 16; }}
http {{
  access_log off;
  server {{
    listen 127.0.0.1:{1};
    location = /hello {{ default_type text/plain; return 200 "hello through direct"; }}
  }}
}}
)",
                                                   dir.string(), port);
  std::string why;
  // With the daemon off, nginx stays in the foreground, so the process started here is the one
  // that is waited for and stopped below.
  auto nginx = kt::Peer::Start({"nginx", "-p", dir.string(), "-c", (dir / "nginx.conf").string(), "-g", "daemon off;"},
                               &why);
  ASSERT_TRUE(nginx) << why;
  ASSERT_TRUE(kt::WaitPort(nginx->pid(), kt::Proto::TCP, port)) << nginx->Output();

  auto direct = adapter::NewProxy(NewAutoCloseProxyAdapter(NewDirect()));
  const std::string got = kt::RunOn(io_pool().next(), [&]() -> Task<std::string> {
    auto c = co_await direct->DialContext(Context::Background(), testing::To(fmt::format("localhost:{}", port)));
    EXPECT_TRUE(c) << (c ? "" : c.error().text());
    // The ASSERT macros use a plain return, which a coroutine can't have, so the check is an
    // EXPECT followed by co_return.
    if (!c) co_return std::string();
    EXPECT_EQ((*c)->Chains(), constant::Chain{"DIRECT"});
    // Connection: close makes nginx end the stream after its reply. On a kept-alive HTTP/1.1
    // connection the read loop below would go on waiting.
    const std::string req = "GET /hello HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    EXPECT_FALSE((co_await (*c)->Write(std::span(reinterpret_cast<const std::uint8_t*>(req.data()), req.size()))).err);
    std::string all;
    std::uint8_t room[1024];
    for (;;) {
      auto r = co_await (*c)->Read(room);
      // The bytes are kept before the error is looked at, because the last read may bring both.
      all.append(reinterpret_cast<const char*>(room), r.n);
      if (r.err) break;
    }
    (void)(*c)->Close();
    co_return all;
  });
  EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
  EXPECT_NE(got.find("hello through direct"), std::string::npos) << got;
  nginx->Stop();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace drovane::outbound
