// The road of one stream connection: gate, record repair, sniffing, the
// first-byte peek beside the routing, the dial with retries, tracking and
// the relay.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "common/async/spawn.h"
#include "common/net/relay/early.h"
#include "common/net/wrap/buffered_conn.h"
#include "common/once/wait_group.h"
#include "component/resolver/enhancer.h"
#include "component/resolver/hosts.h"
#include "component/sniffer/dispatcher.h"
#include "context/conn/conn_context.h"
#include "log/log.h"
#include "tunnel/handle.h"
#include "common/net/relay/relay.h"
#include "tunnel/statistic/manager.h"
#include "tunnel/statistic/tracker.h"

namespace drovane::tunnel {

namespace {

// How long the peek beside the routing waits for the client's first bytes.
constexpr std::chrono::milliseconds kPeekWait{200};

// Orders the peek task against the handler's own use of the client's
// buffer: the handler waits for `done` before it reads or takes bytes.
struct PeekState {
  once::WaitGroup done{0};
  // Set by the handler once it no longer wants the peek; a peek task that
  // has not started then does nothing.
  std::atomic<bool> stop{false};
};

// Runs the handler's clean-up on every way out, in the order the
// connection needs: the tracker (leaving the statistics and closing the
// outbound), the dial context, the client connection.
struct Teardown {
  std::shared_ptr<statistic::tcpTracker> tracker;
  Context::Ptr ctx;
  net::ConnPtr client;
  ~Teardown() {
    if (tracker) (void)tracker->Close();
    if (ctx) ctx->Cancel();
    if (client) (void)client->Close();
  }
};

Task<void> peek_first_bytes(net::BufferedConnPtr conn, std::shared_ptr<PeekState> st) {
  if (!st->stop.load()) {
    (void)conn->SetReadDeadline(net::Clock::now() + kPeekWait);
    (void)co_await conn->Peek(1);
    (void)conn->SetReadDeadline(net::kNoDeadline);
  }
  st->done.Done();
}

bool chain_has_reject(const constant::Chain& chain) {
  return std::find(chain.begin(), chain.end(), "REJECT") != chain.end();
}

Task<void> handleTCPConn(std::shared_ptr<context::ConnContext> connCtx) {
  const auto conn = connCtx->Conn();
  const auto metadata = connCtx->Metadata();
  Teardown teardown;
  teardown.client = conn;

  if (!metadata->Valid()) {
    log::Warnln("[Metadata] not valid: {}", *metadata);
    co_return;
  }

  fixMetadata(*metadata);
  bool preHandleFailed = false;
  if (auto err = preHandleMetadata(*metadata)) {
    log::Debugln("[Metadata PreHandle] error: {}", err);
    preHandleFailed = true;
  }

  conn->ResetPeeked();
  if (IsSniffing()) {
    if (auto dispatcher = Sniffer(); dispatcher && dispatcher->Enable()) {
      if (co_await dispatcher->TCPSniff(conn, metadata)) preHandleFailed = false;
    }
  }
  if (preHandleFailed) {
    log::Debugln("[Metadata PreHandle] failed to sniff a domain for connection {} --> {}, give up",
                 metadata->SourceDetail(), metadata->RemoteAddress());
    co_return;
  }

  const auto ex = co_await boost::asio::this_coro::executor;
  auto peek = std::make_shared<PeekState>();
  if (!conn->Peeked()) {
    peek->done.Add(1);
    spawn(ex, peek_first_bytes(conn, peek), "tcp peek");
  }

  auto selected = co_await resolveMetadata(metadata);
  if (!selected) {
    log::Warnln("[Metadata] parse failed: {}", selected.error().text());
    co_return;
  }
  const ProxyPtr proxy = selected->proxy;
  const constant::RulePtr rule = selected->rule;

  std::shared_ptr<constant::Metadata> dialMetadata = metadata;
  if (!metadata->Host.empty()) {
    auto [value, found] = resolver::DefaultHosts()->Search(metadata->Host, false);
    if (found) {
      if (auto ip = value.RandIP(); ip && !resolver::IsFakeIP(*ip)) {
        metadata->DstIP = *ip;
        metadata->DNSMode = constant::DNSMode::Hosts;
        dialMetadata = constant::Pure(metadata);
      }
    }
  }

  auto ctx = Context::WithTimeout(Context::Background(), kDialTimeout, ex);
  teardown.ctx = ctx;
  std::int64_t peekedLen = 0;

  auto dial = [&](Context::Ptr c) -> Task<Result<constant::ConnPtr>> {
    auto dialed = co_await proxy->DialContext(c, dialMetadata);
    if (!dialed) co_return dialed;
    constant::ConnPtr remote = std::move(*dialed);
    if (!net::NeedHandshake(remote)) co_return remote;

    // The handshake leaves with the first payload: send what the client has
    // already sent along with it.
    co_await peek->done.Wait();
    const std::size_t n = conn->Buffered();
    auto held = co_await conn->Peek(n);
    Error err = held.err;
    if (!err) err = (co_await remote->Write(held.data)).err;
    if (err) {
      (void)remote->Close();
      if (chain_has_reject(remote->Chains())) co_return remote;
      co_return Fail(err);
    }
    peekedLen = static_cast<std::int64_t>(n);
    (void)co_await conn->Discard(n);
    co_return remote;
  };
  auto onError = [&](const Error& err) { logMetadataErr(*metadata, rule, *proxy, err); };
  auto remote = co_await retry<constant::ConnPtr>(ctx, std::move(dial), std::move(onError));
  if (!remote) co_return;

  logMetadata(*metadata, rule, **remote);
  auto tracker =
      statistic::NewTCPTracker(*remote, statistic::DefaultManager(), metadata, rule, peekedLen, 0, true);
  teardown.tracker = tracker;

  // Ends a peek still waiting and waits for it, so the buffer is ours.
  peek->stop.store(true);
  (void)conn->SetReadDeadline(net::Clock::now());
  co_await peek->done.Wait();
  (void)conn->SetReadDeadline(net::kNoDeadline);

  // The relay goes around the tracker (splice between plain sockets) and
  // counts through its count functions.
  co_await net::Relay(conn, tracker);
}

}  // namespace

Task<void> tunnel::HandleTCPConn(net::ConnPtr conn, std::shared_ptr<constant::Metadata> metadata) {
  if (!metadata || !isHandle(metadata->Type)) {
    (void)conn->Close();
    co_return;
  }
  co_await handleTCPConn(context::NewConnContext(std::move(conn), std::move(metadata)));
}

}  // namespace drovane::tunnel
