#pragma once

// Record protection: one direction's AEAD state (key, IV, sequence number).
// Sealing and opening work in place, so a caller that keeps 5 bytes of room
// before its data writes each record with no copy.

#include <cstdint>

#include "platform/tls/common.h"

namespace platform::tls {

class RecordCipher {
 public:
  RecordCipher(CipherSuite suite, ByteView traffic_secret);
  ~RecordCipher();
  RecordCipher(const RecordCipher&) = delete;
  RecordCipher& operator=(const RecordCipher&) = delete;

  CipherSuite suite() const { return suite_; }
  std::uint64_t sequence() const { return seq_; }
  const Bytes& secret() const { return secret_; }

  // Bytes a sealed record adds around n bytes of content: header, inner type,
  // padding, tag.
  static constexpr std::size_t Overhead(std::size_t padding = 0) {
    return kRecordHeaderLen + 1 + padding + kAeadTagLen;
  }

  // Seals rec[5, 5+n) as one record of the given inner type, with padding
  // zero bytes, writing the header into rec[0, 5). rec must hold
  // Overhead(padding)+n bytes; n at most 16384. Returns the record's length.
  std::size_t Seal(ContentType type, std::span<std::uint8_t> rec, std::size_t n, std::size_t padding = 0);

  struct Opened {
    ContentType type;
    std::span<std::uint8_t> content;  // inside the record passed in
  };
  // Opens one whole record (header included) in place.
  Result<Opened> Open(std::span<std::uint8_t> rec);
  // Opens rec with its content written to out instead, which holds at
  // least ContentRoom(rec) bytes (out may be rec's own content). On an
  // error out may hold garbage.
  Result<Opened> Open(std::span<const std::uint8_t> rec, std::uint8_t* out);
  // The same into out, which may be one byte short of ContentRoom(rec): the
  // last byte (the inner type of a record without padding) is then opened
  // apart, so a buffer sized to the content alone takes it.
  Result<Opened> Open(std::span<const std::uint8_t> rec, std::span<std::uint8_t> out);
  // The same with the content's first head.size() bytes written to head
  // and the rest to out (a layer's frame header apart from the data that
  // follows it); the counts of content in each.
  struct OpenedApart {
    ContentType type;
    std::size_t head = 0, rest = 0;
  };
  Result<OpenedApart> OpenApart(std::span<const std::uint8_t> rec, std::span<std::uint8_t> head,
                                std::span<std::uint8_t> out);
  // The first out.size() bytes of rec's inner plaintext (at most its
  // length), not authenticated: a hint of where the record is to go before
  // it is opened, never to be acted on. The count.
  std::size_t Peek(std::span<const std::uint8_t> rec, std::span<std::uint8_t> out);
  // The bytes a record's opened content can take: its body less the tag.
  static std::size_t ContentRoom(std::span<const std::uint8_t> rec) {
    return rec.size() > kRecordHeaderLen + kAeadTagLen ? rec.size() - kRecordHeaderLen - kAeadTagLen : 0;
  }
  // The least room Open with a span takes: ContentRoom less the type byte.
  static std::size_t LeastRoom(std::span<const std::uint8_t> rec) {
    const std::size_t n = ContentRoom(rec);
    return n > 0 ? n - 1 : 0;
  }

 private:
  void nonce(std::uint8_t out[12]) const;
  CipherSuite suite_;
  Bytes secret_;
  Bytes iv_;
  std::uint64_t seq_ = 0;
  void* ctx_ = nullptr;  // EVP_CIPHER_CTX keyed once
  bool seal_ready_ = false;
  bool open_ready_ = false;
};

// Appends payload to out as records of the given type, 16384 bytes each at
// most (an empty payload is one empty record): in the clear with the record
// version 3.minor, or sealed by c.
void AppendPlainRecords(Bytes& out, ContentType type, ByteView payload, std::uint8_t minor = 0x03);
void AppendSealedRecords(Bytes& out, RecordCipher& c, ContentType type, ByteView payload);
// An alert record (fatal unless close_notify): sealed when c is given.
void AppendAlert(Bytes& out, RecordCipher* c, Alert a);

}  // namespace platform::tls
