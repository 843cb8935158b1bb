#pragma once

// Trust anchors added to the system's: kept as their PEM text and parsed at
// the first connection that needs them. Parsing loads Qt's TLS backend
// (OpenSSL's libraries and their set-up), which has no place in the start
// before the window's first frame.

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <memory>
#include <mutex>
#include <optional>

namespace kalvento {

class TrustAnchors {
 public:
  TrustAnchors() = default;
  // Certificates parsed already (tests, fixtures).
  TrustAnchors(QList<QSslCertificate> certificates);  // NOLINT: implicit on purpose
  // A PEM text that holds at least one certificate block, checked without
  // the TLS backend; none otherwise. Its certificates are parsed on first use.
  static std::optional<TrustAnchors> fromPem(QByteArray pem);

  // No anchors configured: the system's roots alone.
  bool isEmpty() const { return !state_; }
  // Parsed once; copies share the result. Thread-safe.
  QList<QSslCertificate> certificates() const;

 private:
  struct State {
    QByteArray pem;
    std::once_flag parsed;
    QList<QSslCertificate> certificates;
  };
  std::shared_ptr<State> state_;
};

}  // namespace kalvento
