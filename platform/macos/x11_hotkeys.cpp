/*
 * Turns a HID usage into a keysym, the keysym into a keycode of the current keyboard, and grabs
 * that keycode on the root window once per lock-key state. Each successful grab is recorded with
 * its exact modifier mask; match() compares key presses with these records, and ungrabAll()
 * releases from them. The connection is borrowed and must outlive the object, whose destructor
 * still talks to the server.
 */
#include "platform/macos/x11_hotkeys.h"

#include <cstdlib>
#include <memory>

namespace kalvento::macos {

namespace {

// xcb hands out replies and errors from malloc, so they go back with free; a failed request leaves
// the Reply null.
struct Free {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, Free>;

constexpr uint32_t kNumLockKeysym = 0xff7f;

}  // namespace

std::optional<uint32_t> keysymForHidUsage(uint32_t usage) {
  // 0x0007000E becomes 0x0E and then 'a' + 10 = 'k'. Another page keeps its upper half and so ends
  // in the default case.
  if ((usage >> 16) == 0x07) usage &= 0xffff;
  if (usage >= 0x04 && usage <= 0x1d) return 'a' + (usage - 0x04);         // a..z
  if (usage >= 0x1e && usage <= 0x26) return '1' + (usage - 0x1e);         // 1..9
  if (usage >= 0x3a && usage <= 0x45) return 0xffbe + (usage - 0x3a);      // F1..F12
  // The keysyms run on from F12 (0xffc9) to F13 (0xffca), but the HID usages jump from 0x45 to
  // 0x68, hence two ranges.
  if (usage >= 0x68 && usage <= 0x73) return 0xffca + (usage - 0x68);      // F13..F24
  switch (usage) {
    case 0x27: return '0';
    case 0x28: return 0xff0d;  // Return
    case 0x29: return 0xff1b;  // Escape
    case 0x2a: return 0xff08;  // BackSpace
    case 0x2b: return 0xff09;  // Tab
    case 0x2c: return ' ';
    case 0x2d: return '-';
    case 0x2e: return '=';
    case 0x2f: return '[';
    case 0x30: return ']';
    case 0x31: return '\\';
    case 0x33: return ';';
    case 0x34: return '\'';
    case 0x35: return '`';
    case 0x36: return ',';
    case 0x37: return '.';
    case 0x38: return '/';
    case 0x46: return 0xff61;  // Print
    case 0x47: return 0xff14;  // Scroll_Lock
    case 0x48: return 0xff13;  // Pause
    case 0x49: return 0xff63;  // Insert
    case 0x4a: return 0xff50;  // Home
    case 0x4b: return 0xff55;  // Prior
    case 0x4c: return 0xffff;  // Delete
    case 0x4d: return 0xff57;  // End
    case 0x4e: return 0xff56;  // Next
    case 0x4f: return 0xff53;  // Right
    case 0x50: return 0xff51;  // Left
    case 0x51: return 0xff54;  // Down
    case 0x52: return 0xff52;  // Up
    default: return std::nullopt;
  }
}

X11HotKeys::X11HotKeys(xcb_connection_t* connection, xcb_window_t root) : c_(connection), root_(root) {}

X11HotKeys::~X11HotKeys() { ungrabAll(); }

std::optional<xcb_keycode_t> X11HotKeys::keycodeFor(uint32_t keysym) {
  const xcb_setup_t* setup = xcb_get_setup(c_);
  const xcb_keycode_t first = setup->min_keycode;
  const int count = setup->max_keycode - setup->min_keycode + 1;
  // Fetches the whole keyboard map anew on each call, waiting for the server, so a later grab
  // follows a changed layout.
  Reply<xcb_get_keyboard_mapping_reply_t> map(
      xcb_get_keyboard_mapping_reply(c_, xcb_get_keyboard_mapping(c_, first, count), nullptr));
  if (!map) return std::nullopt;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map.get());
  const int per = map->keysyms_per_keycode;
  const int total = xcb_get_keyboard_mapping_keysyms_length(map.get());
  // The map holds per symbols for each keycode in turn. With first 8 and per 7, a match in the row
  // at i = 210 is keycode 8 + 30 = 38.
  for (int i = 0; i + per <= total; i += per) {
    // Only the key's plain and shifted symbols: a key reached through
    // another group is not this key.
    for (int j = 0; j < per && j < 2; ++j)
      if (syms[i + j] == keysym) return static_cast<xcb_keycode_t>(first + i / per);
  }
  return std::nullopt;
}

uint16_t X11HotKeys::numLockMask() {
  if (num_lock_) return *num_lock_;
  // Set before the lookup, so a failure is remembered as 0 as well and the server is not asked
  // again.
  num_lock_ = 0;
  const std::optional<xcb_keycode_t> code = keycodeFor(kNumLockKeysym);
  if (!code) return 0;
  Reply<xcb_get_modifier_mapping_reply_t> mods(
      xcb_get_modifier_mapping_reply(c_, xcb_get_modifier_mapping(c_), nullptr));
  if (!mods) return 0;
  const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(mods.get());
  const int per = mods->keycodes_per_modifier;
  // Eight rows, one per modifier in mask bit order: Num Lock found in row 4 (Mod2) gives 1 << 4 =
  // 0x10.
  for (int m = 0; m < 8; ++m)
    for (int k = 0; k < per; ++k)
      if (codes[m * per + k] == *code) num_lock_ = static_cast<uint16_t>(1u << m);
  return *num_lock_;
}

std::optional<std::string> X11HotKeys::grab(int id, uint32_t hidUsage, const std::vector<HotKeyModifier>& modifiers) {
  if (modifiers.empty()) return "a hot key needs a modifier";
  uint16_t mask = 0;
  for (HotKeyModifier m : modifiers) {
    // Alt and Meta are taken as Mod1 and Mod4 by convention; unlike Num Lock, they are not looked
    // up in the server's modifier map.
    switch (m) {
      case HotKeyModifier::alt: mask |= XCB_MOD_MASK_1; break;
      case HotKeyModifier::capsLock: mask |= XCB_MOD_MASK_LOCK; break;
      case HotKeyModifier::control: mask |= XCB_MOD_MASK_CONTROL; break;
      case HotKeyModifier::meta: mask |= XCB_MOD_MASK_4; break;
      case HotKeyModifier::shift: mask |= XCB_MOD_MASK_SHIFT; break;
      case HotKeyModifier::fn: return "the fn modifier does not reach X";
    }
  }
  const std::optional<uint32_t> keysym = keysymForHidUsage(hidUsage);
  if (!keysym) return "no X key for HID usage " + std::to_string(hidUsage);
  const std::optional<xcb_keycode_t> keycode = keycodeFor(*keysym);
  if (!keycode) return "the keyboard has no key for HID usage " + std::to_string(hidUsage);
  // The same key with the lock keys on or off: each is a grab of its own.
  const uint16_t num = numLockMask();
  // X compares modifiers exactly. Ctrl+Alt is 0x0c; with Caps Lock (0x02) and Num Lock on 0x10 the
  // grabs are 0x0c, 0x0e, 0x1c and 0x1e.
  std::vector<uint16_t> variants{mask};
  if (!(mask & XCB_MOD_MASK_LOCK)) variants.push_back(mask | XCB_MOD_MASK_LOCK);
  if (num) {
    // The size is fixed first, because the loop appends to the vector it reads.
    const size_t n = variants.size();
    for (size_t i = 0; i < n; ++i) variants.push_back(variants[i] | num);
  }
  std::vector<xcb_void_cookie_t> cookies;
  for (uint16_t v : variants)
    cookies.push_back(
        xcb_grab_key_checked(c_, 1, root_, v, *keycode, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
  bool refused = false;
  // Every cookie is checked even after a refusal, so that no error stays behind in xcb.
  for (xcb_void_cookie_t cookie : cookies) {
    Reply<xcb_generic_error_t> error(xcb_request_check(c_, cookie));
    if (error) refused = true;
  }
  if (refused) {
    // Another client holds the combination: give back what we did get.
    for (uint16_t v : variants) xcb_ungrab_key(c_, *keycode, root_, v);
    xcb_flush(c_);
    return "the X server refused the grab (another program holds the key)";
  }
  // Recorded only once all variants are held, so one hot key adds up to four entries and grabs()
  // counts those, not hot keys.
  for (uint16_t v : variants) grabs_.push_back({id, *keycode, v});
  return std::nullopt;
}

void X11HotKeys::ungrabAll() {
  for (const Grab& g : grabs_) xcb_ungrab_key(c_, g.keycode, root_, g.modifiers);
  grabs_.clear();
  // A round trip: the server has let go of every key when this returns, so a
  // grab that follows (ours or another client's) finds them free.
  Reply<xcb_get_input_focus_reply_t> sync(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
}

std::optional<int> X11HotKeys::match(const xcb_generic_event_t* event) const {
  // The top bit marks events sent by another client with SendEvent; it is masked off before the
  // type is compared.
  if ((event->response_type & ~0x80) != XCB_KEY_PRESS) return std::nullopt;
  const auto* press = reinterpret_cast<const xcb_key_press_event_t*>(event);
  // The low eight bits of state are the modifiers. Mouse buttons sit above them, so a held button
  // does not prevent a match.
  for (const Grab& g : grabs_)
    if (g.keycode == press->detail && g.modifiers == (press->state & 0xff)) return g.id;
  return std::nullopt;
}

}  // namespace kalvento::macos
