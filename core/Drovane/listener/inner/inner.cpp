/*
 * Opens TCP connections from within the process to the tunnel, with a pipe in place of an accepted
 * socket. HandleTcp describes the target in metadata, gives one pipe end to a spawned coroutine
 * that runs the tunnel's handler, and returns the other end to its caller. Failures after that
 * point do not come back through its result.
 */
#include "listener/inner/inner.h"

#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include "common/async/io_pool.h"
#include "common/async/spawn.h"
#include "common/net/deadline/pipe.h"
#include "constant/metadata.h"

namespace drovane::inner {

const Error kTunnelUninitialized = Error::Sentinel("tunnel uninitialized");

namespace {

// Closes the engine's end whichever way the handling ends.
struct CloseOnExit {
  net::ConnPtr conn;
  ~CloseOnExit() { (void)conn->Close(); }
};

// Parameters are taken by value so that the coroutine frame owns them after HandleTcp has
// returned.
Task<void> Handle(constant::TunnelPtr tunnel, net::ConnPtr conn, std::shared_ptr<constant::Metadata> metadata) {
  CloseOnExit closer{conn};
  co_await tunnel->HandleTCPConn(conn, std::move(metadata));
}

}  // namespace

Result<net::ConnPtr> HandleTcp(const constant::TunnelPtr& tunnel, std::string_view address, std::string_view proxy) {
  if (!tunnel) return Fail(kTunnelUninitialized);

  // The record first: an address that does not split fails before anything
  // is made.
  auto metadata = std::make_shared<constant::Metadata>();
  metadata->Type = constant::Type::Inner;
  metadata->DNSMode = constant::DNSMode::Normal;
  metadata->Process = std::string(kKernelName);
  if (!proxy.empty()) metadata->SpecialProxy = std::string(proxy);
  if (auto err = metadata->SetRemoteAddress(address); err) return Fail(err);

  // The pipe and its handler share one executor.
  const Executor ex = io_pool().next();
  auto [caller, engine] = net::deadline::Pipe(ex);
  spawn(ex, Handle(tunnel, std::move(engine), std::move(metadata)), "inner tcp");
  return caller;
}

}  // namespace drovane::inner
