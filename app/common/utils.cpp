#include "common/utils.h"

#include <QRandomGenerator>
#include <array>
#include <chrono>

namespace kalvento {

QString Utils::id() {
  // Qt's wall clock stops at milliseconds; the system clock gives microseconds.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  QString out = QString::number(std::chrono::duration_cast<std::chrono::microseconds>(now).count());
  auto* rng = QRandomGenerator::global();
  for (int i = 0; i < 8; ++i) out.append(QChar('a' + rng->bounded(26)));
  return out;
}

QString Utils::uuidV4() {
  std::array<quint8, 16> b{};
  auto* rng = QRandomGenerator::global();
  for (auto& x : b) x = static_cast<quint8>(rng->bounded(256));
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  static constexpr char kHex[] = "0123456789abcdef";
  QString out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    out.append(QChar(kHex[b[i] >> 4]));
    out.append(QChar(kHex[b[i] & 0x0F]));
    if (i == 3 || i == 5 || i == 7 || i == 9) out.append(QChar('-'));
  }
  return out;
}

}  // namespace kalvento
