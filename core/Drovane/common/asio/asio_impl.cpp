// Asio is compiled once, here.

#include <sys/mman.h>

#include <cstddef>
#include <mutex>
#include <new>

#include <boost/asio/detail/config.hpp>
#include <boost/asio/detail/epoll_reactor.hpp>
#include <boost/asio/detail/object_pool.hpp>

namespace {

// The reactor keeps the state of every socket it has ever registered, for
// reuse, until it is destroyed (an event read for a closed socket may still
// point at one). Made by plain new, each sat among the allocations of its
// own connection, so a few thousand closed connections left one state on
// nearly every page of the io threads' heaps and none of that memory could
// go back to the system. They live in slabs of their own instead.
class StateSlab {
 public:
  void* Take() {
    std::lock_guard lock(mu_);
    if (free_ == nullptr) Grow();
    Block* b = free_;
    free_ = b->next;
    return b;
  }

  void Give(void* p) noexcept {
    std::lock_guard lock(mu_);
    auto* b = static_cast<Block*>(p);
    b->next = free_;
    free_ = b;
  }

 private:
  using State = boost::asio::detail::epoll_reactor::descriptor_state;
  union Block {
    Block* next;
    alignas(State) unsigned char bytes[sizeof(State)];
  };
  static constexpr std::size_t kSlabBytes = 64 * 1024;

  void Grow() {
    void* slab = ::mmap(nullptr, kSlabBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (slab == MAP_FAILED) throw std::bad_alloc();
    auto* blocks = static_cast<Block*>(slab);
    for (std::size_t i = kSlabBytes / sizeof(Block); i-- > 0;) {
      blocks[i].next = free_;
      free_ = &blocks[i];
    }
  }

  std::mutex mu_;
  Block* free_ = nullptr;
};

StateSlab& Slab() {
  static auto* slab = new StateSlab;  // never destroyed: reactors outlive statics
  return *slab;
}

}  // namespace

namespace boost::asio::detail {

template <>
epoll_reactor::descriptor_state* object_pool_access::create<epoll_reactor::descriptor_state, bool>(bool locking) {
  void* p = Slab().Take();
  try {
    return new (p) epoll_reactor::descriptor_state(locking);
  } catch (...) {
    Slab().Give(p);
    throw;
  }
}

template <>
void object_pool_access::destroy<epoll_reactor::descriptor_state>(epoll_reactor::descriptor_state* o) {
  o->~descriptor_state();
  Slab().Give(o);
}

}  // namespace boost::asio::detail

#include <boost/asio/impl/src.hpp>
