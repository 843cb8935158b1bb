#include "common/xsync/epoch.h"

#include <mutex>

namespace drovane::xsync::detail {

constinit std::atomic<std::uint64_t> g_epoch{1};

namespace {

// Retires between two attempts to push the epoch on: an attempt reads every
// thread record, so it is spread over several removals.
constexpr std::uint32_t kRetiresPerAdvance = 32;

constinit std::atomic<ThreadRecord*> g_records{nullptr};

struct Bag {
  std::uint64_t epoch = 0;
  Retired* head = nullptr;
  std::size_t count = 0;
};

// Objects left by threads that have ended; released by whoever advances next.
struct OrphanBag {
  std::uint64_t epoch;
  Retired* head;
  OrphanBag* next;
};
constinit std::mutex g_orphan_mu;
constinit OrphanBag* g_orphans = nullptr;
constinit std::atomic<bool> g_have_orphans{false};

// Trivially destructible, so it stays usable while other thread-local
// destructors run after ThreadExit's.
struct ThreadState {
  Bag bags[3];
  std::size_t pending = 0;
  std::uint32_t retires = 0;
  bool exited = false;
};
constinit thread_local ThreadState tls_state;

struct ThreadExit {
  void Touch() {}
  ~ThreadExit();
};
thread_local ThreadExit tls_exit;

void FreeList(Retired* r) {
  while (r != nullptr) {
    Retired* next = r->next_retired;
    r->reclaim(r);
    r = next;
  }
}

void AddOrphans(std::uint64_t epoch, Retired* head) {
  if (head == nullptr) return;
  auto* o = new OrphanBag{epoch, head, nullptr};
  std::lock_guard lock(g_orphan_mu);
  o->next = g_orphans;
  g_orphans = o;
  g_have_orphans.store(true, std::memory_order_relaxed);
}

void DrainOrphans() {
  if (!g_have_orphans.load(std::memory_order_relaxed)) return;
  const std::uint64_t e = g_epoch.load(std::memory_order_seq_cst);
  OrphanBag* ready = nullptr;
  {
    std::lock_guard lock(g_orphan_mu);
    for (OrphanBag** p = &g_orphans; *p != nullptr;) {
      if ((*p)->epoch + 2 <= e) {
        OrphanBag* o = *p;
        *p = o->next;
        o->next = ready;
        ready = o;
      } else {
        p = &(*p)->next;
      }
    }
    g_have_orphans.store(g_orphans != nullptr, std::memory_order_relaxed);
  }
  while (ready != nullptr) {
    OrphanBag* next = ready->next;
    FreeList(ready->head);
    delete ready;
    ready = next;
  }
}

// Moves the epoch on when every open read section has seen the current one.
void TryAdvance() {
  std::uint64_t e = g_epoch.load(std::memory_order_seq_cst);
  for (ThreadRecord* r = g_records.load(std::memory_order_acquire); r != nullptr; r = r->next) {
    const std::uint64_t s = r->state.load(std::memory_order_seq_cst);
    if ((s & 1) != 0 && (s >> 1) != e) return;
  }
  // A failure means another thread advanced it: progress all the same.
  g_epoch.compare_exchange_strong(e, e + 1, std::memory_order_seq_cst);
}

// Frees the bags that no reader can reach any more. Each list is detached
// before it is freed, since destructors may retire objects in turn.
void Collect(ThreadState& ts) {
  for (Bag& b : ts.bags) {
    const std::uint64_t e = g_epoch.load(std::memory_order_seq_cst);
    if (b.head != nullptr && b.epoch + 2 <= e) {
      Retired* list = b.head;
      ts.pending -= b.count;
      b.head = nullptr;
      b.count = 0;
      FreeList(list);
    }
  }
}

void Advance(ThreadState& ts) {
  TryAdvance();
  Collect(ts);
  DrainOrphans();
}

ThreadExit::~ThreadExit() {
  ThreadState& ts = tls_state;
  ts.exited = true;
  for (Bag& b : ts.bags) {
    AddOrphans(b.epoch, b.head);
    b = Bag{};
  }
  ts.pending = 0;
  if (ThreadRecord* r = tls_record) {
    tls_record = nullptr;
    r->depth = 0;
    r->state.store(0, std::memory_order_release);
    r->in_use.store(false, std::memory_order_release);
  }
}

}  // namespace

ThreadRecord* AcquireRecord() {
  // Registers the exit hook; a thread already past it keeps its record.
  if (!tls_state.exited) tls_exit.Touch();
  for (ThreadRecord* r = g_records.load(std::memory_order_acquire); r != nullptr; r = r->next) {
    bool expected = false;
    if (!r->in_use.load(std::memory_order_relaxed) &&
        r->in_use.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
      tls_record = r;
      return r;
    }
  }
  auto* r = new ThreadRecord;
  r->in_use.store(true, std::memory_order_relaxed);
  ThreadRecord* head = g_records.load(std::memory_order_relaxed);
  do {
    r->next = head;
  } while (!g_records.compare_exchange_weak(head, r, std::memory_order_release, std::memory_order_relaxed));
  tls_record = r;
  return r;
}

void Retire(Retired* r) {
  ThreadState& ts = tls_state;
  // Read after the caller unlinked the object: any reader that still holds it
  // announced this epoch or an earlier one.
  const std::uint64_t e = g_epoch.load(std::memory_order_seq_cst);
  r->next_retired = nullptr;
  if (ts.exited) {
    AddOrphans(e, r);
    return;
  }
  Bag& b = ts.bags[e % 3];
  Retired* stale = nullptr;
  if (b.epoch != e) {
    // Same slot, three epochs back or more: already safe.
    stale = b.head;
    ts.pending -= b.count;
    b.head = nullptr;
    b.count = 0;
    b.epoch = e;
  }
  r->next_retired = b.head;
  b.head = r;
  b.count++;
  ts.pending++;
  FreeList(stale);
  if (++ts.retires >= kRetiresPerAdvance) {
    ts.retires = 0;
    Advance(ts);
  }
}

void NoteExits() {
  ThreadState& ts = tls_state;
  if (ts.pending != 0 || g_have_orphans.load(std::memory_order_relaxed)) Advance(ts);
}

bool Quiesce() {
  ThreadState& ts = tls_state;
  for (int i = 0; i < 4 && (ts.pending != 0 || g_have_orphans.load(std::memory_order_relaxed)); i++) {
    Advance(ts);
  }
  return ts.pending == 0;
}

std::size_t PendingForTesting() { return tls_state.pending; }

}  // namespace drovane::xsync::detail
