#include "component/trie/domain_set.h"

#include <algorithm>
#include <array>
#include <utility>

#include "common/utils/strings.h"
#include "common/utils/binio.h"
#include "component/trie/domain_text.h"

namespace drovane::trie {

namespace binio = utils::binio;

const Error kErrVersionInvalid = Error::Sentinel("version is invalid");
const Error kErrLengthInvalid = Error::Sentinel("length is invalid");

namespace {

constexpr std::uint8_t kVersion = 1;
// The rank and select index holds 32-bit positions.
constexpr std::int64_t kMaxWords = (std::int64_t{1} << 26) - 1;
constexpr std::int64_t kMaxLabels = std::int64_t{1} << 32;
// Arrays are read in pieces, so a count larger than the input costs only
// what the input holds.
constexpr std::size_t kChunk = 64 * 1024;

struct Cursor {
  std::size_t pos;    // the "*" label in the bitmap
  std::size_t node;   // the node that label belongs to
  std::size_t index;  // where the wildcard starts in the reversed name
};

// A stack with room for a few cursors before it allocates.
class CursorStack {
 public:
  void push(const Cursor& c) {
    if (size_ < inline_.size()) {
      inline_[size_] = c;
    } else {
      spill_.push_back(c);
    }
    ++size_;
  }
  bool empty() const noexcept { return size_ == 0; }
  Cursor pop() {
    --size_;
    if (size_ < inline_.size()) return inline_[size_];
    Cursor c = spill_.back();
    spill_.pop_back();
    return c;
  }

 private:
  std::array<Cursor, 4> inline_{};
  std::vector<Cursor> spill_;
  std::size_t size_ = 0;
};

struct QElt {
  std::size_t s, e, col;
};

Result<std::vector<std::uint64_t>> read_words(std::istream& r) {
  auto n = binio::ReadI64(r);
  if (!n) return Fail(n.error());
  if (*n <= 0 || *n > kMaxWords) return Fail(kErrLengthInvalid);
  std::vector<std::uint64_t> words;
  const auto total = static_cast<std::size_t>(*n);
  std::vector<std::uint8_t> buf;
  while (words.size() < total) {
    const std::size_t take = std::min(total - words.size(), kChunk / 8);
    buf.resize(take * 8);
    if (auto st = binio::ReadFull(r, buf.data(), buf.size()); !st) {
      return Fail(st.error() == kEOF && !words.empty() ? kUnexpectedEOF : st.error());
    }
    for (std::size_t i = 0; i < take; ++i) words.push_back(binio::LoadBE64(buf.data() + i * 8));
  }
  return words;
}

Result<std::vector<std::uint8_t>> read_bytes(std::istream& r) {
  auto n = binio::ReadI64(r);
  if (!n) return Fail(n.error());
  if (*n <= 0 || *n > kMaxLabels) return Fail(kErrLengthInvalid);
  std::vector<std::uint8_t> bytes;
  const auto total = static_cast<std::size_t>(*n);
  while (bytes.size() < total) {
    const std::size_t take = std::min(total - bytes.size(), kChunk);
    const std::size_t at = bytes.size();
    bytes.resize(at + take);
    if (auto st = binio::ReadFull(r, bytes.data() + at, take); !st) {
      return Fail(st.error() == kEOF && at != 0 ? kUnexpectedEOF : st.error());
    }
  }
  return bytes;
}

Status write_words(std::ostream& w, std::span<const std::uint64_t> words) {
  if (auto st = binio::WriteI64(w, static_cast<std::int64_t>(words.size())); !st) return st;
  std::vector<std::uint8_t> buf(words.size() * 8);
  for (std::size_t i = 0; i < words.size(); ++i) binio::StoreBE64(buf.data() + i * 8, words[i]);
  w.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(buf.size()));
  return binio::Check(w);
}

// Whether the arrays form a tree that every walk can follow without leaving
// them: node n (n >= 1) is the n-th 0 bit's child, and every child must come
// after its parent in level order; one label per 0 bit; one 1 bit per node.
bool well_formed(const RankSelect& bm, std::size_t labels) {
  const std::size_t ones = bm.Ones();
  if (ones == 0) return false;
  const std::size_t last = bm.Select1(ones - 1);
  const std::size_t zeros = last + 1 - ones;
  if (zeros + 1 != ones || zeros != labels) return false;
  std::size_t node = 0;  // ones seen: the node whose labels are being read
  std::size_t k = 0;     // zeros seen
  const auto words = bm.Words();
  for (std::size_t w = 0; w * 64 <= last; ++w) {
    const std::uint64_t x = words[w];
    if (x == 0 && (w + 1) * 64 <= last + 1) {
      // A run of 64 labels of one node: the first is the binding one.
      if (k + 1 <= node) return false;
      k += 64;
      continue;
    }
    for (unsigned b = 0; b < 64 && w * 64 + b <= last; ++b) {
      if ((x >> b) & 1u) {
        ++node;
      } else {
        if (k + 1 <= node) return false;
        ++k;
      }
    }
  }
  return true;
}

}  // namespace

std::shared_ptr<DomainSet> BuildDomainSet(std::vector<std::string> patterns) {
  std::vector<std::string> keys;
  keys.reserve(patterns.size());
  for (const auto& p : patterns) {
    if (!p.empty()) keys.push_back(utils::Reverse(p));
  }
  patterns.clear();
  patterns.shrink_to_fit();
  if (keys.empty()) return nullptr;
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());

  auto set = std::make_shared<DomainSet>();
  std::vector<std::uint64_t> bitmap;
  std::size_t lidx = 0;
  std::vector<QElt> queue;
  queue.push_back({0, keys.size(), 0});
  for (std::size_t i = 0; i < queue.size(); ++i) {
    QElt e = queue[i];
    if (keys[e.s].size() == e.col) {
      SetBit(set->leaves_, i);
      ++e.s;
    }
    for (std::size_t j = e.s; j < e.e;) {
      const std::size_t from = j;
      const char c = keys[j][e.col];
      while (j < e.e && keys[j][e.col] == c) ++j;
      set->labels_.push_back(static_cast<std::uint8_t>(c));
      queue.push_back({from, j, e.col + 1});
      ++lidx;  // its bit stays 0
    }
    SetBit(bitmap, lidx);
    ++lidx;
  }
  set->label_bitmap_ = RankSelect(std::move(bitmap));
  return set;
}

bool DomainSet::Has(std::string_view name) const {
  // Reverse and lower-case in one pass for the usual short ASCII name.
  std::array<char, 256> stack;
  std::string heap;
  std::string_view key;
  bool ascii = name.size() <= stack.size();
  if (ascii) {
    const std::size_t n = name.size();
    for (std::size_t i = 0; i < n; ++i) {
      const char c = name[n - 1 - i];
      if (static_cast<unsigned char>(c) >= 0x80) {
        ascii = false;
        break;
      }
      stack[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    }
    if (ascii) key = std::string_view(stack.data(), n);
  }
  if (!ascii) {
    heap = ToLowerDomain(utils::Reverse(name));
    key = heap;
  }

  const RankSelect& bm = label_bitmap_;
  if (bm.Ones() == 0) return false;
  std::size_t node = 0;
  std::size_t pos = 0;
  std::size_t i = 0;
  CursorStack cursors;
  for (;;) {
    bool stuck = false;
    while (i < key.size()) {
      const auto c = static_cast<std::uint8_t>(key[i]);
      // The node's labels run up to its closing 1 bit, in ascending order:
      // the wildcards "*" and "+" (and any byte below them) come first.
      const std::size_t end = bm.NextOne(pos);
      // Label index of bit p in node n's run is p - n.
      std::size_t li = pos - node;
      const std::size_t lend = end - node;
      bool moved = false;
      for (; li < lend && labels_[li] <= '+'; ++li) {
        const std::uint8_t label = labels_[li];
        if (label == '+') return true;
        if (label == '*') {
          cursors.push({li + node, node, i});
        } else if (label == c) {
          moved = true;
          break;
        }
      }
      if (!moved && c > '+') {
        // Most nodes have a label or two: a plain scan of the sorted run.
        while (li < lend && labels_[li] < c) ++li;
        moved = li < lend && labels_[li] == c;
      }
      if (!moved) {
        pos = end;
        stuck = true;
        break;
      }
      pos = li + node;
      node = pos + 1 - node;  // zeros(pos + 1)
      pos = nodeStart(node);
      ++i;
    }
    // All of the name consumed on an exact path: a key ends here, or an
    // earlier wildcard may still match (a.b.c must not hide *.c for b.c).
    if (!stuck && leaf(node)) return true;

    // Resume at the most recent wildcard: it takes the characters up to the
    // next "." (or the end of the name).
    for (;;) {
      if (cursors.empty()) return false;
      const Cursor cur = cursors.pop();
      const std::size_t child = cur.pos + 1 - cur.node;
      const std::size_t dot = key.find('.', cur.index);
      if (dot == std::string_view::npos) {
        if (leaf(child)) return true;
        continue;
      }
      std::size_t p = nodeStart(child);
      while (!bm.Bit(p) && labels_[p - child] != '.') ++p;
      // Without a "." label this wildcard cannot go on; an earlier one may.
      if (bm.Bit(p)) continue;
      node = child;
      pos = p;
      i = dot;
      break;
    }
  }
}

void DomainSet::Foreach(const std::function<bool(const std::string&)>& fn) const {
  const RankSelect& bm = label_bitmap_;
  if (bm.Ones() == 0) return;
  struct Frame {
    std::size_t node;
    std::size_t pos;  // next label of the node
  };
  std::string path;
  std::vector<Frame> stack;
  if (leaf(0) && !fn(utils::Reverse(path))) return;
  stack.push_back({0, 0});
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (bm.Bit(f.pos)) {
      stack.pop_back();
      if (!path.empty()) path.pop_back();
      continue;
    }
    const std::size_t p = f.pos++;
    path.push_back(static_cast<char>(labels_[p - f.node]));
    const std::size_t child = p + 1 - f.node;
    if (leaf(child) && !fn(utils::Reverse(path))) return;
    stack.push_back({child, nodeStart(child)});
  }
}

Status DomainSet::WriteBin(std::ostream& w) const {
  if (auto st = binio::WriteU8(w, kVersion); !st) return st;
  if (auto st = write_words(w, leaves_); !st) return st;
  if (auto st = write_words(w, label_bitmap_.Words()); !st) return st;
  if (auto st = binio::WriteI64(w, static_cast<std::int64_t>(labels_.size())); !st) return st;
  w.write(reinterpret_cast<const char*>(labels_.data()), static_cast<std::streamsize>(labels_.size()));
  return binio::Check(w);
}

Result<std::shared_ptr<DomainSet>> ReadDomainSetBin(std::istream& r) {
  auto version = binio::ReadU8(r);
  if (!version) return Fail(version.error());
  if (*version != kVersion) return Fail(kErrVersionInvalid);
  auto leaves = read_words(r);
  if (!leaves) return Fail(leaves.error());
  auto bitmap = read_words(r);
  if (!bitmap) return Fail(bitmap.error());
  auto labels = read_bytes(r);
  if (!labels) return Fail(labels.error());

  auto set = std::make_shared<DomainSet>();
  set->leaves_ = std::move(*leaves);
  set->label_bitmap_ = RankSelect(std::move(*bitmap));
  set->labels_ = std::move(*labels);
  if (!well_formed(set->label_bitmap_, set->labels_.size())) return Fail(kErrLengthInvalid);
  return set;
}

}  // namespace drovane::trie
