#pragma once

// What every listener is made of: the listening records of a TCP and a UDP
// socket, and the accept and receive loops that hand each connection or
// datagram to the listener's own handler.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/async/task.h"
#include "common/error/error.h"
#include "common/net/conn.h"
#include "common/net/packet/packet.h"

namespace drovane::net {
class UdpConn;
}  // namespace drovane::net

namespace drovane::listener {

// The addresses of a listen text, "," between them (an empty text is one
// empty address).
std::vector<std::string> SplitAddresses(const std::string& listen);

// A listening TCP socket and its accept loop.
class Listener {
 public:
  virtual ~Listener();
  // The listen text it was made with.
  virtual std::string RawAddress() const = 0;
  // The bound address.
  virtual std::string Address() const = 0;
  // Ends accepting; connections already accepted go on.
  virtual Status Close() = 0;
};

using ListenerPtr = std::shared_ptr<Listener>;

// A listening UDP socket and its receive loop.
class PacketListener {
 public:
  virtual ~PacketListener();
  virtual std::string RawAddress() const = 0;
  virtual std::string Address() const = 0;
  virtual Status Close() = 0;
};

using PacketListenerPtr = std::shared_ptr<PacketListener>;

// The listening record of a UDP socket with a receive loop of its own: the
// loop ends once closed() holds.
class UdpListenerBase : public PacketListener {
 public:
  UdpListenerBase(std::shared_ptr<net::UdpConn> pc, std::string addr);
  std::string RawAddress() const final;
  std::string Address() const final;
  // Closes the socket and waits for what was queued on its executor.
  Status Close() final;

 protected:
  bool closed() const { return closed_.load(std::memory_order_acquire); }

  const std::shared_ptr<net::UdpConn> pc_;

 private:
  std::string addr_;
  std::atomic<bool> closed_{false};
};

// Takes one received datagram (r.err is null) with the thread-safe writer of
// the socket for replies; runs in the receive loop.
using DatagramHandler =
    std::function<void(const net::packet::EnhancePacketConnPtr& writer, net::packet::WaitReadResult r)>;

// Receives on pc (made from the listen text addr) on ex and hands each
// datagram to serve until the listener is closed; a failing receive is
// retried after a growing pause. what names the receive loop in logs.
PacketListenerPtr ServeDatagrams(std::shared_ptr<net::UdpConn> pc, std::string addr, Executor ex, DatagramHandler serve,
                                 std::string_view what);

// Waits (up to 2 s) until what was queued on ex before has run, unless the
// caller runs on ex: a socket closes on its executor, and a listener closed
// by the configuration path must have let go of its port when Close returns,
// so that the next listener may bind it.
void WaitQueued(const Executor& ex);

// Takes one accepted connection; runs in an accept loop, on its executor,
// so whatever waits it spawns. The loops of a laned listener call it on
// their threads at once.
using AcceptHandler = std::function<void(net::ConnPtr)>;

// Accepts on l (made from the listen text addr) and hands each connection
// to serve until the listener is closed; a failing accept is retried after
// a growing pause. A laned listener (net::LanedListener) gets an accept loop
// on each lane's executor, whose connections stay there; any other one loop
// on ex. Close returns once every loop's executor has run the close of its
// socket. what names the accept loops in logs.
ListenerPtr ServeAccepts(net::ListenerPtr l, std::string addr, Executor ex, AcceptHandler serve, std::string_view what);

// What a protocol server holds open: its TCP listeners and UDP sockets.
class ServerListener {
 public:
  virtual ~ServerListener();
  // The address of every TCP listener, then of every UDP socket.
  std::vector<std::string> AddrList() const;
  // Stops accepting and receiving; every close is tried, the last error returned.
  virtual Status Close();
  // Opens every address of listen for TCP, accepted on every io thread, and
  // runs serve on a task of its own for each connection, on the
  // connection's executor (the io thread that accepted it). The first address that fails to open is the
  // error; what opened before it stays in tcp_ for the caller's Close.
  Status ServeTcp(const std::string& listen, std::function<Task<void>(net::ConnPtr)> serve, const std::string& what);
  // The settings' redacted text.
  virtual std::string Config() const = 0;

  std::vector<ListenerPtr> tcp_;
  std::vector<PacketListenerPtr> udp_;
};

// Ends a stream that failed its request without telling the client how
// much of it was read: our side is shut, and what the client still sends
// is read and dropped until it closes or its read deadline passes, so the
// kernel never answers unread bytes with a reset at that point.
Task<void> Refuse(net::ConnPtr raw);

}  // namespace drovane::listener
