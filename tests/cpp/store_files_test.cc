#include "common/store_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "common/file.h"
#include "index_test_util.h"

namespace brindlex {
namespace {

using test::make_file;
using test::TempDir;

TEST(StoreFilesTest, DataFilesByIdInFileOrder) {
  const std::pair<DataFileId, const char*> expected[] = {
      {DataFileId::Docs, "docs.bin"},
      {DataFileId::Ids, "ids.bin"},
      {DataFileId::IdsOffsets, "ids_offsets.bin"},
      {DataFileId::Titles, "titles.bin"},
      {DataFileId::TitlesOffsets, "titles_offsets.bin"},
      {DataFileId::Metadata, "metadata.bin"},
      {DataFileId::MetaOffsets, "meta_offsets.bin"},
  };
  ASSERT_EQ(std::size(expected), kDataFileCount);
  for (size_t i = 0; i < kDataFileCount; ++i) {
    const auto [id, name] = expected[i];
    SCOPED_TRACE(name);
    EXPECT_EQ(static_cast<size_t>(id), i);
    EXPECT_EQ(data_file_name(id), name);
    EXPECT_EQ(data_file_of(name), id);
    EXPECT_EQ(is_offset_file_name(name), std::string_view(name).ends_with("_offsets.bin"));
  }
  for (std::string_view other : {"snapshot.bin", "wal.bin", "docs.bin.vac", "docs", ""}) {
    EXPECT_FALSE(data_file_of(other).has_value()) << other;
    EXPECT_FALSE(is_offset_file_name(other)) << other;
  }
}

TEST(StoreFilesTest, PathJoinsWithOneSlash) {
  EXPECT_EQ(store_file_path("/s", kWalFile), "/s/wal.bin");
  EXPECT_EQ(store_file_path("/s/", kWalFile), "/s/wal.bin");
  EXPECT_EQ(store_file_path("", kWalFile), "wal.bin");
}

TEST(StoreFilesTest, StatusNamesEachFile) {
  TempDir dir;
  EXPECT_EQ(store_file_status(dir.path()), StoreFileStatus{});

  // Each data file on its own is seen in its own entry.
  for (size_t i = 0; i < kDataFileCount; ++i) {
    make_file(dir, kDataFileNames[i], 16);
    const StoreFileStatus status = store_file_status(dir.path());
    for (size_t j = 0; j < kDataFileCount; ++j) EXPECT_EQ(status.data[j].present, j <= i) << i << " " << j;
    EXPECT_FALSE(status.data[i].modified.has_value());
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
  EXPECT_TRUE(store_file_status(dir.path()).checkpoint_pending.present);
}

}  // namespace
}  // namespace brindlex
