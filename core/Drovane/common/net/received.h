#pragma once

// For a layer that frames many small messages over lower layers which keep
// received bytes of their own (a TLS record buffer, a frame buffer): what a
// Read would return from those bytes alone, taken without waiting, so that
// one read of the layer above takes every whole message on hand.

#include <cstddef>
#include <cstdint>
#include <span>

namespace drovane::net {

class ReceivedReader {
 public:
  // Up to p.size() bytes, as Read would give them, from what has already
  // been received; 0 where a read would have to wait. Never waits and never
  // writes: an error, an end or a message that wants an answer is left for
  // the next Read. Only on the reading task, between reads. Not for a layer
  // that may move to the wrapped connection mid-stream: it takes whatever
  // has come.
  virtual std::size_t ReadReceived(std::span<std::uint8_t> p) = 0;

 protected:
  ~ReceivedReader() = default;
};

}  // namespace drovane::net
