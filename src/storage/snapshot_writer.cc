#include "storage/snapshot_writer.h"

#include <cstring>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string_view>

#include "common/file.h"

namespace brindlex {

namespace {

// Stand-ins for the elements that the emptiness rules leave out.
const std::vector<uint32_t> kNoDocLengths;
const TfPostingMap kNoTfPostings;

// A buffered file writer: small writes gather in a 1 MiB buffer, which goes
// out whole; a write at least as large as the buffer bypasses it.
class FileSink final : public ByteSink {
 public:
  explicit FileSink(File& file) : file_(file), buffer_(new char[kSnapshotWriteBufferBytes]) { reset_window(); }

  // Writes out what the buffer holds.
  Status flush() {
    const size_t held = static_cast<size_t>(pos_ - buffer_.get());
    reset_window();
    return file_.write_all(buffer_.get(), held);
  }

 protected:
  Status overflow(const char* data, size_t n) override {
    BX_TRY(flush());
    if (n >= kSnapshotWriteBufferBytes) return file_.write_all(data, n);
    std::memcpy(pos_, data, n);
    pos_ += n;
    return {};
  }

 private:
  void reset_window() {
    pos_ = buffer_.get();
    end_ = buffer_.get() + kSnapshotWriteBufferBytes;
  }

  File& file_;
  std::unique_ptr<char[]> buffer_;
};

// A map whose keys and values are held through shared pointers (postings,
// value keys, term frequencies): the count, then each key's text and the
// value it points to.
template <class Map>
void put_shared_map(RecordEncoder& enc, const Map& map) {
  enc.put(uint64_t{map.size()});
  for (const auto& [key, value] : map) {
    if (!enc.ok()) return;
    enc.put(std::string_view(*key));
    enc.put(*value);
  }
}

void put_field_values(RecordEncoder& enc, const FieldValueMap& fields) {
  enc.put(uint64_t{fields.size()});
  for (const auto& [field, keys] : fields) {
    if (!enc.ok()) return;
    enc.put(field);
    put_shared_map(enc, keys);
  }
}

void put_numeric_indexes(RecordEncoder& enc, const BsiFieldMap& indexes) {
  enc.put(uint64_t{indexes.size()});
  BitSlicedIndex::Slices scratch;
  for (const auto& [field, index] : indexes) {
    if (!enc.ok()) return;
    enc.put(field);
    enc.put(std::span<const RowSet>(index.slices(scratch)));  // a list: its count, then the sets
    enc.put(index.existence());
    enc.put(index.min_key());
    enc.put(index.max_key());
    enc.put(index.top_bit());
  }
}

// The view of a CoreIndex or a SnapshotData, which name their elements alike,
// with the three elements that the emptiness rules may replace given apart.
template <class Index>
SnapshotView view_with(const Index& index, const std::vector<uint32_t>& doc_lengths,
                       const TfPostingMap& body_tf_postings, const TfPostingMap& title_tf_postings) {
  return SnapshotView{
      .body_postings = index.body_postings,
      .title_postings = index.title_postings,
      .field_values = index.field_values,
      .field_bsi = index.field_bsi,
      .valid = index.valid,
      .deleted = index.deleted,
      .ext_to_int = index.ext_to_int,
      .doc_offsets = index.doc_offsets,
      .next_doc_offset = index.next_doc_offset,
      .ids_used_len = index.ids_used_len,
      .titles_used_len = index.titles_used_len,
      .metadata_used_len = index.metadata_used_len,
      .doc_lengths = doc_lengths,
      .body_tf_postings = body_tf_postings,
      .title_tf_postings = title_tf_postings,
      .other_values = index.other_values,
      .typed_value_keys = index.typed_value_keys,
  };
}

}  // namespace

SnapshotView snapshot_view_of(const CoreIndex& core) {
  const bool lengths = core.doc_lengths_complete && core.doc_lengths.size() == core.doc_offsets.size();
  const bool tf = core.tf_postings_complete;
  return view_with(core, lengths ? core.doc_lengths : kNoDocLengths, tf ? core.body_tf_postings : kNoTfPostings,
                   tf ? core.title_tf_postings : kNoTfPostings);
}

SnapshotView snapshot_view_of(const SnapshotData& snapshot) {
  return view_with(snapshot, snapshot.doc_lengths, snapshot.body_tf_postings, snapshot.title_tf_postings);
}

Status write_snapshot_elements(ByteSink& sink, const SnapshotView& view, size_t element_count) {
  RecordEncoder enc(sink);
  put_shared_map(enc, view.body_postings);
  put_shared_map(enc, view.title_postings);
  put_field_values(enc, view.field_values);
  put_numeric_indexes(enc, view.field_bsi);
  enc.put(view.valid);
  enc.put(view.deleted);
  enc.put(view.ext_to_int);
  enc.put(view.doc_offsets);
  enc.put(view.next_doc_offset);
  enc.put(view.ids_used_len);
  enc.put(view.titles_used_len);
  enc.put(view.metadata_used_len);
  if (element_count > 12) enc.put(view.doc_lengths);
  if (element_count > 13) {
    put_shared_map(enc, view.body_tf_postings);
    put_shared_map(enc, view.title_tf_postings);
  }
  if (element_count > 15) {
    enc.put(view.other_values);
    enc.put(view.typed_value_keys);
  }
  return enc.status();
}

Status write_snapshot_data(ByteSink& sink, const SnapshotView& view) {
  return write_snapshot_elements(sink, view, kSnapshotElements);
}

Status write_snapshot_file(const std::string& path, const SnapshotView& view) {
  BX_ASSIGN_OR_RETURN(File file, File::open(path, {.write = true, .create = true, .truncate = true}));
  {
    FileSink sink(file);
    BX_TRY(write_snapshot_data(sink, view));
    BX_TRY(sink.flush());
  }
  // The checkpoint publishes this file by renaming it: it must be on disk
  // before the name that makes it authoritative is.
  BX_TRY(file.sync());
  return file.close();
}

Status write_snapshot_tmp(IndexHandleParts& index, const std::string& path) {
  std::shared_lock<IndexLock> hold(index.index_lock);
  return write_snapshot_file(path, snapshot_view_of(index.core));
}

}  // namespace brindlex
