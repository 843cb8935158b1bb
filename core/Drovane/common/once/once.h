#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace drovane::once {

class Once;
void Reset(Once& o);

// A run-once guard. Unlike std::once_flag it can be re-armed with Reset, so
// that its next Do runs a function again. Callers arriving while the function
// runs wait for it (a plain mutex: keep the function short or call it off the
// io threads).
class Once {
 public:
  Once() = default;
  Once(const Once&) = delete;
  Once& operator=(const Once&) = delete;

  // Runs f unless the guard is done. A function that throws still leaves the
  // guard done; the exception reaches this caller.
  template <typename F>
  void Do(F&& f) {
    if (done_.load(std::memory_order_acquire)) return;
    std::lock_guard lk(mu_);
    if (done_.load(std::memory_order_relaxed)) return;
    struct Mark {
      std::atomic<bool>& done;
      ~Mark() { done.store(true, std::memory_order_release); }
    } mark{done_};
    std::forward<F>(f)();
  }

  bool Done() const noexcept { return done_.load(std::memory_order_acquire); }

 private:
  friend void Reset(Once& o);
  std::mutex mu_;
  std::atomic<bool> done_{false};
};

// Re-arms the guard: its next Do runs its function again.
inline void Reset(Once& o) {
  std::lock_guard lk(o.mu_);
  o.done_.store(false, std::memory_order_release);
}

// A function that runs f on its first call only. Copies share the one run.
// When f throws, that exception reaches the first caller and is thrown again,
// the same object, to every later caller.
template <typename F>
auto OnceFunc(F f) {
  struct State {
    Once once;
    std::optional<F> fn;
    std::exception_ptr fault;
  };
  auto st = std::make_shared<State>();
  st->fn.emplace(std::move(f));
  return [st]() {
    st->once.Do([&] {
      try {
        (*st->fn)();
      } catch (...) {
        st->fault = std::current_exception();
      }
      st->fn.reset();  // frees what f holds
    });
    if (st->fault) std::rethrow_exception(st->fault);
  };
}

// A function that runs f on its first call and returns f's value on every
// call. Faults behave as with OnceFunc.
template <typename F>
auto OnceValue(F f) {
  using T = std::decay_t<std::invoke_result_t<F&>>;
  struct State {
    Once once;
    std::optional<F> fn;
    std::optional<T> value;
    std::exception_ptr fault;
  };
  auto st = std::make_shared<State>();
  st->fn.emplace(std::move(f));
  return [st]() -> T {
    st->once.Do([&] {
      try {
        st->value.emplace((*st->fn)());
      } catch (...) {
        st->fault = std::current_exception();
      }
      st->fn.reset();
    });
    if (st->fault) std::rethrow_exception(st->fault);
    return *st->value;
  };
}

}  // namespace drovane::once
