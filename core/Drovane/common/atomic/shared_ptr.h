#pragma once

#include <atomic>
#include <memory>

namespace drovane::atomic {

// An atomic shared_ptr cell with std::atomic<shared_ptr>'s interface.
//
// libstdc++ 12 ends atomic<shared_ptr>::load by releasing its internal lock
// bit with relaxed order, so a writer that locks next is not ordered after the
// reader's access: a data race by the memory model, which ThreadSanitizer
// reports. A compare-exchange releases properly on both outcomes, costs the
// same (load also writes the lock bit) and is a valid read on any
// implementation: it fails and copies out the current reference, or finds the
// cell unset and puts absent over absent.
template <typename T>
class SharedPtr {
 public:
  using Ptr = std::shared_ptr<T>;

  SharedPtr() noexcept = default;
  SharedPtr(Ptr p) noexcept : cell_(std::move(p)) {}  // NOLINT: like std::atomic
  SharedPtr(const SharedPtr&) = delete;
  SharedPtr& operator=(const SharedPtr&) = delete;

  Ptr load(std::memory_order = std::memory_order_seq_cst) const noexcept {
    Ptr cur;
    cell_.compare_exchange_strong(cur, nullptr);
    return cur;
  }

  void store(Ptr p, std::memory_order = std::memory_order_seq_cst) noexcept {
    cell_.store(std::move(p));
  }

  Ptr exchange(Ptr p, std::memory_order = std::memory_order_seq_cst) noexcept {
    return cell_.exchange(std::move(p));
  }

  bool compare_exchange_strong(Ptr& expected, Ptr desired) noexcept {
    return cell_.compare_exchange_strong(expected, std::move(desired));
  }

  operator Ptr() const noexcept { return load(); }  // NOLINT: like std::atomic

 private:
  mutable std::atomic<Ptr> cell_;
};

}  // namespace drovane::atomic
