#pragma once

#include <algorithm>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <tuple>
#include <unordered_map>
#include <utility>

namespace drovane::arc {

using TimePoint = std::chrono::system_clock::time_point;

struct Settings {
  std::int64_t c = 0;  // capacity in live entries
};

using Option = std::function<void(Settings&)>;

Option WithSize(std::int64_t size);

// An adaptive replacement cache: live entries are split between keys asked for
// once (t1) and at least twice (t2); keys whose values were dropped are kept
// as ghosts (b1, b2), and asking for a ghost shifts the target length p of t1
// towards recency or frequency. Expiry times are kept and handed back, never
// acted on. Every operation takes the one mutex, since reads reorder too.
template <typename K, typename V, typename Hash = std::hash<K>, typename KeyEqual = std::equal_to<K>>
class ARC {
 public:
  template <typename... Opts>
    requires(std::convertible_to<Opts, Option> && ...)
  explicit ARC(Opts&&... opts) {
    (Option(std::forward<Opts>(opts))(settings_), ...);
  }
  explicit ARC(std::span<const Option> opts) {
    for (const auto& o : opts) o(settings_);
  }

  template <typename... Opts>
    requires(std::convertible_to<Opts, Option> && ...)
  static std::unique_ptr<ARC> New(Opts&&... opts) {
    return std::make_unique<ARC>(std::forward<Opts>(opts)...);
  }

  ARC(const ARC&) = delete;
  ARC& operator=(const ARC&) = delete;

  // A present key, live or ghost, counts as a request; found only when its
  // value is held afterwards.
  std::pair<V, bool> Get(const K& key) {
    std::lock_guard lock(mutex_);
    if (Entry* e = get(key)) return {e->value, true};
    return {V{}, false};
  }

  std::tuple<V, TimePoint, bool> GetWithExpire(const K& key) {
    std::lock_guard lock(mutex_);
    if (Entry* e = get(key)) return {e->value, TimePoint(std::chrono::seconds(e->expires)), true};
    return {V{}, TimePoint{}, false};
  }

  void Set(const K& key, V value) {
    std::lock_guard lock(mutex_);
    set(key, std::move(value), 0);
  }

  void SetWithExpire(const K& key, V value, TimePoint expires) {
    std::lock_guard lock(mutex_);
    set(key, std::move(value), std::chrono::floor<std::chrono::seconds>(expires.time_since_epoch()).count());
  }

  // The number of keys whose value is held.
  std::int64_t Len() {
    std::lock_guard lock(mutex_);
    return len_;
  }

  // Empties the cache; the capacity stays.
  void Clear() {
    std::lock_guard lock(mutex_);
    clear();
  }

 private:
  friend struct ArcTestPeer;

  struct Entry;
  // Front: most recently used; back: least recently used.
  using List = std::list<Entry*>;
  struct Entry {
    const K* key = nullptr;  // the key as stored in cache_
    V value{};
    List* ll = nullptr;  // the list holding the entry; none before its first placement
    typename List::iterator el{};
    bool ghost = false;
    std::int64_t expires = 0;
  };
  using Map = std::unordered_map<K, Entry, Hash, KeyEqual>;

  static std::int64_t ssize(const List& l) { return static_cast<std::int64_t>(l.size()); }

  void clear() {
    p_ = 0;
    t1_ = List();
    b1_ = List();
    t2_ = List();
    b2_ = List();
    len_ = 0;
    cache_ = Map();
  }

  Entry* get(const K& key) {
    auto it = cache_.find(key);
    if (it == cache_.end()) return nullptr;
    Entry& e = it->second;
    req(e);
    return e.ghost ? nullptr : &e;
  }

  void set(const K& key, V value, std::int64_t expires) {
    if (auto it = cache_.find(key); it != cache_.end()) {
      Entry& e = it->second;
      if (e.ghost) ++len_;
      e.value = std::move(value);
      e.ghost = false;
      e.expires = expires;
      req(e);
      return;
    }
    // Entered in the map first: the lists point at the map's own records.
    auto [it, inserted] = cache_.try_emplace(key);
    Entry& e = it->second;
    e.key = &it->first;
    e.value = std::move(value);
    e.expires = expires;
    ++len_;
    req(e);
  }

  void req(Entry& e) {
    const std::int64_t c = settings_.c;
    if (e.ll == &t1_ || e.ll == &t2_) {
      set_mru(e, t2_);
    } else if (e.ll == &b1_) {
      const std::int64_t d = ssize(b1_) >= ssize(b2_) ? 1 : ssize(b2_) / ssize(b1_);
      p_ = std::min(p_ + d, c);
      replace(e);
      set_mru(e, t2_);
    } else if (e.ll == &b2_) {
      const std::int64_t d = ssize(b2_) >= ssize(b1_) ? 1 : ssize(b1_) / ssize(b2_);
      p_ = std::max<std::int64_t>(p_ - d, 0);
      replace(e);
      set_mru(e, t2_);
    } else {
      // A capacity of 0 or less bounds nothing.
      if (c > 0) {
        const std::int64_t t1b1 = ssize(t1_) + ssize(b1_);
        const std::int64_t all = t1b1 + ssize(t2_) + ssize(b2_);
        if (t1b1 == c) {
          if (ssize(t1_) < c) {
            del_lru(b1_);
            replace(e);
          } else {
            del_lru(t1_);
          }
        } else if (t1b1 < c && all >= c) {
          if (all == 2 * c) del_lru(b2_);
          replace(e);
        }
      }
      set_mru(e, t1_);
    }
  }

  void set_mru(Entry& e, List& to) {
    if (e.ll != nullptr) {
      to.splice(to.begin(), *e.ll, e.el);
    } else {
      to.push_front(&e);
    }
    e.ll = &to;
    e.el = to.begin();
  }

  void replace(const Entry& requested) {
    const bool from_t1 = !t1_.empty() && (ssize(t1_) > p_ || (requested.ll == &b2_ && ssize(t1_) == p_));
    demote_lru(from_t1 ? t1_ : t2_, from_t1 ? b1_ : b2_);
  }

  // Drops the value of the list's least recently used entry and remembers its key.
  void demote_lru(List& from, List& to) {
    if (from.empty()) return;  // ruled out by the invariants; never dereference an empty list
    Entry& e = *from.back();
    e.value = V{};
    if (!e.ghost) {
      e.ghost = true;
      --len_;
    }
    set_mru(e, to);
  }

  // Forgets the list's least recently used entry entirely.
  void del_lru(List& l) {
    if (l.empty()) return;  // as above
    Entry* e = l.back();
    l.pop_back();
    if (!e->ghost) --len_;
    cache_.erase(cache_.find(*e->key));  // by position: the key lives in the record being erased
  }

  Settings settings_;
  std::int64_t p_ = 0;
  List t1_, b1_, t2_, b2_;
  std::mutex mutex_;
  std::int64_t len_ = 0;
  Map cache_;
};

}  // namespace drovane::arc
