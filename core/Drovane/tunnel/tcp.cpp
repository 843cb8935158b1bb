// The road of one stream connection: gate, record repair, sniffing, the
// routing, the dial with retries (a handshake takes the client's first
// bytes along), tracking and the relay.

#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include "common/net/relay/early.h"
#include "common/net/wrap/buffered_conn.h"
#include "component/resolver/enhancer.h"
#include "component/sniffer/dispatcher.h"
#include "context/conn/conn_context.h"
#include "log/log.h"
#include "tunnel/handle.h"
#include "common/net/relay/relay.h"
#include "tunnel/statistic/manager.h"
#include "tunnel/statistic/tracker.h"

namespace drovane::tunnel {

namespace {

// How long a handshake waits for the client's first bytes, from the end of
// sniffing.
constexpr std::chrono::milliseconds kPeekWait{200};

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

bool chain_has_reject(const constant::Chain& chain) {
  return std::find(chain.begin(), chain.end(), "REJECT") != chain.end();
}

// Everything before the relay: the gate, the routing and the dial. Its
// frame (the hosts draw, the selection, the dial's closures) ends before
// the relay starts, so an open connection does not carry it. Leaves the
// dial context and the tracker in teardown; the outbound, or null when the
// connection goes no further.
Task<constant::ConnPtr> routeTCPConn(std::shared_ptr<context::ConnContext> connCtx, Teardown& teardown) {
  const auto conn = connCtx->Conn();
  const auto metadata = connCtx->Metadata();

  if (!metadata->Valid()) {
    log::Warnln("[Metadata] not valid: {}", *metadata);
    co_return nullptr;
  }

  fixMetadata(*metadata);
  // One draw from the hosts table serves the pre-handling, the rules and the dial.
  HostsAddress hosts;
  bool preHandleFailed = false;
  if (auto err = preHandleMetadata(*metadata, &hosts)) {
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
    co_return nullptr;
  }

  // The client's first bytes are waited for only where they can ride with a
  // handshake, up to kPeekWait from here; elsewhere they stay in the kernel
  // and the relay moves them with the rest.
  const auto peekUntil = conn->Peeked() ? net::Clock::now() : net::Clock::now() + kPeekWait;

  auto selected = co_await resolveMetadata(metadata, &hosts);
  if (!selected) {
    log::Warnln("[Metadata] parse failed: {}", selected.error().text());
    co_return nullptr;
  }
  const ProxyPtr proxy = selected->proxy;
  const constant::RulePtr rule = selected->rule;

  std::shared_ptr<constant::Metadata> dialMetadata = metadata;
  if (!metadata->Host.empty()) {
    if (const auto& ip = hosts.Search(metadata->Host).ip; ip && !resolver::IsFakeIP(*ip)) {
      metadata->DstIP = *ip;
      metadata->DNSMode = constant::DNSMode::Hosts;
      dialMetadata = constant::Pure(metadata);
    }
  }

  auto ctx = Context::WithTimeout(Context::Background(), kDialTimeout, conn->executor());
  teardown.ctx = ctx;
  std::int64_t peekedLen = 0;

  auto dial = [&](Context::Ptr c) -> Task<Result<constant::ConnPtr>> {
    auto dialed = co_await proxy->DialContext(c, dialMetadata);
    if (!dialed) co_return dialed;
    constant::ConnPtr remote = std::move(*dialed);
    if (!net::NeedHandshake(remote)) co_return remote;

    // The handshake leaves with the first payload: send what the client has
    // already sent along with it.
    if (conn->Buffered() == 0 && net::Clock::now() < peekUntil) {
      (void)conn->SetReadDeadline(peekUntil);
      (void)co_await conn->Peek(1);
      (void)conn->SetReadDeadline(net::kNoDeadline);
    }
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
  if (!remote) co_return nullptr;

  logMetadata(*metadata, rule, (*remote)->Chains());
  teardown.tracker =
      statistic::NewTCPTracker(*remote, statistic::DefaultManager(), metadata, rule, peekedLen, 0, true);

  co_return std::move(*remote);
}

}  // namespace

Task<void> Engine::HandleTCPConn(net::ConnPtr conn, std::shared_ptr<constant::Metadata> metadata) {
  if (!metadata || !isHandle(metadata->Type)) {
    (void)conn->Close();
    co_return;
  }
  Teardown teardown;
  teardown.client = conn;
  auto connCtx = context::NewConnContext(conn, std::move(metadata));
  // The buffered view: bytes that sniffing read ahead are relayed first.
  net::ConnPtr client = connCtx->Conn();
  auto remote = co_await routeTCPConn(std::move(connCtx), teardown);
  if (!remote) co_return;
  // The tracker watches the outbound through its hooks, so the relay has the
  // plain connection (splice between plain sockets once the read-ahead bytes
  // are out) and the socket counts.
  co_await net::Relay(std::move(client), std::move(remote));
}

}  // namespace drovane::tunnel
