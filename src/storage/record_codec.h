// Record encoding: the one byte layout of snapshot payloads and log entries.
//
// Values are written field by field, all integers little-endian and of fixed
// width; nothing carries a name, a version or a type tag beyond enumeration
// variants, so a record is read only by knowing its layout.
//
//   u8/u16/u32/u64, i8..i64   1, 2, 4 or 8 bytes
//   bool                      1 byte, 0 or 1
//   text                      u64 byte length, then the UTF-8 bytes
//   optional                  u8 0 when absent; u8 1, then the value
//   enumeration               u32 variant index, then that variant's fields
//   list                      u64 element count, then the elements
//   map                       u64 entry count, then key and value per entry
//   fixed-length array        the elements only
//   record                    its fields in declared order
//   row set                   u64 byte length L, then L bytes of the portable
//                             Roaring serialisation (RowSet::encode_portable)
//
// Maps are written in iteration order; on reading, a key met again replaces
// the earlier entry.
//
// Decoding guards, in the order they act: the read budget (every read of n
// bytes first takes n from it), length before memory (a text or row-set
// length is charged before anything is reserved for it), cautious
// reservation (a stored count reserves at most about 1 MiB per container),
// validity (UTF-8, optional tags, variant indexes, row sets), exactness (an
// in-memory payload must be consumed to its end).
#pragma once

#include <array>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/endian.h"
#include "common/io_error.h"
#include "common/row_set.h"

namespace brindlex {

// Destination of encoded bytes. A sink exposes a window [pos_, end_) of
// writable memory that takes small writes inline; whatever does not fit goes
// to `overflow`, which a growable buffer answers by appending and a buffered
// file writer by writing its buffer out. The first failure is kept and every
// later write is dropped, so an encoder checks the sink once at the end (and
// between elements, to stop early).
class ByteSink {
 public:
  ByteSink(const ByteSink&) = delete;
  ByteSink& operator=(const ByteSink&) = delete;

  void write(const void* data, size_t n) {
    if (n <= static_cast<size_t>(end_ - pos_)) {
      if (n != 0) std::memcpy(pos_, data, n);
      pos_ += n;
      return;
    }
    write_slow(static_cast<const char*>(data), n);
  }
  void write(std::string_view bytes) { write(bytes.data(), bytes.size()); }

  bool ok() const { return status_.ok(); }
  // The first failure of the sink, or success.
  const Status& status() const { return status_; }

 protected:
  ByteSink() = default;
  ~ByteSink() = default;

  // Takes the n bytes at data that do not fit in the window: all of them, or
  // it fails. It may move the window.
  virtual Status overflow(const char* data, size_t n) = 0;

  char* pos_ = nullptr;
  char* end_ = nullptr;

 private:
  void write_slow(const char* data, size_t n);

  Status status_;
};

// Appends to a caller's string (which keeps its earlier contents). It never
// fails.
class StringSink final : public ByteSink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}

 protected:
  Status overflow(const char* data, size_t n) override;

 private:
  std::string& out_;
};

namespace record_detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_std_array : std::false_type {};
template <class T, size_t N>
struct is_std_array<std::array<T, N>> : std::true_type {};

template <class T>
concept Fixed = std::is_integral_v<T> && !std::is_same_v<T, bool>;
template <class T>
concept MapLike = requires {
  typename T::key_type;
  typename T::mapped_type;
};
template <class T>
concept TextLike = std::is_convertible_v<const T&, std::string_view>;
template <class T>
concept SizedRange = requires(const T& t) {
  t.size();
  t.begin();
  t.end();
};
template <class T>
concept ListLike = requires(T& t, typename T::value_type v) {
  t.clear();
  t.push_back(std::move(v));
};
// Lists of integers are copied as one block of little-endian words.
template <class T>
concept FixedBlock = std::ranges::contiguous_range<const T> && Fixed<std::ranges::range_value_t<const T>>;
}  // namespace record_detail

// Writes values into a sink. Every kind of the table above has an overload of
// `put`; a record type T is written by a function `encode_record(RecordEncoder&,
// const T&)` found by argument-dependent lookup. Encoding fails only through
// the sink (`ok`, `status`). REQUIRES: texts are valid UTF-8; the decoder
// refuses anything else and the encoder does not check.
class RecordEncoder {
 public:
  explicit RecordEncoder(ByteSink& sink) : sink_(sink) {}

  // Integers are written at their own width: put(uint32_t{7}) is 4 bytes.
  template <class T>
  void put(const T& value);
  void put_variant(uint32_t index) { put(index); }
  // Bytes already in the encoding, copied as they are.
  void put_encoded(std::string_view bytes) { sink_.write(bytes); }

  bool ok() const { return sink_.ok(); }
  const Status& status() const { return sink_.status(); }

 private:
  template <class T>
  void put_fixed(T v) {
    char bytes[sizeof v];
    store_le(bytes, v);
    sink_.write(bytes, sizeof bytes);
  }
  void put_text(std::string_view text);
  void put_row_set(const RowSet& set);

  ByteSink& sink_;
  std::string row_set_scratch_;  // reused serialisation buffer
};

// Source of bytes for a decoder. A reader exposes a window [pos_, end_) of
// bytes already in memory; reads the window cannot satisfy go to `read_slow`,
// which a memory reader answers with the end of input and a buffered file
// reader by refilling.
class ByteReader {
 public:
  ByteReader(const ByteReader&) = delete;
  ByteReader& operator=(const ByteReader&) = delete;

  // Fills dst with exactly n bytes. When the source ends first the error has
  // kind UnexpectedEof (text "failed to fill whole buffer" for the readers of
  // this engine) and the bytes delivered so far are consumed.
  Status read_exact(void* dst, size_t n) {
    if (n <= static_cast<size_t>(end_ - pos_)) {
      if (n != 0) std::memcpy(dst, pos_, n);
      pos_ += n;
      return {};
    }
    return read_slow(static_cast<char*>(dst), n);
  }

  // The next n bytes in place, consumed, when the window holds them; else
  // null and nothing is consumed. Lets a decoder skip a copy.
  const char* borrow(size_t n) {
    if (pos_ == nullptr || n > static_cast<size_t>(end_ - pos_)) return nullptr;
    const char* at = pos_;
    pos_ += n;
    return at;
  }

 protected:
  ByteReader() = default;
  ~ByteReader() = default;

  // Fills dst with n bytes when the window holds fewer than n.
  virtual Status read_slow(char* dst, size_t n) = 0;

  const char* pos_ = nullptr;
  const char* end_ = nullptr;
};

// Reads from bytes in memory (which must outlive it), for example a whole
// file read at once.
class MemoryReader : public ByteReader {
 public:
  explicit MemoryReader(std::string_view bytes) : MemoryReader(bytes, "failed to fill whole buffer") {}

  size_t position() const { return static_cast<size_t>(pos_ - begin_); }
  size_t remaining() const { return static_cast<size_t>(end_ - pos_); }

 protected:
  // `eof_text` is the message of the UnexpectedEof error at the end of input.
  MemoryReader(std::string_view bytes, const char* eof_text);
  Status read_slow(char* dst, size_t n) override;

 private:
  const char* begin_;
  const char* eof_text_;
};

// Reads values back. Either over an in-memory payload that must be consumed
// exactly (a framed log record; no budget), or over a reader with a read
// budget (a streamed snapshot, legacy log entries, older snapshot layouts).
// Every kind of the table above has an overload of `get`; a record type T is
// read by `decode_record(RecordDecoder&, T&)` found by argument-dependent
// lookup. After a failure the output holds a partial value to be dropped.
//
// Error texts (IoError of kind InvalidData, or the reader's kind when input
// runs out):
//   input ends early         "io error: unexpected end of file" (payload) or
//                            "io error: failed to fill whole buffer" (reader)
//   the reader's OS error    as it is: "{text} (os error {n})"
//   budget exhausted         "the size limit has been reached"
//   invalid UTF-8            "string is not valid utf8: invalid utf-8 sequence
//                            of {n} bytes from index {i}" / "... incomplete
//                            utf-8 byte sequence from index {i}"
//   optional tag not 0 or 1  "tag for enum is not valid, found {tag}"
//   variant index too large  "invalid value: integer `{i}`, expected variant
//                            index 0 <= i < {count}"
//   bytes left (payload)     "Slice had bytes remaining after deserialization"
//   row set                  the failure text of RowSet::decode_portable
class RecordDecoder {
 public:
  // Over a payload in memory, which must outlive the decoder; no budget.
  explicit RecordDecoder(std::string_view payload);
  // Over a reader; every read first takes its length from `budget`.
  RecordDecoder(ByteReader& reader, uint64_t budget) : reader_(&reader), budget_(budget) {}
  RecordDecoder(const RecordDecoder&) = delete;
  RecordDecoder& operator=(const RecordDecoder&) = delete;

  template <class T>
  Status get(T& out);
  // An enumeration index, which must be below `variant_count`.
  Status get_variant(uint32_t variant_count, uint32_t& index);
  // A text, checked as get checks it, without a copy when the reader's
  // window holds it whole; else it is read into `scratch`. Valid until the
  // next read.
  Status get_text_view(std::string_view& out, std::string& scratch);
  // n raw bytes into dst, charged against the budget.
  Status get_bytes(void* dst, size_t n);
  // n raw bytes in place, charged against the budget, and a row set's bytes
  // (its u64 length, then that many bytes) in place, unchecked: for a
  // reader whose window holds its whole input (a MemoryReader), else the
  // read fails as at the end of input.
  Status get_bytes_view(std::string_view& out, uint64_t n);
  Status get_row_set_bytes(std::string_view& out);

  // A payload decoder fails when bytes remain. A reader's owner checks the
  // reader's own position instead (a stream has no end to compare with).
  Status finish() const;

  uint64_t budget_left() const { return budget_; }

 private:
  class PayloadReader final : public MemoryReader {
   public:
    explicit PayloadReader(std::string_view bytes) : MemoryReader(bytes, "unexpected end of file") {}
  };

  Status charge(uint64_t n);
  // Reads bytes already charged against the budget.
  Status read_charged(void* dst, size_t n);
  template <class T>
  Status get_fixed(T& out) {
    BX_TRY(charge(sizeof out));
    char bytes[sizeof out];
    BX_TRY(read_charged(bytes, sizeof bytes));
    out = load_le<T>(bytes);
    return {};
  }
  // n charged bytes into dst (cleared first), grown at most 1 MiB ahead of
  // the bytes actually read.
  Status read_chunked(std::string& dst, uint64_t n);
  Status get_text(std::string& out);
  Status get_row_set(RowSet& out);
  Status get_bool(bool& out);
  Status get_optional_tag(bool& present);
  template <class List>
  Status get_fixed_block(List& out, uint64_t count);
  static IoError size_limit_error();

  std::optional<PayloadReader> payload_;
  ByteReader* reader_;
  uint64_t budget_;
  std::string row_set_scratch_;  // reused for row sets the reader cannot lend
};

// A stored count reserves room for at most this many bytes of elements.
inline constexpr size_t kMaxReserveBytes = size_t{1} << 20;

// Room to reserve for `count` elements: as many as fit in 1 MiB at most. A
// hash map passes 4 bytes of room per byte of element: its reservation
// rounds up to a power of two slots at a load below 1, up to about 2.3 slots
// (plus control bytes) per element.
template <class E, size_t kRoomPerElement = 1>
size_t cautious_reserve(uint64_t count) {
  constexpr uint64_t fit = kMaxReserveBytes / (kRoomPerElement * sizeof(E));
  constexpr uint64_t cap = fit == 0 ? 1 : fit;
  return static_cast<size_t>(count < cap ? count : cap);
}

template <class T>
void RecordEncoder::put(const T& value) {
  using namespace record_detail;
  if constexpr (std::is_same_v<T, bool>) {
    put_fixed<uint8_t>(value ? 1 : 0);
  } else if constexpr (Fixed<T>) {
    put_fixed(value);
  } else if constexpr (std::is_same_v<T, RowSet>) {
    put_row_set(value);
  } else if constexpr (TextLike<T>) {
    put_text(value);
  } else if constexpr (is_optional<T>::value) {
    put_fixed<uint8_t>(value.has_value() ? 1 : 0);
    if (value.has_value()) put(*value);
  } else if constexpr (MapLike<T>) {
    put_fixed<uint64_t>(value.size());
    for (const auto& [key, mapped] : value) {
      if (!ok()) return;
      put(key);
      put(mapped);
    }
  } else if constexpr (is_std_array<T>::value) {
    for (const auto& e : value) put(e);
  } else if constexpr (FixedBlock<T>) {
    put_fixed<uint64_t>(value.size());
    sink_.write(std::ranges::data(value), value.size() * sizeof(std::ranges::range_value_t<T>));
  } else if constexpr (SizedRange<T>) {
    put_fixed<uint64_t>(value.size());
    for (const auto& e : value) {
      if (!ok()) return;
      put(e);
    }
  } else {
    encode_record(*this, value);
  }
}

template <class List>
Status RecordDecoder::get_fixed_block(List& out, uint64_t count) {
  using E = typename List::value_type;
  // Elements are little-endian fixed-width values (common/endian.h), so a
  // block is the host array. Element by element a read fails on the budget at the first element it
  // cannot pay for; a block reads the affordable part first, so the error
  // (end of input or budget) is the same.
  while (out.size() < count) {
    const size_t chunk = cautious_reserve<E>(count - out.size());
    const uint64_t affordable = budget_ / sizeof(E);
    const size_t n = affordable < chunk ? static_cast<size_t>(affordable) : chunk;
    const size_t old = out.size();
    BX_TRY(charge(n * sizeof(E)));
    out.resize(old + n);
    BX_TRY(read_charged(out.data() + old, n * sizeof(E)));
    if (n < chunk) return size_limit_error();
  }
  return {};
}

template <class T>
Status RecordDecoder::get(T& out) {
  using namespace record_detail;
  if constexpr (std::is_same_v<T, bool>) {
    return get_bool(out);
  } else if constexpr (Fixed<T>) {
    return get_fixed(out);
  } else if constexpr (std::is_same_v<T, RowSet>) {
    return get_row_set(out);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return get_text(out);
  } else if constexpr (is_optional<T>::value) {
    bool present;
    BX_TRY(get_optional_tag(present));
    if (!present) {
      out.reset();
      return {};
    }
    out.emplace();
    return get(*out);
  } else if constexpr (MapLike<T>) {
    uint64_t count;
    BX_TRY(get_fixed(count));
    out.clear();
    if constexpr (requires { out.reserve(size_t{}); }) {
      out.reserve(cautious_reserve<typename T::value_type, 4>(count));
    }
    for (uint64_t i = 0; i < count; ++i) {
      typename T::key_type key{};
      typename T::mapped_type mapped{};
      BX_TRY(get(key));
      BX_TRY(get(mapped));
      out.insert_or_assign(std::move(key), std::move(mapped));
    }
    return {};
  } else if constexpr (is_std_array<T>::value) {
    for (auto& e : out) BX_TRY(get(e));
    return {};
  } else if constexpr (ListLike<T>) {
    using E = typename T::value_type;
    uint64_t count;
    BX_TRY(get_fixed(count));
    out.clear();
    if constexpr (Fixed<E> && requires {
                    out.resize(size_t{});
                    out.data();
                  }) {
      return get_fixed_block(out, count);
    } else {
      if constexpr (requires { out.reserve(size_t{}); }) out.reserve(cautious_reserve<E>(count));
      for (uint64_t i = 0; i < count; ++i) {
        E e{};
        BX_TRY(get(e));
        out.push_back(std::move(e));
      }
      return {};
    }
  } else {
    return decode_record(*this, out);
  }
}

// One logged change. Variant 0 is Add, variant 1 Delete.
struct WalEntry {
  struct Add {
    std::string id;
    std::string content;
    std::optional<std::string> title;
    std::string metadata;  // JSON object text
    std::optional<std::vector<std::string>> skip_index;
    bool operator==(const Add&) const = default;
  };
  struct Delete {
    std::string id;
    bool operator==(const Delete&) const = default;
  };

  std::variant<Add, Delete> value;
  bool operator==(const WalEntry&) const = default;

  // The exact byte length of the encoded entry.
  uint64_t encoded_size() const;
};

// An Add over borrowed texts, encoded without copying them into a WalEntry.
struct WalAddView {
  std::string_view id;
  std::string_view content;
  std::optional<std::string_view> title;
  std::string_view metadata;
  std::optional<std::span<const std::string>> skip_index;

  static WalAddView of(const WalEntry::Add& add);
  // 4 + (8 + |id|) + (8 + |content|) + (1, or 9 + |title|) + (8 + |metadata|)
  // + (1, or 9 + the sum of 8 + |name| over the names).
  uint64_t encoded_size() const;
};

void encode_record(RecordEncoder& enc, const WalAddView& add);
void encode_record(RecordEncoder& enc, const WalEntry& entry);
// Reads an entry from a decoder of either kind (legacy log entries use a
// budgeted reader); the caller checks that the input ends where it should.
Status decode_record(RecordDecoder& dec, WalEntry& entry);

// Appends the encoded entry to out, reserving its exact size once.
void encode_wal_entry(const WalEntry& entry, std::string& out);
void encode_wal_add(const WalAddView& add, std::string& out);
// Decodes one entry that must fill the payload exactly: into `entry`, which
// holds a partial value after a failure, or into a new one.
Status decode_wal_entry(std::string_view payload, WalEntry& entry);
Result<WalEntry> decode_wal_entry(std::string_view payload);

}  // namespace brindlex
