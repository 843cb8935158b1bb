/*
 * Drives a fetcher through its loads with scripted sources and checks what reaches the parser, the
 * update callback and the store. FakeVehicle stands in for a download, MemFile for a bundled file,
 * and Recorder supplies the parser and the callback, keeping the strings that got through. The
 * early tests call Initial, Update and SideUpdate by hand through RunOn, which blocks the test
 * thread; the pull-loop and watch tests poll with Eventually for loads that come from the
 * background. Fakes are therefore shared between the test thread and the io threads, and guard
 * their state with a mutex or an atomic.
 */
#include "component/resource/fetcher.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include "component/resource/testutil.h"
#include "component/resource/vehicle.h"

namespace drovane::resource {
namespace {

using namespace testing;
using constant::provider::VehicleType;

// A source with scripted content; it records reads and writes.
class FakeVehicle final : public Vehicle {
 public:
  FakeVehicle(std::string path, VehicleType type = VehicleType::HTTP) : path_(std::move(path)), type_(type) {}

  void SetContent(std::string c) {
    std::lock_guard lock(mu_);
    content_ = std::move(c);
  }
  // A set failure wins over the content until it is cleared with an empty Error, which tests as
  // false in Read. The content stays stored meanwhile, so clearing the failure brings it back.
  void SetFailure(Error e) {
    std::lock_guard lock(mu_);
    fail_ = std::move(e);
  }
  int Reads() const { return reads_.load(); }
  // Returns a copy made under the lock, so a test can compare it while a background load may be
  // appending.
  std::vector<std::string> Written() const {
    std::lock_guard lock(mu_);
    return written_;
  }

  std::string Path() const override { return path_; }
  std::string Proxy() const override { return ""; }
  // Ignores the hash the caller holds and hands out the full content with its hash, so a "same"
  // result has to come from the fetcher's own comparison. The counter goes up before the failure
  // check: failed reads count in Reads() too.
  Task<Result<ReadResult>> Read(Context::Ptr, utils::HashType) override {
    reads_.fetch_add(1);
    // Holding a plain mutex in this coroutine works because there is no co_await below it: it is
    // released on the same thread, before anything else can run in between.
    std::lock_guard lock(mu_);
    if (fail_) co_return Fail(fail_);
    co_return ReadResult{Bytes(content_), utils::MakeHash(content_)};
  }
  VehicleType Type() const override { return type_; }
  std::string Url() const override { return "http://example.invalid/set"; }
  // Nothing goes to the disk. The text is only recorded, so a local file that a test finds at
  // Path() is one the test itself has put there.
  Task<Status> Write(std::vector<std::uint8_t> content) override {
    std::lock_guard lock(mu_);
    written_.push_back(Text(content));
    co_return Status{};
  }

 private:
  std::string path_;
  VehicleType type_;
  mutable std::mutex mu_;
  std::string content_;
  Error fail_;
  std::atomic<int> reads_{0};
  std::vector<std::string> written_;
};

// An in-memory file as a bundle opener gives it.
class MemFile final : public File {
 public:
  MemFile(std::string data, TimePoint mod) : data_(std::move(data)), mod_(mod) {}
  // Gives at most p.size() bytes and moves the offset on. With "bundled" (7 bytes) and a 4-byte
  // span the calls return 4, then 3, then kEOF; an empty file gives kEOF on the first call.
  Result<std::size_t> Read(std::span<std::uint8_t> p) override {
    if (off_ == data_.size()) return Fail(kEOF);
    const std::size_t n = std::min(p.size(), data_.size() - off_);
    std::copy_n(data_.data() + off_, n, p.data());
    off_ += n;
    return n;
  }
  Result<FileInfo> Stat() const override { return FileInfo{"set", static_cast<std::int64_t>(data_.size()), mod_}; }
  Status Close() override { return {}; }

 private:
  std::string data_;
  TimePoint mod_;
  std::size_t off_ = 0;
};

// Content that starts with "bad" does not parse; anything else becomes a string.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> updates;

  // The lambda captures nothing, so it may outlive the Recorder. The parsed value is a std::string
  // behind the type-erased Content pointer, and readers must cast back to exactly that type.
  Parser parser() {
    return [](std::span<const std::uint8_t> buf) -> Result<Content> {
      std::string s(buf.begin(), buf.end());
      if (s.starts_with("bad")) return Fail(Error::New("malformed content"));
      return Content(std::make_shared<std::string>(std::move(s)));
    };
  }
  // Captures this, so the Recorder must outlive the fetcher that holds the callback. The tests
  // declare rec before f, which makes f the first to be destroyed.
  OnUpdate onUpdate() {
    return [this](const Content& c) {
      std::lock_guard lock(mu);
      updates.push_back(*std::static_pointer_cast<std::string>(c));
    };
  }
  std::vector<std::string> Updates() {
    std::lock_guard lock(mu);
    return updates;
  }
};

// Returns void because ASSERT_TRUE needs it. A failed assertion marks the test as failed but
// leaves only this helper; the calling test runs on.
void WriteFile(const std::string& path, std::string_view content) {
  ASSERT_TRUE(constant::provider::WriteContent(path, Bytes(content)));
}

TEST(FetcherTest, InitialFromSourceThenUnchangedAndFailedLoads) {
  TempDir dir;
  auto vehicle = std::make_shared<FakeVehicle>(dir / "set");
  vehicle->SetContent("one");
  Recorder rec;
  // The empty opener means there is no bundle. The exact counts of updates, writes and attempts
  // below hold only as long as no background load joins the ones made by hand.
  auto f = NewFetcher("p", std::chrono::seconds(0), vehicle, {}, rec.parser(), rec.onUpdate());
  EXPECT_EQ(f->Name(), "p");
  EXPECT_EQ(f->VehicleType(), VehicleType::HTTP);
  // Before the first load there is no time at all, rather than a zero time, which is why UpdatedAt
  // is tested as an optional.
  EXPECT_FALSE(f->UpdatedAt());

  auto first = RunOn([&] { return f->Initial(); });
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*std::static_pointer_cast<std::string>(*first), "one");
  EXPECT_EQ(rec.Updates(), std::vector<std::string>{"one"});
  // Content taken from the source is also written back through the vehicle, so that a later start
  // can find it as a local file.
  EXPECT_EQ(vehicle->Written(), std::vector<std::string>{"one"});
  ASSERT_TRUE(f->UpdatedAt());
  const auto t1 = *f->UpdatedAt();

  // Unchanged: only the time moves.
  auto same = RunOn([&] { return f->Update(); });
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->same);
  EXPECT_EQ(same->content, nullptr);
  EXPECT_EQ(rec.Updates().size(), 1u);
  // Greater or equal, not greater: two loads in quick succession may fall on the same clock tick.
  EXPECT_GE(*f->UpdatedAt(), t1);

  // A malformed content and a failed read each count one attempt and
  // change nothing.
  vehicle->SetContent("bad content");
  auto bad = RunOn([&] { return f->Update(); });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "malformed content");
  // The malformed content is still set, but the failure hides it, so this attempt ends in the read
  // and not in the parser.
  vehicle->SetFailure(Error::New("network down"));
  auto down = RunOn([&] { return f->Update(); });
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().text(), "network down");
  EXPECT_EQ(f->Attempts(), 2);
  EXPECT_EQ(rec.Updates().size(), 1u);
  EXPECT_EQ(vehicle->Written().size(), 1u);

  vehicle->SetFailure({});
  vehicle->SetContent("two");
  auto two = RunOn([&] { return f->Update(); });
  ASSERT_TRUE(two);
  EXPECT_FALSE(two->same);
  // One successful load clears the two failures counted above.
  EXPECT_EQ(f->Attempts(), 0);
  EXPECT_EQ(rec.Updates(), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(vehicle->Written(), (std::vector<std::string>{"one", "two"}));

  // A buffer handed in is loaded and stored; the same one again is "same".
  auto side = RunOn([&] { return f->SideUpdate(Bytes("three")); });
  ASSERT_TRUE(side);
  EXPECT_FALSE(side->same);
  auto again = RunOn([&] { return f->SideUpdate(Bytes("three")); });
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->same);
  EXPECT_EQ(rec.Updates().back(), "three");
  EXPECT_EQ(vehicle->Written().back(), "three");
  // Closing twice is allowed and succeeds both times.
  EXPECT_TRUE(f->Close());
  EXPECT_TRUE(f->Close());
}

TEST(FetcherTest, InitialPrefersLocalFileAndTakesItsTime) {
  TempDir dir;
  WriteFile(dir / "set", "local");
  const struct timeval times[2] = {{1700000000, 0}, {1700000000, 0}};
  // The time is set after the content, since writing the file would move its modification time to
  // now.
  ASSERT_EQ(::utimes((dir / "set").c_str(), times), 0);
  auto vehicle = std::make_shared<FakeVehicle>(dir / "set");
  vehicle->SetContent("remote");
  Recorder rec;
  auto f = NewFetcher("p", std::chrono::seconds(0), vehicle, {}, rec.parser(), rec.onUpdate());
  auto got = RunOn([&] { return f->Initial(); });
  ASSERT_TRUE(got);
  EXPECT_EQ(*std::static_pointer_cast<std::string>(*got), "local");
  // No read at all: the local file alone satisfied the first load, and "remote" was never asked
  // for.
  EXPECT_EQ(vehicle->Reads(), 0);
  EXPECT_TRUE(vehicle->Written().empty());  // not stored again
  EXPECT_EQ(f->UpdatedAt(), TimePoint(std::chrono::seconds(1700000000)));
}

// A local file that exists but does not parse must not end the first load. "bad local" is refused
// by the parser, so the only update recorded is the one from the source.
TEST(FetcherTest, MalformedLocalFileFallsBackToSource) {
  TempDir dir;
  WriteFile(dir / "set", "bad local");
  auto vehicle = std::make_shared<FakeVehicle>(dir / "set");
  vehicle->SetContent("remote");
  Recorder rec;
  auto f = NewFetcher("p", std::chrono::seconds(0), vehicle, {}, rec.parser(), rec.onUpdate());
  auto got = RunOn([&] { return f->Initial(); });
  ASSERT_TRUE(got);
  EXPECT_EQ(rec.Updates(), std::vector<std::string>{"remote"});
}

TEST(FetcherTest, BundleIsUsedWhenNoLocalFile) {
  TempDir dir;
  auto vehicle = std::make_shared<FakeVehicle>(dir / "set");
  // The source would fail if asked, so a successful load can only have come from the bundle.
  vehicle->SetFailure(Error::New("offline"));
  const TimePoint mod(std::chrono::seconds(1600000000));
  Opener opener = [mod]() -> Result<FilePtr> { return FilePtr(std::make_unique<MemFile>("bundled", mod)); };
  Recorder rec;
  LogCapture logs;
  auto f = NewFetcher("bundled-set", std::chrono::seconds(0), vehicle, opener, rec.parser(), rec.onUpdate());
  auto got = RunOn([&] { return f->Initial(); });
  ASSERT_TRUE(got);
  EXPECT_EQ(rec.Updates(), std::vector<std::string>{"bundled"});
  // Unlike a local file, bundled content is stored through the vehicle. The load takes the time of
  // the bundle's Stat, not the time of extraction.
  EXPECT_EQ(vehicle->Written(), std::vector<std::string>{"bundled"});
  EXPECT_EQ(vehicle->Reads(), 0);
  EXPECT_EQ(f->UpdatedAt(), mod);
  EXPECT_EQ(logs.Count("[Provider] bundled-set extract successful from bundle file"), 1);
}

// The opener's error ends up as a warning in the log only. The load goes on to the source, and it
// is the source's error, "offline", that the caller gets.
TEST(FetcherTest, BundleFailureIsLoggedAndSourceDecides) {
  TempDir dir;
  auto vehicle = std::make_shared<FakeVehicle>(dir / "set");
  vehicle->SetFailure(Error::New("offline"));
  Opener opener = []() -> Result<FilePtr> { return Fail(Error::New("open bundle file error: no archive")); };
  Recorder rec;
  LogCapture logs;
  auto f = NewFetcher("p", std::chrono::seconds(0), vehicle, opener, rec.parser(), rec.onUpdate());
  auto got = RunOn([&] { return f->Initial(); });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "offline");
  EXPECT_EQ(logs.Count("[Provider] p read bundle file error: open bundle file error: no archive",
                       log::LogLevel::Warning),
            1);
  EXPECT_TRUE(rec.Updates().empty());
}

TEST(FetcherTest, PullLoopRefreshesUntilClosed) {
  TempDir dir;
  auto vehicle = std::make_shared<FakeVehicle>(dir / "set");
  vehicle->SetContent("v1");
  Recorder rec;
  LogCapture logs;
  auto f = NewFetcher("loop", std::chrono::seconds(1), vehicle, {}, rec.parser(), rec.onUpdate());
  ASSERT_TRUE(RunOn([&] { return f->Initial(); }));
  vehicle->SetContent("v2");
  // Waits for at least two updates: "v1" from Initial and "v2" from a later pull that the test did
  // not ask for.
  ASSERT_TRUE(Eventually([&] { return rec.Updates().size() >= 2; }));
  EXPECT_EQ(rec.Updates()[1], "v2");
  ASSERT_TRUE(Eventually([&] { return logs.Count("[Provider] loop's content update") >= 1; }));

  EXPECT_TRUE(f->Close());
  std::this_thread::sleep_for(100ms);  // a read in flight completes
  const int reads = vehicle->Reads();
  // Longer than the 1 s interval, so a loop still alive would read at least once more and change
  // the count.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(vehicle->Reads(), reads);
}

TEST(FetcherTest, StaleLocalFileForcesRefresh) {
  TempDir dir;
  WriteFile(dir / "set", "old");
  // A date years back is far beyond the 3600 s interval. As that interval is also much longer than
  // the test runs, "fresh" can only arrive through a refresh forced at the start, not through a
  // regular one.
  const struct timeval times[2] = {{1600000000, 0}, {1600000000, 0}};
  ASSERT_EQ(::utimes((dir / "set").c_str(), times), 0);
  auto vehicle = std::make_shared<FakeVehicle>(dir / "set");
  vehicle->SetContent("fresh");
  Recorder rec;
  LogCapture logs;
  auto f = NewFetcher("stale", std::chrono::seconds(3600), vehicle, {}, rec.parser(), rec.onUpdate());
  ASSERT_TRUE(RunOn([&] { return f->Initial(); }));
  ASSERT_TRUE(Eventually([&] { return rec.Updates().size() == 2; }));
  // The order matters: the stale file is delivered first, so there is content to use while the
  // refresh is under way.
  EXPECT_EQ(rec.Updates(), (std::vector<std::string>{"old", "fresh"}));
  EXPECT_EQ(logs.Count("[Provider] stale not updated for a long time, force refresh", log::LogLevel::Warning), 1);
  EXPECT_TRUE(f->Close());
}

TEST(FetcherTest, FailedRefreshRetriesWithBackoff) {
  TempDir dir;
  auto vehicle = std::make_shared<FakeVehicle>(dir / "set");
  vehicle->SetContent("v1");
  Recorder rec;
  LogCapture logs;
  // Back-off from 1 s; the interval itself is far away.
  auto f = NewFetcher("retry", std::chrono::seconds(1), vehicle, {}, rec.parser(), rec.onUpdate());
  ASSERT_TRUE(RunOn([&] { return f->Initial(); }));
  vehicle->SetFailure(Error::New("boom"));
  // Two error lines prove a retry after a failed retry, not just one failed pull.
  ASSERT_TRUE(Eventually([&] { return logs.Count("[Provider] retry pull error: boom") >= 2; }));
  // A pull may fall between these two calls and read "v1" again. That is unchanged content and
  // adds no update, so the count still ends at two.
  vehicle->SetFailure({});
  vehicle->SetContent("v2");
  ASSERT_TRUE(Eventually([&] { return rec.Updates().size() == 2; }));
  EXPECT_EQ(f->Attempts(), 0);
  EXPECT_TRUE(f->Close());
}

// The refresh schedule read at chosen instants: the interval's rest after
// a load, then the back-off doubling from 20 s per failure up to the
// interval, and the interval's rest again once a load succeeds.
TEST(FetcherTest, BackoffScheduleOnAnInjectedClock) {
  TempDir dir;
  auto vehicle = std::make_shared<FakeVehicle>(dir / "set");
  vehicle->SetContent("v1");
  Recorder rec;
  auto f = NewFetcher("sched", std::chrono::hours(1), vehicle, {}, rec.parser(), rec.onUpdate());
  const TimePoint t0 = std::chrono::system_clock::now();
  // Never loaded: due at once.
  EXPECT_EQ(f->NextDelay(t0), std::chrono::steady_clock::duration::zero());
  ASSERT_TRUE(RunOn([&] { return f->Update(); }));
  const TimePoint loaded = *f->UpdatedAt();
  // 60 minutes of interval less the 20 gone by leave 40. Two hours after the load the refresh is
  // overdue, and the delay stops at zero instead of going negative.
  EXPECT_EQ(f->NextDelay(loaded + std::chrono::minutes(20)), std::chrono::minutes(40));
  EXPECT_EQ(f->NextDelay(loaded + std::chrono::hours(2)), std::chrono::steady_clock::duration::zero());

  vehicle->SetFailure(Error::New("boom"));
  // Asked one minute after the load, when the plain rest of the interval would be 59 minutes.
  // Getting 20 s instead shows that the back-off replaces the interval once a load has failed.
  const std::chrono::seconds expected[] = {std::chrono::seconds(20), std::chrono::seconds(40),
                                           std::chrono::seconds(80), std::chrono::seconds(160)};
  for (auto want : expected) {
    EXPECT_FALSE(RunOn([&] { return f->Update(); }));
    EXPECT_EQ(f->NextDelay(loaded + std::chrono::minutes(1)), want);
  }
  // Doubling gives 2560 s at the eighth failure and would give 5120 s at the ninth, above the
  // hour, so the cap holds from there on. After 24 failures in all the delay is still exactly one
  // hour.
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(RunOn([&] { return f->Update(); }));
  EXPECT_EQ(f->NextDelay(loaded + std::chrono::minutes(1)), std::chrono::hours(1));

  // A parse failure counts like a read failure; unchanged content resets.
  vehicle->SetFailure({});
  vehicle->SetContent("bad bytes");
  EXPECT_FALSE(RunOn([&] { return f->Update(); }));
  // 4 failures in the table, 20 in the loop and this malformed one.
  EXPECT_EQ(f->Attempts(), 25);
  vehicle->SetContent("v1");
  auto same = RunOn([&] { return f->Update(); });
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->same);
  EXPECT_EQ(f->Attempts(), 0);
  // The rest is counted from the unchanged load, which moved the update time: 60 less 59 minutes.
  EXPECT_EQ(f->NextDelay(*f->UpdatedAt() + std::chrono::minutes(59)), std::chrono::minutes(1));
  EXPECT_TRUE(f->Close());
}

TEST(FetcherTest, FileSourceIsWatched) {
  TempDir dir;
  const std::string path = dir / "set";
  WriteFile(path, "first");
  auto vehicle = NewFileVehicle(path);
  Recorder rec;
  LogCapture logs;
  auto f = NewFetcher("watched", std::chrono::seconds(0), vehicle, {}, rec.parser(), rec.onUpdate());
  ASSERT_TRUE(RunOn([&] { return f->Initial(); }));
  EXPECT_EQ(rec.Updates(), std::vector<std::string>{"first"});

  WriteFile(path, "second");  // replaced by a rename
  ASSERT_TRUE(Eventually([&] { return rec.Updates().size() == 2; }));
  EXPECT_EQ(rec.Updates()[1], "second");

  // Written in place.
  {
    // Opening with "w" keeps the same file and truncates it, where the rename above put a new file
    // under the name. The watch has to notice both.
    FILE* out = std::fopen(path.c_str(), "w");
    ASSERT_NE(out, nullptr);
    std::fputs("third", out);
    std::fclose(out);
  }
  ASSERT_TRUE(Eventually([&] { return rec.Updates().size() == 3; }));
  EXPECT_EQ(rec.Updates()[2], "third");

  // A malformed file fails its load; the content stays.
  WriteFile(path, "bad news");
  ASSERT_TRUE(Eventually([&] { return logs.Count("[Provider] watched pull error: malformed content") == 1; }));
  EXPECT_EQ(rec.Updates().size(), 3u);

  // Other files of the folder are not changes: a pull for one would fail
  // on the malformed file once more. Checked after a change of the watched
  // file, which comes after it in the event order.
  WriteFile(dir / "other", "x");
  WriteFile(path, "fourth");
  ASSERT_TRUE(Eventually([&] { return rec.Updates().size() == 4; }));
  EXPECT_EQ(rec.Updates()[3], "fourth");
  EXPECT_EQ(logs.Count("[Provider] watched pull error: malformed content"), 1);

  EXPECT_TRUE(f->Close());
  WriteFile(path, "after close");
  // Gives a watch that survived Close time to deliver the change; the count must stay at four.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rec.Updates().size(), 4u);
}

TEST(FetcherTest, FileVehicleReadsAndWritesWithFixedModes) {
  TempDir dir;
  const std::string path = dir / "nested/deeper/set.yaml";
  auto vehicle = NewFileVehicle(path);
  EXPECT_EQ(vehicle->Type(), VehicleType::File);
  EXPECT_EQ(vehicle->Path(), path);

  // With this mask, modes left to the system would come out as 0600 for the file and 0700 for the
  // folders. Finding 0644 and 0755 shows they are set explicitly. The mask belongs to the whole
  // process, so it also applies on the thread that writes, and it is restored before the first
  // assertion that could leave the test.
  const mode_t old = ::umask(077);
  auto written = RunOn([&] { return vehicle->Write(Bytes("payload:\n")); });
  ::umask(old);
  ASSERT_TRUE(written) << written.error().text();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // 07777 drops the file type bits of st_mode and keeps the permission bits with setuid, setgid
  // and sticky.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat((dir / "nested/deeper").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((dir / "nested").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  auto read = RunOn([&] { return vehicle->Read(Context::Background(), {}); });
  ASSERT_TRUE(read);
  EXPECT_EQ(Text(read->content), "payload:\n");
  EXPECT_EQ(read->hash, utils::MakeHash(std::string_view("payload:\n")));

  auto none = NewFileVehicle(dir / "none");
  // A missing file is an error, not empty content.
  auto missing = RunOn([&] { return none->Read(Context::Background(), {}); });
  EXPECT_FALSE(missing);

  // Content with credentials: private to the owner, replaced whole.
  const std::string secret = dir / "proxies/set.yaml";
  auto priv = NewFileVehicle(secret, kPrivateFileMode);
  ASSERT_TRUE(RunOn([&] { return priv->Write(Bytes("first")); }));
  // The second write meets an existing file, so the mode, the content and the folder listing below
  // are checked after a replacement, not just a creation.
  ASSERT_TRUE(RunOn([&] { return priv->Write(Bytes("second")); }));
  ASSERT_EQ(::stat(secret.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(Text(*ReadFileBytes(secret)), "second");
  // No temporary file is left beside it.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir / "proxies")) ++entries;
  EXPECT_EQ(entries, 1);
}

}  // namespace
}  // namespace drovane::resource
