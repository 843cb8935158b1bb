/*
 * Checks TypedValue with texts, shared pointers, time points and integers as elements. The tests
 * separate an unset cell from one set to a default value, pin down what equality means for
 * compare-and-swap, and confirm that failed JSON and YAML decodes publish nothing. The last test
 * runs writers and readers in parallel against one counter to show that no update is lost.
 */
#include "common/atomic/value.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

namespace drovane::atomic {
namespace {

TEST(TypedValueTest, ZeroTextCell) {
  TypedValue<std::string> v;
  EXPECT_EQ(v.Load(), "");
  auto [s, ok] = v.LoadOk();
  EXPECT_EQ(s, "");
  EXPECT_FALSE(ok);
  // An unset cell is written as its default element, here a quoted empty text, not as null; the
  // JSON form does not record that it was unset.
  EXPECT_EQ(v.MarshalJSON(), "\"\"");
}

TEST(TypedValueTest, NewWithZeroValueCountsAsSet) {
  // The constructor publishes a copy whatever the value is, so LoadOk reports true even though
  // Load gives the same result as for an unset cell.
  auto v = NewTypedValue<std::string>("");
  auto [s, ok] = v.LoadOk();
  EXPECT_EQ(s, "");
  EXPECT_TRUE(ok);
}

TEST(TypedValueTest, StoreAndSwap) {
  TypedValue<std::string> v;
  EXPECT_EQ(v.Swap("eth0"), "");
  EXPECT_TRUE(v.LoadOk().second);
  EXPECT_EQ(v.Load(), "eth0");
  EXPECT_EQ(v.Swap("wlan0"), "eth0");
  v.Store("en0");
  EXPECT_EQ(v.Load(), "en0");
}

TEST(TypedValueTest, TextCompareAndSwap) {
  struct Case {
    bool set;
    std::string initial;
    std::string old_value;
    bool swapped;
  };
  const Case cases[] = {
      {false, "", "", true},      // unset reads as the empty text
      {false, "", "eth0", false},
      {true, "eth0", "eth0", true},
      {true, "eth0", "eth1", false},
      {true, "eth0", "", false},
      {true, "", "", true},
  };
  for (const auto& c : cases) {
    TypedValue<std::string> v;
    if (c.set) v.Store(c.initial);
    EXPECT_EQ(v.CompareAndSwap(c.old_value, "new"), c.swapped) << c.initial << "/" << c.old_value;
    auto [s, ok] = v.LoadOk();
    EXPECT_EQ(s, c.swapped ? "new" : c.initial);
    // A successful swap sets a cell that was unset, while a refused one leaves it unset. The
    // second row shows this: "eth0" does not match the default text, so LoadOk still reports
    // false.
    EXPECT_EQ(ok, c.set || c.swapped);
  }
}

struct Finder {
  virtual ~Finder() = default;
  virtual std::string Name() const = 0;
};

struct NamedFinder : Finder {
  explicit NamedFinder(std::string n) : name(std::move(n)) {}
  std::string Name() const override { return name; }
  std::string name;
};

// Takes the base by reference, so the text comes from the virtual Name of whatever object the
// pointer refers to. The cell's to_json reaches this overload when it assigns the dereferenced
// pointer.
void to_json(nlohmann::json& j, const Finder& f) { j = nlohmann::json{{"name", f.Name()}}; }

TEST(TypedValueTest, ContractCompareAndSwapByIdentity) {
  TypedValue<std::shared_ptr<Finder>> cell;
  auto f = std::make_shared<NamedFinder>("tun");
  auto g = std::make_shared<NamedFinder>("tun");  // same kind, equal contents, other object

  // Never set: absent equals absent.
  EXPECT_TRUE(cell.CompareAndSwap(nullptr, f));
  EXPECT_EQ(cell.Load(), f);

  // g has the same name as f but another address, and shared_ptr equality compares addresses, so
  // the swap is refused.
  EXPECT_FALSE(cell.CompareAndSwap(g, nullptr));
  EXPECT_EQ(cell.Load(), f);
  EXPECT_FALSE(cell.CompareAndSwap(nullptr, g));
  EXPECT_EQ(cell.Load(), f);

  EXPECT_TRUE(cell.CompareAndSwap(f, nullptr));
  EXPECT_EQ(cell.Load(), nullptr);
  // The cell now holds a published copy of an empty pointer. Load alone cannot tell that from a
  // cell never set; LoadOk can.
  EXPECT_TRUE(cell.LoadOk().second);  // set, to absent
}

TEST(TypedValueTest, ContractJSON) {
  TypedValue<std::shared_ptr<Finder>> cell;
  // Loading the unset cell gives an empty pointer, which to_json writes as null instead of
  // dereferencing it.
  EXPECT_EQ(cell.MarshalJSON(), "null");
  cell.Store(std::make_shared<NamedFinder>("tun0"));
  EXPECT_EQ(cell.MarshalJSON(), R"({"name":"tun0"})");
}

TEST(TypedValueTest, TimePointCompareAndSwap) {
  using Clock = std::chrono::system_clock;
  const Clock::time_point t0 = Clock::time_point(std::chrono::seconds(1700000000));
  // The sum converts implicitly to Clock::time_point only where the system clock counts in
  // nanoseconds or finer.
  const Clock::time_point t1 = t0 + std::chrono::nanoseconds(1);

  TypedValue<Clock::time_point> cell;
  EXPECT_EQ(cell.Load(), Clock::time_point{});
  // The cell is unset and therefore compares as a default time point, the clock's epoch, so this
  // first swap succeeds and publishes t0.
  EXPECT_TRUE(cell.CompareAndSwap(Clock::time_point{}, t0));
  // A different stored tick count never compares equal, however close.
  EXPECT_FALSE(cell.CompareAndSwap(t1, t1));
  EXPECT_EQ(cell.Load(), t0);
  EXPECT_TRUE(cell.CompareAndSwap(t0, t1));
  EXPECT_EQ(cell.Load(), t1);
}

TEST(TypedValueTest, TextJSON) {
  struct Case {
    const char* in;
    bool ok;
    std::string want;
  };
  const Case cases[] = {
      {R"("eth0")", true, "eth0"},
      {R"("")", true, ""},
      {R"("\u00e9")", true, "\xc3\xa9"},
      {"5", false, "old"},
      {"null", false, "old"},
      {"[\"a\"]", false, "old"},
      {"\"unterminated", false, "old"},
      {"", false, "old"},
  };
  for (const auto& c : cases) {
    auto v = NewTypedValue<std::string>("old");
    auto st = v.UnmarshalJSON(c.in);
    EXPECT_EQ(st.has_value(), c.ok) << c.in;
    EXPECT_EQ(v.Load(), c.want) << c.in;
  }

  // A failed decode leaves an unset cell unset.
  TypedValue<std::string> unset;
  // The decode fails before Store is reached, so no copy is published and LoadOk still reports
  // false.
  EXPECT_FALSE(unset.UnmarshalJSON("5"));
  EXPECT_FALSE(unset.LoadOk().second);

  // Invalid UTF-8 is written with replacement characters instead of failing.
  auto bad = NewTypedValue<std::string>("a\xff");
  // The byte ff cannot occur in UTF-8, so it is replaced by U+FFFD, whose encoding is ef bf bd.
  // The stored text itself is not altered.
  EXPECT_EQ(bad.MarshalJSON(), "\"a\xef\xbf\xbd\"");
}

TEST(TypedValueTest, TextYAML) {
  auto v = NewTypedValue<std::string>("eth0");
  EXPECT_EQ(YAML::Dump(v.MarshalYAML()), "eth0");

  EXPECT_TRUE(v.UnmarshalYAML(YAML::Load("wlan0")));
  EXPECT_EQ(v.Load(), "wlan0");

  auto st = v.UnmarshalYAML(YAML::Load("[a, b]"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "yaml: line 1: cannot unmarshal sequence into string");
  EXPECT_EQ(v.Load(), "wlan0");
  EXPECT_FALSE(v.UnmarshalYAML(YAML::Load("{a: b}")));
  EXPECT_EQ(v.Load(), "wlan0");
}

struct TypedRecord {
  TypedValue<std::string> name;
};

TEST(TypedValueTest, Hooks) {
  TypedRecord r;
  r.name.Store("eth0");
  nlohmann::json j;
  j["name"] = r.name;
  EXPECT_EQ(j.dump(), R"({"name":"eth0"})");

  TypedRecord back;
  j.at("name").get_to(back.name);
  EXPECT_EQ(back.name.Load(), "eth0");
  nlohmann::json bad = {{"name", 3}};
  // get<std::string> throws on the number 3 before from_json calls Store, so the earlier "eth0"
  // survives.
  EXPECT_THROW(bad.at("name").get_to(back.name), nlohmann::json::type_error);
  EXPECT_EQ(back.name.Load(), "eth0");

  YAML::Node n;
  n["name"] = r.name;
  EXPECT_EQ(YAML::Dump(n), "name: eth0");
  TypedRecord y;
  // The converter fills an existing cell in place, which suits a type that cannot be copied.
  EXPECT_TRUE(YAML::convert<TypedValue<std::string>>::decode(n["name"], y.name));
  EXPECT_EQ(y.name.Load(), "eth0");
}

// Writers race compare-and-swap increments while readers check that values
// only ever grow; every increment must land exactly once.
TEST(TypedValueTest, ConcurrentCompareAndSwap) {
  constexpr int kWriters = 4;
  constexpr int kReaders = 2;
  constexpr int64_t kPerWriter = 2000;
  TypedValue<int64_t> counter;
  std::atomic<bool> done_flag{false};
  std::vector<std::thread> threads;
  std::atomic<int> reader_faults{0};
  for (int i = 0; i < kWriters; ++i) {
    // The lambdas capture locals by reference, so each thread must be joined before the test
    // returns.
    threads.emplace_back([&] {
      for (int64_t n = 0; n < kPerWriter; ++n) {
        for (;;) {
          const int64_t cur = counter.Load();
          // If another writer got in between Load and this call, the value no longer equals cur
          // and the swap is refused; the loop then reloads and tries again. The counter starts
          // unset and reads as 0, so the first swap from 0 to 1 works without a Store.
          if (counter.CompareAndSwap(cur, cur + 1)) break;
        }
      }
    });
  }
  for (int i = 0; i < kReaders; ++i) {
    threads.emplace_back([&] {
      int64_t last = 0;
      while (!done_flag.load()) {
        const int64_t now = counter.Load();
        // A drop would mean that a reader saw an older copy after a newer one. Faults are counted
        // atomically and checked once the threads have finished.
        if (now < last) reader_faults.fetch_add(1);
        last = now;
      }
    });
  }
  // Writers occupy the first kWriters slots. They must finish before done_flag is set, so readers
  // watch the whole run, and the flag must be set before joining the readers, whose loops end on
  // nothing else.
  for (int i = 0; i < kWriters; ++i) threads[i].join();
  done_flag.store(true);
  for (int i = kWriters; i < kWriters + kReaders; ++i) threads[i].join();
  // Four writers with 2000 increments each give 8000; a lost update would leave less.
  EXPECT_EQ(counter.Load(), kWriters * kPerWriter);
  EXPECT_EQ(reader_faults.load(), 0);
}

}  // namespace
}  // namespace drovane::atomic
