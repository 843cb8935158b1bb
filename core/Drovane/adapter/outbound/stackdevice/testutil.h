#pragma once

// The packet engine's side of a stack device, for tests: every packet the
// stack sends, handed on until the device is closed. Test support only.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "adapter/outbound/stackdevice/device.h"

namespace drovane::stackdevice::testing {

// fn(std::span<std::uint8_t>) for each packet, in the order Read gives them.
template <typename F>
Task<int> EachPacket(std::shared_ptr<Device> d, F fn) {
  std::vector<std::vector<std::uint8_t>> store(8, std::vector<std::uint8_t>(65536));
  std::vector<std::span<std::uint8_t>> bufs(store.begin(), store.end());
  std::vector<std::size_t> sizes(bufs.size());
  for (;;) {
    auto n = co_await d->Read(bufs, sizes, 0);
    if (!n) co_return 0;
    for (std::size_t i = 0; i < *n; ++i) fn(std::span<std::uint8_t>(bufs[i].data(), sizes[i]));
  }
}

}  // namespace drovane::stackdevice::testing
