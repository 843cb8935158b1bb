/*
 * Exercises the logger through its public calls, watching both outlets: lines on standard output
 * and events read by subscribers. Printing and delivery happen on the log thread, so tests call
 * Flush after logging and before they look at either. The level and the subscriber count are
 * process-wide, which is why the fixture resets the level and the tests unsubscribe what they
 * subscribed. Two tests need a process of their own and run as death tests; another swaps standard
 * output for a pipe to stall the log thread.
 */
#include "log/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace drovane::log {
namespace {

using namespace std::chrono_literals;

// Takes what is already delivered and does not wait for more, so call Flush first or events still
// in the queue are missed.
std::vector<Event> Drain(const Subscription& s) {
  std::vector<Event> got;
  while (auto e = s.TryRead()) got.push_back(std::move(*e));
  return got;
}

// A final newline adds no empty entry, so "a\n" gives one line, while a last line without a
// newline is still kept.
std::vector<std::string> Lines(const std::string& out) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    lines.push_back(out.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Every test starts with nothing queued and the level back at info.
class Log : public testing::Test {
 protected:
  // A queued record carries the print and publish decision made when it was logged, so resetting
  // the level does not silence it. Only Flush keeps it out of the next test's captured output.
  void SetUp() override {
    Flush();
    SetLevel(LogLevel::Info);
  }
  void TearDown() override {
    Flush();
    SetLevel(LogLevel::Info);
  }
};

TEST(LogLevelText, NamesMarshalAndParse) {
  struct Case {
    int number;
    const char* text;
  } names[] = {{0, "debug"}, {1, "info"}, {2, "warning"}, {3, "error"}, {4, "silent"}, {5, "unknown"}, {-1, "unknown"}};
  for (const auto& c : names) {
    auto l = static_cast<LogLevel>(c.number);
    EXPECT_EQ(String(l), c.text);
    EXPECT_EQ(MarshalText(l), c.text);
    EXPECT_EQ(fmt::format("{}", l), c.text);
    EXPECT_EQ(nlohmann::json(l).dump(), fmt::format("\"{}\"", c.text));
  }

  struct Parse {
    const char* text;
    std::optional<LogLevel> want;
  } parses[] = {
      {"debug", LogLevel::Debug},   {"INFO", LogLevel::Info}, {"Warning", LogLevel::Warning},
      {"eRRoR", LogLevel::Error},   {"silent", LogLevel::Silent}, {"warn", std::nullopt},
      {"unknown", std::nullopt},    {"", std::nullopt},       {" info", std::nullopt},
  };
  for (const auto& c : parses) {
    // Starts from a valid level so that a failed parse can be seen to leave it alone.
    LogLevel l = LogLevel::Error;
    Error err = UnmarshalText(l, c.text);
    if (c.want) {
      EXPECT_FALSE(err) << c.text;
      EXPECT_EQ(l, *c.want) << c.text;
    } else {
      ASSERT_TRUE(err) << c.text;
      EXPECT_TRUE(err.is(kInvalidLogLevel));
      EXPECT_EQ(err.text(), "invalid log-level");
      EXPECT_EQ(l, LogLevel::Error) << "left unchanged";
    }
  }
}

TEST(LogLevelText, JsonReadsTheText) {
  EXPECT_EQ(nlohmann::json::parse(R"("Debug")").get<LogLevel>(), LogLevel::Debug);
  EXPECT_EQ(nlohmann::ordered_json::parse(R"("silent")").get<LogLevel>(), LogLevel::Silent);
  try {
    (void)nlohmann::json::parse(R"("loud")").get<LogLevel>();
    ADD_FAILURE() << "no error";
  } catch (const nlohmann::json::other_error& e) {
    EXPECT_NE(std::string(e.what()).find("invalid log-level"), std::string::npos) << e.what();
  }
  // A number fails earlier than an unknown name: get_ref finds no string and throws type_error
  // before UnmarshalText is called.
  EXPECT_THROW((void)nlohmann::json(2).get<LogLevel>(), nlohmann::json::type_error);
}

TEST(LogEvent, TypeAndJson) {
  Event e{LogLevel::Warning, "disk \"full\""};
  EXPECT_EQ(e.Type(), "warning");
  EXPECT_EQ(nlohmann::json(e).dump(), R"({"LogLevel":"warning","Payload":"disk \"full\""})");
  EXPECT_EQ(nlohmann::ordered_json(e).dump(), R"({"LogLevel":"warning","Payload":"disk \"full\""})");
  EXPECT_EQ((Event{static_cast<LogLevel>(9), ""}).Type(), "unknown");
  EXPECT_EQ(nlohmann::json(Event{static_cast<LogLevel>(9), "x"})["LogLevel"], "unknown");
}

TEST(LogLevelDeathTest, StartsAtInfo) {
  // The threadsafe style runs the test binary again for the child, where a plain fork would
  // inherit the level from this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A fresh process, so no earlier test has touched the level.
  EXPECT_EXIT(std::_Exit(Level() == LogLevel::Info ? 0 : 3), testing::ExitedWithCode(0), "");
}

// The clamp also protects the subscriber count, which shares a word with the level: -3 stored as
// unsigned would set bits above the low eight.
TEST_F(Log, SetLevelClampsToKnownLevels) {
  SetLevel(static_cast<LogLevel>(9));
  EXPECT_EQ(Level(), LogLevel::Silent);
  SetLevel(static_cast<LogLevel>(-3));
  EXPECT_EQ(Level(), LogLevel::Debug);
  SetLevel(LogLevel::Error);
  EXPECT_EQ(Level(), LogLevel::Error);
}

// Logs one message of each level at the given kernel level; returns the
// printed lines and the events a subscriber received.
std::pair<std::vector<std::string>, std::vector<Event>> LogEachLevel(LogLevel kernel) {
  SetLevel(kernel);
  auto sub = Subscribe();
  testing::internal::CaptureStdout();
  Debugln("d {}", 0);
  Infoln("i {}", 1);
  Warnln("w {}", 2);
  Errorln("e {}", 3);
  // The lines are written by the log thread, which also flushes stdout before Flush returns.
  // Taking the captured text earlier could miss some of them.
  Flush();
  auto lines = Lines(testing::internal::GetCapturedStdout());
  auto events = Drain(sub);
  UnSubscribe(sub);
  return {lines, events};
}

TEST_F(Log, LevelDecidesPrintingButEveryEventIsPublished) {
  // Group 1 is the zone, 2 the level and 3 the message. The quotes are part of the pattern because
  // each message contains a space.
  const std::regex line_re(
      R"re(time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}(Z|[+-]\d\d:\d\d)" level=([a-z]+) msg="(. \d)")re");
  struct Case {
    LogLevel kernel;
    std::vector<std::string> printed;  // "level message"
  } cases[] = {
      {LogLevel::Debug, {"debug d 0", "info i 1", "warning w 2", "error e 3"}},
      {LogLevel::Info, {"info i 1", "warning w 2", "error e 3"}},
      {LogLevel::Warning, {"warning w 2", "error e 3"}},
      {LogLevel::Error, {"error e 3"}},
      {LogLevel::Silent, {}},
  };
  for (const auto& c : cases) {
    auto [lines, events] = LogEachLevel(c.kernel);
    std::vector<std::string> printed;
    for (const auto& l : lines) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(l, m, line_re)) << l;
      printed.push_back(m[2].str() + " " + m[3].str());
    }
    EXPECT_EQ(printed, c.printed) << String(c.kernel);
    // All four arrive even at silent, since a non-zero subscriber count alone makes Admit return
    // kPublish.
    ASSERT_EQ(events.size(), 4u) << String(c.kernel);
    const LogLevel levels[] = {LogLevel::Debug, LogLevel::Info, LogLevel::Warning, LogLevel::Error};
    const char* payloads[] = {"d 0", "i 1", "w 2", "e 3"};
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(events[i].LogLevel, levels[i]);
      EXPECT_EQ(events[i].Payload, payloads[i]);
    }
  }
}

// A subscription URL in a message: printed and published redacted.
TEST_F(Log, URLSecretsNeverReachALine) {
  auto sub = Subscribe();
  testing::internal::CaptureStdout();
  Warnln("[Provider] {} pull error: {}", "sub", "Get \"https://u:pw@sub.example/api?token=s3cr3t&x=1\": refused");
  Flush();
  const std::string out = testing::internal::GetCapturedStdout();
  auto events = Drain(sub);
  UnSubscribe(sub);
  const std::string want =
      "[Provider] sub pull error: Get \"https://<REDACTED>@sub.example/api?token=<REDACTED>&x=<REDACTED>\": refused";
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Payload, want);
  // The printed line is searched for fragments instead of the whole wanted text, because the
  // quotes inside the message are escaped there.
  EXPECT_EQ(out.find("s3cr3t"), std::string::npos) << out;
  EXPECT_EQ(out.find("pw@"), std::string::npos) << out;
  EXPECT_NE(out.find("token=<REDACTED>"), std::string::npos) << out;
}

// Its formatter raises the pointed-to counter and prints the new value, so the payload "1" means
// formatted once. A pointer is used because format receives the object as const.
struct Counted {
  int* formatted;
};

}  // namespace
}  // namespace drovane::log

// A specialisation has to be declared in a namespace that encloses the template, so drovane::log
// is closed here and reopened below. It must also come before the first call that formats a
// Counted.
template <>
struct fmt::formatter<drovane::log::Counted> : fmt::formatter<int> {
  template <typename Ctx>
  auto format(const drovane::log::Counted& c, Ctx& ctx) const {
    return fmt::formatter<int>::format(++*c.formatted, ctx);
  }
};

namespace drovane::log {
namespace {

TEST_F(Log, FilteredCallWithoutSubscriberIsNotFormatted) {
  int formatted = 0;
  // Debug is 0 and the level is 1, so there is nothing to print, and with a count of zero nothing
  // to publish: Admit returns 0 and Write is not reached.
  Debugln("{}", Counted{&formatted});  // below info, nobody listening
  Flush();
  EXPECT_EQ(formatted, 0);

  auto sub = Subscribe();
  // Formatting happens in the calling thread, inside Write, so the plain int needs no
  // synchronisation.
  Debugln("{}", Counted{&formatted});  // still not printed, but published
  Flush();
  EXPECT_EQ(formatted, 1);
  auto got = Drain(sub);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Payload, "1");

  UnSubscribe(sub);
  Debugln("{}", Counted{&formatted});
  Flush();
  EXPECT_EQ(formatted, 1);
}

TEST_F(Log, UnSubscribeTwiceOrUnknownIsHarmlessAndTheReaderSeesTheEnd) {
  SetLevel(LogLevel::Silent);
  auto a = Subscribe();
  auto b = Subscribe();
  Infoln("one");
  Flush();
  UnSubscribe(a);
  // Must not lower the count again. Two subscribers minus one leaves 1; a second subtraction would
  // give 0, and "two" would be filtered out although b is still listening.
  UnSubscribe(a);
  UnSubscribe(Subscription{});
  Infoln("two");
  Flush();
  // Events delivered before the unsubscribe stay readable; the end shows only once they are taken.
  auto got = a.TryRead();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Payload, "one");
  EXPECT_TRUE(a.Ended());
  EXPECT_FALSE(a.Read(10s).has_value());
  auto rest = Drain(b);
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[1].Payload, "two");
  EXPECT_FALSE(b.Ended());
  UnSubscribe(b);
  EXPECT_TRUE(b.Ended());
}

TEST_F(Log, ThreadsAndSubscribersKeepPerThreadOrder) {
  SetLevel(LogLevel::Silent);
  constexpr int kThreads = 4, kPerThread = 500, kSubscribers = 3;
  // The total of 2000 is below the 8192 records the queue holds, so nothing is dropped even if the
  // log thread gets no time to run.
  constexpr int kTotal = kThreads * kPerThread;
  std::vector<Subscription> subs;
  for (int i = 0; i < kSubscribers; ++i) subs.push_back(Subscribe());
  // Sized before the readers start, so each thread appends to its own inner vector and the outer
  // one does not move.
  std::vector<std::vector<Event>> got(kSubscribers);
  std::vector<std::thread> readers;
  for (int i = 0; i < kSubscribers; ++i) {
    readers.emplace_back([&, i] {
      while (got[i].size() < kTotal) {
        auto e = subs[i].Read(60s);
        // A timeout or an ended stream leaves the loop, so a lost event fails the size check below
        // instead of hanging the join.
        if (!e) break;
        got[i].push_back(std::move(*e));
      }
    });
  }
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      for (int n = 0; n < kPerThread; ++n) (n % 2 ? Infoln("{} {}", t, n) : Warnln("{} {}", t, n));
    });
  }
  for (auto& w : writers) w.join();
  Flush();
  for (auto& r : readers) r.join();
  for (int i = 0; i < kSubscribers; ++i) {
    ASSERT_EQ(got[i].size(), static_cast<std::size_t>(kTotal)) << "subscriber " << i;
    // Threads may interleave in any way; only the order within one thread is promised. A new map
    // entry starts at 0, the first number each writer logs.
    std::map<int, int> next;
    for (const auto& e : got[i]) {
      int t = -1, n = -1;
      ASSERT_EQ(std::sscanf(e.Payload.c_str(), "%d %d", &t, &n), 2) << e.Payload;
      EXPECT_EQ(n, next[t]++) << "subscriber " << i << " thread " << t;
      EXPECT_EQ(e.LogLevel, n % 2 ? LogLevel::Info : LogLevel::Warning);
    }
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kPerThread);
  }
  for (auto& s : subs) UnSubscribe(s);
}

TEST_F(Log, StalledSubscriberIsDroppedWithoutHoldingUpOthers) {
  SetLevel(LogLevel::Silent);
  auto stalled = Subscribe();
  auto live = Subscribe();
  // Going 300 past the limit makes sure the subscriber that reads nothing is dropped before the
  // loop ends.
  const int total = static_cast<int>(observable::kMaxPending) + 300;
  std::vector<Event> live_got;
  for (int n = 0; n < total; ++n) {
    Infoln("{}", n);
    // Flushing every 100 messages keeps the queue far from full and delivers the events before
    // live is drained, so live stays within its own limit.
    if (n % 100 == 99) {
      Flush();
      for (auto& e : Drain(live)) live_got.push_back(std::move(e));
    }
  }
  Flush();
  for (auto& e : Drain(live)) live_got.push_back(std::move(e));

  ASSERT_EQ(live_got.size(), static_cast<std::size_t>(total));
  for (int n = 0; n < total; ++n) ASSERT_EQ(live_got[n].Payload, std::to_string(n));
  auto stalled_got = Drain(stalled);
  // Being dropped does not take away what was already pending: the first kMaxPending events
  // remain, in order, and then the stream ends.
  ASSERT_EQ(stalled_got.size(), observable::kMaxPending);
  for (std::size_t n = 0; n < stalled_got.size(); ++n) ASSERT_EQ(stalled_got[n].Payload, std::to_string(n));
  EXPECT_TRUE(stalled.Ended());
  EXPECT_FALSE(live.Ended());
  // The log thread took this subscriber off the count when Publish reported it dropped.
  // Subtracting again here would upset the Admit check at the end.
  UnSubscribe(stalled);  // already dropped: harmless
  UnSubscribe(live);
  EXPECT_TRUE(live.Ended());

  // With both gone, filtered calls are not published any more.
  EXPECT_EQ(detail::Admit(LogLevel::Debug), 0u);
}

TEST_F(Log, StuckOutputDropsAndCountsInsteadOfBlocking) {
  // Text still buffered by stdio would otherwise go into the pipe and be reported as an unexpected
  // line.
  std::fflush(stdout);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const int saved = dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_GE(dup2(fds[1], STDOUT_FILENO), 0);
  // Leaves standard output as the only write end, so restoring it later is enough to give the
  // reader its end of file.
  close(fds[1]);

  // Nobody reads the pipe yet, so the log thread soon blocks in its write;
  // the callers must still return, and what does not fit is dropped.
  constexpr int kTotal = 30000;
  // The count has to exceed the queue's 8192 records plus what the pipe and the stdio buffer take
  // in, or nothing would be dropped.
  for (int n = 0; n < kTotal; ++n) Infoln("flood {}", n);

  std::string out;
  // Has to run before Flush, which waits without a deadline: the log thread is stuck in its write
  // until somebody empties the pipe.
  std::thread reader([&] {
    char buf[65536];
    for (;;) {
      ssize_t r = read(fds[0], buf, sizeof buf);
      if (r <= 0) break;
      out.append(buf, static_cast<std::size_t>(r));
    }
  });
  // The log thread reports drops and flushes stdout before it advances the mark Flush waits for,
  // so the dropped count reaches the pipe as well.
  Flush();
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);  // closes the last write end: the reader sees the end
  close(saved);
  // The reader appends to out until it sees the end, so the text may be examined only after the
  // join.
  reader.join();
  close(fds[0]);

  const std::regex flood(R"re(msg="flood (\d+)")re"), dropped(R"re(msg="log queue full: (\d+) messages dropped")re");
  long printed = 0, lost = 0, last = -1;
  bool ordered = true;
  for (const auto& line : Lines(out)) {
    std::smatch m;
    if (std::regex_search(line, m, flood)) {
      ++printed;
      long n = std::stol(m[1].str());
      // Drops leave gaps, so the numbers must rise but need not be consecutive.
      ordered = ordered && n > last;
      last = n;
    } else if (std::regex_search(line, m, dropped)) {
      lost += std::stol(m[1].str());
    } else {
      ADD_FAILURE() << "unexpected line: " << line;
    }
  }
  EXPECT_TRUE(ordered);
  EXPECT_GT(lost, 0);
  // Each call ends up either as a printed line or in a reported count. Drops may be told in
  // several lines, hence the sum.
  EXPECT_EQ(printed + lost, kTotal);
}

TEST(LogDeathTest, FatallnPrintsAfterQueuedLinesAndExitsWithOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto fatal = [] {
    dup2(STDERR_FILENO, STDOUT_FILENO);  // death tests match what the child writes to stderr
    // The level is switched around each call. The first message is filtered out at once, "before"
    // is admitted at info and still prints after the level returns to silent, and the fatal line
    // ignores the level.
    SetLevel(LogLevel::Silent);
    Errorln("not printed");
    SetLevel(LogLevel::Info);
    Infoln("before");
    SetLevel(LogLevel::Silent);
    Fatalln("Can't load MMDB: {}", "no such file");
  };
  // The pattern fixes the order, with the queued line first, and its end anchor allows nothing
  // after the fatal line.
  EXPECT_EXIT(fatal(), testing::ExitedWithCode(1),
              "level=info msg=before\n.*level=fatal msg=\"Can't load MMDB: no such file\"\n$");
}

}  // namespace
}  // namespace drovane::log
