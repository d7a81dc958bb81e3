/*
 * Checks each CRC-32 kernel against the known check value for "123456789", against zlib and, for
 * the others, against the table kernel. One parameterised fixture carries the kernel under test
 * and skips it where the processor's tier is too low. The comparison data comes from fixed seeds
 * and is built once on first use, so the kernels meet identical bytes, offsets and starting
 * values. Plain tests then cover the one-shot call, the incremental state under a forced tier, the
 * choice of tier from feature flags, and the processor probe.
 */
#include "storage/crc32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace brindlex {
namespace {

using Kernel = uint32_t (*)(uint32_t, std::span<const uint8_t>);

struct KernelCase {
  const char* name;
  Kernel kernel;
  Crc32Tier needs;  // the tier the processor must run
};

// The table kernel first: the others are also checked against it.
constexpr KernelCase kKernels[] = {
    {"table", crc32_update_table, Crc32Tier::Table},
    {"plain", static_cast<Kernel>(crc32_update_plain), Crc32Tier::Table},
    {"clmul128", crc32_update_clmul128, Crc32Tier::Clmul128},
    {"clmul256", crc32_update_clmul256, Crc32Tier::Clmul256},
    {"clmul512", crc32_update_clmul512, Crc32Tier::Clmul512},
};

// Relies on the tiers being declared in rising order, so that a processor whose chosen tier is
// Clmul256 also runs the Table and Clmul128 cases.
bool cpu_runs(Crc32Tier tier) { return tier <= crc32_choose_tier(crc32_cpu_features()); }

// The standard fixes the output of mt19937, so a seed gives the same bytes on any machine and a
// failure can be repeated. Each byte is the low eight bits of one draw.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// crc32_z takes a size_t length, so the span's size is passed without narrowing.
uint32_t zlib_crc(uint32_t crc, std::span<const uint8_t> b) {
  return static_cast<uint32_t>(::crc32_z(crc, b.data(), b.size()));
}

// A kernel test body per kernel; kernels the processor cannot run are skipped.
class Crc32KernelTest : public ::testing::TestWithParam<KernelCase> {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so a kernel never executes instructions
    // the processor lacks. The derived fixture inherits this.
    if (!cpu_runs(GetParam().needs)) GTEST_SKIP() << "this processor lacks the features of " << GetParam().name;
  }
  uint32_t run(uint32_t crc, std::span<const uint8_t> b) const { return GetParam().kernel(crc, b); }
};

TEST_P(Crc32KernelTest, CheckValueAndEmptyInput) {
  const std::string digits = "123456789";
  EXPECT_EQ(run(0, crc32_detail::as_bytes(digits)), 0xCBF43926u);
  EXPECT_EQ(run(0, {}), 0u);
  // Empty input must hand back the running value itself, whatever it is; the split test depends on
  // this at both of its ends.
  EXPECT_EQ(run(0xDEADBEEFu, {}), 0xDEADBEEFu);
}

// The slice-by-16 kernel's values from a random running value at every start
// offset 0..63, for every length up to 4096 (each fold and tier threshold)
// and a few long ones; computed once for all kernels.
struct TableCase {
  size_t length;
  size_t offset;
  uint32_t seed;
  uint32_t want;
};

// The size is the longest tested length plus 64, so the longest slice still fits at offset 63.
// Offsets 0 to 63 cover each alignment within 64 bytes wherever the allocation starts.
const std::vector<uint8_t>& reference_buffer() {
  static const std::vector<uint8_t> buf = random_bytes(2 * 1024 * 1024 + 5 + 64, 1);
  return buf;
}

const std::vector<TableCase>& table_cases() {
  static const std::vector<TableCase> cases = [] {
    std::vector<size_t> lengths = {8191, 65536 + 17, 2 * 1024 * 1024 + 5};
    // Lengths 0 to 4096 plus the three long ones make 4,100, and with 64 offsets each that is
    // 262,400 cases.
    for (size_t n = 0; n <= 4096; ++n) lengths.push_back(n);
    std::mt19937 rng(2);
    std::vector<TableCase> out;
    for (size_t n : lengths) {
      for (size_t offset = 0; offset < 64; ++offset) {
        const uint32_t seed = rng();
        out.push_back({n, offset, seed, crc32_update_table(seed, {reference_buffer().data() + offset, n})});
      }
    }
    return out;
  }();
  return cases;
}

// Run for every kernel but the table kernel itself.
class Crc32KernelVsTableTest : public Crc32KernelTest {};

TEST_P(Crc32KernelVsTableTest, MatchesTableKernelAtEveryLengthAndOffset) {
  for (const TableCase& c : table_cases()) {
    ASSERT_EQ(run(c.seed, {reference_buffer().data() + c.offset, c.length}), c.want)
        << "length " << c.length << " offset " << c.offset;
  }
}

// Two updates at any split point give the value of one, whichever thresholds
// the two pieces fall on.
TEST_P(Crc32KernelTest, SplitAtEveryByteComposes) {
  const std::vector<uint8_t> buf = random_bytes(2 * 2048 + 300, 4);
  const std::span<const uint8_t> all(buf);
  const uint32_t whole = run(0, all);
  for (size_t split = 0; split <= buf.size(); ++split) {
    // The first piece's result is the second's starting value. Splits 0 and 4,396 leave one piece
    // empty.
    ASSERT_EQ(run(run(0, all.first(split)), all.subspan(split)), whole) << "split at " << split;
  }
}

TEST_P(Crc32KernelTest, MatchesZlib) {
  std::mt19937 rng(5);
  for (int round = 0; round < 300; ++round) {
    // The first 200 rounds draw lengths below 600, the last 100 below 70,000.
    const size_t n = rng() % (round < 200 ? 600 : 70000);
    const std::vector<uint8_t> buf = random_bytes(n, rng());
    // Odd rounds start from a random running value, even ones from zero.
    const uint32_t seed = round % 2 ? rng() : 0;
    ASSERT_EQ(run(seed, buf), zlib_crc(seed, buf)) << "length " << n;
  }
  const std::vector<uint8_t> big = random_bytes(5 * 1024 * 1024 + 3, 6);
  EXPECT_EQ(run(0, big), zlib_crc(0, big));
}

const auto kernel_name = [](const auto& info) { return std::string(info.param.name); };
INSTANTIATE_TEST_SUITE_P(AllKernels, Crc32KernelTest, ::testing::ValuesIn(kKernels), kernel_name);
// Starting one past the beginning drops the table kernel, so its entry must stay first in
// kKernels.
INSTANTIATE_TEST_SUITE_P(OtherKernels, Crc32KernelVsTableTest,
                         ::testing::ValuesIn(std::begin(kKernels) + 1, std::end(kKernels)), kernel_name);

TEST(Crc32Test, OneShotAndStateOfEveryTierAgreeWithZlib) {
  const std::string digits = "123456789";
  EXPECT_EQ(crc32(digits), 0xCBF43926u);
  EXPECT_EQ(crc32(std::string_view()), 0u);
  EXPECT_EQ(crc32_update_plain(0, digits), 0xCBF43926u);

  const std::vector<uint8_t> buf = random_bytes(300000, 7);
  EXPECT_EQ(crc32(buf), zlib_crc(0, buf));
  for (Crc32Tier tier : {Crc32Tier::Table, Crc32Tier::Clmul128, Crc32Tier::Clmul256, Crc32Tier::Clmul512}) {
    if (!cpu_runs(tier)) continue;
    // The tier is set by hand, so the lower tiers are exercised on a processor that would choose a
    // higher one.
    Crc32State state{0, tier};
    // Pieces of growing size so that each update meets another threshold.
    size_t at = 0;
    // Pieces run 1, 4, 13, 40 and so on up to 88,573; the twelfth is cut from 265,720 to the
    // 167,146 bytes left.
    for (size_t piece = 1; at < buf.size(); piece = piece * 3 + 1) {
      const size_t take = std::min(piece, buf.size() - at);
      state.update(std::span<const uint8_t>(buf).subspan(at, take));
      at += take;
    }
    EXPECT_EQ(state.value(), zlib_crc(0, buf)) << "tier " << int(tier);
  }
}

TEST(Crc32Test, StateStartsAtZeroWithTheProcessorsTier) {
  const Crc32State state = crc32_state_new();
  EXPECT_EQ(state.crc, 0u);
  EXPECT_EQ(state.tier, crc32_choose_tier(crc32_cpu_features()));
}

TEST(Crc32Test, TierChoiceFollowsFeatures) {
  struct Case {
    Crc32CpuFeatures f;  // pclmulqdq, ssse3, sse41, avx2, avx512f, vpclmulqdq
    Crc32Tier want;
  };
  // Lacking any of the first three flags gives Table. Clmul256 needs avx2 and vpclmulqdq besides,
  // and Clmul512 also avx512f; avx512f without vpclmulqdq stays at Clmul128.
  const Case cases[] = {
      {{false, false, false, false, false, false}, Crc32Tier::Table},
      {{false, true, true, true, true, true}, Crc32Tier::Table},
      {{true, false, true, true, true, true}, Crc32Tier::Table},
      {{true, true, false, true, true, true}, Crc32Tier::Table},
      {{true, true, true, false, false, false}, Crc32Tier::Clmul128},
      {{true, true, true, true, false, false}, Crc32Tier::Clmul128},
      {{true, true, true, true, true, false}, Crc32Tier::Clmul128},
      {{true, true, true, false, false, true}, Crc32Tier::Clmul128},
      {{true, true, true, true, false, true}, Crc32Tier::Clmul256},
      {{true, true, true, true, true, true}, Crc32Tier::Clmul512},
      // The 512-bit kernel runs the 256-bit one on mid-sized input.
      {{true, true, true, false, true, true}, Crc32Tier::Clmul128},
  };
  for (const Case& c : cases) {
    const Crc32CpuFeatures& f = c.f;
    EXPECT_EQ(crc32_choose_tier(f), c.want) << f.pclmulqdq << f.ssse3 << f.sse41 << f.avx2 << f.avx512f << f.vpclmulqdq;
  }
}

// The probe agrees with the flags the kernel reports for this machine.
TEST(Crc32Test, ProbeMatchesProcCpuinfo) {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  std::set<std::string> flags;
  while (std::getline(in, line)) {
    // Matches only at the start of a line, and the loop ends after the first such line, so one
    // processor's flags stand for the machine.
    if (line.rfind("flags", 0) != 0) continue;
    std::istringstream words(line.substr(line.find(':') + 1));
    for (std::string w; words >> w;) flags.insert(w);
    break;
  }
  // Also reached when the file cannot be opened, since the read loop then never runs.
  if (flags.empty()) GTEST_SKIP() << "no flags line in /proc/cpuinfo";
  const Crc32CpuFeatures& f = crc32_cpu_features();
  EXPECT_EQ(f.pclmulqdq, flags.count("pclmulqdq") == 1);
  EXPECT_EQ(f.ssse3, flags.count("ssse3") == 1);
  // Linux spells this flag with an underscore, unlike the field.
  EXPECT_EQ(f.sse41, flags.count("sse4_1") == 1);
  EXPECT_EQ(f.avx2, flags.count("avx2") == 1);
  EXPECT_EQ(f.avx512f, flags.count("avx512f") == 1);
  EXPECT_EQ(f.vpclmulqdq, flags.count("vpclmulqdq") == 1);
}

}  // namespace
}  // namespace brindlex
