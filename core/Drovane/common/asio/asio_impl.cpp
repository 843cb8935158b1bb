// Asio is compiled once, here.

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <boost/asio/detail/config.hpp>
#include <boost/asio/detail/epoll_reactor.hpp>
#include <boost/asio/detail/object_pool.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/version.hpp>

#include "common/asio/socket_states.h"

// The reactor's private members below, and the pool's, are Asio's
// internals: recheck them (epoll_reactor, object_pool) on a Boost upgrade.
static_assert(BOOST_VERSION == 108100, "the reactor's states checked against Boost 1.81 only");

namespace {

using boost::asio::detail::epoll_reactor;
using boost::asio::detail::object_pool;
using boost::asio::detail::object_pool_access;
using State = epoll_reactor::descriptor_state;

// The reactor keeps the state of every socket it has ever registered, for
// reuse (an event read for a closed socket may still point at one). Made by
// plain new, each sat among the allocations of its own connection, so a few
// thousand closed connections left one state on nearly every page of the io
// threads' heaps and none of that memory could go back to the system. They
// live in pages of their own instead, and a page none of whose states is
// kept goes back.
constexpr std::size_t kPageBytes = 4096;

struct Block {
  // The give-back round that found the state unused on its reactor's list;
  // 0 while in use.
  std::uint64_t round = 0;
  alignas(State) unsigned char bytes[sizeof(State)];
};

struct Page {
  Page* prev = nullptr;  // among the pages with a free block
  Page* next = nullptr;
  Block* free = nullptr;  // linked through the blocks' first bytes
  std::size_t used = 0;
};

constexpr std::size_t kFirstBlock = (sizeof(Page) + alignof(Block) - 1) / alignof(Block) * alignof(Block);
constexpr std::size_t kBlocksPerPage = (kPageBytes - kFirstBlock) / sizeof(Block);
static_assert(kBlocksPerPage >= 16);

Block* BlockOf(State* s) {
  return reinterpret_cast<Block*>(reinterpret_cast<unsigned char*>(s) - offsetof(Block, bytes));
}
Page* PageOf(Block* b) {
  return reinterpret_cast<Page*>(reinterpret_cast<std::uintptr_t>(b) & ~std::uintptr_t{kPageBytes - 1});
}
Block*& NextFree(Block* b) { return *reinterpret_cast<Block**>(b->bytes); }

class StatePages {
 public:
  Block* Take() {
    std::lock_guard lock(mu_);
    if (open_ == nullptr) Grow();
    Page* p = open_;
    Block* b = p->free;
    p->free = NextFree(b);
    ++p->used;
    ++states_;
    if (p->free == nullptr) Unlink(p);
    b->round = 0;
    return b;
  }

  void Give(Block* b) noexcept {
    std::lock_guard lock(mu_);
    Page* p = PageOf(b);
    if (p->free == nullptr) Link(p);
    NextFree(b) = p->free;
    p->free = b;
    --p->used;
    --states_;
    if (p->used == 0) {
      Unlink(p);
      ::munmap(p, kPageBytes);
      --pages_;
    }
  }

  drovane::asio_glue::SocketStateStats Stats() {
    std::lock_guard lock(mu_);
    return {pages_, states_};
  }

 private:
  void Grow() {
    void* m = ::mmap(nullptr, kPageBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) throw std::bad_alloc();
    auto* p = new (m) Page;
    auto* blocks = reinterpret_cast<Block*>(static_cast<unsigned char*>(m) + kFirstBlock);
    for (std::size_t i = kBlocksPerPage; i-- > 0;) {
      Block* b = new (&blocks[i]) Block;
      NextFree(b) = p->free;
      p->free = b;
    }
    Link(p);
    ++pages_;
  }

  void Link(Page* p) noexcept {
    p->prev = nullptr;
    p->next = open_;
    if (open_ != nullptr) open_->prev = p;
    open_ = p;
  }

  void Unlink(Page* p) noexcept {
    if (p->prev != nullptr) p->prev->next = p->next;
    if (p->next != nullptr) p->next->prev = p->prev;
    if (open_ == p) open_ = p->next;
    p->prev = p->next = nullptr;
  }

  std::mutex mu_;
  Page* open_ = nullptr;
  std::size_t pages_ = 0;
  std::size_t states_ = 0;
};

StatePages& Pages() {
  static auto* pages = new StatePages;  // never destroyed: reactors outlive statics
  return *pages;
}

// Reaching the reactor's and the pool's private members: an explicit
// instantiation may name them, and hands them to a friend.
template <typename Tag, typename Tag::type Member>
struct Reach {
  friend typename Tag::type Reached(Tag) { return Member; }
};
struct ReactorPool {
  using type = object_pool<State> epoll_reactor::*;
  friend type Reached(ReactorPool);
};
struct ReactorPoolMutex {
  using type = boost::asio::detail::conditionally_enabled_mutex epoll_reactor::*;
  friend type Reached(ReactorPoolMutex);
};
struct ReactorPoller {
  using type = int epoll_reactor::*;
  friend type Reached(ReactorPoller);
};
struct PoolFreeList {
  using type = State* object_pool<State>::*;
  friend type Reached(PoolFreeList);
};
template struct Reach<ReactorPool, &epoll_reactor::registered_descriptors_>;
template struct Reach<ReactorPoolMutex, &epoll_reactor::registered_descriptors_mutex_>;
template struct Reach<ReactorPoller, &epoll_reactor::epoll_fd_>;
template struct Reach<PoolFreeList, &object_pool<State>::free_list_>;

// What the entries of the poller point at (the data of each, from
// /proc/self/fdinfo), sorted; false if it cannot be read.
bool PollerEntries(int epoll_fd, std::vector<std::uintptr_t>& out) {
  std::ifstream in("/proc/self/fdinfo/" + std::to_string(epoll_fd));
  if (!in) return false;
  for (std::string word; in >> word;) {
    if (word != "data:") continue;
    if (!(in >> word)) return false;
    out.push_back(static_cast<std::uintptr_t>(std::strtoull(word.c_str(), nullptr, 16)));
  }
  std::sort(out.begin(), out.end());
  return true;
}

std::atomic<std::uint64_t> g_round{0};

}  // namespace

namespace boost::asio::detail {

template <>
epoll_reactor::descriptor_state* object_pool_access::create<epoll_reactor::descriptor_state, bool>(bool locking) {
  Block* b = Pages().Take();
  try {
    return new (b->bytes) epoll_reactor::descriptor_state(locking);
  } catch (...) {
    Pages().Give(b);
    throw;
  }
}

template <>
void object_pool_access::destroy<epoll_reactor::descriptor_state>(epoll_reactor::descriptor_state* o) {
  Block* b = BlockOf(o);
  o->~descriptor_state();
  Pages().Give(b);
}

// As Asio's, and a state taken back into use is no longer a candidate to go.
template <>
template <>
epoll_reactor::descriptor_state* object_pool<epoll_reactor::descriptor_state>::alloc<bool>(bool locking) {
  State* o = free_list_;
  if (o) {
    free_list_ = object_pool_access::next(free_list_);
    BlockOf(o)->round = 0;
  } else {
    o = object_pool_access::create<State>(locking);
  }
  object_pool_access::next(o) = live_list_;
  object_pool_access::prev(o) = 0;
  if (live_list_) object_pool_access::prev(live_list_) = o;
  live_list_ = o;
  return o;
}

}  // namespace boost::asio::detail

namespace drovane::asio_glue {

// A state on the reactor's free list went through deregistration: its
// descriptor left the poller (closed, or removed when it may have had a
// duplicate), and the reactor dequeues every event an earlier poll queued
// before it polls again. So once a round has seen it unused, and the thread
// has polled since, nothing points at it any more; unless Asio took a
// descriptor for its own that was duplicated after all, whose poller entry
// then outlives the close. The poller's entries are checked for that.
std::size_t ReleaseIdleSocketStates(boost::asio::io_context& ctx, std::uint64_t& round) {
  auto& reactor = boost::asio::use_service<epoll_reactor>(ctx);
  auto& pool = reactor.*Reached(ReactorPool{});
  auto& mu = reactor.*Reached(ReactorPoolMutex{});
  State*& free_list = pool.*Reached(PoolFreeList{});
  const std::uint64_t previous = round;
  const std::uint64_t now = g_round.fetch_add(1, std::memory_order_relaxed) + 1;
  round = now;
  const auto due = [previous](State* s) { return previous != 0 && BlockOf(s)->round == previous; };

  bool any = false;
  {
    boost::asio::detail::conditionally_enabled_mutex::scoped_lock lock(mu);
    for (State* s = free_list; s != nullptr && !any; s = object_pool_access::next(s)) any = due(s);
  }
  std::vector<std::uintptr_t> watched;
  if (any && !PollerEntries(reactor.*Reached(ReactorPoller{}), watched)) any = false;

  State* gone = nullptr;
  {
    boost::asio::detail::conditionally_enabled_mutex::scoped_lock lock(mu);
    for (State** link = &free_list; *link != nullptr;) {
      State* s = *link;
      if (any && due(s) && !std::binary_search(watched.begin(), watched.end(), reinterpret_cast<std::uintptr_t>(s))) {
        *link = object_pool_access::next(s);
        object_pool_access::next(s) = gone;
        gone = s;
      } else {
        BlockOf(s)->round = now;
        link = &object_pool_access::next(s);
      }
    }
  }
  std::size_t n = 0;
  while (gone != nullptr) {
    State* s = gone;
    gone = object_pool_access::next(s);
    object_pool_access::destroy(s);
    ++n;
  }
  return n;
}

SocketStateStats SocketStates() { return Pages().Stats(); }

}  // namespace drovane::asio_glue

#include <boost/asio/impl/src.hpp>
