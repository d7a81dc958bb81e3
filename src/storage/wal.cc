#include "storage/wal.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

#include "common/dcheck.h"
#include "common/endian.h"
#include "common/saturating.h"
#include "storage/crc32.h"

namespace brindlex {

namespace {

// A scratch payload grown beyond this by a large record is released after
// it, so one big document does not pin its size in memory for the handle's
// life.
constexpr size_t kRetainedPayloadBytes = size_t{1} << 20;

}  // namespace

Result<File> open_wal_file(const std::string& path) {
  Result<File> existing = File::open(path, {.read = false, .append = true});
  if (existing.ok() || existing.error().kind() != IoErrorKind::NotFound) return existing;
  Result<File> created = File::open(path, {.read = false, .append = true, .create_new = true});
  if (!created.ok()) {
    // Another opener created it first: that one syncs the directory.
    if (created.error().kind() == IoErrorKind::AlreadyExists) return File::open(path, {.read = false, .append = true});
    return created;
  }
  if (Status synced = sync_dir(parent_dir(path)); !synced.ok()) {
    // Left in place, the file would be found by the next open, which would
    // then not sync its name.
    (void)remove_file(path);
    return std::move(synced).error();
  }
  return created;
}

Result<File> replace_wal_file_with_empty(const std::string& path) {
  // The empty log must be durable under its name before anything relies on
  // the old one being gone.
  BX_TRY(replace_file(path, path + std::string(kTmpSuffix), {}, TmpSync::Data));
  // Opened again under its own name, which later resets go by.
  return File::open(path, {.read = false, .append = true});
}

WalWriter::WalWriter(File file, uint64_t capacity)
    : file_(std::move(file)), capacity_(capacity), owner_pid_(current_process_id()) {
  const Result<uint64_t> len = file_.size();
  set_followed_len(len.ok() ? *len : 0);
  // The buffer starts empty and grows up to its capacity as bytes arrive:
  // a handle that writes little holds little of it.
}

WalWriter::WalWriter(WalWriter&& other) noexcept
    : file_(std::move(other.file_)),
      capacity_(other.capacity_),
      buf_(std::move(other.buf_)),
      followed_len_(other.followed_len()),
      file_end_(other.file_end_),
      payload_(std::move(other.payload_)),
      owner_pid_(other.owner_pid_) {}

bool WalWriter::inherited_by_fork() const { return current_process_id() != owner_pid_; }

Status WalWriter::check_owner() const {
  if (!inherited_by_fork()) return {};
  return IoError(IoErrorKind::Other, "the " + std::string(kWalFile) + " writer belongs to process " +
                                         std::to_string(owner_pid_) + "; a forked child process must not write it");
}

Status WalWriter::write(std::string_view piece) {
  if (piece.size() > capacity_ - buf_.size()) BX_TRY(flush_buffer());
  // A piece as large as the whole buffer gains nothing from a copy; it is
  // only reached with an empty buffer, so the order of bytes is kept.
  if (piece.size() >= capacity_) {
    if (piece.empty()) return {};
    BX_TRY(check_owner());
    Status written = file_.write_all(piece.data(), piece.size());
    if (written.ok()) file_end_ += piece.size();
    return written;
  }
  buf_.append(piece);
  return {};
}

Status WalWriter::flush_buffer() {
  if (buf_.empty()) return {};
  BX_TRY(check_owner());
  // The write layer reports no partial progress, so the bytes the file took
  // before a failure are measured by its length (appends go to its end).
  Status written = file_.write_all(buf_.data(), buf_.size());
  if (written.ok()) {
    file_end_ += buf_.size();
    buf_.clear();
    return {};
  }
  if (Result<uint64_t> after = file_.size(); after.ok() && *after > file_end_) {
    buf_.erase(0, static_cast<size_t>(std::min<uint64_t>(*after - file_end_, buf_.size())));
    file_end_ = *after;
  }
  if (written.error().kind() == IoErrorKind::WriteZero) {
    return IoError(IoErrorKind::WriteZero, "failed to write the buffered data");
  }
  return written;
}

Status WalWriter::sync_file() {
  BX_TRY(check_owner());
  return file_.sync_data();
}

Status WalWriter::sync_all() {
  BX_TRY(flush_buffer());
  return sync_file();
}

Status WalWriter::truncate_file(uint64_t len) {
  // A forked child is refused before its inherited buffer matters.
  BX_TRY(check_owner());
  BX_DCHECK(buf_.empty());
  BX_TRY(file_.set_len(len));
  file_end_ = len;
  return {};
}

Result<uint64_t> WalWriter::file_len() const { return file_.size(); }

Result<uint64_t> WalWriter::logical_len() const {
  BX_ASSIGN_OR_RETURN(const uint64_t len, file_len());
  const uint64_t held = buf_.size();
  return saturating_add(len, held);
}

Status WalWriter::settle_owed_cut() {
  if (!owed_cut_) return {};
  BX_ASSIGN_OR_RETURN(const uint64_t len, file_.size());
  if (len > *owed_cut_) BX_TRY(truncate_file(*owed_cut_));
  BX_TRY(sync_file());
  owed_cut_.reset();
  return {};
}

std::string WalWriter::take_buffered() {
  std::string held = buf_;
  buf_.clear();
  return held;
}

void WalWriter::replace_file(File file) {
  BX_DCHECK(buf_.empty());
  file_ = std::move(file);
  const Result<uint64_t> len = file_.size();
  set_followed_len(len.ok() ? *len : 0);
}

void WalWriter::set_followed_len(uint64_t len) {
  BX_DCHECK(buf_.empty());
  followed_len_.store(len, std::memory_order_relaxed);
  file_end_ = len;
}

Result<WalWriter::LogState> WalWriter::log_state() const {
  BX_ASSIGN_OR_RETURN(const FileMeta meta, file_.metadata());
  const uint64_t followed = followed_len();
  if (meta.links == 0 || meta.size < followed) return LogState::Replaced;
  return meta.size == followed ? LogState::Same : LogState::Grew;
}

namespace {

void encode_payload(const WalAddView& add, std::string& out) { encode_wal_add(add, out); }
void encode_payload(const WalEntry& entry, std::string& out) { encode_wal_entry(entry, out); }

// The 12 header bytes of the frame around `payload`.
void store_frame_header(char* header, std::string_view payload) {
  std::memcpy(header, kWalRecordMagic.data(), kWalRecordMagic.size());
  store_u32_le(header + 4, static_cast<uint32_t>(payload.size()));
  store_u32_le(header + 8, crc32(payload));
}

}  // namespace

template <class Entry>
Result<uint64_t> WalWriter::append_record(const Entry& entry) {
  const uint64_t n = entry.encoded_size();
  if (n > UINT32_MAX) {
    return IoError(IoErrorKind::InvalidInput, "a WAL record payload of " + std::to_string(n) +
                                                  " bytes exceeds the 4294967295 bytes a record frame can hold");
  }
  const uint64_t frame = kWalFrameHeaderBytes + n;
  if (frame <= capacity_ - buf_.size()) {
    // Every piece would be copied into the buffer, so the payload is
    // encoded there in place, behind room for its header.
    const size_t at = buf_.size();
    try {
      buf_.resize(at + kWalFrameHeaderBytes);
      encode_payload(entry, buf_);
    } catch (const std::bad_alloc&) {
      // No part of the record may stay in front of the next one.
      buf_.resize(at);
      throw;
    }
    store_frame_header(buf_.data() + at, std::string_view(buf_).substr(at + kWalFrameHeaderBytes));
    return frame;
  }
  // Cleared first: an encoding cut short by a failed allocation leaves
  // bytes behind.
  payload_.clear();
  encode_payload(entry, payload_);
  char header[kWalFrameHeaderBytes];
  store_frame_header(header, payload_);
  Status written = write({header, 4});
  if (written.ok()) written = write({header + 4, 4});
  if (written.ok()) written = write({header + 8, 4});
  if (written.ok()) written = write(payload_);
  if (payload_.capacity() > kRetainedPayloadBytes) {
    payload_ = std::string();
  } else {
    payload_.clear();
  }
  if (!written.ok()) return std::move(written).error();
  return frame;
}

Result<uint64_t> encode_wal_add_record(WalWriter& wal, const WalAddView& add) { return wal.append_record(add); }

Result<uint64_t> append_wal_batch_header(WalWriter& wal, const WalBatchHeader& batch) {
  const std::array<char, kWalBatchHeaderBytes> header = encode_wal_batch_header(batch);
  BX_TRY(wal.write({header.data(), header.size()}));
  return uint64_t{kWalBatchHeaderBytes};
}

Result<uint64_t> encode_wal_record(WalWriter& wal, const WalEntry& entry) { return wal.append_record(entry); }

}  // namespace brindlex
