// The vacuum journal and intent files: any text either fails to decode or is
// a journal whose own text decodes back into it; and any journal with any mix
// of intent files beside it, over a store's data files, goes through the
// checks of both opens and the writable open's recovery without crashing,
// leaving no journal after a recovery that succeeded.
// Input: the parts of split_parts: vacuum.journal, vacuum.intent.v2,
// vacuum.intent, snapshot.bin.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_util.h"
#include "index/data_files.h"
#include "vacuum/journal.h"
#include "vacuum/recovery.h"

using namespace brindlex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto parts = fuzz::split_parts(data, size, 4);
  const std::string_view text = parts[0] ? *parts[0] : fuzz::as_text(data, size);
  Result<VacuumJournal> journal = parse_vacuum_journal(text);
  if (journal.ok()) {
    Result<VacuumJournal> again = parse_vacuum_journal(vacuum_journal_json(*journal));
    fuzz::check(again.ok() && *again == *journal, "a journal changed through its text");
  }

  // The data files are allocated once (more than 100 MB) and linked into
  // each input's directory: recovery replaces them by renaming, never writes
  // into them.
  static fuzz::ScratchDir files;
  static const bool created = open_data_files(files.path(), nullptr).ok();
  if (!created) fuzz::fail("cannot create the data files");
  fuzz::ScratchDir dir;
  for (std::string_view name : kDataFileNames) {
    if (::link(files.file(name).c_str(), dir.file(name).c_str()) != 0) fuzz::fail("cannot link a data file");
  }
  fuzz::write_file(dir.file(kWalFile), "");
  const std::string_view names[] = {kVacuumJournalFile, kVacuumIntentFile, kLegacyVacuumIntentFile, "snapshot.bin"};
  for (size_t i = 0; i < 4; ++i) {
    if (parts[i]) fuzz::write_file(dir.file(names[i]), *parts[i]);
  }
  Result<std::optional<VacuumJournal>> on_disk = read_vacuum_journal(dir.path());
  fuzz::check(!parts[0] || !on_disk.ok() || on_disk->has_value(), "an existing journal read as absent");
  Result<bool> refused = vacuum_journal_refuses_read_only(dir.path());
  fuzz::check(!refused.ok() || *refused == parts[0].has_value(), "a read-only open not refused by a journal");
  (void)vacuum_commit_in_flight(dir.path());
  if (recover_vacuum_files(dir.path()).ok()) {
    fuzz::check(!vacuum_file_exists(dir.file(kVacuumJournalFile)), "a journal left after recovery");
  }
  return 0;
}
