/*
 * Builds the option that gives a batch's settings a semaphore of n permits, or takes it away.
 */
#include "common/batch/batch.h"

#include "common/async/io_pool.h"

namespace drovane::batch {

Option WithConcurrencyNum(int n) {
  return [n](detail::Settings& s) {
    if (n <= 0) {
      s.queue.reset();
      return;
    }
    s.queue = std::make_shared<AsyncSemaphore>(io_pool().next(), static_cast<std::size_t>(n));
  };
}

}  // namespace drovane::batch
