#pragma once

// For tests of layers whose writes may come from several writers at once:
// a connection that holds a write on the wire, and tagged records that show
// whether every write arrived whole and each writer's in order.

#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "common/async/io_pool.h"
#include "common/async/spawn.h"
#include "common/net/testutil.h"

namespace drovane::net::testing {

// Records the size of each write; while held, a write waits on the wire
// (as on a socket whose send buffer is full) until Release. One thread.
class HoldWritesConn final : public PassConn {
 public:
  explicit HoldWritesConn(ConnPtr inner) : PassConn(std::move(inner)), gate_(inner_->executor()) {}

  void Hold() {
    held_ = true;
    gate_.expires_at(boost::asio::steady_timer::time_point::max());
  }
  void Release() {
    held_ = false;
    gate_.cancel();
  }
  Task<IoResult> Write(std::span<const std::uint8_t> p) override {
    writes.push_back(p.size());
    if (held_) {
      ++waiting;
      (void)co_await gate_.async_wait(kAwaitTuple);
      --waiting;
    }
    co_return co_await inner_->Write(p);
  }

  std::vector<std::size_t> writes;
  int waiting = 0;  // writes held now

 private:
  boost::asio::steady_timer gate_;
  bool held_ = false;
};

// Lets the other tasks of the caller's executor run, up to 1,000 turns or
// until done() says so.
template <typename Done>
Task<void> Turns(Done done) {
  auto ex = co_await boost::asio::this_coro::executor;
  for (int i = 0; i < 1000 && !done(); ++i) co_await boost::asio::post(ex, boost::asio::use_awaitable_t<Executor>{});
}

// Writes parts[0] through c (a write of its own) until held() says the wire
// holds it, then each other part as a write of its own, all started in
// order on the caller's executor; once they have run up to their waits,
// meanwhile() runs, then release(), and the writes end. How many wrote all
// their bytes without an error.
template <typename Held, typename Meanwhile, typename Release>
Task<std::size_t> WriteWhileOneIsHeld(ConnPtr c, const std::vector<std::string>& parts, Held held,
                                      Meanwhile meanwhile, Release release) {
  auto ex = co_await boost::asio::this_coro::executor;
  std::size_t finished = 0, whole = 0;
  boost::asio::steady_timer all_done(ex, boost::asio::steady_timer::time_point::max());
  auto write = [&](std::size_t i) {
    spawn(ex, [&, i]() -> Task<void> {
      auto w = co_await c->Write({reinterpret_cast<const std::uint8_t*>(parts[i].data()), parts[i].size()});
      if (!w.err && w.n == parts[i].size()) ++whole;
      if (++finished == parts.size()) all_done.cancel();
    }, "write");
  };
  write(0);
  co_await Turns(held);
  for (std::size_t i = 1; i < parts.size(); ++i) write(i);
  co_await Turns([] { return false; });
  meanwhile();
  release();
  if (finished < parts.size()) (void)co_await all_done.async_wait(kAwaitTuple);
  co_return whole;
}

// Writer w's record s: [w][s: 2 bytes][length: 2 bytes][payload], the
// payload 1 to max bytes drawn from w and s.
inline std::string TaggedRecord(int w, int s, std::size_t max) {
  const std::size_t n = 1 + (static_cast<std::size_t>(w) * 7919 + static_cast<std::size_t>(s) * 104729) % max;
  std::string r(5 + n, '\0');
  r[0] = static_cast<char>(w);
  r[1] = static_cast<char>(s >> 8);
  r[2] = static_cast<char>(s);
  r[3] = static_cast<char>(n >> 8);
  r[4] = static_cast<char>(n);
  for (std::size_t i = 0; i < n; ++i) r[5 + i] = static_cast<char>(w * 31 + s * 17 + static_cast<int>(i));
  return r;
}

// Writes `records` tagged records from each of `writers` writers (each
// record one Write) spread over `threads` io threads of its own, none of
// them c's; blocks until all are done. The failed writes' count.
inline int WriteTaggedFromThreads(ConnPtr c, std::size_t threads, int writers, int records, std::size_t max) {
  IoPool pool(threads);
  std::vector<std::future<int>> done;
  for (int w = 0; w < writers; ++w) {
    auto p = std::make_shared<std::promise<int>>();
    done.push_back(p->get_future());
    spawn(pool.at(static_cast<std::size_t>(w) % threads), [c, w, records, max, p]() -> Task<void> {
      int failed = 0;
      for (int s = 0; s < records; ++s) {
        const std::string r = TaggedRecord(w, s, max);
        auto got = co_await c->Write({reinterpret_cast<const std::uint8_t*>(r.data()), r.size()});
        if (got.err || got.n != r.size()) ++failed;
      }
      p->set_value(failed);
    }, "tagged writer");
  }
  int failed = 0;
  for (auto& f : done) failed += f.get();
  return failed;
}

// What is wrong with a stream of tagged records (empty when nothing): a
// record cut or mixed with another, one out of its writer's order, one
// missing.
inline std::string CheckTagged(const std::string& stream, int writers, int records, std::size_t max) {
  std::vector<int> next(static_cast<std::size_t>(writers), 0);
  std::size_t at = 0;
  while (at < stream.size()) {
    if (stream.size() - at < 5) return fmt::format("a cut header at {}", at);
    const int w = static_cast<unsigned char>(stream[at]);
    const int s = static_cast<unsigned char>(stream[at + 1]) << 8 | static_cast<unsigned char>(stream[at + 2]);
    if (w >= writers) return fmt::format("no writer {} (at {})", w, at);
    if (s != next[static_cast<std::size_t>(w)])
      return fmt::format("writer {}: record {} where {} was due (at {})", w, s, next[static_cast<std::size_t>(w)], at);
    const std::string want = TaggedRecord(w, s, max);
    if (stream.compare(at, want.size(), want) != 0) return fmt::format("writer {}, record {} is not whole (at {})", w, s, at);
    at += want.size();
    ++next[static_cast<std::size_t>(w)];
  }
  for (int w = 0; w < writers; ++w)
    if (next[static_cast<std::size_t>(w)] != records)
      return fmt::format("writer {}: {} of {} records", w, next[static_cast<std::size_t>(w)], records);
  return {};
}

}  // namespace drovane::net::testing
