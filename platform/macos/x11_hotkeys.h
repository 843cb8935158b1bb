#pragma once

// System-wide hot keys on an X server: a key with its modifiers grabbed on
// the root window, so its presses come to this client whichever window has
// the focus. Works on the caller's xcb connection; the caller reads the
// events and hands the key presses to match().

#include <xcb/xcb.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kalvento::macos {

// The modifiers of a hot key, as the app names them.
enum class HotKeyModifier { alt, capsLock, control, fn, meta, shift };

// The X keysym of a USB HID keyboard usage (with or without the keyboard
// page 0x07 in the upper half); none for a key we do not map.
std::optional<uint32_t> keysymForHidUsage(uint32_t usage);

class X11HotKeys {
 public:
  X11HotKeys(xcb_connection_t* connection, xcb_window_t root);
  ~X11HotKeys();
  X11HotKeys(const X11HotKeys&) = delete;
  X11HotKeys& operator=(const X11HotKeys&) = delete;

  // Grabs the key; the error text when it cannot be (an unknown key, a
  // modifier X has no mask for, a key another client holds), nothing grabbed
  // then. The id comes back from match().
  std::optional<std::string> grab(int id, uint32_t hidUsage, const std::vector<HotKeyModifier>& modifiers);
  // Gives every grab of this object back; the server has done so on return.
  void ungrabAll();
  // The id of the grab a key press is for; none for any other event. The
  // lock keys (Caps Lock, Num Lock) never stop a match.
  std::optional<int> match(const xcb_generic_event_t* event) const;
  int grabs() const { return static_cast<int>(grabs_.size()); }

 private:
  struct Grab {
    int id;
    xcb_keycode_t keycode;
    uint16_t modifiers;
  };
  std::optional<xcb_keycode_t> keycodeFor(uint32_t keysym);
  uint16_t numLockMask();

  xcb_connection_t* c_;
  xcb_window_t root_;
  std::vector<Grab> grabs_;
  std::optional<uint16_t> num_lock_;
};

}  // namespace kalvento::macos
