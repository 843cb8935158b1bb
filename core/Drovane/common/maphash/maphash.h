#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <type_traits>

namespace drovane::maphash {

// A per-table hash seed: a random non-zero value. Hashes never leave the
// process, so seeds are never stored or sent.
struct Seed {
  std::uint64_t value = 0;
};

// A random non-zero seed from a fast process-wide source.
Seed MakeSeed();

// The seeded hash of a byte string (XXH3).
std::uint64_t HashBytes(Seed seed, const void* data, std::size_t len) noexcept;

namespace detail {
// Folds the 128-bit product of a and b into 64 bits.
inline std::uint64_t Mum(std::uint64_t a, std::uint64_t b) noexcept {
  unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
}
}  // namespace detail

// Mixes a 64-bit value with a seed: two wide multiplications.
inline std::uint64_t HashUint64(std::uint64_t seed, std::uint64_t v) noexcept {
  std::uint64_t x = v ^ seed;
  x = detail::Mum(x, 0x2d358dccaa6c78a5ULL);
  return detail::Mum(x, 0x8bb84b93962eacc9ULL);
}

// The seeded general hash of a key: equal keys give equal hashes under one
// seed, and another seed gives unrelated hashes. Texts hash over their bytes,
// plain values without padding over their representation; any other key type
// goes through its std::hash, mixed with the seed.
template <typename K>
std::uint64_t Comparable(Seed seed, const K& key) noexcept {
  if constexpr (std::is_convertible_v<const K&, std::string_view>) {
    std::string_view s = key;
    return HashBytes(seed, s.data(), s.size());
  } else if constexpr (std::is_trivially_copyable_v<K> && std::has_unique_object_representations_v<K>) {
    return HashBytes(seed, &key, sizeof(K));
  } else {
    return HashUint64(seed.value, static_cast<std::uint64_t>(std::hash<K>{}(key)));
  }
}

}  // namespace drovane::maphash
