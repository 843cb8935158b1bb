// Key grabs on a real X server (run under xvfb-run): a key press from
// xdotool reaches the client that holds the grab whatever has the focus; a
// combination another client holds is refused for that key only.

#include "platform/macos/x11_hotkeys.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

namespace kalvento::macos {
namespace {

using std::chrono::steady_clock;

struct Connection {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  ~Connection() { xcb_disconnect(c); }
  bool ok() const { return !xcb_connection_has_error(c); }
  xcb_window_t root() const { return xcb_setup_roots_iterator(xcb_get_setup(c)).data->root; }
};

// The id of the first grabbed key press within the deadline.
std::optional<int> NextPress(Connection& conn, const X11HotKeys& keys, int ms = 20000) {
  const auto end = steady_clock::now() + std::chrono::milliseconds(ms);
  while (steady_clock::now() < end) {
    std::unique_ptr<xcb_generic_event_t, decltype(&std::free)> e(xcb_poll_for_event(conn.c), &std::free);
    if (!e) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (auto id = keys.match(e.get())) return id;
  }
  return std::nullopt;
}

TEST(X11HotKeys, UsagesMapToKeysymsWithOrWithoutTheKeyboardPage) {
  EXPECT_EQ(keysymForHidUsage(0x04), uint32_t('a'));
  EXPECT_EQ(keysymForHidUsage(0x0007000E), uint32_t('k'));
  EXPECT_EQ(keysymForHidUsage(0x27), uint32_t('0'));
  EXPECT_EQ(keysymForHidUsage(0x3a), 0xffbeu);  // F1
  EXPECT_EQ(keysymForHidUsage(0x52), 0xff52u);  // Up
  EXPECT_EQ(keysymForHidUsage(0xE0), std::nullopt);  // a modifier key itself
  EXPECT_EQ(keysymForHidUsage(0x00080004), std::nullopt);  // another page
}

TEST(X11HotKeys, AGrabbedKeyArrivesAndAHeldOneIsRefusedForThatKeyOnly) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server";  // bare skip: run under xvfb-run by ctest
  Connection first, second;
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(second.ok());
  X11HotKeys holder(first.c, first.root());
  X11HotKeys other(second.c, second.root());
  const std::vector<HotKeyModifier> ctrlAlt{HotKeyModifier::control, HotKeyModifier::alt};
  EXPECT_EQ(holder.grab(1, 0x0E, ctrlAlt), std::nullopt);  // Ctrl+Alt+K
  EXPECT_EQ(holder.grab(9, 0x0F, {}), "a hot key needs a modifier");
  EXPECT_TRUE(holder.grab(9, 0x0F, {HotKeyModifier::fn}).has_value());
  // Another client: K is held, J is free.
  const std::optional<std::string> refused = other.grab(2, 0x0E, ctrlAlt);
  ASSERT_TRUE(refused.has_value());
  EXPECT_NE(refused->find("refused"), std::string::npos);
  EXPECT_EQ(other.grabs(), 0);
  EXPECT_EQ(other.grab(3, 0x0D, ctrlAlt), std::nullopt);  // Ctrl+Alt+J

  ASSERT_EQ(std::system("xdotool key --clearmodifiers ctrl+alt+k"), 0);
  EXPECT_EQ(NextPress(first, holder), 1);
  ASSERT_EQ(std::system("xdotool key --clearmodifiers ctrl+alt+j"), 0);
  EXPECT_EQ(NextPress(second, other), 3);

  // Given back: the other client can have K now.
  holder.ungrabAll();
  EXPECT_EQ(other.grab(4, 0x0E, ctrlAlt), std::nullopt);
}

}  // namespace
}  // namespace kalvento::macos
