#pragma once

#include <atomic>
#include <cstdint>
#include <type_traits>

namespace drovane::atomic {

// An atomic cell for an enumeration whose numbers fit 32 bits, stored as the
// enumeration's number. Zero state: the enumerator numbered 0.
template <typename E>
  requires std::is_enum_v<E> && (sizeof(std::underlying_type_t<E>) <= sizeof(int32_t))
class Int32Enum {
 public:
  Int32Enum() noexcept = default;
  explicit Int32Enum(E v) noexcept : value_(static_cast<int32_t>(v)) {}
  Int32Enum(const Int32Enum&) = delete;
  Int32Enum& operator=(const Int32Enum&) = delete;

  E Load() const noexcept { return static_cast<E>(static_cast<std::underlying_type_t<E>>(value_.load())); }
  void Store(E v) noexcept { value_.store(static_cast<int32_t>(v)); }

 private:
  std::atomic<int32_t> value_{0};
};

template <typename E>
Int32Enum<E> NewInt32Enum(E v) {
  return Int32Enum<E>(v);
}

}  // namespace drovane::atomic
