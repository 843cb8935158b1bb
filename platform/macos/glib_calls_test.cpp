#include "platform/macos/glib_calls.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

namespace kalvento::macos {
namespace {

// Every member is a function pointer: one left unfound (or never looked
// up) would be called as null.
template <class Calls>
int Missing(const Calls& calls) {
  static_assert(sizeof(Calls) % sizeof(void (*)()) == 0);
  std::array<void (*)(), sizeof(Calls) / sizeof(void (*)())> slots{};
  std::memcpy(slots.data(), &calls, sizeof calls);
  int missing = 0;
  for (auto* slot : slots) missing += slot == nullptr;
  return missing;
}

TEST(GlibCalls, EveryCallOfGioAndLibsecretIsFoundOnFirstUse) {
  std::string why;
  const GioCalls* gio = gioCalls(&why);
  ASSERT_NE(gio, nullptr) << why;
  EXPECT_EQ(Missing(*gio), 0);
  const SecretCalls* secret = secretCalls(&why);
  ASSERT_NE(secret, nullptr) << why;
  EXPECT_EQ(Missing(*secret), 0);
  // Looked up once: later uses get the same calls.
  EXPECT_EQ(gioCalls(), gio);
  EXPECT_EQ(secretCalls(), secret);
  // And a cancellable made through them works as GIO's own.
  GCancellable* c = gio->cancellable_new();
  EXPECT_FALSE(gio->cancellable_is_cancelled(c));
  gio->cancellable_cancel(c);
  EXPECT_TRUE(gio->cancellable_is_cancelled(c));
  gio->object_unref(c);
}

}  // namespace
}  // namespace kalvento::macos
