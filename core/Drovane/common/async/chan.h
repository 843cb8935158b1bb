#pragma once

#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

#include "common/async/task.h"

namespace drovane {

// A channel between coroutines of one executor.
template <typename T>
using Chan = boost::asio::experimental::channel<Executor, void(boost::system::error_code, T)>;

// A channel between coroutines on different threads.
template <typename T>
using XChan = boost::asio::experimental::concurrent_channel<Executor, void(boost::system::error_code, T)>;

}  // namespace drovane
