#pragma once

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/net/conn.h"

namespace drovane::net {

namespace detail {

// The deadline of one direction of a socket. The time is an atomic so that
// any thread may set it; the timer and the signal are touched only on the
// socket's executor. When the deadline passes while an operation is pending,
// that operation alone is cancelled (per-operation cancellation), which the
// kernel does without losing data. The timer is made when a deadline is
// first set: most connections never set one, and a timer is a few hundred
// bytes per direction.
class DirectionDeadline {
 public:
  // ex must outlive this (it is the owning connection's).
  explicit DirectionDeadline(const Executor& ex) : ex_(ex) {}

  void store(Deadline t) noexcept { at_.store(t.time_since_epoch().count(), std::memory_order_release); }
  Deadline load() const noexcept { return Deadline(Clock::duration(at_.load(std::memory_order_acquire))); }
  bool expired() const noexcept {
    auto t = load();
    return t != kNoDeadline && t <= Clock::now();
  }

  // On the executor: follow the stored time; fire at once when it has passed.
  // The owner guard keeps a late timer completion from touching a dead owner.
  void rearm(std::weak_ptr<void> owner);
  // On the executor, around one pending operation.
  void begin() noexcept {
    pending_ = true;
    fired_ = false;
  }
  void end() noexcept { pending_ = false; }
  bool fired() const noexcept { return fired_; }
  // Ends the pending operation early, as its caller's cancellation would,
  // without counting as the deadline's.
  void interrupt() {
    if (pending_) signal_.emit(boost::asio::cancellation_type::terminal);
  }

  boost::asio::cancellation_signal& signal() noexcept { return signal_; }

 private:
  void fire();

  std::atomic<Clock::rep> at_{0};
  const Executor& ex_;
  std::unique_ptr<boost::asio::steady_timer> timer_;
  boost::asio::cancellation_signal signal_;
  bool pending_ = false;
  bool fired_ = false;
};

}  // namespace detail

// A TCP connection over an Asio socket, with per-direction deadlines. Its
// addresses are asked of the kernel when first wanted (the peer's is known
// from the start when the maker passes it: accept and connect have it);
// one never asked for before Close is null afterwards.
// It runs its own hooks: counts every read and write, reports the first
// write, runs the close callbacks on Close (or when dropped unclosed).
class TcpConn final : public Conn, public std::enable_shared_from_this<TcpConn> {
 public:
  explicit TcpConn(boost::asio::ip::tcp::socket socket);
  TcpConn(boost::asio::ip::tcp::socket socket, const boost::asio::ip::tcp::endpoint& remote);
  // With the local address known as well (a listener bound to one address
  // accepts every connection at that address).
  TcpConn(boost::asio::ip::tcp::socket socket, const boost::asio::ip::tcp::endpoint& remote, AddrPtr local);
  ~TcpConn() override;

  Executor executor() const override { return ex_; }
  Task<IoResult> Read(std::span<std::uint8_t> p) override;
  Task<IoResult> Write(std::span<const std::uint8_t> p) override;
  // On the connection's own thread, through the receive low-water mark:
  // the kernel wakes nobody until least bytes are queued (or the window is
  // nearly closed), so the packets in between cost the sender no wake-up.
  Task<bool> AwaitQueued(std::size_t least, Clock::duration within) override;
  Status Close() override;
  Status CloseWrite() override;
  AddrPtr LocalAddr() const override;
  AddrPtr RemoteAddr() const override;
  Status SetReadDeadline(Deadline t) override;
  Status SetWriteDeadline(Deadline t) override;
  int NativeHandle() const override;

  boost::asio::ip::tcp::socket& socket() noexcept { return socket_; }

  // How many reads (or writes) in a row may complete at once, without the
  // io thread's scheduler, and how many bytes they may move, before the next
  // one lets the thread's other work run first.
  static const int kImmediateOps;
  static const std::size_t kImmediateBytes;

 private:
  // Operations that completed at once since the direction last went through
  // the scheduler; touched on the executor only.
  struct ImmediateRun {
    int ops = 0;
    std::size_t bytes = 0;
    bool due() const noexcept;
    void add(std::size_t n) noexcept {
      ++ops;
      bytes += n;
    }
  };

  Task<IoResult> write_all(std::span<const std::uint8_t> p);
  Task<IoResult> read_waiting(std::span<std::uint8_t> p);
  Task<IoResult> write_waiting(std::span<const std::uint8_t> p);
  // A write from another thread than the connection's.
  Task<IoResult> write_foreign(std::span<const std::uint8_t> p);
  // True when the caller runs on the connection's io thread and the socket
  // is open: its system calls may then be made at once.
  bool direct() const noexcept;
  // Lets the thread's other work run once; then the error that ends the
  // operation, if the connection was closed, its deadline passed or the
  // caller was cancelled meanwhile.
  Task<Error> yield_turn(detail::DirectionDeadline& d);

  Executor ex_;
  // ex_ as the io_context executor it nearly always is (null otherwise).
  const boost::asio::io_context::executor_type* io_ex_ = nullptr;
  boost::asio::ip::tcp::socket socket_;
  ImmediateRun read_run_, write_run_;
  // AwaitQueued's limit, made at its first use; the count tells a timer's
  // completion for an earlier wait from one for the current.
  std::unique_ptr<boost::asio::steady_timer> queued_timer_;
  std::uint64_t queued_waits_ = 0;
  // Guards the lazy address reads and the sends of other threads against
  // the close of the descriptor.
  mutable std::mutex addr_mu_;
  mutable AddrPtr local_, remote_;
  mutable bool local_read_ = false, remote_read_ = false;
  std::atomic<bool> closed_{false};
  detail::DirectionDeadline read_dl_, write_dl_;
};

// A UDP socket as a packet connection, with per-direction deadlines. It
// runs its own hooks as TcpConn does, per datagram; a reader that receives
// on the descriptor itself counts into them too.
class UdpConn final : public PacketConn, public std::enable_shared_from_this<UdpConn> {
 public:
  explicit UdpConn(boost::asio::ip::udp::socket socket);
  ~UdpConn() override;

  Executor executor() const override { return ex_; }
  Task<PacketResult> ReadFrom(std::span<std::uint8_t> p) override;
  Task<IoResult> WriteTo(std::span<const std::uint8_t> p, AddrPtr addr) override;
  // One non-blocking send; none when the socket has no room or an
  // asynchronous send still waits.
  std::optional<IoResult> TryWriteTo(std::span<const std::uint8_t> p, const AddrPtr& addr) override;
  Status Close() override;
  AddrPtr LocalAddr() const override { return local_; }
  Status SetReadDeadline(Deadline t) override;
  Status SetWriteDeadline(Deadline t) override;
  int NativeHandle() const override;

  // Sends datagrams to one destination in order, as many per system call as
  // the socket takes (sendmmsg); from the first one it refuses, and for all
  // of them while an asynchronous send waits, they go the way of WriteTo.
  // Every datagram reaches the hooks as WriteTo's would. n is the number of
  // datagrams sent, err the last error.
  Task<IoResult> WriteBatchTo(std::span<const std::span<const std::uint8_t>> payloads, AddrPtr addr);
  // The same without a wait: the datagrams the socket takes now, from the
  // first, as many per system call as it takes; the rest are the caller's.
  // Runs of one size go as segmented sends where the route takes them.
  std::size_t TryWriteBatchTo(std::span<const std::span<const std::uint8_t>> payloads, const AddrPtr& addr);

  // Waits until a datagram can be received, under the read deadline and with
  // the errors of ReadFrom ("invalid argument" for a socket that was never
  // opened); for readers that receive on the descriptor themselves (straight
  // into pooled buffers).
  Task<Status> WaitReadable();

  boost::asio::ip::udp::socket& socket() noexcept { return socket_; }
  bool ReadDeadlineExpired() const noexcept { return closed_.load() || read_dl_.expired(); }

  // Calls f(descriptor) while the socket is open, under the lock its close
  // takes, so that the descriptor cannot close (and its number go to another
  // socket) meanwhile; for readers that receive on it themselves. -1 with
  // errno EBADF once closed.
  template <typename F>
  int WithDescriptor(F&& f) {
    std::lock_guard lock(fd_mu_);
    if (!socket_.is_open()) {
      errno = EBADF;
      return -1;
    }
    return f(socket_.native_handle());
  }

  // An IPv6 socket sends to an IPv4 destination by its mapped form (which
  // reaches it when the socket is dual-stack); others pass unchanged.
  boost::asio::ip::udp::endpoint MapEndpoint(const boost::asio::ip::udp::endpoint& to) const noexcept;

 private:
  // One non-blocking send on the descriptor: the bytes sent, -EAGAIN when
  // the datagram must go the asynchronous way (no room, or an asynchronous
  // send still waiting), else minus the error number.
  std::ptrdiff_t trySendTo(std::span<const std::uint8_t> p, const boost::asio::ip::udp::endpoint& to);

  Executor ex_;
  boost::asio::ip::udp::socket socket_;
  AddrPtr local_;
  bool v6_ = false;
  std::atomic<bool> closed_{false};
  // Asynchronous sends under way: while there are any, later datagrams queue
  // behind them rather than overtake them.
  std::atomic<int> async_writes_{0};
  // Segmented sends: at most this many datagrams a run, their bytes within
  // what one UDP datagram may carry; runs of a size the route refused to
  // cut (segment_limit_ and above; all once it refused any) go a datagram
  // each.
  static constexpr std::size_t kMaxSegments = 64;
  static constexpr std::size_t kMaxSegmentedBytes = 65000;
  static constexpr std::size_t kMaxSegmentedCall = 256;
  std::atomic<std::size_t> segment_limit_{65536};
  // Writers (and readers receiving on the descriptor) use it from their own
  // threads, a NAT writing back from the remote side's: the close takes this
  // too, so that no call can reach a descriptor number that was closed and
  // perhaps given to another socket.
  std::mutex fd_mu_;
  detail::DirectionDeadline read_dl_, write_dl_;
};

// A source in its plain form: a mapped IPv4 address (what a dual-stack
// socket reports for IPv4 peers) becomes the IPv4 address.
boost::asio::ip::udp::endpoint UnmapEndpoint(const boost::asio::ip::udp::endpoint& from) noexcept;

// A TCP listener. Made from one acceptor, it accepts on that acceptor's
// executor (AcceptOn puts the connection on another's poller); made by
// ListenTcpOn, every io thread of a set accepts on the one listening socket,
// each through a descriptor of its own (its lane); with more than one lane,
// each accepts on its own thread only.
class TcpListener final : public LanedListener, public std::enable_shared_from_this<TcpListener> {
  struct Lane;

 public:
  explicit TcpListener(boost::asio::ip::tcp::acceptor acceptor);
  ~TcpListener() override;

  Task<Result<ConnPtr>> Accept() override;
  // As Accept, with the accepted socket registered on `target`'s poller
  // from the start: a connection served on another io thread is not first
  // added to this one's poller and then moved.
  Task<Result<ConnPtr>> AcceptOn(Executor target);
  std::size_t Lanes() const override { return lanes_.size(); }
  Executor LaneExecutor(std::size_t i) const override;
  Task<Result<ConnPtr>> AcceptLane(std::size_t i) override;
  // Closes every lane's descriptor on its executor; the port is free once
  // each has run that.
  Status Close() override;
  AddrPtr Addr() const override { return local_; }
  Executor executor() const { return lanes_.front()->ex; }

  // Lane i's descriptor of the listening socket, for setting options on it;
  // on lane i's executor only (where it closes).
  int NativeHandle(std::size_t lane) const { return lanes_.at(lane)->acceptor.native_handle(); }

 private:
  // One io thread's hold on the listening socket.
  struct Lane {
    explicit Lane(boost::asio::ip::tcp::acceptor a) : ex(a.get_executor()), acceptor(std::move(a)) {}
    Executor ex;
    boost::asio::ip::tcp::acceptor acceptor;
    // Made non-blocking on the first accept (those of ListenTcpOn are).
    bool prepared = false;
    // Once an accept found the backlog empty: connections queued before the
    // listening socket took TCP_NODELAY are all accepted by then (they get it
    // themselves).
    bool backlog_drained = false;
    // Registered for exclusive wake-ups: accepted on from its own thread only.
    bool exclusive = false;
  };

  friend Result<std::shared_ptr<TcpListener>> ListenTcpOn(int fd, const boost::asio::ip::tcp& protocol,
                                                          std::span<const Executor> lanes);
  struct Shared {};
  TcpListener(Shared, std::vector<std::unique_ptr<Lane>> lanes, bool nodelay_inherited);
  void findLocal();
  Task<Result<ConnPtr>> acceptAt(Lane& lane, Executor target);

  std::vector<std::unique_ptr<Lane>> lanes_;
  AddrPtr local_;
  // Bound to one address (not the any-address): every accepted connection's
  // local address is local_, and nobody need ask the kernel for it.
  bool bound_one_ = false;
  std::atomic<bool> closed_{false};
  // TCP_NODELAY set on the listening socket, which accepted sockets inherit
  // (each accepted one gets it when the listening socket refused it).
  bool nodelay_inherited_ = false;
};

// A listener on fd (a bound TCP socket of `protocol`, not yet listening,
// non-blocking and close-on-exec; taken over, closed on failure) that every
// executor of `lanes` accepts on, each an io thread's io_context run by that
// thread alone. The socket takes TCP_NODELAY before it listens, so every
// connection inherits it. Each lane's descriptor is registered with its
// poller for exclusive wake-ups: a new connection wakes one thread waiting
// in its poller, not all, and a thread busy elsewhere finds it taken.
Result<std::shared_ptr<TcpListener>> ListenTcpOn(int fd, const boost::asio::ip::tcp& protocol,
                                                 std::span<const Executor> lanes);

// Tells Asio that the socket's descriptor is this process's alone (made by
// socket() or accept4() here and never duplicated) and, with nonblocking,
// already in non-blocking mode. Asio then neither sets that mode again (one
// ioctl) nor takes the descriptor out of its poller before closing it (one
// epoll_ctl): the close alone does that for a descriptor nobody else holds.
void AdoptOwnSocket(boost::asio::ip::tcp::socket& s, bool nonblocking);
// Opens s on fd, a stream socket made here and not yet connected, as
// Asio's assign does, but registered with the poller for reading (the
// peer's end of stream named apart) and writing at once (Asio adds writing
// with a second call when the connect first waits), and marked as having
// reported nothing readable, which a socket that has not connected cannot
// have. The descriptor is ours alone (AdoptOwnSocket's first half is done).
boost::system::error_code AssignFresh(boost::asio::ip::tcp::socket& s, const boost::asio::ip::tcp& protocol, int fd);

// As AssignFresh for a socket just accepted (it may hold bytes already),
// registered for reading only.
boost::system::error_code AssignAccepted(boost::asio::ip::tcp::socket& s, const boost::asio::ip::tcp& protocol,
                                         int fd);

// Opens a on fd, a listening socket whose other descriptors (dup) other io
// threads' acceptors hold: registered for reading with exclusive wake-ups
// (EPOLLEXCLUSIVE). Its close takes it out of the poller first, as Asio
// does for a descriptor that may be duplicated: the registration belongs to
// the socket, which outlives this descriptor while the others hold it.
boost::system::error_code AssignSharedListening(boost::asio::ip::tcp::acceptor& a, const boost::asio::ip::tcp& protocol,
                                                int fd);

// True when a read on s that returned less than it asked for has left
// nothing unread that the poller will not report: s was opened by
// AssignFresh or AssignAccepted, so the poller names a peer's end of stream,
// and its last report for s named neither that end, urgent data nor an
// error. Whatever arrived after that report raises an edge still to come,
// what came before it the short read took whole. Right after the read, on
// the thread that runs s's io_context, with no reactor run in between; the
// wait that follows needs no re-arming then either.
bool ShortReadEmptied(boost::asio::ip::tcp::socket& s);

// True when a read on s that returned less than it asked for (and more
// than nothing) has left only the end of the stream: s was opened by
// AssignFresh or AssignAccepted, and the poller's last report for s named
// the peer's end (EPOLLRDHUP) and neither urgent data, a hang-up nor an
// error. The end is queued behind every byte before it, so all of those
// were there when it was reported, and a read short of its buffer took
// what was left of them: the next read would return 0. Right after the
// read, on the thread that runs s's io_context.
bool ShortReadReachedEnd(boost::asio::ip::tcp::socket& s);

// True when the poller has reported nothing readable on s since AssignFresh
// (or since a read through Asio found the end of the stream): whatever
// arrives raises an edge still to come, so a wait for reading needs no
// re-arming. On the thread that runs s's io_context only, with no reactor
// run between this and the wait.
bool NoReadReported(boost::asio::ip::tcp::socket& s);

// Puts the socket in non-blocking mode unless Asio knows it is already.
boost::system::error_code EnsureNonBlocking(boost::asio::ip::tcp::socket& s);

// Connects s to `to`: opens it first (non-blocking, close-on-exec) when it
// is not open. As Asio's async_connect, but without its extra poll() and
// mode setting per connection. The error is the connect's own, as the socket
// reports it; operation_aborted when the wait was cancelled.
Task<boost::system::error_code> Connect(boost::asio::ip::tcp::socket& s, const boost::asio::ip::tcp::endpoint& to);

// Plain socket helpers (the full dialer with its options lives elsewhere).
Task<Result<std::shared_ptr<TcpConn>>> DialTcp(const Executor& ex, const boost::asio::ip::tcp::endpoint& to);
Result<std::shared_ptr<TcpListener>> ListenTcp(const Executor& ex, const boost::asio::ip::tcp::endpoint& at);
Result<std::shared_ptr<UdpConn>> ListenUdp(const Executor& ex, const boost::asio::ip::udp::endpoint& at);

}  // namespace drovane::net
