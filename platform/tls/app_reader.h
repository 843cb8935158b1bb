#pragma once

// The reading side of an established TLS 1.3 connection whose handshake ran
// in another engine: it opens the peer's records with one keyed cipher,
// follows the peer's key updates, drops session tickets and reports alerts.
// It frames nothing: the caller hands it one whole record at a time.

#include <memory>

#include "platform/tls/record.h"

namespace platform::tls {

class ApplicationReader {
 public:
  // traffic_secret: the peer's first application traffic secret.
  ApplicationReader(CipherSuite suite, ByteView traffic_secret);
  ~ApplicationReader();

  enum class Event : std::uint8_t {
    kNone,    // consumed (a ticket, a key update, part of a message)
    kData,    // application data in the returned span
    kClosed,  // close_notify
  };
  struct Step {
    Event event = Event::kNone;
    std::span<std::uint8_t> data;
  };

  // Takes one whole record (header included). Its content is written to out
  // when out holds RecordCipher::ContentRoom(rec) bytes, otherwise in place
  // into rec; data points there. After an error, or once closed, every call
  // fails.
  Result<Step> HandleRecord(std::span<std::uint8_t> rec, std::span<std::uint8_t> out = {});

  // As HandleRecord, with application data's first head.size() bytes
  // written to head and the rest to out, which holds what is left of
  // RecordCipher::LeastRoom(rec) (a layer's frame header kept apart from
  // the data behind it); the counts in each. Other records are handled
  // whole, in place, with nothing reported in head or out.
  struct ApartStep {
    Event event = Event::kNone;
    std::size_t head = 0, rest = 0;
  };
  Result<ApartStep> HandleRecordApart(std::span<std::uint8_t> rec, std::span<std::uint8_t> head,
                                      std::span<std::uint8_t> out);

  // The first out.size() bytes of rec's plaintext, not authenticated
  // (RecordCipher::Peek): where to take it before it is handled.
  std::size_t Peek(std::span<const std::uint8_t> rec, std::span<std::uint8_t> out) {
    return over_ ? 0 : cipher_->Peek(rec, out);
  }

  // Whether the peer asked us to update our sending keys since the last
  // call; the caller then sends a KeyUpdate of its own.
  bool TakeUpdateRequest() {
    const bool r = update_requested_;
    update_requested_ = false;
    return r;
  }
  // Key updates followed so far.
  std::uint64_t generation() const { return generation_; }

 private:
  Status handle_handshake(ByteView content);
  // What an opened record's content means.
  Result<Step> after_open(ContentType type, std::span<std::uint8_t> content);
  std::unexpected<TlsError> fail(TlsError e);

  CipherSuite suite_;
  std::unique_ptr<RecordCipher> cipher_;
  Bytes partial_;  // a handshake message that continues in the next record
  bool update_requested_ = false;
  bool over_ = false;
  std::uint64_t generation_ = 0;
};

}  // namespace platform::tls
