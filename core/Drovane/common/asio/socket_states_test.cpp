#include "common/asio/socket_states.h"

#include <unistd.h>

#include <array>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

namespace drovane::asio_glue {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

// Runs body as a coroutine on an io_context of its own, on one thread (the
// rounds' rule), and waits for it.
void OnOwnThread(std::function<asio::awaitable<void>(asio::io_context&)> body) {
  asio::io_context ctx(1);
  std::exception_ptr failed;
  asio::co_spawn(ctx, body(ctx), [&failed](std::exception_ptr e) { failed = e; });
  std::thread t([&ctx] { ctx.run(); });
  t.join();
  if (failed) std::rethrow_exception(failed);
}

// A poll of the reactor between two rounds, as the give-back's timer makes.
asio::awaitable<void> Poll(asio::io_context& ctx) {
  asio::steady_timer t(ctx, std::chrono::milliseconds(1));
  co_await t.async_wait(asio::use_awaitable);
}

std::vector<udp::socket> OpenSockets(asio::io_context& ctx, int n) {
  std::vector<udp::socket> v;
  for (int i = 0; i < n; ++i) v.emplace_back(ctx, udp::v4());
  return v;
}

TEST(SocketStates, ThoseOfClosedSocketsGoAfterAWholeRoundAndSocketsStillWork) {
  constexpr int kSockets = 500;
  OnOwnThread([](asio::io_context& ctx) -> asio::awaitable<void> {
    co_await Poll(ctx);
    const auto before = SocketStates();
    std::uint64_t round = 0;
    OpenSockets(ctx, kSockets);  // opened, then closed at once
    const auto loaded = SocketStates();
    EXPECT_EQ(loaded.states - before.states, static_cast<std::size_t>(kSockets));
    EXPECT_GT(loaded.pages, before.pages + 10);

    EXPECT_EQ(ReleaseIdleSocketStates(ctx, round), 0u);  // first seen unused
    co_await Poll(ctx);
    EXPECT_EQ(ReleaseIdleSocketStates(ctx, round), static_cast<std::size_t>(kSockets));
    const auto after = SocketStates();
    EXPECT_EQ(after.states, before.states);
    EXPECT_LE(after.pages, before.pages);

    // New sockets get new states and carry datagrams.
    udp::socket a(ctx, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    udp::socket b(ctx, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    const std::array<char, 3> out{'a', 'b', 'c'};
    std::array<char, 8> in{};
    co_await a.async_send_to(asio::buffer(out), b.local_endpoint(), asio::use_awaitable);
    const std::size_t n = co_await b.async_receive(asio::buffer(in), asio::use_awaitable);
    EXPECT_EQ(std::string(in.data(), n), "abc");
  });
}

TEST(SocketStates, AStateTakenBackIntoUseBetweenRoundsStaysAPeriodMore) {
  constexpr int kSockets = 100;
  OnOwnThread([](asio::io_context& ctx) -> asio::awaitable<void> {
    co_await Poll(ctx);
    const auto before = SocketStates();
    std::uint64_t round = 0;
    OpenSockets(ctx, kSockets);
    EXPECT_EQ(ReleaseIdleSocketStates(ctx, round), 0u);
    // The same states again (the reactor reuses them), closed just now: an
    // event for them may still be queued.
    OpenSockets(ctx, kSockets);
    EXPECT_EQ(SocketStates().states - before.states, static_cast<std::size_t>(kSockets));
    co_await Poll(ctx);
    EXPECT_EQ(ReleaseIdleSocketStates(ctx, round), 0u);
    co_await Poll(ctx);
    EXPECT_EQ(ReleaseIdleSocketStates(ctx, round), static_cast<std::size_t>(kSockets));
    EXPECT_EQ(SocketStates().states, before.states);
  });
}

// Asio leaves a socket it opened itself out of the poller by closing it; a
// duplicate of its descriptor keeps the poller's entry, and events for it,
// pointing at the state.
TEST(SocketStates, AStateADuplicatedDescriptorStillPointsAtStays) {
  OnOwnThread([](asio::io_context& ctx) -> asio::awaitable<void> {
    co_await Poll(ctx);
    const auto before = SocketStates();
    std::uint64_t round = 0;
    int dup = -1;
    {
      udp::socket s(ctx, udp::v4());
      dup = ::dup(s.native_handle());
    }
    EXPECT_GE(dup, 0);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(ReleaseIdleSocketStates(ctx, round), 0u) << i;
      co_await Poll(ctx);
    }
    EXPECT_EQ(SocketStates().states - before.states, 1u);
    ::close(dup);
    EXPECT_EQ(ReleaseIdleSocketStates(ctx, round), 1u);
    EXPECT_EQ(SocketStates().states, before.states);
  });
}

}  // namespace
}  // namespace drovane::asio_glue
