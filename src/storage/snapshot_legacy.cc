#include "storage/snapshot_legacy.h"

#include <optional>
#include <utility>

#include "common/file.h"
#include "index/data_files.h"
#include "storage/record_codec.h"
#include "storage/snapshot_loader.h"
#include "storage/snapshot_writer.h"

namespace brindlex {

namespace {

// Counts the bytes written to it and keeps none, so that an encoding's exact
// size is known before its buffer is reserved.
class CountingSink final : public ByteSink {
 public:
  CountingSink() { reset_window(); }

  uint64_t size() const { return counted_ + static_cast<uint64_t>(pos_ - scratch_); }

 protected:
  Status overflow(const char*, size_t n) override {
    counted_ += static_cast<uint64_t>(pos_ - scratch_) + n;
    reset_window();
    return {};
  }

 private:
  void reset_window() {
    pos_ = scratch_;
    end_ = scratch_ + sizeof scratch_;
  }

  char scratch_[4096];
  uint64_t counted_ = 0;
};

}  // namespace

void encode_snapshot_v3(const SnapshotData& snapshot, std::string& out) {
  const SnapshotView view = snapshot_view_of(snapshot);
  CountingSink counter;
  // Neither sink can fail.
  (void)write_snapshot_elements(counter, view, kSnapshotV3Elements);
  out.reserve(out.size() + counter.size());
  StringSink sink(out);
  (void)write_snapshot_elements(sink, view, kSnapshotV3Elements);
}

Result<void, DowngradeFailure> downgrade_snapshot_to_legacy_v3(const std::string& base) {
  const std::string path = store_file_path(base, "snapshot.bin");
  Result<std::optional<LoadedSnapshot>> loaded = load_snapshot(path, false);
  if (!loaded.ok()) return DowngradeFailure{DowngradeStep::Load, std::move(loaded).error()};
  if (!loaded->has_value()) {
    return DowngradeFailure{DowngradeStep::Load, IoError(IoErrorKind::NotFound, "no snapshot")};
  }
  std::string bytes;
  encode_snapshot_v3((*loaded)->data, bytes);
  loaded->reset();

  auto write = [&]() -> Status {
    BX_ASSIGN_OR_RETURN(File file, File::open(path, {.write = true, .create = true, .truncate = true}));
    BX_TRY(file.write_all(bytes.data(), bytes.size()));
    return file.close();
  };
  if (Status written = write(); !written.ok()) {
    return DowngradeFailure{DowngradeStep::Write, std::move(written).error()};
  }
  // integrity.bin holds the length and checksum of the file just replaced;
  // left in place, it would make the next open refuse the rewritten one.
  (void)remove_file(store_file_path(base, "integrity.bin"));
  return {};
}

}  // namespace brindlex
