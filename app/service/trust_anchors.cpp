#include "service/trust_anchors.h"

#include <QtGlobal>
#include <optional>

namespace kalvento {

namespace {
constexpr char kBegin[] = "-----BEGIN CERTIFICATE-----";
constexpr char kEnd[] = "-----END CERTIFICATE-----";

bool lineFeedAt(const QByteArray& text, qsizetype& at) {
  if (at < text.size() && text.at(at) == '\n') return ++at, true;
  if (at + 1 < text.size() && text.at(at) == '\r' && text.at(at + 1) == '\n') return at += 2, true;
  return false;
}

// A block the PEM reader would hand to the DER decoder: a begin line, base64
// that decodes to something, an end line.
bool holdsCertificateBlock(const QByteArray& pem) {
  qsizetype offset = 0;
  for (;;) {
    qsizetype start = pem.indexOf(kBegin, offset);
    if (start < 0) return false;
    start += qsizetype(sizeof kBegin) - 1;
    if (!lineFeedAt(pem, start)) return false;
    const qsizetype end = pem.indexOf(kEnd, start);
    if (end < 0) return false;
    offset = end + qsizetype(sizeof kEnd) - 1;
    if (offset < pem.size() && !lineFeedAt(pem, offset)) return false;
    if (!QByteArray::fromBase64(pem.mid(start, end - start)).isEmpty()) return true;
  }
}
}  // namespace

TrustAnchors::TrustAnchors(QList<QSslCertificate> certificates) {
  if (certificates.isEmpty()) return;
  state_ = std::make_shared<State>();
  std::call_once(state_->parsed, [&] { state_->certificates = std::move(certificates); });
}

std::optional<TrustAnchors> TrustAnchors::fromPem(QByteArray pem) {
  if (!holdsCertificateBlock(pem)) return std::nullopt;
  TrustAnchors t;
  t.state_ = std::make_shared<State>();
  t.state_->pem = std::move(pem);
  return t;
}

QList<QSslCertificate> TrustAnchors::certificates() const {
  if (!state_) return {};
  std::call_once(state_->parsed, [s = state_.get()] {
    s->certificates = QSslCertificate::fromData(s->pem, QSsl::Pem);
    // Blocks that are no certificates leave only the system's roots: the
    // deployment's service then fails verification, as it would anywhere.
    if (s->certificates.isEmpty()) qWarning("the deployment's trust anchors hold no usable certificate");
  });
  return state_->certificates;
}

}  // namespace kalvento
