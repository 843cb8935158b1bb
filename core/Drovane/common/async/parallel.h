#pragma once

#include <cstddef>
#include <functional>

namespace drovane {

// Calls fn(i) for every i in [0, n), on the calling thread and on up to
// helpers threads of the blocking pool at once, and returns when every
// call has returned. The caller takes indexes too and waits only for calls
// already running: called from a job of the blocking pool (offload), it
// finishes even when every other pool thread is busy. An exception of fn
// reaches the caller (the first one; the calls not yet begun are skipped).
// For CPU work in large pieces: a line's tens of thousands of proxies.
void ParallelFor(std::size_t n, std::size_t helpers, const std::function<void(std::size_t)>& fn);

}  // namespace drovane
