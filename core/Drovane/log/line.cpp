#include "log/line.h"

#include <ctime>
#include <iterator>

namespace drovane::log::detail {

namespace {

bool PlainChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

void AppendValue(fmt::memory_buffer& out, std::string_view text) {
  bool plain = !text.empty();
  for (unsigned char c : text) plain = plain && PlainChar(c);
  if (plain) {
    out.append(text);
    return;
  }
  out.push_back('"');
  for (unsigned char c : text) {
    switch (c) {
      case '"': out.append(std::string_view("\\\"")); break;
      case '\\': out.append(std::string_view("\\\\")); break;
      case '\n': out.append(std::string_view("\\n")); break;
      case '\r': out.append(std::string_view("\\r")); break;
      case '\t': out.append(std::string_view("\\t")); break;
      default:
        if (c < 0x20 || c == 0x7f)
          fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
        else
          out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
}

// Fixed-width decimal, written by hand: this runs for every printed line.
void AppendDigits(fmt::memory_buffer& out, unsigned long v, int width) {
  char digits[20];
  for (int i = width - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  out.append(digits, digits + width);
}

std::string_view LevelColour(std::string_view level) {
  if (level == "debug") return "\x1b[37m";
  if (level == "info") return "\x1b[36m";
  if (level == "warning") return "\x1b[33m";
  return "\x1b[31m";
}

}  // namespace

void AppendLine(fmt::memory_buffer& out, std::int64_t unix_nanos, long utc_offset, std::string_view level,
                std::string_view message, bool colour) {
  std::int64_t secs = unix_nanos / 1'000'000'000;
  std::int64_t nanos = unix_nanos % 1'000'000'000;
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --secs;
  }
  std::time_t local = static_cast<std::time_t>(secs + utc_offset);
  std::tm tm{};
  gmtime_r(&local, &tm);
  out.append(std::string_view("time=\""));
  AppendDigits(out, static_cast<unsigned long>(tm.tm_year + 1900), 4);
  out.push_back('-');
  AppendDigits(out, static_cast<unsigned long>(tm.tm_mon + 1), 2);
  out.push_back('-');
  AppendDigits(out, static_cast<unsigned long>(tm.tm_mday), 2);
  out.push_back('T');
  AppendDigits(out, static_cast<unsigned long>(tm.tm_hour), 2);
  out.push_back(':');
  AppendDigits(out, static_cast<unsigned long>(tm.tm_min), 2);
  out.push_back(':');
  AppendDigits(out, static_cast<unsigned long>(tm.tm_sec), 2);
  out.push_back('.');
  AppendDigits(out, static_cast<unsigned long>(nanos), 9);
  if (utc_offset == 0) {
    out.push_back('Z');
  } else {
    const long off = utc_offset < 0 ? -utc_offset : utc_offset;
    out.push_back(utc_offset < 0 ? '-' : '+');
    AppendDigits(out, static_cast<unsigned long>(off / 3600), 2);
    out.push_back(':');
    AppendDigits(out, static_cast<unsigned long>(off / 60 % 60), 2);
  }
  out.append(std::string_view("\" level="));
  if (colour) out.append(LevelColour(level));
  out.append(level);
  if (colour) out.append(std::string_view("\x1b[0m"));
  out.append(std::string_view(" msg="));
  AppendValue(out, message);
  out.push_back('\n');
}

bool ColourForced(const char* force_color, const char* clicolor_force, const char* no_color) noexcept {
  auto on = [](const char* v) { return v != nullptr && *v != '\0' && std::string_view(v) != "0"; };
  if (no_color != nullptr && *no_color != '\0') return false;
  return on(force_color) || on(clicolor_force);
}

}  // namespace drovane::log::detail
