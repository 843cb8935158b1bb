/*
 * Checks that KeychainQueue runs its steps one at a time in call order, goes on after a step that
 * failed, and refuses steps whose generation is no longer current. The list of names in ran shows
 * which steps really ran, while OneShot gates hold a step open so that the ones behind it can be
 * observed waiting.
 */
#include <gtest/gtest.h>

#include "service/session.h"
#include "testing/app_test_util.h"

namespace kalvento {
namespace {

using testing::Await;

// Turns the outcome into a code that can be compared; an exception other than AppError passes
// through and fails the test.
QString failureOf(QCoro::Task<void> task) {
  try {
    Await(std::move(task));
  } catch (const AppError& e) {
    return e.code();
  }
  return "NONE";
}

TEST(KeychainQueueTest, StepsRunInCallOrderAndNeverForAnEndedSession) {
  qint64 generation = 1;
  KeychainQueue queue([&generation] { return generation; });
  QStringList ran;
  const auto step = [&ran](QString name, std::optional<OneShot<bool>> gate, bool fail) {
    return std::function<QCoro::Task<void>()>([&ran, name, gate, fail]() -> QCoro::Task<void> {
      if (gate) {
        const OneShot<bool> wait = *gate;
        co_await wait;
      }
      ran.append(name);
      if (fail) throw AppError(QStringLiteral("CREDENTIAL_STORE_ERROR"), QStringLiteral("locked"));
    });
  };

  OneShot<bool> slow;
  QCoro::Task<void> a = queue.run(1, step("a", slow, false));
  QCoro::Task<void> b = queue.run(1, step("b", std::nullopt, true));
  QCoro::Task<void> c = queue.run(1, step("c", std::nullopt, false));
  QCoreApplication::processEvents();
  EXPECT_TRUE(ran.isEmpty());  // b and c wait for a
  slow.fill(true);
  Await(std::move(a));
  EXPECT_EQ(failureOf(std::move(b)), "CREDENTIAL_STORE_ERROR");
  EXPECT_EQ(failureOf(std::move(c)), "NONE");  // a failure before does not stop the chain
  EXPECT_EQ(ran, QStringList({"a", "b", "c"}));

  ran.clear();
  OneShot<bool> held;
  QCoro::Task<void> d = queue.run(1, step("d", held, false));
  QCoro::Task<void> e = queue.run(1, step("e", std::nullopt, false));
  generation = 2;  // a new session began while d ran
  held.fill(true);
  // The step of d had already started and runs to its end, yet its caller learns that the session
  // changed; the step of e is not run at all.
  EXPECT_EQ(failureOf(std::move(d)), "SESSION_CHANGED");
  EXPECT_EQ(failureOf(std::move(e)), "SESSION_CHANGED");
  EXPECT_EQ(ran, QStringList({"d"}));
  Await(queue.run(2, step("f", std::nullopt, false)));
  EXPECT_EQ(ran, QStringList({"d", "f"}));
}

}  // namespace
}  // namespace kalvento
