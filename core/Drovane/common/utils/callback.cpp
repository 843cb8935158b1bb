#include "common/utils/callback.h"

#include <exception>

#include <boost/asio/post.hpp>

#include "common/async/io_pool.h"
#include "common/async/spawn.h"

namespace drovane::utils::detail {

void StartHandlerTask(std::function<void()> fn) {
  boost::asio::post(io_pool().next(), [fn = std::move(fn)] {
    // A throwing handler must not take its io thread down.
    try {
      fn();
    } catch (...) {
      drovane::detail::report_escaped("callback handler", std::current_exception());
    }
  });
}

}  // namespace drovane::utils::detail
