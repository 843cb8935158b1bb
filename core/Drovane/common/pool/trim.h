#pragma once

// Giving the process allocator's idle arrays back to the system. An array
// counts as idle when it sat in its cache since the previous trim of that
// cache, untouched: a load that has passed leaves its arrays behind, a
// steady load keeps what it cycles through.

#include <cstddef>

namespace drovane::pool {

// Frees the idle arrays of the calling thread's cache (only that thread
// may touch it); the bytes freed.
std::size_t TrimThreadCache();
// Frees the idle arrays of the shared pool; the bytes freed.
std::size_t TrimShared();

}  // namespace drovane::pool
