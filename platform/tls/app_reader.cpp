/*
 * Opens the records of a connection whose handshake is already done and turns each into an event
 * for the caller. HandleRecord and HandleRecordApart differ in where the plaintext lands, but both
 * pass the inner type through after_open, which judges data, alerts and handshake messages alike.
 * Handshake bytes go on to handle_handshake, which keeps an unfinished message in partial_ and
 * swaps cipher_ when the peer changes keys. Records must therefore arrive whole and in the order
 * they were sent. Once over_ is set, both calls refuse further records.
 */
#include "platform/tls/app_reader.h"

#include <cstring>

#include <openssl/crypto.h>

#include "platform/tls/key_schedule.h"

namespace platform::tls {

namespace {

// The longest post-handshake message taken: a ticket is far shorter.
constexpr std::size_t kMaxMessage = 65536 + 4;

}  // namespace

ApplicationReader::ApplicationReader(CipherSuite suite, ByteView traffic_secret)
    : suite_(suite), cipher_(std::make_unique<RecordCipher>(suite, traffic_secret)) {}

ApplicationReader::~ApplicationReader() = default;

// Sets over_ before handing the error on, so a failure is final. Helpers that return a plain Fail
// leave over_ alone and rely on their caller to route the error through here.
std::unexpected<TlsError> ApplicationReader::fail(TlsError e) {
  over_ = true;
  return std::unexpected(std::move(e));
}

Result<ApplicationReader::Step> ApplicationReader::HandleRecord(std::span<std::uint8_t> rec,
                                                                std::span<std::uint8_t> out) {
  if (over_) return Fail(Alert::kInternalError, "connection is over");
  if (rec.size() < kRecordHeaderLen) return fail({Alert::kDecodeError, "record too short"});
  // Into out even when it holds the content alone: a layer above that
  // reads a frame's exact rest would otherwise get every record that ends
  // a frame opened in place and copied.
  const auto to = out.size() >= RecordCipher::LeastRoom(rec)
                      ? out
                      : std::span<std::uint8_t>(rec.data() + kRecordHeaderLen, RecordCipher::ContentRoom(rec));
  // Under TLS 1.3 a protected record shows application_data as its outer type whatever it carries;
  // the real type is known only once it is opened.
  if (rec[0] != static_cast<std::uint8_t>(ContentType::kApplicationData))
    return fail({Alert::kUnexpectedMessage, "unexpected record type after the handshake"});
  auto opened = cipher_->Open(rec, to);
  if (!opened) return fail(opened.error());
  return after_open(opened->type, opened->content);
}

Result<ApplicationReader::Step> ApplicationReader::after_open(ContentType type, std::span<std::uint8_t> content) {
  switch (type) {
    case ContentType::kApplicationData:
      if (!partial_.empty()) return fail({Alert::kUnexpectedMessage, "application data inside a handshake message"});
      return Step{Event::kData, content};
    case ContentType::kAlert:
      if (content.size() != 2) return fail({Alert::kDecodeError, "bad alert"});
      // An alert ends reading whether it is close_notify or an error, so over_ is set before the
      // two are told apart. The true in the error marks it as sent by the peer.
      over_ = true;
      if (content[1] == static_cast<std::uint8_t>(Alert::kCloseNotify)) return Step{Event::kClosed, {}};
      return std::unexpected(TlsError{static_cast<Alert>(content[1]), "alert from the peer", true});
    case ContentType::kHandshake: {
      if (content.empty()) return fail({Alert::kUnexpectedMessage, "empty handshake record"});
      if (auto s = handle_handshake(content); !s) return fail(s.error());
      return Step{};
    }
    default: return fail({Alert::kUnexpectedMessage, "unexpected inner record type"});
  }
}

Result<ApplicationReader::ApartStep> ApplicationReader::HandleRecordApart(std::span<std::uint8_t> rec,
                                                                          std::span<std::uint8_t> head,
                                                                          std::span<std::uint8_t> out) {
  if (over_) return Fail(Alert::kInternalError, "connection is over");
  if (rec.size() < kRecordHeaderLen) return fail({Alert::kDecodeError, "record too short"});
  if (rec[0] != static_cast<std::uint8_t>(ContentType::kApplicationData))
    return fail({Alert::kUnexpectedMessage, "unexpected record type after the handshake"});
  auto opened = cipher_->OpenApart(rec, head, out);
  if (!opened) return fail(opened.error());
  if (opened->type == ContentType::kApplicationData) {
    // The plaintext is already in head and out, so after_open gets no content here; it is called
    // for its check that no handshake message is left unfinished.
    auto step = after_open(opened->type, {});
    if (!step) return std::unexpected(step.error());
    return ApartStep{Event::kData, opened->head, opened->rest};
  }
  // Anything else is read whole, from the record's own room.
  const auto room = rec.subspan(kRecordHeaderLen, RecordCipher::ContentRoom(rec));
  // The opening split the content over two buffers, while after_open needs it in one piece. A
  // 44-byte ticket with a 7-byte head is put together from 7 and 37 bytes.
  std::memcpy(room.data(), head.data(), opened->head);
  std::memcpy(room.data() + opened->head, out.data(), opened->rest);
  auto step = after_open(opened->type, room.first(opened->head + opened->rest));
  if (!step) return std::unexpected(step.error());
  return ApartStep{step->event, 0, 0};
}

Status ApplicationReader::handle_handshake(ByteView content) {
  // Messages may share a record or span several.
  Bytes joined;
  ByteView data = content;
  if (!partial_.empty()) {
    // data will point into joined, so joined has to outlive the loop; partial_ is free to be
    // refilled at the end.
    joined = std::move(partial_);
    partial_.clear();
    joined.insert(joined.end(), content.begin(), content.end());
    data = joined;
  }
  while (data.size() >= 4) {
    const std::size_t len = (std::size_t{data[1]} << 16) | (std::size_t{data[2]} << 8) | data[3];
    // Tested before waiting for the body, so an oversized length fails at once instead of filling
    // partial_ record after record.
    if (len + 4 > kMaxMessage) return Fail(Alert::kDecodeError, "handshake message too long");
    if (data.size() < 4 + len) break;
    const std::uint8_t type = data[0];
    const ByteView body = data.subspan(4, len);
    data = data.subspan(4 + len);
    if (type == kNewSessionTicketType) continue;  // no resumption here
    if (type != kKeyUpdateType) return Fail(Alert::kUnexpectedMessage, "unexpected post-handshake message");
    if (body.size() != 1 || body[0] > 1) return Fail(Alert::kDecodeError, "malformed KeyUpdate");
    // The next record is under the new keys, so nothing may follow here.
    if (!data.empty()) return Fail(Alert::kUnexpectedMessage, "data after a key change in the same record");
    Bytes next = NextTrafficSecret(SuiteHash(suite_), cipher_->secret());
    cipher_ = std::make_unique<RecordCipher>(suite_, next);
    // The cipher has been built from the new secret, so this local copy is wiped.
    OPENSSL_cleanse(next.data(), next.size());
    ++generation_;
    if (body[0] == 1) update_requested_ = true;
  }
  if (data.size() > kMaxMessage) return Fail(Alert::kDecodeError, "handshake message too long");
  partial_.assign(data.begin(), data.end());
  return {};
}

}  // namespace platform::tls
