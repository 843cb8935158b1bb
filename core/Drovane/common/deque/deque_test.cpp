/*
 * Checks the ring deque through its public calls and, by way of a befriended struct, through its
 * raw slots, head, tail and stored minimum. A typical test pushes elements at the back, acts on
 * the deque, then compares its contents front to back with an expected list. Several push at the
 * front as well, so that the head wraps into the last slots and the masked slot arithmetic is
 * exercised. Operations that move or drop elements are often followed by a scan for leftovers in
 * unused slots. Faults abort the process, so they run as death tests matched against stderr.
 */
#include "common/deque/deque.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace drovane::deque {

// Reads the ring itself: slots, head, tail and the minimum.
struct DequeTestPeer {
  // Returns a reference to the live ring, so a before-and-after comparison has to copy it first.
  template <typename T>
  static const std::vector<T>& buf(const Deque<T>& d) {
    return d.buf_;
  }
  template <typename T>
  static std::ptrdiff_t head(const Deque<T>& d) {
    return d.head_;
  }
  template <typename T>
  static std::ptrdiff_t tail(const Deque<T>& d) {
    return d.tail_;
  }
  template <typename T>
  static std::ptrdiff_t min_cap(const Deque<T>& d) {
    // The raw field: 0 shows that no minimum was stored, where the deque itself would read 8.
    return d.min_cap_;
  }
};

namespace {

using Peer = DequeTestPeer;
using D = Deque<std::string>;
using Strings = std::vector<std::string>;

Strings items(const D& d) { return d.AppendToSlice({}); }

// Pushes one element at a time, so the capacity follows normal growth and the head stays at slot
// 0: 9 elements end up in 16 slots, 40 in 64, and an empty list allocates nothing.
D make(const Strings& in) {
  D d;
  for (const auto& s : in) d.PushBack(s);
  return d;
}

// The range is half open: numbers(3, 8) gives "3" to "7".
Strings numbers(int from, int to) {
  Strings out;
  for (int i = from; i < to; ++i) out.push_back(std::to_string(i));
  return out;
}

// Every slot outside the elements holds the empty value.
void expect_clean_slots(const D& d) {
  const auto& buf = Peer::buf(d);
  const auto cap = static_cast<std::ptrdiff_t>(buf.size());
  for (std::ptrdiff_t s = 0; s < cap; ++s) {
    // Distance from the head going round the ring. Adding cap keeps the left side of % from going
    // negative: with cap 8 and head 7, slot 0 gives (0 - 7 + 8) % 8 = 1, the second element.
    // Positions from Len() on are unused.
    const std::ptrdiff_t pos = (s - Peer::head(d) + cap) % cap;
    if (pos >= d.Len()) {
      EXPECT_EQ(buf[s], "") << "slot " << s;
    }
  }
}

TEST(Deque, ZeroRecordAndFirstPush) {
  D d;
  EXPECT_EQ(d.Len(), 0);
  EXPECT_EQ(d.Cap(), 0);
  EXPECT_EQ(Peer::min_cap(d), 0);
  EXPECT_EQ(items(d), Strings{});
  d.PushBack("a");
  EXPECT_EQ(d.Cap(), 8);
  EXPECT_EQ(Peer::min_cap(d), 8);
  D f;
  f.PushFront("a");
  EXPECT_EQ(Peer::head(f), 7);  // wraps backwards into the last slot
  EXPECT_EQ(f.Front(), "a");
  // The tail is still 0, so Back() reads the slot before it, 7, which is also the front.
  EXPECT_EQ(f.Back(), "a");
}

TEST(Deque, NinthPushDoublesInOrder) {
  D d;
  d.PushBack("2");
  d.PushFront("1");
  d.PushFront("0");  // wrapped: head in the last slots
  // Brings the count to 8, so the ring is full and the tail meets the head at slot 6.
  for (const auto& s : numbers(3, 8)) d.PushBack(s);
  ASSERT_EQ(d.Cap(), 8);
  d.PushBack("8");
  EXPECT_EQ(d.Cap(), 16);
  // Growing lays the elements out again from slot 0, which undoes the wrap; the ninth then goes
  // into slot 8 and leaves the tail at 9.
  EXPECT_EQ(Peer::head(d), 0);
  EXPECT_EQ(Peer::tail(d), 9);
  const auto& buf = Peer::buf(d);
  EXPECT_EQ(Strings(buf.begin(), buf.begin() + 9), numbers(0, 9));
}

TEST(Deque, HalvesAtAQuarterDownToTheMinimum) {
  D d = make(numbers(0, 9));  // 16 slots
  while (d.Len() > 5) d.PopBack();
  EXPECT_EQ(d.Cap(), 16);
  // Leaves 4 elements in 16 slots, exactly a quarter, so the pop itself halves the ring.
  EXPECT_EQ(d.PopFront(), "0");
  EXPECT_EQ(d.Len(), 4);
  EXPECT_EQ(d.Cap(), 8);
  EXPECT_EQ(items(d), numbers(1, 5));
  while (d.Len() > 0) d.PopFront();
  // At 2 elements the ring of 8 is a quarter full too, but it is already at the minimum and stays.
  EXPECT_EQ(d.Cap(), 8);
}

TEST(Deque, PopsClearTheirSlots) {
  Deque<std::shared_ptr<int>> d;
  auto p = std::make_shared<int>(1);
  d.PushBack(p);
  d.PushFront(p);
  // One count for the local pointer and two for the ring.
  EXPECT_EQ(p.use_count(), 3);
  d.PopBack();
  d.PopFront();
  EXPECT_EQ(p.use_count(), 1);  // the ring holds no reference any more
}

TEST(Deque, SetBaseCap) {
  struct Case {
    std::ptrdiff_t n, want;
  };
  // The minimum doubles up from 8 until it reaches n: 20 passes 16 and gives 32, while 0 and -3
  // leave it at 8.
  for (auto c : {Case{20, 32}, Case{0, 8}, Case{5, 8}, Case{8, 8}, Case{9, 16}, Case{-3, 8}}) {
    D d;
    d.SetBaseCap(c.n);
    EXPECT_EQ(Peer::min_cap(d), c.want) << c.n;
    EXPECT_EQ(d.Cap(), 0);  // the buffer is not touched
  }
  D d;
  d.SetBaseCap(20);
  d.PushBack("a");
  EXPECT_EQ(d.Cap(), 32);
  // 41 elements grow the ring to 64. The pops halve it to 32 when 16 are left; at 8, a quarter of
  // 32, the raised minimum stops the next halving.
  for (const auto& s : numbers(0, 40)) d.PushBack(s);
  while (d.Len() > 1) d.PopBack();
  EXPECT_EQ(d.Cap(), 32);  // never below the raised minimum
}

TEST(Deque, Grow) {
  D d;
  d.Grow(0);
  EXPECT_EQ(d.Cap(), 0);
  d.Grow(9);
  EXPECT_EQ(d.Cap(), 16);
  EXPECT_EQ(Peer::min_cap(d), 0);  // Grow stores no minimum: it stays 8
  for (const auto& s : numbers(0, 13)) d.PushBack(s);
  d.Grow(3);  // exactly 3 free: nothing happens
  EXPECT_EQ(d.Cap(), 16);
  // 13 + 4 = 17 no longer fits in 16, so the capacity doubles once.
  d.Grow(4);
  EXPECT_EQ(d.Cap(), 32);
  EXPECT_EQ(items(d), numbers(0, 13));
  while (d.Len() > 8) d.PopBack();
  // The ring of 32 halves on the pop that leaves 8.
  EXPECT_EQ(d.Cap(), 16);
  while (d.Len() > 1) d.PopBack();
  EXPECT_EQ(d.Cap(), 8);  // halving stops at the minimum of 8

  D roomy = make({"a", "b"});
  roomy.Grow(100);
  EXPECT_EQ(roomy.Cap(), 128);
  roomy.PopBack();  // far below a quarter, but not exactly at it: no halving
  roomy.PopFront();
  EXPECT_EQ(roomy.Cap(), 128);
}

TEST(Deque, AtSetSwapAndEnds) {
  D d = make({"a", "b", "c"});
  d.PushFront("z");  // wrapped
  EXPECT_EQ(d.At(0), "z");
  EXPECT_EQ(d.At(3), "c");
  d.Set(1, "A");
  d.Swap(0, 3);
  // Equal positions are still range-checked, then left alone.
  d.Swap(2, 2);
  EXPECT_EQ(items(d), (Strings{"c", "A", "b", "z"}));
  EXPECT_EQ(d.Front(), "c");
  EXPECT_EQ(d.Back(), "z");
}

TEST(Deque, Insert) {
  struct Case {
    const char* name;
    Strings start;
    std::ptrdiff_t at;
    Strings want;
  };
  // Twice the position is compared with the length to pick the end. With 3 elements, position 1
  // gives 2 < 3 and swaps in from the front, while position 2 gives 4 and swaps in from the back.
  // Position 4 of 8 is a tie and goes to the back, where the push first has to grow the full ring
  // to 16.
  const std::vector<Case> cases = {
      {"BeforeFront", {"a", "b", "c"}, -5, {"x", "a", "b", "c"}},
      {"PastBack", {"a", "b", "c"}, 99, {"a", "b", "c", "x"}},
      {"AtLength", {"a", "b", "c"}, 3, {"a", "b", "c", "x"}},
      {"NearFront", {"a", "b", "c"}, 1, {"a", "x", "b", "c"}},
      {"NearBack", {"a", "b", "c"}, 2, {"a", "b", "x", "c"}},
      {"MiddleOfEight", numbers(0, 8), 4, {"0", "1", "2", "3", "x", "4", "5", "6", "7"}},
      {"Empty", {}, 0, {"x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    D d = make(c.start);
    d.Insert(c.at, "x");
    EXPECT_EQ(items(d), c.want);
    expect_clean_slots(d);
  }
}

TEST(Deque, Remove) {
  struct Case {
    Strings start;
    std::ptrdiff_t at;
    std::string got;
    Strings rest;
  };
  // The element is swapped to the nearer end and popped there: position 1 of 4 goes to the front,
  // and position 2, a tie, to the back.
  const std::vector<Case> cases = {
      {{"a", "b", "c", "d"}, 1, "b", {"a", "c", "d"}},
      {{"a", "b", "c", "d"}, 2, "c", {"a", "b", "d"}},
      {{"a", "b", "c", "d"}, 0, "a", {"b", "c", "d"}},
      {{"a", "b", "c", "d"}, 3, "d", {"a", "b", "c"}},
      {{"a"}, 0, "a", {}},
  };
  for (const auto& c : cases) {
    D d = make(c.start);
    d.PushFront("w");  // wrap the ring, then take it off again
    d.PopFront();
    EXPECT_EQ(d.Remove(c.at), c.got);
    EXPECT_EQ(items(d), c.rest);
    expect_clean_slots(d);
  }
  D big = make(numbers(0, 9));  // 16 slots; a removal down to 4 halves it
  while (big.Len() > 5) big.Remove(big.Len() / 2);
  EXPECT_EQ(big.Cap(), 16);
  // The pop that ends Remove does the halving, as 4 elements are left in 16 slots.
  big.Remove(2);
  EXPECT_EQ(big.Cap(), 8);
  EXPECT_EQ(big.Len(), 4);
}

TEST(Deque, Rotate) {
  struct Case {
    Strings start;
    std::ptrdiff_t n;
    Strings want;
  };
  // The count is reduced modulo the length and keeps its sign: with 3 elements, 5 becomes 2, -4
  // becomes -1 and 3 becomes 0, which does nothing. Lengths 0 and 1 return before the modulo, so
  // an empty deque never divides by zero. These rings are not full, so elements really move
  // between slots.
  const std::vector<Case> cases = {
      {{"a", "b", "c"}, 1, {"b", "c", "a"}},
      {{"a", "b", "c"}, -1, {"c", "a", "b"}},
      {{"a", "b", "c"}, 3, {"a", "b", "c"}},
      {{"a", "b", "c"}, 5, {"c", "a", "b"}},
      {{"a", "b", "c"}, -4, {"c", "a", "b"}},
      {{"a"}, 7, {"a"}},
      {{}, 2, {}},
  };
  for (const auto& c : cases) {
    D d = make(c.start);
    d.Rotate(c.n);
    EXPECT_EQ(items(d), c.want) << c.n;
    expect_clean_slots(d);
  }
}

TEST(Deque, FullRingRotatesByIndicesOnly) {
  D d;
  const Strings in = numbers(0, 8);
  // Allocates the 8 slots, so that the copy below fits exactly and overwrites the old element
  // without a clear.
  d.PushBack("old");
  d.CopyInSlice(in);  // exactly the capacity
  EXPECT_EQ(d.Cap(), 8);
  EXPECT_EQ(Peer::head(d), 0);
  // The tail is 8 & 7 = 0, equal to the head; only the count tells a full ring from an empty one.
  EXPECT_EQ(Peer::tail(d), 0);
  const std::vector<std::string> before = Peer::buf(d);
  d.Rotate(1);
  EXPECT_EQ(Peer::buf(d), before);  // no element moved
  EXPECT_EQ(Peer::head(d), 1);
  EXPECT_EQ(Peer::tail(d), 1);
  EXPECT_EQ(items(d), (Strings{"1", "2", "3", "4", "5", "6", "7", "0"}));
  // The head goes from 1 to (1 - 2) & 7 = 7, wrapping backwards.
  d.Rotate(-2);
  EXPECT_EQ(Peer::head(d), 7);
  EXPECT_EQ(items(d), (Strings{"7", "0", "1", "2", "3", "4", "5", "6"}));
}

TEST(Deque, CopyInSlice) {
  D fresh;
  fresh.SetBaseCap(64);
  const Strings ten = numbers(0, 10);
  fresh.CopyInSlice(ten);
  // With no buffer yet, sizing starts again from 8 and not from the base of 64, so ten items get
  // 16 slots.
  EXPECT_EQ(fresh.Cap(), 16);
  EXPECT_EQ(Peer::min_cap(fresh), 8);  // the earlier base capacity is replaced
  EXPECT_EQ(items(fresh), ten);

  D shorter = make(numbers(0, 6));
  const Strings two{"x", "y"};
  shorter.CopyInSlice(two);  // fewer than the capacity: cleared first
  EXPECT_EQ(items(shorter), two);
  EXPECT_EQ(shorter.Cap(), 8);
  expect_clean_slots(shorter);

  D larger = make({"a"});
  const Strings many = numbers(0, 20);
  larger.CopyInSlice(many);
  EXPECT_EQ(larger.Cap(), 32);
  EXPECT_EQ(items(larger), many);

  D empty;
  // A length of 0 equals the capacity of 0, so nothing is allocated or cleared.
  empty.CopyInSlice({});
  EXPECT_EQ(empty.Len(), 0);
  EXPECT_EQ(empty.Cap(), 0);
}

TEST(Deque, CopyOutAndAppend) {
  D d = make({"b", "c"});
  d.PushFront("a");  // wrapped
  Strings small(2), large(5, "-");
  EXPECT_EQ(d.CopyOutSlice(small), 2);
  EXPECT_EQ(small, (Strings{"a", "b"}));
  // Only three elements exist, so the last two places of the output keep their old value.
  EXPECT_EQ(d.CopyOutSlice(large), 3);
  EXPECT_EQ(large, (Strings{"a", "b", "c", "-", "-"}));
  EXPECT_EQ(d.CopyOutSlice(std::span<std::string>{}), 0);
  EXPECT_EQ(D().CopyOutSlice(large), 0);
  EXPECT_EQ(d.AppendToSlice({"z"}), (Strings{"z", "a", "b", "c"}));
  EXPECT_EQ(D().AppendToSlice({"z"}), (Strings{"z"}));
}

TEST(Deque, Copy) {
  D src = make(numbers(0, 10));
  src.Rotate(3);  // wrapped in a 16-slot ring
  D dst = make({"x", "y"});
  EXPECT_EQ(dst.Copy(src), 10);
  EXPECT_EQ(items(dst), items(src));
  // The source starts at slot 3 after the rotation; the copy is laid out from slot 0.
  EXPECT_EQ(Peer::head(dst), 0);
  EXPECT_EQ(dst.Cap(), 16);
  expect_clean_slots(dst);

  D none;
  EXPECT_EQ(dst.Copy(none), 0);
  EXPECT_EQ(dst.Len(), 0);
  // An empty source clears the target but leaves its buffer in place.
  EXPECT_EQ(dst.Cap(), 16);

  // Copying a deque onto itself keeps its elements.
  EXPECT_EQ(src.Copy(src), 10);
  EXPECT_EQ(items(src), (Strings{"3", "4", "5", "6", "7", "8", "9", "0", "1", "2"}));
}

TEST(Deque, IndexAndRIndex) {
  auto is_b = [](const std::string& s) { return s == "b"; };
  D d = make({"a", "b", "c", "b"});
  EXPECT_EQ(d.Index(is_b), 1);
  EXPECT_EQ(d.RIndex(is_b), 3);
  EXPECT_EQ(d.Index([](const std::string& s) { return s == "q"; }), -1);
  EXPECT_EQ(D().Index(is_b), -1);
  EXPECT_EQ(D().RIndex(is_b), -1);
}

TEST(Deque, ClearKeepsCapacity) {
  D d = make(numbers(0, 12));
  d.Clear();
  EXPECT_EQ(d.Len(), 0);
  EXPECT_EQ(d.Cap(), 16);
  expect_clean_slots(d);
  d.PushBack("a");
  EXPECT_EQ(items(d), Strings{"a"});
}

TEST(Deque, Traversals) {
  D d = make({"b", "c"});
  d.PushFront("a");
  Strings got;
  auto all = [&got](const std::string& s) {
    got.push_back(s);
    return true;
  };
  // The traversal holds a pointer to the deque, not a copy of it, so the deque must outlive it.
  auto it = d.Iter();
  it(all);
  EXPECT_EQ(got, (Strings{"a", "b", "c"}));
  got.clear();
  it(all);  // may be run again
  EXPECT_EQ(got, (Strings{"a", "b", "c"}));
  got.clear();
  d.RIter()(all);
  EXPECT_EQ(got, (Strings{"c", "b", "a"}));
  got.clear();
  // Stopping at "b" still records it, because the visitor sees an element before it answers.
  d.RIter()([&got](const std::string& s) {
    got.push_back(s);
    return s != "b";
  });
  EXPECT_EQ(got, (Strings{"c", "b"}));
  EXPECT_EQ(d.Len(), 3);

  // A traversal reads the deque when run, not when made.
  auto later = d.Iter();
  d.PushBack("d");
  got.clear();
  later(all);
  EXPECT_EQ(got, (Strings{"a", "b", "c", "d"}));
}

TEST(Deque, ConsumingTraversals) {
  D d = make(numbers(0, 12));  // 16 slots
  Strings got;
  d.IterPopFront()([&got](std::string s) {
    got.push_back(std::move(s));
    return false;
  });
  EXPECT_EQ(got, Strings{"0"});
  EXPECT_EQ(d.Len(), 11);
  EXPECT_EQ(d.Cap(), 16);  // 4 x 11 > 16: no shrink
  got.clear();
  d.IterPopBack()([&got](std::string s) {
    got.push_back(std::move(s));
    return got.size() < 8;
  });
  EXPECT_EQ(got, (Strings{"11", "10", "9", "8", "7", "6", "5", "4"}));
  EXPECT_EQ(items(d), numbers(1, 4));
  EXPECT_EQ(d.Cap(), 8);  // shrunk to fit: 4 x 3 <= 16
  expect_clean_slots(d);

  D big = make(numbers(0, 40));  // 64 slots
  got.clear();
  // Takes 31 of 40. The capacity is adjusted only once the traversal ends, so it goes from 64 to
  // 16 in one step, where single pops would halve it along the way.
  big.IterPopFront()([&got](std::string s) {
    got.push_back(std::move(s));
    return got.size() < 31;
  });
  EXPECT_EQ(big.Len(), 9);
  EXPECT_EQ(big.Cap(), 16);  // the smallest power of two from 8 that holds 9
  EXPECT_EQ(items(big), numbers(31, 40));

  D drained = make(numbers(0, 30));
  drained.IterPopFront()([](const std::string&) { return true; });
  EXPECT_EQ(drained.Len(), 0);
  // A drained ring gets a fresh buffer of the minimum size.
  EXPECT_EQ(drained.Cap(), 8);

  D empty;
  bool called = false;
  // An empty deque returns before it calls the visitor, so the flag stays false.
  empty.IterPopBack()([&called](const std::string&) { return called = true; });
  EXPECT_FALSE(called);
  EXPECT_EQ(empty.Cap(), 0);
}

// The modification check sits inside the loop, after the length test. Popping "b" while "a" is
// visited makes the length 1, so the loop ends at position 1 before the check can fault.
TEST(Deque, PopDuringIterationOfTheLastPositionEndsQuietly) {
  D d = make({"a", "b"});
  Strings got;
  d.Iter()([&](const std::string& s) {
    got.push_back(s);
    if (s == "a") d.PopBack();
    return true;
  });
  EXPECT_EQ(got, Strings{"a"});
}

TEST(DequeDeathTest, Faults) {
  EXPECT_DEATH(D().PopFront(), "^deque: PopFront\\(\\) called on empty queue\n");
  EXPECT_DEATH(D().PopBack(), "^deque: PopBack\\(\\) called on empty queue\n");
  EXPECT_DEATH(D().Front(), "^deque: Front\\(\\) called when empty\n");
  EXPECT_DEATH(D().Back(), "^deque: Back\\(\\) called when empty\n");
  EXPECT_DEATH(D().Grow(-1), "^deque.Grow: negative count\n");
  // Each death statement runs in a child process, so this deque still has its three elements for
  // every line below.
  D d = make({"a", "b", "c"});
  EXPECT_DEATH(d.At(3), "^deque: index out of range 3 with length 3\n");
  EXPECT_DEATH(d.At(-1), "^deque: index out of range -1 with length 3\n");
  EXPECT_DEATH(d.Set(7, "x"), "^deque: index out of range 7 with length 3\n");
  EXPECT_DEATH(d.Swap(0, 3), "^deque: index out of range 3 with length 3\n");
  EXPECT_DEATH(d.Remove(5), "^deque: index out of range 5 with length 3\n");
  // The push moves the tail, and with elements still to visit the loop reaches its check again and
  // faults.
  EXPECT_DEATH(d.Iter()([&d](const std::string&) {
    d.PushBack("x");
    return true;
  }),
               "^deque: modified during iteration\n");
  // Here the pop moves the head. The backward loop fixed its count at the start, so the shorter
  // length does not end it before the check.
  EXPECT_DEATH(d.RIter()([&d](const std::string&) {
    d.PopFront();
    return true;
  }),
               "^deque: modified during iteration\n");
}

TEST(DequeDeathTest, IterationFaultsBeforeTheNextElement) {
  D d = make({"a", "b", "c"});
  EXPECT_DEATH(
      {
        d.Iter()([&d](const std::string& s) {
          // Writes to stderr so that the pattern can check the order: one visit, then the fault.
          // The closing $ rules out a second visit.
          std::fprintf(stderr, "visit %s\n", s.c_str());
          d.PushFront("x");
          return true;
        });
      },
      "^visit a\ndeque: modified during iteration\n$");
}

}  // namespace
}  // namespace drovane::deque
