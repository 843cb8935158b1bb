#pragma once

// The pool through which the TUIC outbound reaches its server: stream and
// UDP clients kept apart, each request on the client with the fewest open
// streams, one fresh client when that one is full, idle clients retired.

#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include "transport/tuic/types/types.h"
#include "transport/tuic/v4/client.h"
#include "transport/tuic/v5/client.h"

namespace drovane::transport::tuic {

// A client idle this long (and not the best choice) is closed.
inline constexpr auto kIdleClient = std::chrono::minutes(30);

class PoolClient : public std::enable_shared_from_this<PoolClient> {
 public:
  // Exactly one of the two options is set.
  PoolClient(std::shared_ptr<const v4::ClientOption> v4, std::shared_ptr<const v5::ClientOption> v5, DialFunc dial,
             Executor ex);

  Task<Result<net::ConnPtr>> DialContext(Context::Ptr ctx, std::shared_ptr<constant::Metadata> metadata);
  Task<Result<net::PacketConnPtr>> ListenPacket(Context::Ptr ctx, std::shared_ptr<constant::Metadata> metadata);
  // Closes every client; their connections end once their streams have.
  void Close();

  // The clock the idle check reads (tests move it).
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  std::size_t Clients(bool udp) const;
  // Streams (or associations) counted on the clients of a kind.
  std::int64_t OpenStreams(bool udp) const;
  // The QUIC connections the clients of a kind use now, for their statistics.
  std::vector<quic::ConnPtr> QuicConns(bool udp) const;

 private:
  ClientPtr getClient(bool udp);
  ClientPtr newClient(bool udp);

  std::shared_ptr<const v4::ClientOption> v4_;
  std::shared_ptr<const v5::ClientOption> v5_;
  DialFunc dial_;
  Executor ex_;
  mutable std::mutex tcp_mu_, udp_mu_;
  std::list<ClientPtr> tcp_, udp_;
};

}  // namespace drovane::transport::tuic
