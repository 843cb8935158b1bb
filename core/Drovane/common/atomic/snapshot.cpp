#include "common/atomic/snapshot.h"

#include <mutex>
#include <vector>

namespace drovane::atomic::detail {

namespace {

struct SlotEntry {
  std::uint64_t uid = 0;
  std::shared_ptr<SlotBase> slot;
};

struct SlotTable {
  std::vector<SlotEntry> entries;
};

// A plain pointer, so a read tests it without the thread-local's guard; the
// owner below frees the table when the thread ends and marks it gone, so
// reads during the thread's last destructors take the slow path.
thread_local SlotTable* t_table = nullptr;
thread_local bool t_table_gone = false;

struct SlotTableOwner {
  ~SlotTableOwner() {
    delete t_table;
    t_table = nullptr;
    t_table_gone = true;
  }
};
thread_local SlotTableOwner t_table_owner;

struct CellIndices {
  std::mutex mu;
  std::uint32_t next = 0;
  std::uint64_t nextUid = 1;
  std::vector<std::uint32_t> free;
};

CellIndices& Indices() {
  static auto* indices = new CellIndices;  // outlives every static cell
  return *indices;
}

}  // namespace

SlotBase* FindSlot(std::uint32_t index, std::uint64_t uid) noexcept {
  SlotTable* t = t_table;
  if (!t || index >= t->entries.size()) return nullptr;
  const SlotEntry& e = t->entries[index];
  return e.uid == uid ? e.slot.get() : nullptr;
}

void KeepSlot(std::uint32_t index, std::uint64_t uid, std::shared_ptr<SlotBase> slot) {
  if (t_table_gone) return;
  if (!t_table) {
    (void)&t_table_owner;  // registers the owner's destructor for this thread
    t_table = new SlotTable;
  }
  auto& entries = t_table->entries;
  if (index >= entries.size()) entries.resize(index + 1);
  entries[index] = SlotEntry{uid, std::move(slot)};
}

std::pair<std::uint32_t, std::uint64_t> AcquireCellIndex() {
  auto& c = Indices();
  std::lock_guard lock(c.mu);
  std::uint32_t index;
  if (!c.free.empty()) {
    index = c.free.back();
    c.free.pop_back();
  } else {
    index = c.next++;
  }
  return {index, c.nextUid++};
}

void ReleaseCellIndex(std::uint32_t index) noexcept {
  auto& c = Indices();
  std::lock_guard lock(c.mu);
  c.free.push_back(index);
}

}  // namespace drovane::atomic::detail
