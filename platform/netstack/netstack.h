#pragma once

// A user-space TCP/IP stack over lwIP, for dialing through tunnel devices and
// for the TUN's user-space stacks. It does no I/O: packets go in through
// Netif::Input and come out through the netif's output callback. lwIP keeps
// one global state, so there is one Stack at a time, and every call on it and
// on the objects it hands out is made on its executor; callbacks run there too,
// from inside those calls or the stack's timer.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>

struct pbuf;
struct tcp_pcb;

namespace kalvento::netstack {

struct JoinSegment;

// The most a connection keeps queued unsent, beyond what is in flight:
// lwIP walks its whole unsent queue on every write, so a send buffer filled
// to its 4 MiB costs thousands of steps a write. The window in flight is
// not bound by this.
inline constexpr std::size_t kMaxUnsent = 256 * 1024;
// While the peer sees more than half the receive window open, read bytes
// go back to it this many at a time (or a quarter of the window, if less).
inline constexpr std::size_t kWindowReturn = 256 * 1024;

enum class Error {
  kOk = 0,
  kRefused,    // the peer answered the SYN with a reset
  kReset,      // the connection was reset after it was set up
  kTimeout,    // no answer within the retransmissions
  kAborted,    // closed locally before it finished
  kLimit,      // the netif holds as many connections or endpoints as it may
  kNoRoute,    // the address is not one the netif can send from or to
  kInUse,      // the local address and port are taken
  kClosed,     // the object was closed
  kInternal,   // lwIP refused for another reason (memory)
};
const char* ErrorText(Error e);

struct Prefix {
  boost::asio::ip::address address;
  int bits = 0;
};

struct NetifCounters {
  std::uint64_t packets_in = 0;
  std::uint64_t packets_out = 0;
  std::uint64_t dropped_not_ours = 0;   // destination outside the netif's prefixes
  std::uint64_t dropped_oversized = 0;  // larger than the MTU
  std::uint64_t dropped_malformed = 0;  // no IP header to read
  // Packets that entered the stack joined to the one before them (see Input).
  std::uint64_t packets_joined = 0;
  // Offloaded segments (InPacket::gso_size) that are not TCP, whose
  // segments would not fit the MTU, or whose headers do not fit.
  std::uint64_t dropped_offload = 0;
};

class Stack;
class TcpConn;
class Netif;

// One packet for Netif::Input. tcp_checked: its writer found it a TCP data
// segment whose checksum holds (Netif::CheckTcpSegment, on the writer's own
// thread), so the stack does not sum it again. owner: the buffer that holds
// bytes, which Input may move out and keep instead of copying the packet
// (when the netif has a recycle callback and the packet fills at least half
// of the buffer; the callback gets the buffer back). gso_size: the packet
// is one TCP segment offloaded whole, as a TUN's segmentation offload hands
// it over (up to 64 KiB, beyond the MTU), standing for segments of that
// many data bytes; its writer answers for its TCP checksum, which is not
// read.
struct InPacket {
  std::span<const std::uint8_t> bytes;
  bool tcp_checked = false;
  std::vector<std::uint8_t>* owner = nullptr;
  std::uint16_t gso_size = 0;
};
class TcpListener;
class UdpEndpoint;

struct Limits {
  std::size_t max_tcp = 4096;
  std::size_t max_udp = 4096;
};

// One device's interface: its own addresses, MTU and output. Pcbs made on it
// are bound to it, so two netifs may share an address.
class Netif : public std::enable_shared_from_this<Netif> {
 public:
  using Output = std::function<void(std::span<const std::uint8_t> packet)>;
  ~Netif();

  // Hands one IP packet to the stack. Packets not addressed to one of the
  // netif's prefixes, or above its MTU, are dropped and counted.
  void Input(std::span<const std::uint8_t> packet);
  // The same for packets in arrival order. TCP data segments that continue
  // one another on one connection (only ACK, or PSH on the last, set; the
  // same headers otherwise) enter lwIP joined into segments of up to 64 KiB,
  // as a network card's receive offload hands them over: lwIP's work is per
  // segment. Each one's checksum is checked before it joins; one that fails
  // goes in alone, for lwIP to drop.
  void Input(std::span<const std::span<const std::uint8_t>> packets);
  void Input(std::span<const InPacket> packets);
  // Whether the packet is a TCP data segment that Input may join and its
  // checksum holds. It touches no stack state: any thread may call it.
  static bool CheckTcpSegment(std::span<const std::uint8_t> packet);
  // Where buffers Input kept (InPacket::owner) go once the stack is done
  // with their bytes, on the stack's executor; without one Input copies.
  using Recycle = std::function<void(std::vector<std::uint8_t>&&)>;
  void SetRecycle(Recycle fn);
  // For a netif whose packets come out of a tunnel that authenticates each
  // one (WireGuard's AEAD), so that nothing on the way can have changed
  // them: their IP, TCP, UDP and ICMP checksums are not checked, by Input
  // nor by lwIP, as a kernel takes what its own WireGuard decrypted.
  void SetAuthenticated(bool on) { authenticated_ = on; }

  const std::vector<Prefix>& prefixes() const { return prefixes_; }
  int mtu() const { return mtu_; }
  const NetifCounters& counters() const { return counters_; }
  std::size_t tcp_count() const { return tcp_count_; }
  std::size_t udp_count() const { return udp_count_; }
  // The netif's own address of that family, or an unspecified one.
  boost::asio::ip::address LocalAddress(bool v6) const;
  // True when `addr` lies in one of the netif's prefixes.
  bool Owns(const boost::asio::ip::address& addr) const;

  // Removes the netif: every pcb on it is aborted.
  void Close();

 private:
  friend class Stack;
  friend struct TcpGlue;
  friend struct UdpGlue;
  friend struct NetifGlue;
  friend class TcpConn;
  friend class TcpListener;
  friend class UdpEndpoint;
  struct Impl;
  Netif() = default;
  // Checks and counts one packet as Input does; false when it is dropped.
  bool Admit(std::span<const std::uint8_t> packet);
  // checked: its TCP checksum was checked already.
  void Enter(std::span<const std::uint8_t> packet, bool checked = false,
             std::vector<std::uint8_t>* owner = nullptr);
  // A pbuf over bytes of *owner, which it takes; null when it is not
  // Keepable.
  bool Keepable(const std::vector<std::uint8_t>* owner) const;
  struct pbuf* Keep(std::vector<std::uint8_t>* owner, const std::uint8_t* at, std::size_t len);
  void EnterPbuf(struct pbuf* p, bool checked);
  void EnterJoined(std::size_t from, std::size_t to);
  void EnterOffloaded(std::span<const std::uint8_t> packet, std::size_t gso, std::vector<std::uint8_t>* owner);
  struct tcp_pcb* Receiver(const JoinSegment& s) const;
  void Flush();
  Stack* stack_ = nullptr;
  std::unique_ptr<Impl> impl_;
  std::vector<Prefix> prefixes_;
  int mtu_ = 1500;
  Limits limits_;
  NetifCounters counters_;
  std::size_t tcp_count_ = 0;
  std::size_t udp_count_ = 0;
  Output output_;
  std::shared_ptr<Recycle> recycle_;
  bool authenticated_ = false;
};

// Received bytes handed over as lwIP holds them (TcpConn::Take), without a
// copy: a reader on another thread copies them out itself, so the stack's
// one thread does not. Any thread may read and drop one; lwIP's buffers go
// back on the stack's thread (the next time it takes packets, hands over
// data or runs its timers, at most a second later).
class Held {
 public:
  Held() = default;
  Held(Held&& o) noexcept;
  Held& operator=(Held&& o) noexcept;
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held();
  // Copies up to out.size() bytes from the read position on, and moves it on.
  std::size_t Read(std::span<std::uint8_t> out);
  std::size_t size() const { return left_; }
  bool empty() const { return left_ == 0; }

 private:
  friend class TcpConn;
  void Drop();
  struct pbuf* head_ = nullptr;  // the chain as lwIP gave it (at most 64 KiB)
  std::size_t off_ = 0;          // the read position within the chain
  std::size_t left_ = 0;
};

// A TCP connection. Received data is acknowledged to the peer only as Read
// (or Take) takes it, so a slow reader closes the window instead of growing
// a buffer.
class TcpConn : public std::enable_shared_from_this<TcpConn> {
 public:
  ~TcpConn();

  // Called once: connected (kOk) or failed.
  std::function<void(Error)> on_connect;
  // Data or end of stream or an error became available to Read.
  std::function<void()> on_readable;
  // Room in the send buffer opened after Write accepted less than asked.
  std::function<void()> on_writable;

  // Copies up to out.size() received bytes. 0 with eof() or error() set
  // means nothing more will come.
  std::size_t Read(std::span<std::uint8_t> out);
  // The same without a copy: what lwIP received next, one piece as it
  // arrived (up to 64 KiB, or what is left of one partly read); empty when
  // nothing waits.
  Held Take();
  std::size_t readable() const { return rx_bytes_; }
  bool eof() const { return eof_; }
  Error error() const { return error_; }

  // Queues as much of `data` as the send buffer takes, with at most
  // kMaxUnsent waiting unsent, and returns that count.
  std::size_t Write(std::span<const std::uint8_t> data);
  std::size_t writable() const;
  // Sends FIN; reading goes on.
  void ShutdownWrite();
  // Closes both ways (FIN); pending received data is dropped.
  void Close();
  // Resets the connection.
  void Abort();

  boost::asio::ip::address local_address() const { return local_addr_; }
  std::uint16_t local_port() const { return local_port_; }
  boost::asio::ip::address remote_address() const { return remote_addr_; }
  std::uint16_t remote_port() const { return remote_port_; }
  bool connected() const { return connected_; }

 private:
  friend class Stack;
  friend class Netif;
  friend struct TcpGlue;
  friend struct UdpGlue;
  friend struct NetifGlue;
  friend class TcpListener;
  TcpConn() = default;
  void Detach(Error e);
  void Notify();
  // Gives n bytes read back to the receive window.
  void Consumed(std::size_t n);
  void* pcb_ = nullptr;
  std::weak_ptr<Netif> netif_;
  bool counted_ = false;
  bool connected_ = false;
  bool eof_ = false;
  bool write_closed_ = false;
  bool want_writable_ = false;
  Error error_ = Error::kOk;
  std::deque<void*> rx_;  // pbufs in arrival order
  bool notify_pending_ = false;
  std::size_t rx_offset_ = 0;
  std::size_t rx_bytes_ = 0;
  std::size_t unreturned_ = 0;  // read, not yet given back to the window
  boost::asio::ip::address local_addr_, remote_addr_;
  std::uint16_t local_port_ = 0, remote_port_ = 0;
};

class TcpListener {
 public:
  ~TcpListener();
  // Each accepted connection; the callee keeps it alive or lets it go (reset).
  std::function<void(std::shared_ptr<TcpConn>)> on_accept;
  std::uint16_t port() const { return port_; }
  void Close();

 private:
  friend class Stack;
  friend class Netif;
  friend struct TcpGlue;
  friend struct UdpGlue;
  friend struct NetifGlue;
  TcpListener() = default;
  void* pcb_ = nullptr;
  std::weak_ptr<Netif> netif_;
  std::uint16_t port_ = 0;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

class UdpEndpoint {
 public:
  ~UdpEndpoint();
  std::function<void(const boost::asio::ip::address& from, std::uint16_t port, std::span<const std::uint8_t> data)>
      on_datagram;
  Error SendTo(const boost::asio::ip::address& to, std::uint16_t port, std::span<const std::uint8_t> data);
  std::uint16_t local_port() const { return port_; }
  boost::asio::ip::address local_address() const { return local_addr_; }
  void Close();

 private:
  friend class Stack;
  friend class Netif;
  friend struct TcpGlue;
  friend struct UdpGlue;
  friend struct NetifGlue;
  UdpEndpoint() = default;
  void* pcb_ = nullptr;
  std::weak_ptr<Netif> netif_;
  std::uint16_t port_ = 0;
  boost::asio::ip::address local_addr_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

class Stack {
 public:
  // Throws std::logic_error when another Stack exists.
  explicit Stack(boost::asio::any_io_executor executor);
  ~Stack();
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  const boost::asio::any_io_executor& executor() const { return executor_; }

  // A netif with these prefixes (the first of each family is its own
  // address) and MTU; null with *error set when they do not fit.
  std::shared_ptr<Netif> AddNetif(const std::vector<Prefix>& prefixes, int mtu, Netif::Output output,
                                  std::string* error, Limits limits = {});

  // Starts a connection from the netif to `to`:`port`; the result comes
  // through on_connect, which the caller sets before the first callback can
  // run (callbacks never run inside this call).
  std::shared_ptr<TcpConn> Connect(const std::shared_ptr<Netif>& netif, const boost::asio::ip::address& to,
                                   std::uint16_t port, Error* error);
  // Listens on the netif's address of `local`'s family (or `local` itself)
  // at `port` (0: any free one).
  std::unique_ptr<TcpListener> Listen(const std::shared_ptr<Netif>& netif, const boost::asio::ip::address& local,
                                      std::uint16_t port, Error* error);
  // A UDP endpoint on the netif, `port` 0 picking a free one. `v6` picks the
  // family of its local address.
  std::unique_ptr<UdpEndpoint> OpenUdp(const std::shared_ptr<Netif>& netif, bool v6, std::uint16_t port,
                                       Error* error);

  // Runs lwIP's timers that are due and arms the next wake-up.
  void RunTimers();

 private:
  friend class Netif;
  friend class TcpConn;
  void Kick();
  struct Timer;
  boost::asio::any_io_executor executor_;
  std::unique_ptr<Timer> timer_;
  std::vector<std::weak_ptr<Netif>> netifs_;
};

}  // namespace kalvento::netstack
