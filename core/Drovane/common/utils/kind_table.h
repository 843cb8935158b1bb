#pragma once

// A family of things chosen by a "type" text (outbounds, listeners, groups,
// nameservers, stream transports): one table, written out in one place per
// family, from the kind text to what builds that kind. Rows are listed in
// the source of the family rather than registered from each kind's file, as
// static initialisers in static libraries do not survive the link.

#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace drovane::utils {

template <typename Make>
class KindTable {
 public:
  struct Row {
    std::string kind;
    Make make;
  };

  // A kind listed twice is a fault of the table's source.
  KindTable(std::initializer_list<Row> rows) : rows_(rows) {
    for (std::size_t i = 0; i < rows_.size(); ++i)
      for (std::size_t j = i + 1; j < rows_.size(); ++j)
        if (rows_[i].kind == rows_[j].kind) throw std::logic_error("kind listed twice: " + rows_[i].kind);
  }

  // The row of the kind, compared exactly (case matters); null when the
  // family has no such kind. The row lives as long as the table.
  const Make* Find(std::string_view kind) const {
    for (const auto& row : rows_)
      if (row.kind == kind) return &row.make;
    return nullptr;
  }

  bool Contains(std::string_view kind) const { return Find(kind) != nullptr; }

  // The known kinds in table order, for listings and error texts.
  std::vector<std::string> Kinds() const {
    std::vector<std::string> out;
    out.reserve(rows_.size());
    for (const auto& row : rows_) out.push_back(row.kind);
    return out;
  }

  // The known kinds joined by sep.
  std::string KindList(std::string_view sep = ", ") const {
    std::string out;
    for (const auto& row : rows_) {
      if (!out.empty()) out += sep;
      out += row.kind;
    }
    return out;
  }

 private:
  std::vector<Row> rows_;
};

}  // namespace drovane::utils
