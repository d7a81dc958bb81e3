#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/row_set.h"

namespace brindlex {
namespace {

// Little-endian byte builder for hand-made serialisations.
struct Bytes {
  std::string s;
  Bytes& u16(uint16_t v) {
    s.append(reinterpret_cast<const char*>(&v), 2);
    return *this;
  }
  Bytes& u32(uint32_t v) {
    s.append(reinterpret_cast<const char*>(&v), 4);
    return *this;
  }
  Bytes& u64(uint64_t v) {
    s.append(reinterpret_cast<const char*>(&v), 8);
    return *this;
  }
  Bytes& byte(uint8_t v) {
    s.push_back(static_cast<char>(v));
    return *this;
  }
};

std::string encode(const RowSet& set) {
  std::string out;
  set.encode_portable(out);
  return out;
}

// CRoaring's own portable serialisation of a copy without run containers,
// built value by value (roaring_bitmap_remove_run_compression of 0.2.66
// crashes on some sets with a full block, e.g. the range 193368..264736).
std::string croaring_portable(const RowSet& set) {
  const std::vector<Row> rows = set.to_vector();
  roaring_bitmap_t* copy = roaring_bitmap_of_ptr(rows.size(), rows.data());
  std::string out(roaring_bitmap_portable_size_in_bytes(copy), '\0');
  roaring_bitmap_portable_serialize(copy, out.data());
  roaring_bitmap_free(copy);
  return out;
}

RowSet decode_ok(std::string_view bytes) {
  Result<RowSet, std::string> r = RowSet::decode_portable(bytes);
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? std::move(r).value() : RowSet();
}

TEST(RowSetCodecTest, EmptySetIsCookieAndZeroCount) {
  const std::string bytes = encode(RowSet());
  EXPECT_EQ(bytes, std::string("\x3A\x30\x00\x00\x00\x00\x00\x00", 8));
  EXPECT_EQ(RowSet().portable_size(), 8u);
  EXPECT_TRUE(decode_ok(bytes).empty());
  // A set emptied after use has no containers left either.
  RowSet emptied{5};
  emptied.remove(5);
  EXPECT_EQ(encode(emptied), bytes);
}

// At most 4096 values in a block are stored as the list, one more as the
// 1024-word bitset; both forms take 8192 bytes here.
TEST(RowSetCodecTest, ListAndBitsetForms) {
  std::vector<Row> list_rows, bitset_rows;
  for (Row i = 0; i < 4096; ++i) list_rows.push_back(0x70000 + 2 * i);
  bitset_rows = list_rows;
  bitset_rows.push_back(0x7FFFF);
  const RowSet list_set = RowSet::from_sorted(list_rows.data(), list_rows.size());
  const RowSet bitset_set = RowSet::from_sorted(bitset_rows.data(), bitset_rows.size());

  const std::string list_bytes = encode(list_set);
  ASSERT_EQ(list_bytes.size(), 8u + 8u + 8192u);
  EXPECT_EQ(list_bytes.substr(0, 16), Bytes().u32(12346).u32(1).u16(7).u16(4095).u32(16).s);
  EXPECT_EQ(list_bytes.substr(16, 6), Bytes().u16(0).u16(2).u16(4).s);
  EXPECT_EQ(list_bytes.substr(list_bytes.size() - 2), Bytes().u16(8190).s);

  const std::string bitset_bytes = encode(bitset_set);
  ASSERT_EQ(bitset_bytes.size(), 8u + 8u + 8192u);
  EXPECT_EQ(bitset_bytes.substr(0, 16), Bytes().u32(12346).u32(1).u16(7).u16(4096).u32(16).s);
  EXPECT_EQ(bitset_bytes.substr(16, 8), Bytes().u64(0x5555555555555555ULL).s);
  EXPECT_EQ(bitset_bytes.substr(bitset_bytes.size() - 8), Bytes().u64(0x8000000000000000ULL).s);

  EXPECT_EQ(decode_ok(list_bytes), list_set);
  EXPECT_EQ(decode_ok(bitset_bytes), bitset_set);
  EXPECT_EQ(list_set.portable_size(), list_bytes.size());
}

// Random sets of every density, with and without run containers: the output
// equals CRoaring's serialisation of the run-free copy byte for byte, and
// reads back as the same set.
TEST(RowSetCodecTest, MatchesCRoaringAndRoundTrips) {
  std::mt19937_64 rng(11);
  for (int round = 0; round < 60; ++round) {
    RowSet set;
    const uint64_t span = uint64_t{1} << (8 + round % 25);
    const int members = static_cast<int>(rng() % 20000);
    for (int i = 0; i < members; ++i) set.add(static_cast<Row>(rng() % span));
    if (round % 3 == 0) {
      const uint64_t lo = rng() % span;
      set.add_range(lo, lo + rng() % 200000);
    }
    if (round % 4 == 0) roaring_bitmap_run_optimize(const_cast<roaring_bitmap_t*>(set.raw()));
    const std::string bytes = encode(set);
    ASSERT_EQ(bytes, croaring_portable(set)) << "round " << round;
    ASSERT_EQ(set.portable_size(), bytes.size());
    const RowSet back = decode_ok(bytes);
    ASSERT_EQ(back, set) << "round " << round;
    ASSERT_EQ(back.to_vector(), set.to_vector());
    // encode_portable appends.
    std::string appended = "xy";
    set.encode_portable(appended);
    ASSERT_EQ(appended, "xy" + bytes);
  }
  // Edge values, and a run covering a whole block between partial ones.
  RowSet full_block = RowSet::range(193368, 264737);
  full_block.add(UINT32_MAX);
  for (const RowSet& set : {RowSet{0, 65535, 65536, UINT32_MAX}, full_block}) {
    EXPECT_EQ(decode_ok(encode(set)), set);
    EXPECT_EQ(encode(set), croaring_portable(set));
  }
}

// Sets of up to kInlineRows rows, over one chunk or several, read back in the
// inline form as the sets CRoaring reads from the same bytes; one row more
// takes the bitmap form.
TEST(RowSetCodecTest, SmallSetsReadIntoTheInlineForm) {
  const std::vector<std::vector<Row>> cases = {
      {7},
      {0, 1, 2, 3, 4, 5, 6},
      {65535, 65536},
      {5, 70000, 140000, 210000, 280000, 350000, UINT32_MAX},
      {100, 200, 300, 65536 * 9 + 1, 65536 * 9 + 2, UINT32_MAX - 1, UINT32_MAX},
      {0, 1, 2, 3, 4, 5, 6, 7},
      {1, 65536, 131072, 196608, 262144, 327680, 393216, 458752},
  };
  for (const std::vector<Row>& rows : cases) {
    const std::string bytes = croaring_portable(RowSet::from_sorted(rows.data(), rows.size()));
    roaring_bitmap_t* oracle = roaring_bitmap_portable_deserialize_safe(bytes.data(), bytes.size());
    ASSERT_NE(oracle, nullptr);
    std::vector<Row> expected(roaring_bitmap_get_cardinality(oracle));
    roaring_bitmap_to_uint32_array(oracle, expected.data());
    roaring_bitmap_free(oracle);
    const RowSet back = decode_ok(bytes);
    EXPECT_EQ(back.to_vector(), expected) << rows.size() << " rows from " << rows[0];
    EXPECT_EQ(back.raw() == nullptr, rows.size() <= RowSet::kInlineRows) << rows.size() << " rows";
    EXPECT_EQ(encode(back), bytes);
  }
}

// Serialisations with cookie 12347 from CRoaring itself (run-optimised, with
// fewer and with more than 4 containers) read back as the same set.
TEST(RowSetCodecTest, ReadsCRoaringRunSerialisations) {
  std::mt19937_64 rng(5);
  for (int containers : {1, 3, 4, 9}) {
    RowSet set;
    for (int c = 0; c < containers; ++c) {
      const uint64_t base = uint64_t(c * 3) << 16;
      set.add_range(base + rng() % 1000, base + 1000 + rng() % 60000);
      set.add(static_cast<Row>(base + 65535));
    }
    roaring_bitmap_t* bm = roaring_bitmap_copy(set.raw());
    ASSERT_TRUE(roaring_bitmap_run_optimize(bm));
    std::string bytes(roaring_bitmap_portable_size_in_bytes(bm), '\0');
    roaring_bitmap_portable_serialize(bm, bytes.data());
    roaring_bitmap_free(bm);
    ASSERT_EQ(bytes[0], '\x3B');
    EXPECT_EQ(decode_ok(bytes), set) << containers << " containers";
  }
}

// A hand-built cookie-12347 serialisation: three containers (no offset
// header below four): a run container with two runs, a list container, and
// a run container of 5000 values that becomes a bitset.
TEST(RowSetCodecTest, ReadsHandBuiltRunSerialisation) {
  Bytes b;
  b.u32(12347 | (2u << 16));  // count 3
  b.byte(0b101);              // containers 0 and 2 are runs
  b.u16(0).u16(10).u16(1).u16(1).u16(4).u16(4999);
  b.u16(2).u16(0).u16(9).u16(100).u16(0);  // {0..9, 100}
  b.u16(5).u16(7);                         // {65541, 65543}
  b.u16(1).u16(60000).u16(4999);           // 4*65536 + 60000 ..
  b.s += "trailing bytes are ignored";
  std::vector<Row> expected;
  for (Row v = 0; v <= 9; ++v) expected.push_back(v);
  expected.push_back(100);
  expected.push_back(65541);
  expected.push_back(65543);
  for (Row v = 0; v < 5000; ++v) expected.push_back(4 * 65536 + 60000 + v);
  const RowSet set = decode_ok(b.s);
  EXPECT_EQ(set.to_vector(), expected);
  // The decoded set holds no run container, so it re-encodes as CRoaring does.
  EXPECT_EQ(encode(set), croaring_portable(set));
}

TEST(RowSetCodecTest, RefusesMalformedInput) {
  const std::string header1 = Bytes().u32(12346).u32(1).s;
  auto no_runs = [](std::initializer_list<std::pair<uint16_t, uint16_t>> keys) {
    Bytes b;
    b.u32(12346).u32(static_cast<uint32_t>(keys.size()));
    for (auto [key, card] : keys) b.u16(key).u16(card);
    for (size_t i = 0; i < keys.size(); ++i) b.u32(0);
    return b;
  };
  auto one_run = [](std::initializer_list<std::pair<uint16_t, uint16_t>> runs) {
    Bytes b;
    b.u32(12347).byte(1).u16(0).u16(0).u16(static_cast<uint16_t>(runs.size()));
    for (auto [start, len] : runs) b.u16(start).u16(len);
    return b.s;
  };
  // Lists long enough for the eight-at-a-time scan: a repeat, and a drop from
  // 65535 to 0, inside a block of eight.
  auto long_list = [&](size_t bad_at, uint16_t bad_value) {
    Bytes b = no_runs({{0, 19}});
    for (uint16_t i = 0; i < 20; ++i) b.u16(i == bad_at ? bad_value : static_cast<uint16_t>(100 + i));
    return b.s;
  };
  std::string wraps = no_runs({{0, 15}}).s;
  for (uint16_t i = 0; i < 16; ++i) wraps += Bytes().u16(i < 5 ? 65530 + i : i).s;
  std::string bitset_bad = no_runs({{0, 4096}}).s;
  bitset_bad.append(8192, '\xFF');  // 65536 set bits, header says 4097
  std::string bitset_short = no_runs({{0, 4096}}).s;
  bitset_short.append(8191, '\xFF');

  const struct {
    const char* name;
    std::string bytes;
    const char* error;
  } cases[] = {
      {"empty", "", "failed to fill whole buffer"},
      {"cookie cut", "\x3A\x30\x00", "failed to fill whole buffer"},
      {"count cut", Bytes().u32(12346).u16(0).s, "failed to fill whole buffer"},
      {"unknown cookie", Bytes().u32(12345).u32(0).s, "unknown cookie value"},
      {"unknown cookie high bits", Bytes().u32(12346 | (1u << 16)).u32(0).s, "unknown cookie value"},
      {"too many containers", Bytes().u32(12346).u32(65537).s, "size is greater than supported"},
      {"descriptive header cut", header1 + Bytes().u16(0).s, "failed to fill whole buffer"},
      {"offset header cut", header1 + Bytes().u16(0).u16(0).u16(0).s, "failed to fill whole buffer"},
      {"run flags cut", Bytes().u32(12347 | (8u << 16)).s, "failed to fill whole buffer"},
      {"list data cut", no_runs({{0, 1}}).u16(1).s, "failed to fill whole buffer"},
      {"bitset data cut", bitset_short, "failed to fill whole buffer"},
      {"keys descend", no_runs({{2, 0}, {1, 0}}).u16(0).u16(0).s, "containers are not in ascending key order"},
      {"keys repeat", no_runs({{1, 0}, {1, 0}}).u16(0).u16(1).s, "containers are not in ascending key order"},
      {"list repeats", no_runs({{0, 1}}).u16(3).u16(3).s, "list container values do not strictly ascend"},
      {"list descends", no_runs({{0, 2}}).u16(1).u16(5).u16(4).s, "list container values do not strictly ascend"},
      {"long list repeats", long_list(11, 110), "list container values do not strictly ascend"},
      {"long list descends", long_list(3, 50), "list container values do not strictly ascend"},
      {"long list wraps", wraps, "list container values do not strictly ascend"},
      {"bitset count differs", bitset_bad, "bitset container cardinality differs from its header"},
      {"run count cut", Bytes().u32(12347).byte(1).u16(0).u16(0).byte(1).s, "failed to fill whole buffer"},
      {"runs cut", Bytes().u32(12347).byte(1).u16(0).u16(0).u16(2).u16(0).u16(0).s, "failed to fill whole buffer"},
      {"no runs", one_run({}), "run container holds no run"},
      {"run leaves block", one_run({{65535, 1}}), "run container runs overlap or leave their block"},
      {"runs overlap", one_run({{0, 10}, {10, 0}}), "run container runs overlap or leave their block"},
      {"runs descend", one_run({{20, 0}, {10, 0}}), "run container runs overlap or leave their block"},
  };
  for (const auto& c : cases) {
    Result<RowSet, std::string> r = RowSet::decode_portable(c.bytes);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  // Adjacent runs and a run ending at the block's last value are sound.
  EXPECT_EQ(decode_ok(one_run({{0, 9}, {10, 0}, {65530, 5}})).cardinality(), 17u);
}

// Damaged copies of valid serialisations never crash the reader, and what it
// accepts is a sound set that re-encodes and reads back unchanged.
TEST(RowSetCodecTest, DamagedInputIsRefusedOrSound) {
  std::mt19937_64 rng(3);
  std::vector<std::string> seeds;
  RowSet sparse, dense;
  for (int i = 0; i < 300; ++i) sparse.add(static_cast<Row>(rng() % 400000));
  for (int i = 0; i < 9000; ++i) dense.add(static_cast<Row>(rng() % 70000));
  seeds.push_back(encode(sparse));
  seeds.push_back(encode(dense));
  seeds.push_back(encode(RowSet{3, 9, 70000, 70001, 200000, UINT32_MAX}));  // the inline form's reader
  seeds.push_back(encode(RowSet{1, 2, 3, 4, 5, 6, 7}));
  roaring_bitmap_t* runs = roaring_bitmap_from_range(10, 300000, 3);
  roaring_bitmap_add_range_closed(runs, 400000, 500000);
  roaring_bitmap_run_optimize(runs);
  seeds.emplace_back(roaring_bitmap_portable_size_in_bytes(runs), '\0');
  roaring_bitmap_portable_serialize(runs, seeds.back().data());
  roaring_bitmap_free(runs);

  int accepted = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string bytes = seeds[round % seeds.size()];
    const int flips = 1 + static_cast<int>(rng() % 4);
    for (int f = 0; f < flips; ++f) {
      const size_t at = rng() % std::min<size_t>(bytes.size(), round % 2 == 0 ? 64 : bytes.size());
      bytes[at] = static_cast<char>(rng());
    }
    if (round % 5 == 0) bytes.resize(rng() % bytes.size());
    Result<RowSet, std::string> r = RowSet::decode_portable(bytes);
    if (!r.ok()) continue;
    ++accepted;
    const std::string again = encode(*r);
    ASSERT_EQ(again, croaring_portable(*r));
    ASSERT_EQ(decode_ok(again), *r);
  }
  EXPECT_GT(accepted, 0);
}

}  // namespace
}  // namespace brindlex
