/*
 * Checks how published integers reach the subscriptions of an Observable and how a stream ends.
 * The tests publish, read the queues back with Drain and compare them with Iota ranges; Ended then
 * tells an idle stream from a finished one. UnSubscribe, Close and falling too far behind are the
 * three ways of ending covered here. Only the last test reads from a second thread.
 */
#include "common/observable/observable.h"

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/task.h"

namespace drovane::observable {
namespace {

using namespace std::chrono_literals;

// Stops at the first empty TryRead, which happens for an idle stream as well as an ended one, so
// callers check Ended separately.
std::vector<int> Drain(const Subscription<int>& s) {
  std::vector<int> got;
  while (auto x = s.TryRead()) got.push_back(*x);
  return got;
}

// The range is half open: Iota(0, 3) gives 0, 1, 2, and from equal to to gives an empty vector.
std::vector<int> Iota(int from, int to) {
  std::vector<int> v;
  for (int i = from; i < to; ++i) v.push_back(i);
  return v;
}

TEST(Observable, EverySubscriberGetsEveryItemInOrder) {
  Observable<int> obs;
  auto a = obs.Subscribe();
  auto b = obs.Subscribe();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(*a == *b);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(obs.Publish(i), 0u);
  EXPECT_EQ(Drain(*a), Iota(0, 50));
  EXPECT_EQ(Drain(*b), Iota(0, 50));
  EXPECT_FALSE(a->Ended());
  EXPECT_FALSE(a->Read(1ms).has_value());
  EXPECT_FALSE(a->Ended());
}

TEST(Observable, SubscriberSeesOnlyLaterItems) {
  Observable<int> obs;
  obs.Publish(1);
  auto a = obs.Subscribe();
  obs.Publish(2);
  EXPECT_EQ(Drain(*a), std::vector<int>{2});
}

TEST(Observable, UnSubscribeEndsTheStreamAndIsHarmlessTwiceOrForUnknown) {
  Observable<int> obs;
  auto a = obs.Subscribe();
  auto b = obs.Subscribe();
  Observable<int> other;
  auto foreign = other.Subscribe();
  obs.Publish(7);

  EXPECT_TRUE(obs.UnSubscribe(*a));
  EXPECT_FALSE(obs.UnSubscribe(*a));
  // A subscription of another Observable is refused, and line by line below its own stream is
  // shown to stay open.
  EXPECT_FALSE(obs.UnSubscribe(*foreign));
  EXPECT_FALSE(obs.UnSubscribe(Subscription<int>{}));
  obs.Publish(8);

  // Items queued before the end are still read, then the end shows.
  EXPECT_FALSE(a->Ended());
  EXPECT_EQ(a->TryRead(), 7);
  EXPECT_TRUE(a->Ended());
  EXPECT_FALSE(a->Read(10s).has_value());  // returns at once once ended
  EXPECT_EQ(Drain(*b), (std::vector<int>{7, 8}));
  EXPECT_FALSE(foreign->Ended());
  EXPECT_TRUE(Subscription<int>{}.Ended());
}

TEST(Observable, ClosedRefusesSubscribersAndEndsStreams) {
  Observable<int> obs;
  auto a = obs.Subscribe();
  obs.Publish(1);
  obs.Close();
  obs.Close();
  EXPECT_EQ(obs.Publish(2), 0u);
  auto late = obs.Subscribe();
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().is(kObservableClosed));
  EXPECT_EQ(late.error().text(), "observable is closed");
  EXPECT_EQ(Drain(*a), std::vector<int>{1});
  EXPECT_TRUE(a->Ended());
  EXPECT_TRUE(obs.UnSubscribe(*a));  // still registered after the close
}

TEST(Observable, StalledSubscriberIsDroppedOthersKeepReceiving) {
  Observable<int> obs;
  auto stalled = obs.Subscribe();
  auto live = obs.Subscribe();
  std::vector<int> live_got;
  // Goes past the drop at index kMaxPending, so the live subscriber still has 299 items to receive
  // afterwards.
  const int total = static_cast<int>(kMaxPending) + 300;
  for (int i = 0; i < total; ++i) {
    // The item after kMaxPending unread ones drops the stalled subscriber.
    EXPECT_EQ(obs.Publish(i), i == static_cast<int>(kMaxPending) ? 1u : 0u) << i;
    // Reading after items 99, 199 and so on keeps the live backlog at 100 items or fewer.
    if (i % 100 == 99)
      for (int x : Drain(*live)) live_got.push_back(x);
  }
  for (int x : Drain(*live)) live_got.push_back(x);
  EXPECT_EQ(live_got, Iota(0, total));
  // The item that caused the drop is not queued, so the last one readable is kMaxPending - 1.
  EXPECT_EQ(Drain(*stalled), Iota(0, static_cast<int>(kMaxPending)));
  EXPECT_TRUE(stalled->Ended());
  EXPECT_FALSE(obs.UnSubscribe(*stalled));
  EXPECT_FALSE(live->Ended());
}

TEST(Observable, FullQueueHoldsFurtherItemsUntilRead) {
  Observable<int> obs;
  auto a = obs.Subscribe();
  for (int i = 0; i < static_cast<int>(kBufferSize) + 1; ++i) EXPECT_EQ(obs.Publish(i), 0u);
  EXPECT_EQ(Drain(*a), Iota(0, static_cast<int>(kBufferSize) + 1));
}

TEST(Observable, BlockedReaderWakesForItemAndForEnd) {
  Observable<int> obs;
  auto a = obs.Subscribe();
  std::promise<std::optional<int>> first;
  // Starts with a value, so finding it empty later proves that the second Read returned nothing.
  std::optional<int> second = 0;
  bool ended = false;
  std::thread reader([&] {
    first.set_value(a->Read(60s));
    second = a->Read(60s);
    ended = a->Ended();
  });
  obs.Publish(5);
  EXPECT_EQ(kalvento::testing::AwaitFuture(first.get_future(), "the blocked reader did not wake"), 5);
  obs.UnSubscribe(*a);
  // The join must come before the checks: second and ended are plain variables written by the
  // reader thread.
  reader.join();
  EXPECT_FALSE(second.has_value());
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace drovane::observable
