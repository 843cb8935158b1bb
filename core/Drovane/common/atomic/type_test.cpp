/*
 * Checks the Bool, Int64, Int32 and Int32Enum cells: their starting state, what the atomic
 * operations leave behind and return, and, for Bool and Int64, the JSON and YAML conversions. The
 * decode tests are table driven: each row starts from a fresh cell with a known value, so a
 * refused input can be seen to leave it alone. The hook tests then go through nlohmann and
 * yaml-cpp themselves rather than the member decode forms.
 */
#include "common/atomic/type.h"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "common/atomic/enum.h"

namespace drovane::atomic {
namespace {

TEST(BoolTest, ZeroStateAndText) {
  Bool b;
  EXPECT_FALSE(b.Load());
  EXPECT_EQ(b.String(), "false");
  EXPECT_EQ(NewBool(true).String(), "true");
}

TEST(BoolTest, SwapAndCompareAndSwap) {
  Bool b;
  EXPECT_FALSE(b.Swap(true));
  EXPECT_TRUE(b.Load());
  EXPECT_TRUE(b.Swap(true));

  // The cell holds true, so expecting false must fail and write nothing. The expected value is
  // passed by value, so the caller learns of the mismatch from the result alone.
  EXPECT_FALSE(b.CompareAndSwap(false, false));
  EXPECT_TRUE(b.Load());
  EXPECT_TRUE(b.CompareAndSwap(true, false));
  EXPECT_FALSE(b.Load());
}

TEST(BoolTest, JSON) {
  Bool b;
  EXPECT_EQ(b.MarshalJSON(), "false");
  b.Store(true);
  EXPECT_EQ(b.MarshalJSON(), "true");

  struct Case {
    const char* in;
    bool ok;
    bool want;
  };
  const Case cases[] = {
      {"false", true, false}, {" true ", true, true}, {"1", false, true},      {"0", false, true},
      {"\"true\"", false, true}, {"null", false, true}, {"", false, true},   {"tru", false, true},
      {"true x", false, true}, {"[true]", false, true}, {"{\"a\":1}", false, true},
  };
  for (const auto& c : cases) {
    // Starting from true makes a refused input visible: had a failed decode stored a default
    // false, the Load check below would catch it.
    Bool cell(true);
    auto st = cell.UnmarshalJSON(c.in);
    EXPECT_EQ(st.has_value(), c.ok) << c.in;
    if (!st) {
      EXPECT_FALSE(st.error().text().empty()) << c.in;
    }
    // A failed decode keeps the old value (true).
    EXPECT_EQ(cell.Load(), c.want) << c.in;
  }
}

TEST(BoolTest, YAML) {
  Bool b(true);
  EXPECT_EQ(YAML::Dump(b.MarshalYAML()), "true");

  struct Case {
    const char* in;
    bool ok;
  };
  const Case cases[] = {
      {"false", true}, {"False", true}, {"abc", false}, {"[false]", false},
      {"{a: false}", false}, {"~", false}, {"", false}, {"0", false},
  };
  for (const auto& c : cases) {
    Bool cell(true);
    auto st = cell.UnmarshalYAML(YAML::Load(c.in));
    EXPECT_EQ(st.has_value(), c.ok) << c.in;
    // The accepted rows both spell false, so the cell reads false exactly when the decode
    // succeeded and keeps its starting true otherwise.
    EXPECT_EQ(cell.Load(), !c.ok) << c.in;
  }
  Bool cell(true);
  auto st = cell.UnmarshalYAML(YAML::Load("abc"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "yaml: line 1: cannot unmarshal `abc` into bool");
}

TEST(Int64Test, Arithmetic) {
  Int64 v(10);
  EXPECT_EQ(v.Add(5), 15);
  EXPECT_EQ(v.Load(), 15);

  v.Store(12);
  // 12 is 1100 and 6 is 0110 in binary, so 0100, or 4, stays in the cell while the call returns
  // the earlier 12. Or then turns 4 into 5 and returns 4. Add differs: it returns the new value.
  EXPECT_EQ(v.And(6), 12);
  EXPECT_EQ(v.Load(), 4);

  EXPECT_EQ(v.Or(1), 4);
  EXPECT_EQ(v.Load(), 5);

  EXPECT_EQ(v.Swap(7), 5);
  EXPECT_FALSE(v.CompareAndSwap(5, 9));
  EXPECT_EQ(v.Load(), 7);
  EXPECT_TRUE(v.CompareAndSwap(7, 9));
  EXPECT_EQ(v.Load(), 9);

  // Wraps like the atomic instead of overflowing a signed sum.
  Int64 top(std::numeric_limits<int64_t>::max());
  // fetch_add hands back the old maximum, and Add repeats the sum in unsigned arithmetic: 2^63 - 1
  // plus 1 is 2^63, which converts back to the signed minimum.
  EXPECT_EQ(top.Add(1), std::numeric_limits<int64_t>::min());
}

TEST(Int64Test, Text) {
  EXPECT_EQ(Int64().String(), "0");
  EXPECT_EQ(NewInt64(-3).String(), "-3");
  EXPECT_EQ(NewInt64(std::numeric_limits<int64_t>::min()).String(), "-9223372036854775808");
  EXPECT_EQ(NewInt64(-3).MarshalJSON(), "-3");
}

TEST(Int64Test, JSON) {
  struct Case {
    const char* in;
    bool ok;
    int64_t want;
  };
  // The two limits fit; one step beyond either does not. 9223372036854775808 parses as an unsigned
  // integer above INT64_MAX, while -9223372036854775809 fits no integer type and becomes a
  // floating-point number, as do 1.5 and 1e3. So 1e3 is refused although its value is whole.
  const Case cases[] = {
      {"42", true, 42},
      {"-9223372036854775808", true, std::numeric_limits<int64_t>::min()},
      {"9223372036854775807", true, std::numeric_limits<int64_t>::max()},
      {"9223372036854775808", false, 1},
      {"-9223372036854775809", false, 1},
      {"1.5", false, 1},
      {"1e3", false, 1},
      {"\"5\"", false, 1},
      {"true", false, 1},
      {"null", false, 1},
      {"", false, 1},
      {"12abc", false, 1},
  };
  for (const auto& c : cases) {
    Int64 cell(1);
    auto st = cell.UnmarshalJSON(c.in);
    EXPECT_EQ(st.has_value(), c.ok) << c.in;
    EXPECT_EQ(cell.Load(), c.want) << c.in;
  }
}

TEST(Int64Test, YAML) {
  EXPECT_EQ(YAML::Dump(NewInt64(-3).MarshalYAML()), "-3");
  struct Case {
    const char* in;
    bool ok;
    int64_t want;
  };
  // The twenty-digit number consists of digits only but exceeds the int64 range, so it must be
  // refused rather than clamped or wrapped.
  const Case cases[] = {
      {"42", true, 42},  {"-7", true, -7},        {"abc", false, 1},
      {"1.5", false, 1}, {"99999999999999999999", false, 1}, {"[1]", false, 1},
      {"", false, 1},
  };
  for (const auto& c : cases) {
    Int64 cell(1);
    auto st = cell.UnmarshalYAML(YAML::Load(c.in));
    EXPECT_EQ(st.has_value(), c.ok) << c.in;
    EXPECT_EQ(cell.Load(), c.want) << c.in;
  }
}

// A record holding cells serialises through their hooks.
struct CellRecord {
  Bool alive;
  Int64 upload;
};

// Must stay in the namespace of CellRecord, because nlohmann finds it by argument-dependent
// lookup. Each assignment in turn reaches the cell's own to_json.
void to_json(nlohmann::ordered_json& j, const CellRecord& r) {
  j["alive"] = r.alive;
  j["upload"] = r.upload;
}

TEST(CellHooksTest, JSONRecord) {
  CellRecord r;
  r.alive.Store(true);
  r.upload.Store(1234);
  nlohmann::ordered_json j = r;
  EXPECT_EQ(j.dump(), R"({"alive":true,"upload":1234})");

  CellRecord back;
  j.at("alive").get_to(back.alive);
  j.at("upload").get_to(back.upload);
  EXPECT_TRUE(back.alive.Load());
  EXPECT_EQ(back.upload.Load(), 1234);

  // A mismatching field throws nlohmann's error and keeps the old value.
  nlohmann::json bad = {{"alive", 1}, {"upload", 1.5}};
  // The number 1 is not accepted as a boolean: get<bool> throws before from_json reaches Store.
  // For 1.5 the Int64 hook throws from its own integer check, again ahead of its Store.
  EXPECT_THROW(bad.at("alive").get_to(back.alive), nlohmann::json::type_error);
  EXPECT_THROW(bad.at("upload").get_to(back.upload), nlohmann::json::type_error);
  EXPECT_TRUE(back.alive.Load());
  EXPECT_EQ(back.upload.Load(), 1234);
}

TEST(CellHooksTest, YAMLConvert) {
  Bool alive(true);
  Int64 idle(15);
  YAML::Node n;
  n["alive"] = alive;
  n["idle"] = idle;
  // Dumping and loading again turns the nodes into parsed text, so the decodes below read the
  // scalars true and 15 as they would from a document.
  YAML::Node doc = YAML::Load(YAML::Dump(n));

  Bool alive2;
  Int64 idle2;
  EXPECT_TRUE(YAML::convert<Bool>::decode(doc["alive"], alive2));
  EXPECT_TRUE(YAML::convert<Int64>::decode(doc["idle"], idle2));
  EXPECT_TRUE(alive2.Load());
  EXPECT_EQ(idle2.Load(), 15);

  // A missing key of a const map is an invalid node: refused, value kept.
  const YAML::Node& cdoc = doc;
  EXPECT_FALSE(YAML::convert<Int64>::decode(cdoc["missing"], idle2));
  EXPECT_EQ(idle2.Load(), 15);
  // The idle node holds 15, which is no boolean, so alive2 keeps the true decoded earlier.
  EXPECT_FALSE(YAML::convert<Bool>::decode(doc["idle"], alive2));
  EXPECT_TRUE(alive2.Load());
}

TEST(Int32Test, LoadStoreCompareAndSwap) {
  // Int32 can be neither copied nor moved; this compiles because the returned prvalue initialises
  // mark directly.
  auto mark = NewInt32(0x100);
  EXPECT_EQ(mark.Load(), 0x100);
  EXPECT_FALSE(mark.CompareAndSwap(1, 2));
  EXPECT_TRUE(mark.CompareAndSwap(0x100, 2));
  mark.Store(-1);
  EXPECT_EQ(mark.Swap(3), -1);
  // Swap left 3 in the cell, so adding 4 yields 7, the new value and not the one before the
  // addition.
  EXPECT_EQ(mark.Add(4), 7);
}

enum class TunnelStatus : int32_t { kSuspend, kInner, kRunning };
// The fixed unsigned underlying type lets kHigh use all 32 bits; the same bits read as a signed
// 32-bit integer are -1.
enum class Wide : uint32_t { kLow = 1, kHigh = 0xffffffffu };

TEST(Int32EnumTest, LoadStore) {
  Int32Enum<TunnelStatus> zero;
  // kSuspend is the first enumerator and so has the value 0, which is what a default cell must
  // read as. Reordering TunnelStatus would break this check.
  EXPECT_EQ(zero.Load(), TunnelStatus::kSuspend);

  auto status = NewInt32Enum(TunnelStatus::kInner);
  EXPECT_EQ(status.Load(), TunnelStatus::kInner);
  status.Store(TunnelStatus::kRunning);
  EXPECT_EQ(status.Load(), TunnelStatus::kRunning);

  // Numbers above the signed range round-trip through the 32-bit store.
  auto wide = NewInt32Enum(Wide::kHigh);
  EXPECT_EQ(wide.Load(), Wide::kHigh);
}

}  // namespace
}  // namespace drovane::atomic
