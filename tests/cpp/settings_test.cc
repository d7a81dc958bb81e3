/*
 * Checks how settings are read from environment variables: the parsers for integers, doubles and
 * booleans first, then the named settings with their defaults and limits. Most tests walk a table,
 * set a variable through ScopedEnv for one case and read it back, so no case leaks into the next.
 * Malformed numbers fall back to the default, while well-formed ones out of range are clamped or
 * saturated. Two further tests cover when the environment is looked at: a snapshot freezes it for
 * one thread, and one setting keeps its first value for the life of the process.
 */
#include "index/settings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace brindlex {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

using test::ScopedEnv;

// Equal bit for bit, except that any NaN matches any NaN of the same sign.
bool same_double(double a, double b) {
  // NaN compares unequal to itself, so it needs its own branch; the sign is still checked, as
  // "-nan" has to keep it.
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b) && std::signbit(a) == std::signbit(b);
  // Comparing bytes tells -0.0 from 0.0, which == would treat as equal.
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// The quotes make blanks and empty values visible in a failure message, and an unset variable is
// shown apart from an empty one.
std::string show(const char* value) { return value == nullptr ? "<unset>" : "'" + std::string(value) + "'"; }

constexpr const char* kVar = "BRINDLEX_TEST_SETTING";

TEST(EnvReadersTest, U64) {
  // Differs from every parsed value in the table, so falling back to the default cannot be
  // mistaken for a successful parse.
  constexpr uint64_t kDefault = 77;
  struct Case {
    // Null leaves the variable unset; an empty string sets it to nothing, which counts as
    // malformed.
    const char* value;
    // A value one past the largest 64-bit integer gives the default and is not clamped, while
    // leading zeros may make the text longer than any 64-bit number.
    uint64_t expected;
  } cases[] = {
      {nullptr, kDefault},
      {" 42 ", 42},
      {"+42", 42},
      {"007", 7},
      {"0", 0},
      {"0000000000000000000000042", 42},
      {"18446744073709551615", kU64Max},
      {"\t\n\v\f\r42\r\n", 42},
      // U+3000, U+0085, U+00A0, U+1680, U+205F are White_Space and trimmed.
      {"\u3000\u0085 42\u00a0\u1680\u205f", 42},
      // Malformed: the default.
      {"18446744073709551616", kDefault},
      {"99999999999999999999999", kDefault},
      {"-1", kDefault},
      {"+", kDefault},
      {"+-1", kDefault},
      {"++1", kDefault},
      {"4.2", kDefault},
      {"1_000", kDefault},
      {"0x10", kDefault},
      {"1 000", kDefault},
      {"", kDefault},
      {"   ", kDefault},
      {"42abc", kDefault},
      {"\u0662\u0664", kDefault},  // Arabic-Indic digits are not ASCII digits
      {"\u200b42", kDefault},      // ZERO WIDTH SPACE is not White_Space
      {"\x1f"
       "42",
       kDefault},  // nor is the unit separator
      // Not valid UTF-8 (an overlong form of the space, which must not be trimmed as one).
      {"\xc0\xa0"
       "42",
       kDefault},
      {"42\xff", kDefault},
  };
  for (const Case& c : cases) {
    ScopedEnv env(kVar, c.value);
    EXPECT_EQ(env_u64(kVar, kDefault), c.expected) << show(c.value);
  }
}

TEST(EnvReadersTest, F64) {
  constexpr double kDefault = 7.25;
  // Rounding cases checked against Python's float() (correctly rounded).
  struct Case {
    const char* value;
    // The nearest double. Too large gives infinity and too small gives zero, each with its sign,
    // and neither counts as malformed. The smallest subnormal is 0x1p-1074, about 4.94e-324:
    // 2.4703282292062328e-324 lies just above half of it and rounds up, while the same number
    // ending in 7 lies just below and becomes 0.
    double expected;
  } cases[] = {
      {nullptr, kDefault},
      {" 2.5 ", 2.5},
      {"1e3", 1000.0},
      {".5", 0.5},
      {"5.", 5.0},
      {"-0", -0.0},
      {"+0", 0.0},
      {"+1.5E+2", 150.0},
      {"-.5e-1", -0.05},
      {"0.1", 0.1},
      {"007.50", 7.5},
      {"\u3000-3\u00a0", -3.0},
      {"inf", kInf},
      {"-Infinity", -kInf},
      {"+INF", kInf},
      {"NaN", kNaN},
      {"-nan", -kNaN},
      {"0.30000000000000004441", 0.30000000000000004},
      {"1.7976931348623158e308", std::numeric_limits<double>::max()},
      {"1.7976931348623159e308", kInf},
      {"1e400", kInf},
      {"-1e400", -kInf},
      {"2.2250738585072011e-308", 0x0.fffffffffffffp-1022},
      {"1e-320", 1e-320},
      {"4.9e-324", 0x1p-1074},
      {"2.4703282292062328e-324", 0x1p-1074},
      {"2.4703282292062327e-324", 0.0},
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"1e99999999999999999999", kInf},
      // Malformed: the default.
      {"1,5", kDefault},
      {"abc", kDefault},
      {".", kDefault},
      {"", kDefault},
      {" ", kDefault},
      {"e5", kDefault},
      {"1e", kDefault},
      {"1e+", kDefault},
      {"+-1", kDefault},
      {"--1", kDefault},
      {"- 1", kDefault},
      {"0x10", kDefault},
      {"1.5f", kDefault},
      {"1 5", kDefault},
      {"in", kDefault},
      {"infinit", kDefault},
      {"infinityy", kDefault},
      {"nan(1)", kDefault},
      {"nanq", kDefault},
      {"1.2.3", kDefault},
      {"1e5.0", kDefault},
      {"1\xff", kDefault},
  };
  for (const Case& c : cases) {
    ScopedEnv env(kVar, c.value);
    double got = env_f64(kVar, kDefault);
    // A plain equality check would fail on the NaN cases and let a wrong sign of zero pass.
    EXPECT_TRUE(same_double(got, c.expected)) << show(c.value) << " gave " << got << ", expected " << c.expected;
  }
}

TEST(EnvReadersTest, Bool) {
  // Four words count as true, in any letter case and with white space around them trimmed.
  const char* trues[] = {"1", "TRUE", " Yes ", "On", "true", "yEs", "\u3000on\n"};
  // Anything else that is valid text is false, including blanks and near misses such as "y" or
  // "truE1"; there is no malformed case as there is for numbers.
  const char* falses[] = {"0", "false", "no", "off", "2", "y", "enabled", "", "  \t ", "truE1", "1 1", "\u0131"};
  // Both defaults are tried, so a result that merely echoes the default fails in one of the two
  // rounds.
  for (bool default_value : {false, true}) {
    for (const char* v : trues) {
      ScopedEnv env(kVar, v);
      EXPECT_TRUE(env_bool(kVar, default_value)) << show(v);
    }
    // A set variable never gives the default, even a default of true.
    for (const char* v : falses) {
      ScopedEnv env(kVar, v);
      EXPECT_FALSE(env_bool(kVar, default_value)) << show(v);
    }
    // Unset, or not valid UTF-8: a stray byte, a cut sequence, an overlong
    // space, a surrogate, a value past U+10FFFF, a lone continuation byte, a
    // lead byte without its continuation, a five-byte form.
    for (const char* v : {static_cast<const char*>(nullptr), "yes\xff", "on\xe2\x80", "\xc0\xa0yes", "yes\xed\xa0\x80",
                          "1\xf4\x90\x80\x80", "\x80true", "\xe2yes", "\xf8\x88\x80\x80\x80"}) {
      ScopedEnv env(kVar, v);
      EXPECT_EQ(env_bool(kVar, default_value), default_value) << show(v);
    }
  }
}

// A snapshot answers with the environment as it was when it was taken, for
// its own thread only, while later changes, additions and removals (which
// may move the entry list) go to the live environment; snapshots nest.
TEST(EnvReadersTest, SnapshotKeepsTheEnvironmentOfItsStart) {
  // The three guards also undo the direct setenv and unsetenv calls below, as they put the
  // variables back when the test ends.
  ScopedEnv set(kVar, "7");
  ScopedEnv removed("BRINDLEX_TEST_REMOVED", "9");
  ScopedEnv added("BRINDLEX_TEST_ADDED", nullptr);
  {
    const EnvironmentSnapshot outer;
    ::setenv(kVar, "8", 1);
    ::unsetenv("BRINDLEX_TEST_REMOVED");
    // Enough new variables to make setenv move the list.
    std::vector<std::string> names;
    for (int i = 0; i < 300; ++i) names.push_back("BRINDLEX_TEST_FILLER_" + std::to_string(i));
    // Declared after names and the snapshot and so destroyed before them: the filler variables go
    // away while their name strings still exist.
    std::vector<std::unique_ptr<ScopedEnv>> filler;
    for (const std::string& name : names) filler.push_back(std::make_unique<ScopedEnv>(name.c_str(), "x"));
    ::setenv("BRINDLEX_TEST_ADDED", "5", 1);
    EXPECT_EQ(env_u64(kVar, 0), 7u);
    // Removed from the live environment, but still answered from the snapshot.
    EXPECT_EQ(env_u64("BRINDLEX_TEST_REMOVED", 0), 9u);
    // Set after the snapshot was taken, so this thread still sees it as unset and gets the
    // default.
    EXPECT_EQ(env_u64("BRINDLEX_TEST_ADDED", 0), 0u);
    uint64_t other_thread = 0;
    // Joined at once, so the result is written before it is read below.
    std::thread([&] { other_thread = env_u64(kVar, 0); }).join();
    EXPECT_EQ(other_thread, 8u);
    {
      // Copies the live environment, not the outer snapshot: it sees 8 and the added variable.
      const EnvironmentSnapshot inner;
      EXPECT_EQ(env_u64(kVar, 0), 8u);
      EXPECT_EQ(env_u64("BRINDLEX_TEST_ADDED", 0), 5u);
      // The value "x" is set but is no true word, so false rather than the default of true shows
      // that the variable was found.
      EXPECT_FALSE(env_bool("BRINDLEX_TEST_FILLER_299", true));
    }
    // The end of the inner snapshot brings back the outer one, not the live environment.
    EXPECT_EQ(env_u64(kVar, 0), 7u);
  }
  // With no snapshot left, the changes made in the meantime become visible.
  EXPECT_EQ(env_u64(kVar, 0), 8u);
  EXPECT_EQ(env_u64("BRINDLEX_TEST_REMOVED", 0), 0u);
}

// Fractions are cut off, NaN and negative values give 0, and values from 2^64 up give the largest
// integer. A plain cast would be undefined for NaN and out-of-range values. Doubles just below
// 2^64 lie 2048 apart, so the largest of them is 2^64 - 2048 = 0xfffffffffffff800.
TEST(EnvReadersTest, SaturatingConversion) {
  struct Case {
    double value;
    uint64_t expected;
  } cases[] = {
      {kNaN, 0},
      {-kNaN, 0},
      {-kInf, 0},
      {-1.0, 0},
      {-0.0, 0},
      {0.9, 0},
      {1.0, 1},
      {1.99, 1},
      {0x1p63, 1ull << 63},
      {0x1.fffffffffffffp63, 0xfffffffffffff800ull},
      {0x1p64, kU64Max},
      {1e300, kU64Max},
      {kInf, kU64Max},
  };
  for (const Case& c : cases) EXPECT_EQ(saturating_f64_to_u64(c.value), c.expected) << c.value;
}

// Every setting of the index and the search, with its default and clamps.
TEST(SettingsTest, U64Settings) {
  struct Case {
    const char* setting;
    // A plain function pointer, so a setting that takes an argument is wrapped in a lambda without
    // captures.
    uint64_t (*read)();
    const char* value;
    // Limits differ by setting. The content and field limits can be lowered, even to 0, but not
    // raised; fold_min_delta turns 0 into 1. deferred_phrase_pool lifts a computed default of 0 to
    // 1 but keeps a 0 that was set explicitly.
    uint64_t expected;
  } cases[] = {
      {"BRINDLEX_MAX_CONTENT_BYTES", content_limit, nullptr, 100'000'000},
      {"BRINDLEX_MAX_CONTENT_BYTES", content_limit, "500000000", 100'000'000},  // never raised
      {"BRINDLEX_MAX_CONTENT_BYTES", content_limit, "1000", 1000},
      {"BRINDLEX_MAX_CONTENT_BYTES", content_limit, "0", 0},
      {"BRINDLEX_MAX_CONTENT_BYTES", content_limit, "lots", 100'000'000},
      {"BRINDLEX_MAX_FIELD_BYTES", field_limit, nullptr, 10'000'000},
      {"BRINDLEX_MAX_FIELD_BYTES", field_limit, "20000000", 10'000'000},
      {"BRINDLEX_MAX_FIELD_BYTES", field_limit, "0", 0},
      {"BRINDLEX_MAX_FIELD_BYTES", field_limit, "123", 123},
      {"BRINDLEX_REVERSE_REUSE_MAX_CAPACITY", reverse_reuse_max_capacity, nullptr, 1'000'000},
      {"BRINDLEX_REVERSE_REUSE_MAX_CAPACITY", reverse_reuse_max_capacity, "5", 5},
      {"BRINDLEX_REVERSE_REUSE_MAX_CAPACITY", reverse_reuse_max_capacity, "5k", 1'000'000},
      {"BRINDLEX_MAX_DOCS_FILE_BYTES", max_docs_file_bytes, nullptr, 68'719'476'736},
      {"BRINDLEX_MAX_DOCS_FILE_BYTES", max_docs_file_bytes, "1", 1},
      {"BRINDLEX_MAX_SIDE_FILE_BYTES", max_side_file_bytes, nullptr, 17'179'869'184},
      {"BRINDLEX_MAX_SIDE_FILE_BYTES", max_side_file_bytes, "-3", 17'179'869'184},
      {"BRINDLEX_MAX_SIDE_FILE_BYTES", max_side_file_bytes, "18446744073709551615", kU64Max},
      {"BRINDLEX_MAX_OFFSET_SLOTS", max_offset_slots, nullptr, 100'000'000},
      {"BRINDLEX_MAX_OFFSET_SLOTS", max_offset_slots, "99999", 99'999},
      {"BRINDLEX_FOLD_MIN_DELTA", fold_min_delta, nullptr, 256},
      {"BRINDLEX_FOLD_MIN_DELTA", fold_min_delta, "0", 1},
      {"BRINDLEX_FOLD_MIN_DELTA", fold_min_delta, "1000", 1000},
      {"BRINDLEX_FOLD_MIN_DELTA", fold_min_delta, "1.5", 256},
      {"BRINDLEX_PHRASE_RERANK_MULT", phrase_rerank_mult, nullptr, 2},
      {"BRINDLEX_PHRASE_RERANK_MULT", phrase_rerank_mult, "0", 0},
      {"BRINDLEX_PHRASE_RERANK_MULT", phrase_rerank_mult, " 7 ", 7},
      {"BRINDLEX_DEFERRED_PHRASE_POOL", [] { return deferred_phrase_pool(50); }, nullptr, 50},
      {"BRINDLEX_DEFERRED_PHRASE_POOL", [] { return deferred_phrase_pool(0); }, nullptr, 1},
      {"BRINDLEX_DEFERRED_PHRASE_POOL", [] { return deferred_phrase_pool(50); }, "1", 1},
      {"BRINDLEX_DEFERRED_PHRASE_POOL", [] { return deferred_phrase_pool(50); }, "0", 0},
      {"BRINDLEX_DEFERRED_PHRASE_POOL", [] { return deferred_phrase_pool(50); }, "x", 50},
  };
  for (const Case& c : cases) {
    ScopedEnv env(c.setting, c.value);
    EXPECT_EQ(c.read(), c.expected) << c.setting << "=" << show(c.value);
  }
}

TEST(SettingsTest, F64Settings) {
  struct Case {
    const char* setting;
    double (*read)();
    const char* value;
    // Malformed text gives the default, but a parsed NaN does not: capacity_growth turns it into
    // its lower bound 1.05, while fold_balance, bounded to 0.05 and 1000, passes it through.
    // Infinity is kept by the first, which has no upper bound, and cut to 1000 by the second.
    double expected;
  } cases[] = {
      {"BRINDLEX_CAPACITY_GROWTH", capacity_growth, nullptr, 1.5},
      {"BRINDLEX_CAPACITY_GROWTH", capacity_growth, "1.0", 1.05},
      {"BRINDLEX_CAPACITY_GROWTH", capacity_growth, "nan", 1.05},
      {"BRINDLEX_CAPACITY_GROWTH", capacity_growth, "-inf", 1.05},
      {"BRINDLEX_CAPACITY_GROWTH", capacity_growth, "abc", 1.5},
      {"BRINDLEX_CAPACITY_GROWTH", capacity_growth, "1.05", 1.05},
      {"BRINDLEX_CAPACITY_GROWTH", capacity_growth, "1.06", 1.06},
      {"BRINDLEX_CAPACITY_GROWTH", capacity_growth, "inf", kInf},
      {"BRINDLEX_FOLD_BALANCE", fold_balance, nullptr, 4.0},
      {"BRINDLEX_FOLD_BALANCE", fold_balance, "0", 0.05},
      {"BRINDLEX_FOLD_BALANCE", fold_balance, "-1", 0.05},
      {"BRINDLEX_FOLD_BALANCE", fold_balance, "5000", 1000.0},
      {"BRINDLEX_FOLD_BALANCE", fold_balance, "inf", 1000.0},
      {"BRINDLEX_FOLD_BALANCE", fold_balance, "-inf", 0.05},
      {"BRINDLEX_FOLD_BALANCE", fold_balance, "nan", kNaN},
      {"BRINDLEX_FOLD_BALANCE", fold_balance, "0.5", 0.5},
      {"BRINDLEX_FOLD_BALANCE", fold_balance, "four", 4.0},
  };
  for (const Case& c : cases) {
    ScopedEnv env(c.setting, c.value);
    double got = c.read();
    // Needed for the NaN that fold_balance passes through, which an equality check would reject.
    EXPECT_TRUE(same_double(got, c.expected)) << c.setting << "=" << show(c.value) << " gave " << got;
  }
}

TEST(SettingsTest, BoolSettingsFollowTheEnvironmentOnEveryCall) {
  struct Setting {
    const char* name;
    bool (*read)();
  };
  // These three must not cache: each is read repeatedly while its variable changes.
  for (auto [setting, read] :
       {Setting{"BRINDLEX_ENABLE_WAND", enable_wand}, Setting{"BRINDLEX_DISABLE_TF_POSTINGS", disable_tf_postings},
        Setting{"BRINDLEX_DISABLE_PHRASE_RERANK", disable_phrase_rerank}}) {
    {
      ScopedEnv env(setting, nullptr);
      EXPECT_FALSE(read()) << setting;
    }
    {
      ScopedEnv env(setting, " YES ");
      EXPECT_TRUE(read()) << setting;
      ::setenv(setting, "enabled", 1);
      // Set but not a true word, so the setting turns off again within the same scope.
      EXPECT_FALSE(read()) << setting;
      ::setenv(setting, "on", 1);
      EXPECT_TRUE(read()) << setting;
    }
  }
}

// The first read in the process wins. Run in a fresh process (the threadsafe
// death-test style re-executes the binary), so no earlier read is cached.
TEST(SettingsDeathTest, DeferReclaimIsReadOncePerProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Runs in the child process, so its setenv calls leave the parent's environment alone. It ends
  // with exit code 0 only if both reads give the value set first.
  auto first_read_wins = [](const char* first, const char* later, bool expected) {
    ::setenv("BRINDLEX_DEFER_RECLAIM", first, 1);
    // This read fixes the value for the process; the second one must ignore the later change.
    bool a = defer_reclaim_enabled();
    ::setenv("BRINDLEX_DEFER_RECLAIM", later, 1);
    bool b = defer_reclaim_enabled();
    std::exit(a == expected && b == expected ? 0 : 1);
  };
  // Tried in both directions, each in its own process, so a setting stuck at one value would fail
  // one of the two.
  EXPECT_EXIT(first_read_wins("1", "0", true), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(first_read_wins("0", "1", false), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace brindlex
