/*
 * Checks the mapping between data file ids, names and offsets files, the joining of a directory
 * with a file name, and the status record that tells which store files are present and whether the
 * snapshot was replaced. The status test builds on one temporary directory step by step, so its
 * checks depend on the files made before them.
 */
#include "common/store_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

#include "common/file.h"
#include "index_test_util.h"

namespace brindlex {
namespace {

using test::make_file;
using test::TempDir;

TEST(StoreFilesTest, DataFilesByIdInFileOrder) {
  const struct {
    DataFileId id;
    const char* name;
    const char* offsets;  // its offsets file, if it has one
  } expected[] = {
      {DataFileId::Docs, "docs.bin", nullptr},
      {DataFileId::Ids, "ids.bin", "ids_offsets.bin"},
      {DataFileId::IdsOffsets, "ids_offsets.bin", nullptr},
      {DataFileId::Titles, "titles.bin", "titles_offsets.bin"},
      {DataFileId::TitlesOffsets, "titles_offsets.bin", nullptr},
      {DataFileId::Metadata, "metadata.bin", "meta_offsets.bin"},
      {DataFileId::MetaOffsets, "meta_offsets.bin", nullptr},
  };
  // This must stop the test on failure, because the loop reads expected[i] up to kDataFileCount
  // and a shorter table would be read past its end.
  ASSERT_EQ(std::size(expected), kDataFileCount);
  std::vector<DataFileId> records;
  for (size_t i = 0; i < kDataFileCount; ++i) {
    const auto [id, name, offsets] = expected[i];
    SCOPED_TRACE(name);
    EXPECT_EQ(static_cast<size_t>(id), i);
    EXPECT_EQ(kDataFileIds[i], id);
    EXPECT_EQ(data_file_name(id), name);
    EXPECT_EQ(data_file_of(name), id);
    const bool is_offsets = std::string_view(name).ends_with("_offsets.bin");
    EXPECT_EQ(is_offset_file(id), is_offsets);
    EXPECT_EQ(is_offset_file_name(name), is_offsets);
    // The name goes through data_file_of, so ids.bin is expected to give IdsOffsets and docs.bin
    // no value.
    EXPECT_EQ(offsets_file_of(id), offsets != nullptr ? data_file_of(offsets) : std::nullopt);
    if (!is_offsets) records.push_back(id);
  }
  // The loop has collected Docs, Ids, Titles and Metadata, and kRecordFiles must list them in that
  // same order.
  EXPECT_EQ(std::vector<DataFileId>(kRecordFiles.begin(), kRecordFiles.end()), records);
  for (std::string_view other : {"snapshot.bin", "wal.bin", "docs.bin.vac", "docs", ""}) {
    EXPECT_FALSE(data_file_of(other).has_value()) << other;
    EXPECT_FALSE(is_offset_file_name(other)) << other;
  }
}

TEST(StoreFilesTest, PathJoinsWithOneSlash) {
  EXPECT_EQ(store_file_path("/s", kWalFile), "/s/wal.bin");
  EXPECT_EQ(store_file_path("/s/", kWalFile), "/s/wal.bin");
  // An empty directory must not gain a slash, which would turn a relative path into one at the
  // root.
  EXPECT_EQ(store_file_path("", kWalFile), "wal.bin");
}

TEST(StoreFilesTest, StatusNamesEachFile) {
  TempDir dir;
  EXPECT_EQ(store_file_status(dir.path()), StoreFileStatus{});

  // Each data file on its own is seen in its own entry.
  for (DataFileId made : kDataFileIds) {
    // Files pile up over the iterations: once ids.bin is made, docs.bin and ids.bin are present
    // and the later ids are not, which is what id <= made says.
    make_file(dir, data_file_name(made), 16);
    const StoreFileStatus status = store_file_status(dir.path());
    for (DataFileId id : kDataFileIds) {
      EXPECT_EQ(status.data[id].present, id <= made) << data_file_name(made) << " " << data_file_name(id);
    }
    EXPECT_FALSE(status.data[made].modified.has_value());
    EXPECT_FALSE(status.snapshot.present);
  }
  make_file(dir, "snapshot.bin", 10);
  const StoreFileStatus a = store_file_status(dir.path());
  EXPECT_TRUE(a.snapshot.present);
  EXPECT_TRUE(a.snapshot.modified.has_value());
  EXPECT_FALSE(a.checkpoint_pending.present);
  EXPECT_EQ(store_file_status(dir.path()), a);

  // A snapshot replaced by rename differs even within one clock tick.
  make_file(dir, "snapshot.bin.tmp", 10);
  ASSERT_TRUE(rename_file(dir.file("snapshot.bin.tmp"), dir.file("snapshot.bin")).ok());
  EXPECT_NE(store_file_status(dir.path()).snapshot, a.snapshot);

  // A marker that exists but cannot be queried counts as present.
  ASSERT_EQ(::symlink("checkpoint.pending", dir.file("checkpoint.pending").c_str()), 0);
  // The link points to its own name, so following it ends in a loop error and not in "no such
  // file".
  EXPECT_TRUE(store_file_status(dir.path()).checkpoint_pending.present);
}

}  // namespace
}  // namespace brindlex
