#pragma once

// TypedValue<T>: an atomic cell for any value, published as an immutable
// heap copy. Readers take the current copy and never see a partly written
// value; every write publishes a fresh copy, so a copy is never modified once
// others can see it. A zero cell is "unset" and reads as T{}.
//
// Serialisation works like the cells of type.h: nlohmann to_json/from_json,
// a YAML::convert specialisation, and member forms returning errors as values.
// The member forms are templates over the JSON/YAML type only so that this
// header needs neither library; callers that use them include
// <nlohmann/json.hpp> or <yaml-cpp/yaml.h> themselves. An element serialises
// only if it has a JSON/YAML form of its own (texts do; contract pointers
// write the pointed object's to_json, or null).

#include <atomic>
#include <concepts>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/atomic/codec.h"
#include "common/atomic/shared_ptr.h"
#include "common/error/error.h"

namespace drovane::atomic {

namespace detail {
template <typename T>
struct IsSharedPtr : std::false_type {};
template <typename U>
struct IsSharedPtr<std::shared_ptr<U>> : std::true_type {};
}  // namespace detail

template <typename T>
class TypedValue {
 public:
  TypedValue() noexcept = default;
  // A set cell, even when v is T{}.
  explicit TypedValue(T v) : value_(std::make_shared<const T>(std::move(v))) {}
  TypedValue(const TypedValue&) = delete;
  TypedValue& operator=(const TypedValue&) = delete;

  // The current value; T{} while unset.
  T Load() const {
    std::shared_ptr<const T> p = value_.load();
    return p ? *p : T{};
  }

  // The current value and true, or T{} and false while unset.
  std::pair<T, bool> LoadOk() const {
    std::shared_ptr<const T> p = value_.load();
    if (!p) return {T{}, false};
    return {*p, true};
  }

  void Store(T v) { value_.store(std::make_shared<const T>(std::move(v))); }

  // Publishes v and returns the previous value, T{} when the cell was unset.
  T Swap(T v) {
    std::shared_ptr<const T> prev = value_.exchange(std::make_shared<const T>(std::move(v)));
    return prev ? *prev : T{};
  }

  // Replaces the value with new_value only while it equals old_value; an unset
  // cell equals T{}. Values compare with T's operator==, which for the kernel's
  // elements means:
  //   - texts: by their characters;
  //   - std::shared_ptr contracts: by the identity of the pointed object (the
  //     same object always has the same address through the same interface),
  //     absent equal to absent;
  //   - std::chrono time points: by their whole stored representation, the
  //     tick count since the clock's epoch. A C++ time point carries no zone
  //     or second (monotonic) reading, so that tick count is all there is;
  //     points of different clocks or tick units are different types and
  //     cannot be compared at all.
  bool CompareAndSwap(const T& old_value, T new_value)
    requires std::equality_comparable<T>
  {
    // One copy, made before the loop and dropped when the comparison fails.
    auto fresh = std::make_shared<const T>(std::move(new_value));
    std::shared_ptr<const T> cur = value_.load();
    for (;;) {
      const bool same = cur ? (*cur == old_value) : (T{} == old_value);
      if (!same) return false;
      // On failure cur is reloaded with the reference now in place.
      if (value_.compare_exchange_strong(cur, fresh)) return true;
    }
  }

  template <typename J = nlohmann::json>
  std::string MarshalJSON() const {
    return detail::EncodeJSON<J>(*this);
  }

  // Decodes data as a fresh T and stores it; on failure the cell is unchanged.
  template <typename J = nlohmann::json>
  Status UnmarshalJSON(std::string_view data) {
    auto v = detail::DecodeJSON<T, J>(data);
    if (!v) return Fail(v.error());
    Store(std::move(*v));
    return {};
  }

  template <typename N = YAML::Node>
  N MarshalYAML() const {
    return N(Load());
  }

  // Lets T's YAML converter fill a fresh T and stores it; on failure the cell
  // is unchanged.
  template <typename N>
  Status UnmarshalYAML(const N& node) {
    auto v = detail::DecodeYAML<T>(node, detail::TypeLabel<T>());
    if (!v) return Fail(v.error());
    Store(std::move(*v));
    return {};
  }

 private:
  SharedPtr<const T> value_;
};

template <typename T>
TypedValue<T> NewTypedValue(T v) {
  return TypedValue<T>(std::move(v));
}

template <typename BasicJsonType, typename T>
void to_json(BasicJsonType& j, const TypedValue<T>& v) {
  if constexpr (detail::IsSharedPtr<T>::value) {
    // A contract writes the referenced object's own form, or null.
    const T p = v.Load();
    if (p) {
      j = *p;
    } else {
      j = nullptr;
    }
  } else {
    j = v.Load();
  }
}

// Throws nlohmann's exception on a mismatch, leaving the cell unchanged.
template <typename BasicJsonType, typename T>
void from_json(const BasicJsonType& j, TypedValue<T>& v) {
  v.Store(j.template get<T>());
}

}  // namespace drovane::atomic

namespace YAML {
template <typename T>
struct convert<drovane::atomic::TypedValue<T>> {
  // Templates only so that Node may stay incomplete here; yaml-cpp calls them
  // with the cell and its Node.
  template <typename V>
  static auto encode(const V& v) -> decltype(v.MarshalYAML()) {
    return v.MarshalYAML();
  }
  template <typename N>
  static bool decode(const N& node, drovane::atomic::TypedValue<T>& v) {
    return v.UnmarshalYAML(node).has_value();
  }
};
}  // namespace YAML
