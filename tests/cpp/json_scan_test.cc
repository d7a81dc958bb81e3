/*
 * Checks the scanner that counts commas, colons and opening brackets outside string literals,
 * along with its search for the next quote or backslash. A slow byte-by-byte model and
 * std::string's own search give the expected results for random texts, drawn from fixed seeds so
 * that a failure repeats. The scan's end state can be passed to the next call, which lets a text
 * be counted in pieces.
 */
#include "common/json_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "search/result_budget.h"

namespace brindlex {
namespace {

// Byte at a time: an in-literal flag and an escape flag.
JsonScanCounts model_scan(std::string_view bytes, uint8_t state) {
  JsonScanCounts c;
  bool in_string = (state & 1) != 0;
  // Bit 0 means inside a literal and bit 1 means the next byte is escaped. Bit 1 counts only
  // together with bit 0, so state 2 behaves as state 0.
  bool escaped = in_string && (state & 2) != 0;
  for (char b : bytes) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (b == '\\') {
        escaped = true;
      } else if (b == '"') {
        in_string = false;
      }
      continue;
    }
    if (b == '"') in_string = true;
    if (b == ',') ++c.commas;
    if (b == ':') ++c.colons;
    if (b == '[' || b == '{') ++c.containers;
  }
  c.state = static_cast<uint8_t>((in_string ? 1 : 0) | (escaped ? 2 : 0));
  return c;
}

// run_weight is in eighths: 0 gives no plain runs, and 7 makes seven of eight picks a run.
std::string jsonish(std::mt19937& rng, size_t n, int run_weight) {
  static constexpr char kBytes[] = {'"', '"', '\\', ',', ':', '[', '{', ']', '}', ' ', '\0', '\xff'};
  std::string s;
  while (s.size() < n) {
    // Runs of plain bytes put quotes and backslashes at every block offset.
    if (static_cast<int>(rng() % 8) < run_weight) {
      s.append(rng() % 40, 'x');
    } else {
      s.push_back(kBytes[rng() % sizeof kBytes]);
    }
  }
  // The last run may overshoot, so the text is cut to exactly n bytes.
  s.resize(n);
  return s;
}

TEST(JsonScan, Examples) {
  struct Case {
    std::string_view bytes;
    uint8_t state;
    JsonScanCounts want;
  };
  // The expected values are commas, containers, colons and end state. Only opening brackets count
  // as containers.
  const Case cases[] = {
      {R"({"a":[1,2],"b":"x,:{"})", 0, {2, 2, 2, 0}},
      {R"(["a\"b",1])", 0, {1, 1, 0, 0}},
      {R"({"a":"xx)", 0, {0, 1, 1, 1}},
      {R"(y","b":2})", 1, {1, 0, 1, 0}},
      {R"(["ab\)", 0, {0, 1, 0, 3}},
      {R"(",1])", 3, {0, 0, 0, 1}},  // the first byte is escaped
      {",:[{", 2, {1, 2, 1, 0}},     // an escape outside a literal counts as state 0
      {"", 3, {0, 0, 0, 3}},
      {"", 2, {0, 0, 0, 0}},
      {R"(\",)", 0, {0, 0, 0, 1}},  // a backslash outside a literal is nothing
  };
  for (const Case& c : cases) EXPECT_EQ(scan_json_counts(c.bytes, c.state), c.want) << c.bytes;
}

TEST(JsonScan, FindQuoteOrBackslashAtEveryOffset) {
  std::mt19937 rng(1);
  for (int round = 0; round < 200; ++round) {
    const std::string s = jsonish(rng, rng() % 100, 7);
    // The start may equal the length. The result is then the length, as it is when nothing is
    // found.
    for (size_t from = 0; from <= s.size(); ++from) {
      const size_t at = s.find_first_of("\"\\", from);
      ASSERT_EQ(find_quote_or_backslash(s, from), at == std::string::npos ? s.size() : at) << s << " " << from;
    }
  }
}

TEST(JsonScan, MatchesModelFromEveryState) {
  std::mt19937 rng(2);
  for (int round = 0; round < 5000; ++round) {
    const std::string s = jsonish(rng, rng() % 300, static_cast<int>(rng() % 8));
    const uint8_t state = static_cast<uint8_t>(rng() % 4);
    ASSERT_EQ(scan_json_counts(s, state), model_scan(s, state)) << s << " from " << int{state};
  }
}

TEST(JsonScan, ChunksCountAsTheWhole) {
  std::mt19937 rng(3);
  for (int round = 0; round < 1000; ++round) {
    const std::string s = jsonish(rng, rng() % 200, 4);
    const JsonScanCounts whole = scan_json_counts(s, 0);
    JsonScanCounts sum;
    for (size_t at = 0; at < s.size();) {
      // A piece may be empty, in which case the state must pass through unchanged.
      const size_t len = std::min<size_t>(s.size() - at, rng() % 20);
      const JsonScanCounts part = scan_json_counts(std::string_view(s).substr(at, len), sum.state);
      // Counts add up, but the state is that of the latest piece.
      sum = {sum.commas + part.commas, sum.containers + part.containers, sum.colons + part.colons, part.state};
      at += len;
    }
    ASSERT_EQ(sum, whole) << s;
  }
}

// metadata_weight weighs the scan's three counts against four bytes per byte.
TEST(JsonScan, AgreesWithMetadataWeight) {
  std::mt19937 rng(4);
  for (int round = 0; round < 2000; ++round) {
    const std::string s = jsonish(rng, rng() % 120, 2);
    const JsonScanCounts c = scan_json_counts(s, 0);
    // For {"a":[1,2],"b":"x,:{"} this is 576 + 256 + 512 = 1344, well above 4 * 22 = 88. A long
    // plain string is decided by its length instead.
    const uint64_t structure = 288 * c.commas + 128 * c.containers + 256 * c.colons;
    ASSERT_EQ(metadata_weight(s), std::max<uint64_t>(4 * s.size(), structure)) << s;
  }
}

}  // namespace
}  // namespace brindlex
