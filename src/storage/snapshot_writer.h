// Snapshot writer: the whole CoreIndex frozen at one instant as one
// SnapshotData record. The checkpoint writes it to snapshot.bin.tmp and
// publishes it as snapshot.bin; the vacuum writes its compacted index as
// snapshot.bin.vac. The seven data files are not part of it: it records only
// how many bytes of each are in use.
//
// File format. No header, magic or version: 17 elements in the record
// encoding (record_codec.h), one after the other, and nothing after them. A
// reader recognises the layout only by decoding all 17 and ending exactly at
// the end of the file.
//
//    #  element            encoding                        CoreIndex field
//    0  body_postings      map text -> row set             text[Body].postings
//    1  title_postings     map text -> row set             text[Title].postings
//    2  field_values       map text -> (map text -> row set)  field_values
//    3  numeric_indexes    map text -> bit-sliced index    field_bsi
//    4  valid              row set                         valid
//    5  deleted            row set                         deleted
//    6  ext_to_int         map u64 -> u32                  ext_to_int
//    7  doc_offsets        list of u64                     doc_offsets
//    8  next_doc_offset    u64                             next_doc_offset
//    9  ids_used           u64                             ids_used_len
//   10  titles_used        u64                             titles_used_len
//   11  metadata_used      u64                             metadata_used_len
//   12  doc_lengths        list of u32, may be empty       doc_lengths
//   13  body_tf            map text -> list of u16, may be empty  text[Body].tf_postings
//   14  title_tf           map text -> list of u16, may be empty  text[Title].tf_postings
//   15  other_values       map text -> row set             other_values
//   16  typed_keys         u32                             typed_value_keys
//
// A bit-sliced index is five fields: slices (list of row sets; 64 in every
// index written), existence (row set), min_key (u64), max_key (u64), top_bit
// (u8).
//
// Older layouts, still read (snapshot_loader.h), are prefixes of this one:
// V4 is elements 0-14, V3 elements 0-12, V2 elements 0-11. V1 is V2 with
// numeric indexes of the oldest form: 32 row sets as a fixed-length array,
// existence, u32 min key, u32 max key, u8 top bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "common/io_error.h"
#include "common/row_set.h"
#include "index/bsi.h"
#include "index/core_index.h"
#include "index/published_view.h"
#include "index/segments.h"
#include "index/snapshot_data.h"
#include "storage/record_codec.h"

namespace brindlex {

// Elements of each layout that is a prefix of the current one.
inline constexpr size_t kSnapshotElements = 17;
inline constexpr size_t kSnapshotV4Elements = 15;
inline constexpr size_t kSnapshotV3Elements = 13;
inline constexpr size_t kSnapshotV2Elements = 12;

// Buffer between the encoder and the file.
inline constexpr size_t kSnapshotWriteBufferBytes = size_t{1} << 20;

// What a snapshot is encoded from: an image of the index, borrowed, with
// its typed-keys flag and whether its lengths and term frequencies are
// written (else they are written empty). Writing never copies an index
// structure, so a snapshot costs about one buffer beyond the index whatever
// its size. The image must outlive the view and stay unchanged while it is
// written.
struct SnapshotView {
  std::variant<const IndexImage<SharedMap>*, const IndexImage<Owned>*> image;
  uint32_t typed_value_keys = 0;
  bool with_doc_lengths = true;
  bool with_tf_postings = true;
  // Terms still in the snapshot file the index opened from (stored_terms.h)
  // are written by copying their stored bytes; else each is decoded and
  // encoded again, which writes the same bytes for every file this system
  // wrote.
  bool copy_stored_terms = true;
};

// The view of a CoreIndex. Lengths the index cannot vouch for are not
// written: doc_lengths is empty unless doc_lengths_complete is set and it has
// one entry per row of doc_offsets; both term-frequency maps are empty
// unless tf_postings_complete is set. Every other element is the index's own.
SnapshotView snapshot_view_of(const CoreIndex& core);
// The view of a decoded snapshot, every element as it stands.
SnapshotView snapshot_view_of(const SnapshotData& snapshot);

// Encodes the first `element_count` elements of the view (kSnapshotElements
// for the current layout, fewer for an older prefix layout). Fails only when
// the sink fails, with the sink's error.
Status write_snapshot_elements(ByteSink& sink, const SnapshotView& view, size_t element_count);
// Encodes the 17 elements of the current layout.
Status write_snapshot_data(ByteSink& sink, const SnapshotView& view);

// Writes the view as a SnapshotData file at `path`, created or truncated,
// through a 1 MiB buffer, then forces it to disk and closes it. Errors: those
// of the open, of every buffer write, of the sync and of the close, as they
// are. A failure leaves `path` partly written; nothing else changes.
Status write_snapshot_file(const std::string& path, const SnapshotView& view);

// Writes the handle's CoreIndex as a SnapshotData file at `path` (the
// checkpoint and the vacuum commit pass snapshot.bin.tmp of the store) and
// forces it to disk, as write_snapshot_file does. Holds the index lock shared
// from before the file is opened until it is closed, so no insert or delete
// lands between the first element and the last; queries go on.
// REQUIRES: inside the write gate or the open, so that no other writer of the
// handle runs; the index lock not held by the caller.
Status write_snapshot_tmp(IndexHandleParts& index, const std::string& path);

}  // namespace brindlex
