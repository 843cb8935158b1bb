/*
 * Turns a sniffer kind into its name, with a fallback for values outside the enumerators.
 */
#include "constant/sniffer/sniffer.h"

namespace drovane::constant::sniffer {

std::string_view String(Type v) noexcept {
  switch (v) {
    case Type::TLS: return "TLS";
    case Type::HTTP: return "HTTP";
    case Type::QUIC: return "QUIC";
  }
  return "Unknown";
}

}  // namespace drovane::constant::sniffer
