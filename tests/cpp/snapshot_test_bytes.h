// Helpers of the snapshot tests: snapshot bytes assembled by hand from the
// format table (independently of the record encoder and of the bitmap
// library), loading, and comparison of decoded snapshots with the structures
// they were written from.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "index/segments.h"
#include "index/snapshot_data.h"
#include "storage/snapshot_loader.h"

namespace brindlex::test {

// Little-endian fields appended one after the other.
class Bytes {
 public:
  Bytes& u8(uint8_t v) { return le(v, 1); }
  Bytes& u16(uint16_t v) { return le(v, 2); }
  Bytes& u32(uint32_t v) { return le(v, 4); }
  Bytes& u64(uint64_t v) { return le(v, 8); }
  Bytes& text(std::string_view s) {
    u64(s.size());
    out_.append(s);
    return *this;
  }
  // An empty map or list: its count 0.
  Bytes& empty() { return u64(0); }
  // A row set: its u64 length, then the portable serialisation with cookie
  // 12346 and array containers only (each block of 65536 rows holds at most
  // 4096 of `rows`), built from the format description.
  Bytes& row_set(const std::vector<uint32_t>& rows) {
    std::map<uint16_t, std::vector<uint16_t>> blocks;
    for (uint32_t r : rows) blocks[static_cast<uint16_t>(r >> 16)].push_back(static_cast<uint16_t>(r));
    Bytes body;
    body.u32(12346).u32(static_cast<uint32_t>(blocks.size()));
    for (const auto& [key, values] : blocks) body.u16(key).u16(static_cast<uint16_t>(values.size() - 1));
    uint32_t offset = 8 + 8 * static_cast<uint32_t>(blocks.size());
    for (const auto& [key, values] : blocks) {
      body.u32(offset);
      offset += 2 * static_cast<uint32_t>(values.size());
    }
    for (const auto& [key, values] : blocks) {
      for (uint16_t v : values) body.u16(v);
    }
    u64(body.str().size());
    out_.append(body.str());
    return *this;
  }
  Bytes& raw(std::string_view s) {
    out_.append(s);
    return *this;
  }
  const std::string& str() const { return out_; }

 private:
  Bytes& le(uint64_t v, int width) {
    for (int i = 0; i < width; ++i) out_.push_back(static_cast<char>(v >> (8 * i)));
    return *this;
  }
  std::string out_;
};

// Whether two maps of shared texts to shared values hold equal contents.
template <class V>
bool same_shared_map(const SharedTextMap<Shared<V>>& a, const SharedTextMap<Shared<V>>& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [key, value] : a) {
    auto it = b.find(*key);
    if (it == b.end() || !(*it->second == *value)) return false;
  }
  return true;
}

inline bool same_field_values(const FieldValueMap& a, const FieldValueMap& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [field, keys] : a) {
    auto it = b.find(field);
    if (it == b.end() || !same_shared_map(keys, it->second)) return false;
  }
  return true;
}

// Elements 0 to 11, which every layout holds.
inline void expect_same_v2_elements(const SnapshotData& got, const SnapshotData& want) {
  EXPECT_TRUE(same_shared_map(got.text[TextField::Body].postings, want.text[TextField::Body].postings));
  EXPECT_TRUE(same_shared_map(got.text[TextField::Title].postings, want.text[TextField::Title].postings));
  EXPECT_TRUE(same_field_values(got.field_values, want.field_values));
  EXPECT_TRUE(got.field_bsi == want.field_bsi);
  EXPECT_EQ(got.valid, want.valid);
  EXPECT_EQ(got.deleted, want.deleted);
  EXPECT_TRUE(got.ext_to_int == want.ext_to_int);
  EXPECT_EQ(got.doc_offsets, want.doc_offsets);
  EXPECT_EQ(got.next_doc_offset, want.next_doc_offset);
  EXPECT_EQ(got.ids_used_len, want.ids_used_len);
  EXPECT_EQ(got.titles_used_len, want.titles_used_len);
  EXPECT_EQ(got.metadata_used_len, want.metadata_used_len);
}

inline void expect_same_snapshot(const SnapshotData& got, const SnapshotData& want) {
  expect_same_v2_elements(got, want);
  EXPECT_EQ(got.doc_lengths, want.doc_lengths);
  EXPECT_TRUE(same_shared_map(got.text[TextField::Body].tf_postings, want.text[TextField::Body].tf_postings));
  EXPECT_TRUE(same_shared_map(got.text[TextField::Title].tf_postings, want.text[TextField::Title].tf_postings));
  EXPECT_TRUE(got.other_values == want.other_values);
  EXPECT_EQ(got.typed_value_keys, want.typed_value_keys);
}

// The snapshot at `path`, which must load.
inline LoadedSnapshot load_ok(const std::string& path, bool want_crc = false) {
  Result<std::optional<LoadedSnapshot>> loaded = load_snapshot(path, want_crc);
  EXPECT_TRUE(loaded.ok()) << loaded.error().to_string();
  if (!loaded.ok() || !loaded->has_value()) {
    ADD_FAILURE() << "no snapshot loaded from " << path;
    return {};
  }
  return std::move(**loaded);
}

inline Shared<RowSet> shared_rows(std::initializer_list<Row> rows) { return std::make_shared<RowSet>(rows); }
inline Shared<TfList> shared_tf(std::initializer_list<uint16_t> f) { return std::make_shared<TfList>(f); }

}  // namespace brindlex::test
