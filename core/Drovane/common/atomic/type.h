#pragma once

// Atomic cells for plain values that can be embedded by value in long-lived
// records and globals (ready in their zero state) and serialise themselves.
//
// JSON: `to_json`/`from_json` are found by nlohmann's adl_serializer, so a
// record's own hooks can write `j["alive"] = rec.alive` and read with
// `j.at("alive").get_to(rec.alive)` (cells cannot be copied, so `get<Bool>()`
// is not available). YAML: `YAML::convert` is specialised, so `YAML::Node(cell)`
// and `YAML::convert<Bool>::decode(node, cell)` work. The member forms
// `MarshalJSON`/`UnmarshalJSON`/`MarshalYAML`/`UnmarshalYAML` return errors as
// values; every failed decode keeps the previous value.
//
// This header stays light: the JSON and YAML libraries are needed only by
// callers that serialise.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error/error.h"

namespace YAML {
class Node;
template <typename T>
struct convert;
}  // namespace YAML

namespace drovane::atomic {

class Bool {
 public:
  Bool() noexcept = default;
  explicit Bool(bool v) noexcept : value_(v) {}
  Bool(const Bool&) = delete;
  Bool& operator=(const Bool&) = delete;

  bool Load() const noexcept { return value_.load(); }
  void Store(bool v) noexcept { value_.store(v); }
  bool Swap(bool v) noexcept { return value_.exchange(v); }
  bool CompareAndSwap(bool old_value, bool new_value) noexcept {
    return value_.compare_exchange_strong(old_value, new_value);
  }

  // "true" or "false".
  std::string String() const;

  std::string MarshalJSON() const;
  Status UnmarshalJSON(std::string_view data);
  YAML::Node MarshalYAML() const;
  Status UnmarshalYAML(const YAML::Node& node);

 private:
  std::atomic<bool> value_{false};
};

inline Bool NewBool(bool v) { return Bool(v); }

class Int64 {
 public:
  Int64() noexcept = default;
  explicit Int64(int64_t v) noexcept : value_(v) {}
  Int64(const Int64&) = delete;
  Int64& operator=(const Int64&) = delete;

  int64_t Load() const noexcept { return value_.load(); }
  void Store(int64_t v) noexcept { value_.store(v); }
  int64_t Swap(int64_t v) noexcept { return value_.exchange(v); }
  bool CompareAndSwap(int64_t old_value, int64_t new_value) noexcept {
    return value_.compare_exchange_strong(old_value, new_value);
  }
  // Returns the new value; wraps around like the atomic itself instead of
  // overflowing a signed sum.
  int64_t Add(int64_t delta) noexcept {
    return static_cast<int64_t>(static_cast<uint64_t>(value_.fetch_add(delta)) + static_cast<uint64_t>(delta));
  }
  // Both return the value from before the operation.
  int64_t And(int64_t mask) noexcept { return value_.fetch_and(mask); }
  int64_t Or(int64_t mask) noexcept { return value_.fetch_or(mask); }

  // Decimal, with a leading "-" when negative.
  std::string String() const;

  std::string MarshalJSON() const;
  Status UnmarshalJSON(std::string_view data);
  YAML::Node MarshalYAML() const;
  Status UnmarshalYAML(const YAML::Node& node);

 private:
  std::atomic<int64_t> value_{0};
};

inline Int64 NewInt64(int64_t v) { return Int64(v); }

// A plain atomic signed 32-bit integer (the dialer's default routing mark).
class Int32 {
 public:
  Int32() noexcept = default;
  explicit Int32(int32_t v) noexcept : value_(v) {}
  Int32(const Int32&) = delete;
  Int32& operator=(const Int32&) = delete;

  int32_t Load() const noexcept { return value_.load(); }
  void Store(int32_t v) noexcept { value_.store(v); }
  int32_t Swap(int32_t v) noexcept { return value_.exchange(v); }
  bool CompareAndSwap(int32_t old_value, int32_t new_value) noexcept {
    return value_.compare_exchange_strong(old_value, new_value);
  }
  int32_t Add(int32_t delta) noexcept {
    return static_cast<int32_t>(static_cast<uint32_t>(value_.fetch_add(delta)) + static_cast<uint32_t>(delta));
  }

 private:
  std::atomic<int32_t> value_{0};
};

inline Int32 NewInt32(int32_t v) { return Int32(v); }

// nlohmann hooks, generic over the JSON type so that both json and
// ordered_json work without this header including the library. from_json
// follows nlohmann's convention and throws its type_error on a mismatch; the
// cell is left unchanged then.
template <typename BasicJsonType>
void to_json(BasicJsonType& j, const Bool& v) {
  j = v.Load();
}
template <typename BasicJsonType>
void from_json(const BasicJsonType& j, Bool& v) {
  v.Store(j.template get<bool>());
}
template <typename BasicJsonType>
void to_json(BasicJsonType& j, const Int64& v) {
  j = v.Load();
}
template <typename BasicJsonType>
void from_json(const BasicJsonType& j, Int64& v) {
  // Only integers that fit: nlohmann would otherwise truncate 1.5 to 1 and
  // wrap numbers above the signed range.
  if (!j.is_number_integer() ||
      (j.is_number_unsigned() && j.template get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))) {
    throw BasicJsonType::type_error::create(302, "cannot unmarshal " + std::string(j.type_name()) + " into int64",
                                            &j);
  }
  v.Store(j.template get<int64_t>());
}

}  // namespace drovane::atomic

namespace YAML {
template <>
struct convert<drovane::atomic::Bool> {
  static Node encode(const drovane::atomic::Bool& v);
  // False, leaving v unchanged, when the node is not a boolean.
  static bool decode(const Node& node, drovane::atomic::Bool& v);
};
template <>
struct convert<drovane::atomic::Int64> {
  static Node encode(const drovane::atomic::Int64& v);
  static bool decode(const Node& node, drovane::atomic::Int64& v);
};
}  // namespace YAML
