#pragma once

// A trie of domain patterns keyed by label, generic over the value stored
// with each pattern. Patterns:
//   "*" as a label matches exactly one label of the name;
//   a leading "." (".b.c") matches names with at least one more label in
//   front (a.b.c, a.a.b.c; not b.c);
//   "+.b.c" is stored as the two patterns b.c and .b.c.
// Matching is case-insensitive. Filled by one task, then read-only.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error/error.h"
#include "component/trie/domain_set.h"
#include "component/trie/domain_text.h"

namespace drovane::trie {

extern const Error kErrInvalidDomain;  // "invalid domain"

// The value type of a trie that only records patterns.
struct Empty {
  friend bool operator==(Empty, Empty) noexcept { return true; }
};

namespace detail {
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
}  // namespace detail

template <typename T>
class DomainTrie;

template <typename T>
class Node {
 public:
  Node() = default;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  Node(Node&&) noexcept = default;
  Node& operator=(Node&&) noexcept = default;

  // True when a pattern ends here.
  bool Inited() const noexcept { return data_.has_value(); }
  // The value stored with that pattern; asking a node where no pattern ends
  // is a programming fault (std::bad_optional_access).
  const T& Data() const { return data_.value(); }

 private:
  friend class DomainTrie<T>;
  using ChildMap = std::unordered_map<std::string, std::unique_ptr<Node>, detail::StringHash, std::equal_to<>>;

  const Node* getChild(std::string_view label) const {
    if (childMap) {
      auto it = childMap->find(label);
      return it == childMap->end() ? nullptr : it->second.get();
    }
    if (childNode && childStr == label) return childNode.get();
    return nullptr;
  }

  Node* getOrNewChild(std::string_view label) {
    if (childMap) {
      auto it = childMap->find(label);
      if (it != childMap->end()) return it->second.get();
      auto [ins, ok] = childMap->emplace(std::string(label), std::make_unique<Node>());
      return ins->second.get();
    }
    if (childNode) {
      if (childStr == label) return childNode.get();
      // A second child: both move into a map.
      childMap = std::make_unique<ChildMap>();
      childMap->emplace(std::move(childStr), std::move(childNode));
      childStr.clear();
      auto [ins, ok] = childMap->emplace(std::string(label), std::make_unique<Node>());
      return ins->second.get();
    }
    childStr = std::string(label);
    childNode = std::make_unique<Node>();
    return childNode.get();
  }

  bool hasChildren() const noexcept { return (childMap && !childMap->empty()) || childNode != nullptr; }

  // fn(label, child) -> bool; false stops.
  template <typename F>
  bool eachChild(F&& fn) const {
    if (childMap) {
      for (const auto& [label, child] : *childMap) {
        if (!fn(std::string_view(label), *child)) return false;
      }
      return true;
    }
    if (childNode) return fn(std::string_view(childStr), *childNode);
    return true;
  }

  void optimize() {
    if (childMap) {
      if (childMap->empty()) {
        childMap.reset();
      } else if (childMap->size() == 1) {
        auto node = childMap->extract(childMap->begin());
        childStr = std::move(node.key());
        childNode = std::move(node.mapped());
        childMap.reset();
        optimize();
        return;
      } else {
        auto fresh = std::make_unique<ChildMap>();
        fresh->reserve(childMap->size());
        for (auto& [label, child] : *childMap) {
          std::string key(label);
          key.shrink_to_fit();
          fresh->emplace(std::move(key), std::move(child));
        }
        childMap = std::move(fresh);
        for (auto& [label, child] : *childMap) child->optimize();
      }
    }
    if (childNode) {
      childStr.shrink_to_fit();
      childNode->optimize();
    }
  }

  std::unique_ptr<ChildMap> childMap;  // two or more children
  std::unique_ptr<Node> childNode;     // the only child, when there is no map
  std::string childStr;                // its label
  std::optional<T> data_;              // set when a pattern ends here
};

template <typename T = Empty>
class DomainTrie {
 public:
  DomainTrie() = default;
  DomainTrie(const DomainTrie&) = delete;
  DomainTrie& operator=(const DomainTrie&) = delete;
  DomainTrie(DomainTrie&&) noexcept = default;
  DomainTrie& operator=(DomainTrie&&) noexcept = default;

  // Stores the pattern with its value (replacing the value of an equal
  // pattern). Fails with kErrInvalidDomain and changes nothing when the
  // pattern is invalid.
  Status Insert(std::string_view domain, T data) {
    std::string lowered;
    std::vector<std::string_view> labels;
    if (!detail::SplitDomain(domain, lowered, labels)) return Fail(kErrInvalidDomain);
    if (labels.front() == "+") {
      labels.erase(labels.begin());
      insertLabels(labels, data);
      labels.insert(labels.begin(), std::string_view());
      insertLabels(labels, std::move(data));
    } else {
      insertLabels(labels, std::move(data));
    }
    return {};
  }

  // The node of the pattern that matches the name, or nullptr. Deeper
  // matches win; at each level an exact label before "*", and "*" before a
  // leading-dot pattern.
  const Node<T>* Search(std::string_view domain) const {
    // Per-thread room, reused: searches run on every connection (hosts,
    // domain rules) and need no allocation of their own.
    thread_local std::string lowered;
    thread_local std::vector<std::string_view> labels;
    const bool valid = detail::SplitDomain(domain, lowered, labels) && !labels.front().empty();
    const Node<T>* n = valid ? search(&root_, labels, labels.size()) : nullptr;
    // A name far longer than a host name's 253 bytes gives its room back.
    if (lowered.capacity() > 1024 || labels.capacity() > 128) {
      std::string().swap(lowered);
      std::vector<std::string_view>().swap(labels);
    }
    return n != nullptr && n->Inited() ? n : nullptr;
  }

  // Calls fn(pattern, value) for every stored pattern, in no particular
  // order; a leading-dot pattern is reported as "+.b.c". fn gives false to
  // stop.
  template <typename F>
  void Foreach(F&& fn) const {
    std::vector<std::string_view> path;
    root_.eachChild([&](std::string_view label, const Node<T>& child) {
      path.assign(1, label);
      visit(child, path, fn);
      if (child.Inited()) {
        if (!fn(std::string(label), child.Data())) return false;
      }
      return true;
    });
  }

  bool IsEmpty() const noexcept { return !root_.hasChildren(); }

  // Compacts the nodes; answers do not change.
  void Optimize() { root_.optimize(); }

  // The succinct set of every stored pattern; none when the trie is empty.
  std::shared_ptr<DomainSet> NewDomainSet() const {
    std::vector<std::string> patterns;
    Foreach([&](const std::string& pattern, const T&) {
      patterns.push_back(pattern);
      return true;
    });
    return BuildDomainSet(std::move(patterns));
  }

 private:
  void insertLabels(const std::vector<std::string_view>& labels, T data) {
    Node<T>* n = &root_;
    for (auto it = labels.rbegin(); it != labels.rend(); ++it) n = n->getOrNewChild(*it);
    n->data_ = std::move(data);
  }

  // Matches labels[0, count) from the last one.
  static const Node<T>* search(const Node<T>* n, const std::vector<std::string_view>& labels, std::size_t count) {
    if (count == 0) return n;
    const std::string_view label = labels[count - 1];
    if (const Node<T>* c = n->getChild(label)) {
      if (const Node<T>* r = search(c, labels, count - 1); r != nullptr && r->Inited()) return r;
    }
    if (const Node<T>* c = n->getChild("*")) {
      if (const Node<T>* r = search(c, labels, count - 1); r != nullptr && r->Inited()) return r;
    }
    return n->getChild("");
  }

  // Reports the descendants of n; path holds the labels from n up to the
  // top level. Gives false when fn stopped the walk.
  template <typename F>
  static bool visit(const Node<T>& n, std::vector<std::string_view>& path, F& fn) {
    return n.eachChild([&](std::string_view label, const Node<T>& child) {
      path.insert(path.begin(), label);
      bool go_on = true;
      if (child.Inited()) {
        std::string text;
        for (std::size_t i = 0; i < path.size(); ++i) {
          if (i != 0) text.push_back('.');
          text.append(path[i]);
        }
        if (!text.empty() && text.front() == '.') text.insert(text.begin(), '+');
        go_on = fn(text, child.Data());
      }
      if (go_on) go_on = visit(child, path, fn);
      path.erase(path.begin());
      return go_on;
    });
  }

  Node<T> root_;
};

// An absent trie is empty.
template <typename T>
bool IsEmpty(const DomainTrie<T>* trie) noexcept {
  return trie == nullptr || trie->IsEmpty();
}

}  // namespace drovane::trie
