// wal.bin replay: any bytes as the log of an empty store, replayed read-only
// (which never writes a file) and then writable (which may cut a torn tail),
// as an open and a refresh do it. Either replay may refuse damage; neither
// may crash, and the writable one leaves exactly the log it accepted. A
// replay is idempotent and agrees across handle kinds: the read-only replay
// of the log, and both replays of the log the writable one left, reach the
// same offset with the same documents, and cut nothing more.
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "index/data_files.h"
#include "index/record_readers.h"
#include "storage/wal.h"
#include "storage/wal_replay.h"
#include "vacuum/journal.h"

using namespace brindlex;

namespace {

uint64_t file_size(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

struct Document {
  Row row;
  std::string id, content, title, metadata;
  bool operator==(const Document&) const = default;
};

// What a replay into a fresh index answers, and the live documents it built.
struct Replayed {
  Result<uint64_t> end;
  uint64_t rows = 0;
  std::vector<Document> documents;
};

Replayed replay_into_fresh_index(const std::string& dir, bool writable) {
  Result<CoreIndex> core = open_core_index(dir, !writable);
  if (!core.ok()) fuzz::fail("cannot open an index");
  Replayed replayed{replay_wal(dir, *core, writable, vacuum_journal_present), 0, {}};
  if (!replayed.end.ok()) return replayed;
  replayed.rows = core->doc_offsets.size();
  for (Row row : core->valid.to_vector()) {
    replayed.documents.push_back({row, read_external_id(*core, row), read_content(*core, row), read_title(*core, row),
                                  read_metadata(*core, row)});
  }
  return replayed;
}

// Whether two replays reached the same end with the same rows, each live
// one with the same id and content, and, between indexes of one kind, the
// same title and metadata: a read-only index answers these as the replay
// gave them, a writable one through the data files, whose readers answer an
// empty text with their default.
bool agree(const Replayed& a, const Replayed& b, bool same_kind) {
  if (!a.end.ok() || !b.end.ok() || *a.end != *b.end || a.rows != b.rows) return false;
  if (same_kind) return a.documents == b.documents;
  return std::equal(
      a.documents.begin(), a.documents.end(), b.documents.begin(), b.documents.end(),
      [](const Document& x, const Document& y) { return x.row == y.row && x.id == y.id && x.content == y.content; });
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

  const Replayed read_only = replay_into_fresh_index(dir.path(), false);
  if (read_only.end.ok()) fuzz::check(*read_only.end <= size, "a read-only replay past the end of the log");
  fuzz::check(file_size(wal) == size, "a read-only replay changed wal.bin");

  const Replayed first = replay_into_fresh_index(dir.path(), true);
  if (!first.end.ok()) return 0;
  fuzz::check(*first.end <= size, "a replay past the end of the log");
  fuzz::check(file_size(wal) == *first.end, "a replay left bytes it did not accept");
  fuzz::check(agree(read_only, first, false), "a read-only replay accepted other records than a writable one");

  for (bool writable : {false, true}) {
    const Replayed again = replay_into_fresh_index(dir.path(), writable);
    fuzz::check(agree(again, writable ? first : read_only, true), "the log a replay left replays to another result");
    fuzz::check(file_size(wal) == *first.end, "a replay cut the log a replay left");
  }
  return 0;
}
