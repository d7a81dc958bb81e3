#include "storage/snapshot_writer.h"

#include <cstring>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string_view>

#include "common/file.h"
#include "index/stored_terms.h"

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

// A term map with a directory: the count, the changed entries, then every
// stored term they do not hide, in the directory's order, copied or
// encoded again. Copying reads the stored bytes in place; their pages are
// let go afterwards, so a checkpoint does not leave the file resident.
template <class V>
void put_shared_map(RecordEncoder& enc, const StoredTermMap<V>& map, bool copy_stored) {
  const typename StoredTermMap<V>::Map& changed = map.changed();
  if (map.stored() == nullptr) return put_shared_map(enc, changed);
  const StoredTerms& stored = *map.stored();
  enc.put(uint64_t{map.size()});
  for (const auto& [key, value] : changed) {
    if (!enc.ok()) return;
    enc.put(std::string_view(*key));
    enc.put(*value);
  }
  const std::vector<bool> hidden = stored.hidden_by(changed);
  for (uint32_t i = 0; i < stored.entry_count() && enc.ok(); ++i) {
    if (!stored.has<V>(i) || hidden[i]) continue;
    const std::string_view text = stored.text(i);
    if (!copy_stored) {
      enc.put(text);
      enc.put(*stored.value<V>(i));
    } else if constexpr (std::is_same_v<V, RowSet>) {
      enc.put_encoded(stored.postings_record(i));
    } else {
      enc.put(text);
      enc.put(uint64_t{stored.entry(i).tf_count});
      enc.put_encoded(stored.tf_values(i));
    }
  }
  stored.release_pages();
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

// A map as the image holds it, read as the map itself.
template <class Map>
const Map& held(const Map& map) {
  return map;
}
template <class Map>
const Map& held(const SharedMap<Map>& map) {
  return map.get();
}

// A term map as the image holds it.
template <class Map>
void put_term_map(RecordEncoder& enc, const Map& map, const SnapshotView&) {
  put_shared_map(enc, map);
}
template <class V>
void put_term_map(RecordEncoder& enc, const StoredTermMap<V>& map, const SnapshotView& view) {
  put_shared_map(enc, map, view.copy_stored_terms);
}

template <template <class> class Hold>
void put_elements(RecordEncoder& enc, const IndexImage<Hold>& image, const SnapshotView& view, size_t element_count) {
  for (TextField f : kTextFields) put_term_map(enc, image.text[f].postings, view);
  put_field_values(enc, held(image.field_values));
  put_numeric_indexes(enc, image.field_bsi);
  enc.put(image.valid);
  enc.put(image.deleted);
  enc.put(held(image.ext_to_int));
  enc.put(image.doc_offsets);
  enc.put(image.next_doc_offset);
  enc.put(image.ids_used_len);
  enc.put(image.titles_used_len);
  enc.put(image.metadata_used_len);
  if (element_count > 12) enc.put(view.with_doc_lengths ? image.doc_lengths : kNoDocLengths);
  if (element_count > 13) {
    for (TextField f : kTextFields) {
      if (view.with_tf_postings) {
        put_term_map(enc, image.text[f].tf_postings, view);
      } else {
        put_shared_map(enc, kNoTfPostings);
      }
    }
  }
  if (element_count > 15) {
    enc.put(image.other_values);
    enc.put(view.typed_value_keys);
  }
}

}  // namespace

SnapshotView snapshot_view_of(const CoreIndex& core) {
  return SnapshotView{
      .image = &core,
      .typed_value_keys = core.typed_value_keys,
      .with_doc_lengths = core.doc_lengths_complete && core.doc_lengths.size() == core.doc_offsets.size(),
      .with_tf_postings = core.tf_postings_complete,
  };
}

SnapshotView snapshot_view_of(const SnapshotData& snapshot) {
  return SnapshotView{.image = &snapshot, .typed_value_keys = snapshot.typed_value_keys};
}

Status write_snapshot_elements(ByteSink& sink, const SnapshotView& view, size_t element_count) {
  RecordEncoder enc(sink);
  std::visit([&](const auto* image) { put_elements(enc, *image, view, element_count); }, view.image);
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
