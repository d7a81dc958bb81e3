#include "storage/snapshot_loader.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/abandon.h"
#include "common/endian.h"
#include "common/file.h"
#include "common/saturating.h"
#include "common/utf8.h"
#include "index/bsi.h"
#include "index/open_profile.h"
#include "index/segments.h"
#include "index/settings.h"
#include "index/stored_terms.h"
#include "storage/crc32.h"
#include "storage/record_codec.h"
#include "storage/snapshot_writer.h"

namespace brindlex {

namespace {

IoError invalid_data(std::string text) { return IoError(IoErrorKind::InvalidData, std::move(text)); }

// Every decode may read this much past the input's length before the budget
// stops it.
constexpr uint64_t kBudgetSlack = 1024;

// A buffered reader over the first `limit` bytes of a file that feeds every
// byte it takes from the file to a CRC-32 when asked to. A read of at least a
// buffer's worth that finds the buffer empty goes straight into the
// destination and is checksummed there.
class ChecksumReader final : public ByteReader {
 public:
  ChecksumReader(const File& file, uint64_t limit, bool want_crc)
      : file_(file), limit_(limit), buffer_(new char[kSnapshotReadBufferBytes]) {
    if (want_crc) crc_ = crc32_state_new();
  }

  // Bytes consumed by the decoder: those read from the file less those still
  // buffered.
  uint64_t position() const { return file_pos_ - static_cast<uint64_t>(end_ - pos_); }

  // Ends the reader: releases its buffer and answers the CRC-32 of every byte
  // it read from the file (0 when no checksum was asked for).
  uint32_t finish_checksum_reader() {
    buffer_.reset();
    pos_ = end_ = nullptr;
    return crc_ ? crc_->value() : 0;
  }

 protected:
  Status read_slow(char* dst, size_t n) override {
    const size_t held = static_cast<size_t>(end_ - pos_);
    if (held != 0) std::memcpy(dst, pos_, held);
    dst += held;
    n -= held;
    pos_ = end_ = buffer_.get();
    if (n >= kSnapshotReadBufferBytes) return read_from_file_exact(dst, n);
    while (n > 0) {
      BX_ASSIGN_OR_RETURN(size_t got, read_from_file(buffer_.get(), kSnapshotReadBufferBytes));
      if (got == 0) return end_of_file();
      end_ = buffer_.get() + got;
      const size_t take = got < n ? got : n;
      std::memcpy(dst, pos_, take);
      pos_ += take;
      dst += take;
      n -= take;
    }
    return {};
  }

 private:
  static IoError end_of_file() { return IoError(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"); }

  // Reads up to n bytes at the file position, never past the limit; 0 at
  // the end.
  Result<size_t> read_from_file(char* dst, size_t n) {
    const uint64_t left = limit_ - file_pos_;
    const size_t want = left < n ? static_cast<size_t>(left) : n;
    if (want == 0) return size_t{0};
    BX_ASSIGN_OR_RETURN(size_t got, file_.read_at(dst, want, file_pos_));
    if (crc_) crc_->update(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(dst), got));
    file_pos_ += got;
    return got;
  }

  Status read_from_file_exact(char* dst, size_t n) {
    while (n > 0) {
      BX_ASSIGN_OR_RETURN(size_t got, read_from_file(dst, n));
      if (got == 0) return end_of_file();
      dst += got;
      n -= got;
    }
    return {};
  }

  const File& file_;
  const uint64_t limit_;
  uint64_t file_pos_ = 0;
  std::optional<Crc32State> crc_;
  std::unique_ptr<char[]> buffer_;
};

// The shared text of a key: the one `key_source` holds for it, else a new
// one.
SharedText shared_key(std::string_view text, const PostingMap* key_source) {
  if (key_source != nullptr) {
    if (auto it = key_source->find(text); it != key_source->end()) return it->first;
  }
  return make_shared_text(text);
}

// Where the keys of a map being decoded find their texts: a map decoded
// before it, and whether the new map has one entry per key of that one (the
// term-frequency maps of the postings) or shares only the texts the two have
// in common (the title terms that also occur in bodies).
struct KeySource {
  const PostingMap* map = nullptr;
  bool one_entry_per_key = false;
};

// A map of shared texts to shared values (postings, value keys, term
// frequencies). A key that the key source already holds shares its text.
// A map with one entry per key of its source has no more entries than the
// source in a sound snapshot, and any map one per 16 bytes left to read at
// most (a text length and a value's count or length), so it is reserved at
// its final size once: memory bounded by a map already decoded or by the
// file's size, never by the stored count alone.
template <class V>
Status get_shared_map(RecordDecoder& dec, SharedTextMap<Shared<V>>& out, KeySource source) {
  constexpr uint64_t kMinEntryBytes = 16;
  const PostingMap* key_source = source.map;
  uint64_t count;
  BX_TRY(dec.get(count));
  out.clear();
  uint64_t room = std::min(count, dec.budget_left() / kMinEntryBytes);
  if (source.one_entry_per_key) room = std::min<uint64_t>(room, key_source->size());
  out.reserve(static_cast<size_t>(room));
  std::string scratch;
  for (uint64_t i = 0; i < count; ++i) {
    std::string_view text;
    BX_TRY(dec.get_text_view(text, scratch));
    SharedText key = shared_key(text, key_source);
    auto value = make_pooled<V>();
    BX_TRY(dec.get(*value));
    out.insert_or_assign(std::move(key), value->empty() ? shared_empty<V>() : std::move(value));
  }
  return {};
}

// A map of owned field names to values read by get_value(dec, value).
template <class Map, class GetValue>
Status get_field_map(RecordDecoder& dec, Map& out, GetValue get_value) {
  uint64_t count;
  BX_TRY(dec.get(count));
  out.clear();
  out.reserve(cautious_reserve<typename Map::value_type, 4>(count));
  for (uint64_t i = 0; i < count; ++i) {
    std::string field;
    BX_TRY(dec.get(field));
    typename Map::mapped_type value;
    BX_TRY(get_value(dec, value));
    out.insert_or_assign(std::move(field), std::move(value));
  }
  return {};
}

Status get_value_keys(RecordDecoder& dec, ValueKeyMap& keys) { return get_shared_map(dec, keys, {}); }

Status get_bsi(RecordDecoder& dec, BitSlicedIndex& index) {
  std::vector<RowSet> slices;
  RowSet existence;
  uint64_t min_key;
  uint64_t max_key;
  uint8_t top_bit;
  BX_TRY(dec.get(slices));
  BX_TRY(dec.get(existence));
  BX_TRY(dec.get(min_key));
  BX_TRY(dec.get(max_key));
  BX_TRY(dec.get(top_bit));
  BX_ASSIGN_OR_RETURN(index,
                      BitSlicedIndex::from_parts(std::move(slices), std::move(existence), min_key, max_key, top_bit));
  return {};
}

Status get_bsi_v1(RecordDecoder& dec, BitSlicedIndexV1& index) {
  BX_TRY(dec.get(index.slices));
  BX_TRY(dec.get(index.existence));
  BX_TRY(dec.get(index.min_key));
  BX_TRY(dec.get(index.max_key));
  return dec.get(index.top_bit);
}

Status get_numeric_indexes(RecordDecoder& dec, BsiFieldMap& out) { return get_field_map(dec, out, get_bsi); }
Status get_numeric_indexes(RecordDecoder& dec, BsiV1FieldMap& out) { return get_field_map(dec, out, get_bsi_v1); }

// The stored ext_to_int read through, only its highest row kept in
// dropped_id_rows: the entries are 12 bytes each, an 8-byte hash and a
// 4-byte row.
Status skip_id_map(RecordDecoder& dec, SnapshotData& s) {
  constexpr size_t kEntryBytes = 12;
  constexpr size_t kChunkEntries = 4096;
  uint64_t count;
  BX_TRY(dec.get(count));
  char chunk[kChunkEntries * kEntryBytes];
  uint64_t bound = 0;
  while (count > 0) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(count, kChunkEntries));
    BX_TRY(dec.get_bytes(chunk, n * kEntryBytes));
    for (size_t i = 0; i < n; ++i) {
      bound = std::max<uint64_t>(bound, uint64_t{load_le<uint32_t>(chunk + i * kEntryBytes + 8)} + 1);
    }
    count -= n;
  }
  s.ext_to_int.clear();
  s.dropped_id_rows = bound;
  return {};
}

// Decodes the first `element_count` elements of a snapshot layout (12 for
// SnapshotDataV1) into `s`; the elements after them keep their defaults.
// Title terms share the texts of the body terms; the frequencies of a field
// share those of its postings.
// The term maps decoded whole, as every layout but the mapped current one
// reads them.
struct DecodedTermMaps {
  // The pass over a mapping lets go of the pages behind it between
  // elements; a decode has nothing to let go.
  void element_read() const {}
  template <class Snapshot>
  Status field_values(RecordDecoder& dec, Snapshot& s) const {
    return get_field_map(dec, s.field_values, get_value_keys);
  }
  template <class Snapshot>
  Status postings(RecordDecoder& dec, Snapshot& s, TextField f) const {
    const PostingMap* body = f == TextField::Title ? &s.text[TextField::Body].postings : nullptr;
    return get_shared_map(dec, s.text[f].postings, {.map = body});
  }
  Status frequencies(RecordDecoder& dec, SnapshotData& s, TextField f) const {
    TextFieldIndex<Owned>& field = s.text[f];
    return get_shared_map(dec, field.tf_postings, {.map = &field.postings, .one_entry_per_key = true});
  }
};

template <class Snapshot, class TermMaps = DecodedTermMaps>
Status decode_snapshot_elements(RecordDecoder& dec, Snapshot& s, size_t element_count, IdMapLoad id_map,
                                TermMaps&& terms = {}) {
  BX_TRY(terms.postings(dec, s, TextField::Body));
  BX_TRY(terms.postings(dec, s, TextField::Title));
  BX_TRY(terms.field_values(dec, s));
  terms.element_read();
  BX_TRY(get_numeric_indexes(dec, s.field_bsi));
  BX_TRY(dec.get(s.valid));
  BX_TRY(dec.get(s.deleted));
  if constexpr (std::is_same_v<Snapshot, SnapshotData>) {
    if (id_map == IdMapLoad::kRowBoundOnly) {
      BX_TRY(skip_id_map(dec, s));
    } else {
      BX_TRY(dec.get(s.ext_to_int));
    }
  } else {
    BX_TRY(dec.get(s.ext_to_int));
  }
  terms.element_read();
  BX_TRY(dec.get(s.doc_offsets));
  BX_TRY(dec.get(s.next_doc_offset));
  BX_TRY(dec.get(s.ids_used_len));
  BX_TRY(dec.get(s.titles_used_len));
  BX_TRY(dec.get(s.metadata_used_len));
  if constexpr (std::is_same_v<Snapshot, SnapshotData>) {
    if (element_count > 12) BX_TRY(dec.get(s.doc_lengths));
    terms.element_read();
    if (element_count > 13) {
      for (TextField f : kTextFields) BX_TRY(terms.frequencies(dec, s, f));
    }
    if (element_count > 15) {
      BX_TRY(dec.get(s.other_values));
      BX_TRY(dec.get(s.typed_value_keys));
    }
  }
  return {};
}

// decode() into `snapshot`; a failed allocation there may leave one of its
// hash tables half grown, so `snapshot` is abandoned before it goes on.
template <class Snapshot, class Decode>
Status decode_or_abandon(Snapshot& snapshot, Decode&& decode) {
  try {
    return decode();
  } catch (const std::bad_alloc&) {
    abandon(snapshot);
    throw;
  }
}

// One layout decoded from a whole file's bytes, which it must fill exactly.
template <class Snapshot>
Result<Snapshot> read_exact_layout(std::string_view bytes, size_t element_count, IdMapLoad id_map) {
  MemoryReader reader(bytes);
  RecordDecoder dec(reader, saturating_add(bytes.size(), kBudgetSlack));
  Snapshot snapshot;
  BX_TRY(decode_or_abandon(snapshot, [&] { return decode_snapshot_elements(dec, snapshot, element_count, id_map); }));
  if (reader.remaining() != 0) return invalid_data("snapshot layout leaves bytes unread");
  return snapshot;
}

// The current layout, streamed: the data when it ends exactly at the end of
// the file, else nothing.
std::optional<LoadedSnapshot> stream_current_layout(const File& file, uint64_t size, bool want_crc, IdMapLoad id_map) {
  ChecksumReader reader(file, size, want_crc);
  RecordDecoder dec(reader, saturating_add(size, kBudgetSlack));
  LoadedSnapshot loaded;
  auto decode = [&] { return decode_snapshot_elements(dec, loaded.data, kSnapshotElements, id_map); };
  if (!decode_or_abandon(loaded.data, decode).ok()) return std::nullopt;
  if (reader.position() != size) return std::nullopt;
  loaded.crc_present = want_crc;
  loaded.crc = reader.finish_checksum_reader();
  return loaded;
}

// The older layouts, newest first, over the whole file read into memory.
Result<LoadedSnapshot> load_older_layout(const File& file, uint64_t size, bool want_crc, IdMapLoad id_map) {
  std::string bytes(static_cast<size_t>(size), '\0');
  BX_TRY(file.read_exact_at(bytes.data(), bytes.size(), 0));
  LoadedSnapshot loaded;
  loaded.crc_present = want_crc;
  if (want_crc) loaded.crc = crc32(bytes);
  for (size_t elements : {kSnapshotV4Elements, kSnapshotV3Elements, kSnapshotV2Elements}) {
    Result<SnapshotData> data = read_exact_layout<SnapshotData>(bytes, elements, id_map);
    if (data.ok()) {
      loaded.data = std::move(data).value();
      return loaded;
    }
  }
  Result<SnapshotDataV1> v1 = read_snapshot_v1(bytes);
  if (!v1.ok()) return invalid_data("snapshot.bin does not contain one complete known layout");
  loaded.data = rebuild_bsi_from_snapshot(std::move(v1).value(), std::nullopt);
  return loaded;
}

// The pass over a mapped snapshot: a reader whose window is the whole file,
// which computes the CRC-32 of the bytes behind the decoder and lets their
// pages go a stretch at a time, so that the pass leaves no more of the file
// resident than a stretch.
class MappedPass final : public MemoryReader {
 public:
  static constexpr size_t kStretchBytes = size_t{256} << 10;

  MappedPass(const Mmap& file, bool want_crc)
      : MemoryReader({reinterpret_cast<const char*>(file.data()), file.size()}), file_(file) {
    if (want_crc) crc_ = crc32_state_new();
  }

  // Checksums and lets go of the bytes behind the decoder, a stretch at a
  // time.
  void trail() {
    if (position() - done_ >= kStretchBytes) advance(position());
  }
  // Ends the pass: every byte checksummed; answers the CRC-32 (0 when none
  // was asked for).
  uint32_t finish_pass() {
    advance(file_.size());
    return crc_ ? crc_->value() : 0;
  }

 private:
  void advance(size_t upto) {
    if (crc_) crc_->update(std::span<const uint8_t>(file_.data() + done_, upto - done_));
    file_.release_pages(done_, upto - done_);
    done_ = upto;
  }

  const Mmap& file_;
  size_t done_ = 0;
  std::optional<Crc32State> crc_;
};

// The field values of a snapshot's mapping that the open checked: a failure
// means the file changed under its mapping, which no writer of the engine
// does (it renames a new file over it). The pages the decode read are let go.
FieldValueMap decode_checked_field_values(const Mmap& file, size_t at, size_t length) {
  MemoryReader reader({reinterpret_cast<const char*>(file.data()) + at, length});
  RecordDecoder dec(reader, saturating_add(length, kBudgetSlack));
  FieldValueMap values;
  Status decoded;
  try {
    decoded = get_field_map(dec, values, get_value_keys);
  } catch (const std::bad_alloc&) {
    abandon(values);
    file.release_pages(at, length);
    throw;
  }
  file.release_pages(at, length);
  if (!decoded.ok() || reader.remaining() != 0) {
    std::fprintf(stderr, "Brindlex: snapshot.bin changed while mapped: %s\n",
                 decoded.ok() ? "field values end early" : decoded.error().to_string().c_str());
    std::abort();
  }
  return values;
}

// The bytes of a term map in the mapping, read in place. The decoder's reads
// of each field (a charge against the budget, a bounds check and a call
// through the reader) were most of the pass; these reads accept exactly what
// the decoder's accept, and the pass hands the bytes they took to the
// decoder afterwards, so the budget and the CRC see every byte. A failure
// needs no text of its own: the loader then reads the file again by the
// decoder, which says what failed.
class MappedCursor {
 public:
  MappedCursor(const char* base, size_t at, size_t size) : base_(base), p_(base + at), end_(base + size) {}

  size_t offset() const { return static_cast<size_t>(p_ - base_); }
  bool u64(uint64_t& out) {
    if (end_ - p_ < 8) return false;
    out = load_le<uint64_t>(p_);
    p_ += 8;
    return true;
  }
  bool bytes(uint64_t n, std::string_view& out) {
    if (n > static_cast<uint64_t>(end_ - p_)) return false;
    out = {p_, static_cast<size_t>(n)};
    p_ += n;
    return true;
  }

 private:
  const char* base_;
  const char* p_;
  const char* end_;
};

// Lets go of the mapped pages a reader touches in a region the pass has
// already left, once they span a stretch: the frequencies visit the
// postings' texts in runs of ascending order, the runs themselves in any.
class TouchedRelease {
 public:
  explicit TouchedRelease(const Mmap& file) : file_(file) {}
  void touched(size_t at) {
    lo_ = std::min(lo_, at);
    hi_ = std::max(hi_, at);
    if (hi_ - lo_ < MappedPass::kStretchBytes) return;
    file_.release_pages(lo_, hi_ - lo_);
    lo_ = hi_ = at;
  }

 private:
  const Mmap& file_;
  size_t lo_ = SIZE_MAX;
  size_t hi_ = 0;
};

// The term maps of the current layout recorded in term directories, their
// row sets checked but not decoded. A term that does not fit a directory
// entry (a text, row set or list of 2^32 - 1 bytes or values or more) stops
// the pass (`unfit`): the file is then decoded whole.
struct StoredTermMaps {
  MappedPass& pass;
  std::shared_ptr<const Mmap> file;
  PerTextField<std::shared_ptr<StoredTerms>> stored;
  // Per entry of each directory, the cardinality of its row set, at most
  // kAbsent, which no list's count reaches.
  PerTextField<std::vector<uint32_t>> cardinality;
  bool unfit = false;

  Status unfit_term() {
    unfit = true;
    return invalid_data("term does not fit a directory entry");
  }
  void element_read() { pass.trail(); }

  // The field values checked as get_field_map reads them, and left in the
  // file: most searches never read them, and decoded they would hold more
  // memory than every term directory of the store.
  Status field_values(RecordDecoder& dec, SnapshotData& s) {
    const size_t at = pass.position();
    uint64_t fields;
    BX_TRY(dec.get(fields));
    std::string scratch;
    for (uint64_t i = 0; i < fields; ++i) {
      std::string_view text;
      uint64_t keys;
      BX_TRY(dec.get_text_view(text, scratch));
      BX_TRY(dec.get(keys));
      for (uint64_t k = 0; k < keys; ++k) {
        std::string_view rows;
        BX_TRY(dec.get_text_view(text, scratch));
        BX_TRY(dec.get_row_set_bytes(rows));
        if (!RowSet::check_portable(rows).ok()) return unreadable();
      }
    }
    s.stored_field_values = [file = file, at, length = pass.position() - at] {
      return decode_checked_field_values(*file, at, length);
    };
    return {};
  }
  static Status unreadable() { return invalid_data("term map unreadable in place"); }

  // Reads a map's entries in place: for each, its text and where it lies,
  // then read_value(cursor, text, at) its value. Room for the entries is
  // reserved as get_shared_map reserves it. The decoder takes the bytes
  // read a stretch at a time, and the pass lets their pages go.
  template <class ReadValue>
  Status read_map(RecordDecoder& dec, TextField f, ReadValue&& read_value) {
    constexpr uint64_t kMinEntryBytes = 16;
    uint64_t count;
    BX_TRY(dec.get(count));
    stored[f]->reserve(static_cast<size_t>(std::min(count, dec.budget_left() / kMinEntryBytes)));
    MappedCursor cursor(reinterpret_cast<const char*>(file->data()), pass.position(), file->size());
    auto hand_over = [&]() -> Status {
      std::string_view taken;
      BX_TRY(dec.get_bytes_view(taken, cursor.offset() - pass.position()));
      pass.trail();
      return {};
    };
    for (uint64_t i = 0; i < count; ++i) {
      const uint64_t at = cursor.offset() + 8;
      uint64_t length;
      std::string_view text;
      if (!cursor.u64(length)) return unreadable();
      if (length >= StoredTerms::kAbsent) return unfit_term();
      if (!cursor.bytes(length, text)) return unreadable();
      BX_TRY(read_value(cursor, text, at));
      if (cursor.offset() - pass.position() >= MappedPass::kStretchBytes) BX_TRY(hand_over());
    }
    return hand_over();
  }

  Status postings(RecordDecoder& dec, SnapshotData&, TextField f) {
    StoredTerms& terms = *stored[f];
    BX_TRY(read_map(dec, f, [&](MappedCursor& cursor, std::string_view text, uint64_t at) -> Status {
      uint64_t length;
      std::string_view rows;
      if (!is_valid_utf8(text) || !cursor.u64(length)) return unreadable();
      if (length >= StoredTerms::kAbsent) return unfit_term();
      if (!cursor.bytes(length, rows)) return unreadable();
      Result<uint64_t, std::string> members = RowSet::check_portable(rows);
      if (!members.ok()) return unreadable();
      const uint32_t e = terms.append(text, at, SharedTextHash{}(text));
      terms.entry(e).rows_length = static_cast<uint32_t>(rows.size());
      cardinality[f].push_back(static_cast<uint32_t>(std::min<uint64_t>(*members, StoredTerms::kAbsent)));
      return {};
    }));
    const OpenPhaseTimer directory(OpenPhase::kTermDirectory);
    terms.index_appended([&](uint32_t kept, uint32_t later) { cardinality[f][kept] = cardinality[f][later]; });
    return {};
  }

  // The frequencies list the terms mostly in runs of the postings' order:
  // each text is first compared with the entry after the one before it (97%
  // of the corpus store's are that entry), and a text equal to a checked one
  // needs no check of its own. The postings' texts it reads again are let go
  // as they accumulate.
  Status frequencies(RecordDecoder& dec, SnapshotData&, TextField f) {
    StoredTerms& terms = *stored[f];
    TouchedRelease touched(*file);
    uint32_t next = 0;
    return read_map(dec, f, [&](MappedCursor& cursor, std::string_view text, uint64_t at) -> Status {
      uint32_t e = next;
      if (e >= terms.entry_count() || !terms.has<RowSet>(e) || terms.text(e) != text) {
        if (!is_valid_utf8(text)) return unreadable();
        e = terms.entry_for(text, at, SharedTextHash{}(text));
      }
      touched.touched(terms.entry(e).text_at);
      next = e + 1;
      uint64_t values;
      std::string_view list;
      if (!cursor.u64(values)) return unreadable();
      const uint64_t values_at = cursor.offset();
      if (values >= StoredTerms::kAbsent) return unfit_term();
      if (!cursor.bytes(2 * values, list)) return unreadable();
      StoredTerms::Entry& entry = terms.entry(e);
      entry.tf_at = values_at;
      entry.tf_count = static_cast<uint32_t>(values);
      return {};
    });
  }

  // Whether every term of the postings has a list with one value per row,
  // as tf_postings_match decides it for decoded maps.
  bool frequencies_match() const {
    for (TextField f : kTextFields) {
      const StoredTerms& terms = *stored[f];
      for (uint32_t e = 0; e < terms.entry_count(); ++e) {
        const StoredTerms::Entry& entry = terms.entry(e);
        if (entry.rows_length != StoredTerms::kAbsent &&
            (entry.tf_count == StoredTerms::kAbsent || entry.tf_count != cardinality[f][e])) {
          return false;
        }
      }
    }
    return true;
  }
};

// The current layout over the file's mapping, its term maps recorded in
// directories over that mapping: the data when it ends exactly at the end
// of the file, else nothing. `unfit` is set when a term stopped the pass
// that the streamed decode may still read.
std::optional<LoadedSnapshot> map_current_layout(std::shared_ptr<const Mmap> file, bool want_crc, IdMapLoad id_map,
                                                 bool& unfit) {
  MappedPass pass(*file, want_crc);
  RecordDecoder dec(pass, saturating_add(file->size(), kBudgetSlack));
  LoadedSnapshot loaded;
  StoredTermMaps terms{.pass = pass, .file = file, .stored = {}, .cardinality = {}};
  for (TextField f : kTextFields) terms.stored[f] = std::make_shared<StoredTerms>(file);
  auto decode = [&] { return decode_snapshot_elements(dec, loaded.data, kSnapshotElements, id_map, terms); };
  const bool decoded = decode_or_abandon(loaded.data, decode).ok();
  unfit = terms.unfit;
  if (!decoded || pass.remaining() != 0) {
    file->release_pages(0, file->size());
    return std::nullopt;
  }
  const bool match = terms.frequencies_match();
  for (TextField f : kTextFields) {
    StoredTerms& stored = *terms.stored[f];
    if (!match) stored.drop_frequencies();
    stored.finish(match);
    loaded.data.stored_terms[f] = std::move(terms.stored[f]);
  }
  loaded.crc_present = want_crc;
  loaded.crc = pass.finish_pass();
  // The frequencies' look-ups read the postings' texts again behind the
  // pass: the open leaves none of the file resident.
  file->release_pages(0, file->size());
  return loaded;
}

}  // namespace

Result<SnapshotData> read_snapshot_v4(std::string_view bytes) {
  return read_exact_layout<SnapshotData>(bytes, kSnapshotV4Elements, IdMapLoad::kKeep);
}

Result<SnapshotData> read_snapshot_v3(std::string_view bytes) {
  return read_exact_layout<SnapshotData>(bytes, kSnapshotV3Elements, IdMapLoad::kKeep);
}

Result<SnapshotData> read_snapshot_v2(std::string_view bytes) {
  return read_exact_layout<SnapshotData>(bytes, kSnapshotV2Elements, IdMapLoad::kKeep);
}

Result<SnapshotDataV1> read_snapshot_v1(std::string_view bytes) {
  return read_exact_layout<SnapshotDataV1>(bytes, kSnapshotV2Elements, IdMapLoad::kKeep);
}

Result<std::optional<LoadedSnapshot>> load_snapshot(const std::string& path, bool want_crc, IdMapLoad id_map,
                                                    TermLoad terms) {
  // Only a missing file is no snapshot: one that cannot be examined (no
  // search permission, a link loop) may well hold the store's base, and
  // opening without it would let the next checkpoint overwrite that base.
  if (Result<FileMeta> meta = metadata(path); !meta.ok()) {
    if (meta.error().kind() == IoErrorKind::NotFound) return std::optional<LoadedSnapshot>();
    return std::move(meta).error();
  }
  BX_ASSIGN_OR_RETURN(File file, File::open(path, {.read = true}));
  BX_ASSIGN_OR_RETURN(uint64_t size, file.size());
  BX_TRY(check_size_limit(kSnapshotFile, size, env_u64(kMaxSnapshotBytesSetting)));
  // Both reads cover the size taken here, from the handle that was measured,
  // so the limit bounds what is read and the checksum covers the same bytes.
  bool unfit = terms == TermLoad::kDecode;
  if (terms == TermLoad::kStored && size > 0) {
    BX_ASSIGN_OR_RETURN(Mmap mapping, Mmap::map(file, Mmap::Access::ReadOnly));
    if (mapping.size() == size) {
      std::optional<LoadedSnapshot> current =
          map_current_layout(std::make_shared<const Mmap>(std::move(mapping)), want_crc, id_map, unfit);
      if (current) return current;
    } else {
      unfit = true;  // the file changed length since it was measured: read it as it is
    }
  }
  if (unfit) {
    if (std::optional<LoadedSnapshot> current = stream_current_layout(file, size, want_crc, id_map)) return current;
  }
  BX_ASSIGN_OR_RETURN(LoadedSnapshot older, load_older_layout(file, size, want_crc, id_map));
  return std::optional<LoadedSnapshot>(std::move(older));
}

Result<uint64_t> file_len_or_zero(const std::string& path) {
  Result<FileMeta> meta = metadata(path);
  if (meta.ok()) return meta->size;
  if (meta.error().kind() == IoErrorKind::NotFound) return uint64_t{0};
  return std::move(meta).error();
}

}  // namespace brindlex
