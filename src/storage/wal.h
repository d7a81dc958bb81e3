// The handle's buffered writer of `wal.bin` and the encoders that append a
// WalEntry (or a batch header) to it. The byte format is
// storage/wal_format.h; the writer only ever writes framed records.
//
// Durability is not decided here: an append leaves its bytes in the writer's
// buffer (or, for a record at least as large as the buffer, in the file); the
// commit (storage/wal_commit.h) writes the buffer out before the write call
// returns and decides when the file is synced.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "common/file.h"
#include "common/io_error.h"
#include "storage/record_codec.h"
#include "storage/wal_format.h"

namespace brindlex {

// Opens `path` for appending, creating it when missing. A creation is made
// durable with a sync of the directory, so an acknowledged record cannot be
// lost with the name of the file it went to.
Result<File> open_wal_file(const std::string& path);

// Puts a new, empty, synced wal.bin in place of the one at `path`: written
// as "wal.bin.tmp", renamed over it and the directory synced. The old file
// is unlinked, which is how every other handle, holding it open, learns that
// the log was emptied (WalWriter::log_state). Answers the new file opened
// for appending.
Result<File> replace_wal_file_with_empty(const std::string& path);

// The handle's buffered writer of wal.bin (handle field `wal`).
//
// Writing a piece: when it does not fit the free space of the buffer, the
// buffered bytes are written out first; then a piece at least as large as
// the capacity is written straight to the file and a smaller one is copied
// into the buffer. Bytes therefore reach the file in the order they were
// appended. A capacity of 0 is an unbuffered writer.
//
// Invariant: the buffered bytes continue the file at its end; the logical
// length (file length plus buffered bytes) is the length wal.bin will have
// once the buffer is written out.
//
// Fork safety: the writer remembers the process that created it. In a
// forked child every write to the file, truncation and sync fails with kind
// Other, so the child can neither duplicate the parent's buffered records
// nor cut records the parent appended; bytes it buffers stay in its memory.
//
// Not thread-safe: its users hold the WAL writer lock (WalWriterCell).
class WalWriter {
 public:
  WalWriter(File file, uint64_t capacity);
  WalWriter(WalWriter&& other) noexcept;

  // Writes `piece` by the rule above. A failure of the file write is
  // returned unchanged; bytes of the piece or of the buffer may then have
  // reached the file or stay buffered (a rollback removes them).
  Status write(std::string_view piece);

  // Writes every buffered byte out to the file, retrying interrupted writes;
  // "failed to write the buffered data" (kind WriteZero) when the file takes
  // no bytes. Bytes the file took before a failure leave the buffer.
  Status flush_buffer();
  // Flushes the file's data to stable storage (fdatasync: an appended log
  // needs its data and length, not its timestamps).
  Status sync_file();
  // flush_buffer, then sync_file.
  Status sync_all();
  // Cuts (or extends) the file to `len` bytes.
  // REQUIRES: the buffer is empty, so that the invariant holds afterwards.
  Status truncate_file(uint64_t len);

  // The file's current length, from the metadata of the open file.
  Result<uint64_t> file_len() const;
  // The logical WAL length: file length plus buffered bytes, saturating at
  // 2^64 - 1.
  Result<uint64_t> logical_len() const;
  uint64_t buffered_bytes() const { return buf_.size(); }
  uint64_t capacity() const { return capacity_; }
  const std::string& path() const { return file_.path(); }

  // How wal.bin stands against the length this handle last left it at or
  // read it up to (`followed_len`): one fstat of the open file. Replaced: the
  // file was unlinked (a checkpoint or vacuum of another handle put a new
  // empty log in its place) or is shorter than that length; Grew: another
  // handle appended. Reads only the descriptor, which changes only under the
  // write gate (replace_file), so a pass through either gate may call it
  // without the WAL writer lock.
  enum class LogState { Same, Grew, Replaced };
  Result<LogState> log_state() const;
  // The length of wal.bin this handle's index describes: every record before
  // it is in the index. Set by the open, by each write call once its records
  // are out, by a rollback, a reset and a catch-up.
  uint64_t followed_len() const { return followed_len_.load(std::memory_order_relaxed); }
  // REQUIRES: the buffer is empty and `len` is the file's length.
  void set_followed_len(uint64_t len);

  // A rollback that failed may have left refused records in the file past
  // `target`: the teardown cuts them off once more (settle_owed_cut), so
  // that a reopen does not replay them.
  void owe_cut(uint64_t target) { owed_cut_ = target; }
  // Cuts the file back to the owed length when it is longer, and syncs it;
  // nothing when no cut is owed. The debt stays until this succeeds.
  // REQUIRES: the buffer is empty.
  Status settle_owed_cut();

  // Empties the buffer and answers the bytes it held.
  std::string take_buffered();
  // Closes the current file and continues over `file`, whose length becomes
  // the followed length.
  // REQUIRES: the buffer is empty; inside the write gate.
  void replace_file(File file);

  // True in a process forked from the one that created the writer. Reads
  // only what never changes after construction, so it needs no lock.
  bool inherited_by_fork() const;
  // Fails with kind Other in such a child: the guard of every step that
  // changes the file, for callers that change it by other means (a reset
  // reopening wal.bin by path).
  Status check_owner() const;

 private:
  friend Result<uint64_t> encode_wal_add_record(WalWriter& wal, const WalAddView& add);
  friend Result<uint64_t> encode_wal_record(WalWriter& wal, const WalEntry& entry);

  // Encodes the entry (a WalAddView or a WalEntry) and writes its frame as
  // four pieces, magic, length, CRC and payload; a frame that fits the free
  // space whole is encoded in the buffer in place, which gives the same.
  template <class Entry>
  Result<uint64_t> append_record(const Entry& entry);

  File file_;
  uint64_t capacity_;
  std::string buf_;
  // Atomic because a read gate's check reads it without the WAL writer lock.
  std::atomic<uint64_t> followed_len_{0};
  // The file's length as this writer's own writes left it since the
  // followed length was last set.
  uint64_t file_end_ = 0;
  std::optional<uint64_t> owed_cut_;
  // The payload of a record too large for the buffer's free space, reused
  // so that appends allocate nothing. Records that fit are encoded in the
  // buffer in place.
  std::string payload_;
  const pid_t owner_pid_;
};

// The handle's `wal`: the WAL writer lock over the writer, shared by the
// handle and its WalSyncState. Every user takes the lock exclusively, except
// a check that only reads the lengths, which may take it shared.
struct WalWriterCell {
  explicit WalWriterCell(WalWriter w) : writer(std::move(w)) {}
  std::shared_mutex lock;
  WalWriter writer;  // guarded by lock
};

// Frames an Add of borrowed texts and appends it. Answers the bytes the
// record occupies (12 + N), or the writer's error. An Add whose payload
// would not fit the 32-bit length field fails with InvalidInput before
// anything is written. Neither syncs nor locks.
// REQUIRES: the WAL writer lock held exclusively.
Result<uint64_t> encode_wal_add_record(WalWriter& wal, const WalAddView& add);
// The same for any entry; the write methods use it for Delete entries.
Result<uint64_t> encode_wal_record(WalWriter& wal, const WalEntry& entry);
// Appends the header of a batch (storage/wal_format.h) whose `records` frames
// of `bytes` bytes in all the caller appends next. Answers its 20 bytes.
Result<uint64_t> append_wal_batch_header(WalWriter& wal, const WalBatchHeader& batch);
// The bytes the frame of an entry occupies.
inline uint64_t wal_frame_bytes(const WalAddView& add) { return kWalFrameHeaderBytes + add.encoded_size(); }
inline uint64_t wal_frame_bytes(const WalEntry& entry) { return kWalFrameHeaderBytes + entry.encoded_size(); }

}  // namespace brindlex
