#include <algorithm>

#include "transport/hysteria/obfs/obfs.h"

namespace drovane::transport::hysteria::obfs {

std::size_t DummyObfuscator::Obfuscate(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  const std::size_t n = std::min(in.size(), out.size());
  std::copy_n(in.begin(), n, out.begin());
  return n;
}

std::size_t DummyObfuscator::Deobfuscate(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  if (out.size() < in.size()) return 0;
  std::copy(in.begin(), in.end(), out.begin());
  return in.size();
}

}  // namespace drovane::transport::hysteria::obfs
