/*
 * Checks the record encoding byte for byte and the decoding of good, cut and damaged input. Small
 * helpers build expected bytes by hand, while encoded and decode_exact run one value through the
 * encoder or decoder, so layout tests compare the two and failure tests feed hand-made bytes in.
 * Values also pass through a reader and a sink with tiny windows, which must give the same result
 * as whole buffers. Budget and allocation tests use length prefixes far larger than the input. The
 * last tests cover log entries, including decoding into a reused object.
 */
#include "storage/record_codec.h"

#include <absl/container/flat_hash_map.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "common/hash.h"
#include "test_support.h"

namespace brindlex {
namespace {

using namespace std::string_literals;

// Copies the first width bytes of v as they lie in memory, so the result is little-endian only on
// a little-endian host, and width must not exceed 8. On such a host le(0x0203, 2) gives 03 02.
std::string le(uint64_t v, int width) { return std::string(reinterpret_cast<const char*>(&v), width); }
std::string u64(uint64_t v) { return le(v, 8); }
std::string u32(uint32_t v) { return le(v, 4); }
// The length prefix counts bytes, not characters: text("a") is 9 bytes, and "é" would carry the
// length 2.
std::string text(std::string_view s) { return u64(s.size()) + std::string(s); }

template <class T>
std::string encoded(const T& value) {
  // A failed encode is reported with EXPECT because ASSERT needs a void function; the caller still
  // gets whatever bytes reached the string.
  std::string out;
  StringSink sink(out);
  RecordEncoder enc(sink);
  enc.put(value);
  EXPECT_TRUE(enc.ok());
  return out;
}

// Decodes one value from a payload that must be consumed exactly.
template <class T>
Status decode_exact(std::string_view bytes, T& out) {
  RecordDecoder dec(bytes);
  // A decode error returns here, so finish() reports leftover bytes only after the value itself
  // was read successfully.
  BX_TRY(dec.get(out));
  return dec.finish();
}

// A reader that lends at most `window` bytes at a time, as a buffered file
// reader does, so every slow path of the decoder runs.
class TrickleReader final : public ByteReader {
 public:
  // The bytes from pos_ to end_ are the lent window, and next_ is the first byte not yet lent. The
  // first refill happens here so that pos_ is valid before the decoder or position() uses it. The
  // window must be at least 1, or read_slow would refill without progress.
  TrickleReader(std::string_view bytes, size_t window)
      : next_(bytes.data()), end_of_data_(bytes.data() + bytes.size()), window_(window) {
    refill();
  }
  // Only meaningful for the same view the reader was built on, since it subtracts that view's
  // start from pos_. Bytes lent but not yet consumed are not counted.
  size_t position(std::string_view bytes) const { return static_cast<size_t>(pos_ - bytes.data()); }

 protected:
  // Serves a read that may span several windows. With a window of 3 and n = 8 from a fresh window,
  // the loop copies 3, 3 and then 2 bytes.
  Status read_slow(char* dst, size_t n) override {
    while (n > 0) {
      if (pos_ == end_) {
        // End of input is tested only once the window is empty, so the remaining bytes are handed
        // out first. On failure dst may therefore already be partly filled.
        if (next_ == end_of_data_) return IoError(IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
        refill();
      }
      const size_t take = std::min<size_t>(n, end_ - pos_);
      std::memcpy(dst, pos_, take);
      pos_ += take;
      dst += take;
      n -= take;
    }
    return {};
  }

 private:
  void refill() {
    pos_ = next_;
    // The last window is shortened to what is left, which keeps next_ from running past
    // end_of_data_.
    next_ += std::min<size_t>(window_, end_of_data_ - next_);
    end_ = next_;
  }
  const char* next_;
  const char* end_of_data_;
  size_t window_;
};

// Plain literals compared here stop at their first zero byte. Expected values that contain zeros
// are therefore built with the s suffix, a counted std::string or the helpers.
TEST(RecordCodecTest, LayoutOfEachKind) {
  EXPECT_EQ(encoded(uint8_t{0xAB}), "\xAB");
  EXPECT_EQ(encoded(uint16_t{0x1234}), "\x34\x12");
  EXPECT_EQ(encoded(uint32_t{0x01020304}), "\x04\x03\x02\x01");
  EXPECT_EQ(encoded(uint64_t{0x0102030405060708}), "\x08\x07\x06\x05\x04\x03\x02\x01");
  EXPECT_EQ(encoded(int8_t{-2}), "\xFE");
  EXPECT_EQ(encoded(int16_t{-2}), "\xFE\xFF");
  EXPECT_EQ(encoded(int32_t{-2}), "\xFE\xFF\xFF\xFF");
  // Two's complement makes -2 the byte FE followed by FF up to the type's width, here seven of
  // them.
  EXPECT_EQ(encoded(int64_t{-2}), std::string("\xFE") + std::string(7, '\xFF'));
  EXPECT_EQ(encoded(true), "\x01");
  EXPECT_EQ(encoded(false), std::string(1, '\0'));
  EXPECT_EQ(encoded(std::string("héllo")), text("héllo"));
  EXPECT_EQ(encoded(std::string()), std::string(8, '\0'));
  EXPECT_EQ(encoded(std::vector<std::string>()), std::string(8, '\0'));
  EXPECT_EQ(encoded(StringMap<RowSet>()), std::string(8, '\0'));
  // An absent optional is a single 0 byte; a present one is the byte 1 followed by the value, as
  // the next check shows.
  EXPECT_EQ(encoded(std::optional<std::string>()), std::string(1, '\0'));
  EXPECT_EQ(encoded(std::optional<std::string>("x")), "\x01" + text("x"));
  EXPECT_EQ(encoded(std::vector<uint16_t>{1, 0x203}), u64(2) + "\x01\x00\x03\x02"s);
  // A fixed-size array carries no count, unlike the vector above, because its type already fixes
  // the number of elements.
  EXPECT_EQ(encoded(std::array<uint32_t, 2>{5, 6}), u32(5) + u32(6));
  EXPECT_EQ(encoded(std::map<uint64_t, uint32_t>{{7, 8}}), u64(1) + u64(7) + u32(8));
  // A row set is a byte length followed by its portable form. The empty set still takes 8 bytes
  // there: 3A 30 00 00 is the number 12346, the cookie used again in DecodeFailureTexts, and the
  // container count is 0.
  EXPECT_EQ(encoded(RowSet()), u64(8) + "\x3A\x30\x00\x00\x00\x00\x00\x00"s);
  std::string rows;
  RowSet{1, 2}.encode_portable(rows);
  EXPECT_EQ(encoded(RowSet{1, 2}), u64(rows.size()) + rows);
}

// A snapshot-shaped record through the record hooks, read back through the
// payload decoder and through budgeted readers of every window size.
struct SampleIndex {
  StringMap<RowSet> postings;
  StringMap<StringMap<RowSet>> field_values;
  std::vector<RowSet> slices;
  std::array<RowSet, 3> fixed;
  IntMap<uint64_t, uint32_t> ext_to_int;
  std::vector<uint64_t> offsets;
  StringMap<std::vector<uint16_t>> tf;
  std::optional<std::vector<std::string>> names;
  int16_t small = 0;
  bool flag = false;
  // The defaulted comparison covers every member, so a field added here but left out of the two
  // hooks below shows up as a failed round trip once make_sample gives it a non-default value.
  bool operator==(const SampleIndex&) const = default;
};

// The order of these calls is the layout: nothing in the bytes names a field, so decode_record
// must read the same fields in the same order. The encoder finds this overload by argument type
// when it is handed a SampleIndex.
void encode_record(RecordEncoder& enc, const SampleIndex& s) {
  enc.put(s.postings);
  enc.put(s.field_values);
  enc.put(s.slices);
  enc.put(s.fixed);
  enc.put(s.ext_to_int);
  enc.put(s.offsets);
  enc.put(s.tf);
  enc.put(s.names);
  enc.put(s.small);
  enc.put(s.flag);
}

// Stops at the first field that fails, leaving that field possibly half read and the later ones
// untouched.
Status decode_record(RecordDecoder& dec, SampleIndex& s) {
  BX_TRY(dec.get(s.postings));
  BX_TRY(dec.get(s.field_values));
  BX_TRY(dec.get(s.slices));
  BX_TRY(dec.get(s.fixed));
  BX_TRY(dec.get(s.ext_to_int));
  BX_TRY(dec.get(s.offsets));
  BX_TRY(dec.get(s.tf));
  BX_TRY(dec.get(s.names));
  BX_TRY(dec.get(s.small));
  return dec.get(s.flag);
}

SampleIndex make_sample() {
  // The fixed seed makes every run encode the same sample, so a failure can be repeated.
  std::mt19937 rng(9);
  SampleIndex s;
  for (int t = 0; t < 50; ++t) {
    RowSet rows;
    // Term t draws 1 + 40t rows, from 1 for the first term up to 1961 for the last. Repeated draws
    // collapse in the set, which is why the next line asks for the cardinality instead of using
    // the loop count.
    for (int i = 0; i < 1 + t * 40; ++i) rows.add(rng() % 300000);
    // Must come before the move below, which may leave rows empty.
    s.tf["term" + std::to_string(t)] = std::vector<uint16_t>(rows.cardinality(), static_cast<uint16_t>(t));
    s.postings["term" + std::to_string(t)] = std::move(rows);
  }
  s.postings["empty"] = RowSet();
  // The s suffix keeps the leading zero byte in the key; without it the key would be an empty
  // string.
  s.field_values["genre"]["\0#int:5"s] = RowSet{1, 5};
  s.field_values["genre"]["rock"] = RowSet::range(0, 70000);
  // Indexing alone inserts the field with an empty inner map, so a nested map of count 0 is
  // encoded too.
  s.field_values["none"];
  for (int i = 0; i < 64; ++i) s.slices.push_back(RowSet{static_cast<Row>(i), 1000u + i});
  s.fixed[1] = RowSet{3};
  // The unsigned long long factor makes the product 64 bits wide, wrapping modulo 2^64, so the
  // keys are not limited to small values.
  for (uint32_t i = 0; i < 500; ++i) s.ext_to_int[rng() * 0x9E3779B97F4A7C15ULL] = i;
  for (uint64_t i = 0; i < 300; ++i) s.offsets.push_back(i * 977);
  s.names = std::vector<std::string>{"a", "", "ünï"};
  // A negative value that needs both bytes: -300 is FED4, stored as D4 FE.
  s.small = -300;
  s.flag = true;
  return s;
}

TEST(RecordCodecTest, RecordRoundTripsThroughEveryDecoder) {
  const SampleIndex sample = make_sample();
  const std::string bytes = encoded(sample);

  SampleIndex from_payload;
  ASSERT_TRUE(decode_exact(bytes, from_payload).ok());
  EXPECT_EQ(from_payload, sample);

  // With a window of 1 every multi-byte value is split across refills, while the larger windows
  // also let reads finish inside one window.
  for (size_t window : {1, 3, 64, 8192, 1 << 20}) {
    TrickleReader reader(bytes, window);
    RecordDecoder dec(reader, bytes.size() + 1024);
    SampleIndex from_reader;
    Status st = dec.get(from_reader);
    ASSERT_TRUE(st.ok()) << window << ": " << st.error().to_string();
    EXPECT_EQ(from_reader, sample) << window;
    EXPECT_EQ(reader.position(bytes), bytes.size());
    // The spare 1024 must come back untouched, which proves that the budget was charged exactly
    // one unit for each encoded byte.
    EXPECT_EQ(dec.budget_left(), 1024u);
  }

  MemoryReader memory(bytes);
  // With no spare at all the decode must still succeed, so a budget equal to the input size is
  // enough.
  RecordDecoder dec(memory, bytes.size());
  SampleIndex from_memory;
  ASSERT_TRUE(dec.get(from_memory).ok());
  EXPECT_EQ(from_memory, sample);
  EXPECT_EQ(memory.remaining(), 0u);
}

// A text longer than the 1 MiB growth step, through a small-window reader.
TEST(RecordCodecTest, LongTextThroughReader) {
  std::string big(3 * 1024 * 1024 + 17, 'a');
  // Puts one two-byte character, é, at offsets 2097152 and 2097153 of otherwise plain ASCII, so
  // validation meets a multi-byte sequence deep inside the long text.
  big[2 * 1024 * 1024] = '\xC3';
  big[2 * 1024 * 1024 + 1] = '\xA9';
  const std::string bytes = encoded(big);
  TrickleReader reader(bytes, 4096);
  RecordDecoder dec(reader, UINT64_MAX);
  std::string out;
  ASSERT_TRUE(dec.get(out).ok());
  EXPECT_EQ(out, big);
}

TEST(RecordCodecTest, RepeatedMapKeyKeepsTheLaterEntry) {
  // The count 3 is the number of stored entries, not of distinct keys. The decoder must accept
  // that the map ends up with two, and k goes from 1 to 3.
  const std::string bytes = u64(3) + text("k") + u32(1) + text("j") + u32(2) + text("k") + u32(3);
  StringMap<uint32_t> map;
  ASSERT_TRUE(decode_exact(bytes, map).ok());
  EXPECT_EQ(map, (StringMap<uint32_t>{{"k", 3}, {"j", 2}}));
}

struct Failure {
  const char* name;
  std::string bytes;
  std::string text;
  // Cases that name no kind expect InvalidData; only those ending at the end of input pass another
  // one.
  IoErrorKind kind = IoErrorKind::InvalidData;
};

template <class T>
void expect_payload_failures(std::initializer_list<Failure> cases) {
  for (const Failure& c : cases) {
    // Each case decodes into a fresh value, so nothing left by an earlier failure can influence
    // the next.
    T out{};
    Status st = decode_exact(c.bytes, out);
    // ASSERT returns from this helper only: the remaining cases of the list are skipped, but the
    // calling test goes on to its next list.
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().to_string(), c.text) << c.name;
    EXPECT_EQ(st.error().kind(), c.kind) << c.name;
  }
}

TEST(RecordCodecTest, DecodeFailureTexts) {
  const IoErrorKind eof = IoErrorKind::UnexpectedEof;
  // The index in the UTF-8 message counts from the start of the text, after the length prefix: in
  // a FF the valid prefix is one byte long, hence index 1.
  expect_payload_failures<std::string>({
      {"length cut", "\x01\x00\x00", "io error: unexpected end of file", eof},
      {"bytes cut", u64(3) + "ab", "io error: unexpected end of file", eof},
      {"invalid utf8", text("a\xFF"), "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 1"},
      {"trailing byte", text("a") + "x", "Slice had bytes remaining after deserialization"},
  });
  expect_payload_failures<std::optional<uint8_t>>({
      {"optional tag", "\x02\x00", "tag for enum is not valid, found 2"},
      {"optional tag 255", "\xFF", "tag for enum is not valid, found 255"},
      {"optional value cut", "\x01", "io error: unexpected end of file", eof},
  });
  expect_payload_failures<bool>({{"bool", "\x02", "invalid value: integer `2`, expected a boolean"}});
  // The two cuts fail in different layers. A length of 6 is fully present, so the row set parser
  // itself runs out inside its 8-byte header and its own message appears as InvalidData. A length
  // of 9 with 8 bytes behind it already fails in the payload decoder as an end of file.
  expect_payload_failures<RowSet>({
      {"row set cookie", u64(8) + u32(12345) + u32(0), "unknown cookie value"},
      {"row set cut inside", u64(6) + u32(12346) + "\0\0"s, "failed to fill whole buffer"},
      {"row set bytes cut", u64(9) + u32(12346) + u32(0), "io error: unexpected end of file", eof},
  });
  expect_payload_failures<std::vector<uint64_t>>({
      {"list element cut", u64(2) + u64(1) + "\x01", "io error: unexpected end of file", eof},
  });

  // Through a reader the end of input reads "failed to fill whole buffer".
  for (const std::string& bytes : {std::string("\x01\x00"), u64(4) + "abc"}) {
    MemoryReader reader(bytes);
    RecordDecoder dec(reader, 1024);
    std::string out;
    Status st = dec.get(out);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().to_string(), "io error: failed to fill whole buffer");
    EXPECT_EQ(st.error().kind(), eof);
  }
}

// Budget: every read takes its length first, and a length is charged before
// anything is allocated for it.
TEST(RecordCodecTest, ReadBudget) {
  const std::string bytes = u32(7) + u32(8);
  {
    MemoryReader reader(bytes);
    // The first number takes 4 of the 7 units and leaves 3, so the second, which needs 4, must be
    // refused.
    RecordDecoder dec(reader, 7);
    uint32_t a = 0, b = 0;
    ASSERT_TRUE(dec.get(a).ok());
    EXPECT_EQ(dec.budget_left(), 3u);
    Status st = dec.get(b);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().to_string(), "the size limit has been reached");
    EXPECT_EQ(reader.remaining(), 4u);  // refused before reading
  }
  {
    // The length claims 2^63 bytes against a budget of 1035, of which reading the length itself
    // already takes 8.
    const std::string huge = u64(uint64_t{1} << 63) + "abc";
    MemoryReader reader(huge);
    RecordDecoder dec(reader, huge.size() + 1024);
    std::string out;
    Status st = dec.get(out);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().to_string(), "the size limit has been reached");
    // The capacity of a fresh string shows that the refusal came before any growth of the output.
    EXPECT_EQ(out.capacity(), std::string().capacity());
  }
  {
    // The same row-set length without a budget ends as a short payload.
    RowSet out;
    Status st = decode_exact(u64(uint64_t{1} << 63) + "abc", out);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().to_string(), "io error: unexpected end of file");
  }
  {
    // A block of integers fails on the budget exactly where element-wise
    // reads would: three u16 are affordable, the fourth is not.
    const std::string list = u64(4) + std::string(8, '\1');
    MemoryReader reader(list);
    // The budget of 15 pays 8 for the count and 6 for three elements; the 1 left over cannot cover
    // the 2 bytes of the fourth, although the input does contain it.
    RecordDecoder dec(reader, 8 + 6 + 1);
    std::vector<uint16_t> out;
    Status st = dec.get(out);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().to_string(), "the size limit has been reached");
  }
}

// Counts the bytes held by the containers it allocates for.
struct AllocationMeter {
  size_t live = 0;
  size_t peak = 0;
};
template <class T>
struct MeteredAllocator {
  using value_type = T;
  // Not owned, and written on every deallocation, so a meter must outlive its containers. The
  // tests declare it first for that reason.
  AllocationMeter* meter;
  explicit MeteredAllocator(AllocationMeter* m) : meter(m) {}
  // Containers rebind the allocator to their internal node or slot types. Copying the pointer
  // keeps those allocations on the same meter.
  template <class U>
  MeteredAllocator(const MeteredAllocator<U>& other) : meter(other.meter) {}
  T* allocate(size_t n) {
    meter->live += n * sizeof(T);
    meter->peak = std::max(meter->peak, meter->live);
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, size_t n) {
    meter->live -= n * sizeof(T);
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const MeteredAllocator<U>& other) const {
    // Memory may be released through another allocator only if both count on the same meter,
    // otherwise live would go wrong in both.
    return meter == other.meter;
  }
};

// Containers claiming 2^60 elements fail on the short input after reserving
// at most about 1 MiB, in a budgeted and in an unbudgeted decode.
TEST(RecordCodecTest, HugeCountsReserveAtMostAboutOneMiB) {
  // 1 MiB plus 4096 bytes of slack for rounding and bookkeeping of the containers.
  constexpr size_t kLimit = (size_t{1} << 20) + 4096;
  // Two complete entries of 12 bytes follow the count, so the decode stores something before the
  // third key hits the end of the input.
  const std::string map_bytes = u64(uint64_t{1} << 60) + u64(1) + u32(2) + u64(3) + u32(4);
  for (bool budgeted : {false, true}) {
    AllocationMeter meter;
    using Map = absl::flat_hash_map<uint64_t, uint32_t, FxIntHash, std::equal_to<>,
                                    MeteredAllocator<std::pair<const uint64_t, uint32_t>>>;
    Map map(0, FxIntHash(), std::equal_to<>(), MeteredAllocator<std::pair<const uint64_t, uint32_t>>(&meter));
    MemoryReader reader(map_bytes);
    // Optional because the two rounds use different constructors: one over a reader with a budget,
    // the other directly over the bytes.
    std::optional<RecordDecoder> dec;
    if (budgeted) {
      // The spare 1024 makes the end of the input come before the end of the budget, so both
      // rounds fail with the same kind.
      dec.emplace(reader, map_bytes.size() + 1024);
    } else {
      dec.emplace(map_bytes);
    }
    Status st = dec->get(map);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind(), IoErrorKind::UnexpectedEof);
    // Without this check the upper bound would also pass if the container never used the meter.
    EXPECT_GT(meter.peak, 0u);
    EXPECT_LE(meter.peak, kLimit) << budgeted;
  }
  {
    AllocationMeter meter;
    std::vector<uint16_t, MeteredAllocator<uint16_t>> list{MeteredAllocator<uint16_t>(&meter)};
    ASSERT_FALSE(decode_exact(u64(uint64_t{1} << 60) + std::string(100, '\1'), list).ok());
    EXPECT_LE(meter.peak, kLimit);
  }
  {
    AllocationMeter meter;
    // Only the vector's own storage is metered; characters that a string keeps on the heap go
    // through its default allocator.
    std::vector<std::string, MeteredAllocator<std::string>> list{MeteredAllocator<std::string>(&meter)};
    ASSERT_FALSE(decode_exact(u64(uint64_t{1} << 60) + text("a"), list).ok());
    EXPECT_GT(meter.peak, 0u);
    EXPECT_LE(meter.peak, kLimit);
  }
}

// UTF-8 faults report where the valid prefix ends and how long the bad
// sequence's valid-looking start is (0 = input ended inside a sequence).
// Expected texts checked against Python's decoder.
TEST(RecordCodecTest, Utf8ErrorTable) {
  // E0, ED, F0 and F4 each allow a narrower range of second bytes than other lead bytes. A second
  // byte outside it ends the sequence after the lead, so ED A0 80 reports 1 byte, while E1 80 41
  // reports 2 because 80 was still acceptable.
  const struct {
    std::string bytes;
    const char* error;  // null: valid
  } cases[] = {
      {"", nullptr},
      {"plain ascii text, longer than eight bytes", nullptr},
      {"\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", nullptr},
      {"\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xBF", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xC1\xBF", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xF5\x80\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xFF", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xC2\x41", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xC2", "incomplete utf-8 byte sequence from index 0"},
      {"\xE0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xE0\x9F\xBF", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xE1\x80\x41", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"\xE1\x80", "incomplete utf-8 byte sequence from index 0"},
      {"\xE0", "incomplete utf-8 byte sequence from index 0"},
      {"\xE0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xF0\x80\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xF0\x8F\xBF\xBF", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xF1\x80\x41", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"\xF1\x80\x80\x41", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xF1\x80\x80", "incomplete utf-8 byte sequence from index 0"},
      {"\xF4\x8F", "incomplete utf-8 byte sequence from index 0"},
      {"abc\xE2\x82\xAC\x80", "invalid utf-8 sequence of 1 bytes from index 6"},
      {"0123456789abcdef\xC3\xA9\xE2\x82", "incomplete utf-8 byte sequence from index 18"},
      {"0123456789\xF0\x9F\x98\x80xyz\xED\xBF\xBF", "invalid utf-8 sequence of 1 bytes from index 17"},
  };
  for (const auto& c : cases) {
    std::string out;
    Status st = decode_exact(text(c.bytes), out);
    if (c.error == nullptr) {
      EXPECT_TRUE(st.ok()) << testing::PrintToString(c.bytes);
      EXPECT_EQ(out, c.bytes);
    } else {
      ASSERT_FALSE(st.ok()) << testing::PrintToString(c.bytes);
      EXPECT_EQ(st.error().to_string(), std::string("string is not valid utf8: ") + c.error)
          << testing::PrintToString(c.bytes);
    }
  }
}

std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // The unsigned loop variable matters: as a plain signed char, bytes from 80 up would give a
  // negative index into digits.
  for (unsigned char b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// Every 1- and 2-byte string and the 3- and 4-byte strings over boundary
// bytes, each with an ASCII prefix, against Python's UTF-8 decoder.
TEST(RecordCodecTest, Utf8MatchesPythonExhaustively) {
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
  // 25 values around the limits of the UTF-8 byte classes. Together with the 1- and 2-byte strings
  // they give 256 + 65536 + 15625 + 93750 = 175167 inputs.
  const unsigned char edges[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF,
                                 0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
  std::vector<std::string> inputs;
  for (int a = 0; a < 256; ++a) {
    inputs.push_back(std::string(1, static_cast<char>(a)));
    for (int b = 0; b < 256; ++b) inputs.push_back({static_cast<char>(a), static_cast<char>(b)});
  }
  for (unsigned char a : edges)
    for (unsigned char b : edges)
      for (unsigned char c : edges) {
        inputs.push_back({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
        // Only leads from F0 up get a fourth byte, since lower leads start sequences of at most
        // three bytes.
        for (unsigned char d : edges)
          if (a >= 0xF0)
            inputs.push_back({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)});
      }
  // A directory of this run's own: concurrent runs must not share the files.
  test::TempDir dir;
  const std::string in_path = dir.file("utf8_cases.txt"), script_path = dir.file("utf8_oracle.py");
  {
    // The enclosing block closes both streams, and so flushes them, before the script is started.
    std::ofstream in(in_path);
    // Hex keeps newlines and zero bytes out of a file that is read line by line. The prefix "ab"
    // shifts each reported index by 2, and the decode further down must use the same prefix.
    for (const std::string& s : inputs) in << hex("ab" + s) << '\n';
    std::ofstream script(script_path);
    script << "import sys\n"
              "for line in open(sys.argv[1]):\n"
              "    b = bytes.fromhex(line.strip())\n"
              "    try:\n"
              "        b.decode('utf-8'); print('ok')\n"
              "    except UnicodeDecodeError as e:\n"
              "        if e.reason == 'unexpected end of data':\n"
              "            print('incomplete utf-8 byte sequence from index %d' % e.start)\n"
              "        else:\n"
              "            print('invalid utf-8 sequence of %d bytes from index %d' % (e.end - e.start, e.start))\n";
  }
  FILE* pipe = popen(("/usr/bin/python3 " + script_path + " " + in_path).c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string expected_all;
  char buf[65536];
  // The pipe is drained before pclose waits for the script, which could otherwise block on a full
  // pipe.
  for (size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) expected_all.append(buf, n);
  ASSERT_EQ(pclose(pipe), 0);
  std::istringstream expected(expected_all);
  size_t mismatches = 0;
  // Answers are matched to inputs purely by order, one output line for each input.
  for (const std::string& s : inputs) {
    std::string want;
    ASSERT_TRUE(std::getline(expected, want));
    std::string out;
    Status st = decode_exact(text("ab" + s), out);
    const std::string got = st.ok() ? "ok" : st.error().to_string().substr(std::strlen("string is not valid utf8: "));
    // Each mismatch is counted, but only the first ten are printed, so a broad failure stays
    // readable.
    if (got != want && ++mismatches <= 10) ADD_FAILURE() << hex(s) << ": got " << got << ", want " << want;
  }
  EXPECT_EQ(mismatches, 0u);
}

// A sink with a small window that hands full windows to a string, as the
// buffered file writer does; it can be told to fail after some bytes.
class WindowSink final : public ByteSink {
 public:
  // pos_ and end_ point into buffer_, so the buffer must exist before reset_window runs and must
  // not be resized afterwards.
  WindowSink(size_t window, size_t fail_after) : buffer_(window, '\0'), fail_after_(fail_after) { reset_window(); }
  ~WindowSink() = default;
  // What reached the "file", after writing out the window (a failed sink has
  // no window left).
  std::string flushed() {
    if (pos_ != nullptr) flushed_.append(buffer_.data(), pos_ - buffer_.data());
    reset_window();
    return flushed_;
  }
  int overflows = 0;

 protected:
  Status overflow(const char* data, size_t n) override {
    ++overflows;
    // The window goes out before the new data, or the bytes would end up in the wrong order.
    flushed_.append(buffer_.data(), pos_ - buffer_.data());
    reset_window();
    // The limit counts the bytes already handed on plus the incoming ones. On failure the window's
    // content has been moved out, but data has not been stored.
    if (flushed_.size() + n > fail_after_) return IoError(IoErrorKind::Other, "disk full");
    // Data at least as large as the window bypasses it. Anything smaller is sure to fit, because
    // the window was emptied just above.
    if (n >= buffer_.size()) {
      flushed_.append(data, n);
    } else {
      std::memcpy(pos_, data, n);
      pos_ += n;
    }
    return {};
  }

 private:
  void reset_window() {
    pos_ = buffer_.data();
    end_ = buffer_.data() + buffer_.size();
  }
  std::string buffer_;
  std::string flushed_;
  size_t fail_after_;
};

TEST(RecordCodecTest, WindowedSinkWritesTheSameBytes) {
  const SampleIndex sample = make_sample();
  const std::string expected = encoded(sample);
  for (size_t window : {1, 5, 4096, 1 << 20}) {
    WindowSink sink(window, SIZE_MAX);
    RecordEncoder enc(sink);
    enc.put(sample);
    ASSERT_TRUE(enc.ok());
    EXPECT_EQ(sink.flushed(), expected) << window;
  }
}

// Counts how often the encoder visits it.
struct Counted {
  // A pointer, so the copies held in the map add to one shared counter.
  int* visits;
};
void encode_record(RecordEncoder& enc, const Counted& c) {
  ++*c.visits;
  enc.put(uint64_t{0});
}

TEST(RecordCodecTest, SinkFailureStopsTheEncoding) {
  int visits = 0;
  StringMap<Counted> map;
  for (int i = 0; i < 1000; ++i) map["key" + std::to_string(i)] = Counted{&visits};
  // An entry takes 20 to 22 bytes, so two windows of 64 bytes fill within about six entries and
  // the second one passes the limit of 100.
  WindowSink sink(64, 100);
  RecordEncoder enc(sink);
  enc.put(map);
  ASSERT_FALSE(enc.ok());
  EXPECT_EQ(enc.status().error().to_string(), "disk full");
  // The map loop stopped soon after the failure instead of visiting every
  // entry, and later writes are dropped without reaching the sink.
  EXPECT_LT(visits, 20);
  const int overflows = sink.overflows;
  // 500 bytes cannot fit a 64-byte window, so this write would have to call overflow if it still
  // reached the sink.
  enc.put(std::string(500, 'x'));
  EXPECT_EQ(sink.overflows, overflows);
  EXPECT_EQ(enc.status().error().to_string(), "disk full");
}

// The log entry layout, byte for byte.
TEST(RecordCodecTest, WalEntryBytes) {
  const WalEntry add{WalEntry::Add{"a", "b", std::nullopt, "{}", std::nullopt}};
  std::string add_bytes;
  encode_wal_entry(add, add_bytes);
  // The entry kind is a u32, 0 for an addition and 1 for a deletion. The size adds up as 4 + 9 + 9
  // + 1 + 10 + 1 = 34.
  EXPECT_EQ(add_bytes, u32(0) + text("a") + text("b") + "\0"s + text("{}") + "\0"s);
  EXPECT_EQ(add_bytes.size(), 34u);
  EXPECT_EQ(add.encoded_size(), 34u);

  const WalEntry del{WalEntry::Delete{"a"}};
  std::string del_bytes;
  encode_wal_entry(del, del_bytes);
  EXPECT_EQ(del_bytes, u32(1) + text("a"));
  EXPECT_EQ(del.encoded_size(), 13u);

  // An empty skip list is present with count 0, not absent.
  const WalEntry full{WalEntry::Add{"id", "content", "title", "{\"k\":1}", std::vector<std::string>{}}};
  std::string full_bytes;
  encode_wal_entry(full, full_bytes);
  EXPECT_EQ(full_bytes,
            u32(0) + text("id") + text("content") + "\x01" + text("title") + text("{\"k\":1}") + "\x01" + u64(0));
}

TEST(RecordCodecTest, WalEntrySizesAndRoundTrips) {
  const std::string long_content(5000, 'z');
  const std::vector<WalEntry> entries = {
      {WalEntry::Add{"a", "b", std::nullopt, "{}", std::nullopt}},
      {WalEntry::Add{"", "", "", "", std::vector<std::string>{}}},
      {WalEntry::Add{"doc-7", long_content, "Tïtle", "{\"x\":[1,2]}", std::vector<std::string>{"x", "", "yy"}}},
      {WalEntry::Delete{""}},
      {WalEntry::Delete{"doc-7"}},
  };
  for (const WalEntry& entry : entries) {
    // Starting from a non-empty string shows that encoding appends; the 6 bytes of "prefix" are
    // skipped again below.
    std::string bytes = "prefix";
    encode_wal_entry(entry, bytes);
    ASSERT_EQ(bytes.size() - 6, entry.encoded_size());
    Result<WalEntry> back = decode_wal_entry(std::string_view(bytes).substr(6));
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_EQ(*back, entry);
    if (const auto* add = std::get_if<WalEntry::Add>(&entry.value)) {
      // The borrowed form writes the same bytes.
      std::string view_bytes;
      encode_wal_add(WalAddView::of(*add), view_bytes);
      EXPECT_EQ(view_bytes, bytes.substr(6));
      EXPECT_EQ(WalAddView::of(*add).encoded_size(), entry.encoded_size());
    }
  }
  // Decoded over the entry before it, in both orders, as a replay decodes:
  // nothing of the earlier value may survive (a title, a skip list, the kind).
  for (const bool backwards : {false, true}) {
    // Declared outside the inner loop on purpose, so each decode starts from the previous entry's
    // contents.
    WalEntry reused;
    for (size_t i = 0; i < entries.size(); ++i) {
      const WalEntry& entry = entries[backwards ? entries.size() - 1 - i : i];
      std::string bytes;
      encode_wal_entry(entry, bytes);
      ASSERT_TRUE(decode_wal_entry(bytes, reused).ok());
      EXPECT_EQ(reused, entry) << "entry " << i << (backwards ? " backwards" : "");
    }
  }
}

TEST(RecordCodecTest, WalEntryDecodeFailures) {
  // Each case breaks one spot of the layout. For "skip list cut" the count says 2 but one text
  // follows, and for "content cut" 5 bytes are announced and 2 follow.
  const Failure cases[] = {
      {"empty", "", "io error: unexpected end of file", IoErrorKind::UnexpectedEof},
      {"three bytes", "\0\0\0"s, "io error: unexpected end of file", IoErrorKind::UnexpectedEof},
      {"variant 2", u32(2) + text("a"), "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"variant max", u32(UINT32_MAX), "invalid value: integer `4294967295`, expected variant index 0 <= i < 2"},
      {"stray byte", u32(1) + text("a") + "\x00"s, "Slice had bytes remaining after deserialization"},
      {"title tag", u32(0) + text("a") + text("b") + "\x07", "tag for enum is not valid, found 7"},
      {"content cut", u32(0) + text("a") + u64(5) + "bc", "io error: unexpected end of file",
       IoErrorKind::UnexpectedEof},
      {"skip list cut", u32(0) + text("a") + text("b") + "\0"s + text("{}") + "\x01" + u64(2) + text("x"),
       "io error: unexpected end of file", IoErrorKind::UnexpectedEof},
      {"bad id", u32(1) + text("\xE2\x82"), "string is not valid utf8: incomplete utf-8 byte sequence from index 0"},
  };
  for (const Failure& c : cases) {
    Result<WalEntry> r = decode_wal_entry(c.bytes);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().to_string(), c.text) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
  }
}

// Legacy log entries are read from a budgeted reader, one after another,
// each extending as far as its decoding consumed.
TEST(RecordCodecTest, WalEntriesFromReader) {
  std::string log;
  encode_wal_entry({WalEntry::Add{"a", "b", "t", "{}", std::nullopt}}, log);
  encode_wal_entry({WalEntry::Delete{"a"}}, log);
  // Two bytes of a third entry, too few for its 4-byte kind.
  log += "\x01\x00"s;
  MemoryReader reader(log);
  RecordDecoder dec(reader, log.size() + 1024);
  WalEntry first, second, third;
  ASSERT_TRUE(dec.get(first).ok());
  ASSERT_TRUE(dec.get(second).ok());
  EXPECT_EQ(std::get<WalEntry::Add>(first.value).title, "t");
  EXPECT_EQ(std::get<WalEntry::Delete>(second.value).id, "a");
  // The position must stop right before those two bytes, which shows that decoding an entry does
  // not consume anything beyond its end.
  EXPECT_EQ(reader.position(), log.size() - 2);
  Status st = dec.get(third);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().to_string(), "io error: failed to fill whole buffer");
}

}  // namespace
}  // namespace brindlex
