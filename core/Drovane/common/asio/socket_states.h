#pragma once

// The poller's per-socket states. Asio's reactor keeps the state of every
// socket it ever registered for reuse, for as long as it lives (an event
// already read or still queued may point at one): a burst of a few thousand
// connections left them all behind. Those that sat unused through a whole
// give-back period can go.

#include <cstddef>
#include <cstdint>

namespace boost::asio {
class io_context;
}

namespace drovane::asio_glue {

// One round of giving back the states of ctx's reactor, on the one thread
// that runs ctx (between two rounds that thread must have polled at least
// once, which a timer between them guarantees). A state unused since the
// previous round of this caller (round names it; 0 at first) goes, unless an
// entry in the poller still points at it (its descriptor lives on in a
// duplicate). The states freed.
std::size_t ReleaseIdleSocketStates(boost::asio::io_context& ctx, std::uint64_t& round);

struct SocketStateStats {
  std::size_t pages = 0;   // memory pages holding states
  std::size_t states = 0;  // states made and not released (in use or kept)
};
SocketStateStats SocketStates();

}  // namespace drovane::asio_glue
