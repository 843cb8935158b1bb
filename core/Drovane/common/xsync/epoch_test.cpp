#include "common/xsync/epoch.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/xsync/map.h"

namespace drovane::xsync {
namespace {

// A value that counts its live copies.
struct Counted {
  static inline std::atomic<int> live{0};
  int v = 0;
  Counted() { live++; }
  Counted(int x) : v(x) { live++; }
  Counted(const Counted& o) : v(o.v) { live++; }
  Counted& operator=(const Counted&) = default;
  ~Counted() { live--; }
};

// Pushes the epoch on until this thread has nothing pending (other test
// threads are joined, so nothing holds it back).
void Drain() {
  for (int i = 0; i < 10 && !detail::Quiesce(); i++) {
  }
  ASSERT_EQ(detail::PendingForTesting(), 0u);
}

TEST(Epoch, ReplacedAndRemovedValuesAreReleasedOnce) {
  Drain();
  ASSERT_EQ(Counted::live.load(), 0);
  {
    Map<int, Counted> m;
    for (int i = 0; i < 3000; i++) m.Store(i, Counted(i));
    for (int i = 0; i < 3000; i++) m.Store(i, Counted(i + 1));           // replace
    for (int i = 0; i < 3000; i += 2) m.LoadAndDelete(i);                 // remove
    m.DeleteMatching([](int k, const Counted&) { return std::pair{k % 3 == 0, false}; });
    m.Compute(1, [](const Counted& c, bool) { return std::pair{Counted(c.v * 2), ComputeUpdate}; });
    EXPECT_EQ(m.Load(1).first.v, 4);
    Drain();
    // Only the entries still in the map hold values now.
    EXPECT_EQ(Counted::live.load(), m.Size());
    m.Clear();
    Drain();
    EXPECT_EQ(Counted::live.load(), 0);
    for (int i = 0; i < 100; i++) m.Store(i, Counted(i));
  }
  // The destructor releases the current table's entries at once.
  EXPECT_EQ(Counted::live.load(), 0);
  Drain();
  EXPECT_EQ(Counted::live.load(), 0);
}

// A thread that ends with objects pending leaves them to the others.
TEST(Epoch, ObjectsOfAnEndedThreadAreReleased) {
  Drain();
  Map<int, Counted> m;
  std::thread([&] {
    for (int i = 0; i < 10; i++) m.Store(i, Counted(i));
    for (int i = 0; i < 10; i++) m.Delete(i);
  }).join();
  Drain();
  EXPECT_EQ(Counted::live.load(), 0);
}

// A value whose destructor uses a map again: releasing it runs map code from
// inside the reclaimer.
struct Reentrant {
  Map<int, int>* other = nullptr;
  int key = 0;
  ~Reentrant() {
    if (other != nullptr) {
      other->Store(key, key);
      other->Delete(key - 10000);
    }
  }
};

TEST(Epoch, DestructorsMayUseMaps) {
  Map<int, int> other;
  for (int i = 0; i < 2000; i++) other.Store(i, i);
  {
    Map<int, std::shared_ptr<Reentrant>> m;
    for (int i = 0; i < 1000; i++) {
      auto r = std::make_shared<Reentrant>();
      r->other = &other;
      r->key = 10000 + i;
      m.Store(i, std::move(r));
    }
    for (int i = 0; i < 1000; i++) m.Delete(i);
    Drain();
  }
  for (int i = 0; i < 1000; i++) {
    EXPECT_EQ(other.Load(10000 + i), (std::pair{10000 + i, true}));
    EXPECT_FALSE(other.Load(i).second);
  }
  EXPECT_EQ(other.Size(), 2000);
  Drain();
}

TEST(Epoch, GuardsNest) {
  Map<std::string, int> m;
  m.Store("a", 1);
  m.Store("b", 2);
  int sum = 0;
  m.RangeRelaxed([&](const std::string& k, int v) {
    sum += m.Load(k).first + v;
    m.Store(k, v + 10);  // retires the entry being visited; still readable here
    EXPECT_EQ(v, k == "a" ? 1 : 2);
    return true;
  });
  EXPECT_EQ(sum, 6);
  EXPECT_EQ(m.Load("a").first, 11);
  Drain();
}

}  // namespace
}  // namespace drovane::xsync
