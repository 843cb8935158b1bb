/*
 * Creates, removes and reads back a single desktop entry, whose path the constructor fixes.
 * setEnabled writes the executable through desktopExecArgument; isEnabled parses the file and
 * hands its Exec value to desktopExecProgram, which undoes the two layers of escaping in the
 * opposite order. Nothing is cached, so each isEnabled call reflects the file as it is at that
 * moment.
 */
#include "platform/macos/autostart.h"

#include "platform/macos/whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

namespace kalvento::macos {

namespace fs = std::filesystem;

namespace {

// Any of these makes the writer quote an argument. The reader refuses them in an unquoted program,
// except the space, which ends the word first.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

fs::path DefaultConfigHome() {
  // A relative value is treated like an unset one.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') return xdg;
  const char* home = std::getenv("HOME");
  return fs::path(home ? home : "") / ".config";
}

// The string-value escapes of the Desktop Entry format.
std::string EscapeString(const std::string& s) {
  std::string out;
  for (const char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::optional<std::string> UnescapeString(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    // Steps on to the escaped character; a lone backslash at the end has none and makes the value
    // malformed.
    if (++i == s.size()) return std::nullopt;
    switch (s[i]) {
      case '\\': out += '\\'; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 's': out += ' '; break;
      default: out += '\\', out += s[i];  // left for the quoting rule
    }
  }
  return out;
}

}  // namespace

// The path /opt/a $b is first quoted as "/opt/a \$b"; EscapeString then doubles the backslash, so
// the file holds "/opt/a \\$b". An empty argument becomes a pair of quotes, since it would
// otherwise vanish from the command line.
std::string desktopExecArgument(const std::string& argument) {
  std::string quoted;
  const bool needs_quotes = argument.empty() || argument.find_first_of(kReserved) != std::string::npos;
  if (needs_quotes) quoted += '"';
  for (const char c : argument) {
    if (needs_quotes && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  if (needs_quotes) quoted += '"';
  return EscapeString(quoted);
}

std::optional<std::string> desktopExecProgram(const std::string& value) {
  const std::optional<std::string> unescaped = UnescapeString(value);
  if (!unescaped) return std::nullopt;
  const std::string& s = *unescaped;
  std::string program;
  size_t i = 0;
  if (!s.empty() && s[0] == '"') {
    for (i = 1; i < s.size() && s[i] != '"'; ++i) {
      if (s[i] == '\\') {
        if (++i == s.size()) return std::nullopt;
        if (s[i] != '"' && s[i] != '`' && s[i] != '$' && s[i] != '\\') return std::nullopt;
      }
      program += s[i];
    }
    if (i == s.size()) return std::nullopt;  // no closing quote
    ++i;
    // After the closing quote comes a space or the end: "/opt/a"b is refused rather than joined
    // into one word.
    if (i < s.size() && s[i] != ' ') return std::nullopt;
  } else {
    for (; i < s.size() && s[i] != ' '; ++i) {
      if (kReserved.find(s[i]) != std::string_view::npos) return std::nullopt;
      program += s[i];
    }
  }
  // %% stands for one %; any other field code cannot belong to a program path.
  std::string out;
  for (size_t k = 0; k < program.size(); ++k) {
    if (program[k] == '%') {
      // A program written as a%%b yields a%b, while a%u or a trailing % is refused.
      if (k + 1 == program.size() || program[k + 1] != '%') return std::nullopt;
      ++k;
    }
    out += program[k];
  }
  return out;
}

LaunchAtLogin::LaunchAtLogin(std::string appId, std::string appName, fs::path executable, fs::path configHome)
    : app_id_(std::move(appId)), app_name_(std::move(appName)), executable_(std::move(executable)) {
  if (configHome.empty()) configHome = DefaultConfigHome();
  entry_ = configHome / "autostart" / (app_id_ + ".desktop");
}

bool LaunchAtLogin::isEnabled() const {
  std::ifstream in(entry_);
  if (!in) return false;
  bool in_entry = false;
  std::optional<std::string> program;
  bool hidden = false;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] == '[') {
      // Another group header switches this off again, so an Exec key in a different group does not
      // count.
      in_entry = line == "[Desktop Entry]";
      continue;
    }
    if (!in_entry) continue;
    // The last Exec line in the group wins, and a malformed one clears what an earlier line gave.
    if (line.rfind("Exec=", 0) == 0) program = desktopExecProgram(line.substr(5));
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") hidden = true;
  }
  // The paths are compared as written, without resolving symbolic links.
  return !hidden && program && fs::path(*program) == executable_;
}

bool LaunchAtLogin::setEnabled(bool enabled) const {
  std::error_code ec;
  if (!enabled) {
    // Removing a file that does not exist sets no error, so disabling twice succeeds.
    fs::remove(entry_, ec);
    return !ec;
  }
  fs::create_directories(entry_.parent_path(), ec);
  if (ec) return false;
  std::ostringstream text;
  text << "[Desktop Entry]\n"
       << "Type=Application\n"
       << "Name=" << EscapeString(app_name_) << "\n"
       << "Exec=" << desktopExecArgument(executable_.string()) << "\n"
       << "X-GNOME-Autostart-enabled=true\n";
  const std::string data = text.str();
  return WriteWholeFile(entry_, data, 0644);
}

}  // namespace kalvento::macos
