// wal.bin replay: any bytes as the log of an empty store, replayed read-only
// (which never writes a file) and then writable (which may cut a torn tail),
// as an open and a refresh do it. Either replay may refuse damage; neither
// may crash, and the writable one never leaves the log longer than it was.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_util.h"
#include "index/data_files.h"
#include "storage/wal.h"
#include "storage/wal_replay.h"
#include "vacuum/journal.h"

using namespace brindlex;

namespace {

uint64_t file_size(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One store directory for the whole run: its data files are allocated
  // once (more than 100 MB), and a replay into an empty index writes from
  // their start whatever an earlier input left beyond it, as in a store whose
  // files were grown ahead.
  static fuzz::ScratchDir dir;
  static const bool created = open_data_files(dir.path(), nullptr).ok();
  if (!created) fuzz::fail("cannot create the data files");
  const std::string wal = dir.file(kWalFile);
  fuzz::write_file(wal, fuzz::as_text(data, size));

  {
    Result<CoreIndex> reader = open_core_index(dir.path(), true);
    if (!reader.ok()) fuzz::fail("cannot open a read-only index");
    Result<uint64_t> end = replay_wal(dir.path(), *reader, false, vacuum_journal_present);
    if (end.ok()) fuzz::check(*end <= size, "a read-only replay past the end of the log");
    fuzz::check(file_size(wal) == size, "a read-only replay changed wal.bin");
  }

  Result<CoreIndex> writer = open_core_index(dir.path(), false);
  if (!writer.ok()) fuzz::fail("cannot open a writable index");
  Result<uint64_t> end = replay_wal(dir.path(), *writer, true);
  if (end.ok()) {
    fuzz::check(*end <= size, "a replay past the end of the log");
    fuzz::check(file_size(wal) <= size, "a replay lengthened wal.bin");
  }
  return 0;
}
