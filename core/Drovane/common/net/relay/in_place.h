#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "common/async/task.h"
#include "common/error/error.h"
#include "common/net/conn.h"

namespace drovane::net {

// A writer with a send buffer of its own that the copy may read a socket
// straight into, with no chunk in between (a stream of a multiplexed
// transport, which would copy every chunk into that buffer anyway). A
// connection offers it by deriving from this class beside Conn; the copy
// uses it between a plain TCP socket and such a writer of the same
// executor (or of any, when it says so), once the transfer proves bulk.
class InPlaceWriter {
 public:
  struct Room {
    std::span<std::uint8_t> first, second;  // second: empty unless the room wraps
  };
  // Room for up to max bytes, waiting for some; an error ends the copy.
  virtual Task<Result<Room>> ReserveWrite(std::size_t max) = 0;
  // Sends the first n bytes of the room just reserved, which were filled;
  // 0 gives the room back (the copy does before it waits for the socket).
  virtual void CommitWrite(std::size_t n) = 0;
  // Whether a codec layer over the writer may seal its frames straight into
  // a reserved room as well: the room is then all in first, a commit of 0
  // gives it back unused, and the commit is the whole write (the writer
  // counts nothing of it apart).
  virtual bool LendsToLayers() const { return false; }
  // Whether a copy on another thread than the writer's may reserve and
  // commit (the writer locks what they touch).
  virtual bool ReservesFromAnyThread() const { return false; }

 protected:
  ~InPlaceWriter() = default;
};

// A reader that receives into buffers of its own, one per frame of its
// transport (a stream of a multiplexed transport): a read hands those
// buffers over whole instead of copying them into the copy's, which writes
// them to a plain TCP socket as they lie and gives them back. A connection
// offers it by deriving from this class beside Conn; the copy uses it once
// the transfer proves bulk.
class LendingReader {
 public:
  struct Lent {
    std::vector<std::vector<std::uint8_t>> bufs;
    std::size_t skip = 0;  // of bufs.front(), read before
  };
  // As Read, from any thread: waits for bytes, then moves whole buffers of
  // them into lent (which must hold none): one, and more while all of them
  // come to at most max bytes; the count lent, or the error Read gives.
  virtual Task<IoResult> ReadLent(Lent& lent, std::size_t max) = 0;
  // Takes the buffers back for reuse, lent left empty.
  virtual void GiveBack(Lent& lent) = 0;

 protected:
  ~LendingReader() = default;
};

// A writer that keeps what it sends until the peer has it (a stream of a
// transport that sends again from its own buffer) and can keep a chunk
// given to it as it is, instead of copying it in: the handoff between
// threads hands its read chunks over so.
class ChunkWriter {
 public:
  using GiveBack = std::function<void(std::unique_ptr<std::uint8_t[]>)>;
  // Writes data[0, n) of a block of size bytes, waiting for room as Write
  // does. The block goes to give_back once the writer is done with it (on
  // its own thread, or at once when the write fails).
  virtual Task<IoResult> WriteChunk(std::unique_ptr<std::uint8_t[]> data, std::size_t n, std::size_t size,
                                    GiveBack give_back) = 0;

 protected:
  ~ChunkWriter() = default;
};

// A writer that frames what it is given and can put a frame's header in
// the room a buffer holds in front of its data (WriteBuffer): header and
// data then go on as one piece instead of the header as a small piece of
// its own. The copy reads into its buffers behind that much room.
class HeadroomWriter {
 public:
  virtual std::size_t WriteHeadroom() const noexcept = 0;

 protected:
  ~HeadroomWriter() = default;
};

// An end whose reads and writes run on its own connection's thread, one
// for all the connection's streams: a bulk copy between it and a plain TCP
// socket of another io thread reads on the reader's thread and writes on
// the writer's, the chunks handed between them through a bounded queue, so
// that the socket's system calls leave the connection's thread.
class HandsOffAcrossThreads {
 protected:
  ~HandsOffAcrossThreads() = default;
};

}  // namespace drovane::net
