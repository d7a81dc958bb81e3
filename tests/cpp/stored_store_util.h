// An index store's parts opened again from the snapshot they write, the way
// the store open installs one: the term maps stay in snapshot.bin and are
// read from it on first use.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <utility>

#include "common/store_files.h"
#include "index/data_files.h"
#include "index/insert_delete.h"
#include "index/republish.h"
#include "index/stored_terms.h"
#include "index_test_util.h"
#include "storage/snapshot_loader.h"
#include "storage/snapshot_writer.h"

namespace brindlex::test {

// Checkpoints the store's parts into its snapshot.bin and replaces them by
// parts opened from it, with the default fold settings of an IndexStore.
inline void reopen_from_snapshot(IndexStore& store) {
  const TempDir& dir = store.dir;
  std::shared_ptr<IndexHandleParts>& parts = store.parts;
  // Renamed over the file the index may have mapped, as the checkpoint
  // publishes it.
  const std::string path = dir.file(kSnapshotFile);
  ASSERT_TRUE(write_snapshot_tmp(*parts, dir.file(kSnapshotTmpFile)).ok());
  ASSERT_TRUE(rename_file(dir.file(kSnapshotTmpFile), path).ok());
  parts.reset();
  Result<CoreIndex> core = open_core_index(dir.path(), false);
  ASSERT_TRUE(core.ok()) << core.error().to_string();
  Result<std::optional<LoadedSnapshot>> loaded = load_snapshot(path, false, IdMapLoad::kKeep, TermLoad::kStored);
  ASSERT_TRUE(loaded.ok() && loaded->has_value());
  ASSERT_NE((*loaded)->data.stored_terms[TextField::Body], nullptr);
  install_snapshot(*core, std::move((*loaded)->data));
  ASSERT_TRUE(ensure_slot_capacity(*core, core->doc_offsets.size() + 1).ok());
  ASSERT_TRUE(ensure_titles_capacity(*core, 0).ok());
  ASSERT_TRUE(ensure_metadata_capacity(*core, 0).ok());
  rebuild_field_name_set(*core);
  rebuild_field_presence_map(*core);
  rebuild_id_hash_map(*core);
  parts = open_index_handle_parts(std::move(core).value(), 1000.0, 1'000'000);
}

}  // namespace brindlex::test
