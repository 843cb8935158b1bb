/*
 * Holds the one compiled copy of the range templates for four unsigned widths, along with the
 * sentinel error.
 */
#include "common/utils/ranges.h"

namespace drovane::utils {

const Error kErrIntRanges = Error::Sentinel("intRanges error");

// Must match the extern template list in ranges.h: a width declared there but not instantiated
// here can leave its users with unresolved symbols at link time.
#define DROVANE_UTILS_RANGES_INSTANTIATE(T)                                               \
  template struct Range<T>;                                                               \
  template class IntRanges<T>;                                                            \
  template Result<IntRanges<T>> NewUnsignedRanges<T>(std::string_view);                   \
  template Result<IntRanges<T>> NewUnsignedRangesFromList<T>(std::span<const std::string>); \
  template Result<Range<T>> NewUnsignedRange<T>(std::string_view);
DROVANE_UTILS_RANGES_INSTANTIATE(std::uint8_t)
DROVANE_UTILS_RANGES_INSTANTIATE(std::uint16_t)
DROVANE_UTILS_RANGES_INSTANTIATE(std::uint32_t)
DROVANE_UTILS_RANGES_INSTANTIATE(std::uint64_t)
#undef DROVANE_UTILS_RANGES_INSTANTIATE

}  // namespace drovane::utils
