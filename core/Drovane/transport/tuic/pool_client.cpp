/*
 * Each request goes through getClient, which picks a client from the TCP or UDP list and retires
 * idle ones on the way, or falls back to newClient when the list is empty. Retirement has no
 * timer, so idle clients stay until the next request of their kind. Each list has its own mutex,
 * held only for work on the list and never across a dial.
 */
#include "transport/tuic/pool_client.h"

namespace drovane::transport::tuic {

PoolClient::PoolClient(std::shared_ptr<const v4::ClientOption> v4, std::shared_ptr<const v5::ClientOption> v5,
                       DialFunc dial, Executor ex)
    : v4_(std::move(v4)), v5_(std::move(v5)), dial_(std::move(dial)), ex_(std::move(ex)) {}

ClientPtr PoolClient::newClient(bool udp) {
  auto& mu = udp ? udp_mu_ : tcp_mu_;
  auto& list = udp ? udp_ : tcp_;
  std::lock_guard lk(mu);
  ClientPtr c = v4_ ? v4::NewClient(v4_, udp, dial_, ex_) : v5::NewClient(v5_, udp, dial_, ex_);
  c->SetLastVisited(now());
  list.push_front(c);
  return c;
}

ClientPtr PoolClient::getClient(bool udp) {
  ClientPtr best;
  {
    auto& mu = udp ? udp_mu_ : tcp_mu_;
    auto& list = udp ? udp_ : tcp_;
    std::lock_guard lk(mu);
    for (auto it = list.begin(); it != list.end();) {
      if (!*it) {
        it = list.erase(it);
        continue;
      }
      // Strictly fewer, so a tie goes to the client nearer the front, which is the newer one
      // because newClient pushes there.
      if (!best || (*it)->OpenStreams() < best->OpenStreams()) best = *it;
      ++it;
    }
    // A second pass, since the best is known only after the whole list is seen. With two
    // streamless clients idle for 31 minutes, the front one is kept as best and the other is
    // closed.
    const auto t = now();
    for (auto it = list.begin(); it != list.end();) {
      if (*it != best && (*it)->OpenStreams() == 0 && t - (*it)->LastVisited() > kIdleClient) {
        (*it)->Close();
        it = list.erase(it);
        continue;
      }
      ++it;
    }
  }
  // The lock is released by now: newClient takes the same mutex, which is not recursive.
  if (!best) return newClient(udp);
  best->SetLastVisited(now());
  return best;
}

std::size_t PoolClient::Clients(bool udp) const {
  std::lock_guard lk(udp ? udp_mu_ : tcp_mu_);
  return (udp ? udp_ : tcp_).size();
}

std::int64_t PoolClient::OpenStreams(bool udp) const {
  std::lock_guard lk(udp ? udp_mu_ : tcp_mu_);
  std::int64_t n = 0;
  for (const auto& c : udp ? udp_ : tcp_) n += c->OpenStreams();
  return n;
}

std::vector<quic::ConnPtr> PoolClient::QuicConns(bool udp) const {
  std::lock_guard lk(udp ? udp_mu_ : tcp_mu_);
  std::vector<quic::ConnPtr> out;
  for (const auto& c : udp ? udp_ : tcp_)
    if (auto conn = c->QuicConn()) out.push_back(std::move(conn));
  return out;
}

Task<Result<net::ConnPtr>> PoolClient::DialContext(Context::Ptr ctx, std::shared_ptr<constant::Metadata> metadata) {
  auto self = shared_from_this();
  ClientPtr client = getClient(false);
  auto c = co_await client->DialContext(ctx, metadata);
  // Only a full client earns a retry, and just one, on a client added for it; other errors go
  // straight to the caller.
  if (!c && c.error().is(ErrTooManyOpenStreams)) {
    ClientPtr fresh = newClient(false);
    c = co_await fresh->DialContext(ctx, metadata);
  }
  if (!c) co_return Fail(c.error());
  (*c)->Hooks().KeepAlive(self);
  co_return c;
}

Task<Result<net::PacketConnPtr>> PoolClient::ListenPacket(Context::Ptr ctx,
                                                          std::shared_ptr<constant::Metadata> metadata) {
  auto self = shared_from_this();
  ClientPtr client = getClient(true);
  auto c = co_await client->ListenPacket(ctx, metadata);
  if (!c && c.error().is(ErrTooManyOpenStreams)) {
    ClientPtr fresh = newClient(true);
    c = co_await fresh->ListenPacket(ctx, metadata);
  }
  if (!c) co_return Fail(c.error());
  (*c)->Hooks().KeepAlive(self);
  co_return c;
}

void PoolClient::Close() {
  // The lists are emptied under their locks but the clients closed outside them, so closing cannot
  // hold up or re-enter a locked pool.
  std::list<ClientPtr> tcp, udp;
  {
    std::lock_guard lk(tcp_mu_);
    tcp.swap(tcp_);
  }
  {
    std::lock_guard lk(udp_mu_);
    udp.swap(udp_);
  }
  for (auto& c : tcp) c->Close();
  for (auto& c : udp) c->Close();
}

}  // namespace drovane::transport::tuic
