/*
 * Puts descriptors into Asio's epoll reactor with chosen events and reads back what the reactor
 * noted about them. The Assign functions lead to register_own, which fills a reactor record, adds
 * the descriptor to epoll and only then ties both to the Asio object. The read queries later
 * consult that same record, so their answers depend on the events chosen at registration. Private
 * members are reached through pointers handed out by the tag templates.
 */
#include "common/net/drained_wait.h"

#include <sys/epoll.h>

#include <cerrno>
#include <cstdint>
#include <type_traits>

namespace drovane::net::drained_detail {

namespace {

// Names private members through explicit instantiations, which may: once
// in the program, here.
template <typename Tag, auto Member>
struct Rob {
  // Found by argument-dependent lookup on Tag, so callers need not name Rob. The return type is
  // deduced, so each instantiation must come before the first use of its tag.
  friend auto member(Tag) { return Member; }
};
// A tag naming one member, and the instantiation that names it.
#define ROB(Tag, ...)        \
  struct Tag {               \
    friend auto member(Tag); \
  };                         \
  template struct Rob<Tag, __VA_ARGS__>

ROB(AcceptorTag, &boost::asio::ip::tcp::acceptor::impl_);
ROB(TaskResultTag, &ad::scheduler_operation::task_result_);

static_assert(std::is_same_v<ad::reactor, ad::epoll_reactor>, "the fresh registration is written for epoll");
using State = ad::epoll_reactor::descriptor_state;

ROB(AllocTag, &ad::epoll_reactor::allocate_descriptor_state);
ROB(FreeTag, &ad::epoll_reactor::free_descriptor_state);
ROB(EpollFdTag, &ad::epoll_reactor::epoll_fd_);
ROB(MutexTag, &State::mutex_);
ROB(ReactorTag, &State::reactor_);
ROB(DescriptorTag, &State::descriptor_);
ROB(ShutdownTag, &State::shutdown_);
ROB(RegisteredTag, &State::registered_events_);
ROB(SpeculativeTag, &State::try_speculative_);

#undef ROB

}  // namespace

AcceptorImpl& acceptor_impl(boost::asio::ip::tcp::acceptor& a) { return (a.*member(AcceptorTag{})).get_implementation(); }

unsigned int reported_events(ad::reactor::per_descriptor_data d) {
  // The record is privately an operation; a C-style cast reaches the base.
  return ((ad::scheduler_operation*)d)->*member(TaskResultTag{});
}

// Null for a socket without a record, which tells the caller to look the reactor up itself.
ad::reactor* reactor_of(ad::reactor::per_descriptor_data d) { return d ? d->*member(ReactorTag{}) : nullptr; }

// As epoll_reactor::register_descriptor and reactive_socket_service_base::
// do_assign, with the events, the first speculative states and the state
// bits of our own.
template <typename Object>
boost::system::error_code register_own(Object& o, const boost::asio::ip::tcp& protocol, int fd, std::uint32_t events,
                                       bool read_ready, ad::socket_ops::state_type state) {
  // On this and the other error return the object stays unopened and fd still belongs to the
  // caller.
  if (o.is_open()) return boost::asio::error::already_open;
  auto& impl = Access<Object>::impl(o);
  auto& ctx = boost::asio::query(o.get_executor(), boost::asio::execution::context);
  auto& reactor = boost::asio::use_service<ad::epoll_reactor>(ctx);
  State* d = (reactor.*member(AllocTag{}))();
  {
    // Records are pooled, so each field set here may still hold a former descriptor's value.
    ad::conditionally_enabled_mutex::scoped_lock lock(d->*member(MutexTag{}));
    d->*member(ReactorTag{}) = &reactor;
    d->*member(DescriptorTag{}) = fd;
    d->*member(ShutdownTag{}) = false;
    auto& speculative = d->*member(SpeculativeTag{});
    // When false, the first read operation is queued without trying the socket; an edge must then
    // announce the data.
    speculative[ad::epoll_reactor::read_op] = read_ready;
    speculative[ad::epoll_reactor::write_op] = true;
    speculative[ad::epoll_reactor::except_op] = true;
  }
  // Nothing reported yet: a pooled record keeps its last descriptor's.
  ((ad::scheduler_operation*)d)->*member(TaskResultTag{}) = 0;
  epoll_event ev{};
  ev.events = events;
  // Asio consults this copy to decide whether a wait needs the poller changed, so it must match
  // what epoll is given.
  d->*member(RegisteredTag{}) = ev.events;
  // The poller hands this pointer back with each event, so the record is filled in before the add.
  ev.data.ptr = d;
  if (::epoll_ctl(reactor.*member(EpollFdTag{}), EPOLL_CTL_ADD, fd, &ev) != 0) {
    // Saved first, since freeing the record may change errno.
    const int e = errno;
    (reactor.*member(FreeTag{}))(d);
    return boost::system::error_code(e, boost::asio::error::get_system_category());
  }
  // From here the object owns fd and closes it.
  impl.reactor_data_ = d;
  impl.socket_ = fd;
  impl.state_ = state;
  impl.protocol_ = protocol;
  return {};
}

boost::system::error_code assign_own(boost::asio::ip::tcp::socket& s, const boost::asio::ip::tcp& protocol, int fd,
                                     bool connected) {
  // An unconnected socket asks for EPOLLOUT at once, as the end of its connect is reported that
  // way. A connected one leaves it out; Asio adds it when a write first has to wait.
  const std::uint32_t events =
      EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLPRI | EPOLLRDHUP | EPOLLET | (connected ? 0u : EPOLLOUT);
  // Without possible_dup Asio relies on close to take fd out of the poller, so fd must be the
  // socket's only descriptor.
  return register_own(s, protocol, fd, events, connected, ad::socket_ops::stream_oriented);
}

bool short_read_emptied(boost::asio::ip::tcp::socket& s) {
  State* d = Access<boost::asio::ip::tcp::socket>::impl(s).reactor_data_;
  // Without EPOLLRDHUP registered, as in Asio's own registration, its absence from the reported
  // events proves nothing, so the answer is no.
  if (!d || !(d->*member(RegisteredTag{}) & EPOLLRDHUP)) return false;
  // Plain EPOLLIN masks to 0 and gives true; EPOLLIN with EPOLLRDHUP leaves a bit and gives false.
  return (reported_events(d) & (EPOLLRDHUP | EPOLLPRI | EPOLLHUP | EPOLLERR)) == 0;
}

bool short_read_reached_end(boost::asio::ip::tcp::socket& s) {
  State* d = Access<boost::asio::ip::tcp::socket>::impl(s).reactor_data_;
  if (!d || !(d->*member(RegisteredTag{}) & EPOLLRDHUP)) return false;
  // The peer's end must be the only special event: EPOLLIN with EPOLLRDHUP gives true, but an
  // added EPOLLHUP, EPOLLERR or EPOLLPRI gives false.
  return (reported_events(d) & (EPOLLRDHUP | EPOLLPRI | EPOLLHUP | EPOLLERR)) == EPOLLRDHUP;
}

// Reads the flag that register_own starts as false for an unconnected socket. Asio raises it on a
// read edge and lowers it when a read exhausts the socket.
bool no_read_reported(boost::asio::ip::tcp::socket& s) {
  State* d = Access<boost::asio::ip::tcp::socket>::impl(s).reactor_data_;
  return d && !(d->*member(SpeculativeTag{}))[ad::epoll_reactor::read_op];
}

}  // namespace drovane::net::drained_detail

namespace drovane::net {

boost::system::error_code AssignFresh(boost::asio::ip::tcp::socket& s, const boost::asio::ip::tcp& protocol, int fd) {
  return drained_detail::assign_own(s, protocol, fd, false);
}

// Unlike AssignFresh, lets the first read try the socket at once, since data may have arrived
// before registration.
boost::system::error_code AssignAccepted(boost::asio::ip::tcp::socket& s, const boost::asio::ip::tcp& protocol,
                                         int fd) {
  return drained_detail::assign_own(s, protocol, fd, true);
}

boost::system::error_code AssignSharedListening(boost::asio::ip::tcp::acceptor& a, const boost::asio::ip::tcp& protocol,
                                                int fd) {
  // Exclusive wake-ups take no EPOLLPRI (nor a later EPOLL_CTL_MOD, which
  // an acceptor never needs: it waits for reading only). A connection may be
  // queued already: the first wait asks the socket.
  namespace ops = boost::asio::detail::socket_ops;
  // With possible_dup Asio removes the descriptor from the poller explicitly on close, which
  // matters while another descriptor keeps the listening socket open.
  return drained_detail::register_own(a, protocol, fd, EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLET | EPOLLEXCLUSIVE, true,
                                      static_cast<ops::state_type>(ops::possible_dup | ops::stream_oriented));
}

bool ShortReadEmptied(boost::asio::ip::tcp::socket& s) { return drained_detail::short_read_emptied(s); }

bool ShortReadReachedEnd(boost::asio::ip::tcp::socket& s) { return drained_detail::short_read_reached_end(s); }

bool NoReadReported(boost::asio::ip::tcp::socket& s) { return drained_detail::no_read_reported(s); }

}  // namespace drovane::net
