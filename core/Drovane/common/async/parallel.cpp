/*
 * Runs a loop's indexes on the caller and on posted helpers, which draw them from one atomic
 * counter. Each worker adds the number it took to a total under the mutex. The caller draws too,
 * then sleeps until the total reaches n.
 */
#include "common/async/parallel.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>

#include <boost/asio/post.hpp>

#include "common/async/io_pool.h"

namespace drovane {

namespace {

struct Shared {
  std::size_t n = 0;
  const std::function<void(std::size_t)>* fn = nullptr;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex mu;
  std::condition_variable cv;
  std::size_t done = 0;
  std::exception_ptr error;

  // Takes indexes until none is left. A helper that starts late finds none
  // and never touches fn, which lives only as long as the caller waits.
  void work() {
    std::size_t ran = 0;
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < n;) {
      if (!failed.load(std::memory_order_relaxed)) {
        try {
          (*fn)(i);
        } catch (...) {
          std::lock_guard lock(mu);
          if (!error) error = std::current_exception();
          failed.store(true, std::memory_order_relaxed);
        }
      }
      // Skipped indexes count too; otherwise done would stay below n after a failure and the
      // caller would wait forever.
      ++ran;
    }
    if (ran == 0) return;
    std::lock_guard lock(mu);
    done += ran;
    if (done == n) cv.notify_all();
  }
};

}  // namespace

void ParallelFor(std::size_t n, std::size_t helpers, const std::function<void(std::size_t)>& fn) {
  if (n == 0) return;
  auto s = std::make_shared<Shared>();
  s->n = n;
  s->fn = &fn;
  // The caller is a worker too: n = 3 with helpers = 8 posts 2 jobs. Each job co-owns s, as it may
  // start after the caller returned.
  for (std::size_t h = 0; h < helpers && h + 1 < n; ++h) boost::asio::post(blocking_pool(), [s] { s->work(); });
  s->work();
  std::unique_lock lock(s->mu);
  s->cv.wait(lock, [&] { return s->done == n; });
  if (s->error) std::rethrow_exception(s->error);
}

}  // namespace drovane
