// Reading `wal.bin` (format: storage/wal_format.h) record by record, and the
// classes of damage a reader tells apart. What a replay does with each is
// storage/wal_replay.h.
//
// The log is read sequentially through an 8 KiB buffer, up to an end the
// caller fixes (bytes appended later are left for a later reader). At each
// record start four bytes "BWR2" begin a frame, "BWB2" a batch; anything
// else is read as a legacy entry, a bare payload that extends as far as its
// decoding consumes. A batch is delivered whole or not at all.
//
// Damage, at the first record that cannot be read or verified, is of two
// classes:
// - incomplete (a torn tail): a record or batch cut short by the end of the
//   log, or a run of zero bytes from a record start to the end (a file system
//   may extend a file before the crash that stopped its write), the traces of
//   an interrupted append;
// - complete: a whole frame failing its CRC-32 or its decoding, a batch whose
//   header or records do not agree, a run of zero bytes at a record start
//   that reads as a whole legacy entry and has non-zero bytes after it, or an
//   incomplete record with an intact frame somewhere after it: damage inside
//   the log.
// Zero bytes are never a record, so whether a record is accepted never
// depends on the bytes after it: a replay of the log that a cut at the
// damage leaves accepts the same records.
// A read that fails for any reason other than the end of the file is no
// damage at all: it is returned as the error it is, and says nothing about
// the bytes it could not read.
//
// A frame's payload is allocated only once its length fits the log and,
// when it needs more memory than the reader holds already, once its CRC-32
// was checked in bounded pieces: a damaged length allocates nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/file.h"
#include "common/io_error.h"
#include "storage/record_codec.h"

namespace brindlex {

// An entry read from the log, with the byte offset of its record.
struct CollectedWalEntry {
  WalEntry entry;
  uint64_t offset = 0;
};

// The first record that could not be read or verified.
struct WalDamage {
  std::string reason;
  // Damage inside the log rather than a torn tail.
  bool complete = false;
};

enum class WalRead { Entries, Damaged, End };

class WalLogReader;

// The records of the bytes [start, end) of an open wal.bin.
class WalRecordReader {
 public:
  // `file` must outlive the reader.
  WalRecordReader(const File& file, uint64_t start, uint64_t end);
  ~WalRecordReader();
  WalRecordReader(const WalRecordReader&) = delete;
  WalRecordReader& operator=(const WalRecordReader&) = delete;

  // Reads the next record, or the next batch whole. Entries: `entries` holds
  // its entries in log order and position() lies past it. Damaged: `damage`
  // is classified and record_start() is where the damaged record or batch
  // begins; the reader must not be used further. End: the end was reached,
  // or the file turned out shorter than it was. A failed read, a failed scan
  // for an intact record and a failed allocation of its buffer are returned,
  // as is an allocation that fails while a record is read (OutOfMemory).
  Result<WalRead> next(std::vector<CollectedWalEntry>& entries, WalDamage& damage);

  // The offset of the next record.
  uint64_t position() const;
  // The start of the record (or batch) last read.
  uint64_t record_start() const { return record_start_; }

 private:
  const File& file_;
  const uint64_t end_;
  const uint64_t legacy_budget_;
  std::unique_ptr<WalLogReader> reader_;
  std::string payload_;  // reused by every frame
  uint64_t record_start_ = 0;
};

// Whether a whole frame with a matching CRC-32 lies inside the bytes
// [from, to) of the file at `wal_path`. The payload is not decoded. The range
// is read in pieces of a few MiB. A failure to open, read or allocate is
// returned.
Result<bool> intact_record_follows(const std::string& wal_path, uint64_t from, uint64_t to);

}  // namespace brindlex
