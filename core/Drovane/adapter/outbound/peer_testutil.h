/*
 * Starts a gun server on a loopback port the system picks, puts nginx in front of it, and hands
 * both back as one object whose destruction stops them. A stream enters on nginx's TLS port, goes
 * on to the backend as HTTP/2 without TLS, and Serve takes it from there. The backend has to
 * listen first, because its port is written into nginx's configuration.
 */
#pragma once

// What the stream kinds' peer tests share: our tunnel server on loopback,
// each stream to a handler, behind an nginx that ends TLS with HTTP/2 (the
// test authority's certificate) and passes /<service>/Tun to it. Test
// support only.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/async/io_pool.h"
#include "common/async/spawn.h"
#include "common/net/socket.h"
#include "component/ca/testutil.h"
#include "transport/gun/gun.h"
#include "transport/internal/peers_testutil.h"

namespace drovane::outbound::testing {

struct GrpcFront {
  net::ListenerPtr backend;
  std::unique_ptr<transport::testing::Peer> nginx;
  std::uint16_t port = 0;  // nginx's TLS port
  // nginx goes first, while the backend it forwards to is still open. Closing the listener then
  // makes the pending Accept fail, which ends the accept loop. backend is null when the listen
  // itself failed.
  ~GrpcFront() {
    nginx.reset();
    if (backend) (void)backend->Close();
  }
};

// Null when either side does not start.
inline std::unique_ptr<GrpcFront> StartGrpcFront(transport::testing::TempDir& dir, const ca::testing::Pki& pki,
                                                 const std::string& service,
                                                 std::function<Task<void>(net::ConnPtr)> handler) {
  auto front = std::make_unique<GrpcFront>();
  const auto ex = io_pool().next();
  auto l = net::ListenTcp(ex, {boost::asio::ip::make_address("127.0.0.1"), 0});
  if (!l) return nullptr;
  front->backend = *l;
  const auto backend_port = (*l)->Addr()->AddrPort()->Port();
  auto opts = std::make_shared<transport::gun::ServerOptions>();
  opts->ServiceName = service;
  opts->Handler = std::move(handler);
  // The captures are shared pointers held by value, because the loop runs on after this function
  // has returned.
  auto accept = [l = *l, opts]() -> Task<void> {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      spawn(c.value()->executor(), transport::gun::Serve(*c, opts), "test gun serve");
    }
  };
  spawn(ex, std::move(accept), "test gun accept");
  front->nginx = transport::testing::StartPeerOnFreePort(
      [&](std::uint16_t p) {
        dir.write("grpc.conf",
                  fmt::format("worker_processes 1; daemon off; pid {0}/grpc.pid; error_log stderr;\n"
                              "events {{ worker_connections 1024; }}\n"
                              "http {{ access_log off; server {{ listen 127.0.0.1:{1} ssl http2; "
                              "ssl_certificate {2}; ssl_certificate_key {3}; grpc_read_timeout 60s; "
                              "location /{4}/Tun {{ grpc_pass grpc://127.0.0.1:{5}; }} }} }}\n",
                              dir.path.string(), p, pki.chain, pki.leaf_key, service, backend_port));
        return std::vector<std::string>{"nginx", "-c", dir.file("grpc.conf")};
      },
      transport::testing::Proto::TCP, front->port);
  // Dropping front here closes the backend too, so no accept loop is left behind.
  if (!front->nginx) return nullptr;
  return front;
}

}  // namespace drovane::outbound::testing
