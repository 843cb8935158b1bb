#pragma once

// For readers that parse what a buffer holds and read more behind the rest.

#include <cstring>

#include "common/buf/buf.h"

namespace drovane::buf {

// Moves the data to the start of the block, so that all the free room is
// behind it (the front headroom goes); an empty buffer is reset.
inline void MoveToFront(Buffer& b) noexcept {
  if (b.IsEmpty()) {
    b.Reset();
    return;
  }
  const std::size_t len = b.Len();
  std::memmove(b.data() - b.Start(), b.data(), len);
  b.Resize(0, len);
}

}  // namespace drovane::buf
