#pragma once

// Launch at login through the XDG autostart folder: one desktop entry,
// <config home>/autostart/<app id>.desktop, that starts the executable.

#include <filesystem>
#include <optional>
#include <string>

namespace kalvento::macos {

class LaunchAtLogin {
 public:
  // configHome: $XDG_CONFIG_HOME, or ~/.config when unset (empty: from the environment).
  LaunchAtLogin(std::string appId, std::string appName, std::filesystem::path executable,
                std::filesystem::path configHome = {});

  // True only when the entry exists, is not hidden and starts this executable.
  bool isEnabled() const;
  // Writes or removes the entry; false when the file could not be changed.
  bool setEnabled(bool enabled) const;
  std::filesystem::path entryPath() const { return entry_; }

 private:
  std::string app_id_;
  std::string app_name_;
  std::filesystem::path executable_;
  std::filesystem::path entry_;
};

// An argument as an Exec= value: quoted when it holds a reserved character
// (with ", `, $ and \ escaped inside the quotes), % doubled, then the
// string-value escapes applied.
std::string desktopExecArgument(const std::string& argument);
// The first argument of an Exec= value read back; none when it is malformed.
std::optional<std::string> desktopExecProgram(const std::string& value);

}  // namespace kalvento::macos
