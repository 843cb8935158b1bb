#pragma once

// QUIC over Asio: connections, streams, a dialling client and a listening
// server, each driving the I/O-free Connection on one executor. Datagrams
// go through a DatagramPath: our UDP socket here, or whatever the caller
// adapts (the kernel adapts its packet connections).

#include <sys/socket.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "platform/quic/connection.h"

namespace platform::quic {

using Executor = boost::asio::any_io_executor;
template <class T = void>
using Task = boost::asio::awaitable<T, Executor>;

struct PeerAddress {
  sockaddr_storage ss{};
  socklen_t len = 0;
  bool operator==(const PeerAddress& o) const;
  std::string ToString() const;
  static std::optional<PeerAddress> Parse(const std::string& ip, std::uint16_t port);
  std::uint16_t port() const;
};

struct InDatagram {
  std::uint8_t* data = nullptr;
  std::size_t cap = 0;
  std::size_t len = 0;
  PeerAddress from;
  // When the kernel took it in (monotonic ns, see Now()); 0: not known,
  // the time it is handled counts instead.
  MonoTime received = 0;
};
struct OutDatagram {
  const std::uint8_t* data = nullptr;
  std::size_t len = 0;
  PeerAddress to;
};

// The segmentation offload of a UDP path of ours: sends segmented (GSO, off
// with DROVANE_QUIC_DISABLE_GSO or where the route refuses it), receives
// coalesced (GRO, off with DROVANE_QUIC_DISABLE_GRO or where the kernel
// refuses it), and how many reads brought several datagrams in one, and
// how many datagrams all reads brought; sends handed to the kernel (a
// segmented run is one) and the datagrams they carried, and the times the
// socket's send buffer was full.
struct UdpOffload {
  bool gso = false, gro = false;
  std::uint64_t coalesced_reads = 0, datagrams = 0;
  std::uint64_t sends = 0, datagrams_sent = 0, send_waits = 0;
};

// Where a QUIC endpoint's datagrams come from and go to.
class DatagramPath {
 public:
  virtual ~DatagramPath() = default;
  virtual Executor executor() const = 0;
  // Waits for datagrams and fills as many entries as are ready (at least
  // one); 0 once the path is closed. A path may point an entry's data at
  // memory of its own instead, good until its next Receive.
  virtual Task<std::size_t> Receive(std::span<InDatagram> batch) = 0;
  // True when Receive always does: its callers need lend it no buffers.
  virtual bool ProvidesBuffers() const { return false; }
  // Sends them; what the network refuses is dropped, as UDP does.
  virtual Task<void> Send(std::span<const OutDatagram> batch) = 0;
  virtual void Close() = 0;
  virtual bool IsClosed() const = 0;
  virtual PeerAddress LocalAddress() const = 0;
  // The offload of the UDP socket of ours beneath; nullopt: none.
  virtual std::optional<UdpOffload> Offload() const { return std::nullopt; }
};
using DatagramPathPtr = std::shared_ptr<DatagramPath>;

// A UDP socket of ours (recvmmsg and sendmmsg), taking over fd. ECN is not
// used (DROVANE_QUIC_DISABLE_ECN changes nothing then). Its receive and send
// buffers are raised to 4 MiB as far as the kernel allows, never lowered.
// Datagrams carry the kernel's receive time where it gives one.
DatagramPathPtr UdpPath(Executor ex, int fd);
// A new UDP socket bound to local (port 0: any).
Result<DatagramPathPtr> BindUdp(Executor ex, const PeerAddress& local);

// What stream and connection operations fail with.
inline constexpr std::uint64_t kErrDeadline = 0x1'0000'0010;
inline constexpr std::uint64_t kErrCanceled = 0x1'0000'0011;

class Stream {
 public:
  struct Impl;
  explicit Stream(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::uint64_t id() const;
  // Some bytes, or 0 at the end of the stream.
  Task<Result<std::size_t>> Read(std::span<std::uint8_t> buf);
  // The bytes already there, without waiting: 0 when none are yet or at the
  // end of the stream (which Read then reports at once).
  Result<std::size_t> ReadReady(std::span<std::uint8_t> buf);
  // The stream's end has been read: nothing more will come.
  bool ReadFinished() const;
  // Bytes that are there, without taking them (0: none yet or the end).
  Task<Result<std::size_t>> Peek(std::span<std::uint8_t> buf);
  // All of data, waiting for credit and buffer room.
  Task<Result<std::size_t>> Write(std::span<const std::uint8_t> data);
  // What of data the stream takes now, without waiting (0 when it has no
  // credit or room).
  Result<std::size_t> WriteReady(std::span<const std::uint8_t> data);
  // All of chunk, taken whole into the send buffer instead of copied,
  // waiting for room as Write does (Connection::WriteChunk).
  Task<Result<std::size_t>> WriteChunk(HeldChunk chunk);
  // Room in the send buffer to fill in place, at most max bytes, waiting
  // for some as Write does; CommitWrite then sends the first n bytes
  // filled. Nothing else may use the stream in between.
  Task<Result<Connection::SendRoom>> ReserveWrite(std::size_t max);
  void CommitWrite(std::size_t n);
  // Ends the sending side (FIN).
  Status CloseWrite();
  void CancelRead(std::uint64_t code);   // STOP_SENDING
  void CancelWrite(std::uint64_t code);  // RESET_STREAM
  // Absolute monotonic times (ns, see Now()); 0: none.
  void SetReadDeadline(MonoTime t);
  void SetWriteDeadline(MonoTime t);

 private:
  std::shared_ptr<Impl> impl_;
};
using StreamPtr = std::shared_ptr<Stream>;

// What a connection has seen, in one reading: its counters, its
// controller, its round-trip times and its path's offload (a server's
// path is shared by all its connections).
struct ConnectionReport {
  ConnectionStats stats;
  CongestionInfo congestion;
  Duration smoothed_rtt = 0, min_rtt = 0;
  std::optional<UdpOffload> path;
};

class Conn {
 public:
  struct Impl;
  explicit Conn(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  ~Conn();

  // A new stream, failing at once with a temporary error (code
  // kErrStreamLimit) while the peer's limit is reached.
  Result<StreamPtr> OpenStream(bool bidi = true);
  // A new stream, waiting for the peer to allow one.
  Task<Result<StreamPtr>> OpenStreamSync(bool bidi = true);
  // A unidirectional stream of its own for all of data, ended after it,
  // with no handle to it (the connection forgets it once acknowledged).
  // Nothing is opened when it cannot go whole now: kErrStreamLimit, as
  // OpenStream, while the peer's limit is reached; kErrStreamState when
  // data is more than a stream's send buffer holds.
  Result<std::uint64_t> SendUniStream(ByteView data);
  Task<Result<StreamPtr>> AcceptStream(bool bidi = true);
  // A stream the peer opened and AcceptStream would give at once; null when
  // none is waiting.
  StreamPtr AcceptStreamReady(bool bidi = true);
  // RFC 9221 datagrams (ConnectionConfig::enable_datagrams at both ends).
  // Queues one; its id names it in the outcome handler's reports. Fails
  // with kErrNoDatagrams, or kErrDatagramTooLarge whose max_datagram is the
  // largest payload that fits now.
  Result<std::uint64_t> SendDatagram(ByteView data);
  // The next datagram received; fails once the connection has ended.
  Task<Result<Bytes>> ReceiveDatagram();
  std::size_t MaxDatagramSize() const;
  // Told, on the connection's executor, whether each datagram sent was
  // acknowledged or lost (a datagram is never sent again).
  void SetDatagramOutcomeHandler(std::function<void(std::uint64_t id, bool acked)> handler);
  // Closes with an application code and reason.
  void CloseWithError(std::uint64_t code, std::string_view reason);
  // Early connections (DialEarly, Server::ListenEarly): waits until the
  // handshake has completed; the connection's error when it failed (a
  // refused 0-RTT: kErr0RttRejected, "0-RTT rejected"). Done: it has
  // completed (the connection may have ended since).
  Task<Status> HandshakeComplete();
  bool HandshakeDone() const;
  // After the handshake: a resumed session; early data the server took.
  bool Resumed() const;
  bool EarlyDataAccepted() const;
  // Waits until the connection has ended; why.
  Task<QuicError> Done();
  bool IsClosed() const;
  std::optional<QuicError> Error() const;
  Result<Bytes> ExportKeyingMaterial(std::string_view label, ByteView context, std::size_t len) const;
  std::string Alpn() const;
  PeerAddress RemoteAddress() const;
  PeerAddress LocalAddress() const;
  ConnectionStats Stats() const;
  // On the connection's executor.
  ConnectionReport Report() const;
  // Moves to another of the peer's connection IDs (retiring the one in
  // use); false when it gave no spare.
  bool RotateConnectionId();
  // The controller slot: replaced on the connection's executor.
  void SetCongestionController(std::unique_ptr<CongestionControl> cc);
  RTTStatsProvider& RTTStats();
  // The controller's name, mode, window and pacing rate (read on the connection's executor).
  CongestionInfo Congestion() const;
  Executor executor() const;

 private:
  std::shared_ptr<Impl> impl_;
};
using ConnPtr = std::shared_ptr<Conn>;

MonoTime Now();

// Dials server over path, which the connection owns from now on (a
// single-use transport): it is closed when the connection ends, or at once
// when the dial fails. Returns once the handshake has completed.
Task<Result<ConnPtr>> Dial(DatagramPathPtr path, PeerAddress server, ConnectionConfig cfg);
// The early dial: with a ticket for the server at hand (cfg.ticket_cache)
// that allows 0-RTT, returns at once and streams and datagrams go as 0-RTT
// until the handshake ends; otherwise as Dial. When the server refuses the
// early data the connection ends with kErr0RttRejected.
Task<Result<ConnPtr>> DialEarly(DatagramPathPtr path, PeerAddress server, ConnectionConfig cfg);

// One path for all of a server's connections, told apart by connection ID.
class Server {
 public:
  struct Impl;
  // Past this many handshakes at once a new client gets a Retry first;
  // those that prove their address come in up to twice as many.
  static constexpr std::size_t kMaxHandshakes = 1024;
  static std::shared_ptr<Server> Listen(DatagramPathPtr path, ConnectionConfig cfg,
                                        std::size_t max_handshakes = kMaxHandshakes);
  // Issues tickets allowing 0-RTT (cfg.tls.tickets, made when absent) and
  // hands a connection out as soon as its early data is accepted, before
  // the handshake ends; others once their handshake has completed.
  static std::shared_ptr<Server> ListenEarly(DatagramPathPtr path, ConnectionConfig cfg,
                                             std::size_t max_handshakes = kMaxHandshakes);
  explicit Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  ~Server();
  Task<Result<ConnPtr>> Accept();
  void Close();
  PeerAddress LocalAddress() const;
  std::size_t ConnectionCount() const;
  std::uint64_t RetriesSent() const;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace platform::quic
