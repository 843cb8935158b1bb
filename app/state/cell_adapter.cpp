#include "state/cell_adapter.h"

namespace kalvento::cells {

QVariant CellAdapter::value() const {
  if (!sub_.active()) return cache_;  // the container is gone: the last value
  if (!fresh_) {
    try {
      cache_ = read_();
    } catch (const std::exception&) {
      cache_ = QVariant();  // a failed cell shows as undefined
    }
    fresh_ = true;
  }
  return cache_;
}

}  // namespace kalvento::cells
