#pragma once

// ParseYAML with a runner for pieces: a list of megabytes in the app's
// block layout (a line's proxies) is read in pieces, each on whatever
// thread the runner gives it. The result is the one ParseYAML gives.

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include "common/structure/value.h"

namespace drovane::structure {

// Calls fn(i) for every i in [0, n), in any order and on any threads, and
// returns when every call has returned.
using PieceRunner = std::function<void(std::size_t n, const std::function<void(std::size_t)>& fn)>;

Result<Value> ParseYAML(std::string_view text, const PieceRunner& run);

namespace detail {
// The text left from which a list's rest is read in pieces, and about each
// piece's size.
struct PieceSizes {
  std::size_t from = std::size_t{1} << 20;
  std::size_t piece = std::size_t{256} << 10;
};
// ReadBlockLayout, its large lists' entries read in pieces by run.
std::optional<Value> ReadBlockLayout(std::string_view text, const PieceRunner& run, PieceSizes sizes = {});
}  // namespace detail

}  // namespace drovane::structure
