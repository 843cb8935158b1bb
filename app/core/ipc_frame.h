#pragma once

// The frames between the app and the core on the socket: a 4-byte
// little-endian length, then 1 to 16 MiB of payload. And the frames the IPC
// server hands the transport: a kind byte, then its payload.

#include <QByteArray>
#include <QList>
#include <QString>
#include <cstdint>

namespace kalvento::ipc {

inline constexpr quint32 kMaxFrameLength = 16 * 1024 * 1024;

// The 4 + n bytes of one socket frame.
QByteArray encodeFrame(const QByteArray& payload);

// Cuts socket frames out of bytes fed in pieces of any size. A length
// outside 1..16 MiB stops the reader: the stream cannot be trusted after it.
class FrameDecoder {
 public:
  FrameDecoder() = default;
  // Each payload comes out with this byte in front (a kind frame, uncopied).
  explicit FrameDecoder(char lead) : lead_(lead), has_lead_(true) {}

  // Every whole payload completed by these bytes is appended to out; false
  // (with error()) at a bad length.
  bool feed(const char* data, qsizetype n, QList<QByteArray>& out);
  const QString& error() const { return error_; }
  // Bytes still wanted by the payload being read (0 between frames).
  qsizetype pending() const { return in_payload_ ? want_ - payload_.size() : 0; }
  // The length of the payload being read (0 between frames).
  qsizetype reading() const { return in_payload_ ? want_ - (has_lead_ ? 1 : 0) : 0; }


 private:
  char lead_ = 0;
  bool has_lead_ = false;
  unsigned char header_[4] = {};
  int header_len_ = 0;
  bool in_payload_ = false;
  qsizetype want_ = 0;
  QByteArray payload_;
  QString error_;
};

// The kinds of the server's frames: byte 0 of each.
enum class FrameKind : quint8 { ready = 0, connected = 1, disconnected = 2, data = 3, error = 4 };

QByteArray kindFrame(FrameKind kind, const QByteArray& payload = {});

}  // namespace kalvento::ipc
