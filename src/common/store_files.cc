/*
 * Maps names to data file ids and paths, and queries a store directory file by file into a
 * comparable status.
 */
#include "common/store_files.h"

#include "common/file.h"
#include "common/io_error.h"

namespace brindlex {

std::optional<DataFileId> data_file_of(std::string_view name) {
  for (DataFileId id : kDataFileIds) {
    if (data_file_name(id) == name) return id;
  }
  return std::nullopt;
}

std::string store_file_path(const std::string& dir, std::string_view name) {
  std::string path = dir;
  // An empty dir gets no slash, which would make the path absolute; "a" and "a/" both give
  // "a/docs.bin".
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path.append(name);
  return path;
}

StoreFileStatus store_file_status(const std::string& dir) {
  StoreFileStatus status;
  for (DataFileId id : kDataFileIds) status.data[id].present = metadata(store_file_path(dir, data_file_name(id))).ok();
  if (Result<FileMeta> meta = metadata(store_file_path(dir, kSnapshotFile)); meta.ok()) {
    status.snapshot = {.present = true, .modified = meta->mtime_ns, .dev = meta->dev, .ino = meta->ino};
  }
  Result<FileMeta> pending = metadata(store_file_path(dir, kCheckpointPendingFile));
  // Only NotFound means absent here, while for the files above any error does.
  status.checkpoint_pending.present = pending.ok() || pending.error().kind() != IoErrorKind::NotFound;
  return status;
}

}  // namespace brindlex
