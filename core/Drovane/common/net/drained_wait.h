#pragma once

// A wait for readiness of a socket that was just drained: a read (or an
// accept) found it empty, or a write found it full. Asio's async_wait
// re-arms the descriptor with the poller (an epoll_ctl per wait), as it must
// for a socket it knows nothing about: with edge-triggered polling an edge
// reported while nobody waited is gone. After a call that would block
// nothing unreported is left: whatever arrives later raises a new edge.
// So this wait is queued on the reactor as a speculative operation that
// declines to complete at once, which costs no system call; the next edge
// completes it.
//
// Only for a socket of an io_context run by one thread, called on that
// thread right after the call that would have blocked (with no reactor run
// in between). Anywhere else, or where the last call did not block, use
// async_wait. The handler runs on its associated executor with the
// operation's error (operation_aborted when the socket is closed or the
// wait cancelled through its cancellation slot) and, from
// AsyncWaitDrainedEvents, the poller's events that ended the wait (EPOLLOUT,
// EPOLLERR, ...), which can spare a system call asking the socket why.
// Reaches into Asio's reactor: checked against Boost 1.81 only.

#include <memory>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/version.hpp>

namespace drovane::net {

namespace drained_detail {

static_assert(BOOST_VERSION == 108100, "the drained wait is checked against Boost 1.81's reactor only");

namespace ad = boost::asio::detail;

// The operation that start_op is performing speculatively on this thread:
// that one call says "not yet", every later one (an edge) "ready".
inline thread_local const void* t_starting = nullptr;

// An Asio socket's or acceptor's implementation, which holds the descriptor
// and its reactor record: protected in a socket, reached through a derived
// type; private in an acceptor, reached in drained_wait.cpp.
template <typename Object>
struct Access : Object {
  static auto& impl(Object& o) { return (o.*(&Access::impl_)).get_implementation(); }
};

using AcceptorImpl = ad::reactive_socket_service<boost::asio::ip::tcp>::implementation_type;
AcceptorImpl& acceptor_impl(boost::asio::ip::tcp::acceptor& a);

template <>
struct Access<boost::asio::ip::tcp::acceptor> {
  static AcceptorImpl& impl(boost::asio::ip::tcp::acceptor& a) { return acceptor_impl(a); }
};

// The events the poller reported for a descriptor, which its record holds
// (as the result of the operation it is to the scheduler) while the
// reactor performs that descriptor's operations.
unsigned int reported_events(ad::reactor::per_descriptor_data d);

// The reactor a descriptor's record belongs to (null for none): found
// without a lookup in the io_context's services, which takes a lock.
ad::reactor* reactor_of(ad::reactor::per_descriptor_data d);

template <typename Handler, typename IoExecutor, bool WithEvents>
class Op final : public ad::reactor_op {
 public:
  using Alloc = boost::asio::recycling_allocator<Op>;

  Op(Handler h, const IoExecutor& io_ex, ad::reactor::per_descriptor_data data)
      : reactor_op(boost::system::error_code(), &Op::perform, &Op::complete),
        handler_(std::move(h)),
        ex_(boost::asio::get_associated_executor(handler_, io_ex)),
        data_(data) {}

 private:
  static status perform(reactor_op* base) {
    auto* o = static_cast<Op*>(base);
    if (t_starting == base) return not_done;
    // Only the reactor's pass over the descriptor performs it from here on.
    o->events_ = reported_events(o->data_);
    return done;
  }

  static void complete(void* owner, ad::scheduler_operation* base, const boost::system::error_code&, std::size_t) {
    auto* o = static_cast<Op*>(base);
    Handler h(std::move(o->handler_));
    auto ex = std::move(o->ex_);
    const boost::system::error_code ec = o->ec_;
    const unsigned int events = o->events_;
    o->~Op();
    Alloc().deallocate(o, 1);
    // Destroyed without a call when the io_context is torn down.
    if (!owner) return;
    if constexpr (WithEvents) {
      boost::asio::dispatch(ex, [h = std::move(h), ec, events]() mutable { std::move(h)(ec, events); });
    } else {
      boost::asio::dispatch(ex, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
    }
  }

  Handler handler_;
  boost::asio::associated_executor_t<Handler, IoExecutor> ex_;
  ad::reactor::per_descriptor_data data_;
  unsigned int events_ = 0;
};

// Cancels the queued operation through the reactor, as Asio's own waits do.
class Cancel {
 public:
  Cancel(ad::reactor* r, ad::reactor::per_descriptor_data* data, int fd, int op_type)
      : r_(r), data_(data), fd_(fd), op_type_(op_type) {}
  void operator()(boost::asio::cancellation_type_t type) {
    using ct = boost::asio::cancellation_type;
    if (!!(type & (ct::terminal | ct::partial | ct::total))) r_->cancel_ops_by_key(fd_, *data_, op_type_, this);
  }

 private:
  ad::reactor* r_;
  ad::reactor::per_descriptor_data* data_;
  int fd_;
  int op_type_;
};

}  // namespace drained_detail

namespace drained_detail {

template <bool WithEvents, typename Object, typename Handler>
void start(Object& object, boost::asio::socket_base::wait_type w, Handler handler) {
  namespace dd = drained_detail;
  using IoExecutor = typename Object::executor_type;
  using Op = dd::Op<Handler, IoExecutor, WithEvents>;
  auto& impl = dd::Access<Object>::impl(object);
  dd::ad::reactor* known = dd::reactor_of(impl.reactor_data_);
  auto& reactor = known ? *known
                        : boost::asio::use_service<dd::ad::reactor>(
                              boost::asio::query(object.get_executor(), boost::asio::execution::context));
  const int op_type = w == boost::asio::socket_base::wait_write ? dd::ad::reactor::write_op : dd::ad::reactor::read_op;
  auto slot = boost::asio::get_associated_cancellation_slot(handler);
  typename Op::Alloc alloc;
  Op* op = new (alloc.allocate(1)) Op(std::move(handler), object.get_executor(), impl.reactor_data_);
  if (slot.is_connected())
    op->cancellation_key_ = &slot.template emplace<dd::Cancel>(&reactor, &impl.reactor_data_, impl.socket_, op_type);
  dd::t_starting = op;
  reactor.start_op(op_type, impl.socket_, impl.reactor_data_, op, false, true);
  dd::t_starting = nullptr;
}

}  // namespace drained_detail

// Waits for `object` (a socket or an acceptor) to become readable or
// writable again after a call that would have blocked; see above. The
// handler takes the error.
template <typename Object, typename Handler>
void AsyncWaitDrained(Object& object, boost::asio::socket_base::wait_type w, Handler handler) {
  drained_detail::start<false>(object, w, std::move(handler));
}

// As AsyncWaitDrained; the handler takes the error and the events.
template <typename Object, typename Handler>
void AsyncWaitDrainedEvents(Object& object, boost::asio::socket_base::wait_type w, Handler handler) {
  drained_detail::start<true>(object, w, std::move(handler));
}

}  // namespace drovane::net
