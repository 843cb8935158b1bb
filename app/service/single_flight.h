#pragma once

// The outcome of one operation that later callers share: the first caller
// runs it, the others wait for the same result (or failure).

#include <QFuture>
#include <QPromise>
#include <QCoroFuture>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace kalvento {

template <class T>
class Flight {
 public:
  Flight() {
    future_ = promise_.future();
    promise_.start();
  }
  Flight(const Flight&) = delete;
  Flight& operator=(const Flight&) = delete;

  void complete(T value) {
    if (settled_) return;
    settled_ = true;
    value_ = std::move(value);
    promise_.finish();
  }
  void fail(std::exception_ptr error) {
    if (settled_) return;
    settled_ = true;
    error_ = std::move(error);
    promise_.finish();
  }
  bool settled() const { return settled_; }

  // The shared outcome; the flight stays alive while anyone waits.
  static QCoro::Task<T> wait(std::shared_ptr<Flight> flight) {
    if (!flight->settled_) {
      const QFuture<void> done = flight->future_;
      co_await qCoro(done).waitForFinished();
    }
    if (flight->error_) std::rethrow_exception(flight->error_);
    // A copy: QCoro moves from an lvalue handed to co_return, and every
    // waiter needs the value.
    T value = *flight->value_;
    co_return value;
  }

 private:
  QPromise<void> promise_;
  QFuture<void> future_;
  bool settled_ = false;
  std::optional<T> value_;
  std::exception_ptr error_;
};

// Runs the work as the flight kept in slot, so later callers can share it,
// until it ends (forgotten then only if the slot still holds it); gives its
// outcome. The slot's owner outlives the call.
template <class T>
QCoro::Task<T> runFlight(std::shared_ptr<Flight<T>>& slot, std::function<QCoro::Task<T>()> work) {
  auto flight = std::make_shared<Flight<T>>();
  slot = flight;
  try {
    T value = co_await work();
    flight->complete(std::move(value));
  } catch (...) {
    flight->fail(std::current_exception());
  }
  if (slot == flight) slot.reset();
  co_return co_await Flight<T>::wait(flight);
}

}  // namespace kalvento
