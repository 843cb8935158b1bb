#pragma once

// The KCP tunnel: stream connections multiplexed (smux) over KCP sessions
// on UDP, with optional Snappy compression, FEC and a block cipher. The
// client keeps a small pool of sessions and hands out streams round-robin;
// the server accepts sessions on a packet connection and hands every
// stream to its handler.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/async/task.h"
#include "common/error/error.h"
#include "common/net/conn.h"
#include "context/context.h"
#include "transport/kcptun/crypt.h"
#include "transport/mux/session.h"

namespace drovane::transport::kcptun {

// The key used when none is set: kept for peers that rely on it, though it
// protects nothing.
inline constexpr const char* kDefaultKey = "bravo lantern9";
// The key derivation's salt and rounds; both ends must agree.
inline constexpr const char* kKeySalt = "kcp-go";
inline constexpr int kKeyIterations = 4096;
// The salt of the XOR table's derivation.
inline constexpr const char* kXorSalt = "Qm4-Ztra9Lw2pXe7";
// A server session whose first multiplexer frame has not come by then is closed.
inline constexpr auto kFirstFrameTimeout = std::chrono::seconds(10);

struct Config {
  std::string Key;
  std::string Crypt;
  std::string Mode;
  int Conn = 0;
  int AutoExpire = 0;
  int ScavengeTTL = 0;
  int MTU = 0;
  int RateLimit = 0;
  int SndWnd = 0;
  int RcvWnd = 0;
  int DataShard = 0;
  int ParityShard = 0;
  int DSCP = 0;
  bool NoComp = false;
  bool AckNodelay = false;
  int NoDelay = 0;
  int Interval = 0;
  int Resend = 0;
  int NoCongestion = 0;
  int SockBuf = 0;
  int SmuxVer = 0;
  int SmuxBuf = 0;
  int FrameSize = 0;
  int StreamBuf = 0;
  int KeepAlive = 0;

  // The defaults of every zero field, then the mode's timing; smuxver
  // above 2 becomes 2 ("unsupported smux version: %d"); an autoexpire
  // below scavengettl is warned about. conn is held to 1..65535.
  void FillDefaults();
  // The cipher the settings name (null for "null"); an unknown name
  // becomes "aes".
  BlockPtr NewBlock();
};

// The settings from an option record with the same field names (the
// plugin's and the inbound's records).
template <typename O>
Config ConfigOf(const O& o) {
  return {.Key = o.Key, .Crypt = o.Crypt, .Mode = o.Mode, .Conn = o.Conn, .AutoExpire = o.AutoExpire,
          .ScavengeTTL = o.ScavengeTTL, .MTU = o.MTU, .RateLimit = o.RateLimit, .SndWnd = o.SndWnd,
          .RcvWnd = o.RcvWnd, .DataShard = o.DataShard, .ParityShard = o.ParityShard, .DSCP = o.DSCP,
          .NoComp = o.NoComp, .AckNodelay = o.AckNodelay, .NoDelay = o.NoDelay, .Interval = o.Interval,
          .Resend = o.Resend, .NoCongestion = o.NoCongestion, .SockBuf = o.SockBuf, .SmuxVer = o.SmuxVer,
          .SmuxBuf = o.SmuxBuf, .FrameSize = o.FrameSize, .StreamBuf = o.StreamBuf, .KeepAlive = o.KeepAlive};
}

// The multiplexer's settings of a tunnel, client and server alike.
mux::SessionConfig SmuxSettings(const Config& c);

// The dialler of a client session: a packet connection and the server's address.
struct DialResult {
  net::PacketConnPtr conn;
  net::AddrPtr addr;
};
using DialFunc = std::function<Task<Result<DialResult>>(Context::Ptr)>;

// The clock of the pool and of its scavenger, replaceable in tests.
struct PoolClock {
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::chrono::milliseconds tick = std::chrono::seconds(5);
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  // No network activity.
  static std::shared_ptr<Client> NewClient(const Config& config, PoolClock clock = {});
  ~Client();

  // A stream on the next pool slot's session, made first when the slot is
  // empty, closed or expired. A failure leaves the slot empty and the
  // round-robin counter where it was.
  Task<Result<net::ConnPtr>> OpenStream(Context::Ptr ctx, DialFunc dial);
  // Stops the scavenger. Each session, in the pool or remembered, closes
  // once its last stream has ended.
  void Close();

  const Config& config() const noexcept { return config_; }
  // The pool's sessions now, for tests: null for an empty slot.
  std::vector<mux::SessionPtr> Sessions() const;
  // The KCP session under each slot's multiplexer, in the same order.
  std::vector<net::ConnPtr> KcpSessions() const;

  struct Impl;

 private:
  Client() = default;
  Config config_;
  BlockPtr block_;
  std::shared_ptr<Impl> impl_;
};

// Run on a task of its own for every stream.
using Handler = std::function<Task<void>(net::ConnPtr)>;

class Server {
 public:
  static std::shared_ptr<Server> NewServer(const Config& config);
  // Serves sessions on pc until accepting fails; that error is returned
  // once every session and stream handler it started has ended.
  Task<Error> Serve(net::PacketConnPtr pc, Handler handler);
  const Config& config() const noexcept { return config_; }

 private:
  Config config_;
  BlockPtr block_;
};

}  // namespace drovane::transport::kcptun
