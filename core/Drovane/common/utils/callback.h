#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "common/error/error.h"

namespace drovane::utils {

namespace detail {
// Starts fn as its own task on the io pool; an exception it throws is logged.
void StartHandlerTask(std::function<void()> fn);
}  // namespace detail

template <typename T>
class Callback;

// Removes one handler from its Callback. Copies share the removal, which runs
// at most once; a closer that outlives its Callback closes as a no-op.
template <typename T>
class CallbackCloser {
 public:
  CallbackCloser() = default;

  Error Close() {
    auto state = state_.lock();
    if (!state || !node_) return {};
    std::unique_lock lock(state->mutex);
    if (node_->linked) {
      state->list.erase(node_->position);
      node_->linked = false;
    }
    return {};
  }

 private:
  friend class Callback<T>;
  using State = typename Callback<T>::State;
  using Node = typename Callback<T>::Node;
  CallbackCloser(std::weak_ptr<State> state, std::shared_ptr<Node> node)
      : state_(std::move(state)), node_(std::move(node)) {}

  std::weak_ptr<State> state_;
  std::shared_ptr<Node> node_;
};

// A list of change handlers in registration order. Emit starts one task per
// handler and returns without waiting; handlers run concurrently, in no
// guaranteed order, and one removed during an Emit may still see that value.
template <typename T>
class Callback {
 public:
  using Handler = std::function<void(const T&)>;

  Callback() = default;
  Callback(const Callback&) = delete;
  Callback& operator=(const Callback&) = delete;

  CallbackCloser<T> Register(Handler handler) {
    auto node = std::make_shared<Node>();
    node->handler = std::move(handler);
    std::unique_lock lock(state_->mutex);
    node->position = state_->list.insert(state_->list.end(), node);
    node->linked = true;
    return CallbackCloser<T>(state_, node);
  }

  void Emit(const T& value) const {
    std::shared_lock lock(state_->mutex);
    for (const auto& node : state_->list) {
      // The task keeps the node (and so the handler) alive past a removal.
      detail::StartHandlerTask([node, value] { node->handler(value); });
    }
  }

 private:
  friend class CallbackCloser<T>;
  struct Node;
  struct State {
    std::shared_mutex mutex;
    std::list<std::shared_ptr<Node>> list;
  };
  struct Node {
    Handler handler;  // never changed after Register
    // Guarded by State::mutex.
    typename std::list<std::shared_ptr<Node>>::iterator position;
    bool linked = false;
  };

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace drovane::utils
