#pragma once

// A TLS client connection over any stream connection, verified per Config.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>

#include "common/async/task.h"
#include "common/error/error.h"
#include "common/net/layer.h"
#include "component/tls/config.h"
#include "context/context.h"

namespace drovane::tls {

// A TLS client connection. Reads and writes carry application data; deadlines
// are those of the wrapped connection. Upstream gives the wrapped connection
// (bytes change on the way, so neither direction is replaceable). A read
// may take the plaintext of several whole records already received, up to
// the buffer's size (a relay then writes one large chunk where a peer sent
// many records).
//
// Reads are cancel-safe: a read cancelled at any point loses nothing. Bytes a
// write reports as written go out before anything written later, even when
// the write itself was cancelled before they reached the wrapped connection.
class Conn : public net::CodecLayer {
 public:
  ~Conn() override;
  // The handshake's outcome.
  virtual ConnectionState State() const = 0;

  // For a layer above that moves to the wrapped connection mid-stream (the
  // Vision flow), before its first read: from then on a read takes at most
  // one record, so nothing after the record that ends the TLS stream is
  // opened as one.
  virtual void ReadRecordByRecord();
  // For that layer: the plaintext of the record being read that no Read has
  // returned yet, then the received bytes not yet taken into a record.
  // Each moves up to p.size() bytes out; nullopt where the connection
  // cannot hand them over.
  virtual std::optional<std::size_t> TakePendingPlaintext(std::span<std::uint8_t> p);
  virtual std::optional<std::size_t> TakeUnprocessed(std::span<std::uint8_t> p);

  // Without waiting: the plaintext of the whole records already received,
  // up to p.size() bytes, as Read gives it (for a layer above that frames
  // many small messages, to take them in one go); nullopt where the
  // connection cannot say. An error is left for the next Read. Not for a
  // layer that may move to the wrapped connection mid-stream: it decrypts
  // whatever whole records have come.
  virtual std::optional<std::size_t> ReadReceived(std::span<std::uint8_t> p);
  // Waits, taking no plaintext, until ReadReceived has something to take:
  // that layer then opens the records that come straight into its own
  // buffers, where a Read of a byte would open the next record apart. A
  // failure or the end is left for the next Read to give; a connection
  // without ReadReceived fails at once.
  virtual Task<Status> AwaitReceived();

  // As ReadReceived, for a layer that frames its bytes (a header, then
  // data): the next whole record's plaintext, its first head.size() bytes
  // into head and the rest into rest, so that a record holding a frame's
  // header and the start of its data opens without a copy; the counts
  // written to each. Only while no record is part read and rest takes all
  // the record holds past head; nullopt otherwise, and where the
  // connection cannot. {0, 0} when no whole record with data has come.
  struct Apart {
    std::size_t head = 0, rest = 0;
  };
  virtual std::optional<Apart> ReadReceivedApart(std::span<std::uint8_t> head, std::span<std::uint8_t> rest);
  // The first p.size() bytes of the next whole record's plaintext, opened
  // but neither authenticated nor taken: for such a layer to tell whether
  // to wait for a reader before it reads the record, never to act on. 0
  // when no whole record has come; nullopt where a record is part read or
  // the connection cannot.
  virtual std::optional<std::size_t> PeekReceived(std::span<std::uint8_t> p);
  // Right after ReadReceivedApart: p, the end of what it wrote to rest, is
  // given back, for the next reads to take first (what was not the
  // layer's to put there).
  virtual void GiveBackReceived(std::span<const std::uint8_t> p);

  // Writes the parts one after another as one Write of them all would
  // (records are cut from the whole), without first copying them into one
  // buffer where the connection can: a layer above's small headers around
  // large payloads. Counted as Write counts.
  virtual Task<net::IoResult> WriteParts(std::span<const std::span<const std::uint8_t>> parts);

 protected:
  explicit Conn(net::ConnPtr raw) : CodecLayer(std::move(raw)) {}
};

using ConnPtr = std::shared_ptr<Conn>;

// Runs the client handshake over raw under ctx (null: no limit besides raw's
// deadlines). On failure raw is closed and the error is the verification's,
// the context's or the handshake's. Settings with an ECH configuration list
// run our own engine instead (OpenSSL here has no ECH).
Task<Result<ConnPtr>> Client(net::ConnPtr raw, const Config& cfg, Context::Ptr ctx = nullptr);

// "tls: either ServerName or InsecureSkipVerify must be specified in the tls.Config"
extern const Error kNoServerName;

}  // namespace drovane::tls
