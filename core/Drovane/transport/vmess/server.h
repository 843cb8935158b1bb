#pragma once

// The VMess protocol server: a request header is authenticated against the
// users (the sealed AEAD form by its time-based auth ID, with replays of an
// auth ID refused within its window; the legacy alter-ID form by the HMAC of
// its time, from a table of every ID and second of the window), decoded, and
// the stream is handed on with the body codecs of the client turned around.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/async/task.h"
#include "common/error/error.h"
#include "common/net/conn.h"
#include "transport/vmess/client.h"

namespace drovane::transport::vmess {

struct ServerUser {
  std::string Name;
  std::string UUID;  // a UUID text, or any text as its name-based UUID
  int AlterID = 0;   // above 0 the user may also send the legacy header
};

// How far a client's clock may be from ours, either way, in seconds.
inline constexpr int kAuthWindow = 120;
// The legacy table holds users x (1 + alterId) x the window's seconds; a
// configuration needing more is refused.
inline constexpr std::size_t kMaxLegacyEntries = 1 << 18;
// The legacy table moves on with the clock this often.
inline constexpr int kLegacyRenewSeconds = 10;
// The replay filter's bound; beyond it new auth IDs are refused until the
// oldest age out.
inline constexpr std::size_t kMaxReplayEntries = 1 << 20;

// One decoded request.
struct ServerRequest {
  std::string User;  // the user's name
  std::uint8_t Command = kCommandTCP;
  Destination Target;  // none for the mux command
  net::ConnPtr Stream;           // TCP and mux: the payload stream
  net::PacketConnPtr Packets;    // UDP: one datagram per chunk, as from Target
};

class Service {
 public:
  // now gives Unix seconds (null: the system clock). Errors: "vmess: no
  // user", "vmess: alterId %d out of range" and "vmess: legacy users need
  // %d keys, more than %d". Of two users with one ID the first is taken.
  static Result<std::shared_ptr<Service>> New(std::vector<ServerUser> users, std::function<std::int64_t()> now);
  ~Service();

  // Reads and checks one request header on c. Errors: "vmess: invalid
  // user", "vmess: replayed request", "vmess: request time out of range",
  // "vmess: invalid request header", "vmess: unsupported command %d" and
  // the connection's.
  Task<Result<ServerRequest>> Accept(net::ConnPtr c) const;

  // True when some user has alterId above 0.
  bool Legacy() const;
  // For tests: the legacy keys held now.
  std::size_t LegacyEntries() const;

  struct State;

 private:
  explicit Service(std::shared_ptr<State> st) : st_(std::move(st)) {}
  std::shared_ptr<State> st_;
};

using ServicePtr = std::shared_ptr<const Service>;

// The alternative IDs of a primary ID, as the legacy header uses them.
std::vector<Key16> AlterIDs(const Key16& primary, int count);

}  // namespace drovane::transport::vmess
