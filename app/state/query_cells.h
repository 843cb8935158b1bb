#pragma once

#include <memory>
#include <utility>

#include "database/selectable.h"
#include "state/cells.h"

namespace kalvento::cells {

// The build of a stream cell over a watched query: the first read and every
// re-read after a write to its tables feed the cell; a failed read feeds the
// error. The watch ends with the instance.
template <class T, class Q>
auto watchQuery(Q makeQuery) {
  return [makeQuery = std::move(makeQuery)](Ref& ref, StreamSink<T> sink) -> std::shared_ptr<void> {
    Selectable<T> query = makeQuery(ref);
    std::unique_ptr<QueryWatch> w =
        query.watch([sink](const T& v) { sink.data(v); }, [sink](const AppError& e) { sink.error(e.message()); });
    return std::shared_ptr<QueryWatch>(std::move(w));
  };
}

// The same for a family keyed by an argument (a profile id).
template <class T, class A, class Q>
auto watchQueryOf(Q makeQuery) {
  return [makeQuery = std::move(makeQuery)](Ref& ref, const A& arg, StreamSink<T> sink) -> std::shared_ptr<void> {
    Selectable<T> query = makeQuery(ref, arg);
    std::unique_ptr<QueryWatch> w =
        query.watch([sink](const T& v) { sink.data(v); }, [sink](const AppError& e) { sink.error(e.message()); });
    return std::shared_ptr<QueryWatch>(std::move(w));
  };
}

}  // namespace kalvento::cells
