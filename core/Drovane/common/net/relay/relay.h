#pragma once

#include <cstddef>

#include "common/async/task.h"
#include "common/net/conn.h"

namespace drovane::net {

// Size of the pooled buffers the copy moves data in: a read waits in one of
// kRelayBufferSize; once a read fills its buffer (a bulk transfer) the next
// ones get kRelayBulkBufferSize, the largest pooled size, and keep it while
// reads bring at least kRelayBulkKeep bytes. A layer's reads (decrypted
// chunks, records) often end short of the buffer in the middle of a
// transfer; a smaller read means it has paused or ended, and the next read
// waits in the small buffer again.
inline constexpr std::size_t kRelayBufferSize = 32 * 1024;
inline constexpr std::size_t kRelayBulkBufferSize = 64 * 1024;
inline constexpr std::size_t kRelayBulkKeep = 16 * 1024;
// A bulk direction from a layer (decrypted streams) to a plain socket,
// past kRelayLargeAfter bytes, reads into one block of kRelayLargeBlock
// kept for the copy while reads bring at least kRelayBulkKeep: one pass
// through the layers and one send (one wake-up of the reading program)
// then move what the layers hold, not one pooled buffer's worth.
inline constexpr std::size_t kRelayLargeAfter = 1024 * 1024;
inline constexpr std::size_t kRelayLargeBlock = 256 * 1024;
// A direction between two plain sockets moves its first bytes in pooled
// buffers (recv and send: for a short exchange cheaper than filling and
// draining a pipe) and turns to splice once a read fills its buffer or this
// many bytes have moved.
inline constexpr std::size_t kRelaySpliceAfter = 64 * 1024;
// At most this many splice pipes exist per io thread; while all are in use,
// directions move their chunks in pooled buffers.
inline constexpr int kSplicePipesPerThread = 64;
// A new splice pipe is enlarged to this while the process's enlarged pipes
// fit a budget: a quarter of the user's pipe-user-pages-soft, or
// kSplicePipeDefaultBudget when the user has no soft limit. Past it pipes
// keep the kernel's default size.
inline constexpr std::size_t kSplicePipeSize = 256 * 1024;
inline constexpr std::size_t kSplicePipeDefaultBudget = 16 * 1024 * 1024;

// The enlarged pipes' capacity in bytes: the budget, what open pipes hold
// now (idle ones in the io threads' caches included), and the most held at
// once since the last SetSplicePipeBudget.
struct SplicePipeMemory {
  std::size_t budget = 0, enlarged = 0, peak = 0;
};
SplicePipeMemory SplicePipeStats();
// Replaces the budget (pipes already enlarged stay); the old one.
std::size_t SetSplicePipeBudget(std::size_t bytes);

// Copies from src to dst until src ends; the count written and the error that
// stopped it, none at a clean end of src.
//
// Reads go to the innermost replaceable reader of src and writes to the
// innermost replaceable writer of dst; bytes that the layers passed over hold
// (ReadCached) are written first. The chain is looked at again after every
// chunk, so a layer that becomes replaceable later (a handshake done) is then
// bypassed too. Observers sit in the connections' hooks, which the innermost
// ends run, so no layer keeps a copy from the raw sockets. When both
// innermost ends are plain TCP sockets of the caller's executor the data move
// with splice() through a pipe and never enter user space (the splice runs
// the sockets' hooks for every chunk); otherwise in pooled buffers. The pipe
// comes from the io thread's cache while bytes move and goes back empty; when
// the thread has none free, that chunk goes in buffers. A direction that keeps
// finding data lets the thread's other work run after about 1 MiB; one
// that splices waits after a read of less than a page, and otherwise a
// direction reads until a read would block (that wait costs no system
// call).
//
// A bulk transfer from a plain TCP socket to a writer of the same executor
// (or one that takes reservations from any thread) that offers its own
// send buffer (InPlaceWriter, relay/in_place.h) reads straight into that
// buffer, paced as the splice path is.
//
// A bulk transfer between an end that hands off across threads
// (HandsOffAcrossThreads, relay/in_place.h) and a plain TCP socket of
// another io thread reads on the reader's thread and writes on the
// writer's, the chunks handed over whole through a bounded queue that
// holds the reader while full.
//
// The splice and in-place paths do not follow deadlines set on the
// sockets; they end when either end is closed.
Task<IoResult> Copy(ConnPtr dst, ConnPtr src);

// Copies both directions between left and right until both are done; the
// right-to-left direction runs as a task of its own on the caller's executor,
// which should be the executor both connections live on. A direction that
// ends cleanly half-closes its destination (through the first layer that can
// close its write side, or whole when none can); one that fails closes its
// destination, which ends the other direction too. Both connections are
// closed, left first, when it returns. right is taken for the side dialled
// last: on the splice path its direction begins with a wait for bytes rather
// than a read.
Task<void> Relay(ConnPtr left, ConnPtr right);

}  // namespace drovane::net
