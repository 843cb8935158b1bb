#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <tuple>
#include <unordered_map>
#include <utility>

namespace drovane::lru {

using TimePoint = std::chrono::system_clock::time_point;
// A source of "now"; the wall clock unless a cache is given another one.
using Clock = std::function<TimePoint()>;

// The settings a cache is built with; options set them one at a time.
struct Settings {
  std::int64_t maxAge = 0;   // seconds; 0 or less: no expiry by age
  std::int64_t maxSize = 0;  // entries; 0 or less: no bound
  bool updateAgeOnGet = false;
  bool staleReturn = false;
  Clock clock;  // empty: the wall clock
};

using Option = std::function<void(Settings&)>;

Option WithAge(std::int64_t seconds);
Option WithSize(std::int64_t size);
Option WithUpdateAgeOnGet();
Option WithStale(bool stale);
// Replaces the wall clock, so ages can be driven by hand.
Option WithClock(Clock clock);

namespace detail {
TimePoint wall_now();
// Whole Unix seconds, fractions dropped (towards the past).
inline std::int64_t unix_seconds(TimePoint t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}
inline TimePoint from_unix(std::int64_t s) { return TimePoint(std::chrono::seconds(s)); }
}  // namespace detail

// A key-to-value cache with an optional size bound and maximum age, guarded by
// one mutex. Expired entries leave only while an operation runs: there is no
// background task. Reads take the lock too, since they reorder and may remove.
template <typename K, typename V, typename Hash = std::hash<K>, typename KeyEqual = std::equal_to<K>>
class LruCache {
 public:
  template <typename... Opts>
    requires(std::convertible_to<Opts, Option> && ...)
  explicit LruCache(Opts&&... opts) {
    (Option(std::forward<Opts>(opts))(settings_), ...);
  }

  explicit LruCache(std::span<const Option> opts) {
    for (const auto& o : opts) o(settings_);
  }

  template <typename... Opts>
    requires(std::convertible_to<Opts, Option> && ...)
  static std::unique_ptr<LruCache> New(Opts&&... opts) {
    return std::make_unique<LruCache>(std::forward<Opts>(opts)...);
  }

  LruCache(const LruCache&) = delete;
  LruCache& operator=(const LruCache&) = delete;

  // (value, found); the zero value when not found.
  std::pair<V, bool> Get(const K& key) {
    std::lock_guard lock(mu_);
    if (Entry* e = get(key)) return {e->value, true};
    return {V{}, false};
  }

  // (value, expiry, found); the expiry is the Unix epoch for an entry stored
  // without one, and for a miss.
  std::tuple<V, TimePoint, bool> GetWithExpire(const K& key) {
    std::lock_guard lock(mu_);
    if (Entry* e = get(key)) return {e->value, detail::from_unix(e->expires), true};
    return {V{}, TimePoint{}, false};
  }

  // Whether the key is stored, expired or not; the order is left alone.
  bool Exist(const K& key) {
    std::lock_guard lock(mu_);
    return cache_.contains(key);
  }

  void Set(const K& key, V value) {
    std::lock_guard lock(mu_);
    set(key, std::move(value));
  }

  void SetWithExpire(const K& key, V value, TimePoint expires) {
    std::lock_guard lock(mu_);
    set_with_expire(key, std::move(value), detail::unix_seconds(expires));
  }

  // (stored value, true) on a hit; otherwise stores constructor() and returns
  // it with false. The constructor runs under the lock: it must not use this cache.
  template <typename F>
  std::pair<V, bool> GetOrStore(const K& key, F&& constructor) {
    std::lock_guard lock(mu_);
    if (Entry* e = get(key)) return {e->value, true};
    V value = std::invoke(std::forward<F>(constructor));
    set(key, value);
    return {std::move(value), false};
  }

  // valueFunc(old value or zero value, loaded) returns (new value, delete).
  // Deleting gives (zero value, false); storing gives (new value, true).
  // valueFunc runs under the lock: it must not use this cache.
  template <typename F>
  std::pair<V, bool> Compute(const K& key, F&& valueFunc) {
    std::lock_guard lock(mu_);
    Entry* e = get(key);
    const bool loaded = e != nullptr;
    const V zero{};
    auto [value, remove] = std::invoke(std::forward<F>(valueFunc), loaded ? e->value : zero, loaded);
    if (remove) {
      if (loaded) {
        if (auto it = cache_.find(key); it != cache_.end()) delete_element(it->second);
      }
      return {V{}, false};
    }
    set(key, value);
    return {std::move(value), true};
  }

  void Delete(const K& key) {
    std::lock_guard lock(mu_);
    if (auto it = cache_.find(key); it != cache_.end()) delete_element(it->second);
  }

  // Empties the cache; the settings stay.
  void Clear() {
    std::lock_guard lock(mu_);
    lru_ = List();
    cache_ = Map();
  }

  // Replaces the target's entries with copies of this cache's, in the same
  // recency order. The target keeps its settings; its size bound is not
  // applied during the copy. The two caches share nothing afterwards.
  void CloneTo(LruCache& target) {
    if (&target == this) return;
    std::scoped_lock lock(mu_, target.mu_);
    List lru(lru_);
    Map cache;
    cache.reserve(lru.size());
    for (auto it = lru.begin(); it != lru.end(); ++it) cache.emplace(it->key, it);
    target.lru_ = std::move(lru);
    target.cache_ = std::move(cache);
  }

 private:
  friend struct LruTestPeer;

  struct Entry {
    K key;
    V value;
    std::int64_t expires;  // Unix seconds; 0 when stored without an age
  };
  // Front: least recently used; back: most recently used.
  using List = std::list<Entry>;
  using Map = std::unordered_map<K, typename List::iterator, Hash, KeyEqual>;

  std::int64_t now() const {
    return detail::unix_seconds(settings_.clock ? settings_.clock() : detail::wall_now());
  }
  bool ages() const { return !settings_.staleReturn && settings_.maxAge > 0; }

  Entry* get(const K& key) {
    auto it = cache_.find(key);
    if (it == cache_.end()) return nullptr;
    auto node = it->second;
    if (ages() && node->expires <= now()) {
      delete_element(node);
      maybe_delete_oldest();
      return nullptr;
    }
    lru_.splice(lru_.end(), lru_, node);
    if (settings_.maxAge > 0 && settings_.updateAgeOnGet) node->expires = now() + settings_.maxAge;
    return &*node;
  }

  void set(const K& key, V value) {
    set_with_expire(key, std::move(value), settings_.maxAge > 0 ? now() + settings_.maxAge : 0);
  }

  void set_with_expire(const K& key, V value, std::int64_t expires) {
    if (auto it = cache_.find(key); it != cache_.end()) {
      auto node = it->second;
      lru_.splice(lru_.end(), lru_, node);
      node->value = std::move(value);
      node->expires = expires;
    } else if (settings_.maxSize > 0 && static_cast<std::int64_t>(lru_.size()) >= settings_.maxSize &&
               reuse_oldest(key, value, expires)) {
      // Full: the least recently used entry's nodes took the new one.
    } else {
      lru_.push_back(Entry{key, std::move(value), expires});
      try {
        cache_.emplace(key, std::prev(lru_.end()));
      } catch (...) {
        lru_.pop_back();
        throw;
      }
      if (settings_.maxSize > 0 && static_cast<std::int64_t>(lru_.size()) > settings_.maxSize) {
        delete_element(lru_.begin());
      }
    }
    maybe_delete_oldest();
  }

  // Puts the entry in the list and map nodes of the least recently used one,
  // which it evicts: a full cache taking a new key every time (a resolver
  // asked for new names) allocated and freed both nodes and two copies of
  // the key for each. On a fault the evicted entry is gone and the new one
  // not stored.
  bool reuse_oldest(const K& key, V& value, std::int64_t expires) {
    if (lru_.empty()) return false;
    auto node = lru_.begin();
    auto handle = cache_.extract(node->key);
    if (handle.empty()) return false;
    try {
      node->key = key;
      node->value = std::move(value);
      handle.key() = key;
    } catch (...) {
      lru_.erase(node);
      throw;
    }
    node->expires = expires;
    handle.mapped() = node;
    lru_.splice(lru_.end(), lru_, node);
    cache_.insert(std::move(handle));
    return true;
  }

  // Removes expired entries from the front only; it stops at the first live one.
  void maybe_delete_oldest() {
    if (!ages()) return;
    const std::int64_t t = now();
    while (!lru_.empty() && lru_.front().expires <= t) delete_element(lru_.begin());
  }

  void delete_element(typename List::iterator node) {
    cache_.erase(node->key);
    lru_.erase(node);
  }

  Settings settings_;
  std::mutex mu_;
  Map cache_;
  List lru_;
};

}  // namespace drovane::lru
