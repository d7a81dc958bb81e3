#include "vacuum/rewrite.h"

#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "common/endian.h"
#include "common/hash.h"
#include "common/json.h"
#include "common/utf8.h"
#include "index/bsi.h"
#include "index/external_id.h"
#include "index/insert_delete.h"
#include "index/metadata_index.h"
#include "index/record_readers.h"
#include "index/stored_terms.h"
#include "index/text.h"
#include "storage/snapshot_writer.h"

namespace brindlex {
namespace {

// The twins' writers, by data_file_index of their data file.
using TwinWriters = std::vector<BufferedFileWriter>;

// Creates the seven twins in file order. On failure the writers made so far
// are dropped.
Result<TwinWriters> create_twin_writers(const std::string& dir) {
  TwinWriters twins;
  twins.reserve(kDataFileNames.size());
  for (std::string_view name : kDataFileNames) {
    BX_ASSIGN_OR_RETURN(BufferedFileWriter twin,
                        BufferedFileWriter::create(store_file_path(dir, vacuum_twin_name(name))));
    twins.push_back(std::move(twin));
  }
  return twins;
}

// Finishes the twins in file order; on the first failure the twins not yet
// finished are left to be dropped.
Status finish_twin_writers(TwinWriters& twins) {
  for (BufferedFileWriter& twin : twins) BX_TRY(finish_synced_writer(std::move(twin)));
  return {};
}

// Reused buffers of a remap, so that a term costs no allocation beyond its
// new row set and list.
struct RemapScratch {
  std::vector<Row> rows;
  TfList frequencies;
};

// The rows of `rows` that row_map keeps, renumbered, into scratch.rows; with
// `frequencies` given, also the frequency of each kept row at its position
// among the old rows (0 beyond the end of the list) into scratch.frequencies.
void remap_into(const RowSet& rows, std::span<const Row> row_map, RemapScratch& scratch,
                const std::span<const uint16_t>* frequencies) {
  scratch.rows.clear();
  scratch.frequencies.clear();
  uint64_t position = 0;
  rows.for_each([&](Row r) -> bool {
    // Every later row lies beyond the map too.
    if (r >= row_map.size()) return false;
    if (row_map[r] != kNoNewRow) {
      scratch.rows.push_back(row_map[r]);
      if (frequencies != nullptr) {
        scratch.frequencies.push_back(position < frequencies->size() ? (*frequencies)[position] : uint16_t{0});
      }
    }
    ++position;
    return true;
  });
}

RowSet remap_rows(const RowSet& rows, std::span<const Row> row_map, RemapScratch& scratch) {
  remap_into(rows, row_map, scratch, nullptr);
  return RowSet::from_sorted(scratch.rows.data(), scratch.rows.size());
}

// One text field's postings and frequencies carried over into the new
// numbering; a term left without rows is dropped from both. Term texts are
// immutable and shared with the old maps; those still in the snapshot file
// are decoded one by one.
void remap_term_postings(const TextFieldIndex<SharedMap>& field, std::span<const Row> row_map, RemapScratch& scratch,
                         TextFieldIndex<Owned>& out) {
  const PostingsRef postings = field.postings;
  const TfPostingsRef tf = field.tf_postings;
  const PostingMap& changed = field.postings.changed();
  PostingMap& postings_out = out.postings;
  TfPostingMap& tf_out = out.tf_postings;
  postings_out.reserve(field.postings.size());
  tf_out.reserve(field.postings.size());
  postings.for_each_text([&](std::string_view text) {
    const Shared<RowSet> rows = postings.find(text);
    const Shared<TfList> list = tf.find(text);
    std::span<const uint16_t> old_frequencies;
    if (list != nullptr) old_frequencies = *list;
    remap_into(*rows, row_map, scratch, &old_frequencies);
    if (scratch.rows.empty()) return;
    auto held = changed.find(text);
    SharedText term = held != changed.end() ? held->first : make_shared_text(text);
    postings_out.emplace(term, make_pooled<RowSet>(RowSet::from_sorted(scratch.rows.data(), scratch.rows.size())));
    tf_out.emplace(std::move(term), make_pooled<TfList>(scratch.frequencies.begin(), scratch.frequencies.end()));
  });
}

// Typed store: numeric values row by row (so the bounds describe the live
// values only), value postings and other-values sets through the row map. A
// numeric field keeps its index and an other-values field its set even when
// no live row has a value there; a value key left without rows is dropped,
// and so is a field left without keys.
void carry_typed_metadata(const CoreIndex& core, std::span<const Row> row_map, RemapScratch& scratch,
                          CompactedIndex& out) {
  for (const auto& [field, old_bsi] : core.field_bsi) {
    const BitSlicedIndex& old_index = old_bsi;
    BitSlicedIndex& index = out.field_bsi[field];
    old_index.existence().for_each([&](Row r) -> bool {
      if (r >= row_map.size()) return false;
      if (row_map[r] == kNoNewRow) return true;
      if (std::optional<double> value = bsi_value(old_index, r)) bsi_insert(index, row_map[r], *value);
      return true;
    });
  }
  for (const auto& [field, keys] : core.field_values) {
    ValueKeyMap remapped;
    for (const auto& [key, rows] : keys) {
      RowSet mapped = remap_rows(*rows, row_map, scratch);
      if (!mapped.empty()) remapped.emplace(key, make_pooled<RowSet>(std::move(mapped)));
    }
    if (!remapped.empty()) out.field_values.emplace(field, std::move(remapped));
  }
  for (const auto& [field, rows] : core.other_values) {
    out.other_values.emplace(field, remap_rows(rows, row_map, scratch));
  }
}

// Legacy store: per field, the rows for which the old index holds a value
// (the union of the field's value-key sets and of its numeric index's
// existence set).
FieldRowSetMap legacy_indexed_rows(const CoreIndex& core) {
  FieldRowSetMap indexed;
  for (const auto& [field, keys] : core.field_values) {
    RowSet& rows = lookup_field_entry(indexed, field);
    for (const auto& [key, key_rows] : keys) rows |= *key_rows;
  }
  for (const auto& [field, index] : core.field_bsi) lookup_field_entry(indexed, field) |= index.existence();
  return indexed;
}

// What the record reader of `kind` answers for the row (record_readers.h),
// without its copy: borrowed from the mapping when the record is valid UTF-8,
// as nearly every record is, else its replacement text built in `scratch`.
std::string_view reader_text(const CoreIndex& core, RecordKind kind, Row row, std::string_view fallback,
                             std::string& scratch) {
  std::optional<std::string_view> stored = borrow_record(core, kind, row);
  if (!stored) return fallback;
  if (is_valid_utf8(*stored)) return *stored;
  scratch.clear();
  append_utf8_lossy(*stored, scratch);
  return scratch;
}

// The walk over the live rows: each old row's four records are read once and
// written once to the twins, and its new row's entries are added to `out`.
class LiveRowWriter {
 public:
  LiveRowWriter(const CoreIndex& core, const FieldRowSetMap* legacy_indexed, TwinWriters& twins, CompactedIndex& out)
      : core_(core), legacy_indexed_(legacy_indexed), twins_(twins), out_(out) {}

  Status write_row(Row old_row, Row row) {
    std::string_view content = reader_text(core_, RecordKind::Content, old_row, "", scratch_.content);
    std::string_view id = reader_text(core_, RecordKind::Id, old_row, "", scratch_.id);
    std::string_view title = reader_text(core_, RecordKind::Title, old_row, "", scratch_.title);
    std::string_view metadata = reader_text(core_, RecordKind::Metadata, old_row, "{}", scratch_.metadata);

    out_.doc_offsets.push_back(out_.next_doc_offset);
    const DocumentRecords records{id, title, metadata, content};
    BX_TRY(try_each_file<kRecordFiles>(
        [&]<DataFileId kFile>() { return append_record<kFile>(record_text(records, kFile)); }));

    // One counter through the content, then the title, as an insert counts.
    uint32_t length = 0;
    if (core_.tf_postings_complete) {
      // The postings are carried over after the walk; only the length is new.
      count_terms(content, length);
      count_terms(title, length);
    } else {
      post_terms(content, row, length, out_.text[TextField::Body]);
      post_terms(title, row, length, out_.text[TextField::Title]);
    }
    out_.doc_lengths.push_back(length);

    // Of two rows whose ids hash alike, the later one keeps the entry.
    out_.ext_to_int.insert_or_assign(external_id_hash(id), row);
    if (legacy_indexed_ != nullptr) reindex_legacy_metadata(metadata, old_row, row);
    return {};
  }

 private:
  // Appends a record to the twin of a record file, and its offset to the twin
  // of its offsets file when there is one; advances the file's used length. A
  // reader's text fits a u32 prefix: at most 3 * kMaxContentBytes, when every
  // byte of the largest readable record is replaced.
  template <DataFileId kRecords>
  Status append_record(std::string_view text) {
    uint64_t& at = used_length(out_, kRecords);
    BX_TRY(twins_[data_file_index(kRecords)].write_record(text));
    if constexpr (constexpr std::optional<DataFileId> kOffsets = offsets_file_of(kRecords); kOffsets.has_value()) {
      BX_TRY(twins_[data_file_index(*kOffsets)].write_u64(at));
    }
    at += kRecordPrefixBytes + text.size();
    return {};
  }

  // Indexes one field's terms afresh, with their frequencies.
  void post_terms(std::string_view text, Row row, uint32_t& length, TextFieldIndex<Owned>& field) {
    counts_.clear();
    tokenize_term_counts(text, length, counts_);
    for (const auto& [term, count] : counts_) {
      add_doc_to_key_bitmap(field.postings, term, row);
      append_term_frequency(field.tf_postings, term, count);
    }
  }

  // Indexes again, with typed keys, each member that the old index held a
  // value of for the old row; any other member only marks the row as having
  // the field (a null only registers the field). Metadata that is "{}", too
  // short, not JSON or not an object indexes nothing.
  void reindex_legacy_metadata(std::string_view metadata, Row old_row, Row row) {
    if (metadata.size() <= 2) return;
    Result<JsonValue, std::string> parsed = parse_metadata_object(metadata);
    if (!parsed.ok()) return;
    for (const JsonMember& member : parsed->as_object()) {
      if (member.key == "id" || member.key == "_id") continue;
      auto indexed = legacy_indexed_->find(member.key);
      if (indexed != legacy_indexed_->end() && indexed->second.contains(old_row)) {
        index_metadata_fields(out_.field_values, out_.field_bsi, out_.other_values, 1, member.key, member.value, row);
      } else {
        index_skipped_field(out_.other_values, member.key, member.value, row);
      }
    }
  }

  struct TextScratch {
    std::string content;
    std::string id;
    std::string title;
    std::string metadata;
  };

  const CoreIndex& core_;
  const FieldRowSetMap* legacy_indexed_;  // null for a typed store
  TwinWriters& twins_;
  CompactedIndex& out_;
  TextScratch scratch_;
  StringMap<uint16_t> counts_;
};

}  // namespace

std::string vacuum_twin_name(std::string_view data_file) {
  std::string name(data_file);
  name += kVacuumTwinSuffix;
  return name;
}

RemappedPostings remap_postings(const RowSet& rows, std::span<const uint16_t> frequencies,
                                std::span<const Row> row_map) {
  RemapScratch scratch;
  remap_into(rows, row_map, scratch, &frequencies);
  return {RowSet::from_sorted(scratch.rows.data(), scratch.rows.size()),
          TfList(scratch.frequencies.begin(), scratch.frequencies.end())};
}

BufferedFileWriter::BufferedFileWriter(File file) : file_(std::move(file)), buffer_(new char[kTwinWriteBufferBytes]) {}

BufferedFileWriter::BufferedFileWriter(BufferedFileWriter&& other) noexcept
    : file_(std::move(other.file_)), buffer_(std::move(other.buffer_)), held_(std::exchange(other.held_, 0)) {}

BufferedFileWriter::~BufferedFileWriter() {
  if (file_.is_open() && held_ > 0) (void)file_.write_all(buffer_.get(), held_);
}

Result<BufferedFileWriter> BufferedFileWriter::create(const std::string& path) {
  BX_ASSIGN_OR_RETURN(File file, File::open(path, {.write = true, .create = true, .truncate = true}));
  return BufferedFileWriter(std::move(file));
}

Status BufferedFileWriter::write(const void* data, size_t n) {
  if (n > kTwinWriteBufferBytes - held_) {
    BX_TRY(flush_buffer());
    if (n >= kTwinWriteBufferBytes) return file_.write_all(data, n);
  }
  if (n != 0) std::memcpy(buffer_.get() + held_, data, n);
  held_ += n;
  return {};
}

Status BufferedFileWriter::write_record(std::string_view bytes) {
  char prefix[kRecordPrefixBytes];
  store_u32_le(prefix, static_cast<uint32_t>(bytes.size()));
  BX_TRY(write(prefix, sizeof prefix));
  return write(bytes.data(), bytes.size());
}

Status BufferedFileWriter::write_u64(uint64_t v) {
  char bytes[8];
  store_u64_le(bytes, v);
  return write(bytes, sizeof bytes);
}

Status BufferedFileWriter::flush_buffer() {
  // The buffer counts as written out even when the write fails: what a failed
  // write left in the file is not known, so nothing is written twice.
  const size_t held = std::exchange(held_, 0);
  return file_.write_all(buffer_.get(), held);
}

Status finish_synced_writer(BufferedFileWriter writer) {
  Status written = writer.flush_buffer();
  if (!written.ok()) return IoError(IoErrorKind::Other, written.error().to_string());
  File file = std::move(writer.file_);
  Status synced = file.sync();
  Status closed = file.close();
  BX_TRY(synced);
  return closed;
}

Status write_vacuum_snapshot(const std::string& dir, const CompactedIndex& compacted) {
  return write_snapshot_file(store_file_path(dir, kVacuumSnapshotFile),
                             snapshot_view_of(static_cast<const SnapshotData&>(compacted)));
}

Result<CompactedIndex> vacuum_rewrite(const CoreIndex& core, const std::string& dir) {
  core.lock.assert_held();
  BX_ASSIGN_OR_RETURN(TwinWriters twins, create_twin_writers(dir));

  const bool typed = core.typed_value_keys == 1;
  const FieldRowSetMap legacy_indexed = typed ? FieldRowSetMap() : legacy_indexed_rows(core);
  CompactedIndex out;
  out.typed_value_keys = 1;
  const uint64_t live = core.valid.cardinality();
  out.doc_offsets.reserve(live);
  out.doc_lengths.reserve(live);
  out.ext_to_int.reserve(live);

  // Old row -> new row; only the rows below the length of doc_offsets exist.
  std::vector<Row> row_map(core.doc_offsets.size(), kNoNewRow);
  LiveRowWriter writer(core, typed ? nullptr : &legacy_indexed, twins, out);
  Status walked;
  Row next = 0;
  core.valid.for_each([&](Row r) -> bool {
    if (r >= row_map.size()) return false;
    row_map[r] = next;
    walked = writer.write_row(r, next);
    if (!walked.ok()) return false;
    ++next;
    return true;
  });
  BX_TRY(walked);
  out.row_count = next;
  out.valid = RowSet::range(0, next);

  RemapScratch scratch;
  if (typed) carry_typed_metadata(core, row_map, scratch, out);
  if (core.tf_postings_complete) {
    for (TextField f : kTextFields) remap_term_postings(core.text[f], row_map, scratch, out.text[f]);
  }

  BX_TRY(finish_twin_writers(twins));
  BX_TRY(write_vacuum_snapshot(dir, out));
  // The names of the twins and of the snapshot must be durable before the
  // journal can mark the commit point, from which an open renames them into
  // place.
  BX_TRY(sync_dir(dir));
  return out;
}

}  // namespace brindlex
