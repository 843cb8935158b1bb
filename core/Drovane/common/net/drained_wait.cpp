#include "common/net/drained_wait.h"

namespace drovane::net::drained_detail {

namespace {

// Names private members through explicit instantiations, which may: once
// in the program, here.
template <typename Tag, auto Member>
struct Rob {
  friend auto member(Tag) { return Member; }
};

struct AcceptorTag {
  friend auto member(AcceptorTag);
};
template struct Rob<AcceptorTag, &boost::asio::ip::tcp::acceptor::impl_>;

struct TaskResultTag {
  friend auto member(TaskResultTag);
};
template struct Rob<TaskResultTag, &ad::scheduler_operation::task_result_>;

}  // namespace

AcceptorImpl& acceptor_impl(boost::asio::ip::tcp::acceptor& a) { return (a.*member(AcceptorTag{})).get_implementation(); }

unsigned int reported_events(ad::reactor::per_descriptor_data d) {
  // The record is privately an operation; a C-style cast reaches the base.
  return ((ad::scheduler_operation*)d)->*member(TaskResultTag{});
}

}  // namespace drovane::net::drained_detail
