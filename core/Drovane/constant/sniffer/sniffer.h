#pragma once

#include <string_view>

#include <fmt/format.h>

#include "constant/enums.h"

namespace drovane::constant::sniffer {

// Kind of protocol sniffer.
enum class Type : int { TLS = 0, HTTP, QUIC };

std::string_view String(Type v) noexcept;  // "Unknown" outside the table

}  // namespace drovane::constant::sniffer

template <>
struct fmt::formatter<drovane::constant::sniffer::Type>
    : drovane::constant::NameFormatter<drovane::constant::sniffer::Type> {};
