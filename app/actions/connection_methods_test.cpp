/*
 * Checks how connection errors are sorted into failure kinds with a sentence for the user, and how
 * the operations for choosing a connection method behave over scripted sources. The sources pass
 * through the real makeConnectionMethodActions, and tests change them between calls to steer the
 * answers. The status check runs on a clock moved by hand, so its limit can be tested to the
 * millisecond. The last test goes through the provider cells, where a loaded status is kept until
 * it is invalidated.
 */
#include "actions/connection_methods.h"

#include <gtest/gtest.h>

#include "actions/native_channels.h"
#include "core/completer.h"
#include "testing/app_test_util.h"

namespace kalvento {
namespace {

using testing::Await;
using F = ConnectionFailure;

// The messages are chosen to mislead: the first case carries two other known codes in its text and
// must still follow its own code. Errors that are not a ChannelError have no host code to go by,
// so there the text decides, down to a plain runtime_error with a dial message.
TEST(ConnectionFailureKinds, AHostFailureIsReadByItsCodeAlone) {
  struct Case {
    std::exception_ptr error;
    F kind;
  };
  const Case cases[] = {
      // The host's code decides, whatever its message says.
      {std::make_exception_ptr(ChannelError(QStringLiteral("TUN_LAUNCH_IDENTITY_FAILED"),
                                            QStringLiteral("PROXY_CANCELLED by TUN_ADAPTER_NOT_READY"))),
       F::authorizationRequired},
      {std::make_exception_ptr(ChannelError(QStringLiteral("PROXY_APPLY_FAILED"), QStringLiteral("dial tcp x: timeout"))),
       F::proxyUnavailable},
      {std::make_exception_ptr(ChannelError(QStringLiteral("SOMETHING_ELSE"), QStringLiteral("TUN_AUTH_CANCELLED"))),
       F::unknown},
      // A state error examines its text.
      {std::make_exception_ptr(codeError("LISTENER_FAILED")), F::coreUnavailable},
      {std::make_exception_ptr(AppError(QStringLiteral("STATE"), QStringLiteral("TUN_AUTH_CANCELLED"))), F::cancelled},
      {std::make_exception_ptr(codeError("CONNECTION_CANCELLED")), F::unknown},
      {std::make_exception_ptr(std::runtime_error("read: dial udp 8.8.8.8:53: no route to host")), F::nodeUnavailable},
  };
  for (const Case& c : cases) EXPECT_EQ(classifyConnectionFailure(c.error), c.kind);
  // The second argument is the kind to give when nothing in the error matches: the error that came
  // out as unknown above now comes out as coreUnavailable.
  EXPECT_EQ(classifyConnectionFailure(std::make_exception_ptr(codeError("CONNECTION_CANCELLED")), F::coreUnavailable),
            F::coreUnavailable);
}

// The sentences are compared in full, so a change of wording has to be made here as well.
TEST(ConnectionFailureKinds, EachKindHasItsSentence) {
  const std::pair<F, const char*> sentences[] = {
      {F::cancelled, "Authorization cancelled. Retry and approve the system prompt to connect."},
      {F::authorizationRequired,
       "Authorize TUN with the wrench. Administrator approval may be needed again after an update. No background "
       "service is required."},
      {F::coreUnavailable, "Core startup failed or timed out. Retry connecting, or check the runtime logs."},
      {F::tunUnavailable,
       "TUN is not ready. Check its authorization in Connection method, then reconnect. Export diagnostics if it still "
       "fails."},
      {F::proxyUnavailable,
       "The system proxy could not be enabled. Check macOS network configuration authorization and try again."},
      {F::nodeUnavailable,
       "The current node failed a connection or latency check. Retest or select another node in Nodes and check your "
       "network."},
      {F::unknown,
       "A connection problem occurred. Retry; if it persists, export a redacted diagnostic bundle from Logs and "
       "records."},
  };
  for (const auto& [kind, text] : sentences) EXPECT_EQ(message(kind), QString::fromUtf8(text)) << text;
}

// Scripted sources for the actions. The lambdas capture this, so the object must stay in place and
// outlive the actions built from it; in return, a field changed after actions() counts from the
// next call on.
struct Sources {
  bool authorized = true;
  QList<QPair<bool, bool>> changes;
  bool applied = true;
  std::optional<F> last;
  ConnectionMethodActions actions() {
    ConnectionMethodSources s;
    s.authorized = [this]() -> QCoro::Task<bool> { co_return authorized; };
    // The co_return after the throw is not reached, but it makes the lambda a coroutine: the error
    // is stored in the task and comes out at the await, not at the call.
    s.authorize = []() -> QCoro::Task<bool> {
      throw ChannelError(QStringLiteral("TUN_AUTH_CANCELLED"), QString());
      co_return false;
    };
    s.setConnectionMethod = [this](bool proxy, bool tun) -> QCoro::Task<bool> {
      changes.append({proxy, tun});
      co_return applied;
    };
    s.lastFailure = [this] { return last; };
    return makeConnectionMethodActions(std::move(s));
  }
};

// The pairs are (systemProxy, tun), so localProxy is the method with both flags off. A refused
// change must come back as false from select, with its kind read separately through lastFailure.
TEST(ConnectionMethodActions, SelectSetsTheTwoFlagsOfEachMethod) {
  Sources src;
  ConnectionMethodActions a = src.actions();
  EXPECT_TRUE(a.isSupported);
  EXPECT_FALSE(a.installService);
  EXPECT_TRUE(Await(a.select(KalventoConnectionMethod::systemProxy)));
  EXPECT_TRUE(Await(a.select(KalventoConnectionMethod::tun)));
  EXPECT_TRUE(Await(a.select(KalventoConnectionMethod::localProxy)));
  const QList<QPair<bool, bool>> expected = {{true, false}, {false, true}, {false, false}};
  EXPECT_EQ(src.changes, expected);
  src.applied = false;
  src.last = F::proxyUnavailable;
  EXPECT_FALSE(Await(a.select(KalventoConnectionMethod::systemProxy)));
  EXPECT_EQ(a.lastFailure(), F::proxyUnavailable);
  // Caught by hand because the code has to be checked as well as the type: the caller tells a
  // cancelled prompt from other failures by it.
  try {
    Await(a.authorize());
    ADD_FAILURE() << "a cancelled prompt answered";
  } catch (const ChannelError& e) {
    EXPECT_EQ(e.code(), "TUN_AUTH_CANCELLED");
  }
}

TEST(ConnectionMethodActions, TheStatusCheckHasItsLimit) {
  Sources src;
  ManualScheduler clock;
  // Runs one check to its end. Six steps of one second go past the limit of five, so even a check
  // without an answer has finished before the local out, which the coroutine writes to, goes away.
  auto status = [&](ConnectionMethodActions a) {
    std::optional<ConnectionServiceStatus> out;
    // Has no captures on purpose: a coroutine lambda's captures live in the lambda object, while
    // its parameters are kept in the coroutine's own frame.
    auto drive = [](ConnectionMethodActions a, Scheduler& s,
                    std::optional<ConnectionServiceStatus>& out) -> QCoro::Task<void> {
      out = co_await checkConnectionServiceStatus(a, kConnectionServiceStatusLimit, s);
    };
    // The task is dropped, not awaited: the coroutine has already run to its first wait, and goes
    // on from there when the clock moves.
    drive(std::move(a), clock, out);
    for (int i = 0; i < 6 && !out; ++i) clock.advance(std::chrono::seconds(1));
    return out;
  };
  EXPECT_EQ(status(src.actions()), ConnectionServiceStatus::ready);
  src.authorized = false;
  EXPECT_EQ(status(src.actions()), ConnectionServiceStatus::missing);

  ConnectionMethodActions failing = src.actions();
  // The error is thrown inside the task, so it reaches the check at its await and must turn into
  // repairRequired there.
  failing.status = []() -> QCoro::Task<ConnectionServiceStatus> {
    throw AppError(QStringLiteral("X"), QStringLiteral("X"));
    co_return ConnectionServiceStatus::ready;
  };
  EXPECT_EQ(status(failing), ConnectionServiceStatus::repairRequired);

  // No answer within 5 s: repairRequired, and not before.
  Completer<ConnectionServiceStatus> never;
  ConnectionMethodActions slow = src.actions();
  slow.status = [never]() -> QCoro::Task<ConnectionServiceStatus> { co_return co_await never; };
  std::optional<ConnectionServiceStatus> out;
  auto drive = [](ConnectionMethodActions a, Scheduler& s, std::optional<ConnectionServiceStatus>& out) -> QCoro::Task<void> {
    out = co_await checkConnectionServiceStatus(a, kConnectionServiceStatusLimit, s);
  };
  drive(slow, clock, out);
  clock.advance(std::chrono::milliseconds(4999));
  EXPECT_FALSE(out);
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(out, ConnectionServiceStatus::repairRequired);
  never.complete(ConnectionServiceStatus::ready);  // a late answer changes nothing
  EXPECT_EQ(out, ConnectionServiceStatus::repairRequired);
}

TEST(ConnectionMethodActions, TheStatusValueNeverFailsAndReloadsWhenInvalidated) {
  Sources src;
  cells::Container c;
  c.notifier(state::connectionMethodActionsProvider)
      ->setState(std::make_shared<const ConnectionMethodActions>(src.actions()));
  EXPECT_EQ(Await(c.await(state::connectionServiceStatusProvider)), ConnectionServiceStatus::ready);
  // The source now says no, yet the next read still gives ready, because the cell answers from its
  // kept value until it is invalidated.
  src.authorized = false;
  EXPECT_EQ(Await(c.await(state::connectionServiceStatusProvider)), ConnectionServiceStatus::ready);  // kept
  state::invalidateConnectionServiceStatus(c);
  // The reload is asynchronous, so the new value is polled for. hasData is tested first because
  // the cell may hold no value while it loads.
  EXPECT_TRUE(testing::Eventually([&] {
    const auto v = c.read(state::connectionServiceStatusProvider);
    return v.hasData() && *v.value == ConnectionServiceStatus::missing;
  }));
}

}  // namespace
}  // namespace kalvento
