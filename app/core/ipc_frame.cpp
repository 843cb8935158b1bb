/*
 * Wraps payloads in length-prefixed socket frames and cuts such frames back out of a byte stream.
 * The decoder switches between collecting four header bytes and filling one payload, and keeps its
 * place between calls, so a frame may arrive split at any byte. kindFrame() builds the other sort
 * of frame, with a kind byte and no length.
 */
#include "core/ipc_frame.h"

#include <algorithm>
#include <cstring>

namespace kalvento::ipc {

QByteArray encodeFrame(const QByteArray& payload) {
  const auto n = static_cast<quint32>(payload.size());
  QByteArray out;
  out.reserve(4 + payload.size());
  for (int i = 0; i < 4; ++i) out.append(static_cast<char>((n >> (8 * i)) & 0xff));
  out.append(payload);
  return out;
}

bool FrameDecoder::feed(const char* data, qsizetype n, QList<QByteArray>& out) {
  if (!error_.isEmpty()) return false;
  while (n > 0) {
    if (!in_payload_) {
      const int take = static_cast<int>(std::min<qsizetype>(4 - header_len_, n));
      std::memcpy(header_ + header_len_, data, take);
      header_len_ += take;
      data += take;
      n -= take;
      if (header_len_ < 4) return true;
      header_len_ = 0;
      // Lowest byte first: 2c 01 00 00 is 44 + 1 × 256 = 300.
      const quint32 len = quint32(header_[0]) | quint32(header_[1]) << 8 | quint32(header_[2]) << 16 |
                          quint32(header_[3]) << 24;
      if (len == 0 || len > kMaxFrameLength) {
        error_ = QStringLiteral("invalid core frame length: %1").arg(len);
        return false;
      }
      in_payload_ = true;
      // The lead byte is added here and is not part of the length that was sent.
      want_ = len + (has_lead_ ? 1 : 0);
      payload_ = QByteArray();
      payload_.reserve(want_);
      if (has_lead_) payload_.append(lead_);
      continue;
    }
    const qsizetype take = std::min(want_ - payload_.size(), n);
    payload_.append(data, take);
    data += take;
    n -= take;
    if (payload_.size() == want_) {
      out.append(std::move(payload_));
      payload_ = QByteArray();
      in_payload_ = false;
    }
  }
  return true;
}

QByteArray kindFrame(FrameKind kind, const QByteArray& payload) {
  QByteArray out;
  out.reserve(1 + payload.size());
  out.append(static_cast<char>(kind));
  out.append(payload);
  return out;
}

}  // namespace kalvento::ipc
