/*
 * Turns values into the little-endian record layout and back, and defines the log entry's own
 * layout on top of it. Encoding pushes each field through a sink, which keeps its first failure
 * for the caller to check. Decoding charges a length against the budget, borrows the bytes in
 * place where the reader's window holds them, copies them in bounded steps otherwise, and then
 * validates. An Add entry is encoded through a borrowed view, so encoding from an owned entry and
 * from loose texts yields the same bytes.
 */
#include "storage/record_codec.h"

#include "common/utf8.h"

namespace brindlex {

namespace {

IoError invalid_data(std::string text) { return IoError(IoErrorKind::InvalidData, std::move(text)); }

Status check_utf8(std::string_view text) {
  // Answers the text's size when everything is valid, so an empty text passes. Otherwise the
  // second call looks at the bytes from that index again, only to learn whether the sequence is
  // cut short or wrong, and how long the bad part is.
  const size_t index = find_invalid_utf8(text);
  if (index == text.size()) return {};
  Utf8Subpart bad{};
  utf8_sequence_length(text.data() + index, text.size() - index, bad);
  const std::string at = std::to_string(index);
  if (bad.incomplete) return invalid_data("string is not valid utf8: incomplete utf-8 byte sequence from index " + at);
  return invalid_data("string is not valid utf8: invalid utf-8 sequence of " + std::to_string(bad.length) +
                      " bytes from index " + at);
}

}  // namespace

void ByteSink::write_slow(const char* data, size_t n) {
  if (!status_.ok()) return;
  status_ = overflow(data, n);
  // Later writes reach write_slow and are dropped there.
  if (!status_.ok()) pos_ = end_ = nullptr;
}

// This sink never opens a window, so every non-empty write arrives here and the string does its
// own growing.
Status StringSink::overflow(const char* data, size_t n) {
  out_.append(data, n);
  return {};
}

void RecordEncoder::put_text(std::string_view text) {
  put_fixed<uint64_t>(text.size());
  sink_.write(text);
}

void RecordEncoder::put_row_set(const RowSet& set) {
  // The byte length goes before the bytes, so the set is serialised into the scratch buffer first
  // to learn it.
  row_set_scratch_.clear();
  set.encode_portable(row_set_scratch_);
  put_fixed<uint64_t>(row_set_scratch_.size());
  sink_.write(row_set_scratch_);
}

MemoryReader::MemoryReader(std::string_view bytes, const char* eof_text) : begin_(bytes.data()), eof_text_(eof_text) {
  pos_ = bytes.data();
  end_ = bytes.data() + bytes.size();
}

Status MemoryReader::read_slow(char*, size_t) {
  // Whatever was left counts as consumed although none of it is copied to the destination, so
  // later non-empty reads fail too.
  pos_ = end_;
  return IoError(IoErrorKind::UnexpectedEof, eof_text_);
}

RecordDecoder::RecordDecoder(std::string_view payload) : budget_(UINT64_MAX) {
  payload_.emplace(payload);
  // Points into this object's own member, so the decoder must stay where it was built.
  reader_ = &*payload_;
}

IoError RecordDecoder::size_limit_error() { return invalid_data("the size limit has been reached"); }

Status RecordDecoder::charge(uint64_t n) {
  // Compared before subtracting, so the unsigned budget cannot wrap, and a refused charge leaves
  // it unchanged. Even a payload decoder can fail here: after the 8 length bytes its budget is
  // UINT64_MAX - 8, so a stored length of UINT64_MAX is refused.
  if (budget_ < n) return size_limit_error();
  budget_ -= n;
  return {};
}

Status RecordDecoder::read_charged(void* dst, size_t n) {
  Status read = reader_->read_exact(dst, n);
  // An operating-system error reads as everywhere else; the reader's own
  // (the end of its input) keeps its kind and is shown behind "io error: ".
  if (read.ok() || read.error().os_code()) return read;
  return IoError(read.error().kind(), "io error: " + read.error().to_string());
}

Status RecordDecoder::read_chunked(std::string& dst, uint64_t n) {
  dst.clear();
  while (dst.size() < n) {
    const size_t old = dst.size();
    // A false length costs at most one step of memory beyond the bytes really read. For n of 2.5
    // MiB the steps are 1, 1 and 0.5 MiB. The comparison is made in 64 bits, before narrowing to
    // size_t.
    const size_t chunk = n - old < kMaxReserveBytes ? static_cast<size_t>(n - old) : kMaxReserveBytes;
    dst.resize(old + chunk);
    BX_TRY(read_charged(dst.data() + old, chunk));
  }
  return {};
}

Status RecordDecoder::get_text(std::string& out) {
  std::string_view text;
  BX_TRY(get_text_view(text, out));
  // The output doubles as the scratch buffer: when the text was read into it, it is already in
  // place, and only a text borrowed from the reader's window needs copying.
  if (text.data() != out.data()) out.assign(text);
  return {};
}

Status RecordDecoder::get_text_view(std::string_view& out, std::string& scratch) {
  uint64_t length;
  BX_TRY(get_fixed(length));
  BX_TRY(charge(length));
  // A refused borrow consumes nothing, so the copying path below starts at the same byte.
  if (const char* p = reader_->borrow(length)) {
    BX_TRY(check_utf8({p, length}));
    out = {p, length};
    return {};
  }
  BX_TRY(read_chunked(scratch, length));
  BX_TRY(check_utf8(scratch));
  out = scratch;
  return {};
}

Status RecordDecoder::get_bytes(void* dst, size_t n) {
  BX_TRY(charge(n));
  return read_charged(dst, n);
}

Status RecordDecoder::get_bytes_view(std::string_view& out, uint64_t n) {
  BX_TRY(charge(n));
  const char* p = reader_->borrow(static_cast<size_t>(n));
  if (p == nullptr) return IoError(IoErrorKind::UnexpectedEof, "io error: failed to fill whole buffer");
  out = {p, static_cast<size_t>(n)};
  return {};
}

Status RecordDecoder::get_row_set_bytes(std::string_view& out) {
  uint64_t length;
  BX_TRY(get_fixed(length));
  return get_bytes_view(out, length);
}

Status RecordDecoder::get_row_set(RowSet& out) {
  uint64_t length;
  BX_TRY(get_fixed(length));
  BX_TRY(charge(length));
  std::string_view bytes;
  if (const char* p = reader_->borrow(length)) {
    bytes = {p, length};
  } else {
    BX_TRY(read_chunked(row_set_scratch_, length));
    bytes = row_set_scratch_;
  }
  Result<RowSet, std::string> set = RowSet::decode_portable(bytes);
  if (!set.ok()) return invalid_data(std::move(set).error());
  out = std::move(set).value();
  return {};
}

Status RecordDecoder::get_bool(bool& out) {
  // Read as an integer, because a bool must not be given a byte other than 0 or 1.
  uint8_t byte;
  BX_TRY(get_fixed(byte));
  if (byte > 1) return invalid_data("invalid value: integer `" + std::to_string(byte) + "`, expected a boolean");
  out = byte == 1;
  return {};
}

Status RecordDecoder::get_optional_tag(bool& present) {
  uint8_t tag;
  BX_TRY(get_fixed(tag));
  if (tag > 1) return invalid_data("tag for enum is not valid, found " + std::to_string(tag));
  present = tag == 1;
  return {};
}

Status RecordDecoder::get_variant(uint32_t variant_count, uint32_t& index) {
  BX_TRY(get_fixed(index));
  // The index is already stored in the output when this fails, so callers may use it only after
  // success.
  if (index >= variant_count) {
    return invalid_data("invalid value: integer `" + std::to_string(index) + "`, expected variant index 0 <= i < " +
                        std::to_string(variant_count));
  }
  return {};
}

Status RecordDecoder::finish() const {
  // Over an external reader there is no payload to compare with, and this succeeds whatever
  // remains.
  if (payload_.has_value() && payload_->remaining() != 0) {
    return invalid_data("Slice had bytes remaining after deserialization");
  }
  return {};
}

// WalEntry.

namespace {
constexpr uint32_t kWalAdd = 0;
constexpr uint32_t kWalDelete = 1;
constexpr uint32_t kWalVariants = 2;

uint64_t text_size(std::string_view text) { return 8 + text.size(); }
}  // namespace

// The view borrows the entry's texts and names, so the entry must outlive it and stay unmodified
// meanwhile.
WalAddView WalAddView::of(const WalEntry::Add& add) {
  WalAddView view{add.id, add.content, std::nullopt, add.metadata, std::nullopt};
  if (add.title) view.title = *add.title;
  if (add.skip_index) view.skip_index = std::span<const std::string>(*add.skip_index);
  return view;
}

uint64_t WalAddView::encoded_size() const {
  // Must follow encode_record field by field. With id "a", content "hi", no title, metadata "{}"
  // and no skip_index: 4 + 9 + 10 + 1 + 10 + 1 = 35 bytes. A skip_index holding just "x" adds 8 +
  // 9, giving 52; an empty but present list still adds its 8-byte count.
  uint64_t size =
      4 + text_size(id) + text_size(content) + (title ? 1 + text_size(*title) : 1) + text_size(metadata) + 1;
  if (skip_index) {
    size += 8;
    for (const std::string& name : *skip_index) size += text_size(name);
  }
  return size;
}

uint64_t WalEntry::encoded_size() const {
  if (const Add* add = std::get_if<Add>(&value)) return WalAddView::of(*add).encoded_size();
  return 4 + text_size(std::get<Delete>(value).id);
}

void encode_record(RecordEncoder& enc, const WalAddView& add) {
  enc.put_variant(kWalAdd);
  enc.put(add.id);
  enc.put(add.content);
  enc.put(add.title);
  enc.put(add.metadata);
  enc.put(add.skip_index);
}

void encode_record(RecordEncoder& enc, const WalEntry& entry) {
  if (const WalEntry::Add* add = std::get_if<WalEntry::Add>(&entry.value)) {
    encode_record(enc, WalAddView::of(*add));
    return;
  }
  enc.put_variant(kWalDelete);
  enc.put(std::get<WalEntry::Delete>(entry.value).id);
}

// Decoded over the alternative the entry already holds: a replay decodes
// each record over the one before, whose texts keep their memory.
template <class Alternative>
Alternative& reuse(WalEntry& entry) {
  if (Alternative* held = std::get_if<Alternative>(&entry.value)) return *held;
  return entry.value.emplace<Alternative>();
}

Status decode_record(RecordDecoder& dec, WalEntry& entry) {
  uint32_t variant;
  BX_TRY(dec.get_variant(kWalVariants, variant));
  // The fields are read in the order encode_record writes them; nothing in the bytes names them,
  // so a change of order must be made on both sides.
  if (variant == kWalAdd) {
    WalEntry::Add& add = reuse<WalEntry::Add>(entry);
    BX_TRY(dec.get(add.id));
    BX_TRY(dec.get(add.content));
    BX_TRY(dec.get(add.title));
    BX_TRY(dec.get(add.metadata));
    return dec.get(add.skip_index);
  }
  // get_variant has refused indexes of 2 and above, so only Delete is left.
  return dec.get(reuse<WalEntry::Delete>(entry).id);
}

namespace {
template <class Entry>
void encode_exact(const Entry& entry, std::string& out) {
  // The size is counted on top of what the string already holds, since the entry is appended.
  out.reserve(out.size() + entry.encoded_size());
  StringSink sink(out);
  RecordEncoder enc(sink);
  encode_record(enc, entry);
}
}  // namespace

void encode_wal_entry(const WalEntry& entry, std::string& out) { encode_exact(entry, out); }
void encode_wal_add(const WalAddView& add, std::string& out) { encode_exact(add, out); }

Status decode_wal_entry(std::string_view payload, WalEntry& entry) {
  RecordDecoder dec(payload);
  BX_TRY(decode_record(dec, entry));
  // Without this check a valid entry followed by stray bytes would be accepted. The entry is
  // already filled in when it fails.
  return dec.finish();
}

Result<WalEntry> decode_wal_entry(std::string_view payload) {
  WalEntry entry;
  BX_TRY(decode_wal_entry(payload, entry));
  return entry;
}

}  // namespace brindlex
