#include "storage/wal_replay.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "common/file.h"
#include "common/hash.h"
#include "index/data_files.h"
#include "index/insert_delete.h"
#include "index/settings.h"
#include "storage/wal.h"
#include "vacuum/journal.h"

namespace brindlex {

namespace {

constexpr size_t kReadBufferBytes = 8192;
// The read budget of a legacy entry is the log's length plus this: a guard
// that refuses an absurd stored length before anything is allocated for it,
// while the end of the file stops every honest read first. The decoder
// charges the 4-byte tag against it too, which leaves end + 1020 bytes for
// the fields.
constexpr uint64_t kLegacyBudgetSlack = 1024;

constexpr std::string_view kGenerationRace =
    "wal.bin changed checkpoint/vacuum generation during replay; retry with a fresh reader";
constexpr std::string_view kDisappearedRace = "wal.bin disappeared during replay; reopen this reader";
constexpr std::string_view kShrankRace = "wal.bin shrank during replay; reopen this reader";

std::atomic<ReplayReadHook> g_read_hook{nullptr};

IoError race(std::string_view text) { return IoError(IoErrorKind::Interrupted, std::string(text)); }

// One line on standard error, written in one piece so that lines of
// concurrent writers do not interleave.
void warn(std::string line) {
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::string blanks(size_t n) { return std::string(n, ' '); }

IoError corruption_error(uint64_t at, const std::string& reason) {
  const std::string gap = blanks(30);
  return IoError(IoErrorKind::InvalidData,
                 "Brindlex wal.bin is corrupt at byte " + std::to_string(at) + " (" + reason +
                     "). This is a complete record that" + gap +
                     "failed verification, not an interrupted append, so records after it cannot be" + gap +
                     "recovered either. The WAL has NOT been modified. Set BRINDLEX_ALLOW_WAL_SKIP=1" + gap +
                     "to open with everything from that byte on DISCARDED.");
}

IoError apply_error(uint64_t at, const std::string& cause) {
  const std::string gap = blanks(42);
  return IoError(IoErrorKind::InvalidData,
                 "Brindlex wal.bin record at byte " + std::to_string(at) + " is committed but could not be applied (" +
                     cause + ")." + gap + "The WAL has NOT been modified. Fix the cause (for example a lowered" + gap +
                     "BRINDLEX_MAX_* limit), or set BRINDLEX_ALLOW_WAL_SKIP=1 to open while" + gap +
                     "DISCARDING that acknowledged write.");
}

// The first record that could not be read or verified.
struct Damage {
  std::string reason;
  // A whole record failed verification (rather than one cut short).
  bool complete = false;
};

// A buffered reader over the bytes [0, limit) of wal.bin, at a logical
// position that seek() sets. Reads at least as large as the buffer bypass
// it. The end of the file, or the limit, fails a read with UnexpectedEof
// "failed to fill whole buffer" after consuming what it delivered.
class WalLogReader final : public ByteReader {
 public:
  WalLogReader(const File& file, uint64_t limit)
      : file_(file), limit_(limit), buf_(std::make_unique<char[]>(kReadBufferBytes)) {}

  // The offset of the next byte a read delivers.
  uint64_t position() const { return file_pos_ - static_cast<uint64_t>(end_ - pos_); }
  // Continues at `offset`, dropping the buffered bytes.
  void seek(uint64_t offset) {
    file_pos_ = offset;
    pos_ = end_ = nullptr;
  }

 protected:
  Status read_slow(char* dst, size_t n) override {
    const size_t held = static_cast<size_t>(end_ - pos_);
    if (held != 0) std::memcpy(dst, pos_, held);
    pos_ = end_;
    dst += held;
    n -= held;
    if (n >= kReadBufferBytes) {
      while (n > 0) {
        BX_ASSIGN_OR_RETURN(size_t got, read_file(dst, n));
        if (got == 0) return end_of_file();
        dst += got;
        n -= got;
      }
      return {};
    }
    while (n > 0) {
      BX_ASSIGN_OR_RETURN(size_t got, read_file(buf_.get(), kReadBufferBytes));
      if (got == 0) return end_of_file();
      const size_t take = std::min(got, n);
      std::memcpy(dst, buf_.get(), take);
      pos_ = buf_.get() + take;
      end_ = buf_.get() + got;
      dst += take;
      n -= take;
    }
    return {};
  }

 private:
  // Up to n bytes at the file position, none at or past the limit.
  Result<size_t> read_file(char* dst, size_t n) {
    if (file_pos_ >= limit_) return size_t{0};
    const size_t want = static_cast<size_t>(std::min<uint64_t>(n, limit_ - file_pos_));
    BX_ASSIGN_OR_RETURN(size_t got, file_.read_at(dst, want, file_pos_));
    file_pos_ += got;
    return got;
  }
  static IoError end_of_file() { return IoError(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"); }

  const File& file_;
  const uint64_t limit_;
  uint64_t file_pos_ = 0;  // the offset of the byte after the buffered window
  std::unique_ptr<char[]> buf_;
};

enum class RecordRead { Good, Damaged, LogEnded };

// A legacy entry: a bare payload, as long as its decoding consumes.
RecordRead read_legacy_entry(WalLogReader& reader, uint64_t budget, WalEntry& entry, Damage& damage) {
  RecordDecoder decoder(reader, budget);
  Status decoded = decode_record(decoder, entry);
  if (decoded.ok()) return RecordRead::Good;
  damage = {decoded.error().to_string(), false};
  return RecordRead::Damaged;
}

// A frame whose magic was just read; `remaining` counts from the magic.
RecordRead read_frame(WalLogReader& reader, uint64_t remaining, std::string& payload, WalEntry& entry,
                      Damage& damage) {
  if (remaining < kWalFrameHeaderBytes) {
    damage = {"truncated v2 WAL record header", false};
    return RecordRead::Damaged;
  }
  char header_bytes[kWalFrameHeaderBytes];
  std::memcpy(header_bytes, kWalRecordMagic.data(), kWalRecordMagic.size());
  const size_t magic = kWalRecordMagic.size();
  if (Status read = reader.read_exact(header_bytes + magic, sizeof header_bytes - magic); !read.ok()) {
    damage = {"failed to read v2 WAL header: " + read.error().to_string(), false};
    return RecordRead::Damaged;
  }
  const WalFrameHeader header = *decode_wal_frame_header({header_bytes, sizeof header_bytes});
  const uint64_t after_header = remaining - kWalFrameHeaderBytes;
  if (header.payload_len > after_header) {
    damage = {"v2 WAL record length " + std::to_string(header.payload_len) + " exceeds " +
                  std::to_string(after_header) + " remaining bytes",
              false};
    return RecordRead::Damaged;
  }
  payload.resize(header.payload_len);
  if (Status read = reader.read_exact(payload.data(), payload.size()); !read.ok()) {
    damage = {"failed to read v2 WAL payload: " + read.error().to_string(), false};
    return RecordRead::Damaged;
  }
  if (!wal_payload_matches(header, payload)) {
    damage = {"v2 WAL record CRC mismatch (silent corruption)", true};
    return RecordRead::Damaged;
  }
  Result<WalEntry> decoded = decode_wal_record(payload);
  if (!decoded.ok()) {
    damage = {"v2 WAL record failed to decode: " + decoded.error().to_string(), true};
    return RecordRead::Damaged;
  }
  entry = std::move(decoded).value();
  return RecordRead::Good;
}

// The record at the reader's position `at`, `remaining` bytes before the end
// of the log. LogEnded when the file turned out shorter than it was.
Result<RecordRead> read_record(WalLogReader& reader, uint64_t at, uint64_t remaining, uint64_t legacy_budget,
                               std::string& payload, WalEntry& entry, Damage& damage) {
  if (remaining < kWalRecordMagic.size()) return read_legacy_entry(reader, legacy_budget, entry, damage);
  char magic[4];
  if (Status read = reader.read_exact(magic, sizeof magic); !read.ok()) {
    if (read.error().kind() == IoErrorKind::UnexpectedEof) return RecordRead::LogEnded;
    return std::move(read).error();
  }
  if (!starts_with_wal_magic({magic, sizeof magic})) {
    reader.seek(at);
    return read_legacy_entry(reader, legacy_budget, entry, damage);
  }
  return read_frame(reader, remaining, payload, entry, damage);
}

// A read-only replay whose start lies at or past the log's length `len`:
// nothing to read, but a log shorter than the start means it was reset.
Result<uint64_t> nothing_past_start(const std::string& dir, const StoreFileStatus& saved, uint64_t start,
                                    uint64_t len) {
  BX_TRY(check_replay_generation(dir, saved));
  if (len < start) return race(kShrankRace);
  return start;
}

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

ReplayReadHook set_replay_read_hook(ReplayReadHook hook) {
  return g_read_hook.exchange(hook, std::memory_order_acq_rel);
}

bool is_replay_race(const IoError& error) {
  return error.kind() == IoErrorKind::Interrupted && error.to_string().find("during replay") != std::string::npos;
}

Status check_replay_generation(const std::string& dir, const StoreFileStatus& saved) {
  const StoreFileStatus now = store_file_status(dir);
  if (now != saved) return race(kGenerationRace);
  if (now.back().present) return race(kGenerationRace);  // checkpoint.pending
  BX_ASSIGN_OR_RETURN(std::optional<VacuumJournal> journal, read_vacuum_journal(dir));
  if (journal.has_value()) return race(kGenerationRace);
  return {};
}

bool intact_record_follows(const std::string& wal_path, uint64_t from, uint64_t to) {
  if (from >= to) return false;
  Result<File> file = File::open(wal_path, {});
  if (!file.ok()) return false;
  const uint64_t want = to - from;
  std::unique_ptr<char[]> bytes(new (std::nothrow) char[want]);
  if (bytes == nullptr) return false;
  uint64_t n = 0;
  while (n < want) {
    Result<size_t> got = file->read_at(bytes.get() + n, want - n, from + n);
    if (!got.ok()) return false;
    if (*got == 0) break;
    n += *got;
  }
  const std::string_view view(bytes.get(), n);
  for (size_t i = view.find(kWalRecordMagic); i != std::string_view::npos; i = view.find(kWalRecordMagic, i + 1)) {
    const std::optional<WalFrameHeader> header = decode_wal_frame_header(view.substr(i));
    if (!header.has_value()) return false;  // fewer than 12 bytes left: no later frame fits either
    if (header->payload_len > n - i - kWalFrameHeaderBytes) continue;
    if (wal_payload_matches(*header, view.substr(i + kWalFrameHeaderBytes, header->payload_len))) return true;
  }
  return false;
}

Status apply_wal_entry(CoreIndex& index, const WalEntry& entry, uint64_t offset, bool allow_skip) {
  if (const auto* del = std::get_if<WalEntry::Delete>(&entry.value)) {
    delete_by_external_id(index, del->id);
    return {};
  }
  const auto& add = std::get<WalEntry::Add>(entry.value);
  std::optional<StringSet> skip;
  if (add.skip_index.has_value()) skip.emplace(add.skip_index->begin(), add.skip_index->end());
  std::optional<std::string_view> title;
  if (add.title.has_value()) title = *add.title;
  // Limits were checked when the record was admitted; a lowered setting
  // must not refuse what was acknowledged.
  Status inserted =
      insert_document(index, {add.id, add.content, title, add.metadata, skip ? &*skip : nullptr}, false);
  if (inserted.ok()) return {};
  if (!allow_skip) return apply_error(offset, inserted.error().to_string());
  warn("Warning: Brindlex wal.bin record at byte " + std::to_string(offset) + " could not be applied (" +
       inserted.error().to_string() +
       "); skipping it because BRINDLEX_ALLOW_WAL_SKIP is set. THIS DISCARDS AN ACKNOWLEDGED WRITE.");
  return {};
}

Status apply_wal_batch(const std::string& dir, CoreIndex& index, const std::vector<CollectedWalEntry>& entries,
                       const StoreFileStatus& saved, bool allow_skip) {
  BX_TRY(check_replay_generation(dir, saved));
  for (const CollectedWalEntry& e : entries) BX_TRY(apply_wal_entry(index, e.entry, e.offset, allow_skip));
  return {};
}

Result<uint64_t> replay_wal(const std::string& dir, CoreIndex& index, bool writable) {
  if (writable) return replay_wal_from(dir, index, true, 0, StoreFileStatus{});
  return replay_wal_from(dir, index, false, 0, store_file_status(dir));
}

Result<uint64_t> replay_wal_from(const std::string& dir, CoreIndex& index, bool writable, uint64_t start,
                                 const StoreFileStatus& saved) {
  const std::string path = store_file_path(dir, kWalFileName);
  Result<FileMeta> meta = metadata(path);
  if (!meta.ok()) {
    if (meta.error().kind() != IoErrorKind::NotFound) return std::move(meta).error();
    if (writable) return start;
    BX_TRY(check_replay_generation(dir, saved));
    if (start > 0) return race(kDisappearedRace);
    return start;
  }
  if (!writable && start >= meta->size) return nothing_past_start(dir, saved, start, meta->size);

  // Writable: a torn tail is cut off through this handle.
  BX_ASSIGN_OR_RETURN(File file, File::open(path, {.read = true, .write = writable}));
  // Bytes appended after this point belong to the next replay.
  BX_ASSIGN_OR_RETURN(const uint64_t end, file.size());
  const uint64_t max_bytes = env_u64(kMaxWalBytesSetting, kDefaultMaxWalBytes);
  if (end > max_bytes) {
    return IoError(IoErrorKind::InvalidData, "wal.bin exceeds sane limit: " + std::to_string(end) + " bytes > " +
                                                 std::to_string(max_bytes) + " bytes");
  }
  const bool allow_skip = env_bool(kAllowWalSkipSetting, false);
  const uint64_t legacy_budget = saturating_add(end, kLegacyBudgetSlack);
  if (start > 0 && start >= end) {
    if (writable) return start;
    return nothing_past_start(dir, saved, start, end);
  }

  WalLogReader reader(file, end);
  reader.seek(start);
  uint64_t last_good = start;
  std::vector<CollectedWalEntry> collected;
  std::string payload;  // reused by every frame
  WalEntry entry;
  while (reader.position() < end) {
    const uint64_t at = reader.position();
    Damage damage;
    BX_ASSIGN_OR_RETURN(const RecordRead read, read_record(reader, at, end - at, legacy_budget, payload, entry, damage));
    if (read == RecordRead::LogEnded) break;
    if (read == RecordRead::Good) {
      if (writable) {
        BX_TRY(apply_wal_entry(index, entry, at, allow_skip));
      } else {
        collected.push_back({std::move(entry), at});
      }
      last_good = reader.position();
      continue;
    }
    if (!damage.complete && intact_record_follows(path, at + 1, end)) {
      damage.reason += " \u2014 and an intact record follows it, so this is damage inside the log rather than an "
                       "interrupted append";
      damage.complete = true;
    }
    if (damage.complete && !allow_skip) {
      // A read-only reader whose offset predates a peer's checkpoint reads
      // whatever now lies there: the race, not the damage, is the news.
      if (!writable) BX_TRY(check_replay_generation(dir, saved));
      return corruption_error(at, damage.reason);
    }
    if (!writable) break;
    warn("Warning: Brindlex wal.bin is corrupt or truncated near byte " + std::to_string(last_good) + " (" +
         damage.reason + "). Truncating to the last valid entry.");
    // Cut and synced before the open goes on, so that records appended
    // from now on follow the last good record and no replay meets the
    // torn bytes again.
    BX_TRY(file.set_len(last_good));
    BX_TRY(file.sync());
    return last_good;
  }
  if (writable) return last_good;

  if (ReplayReadHook hook = g_read_hook.load(std::memory_order_acquire)) hook(dir);
  // A peer's checkpoint empties the log; entries read from its old bytes
  // may belong to a generation the snapshot already holds.
  uint64_t now_len = 0;
  if (Result<FileMeta> now = metadata(path); now.ok()) {
    now_len = now->size;
  } else if (now.error().kind() != IoErrorKind::NotFound) {
    return std::move(now).error();
  }
  if (now_len < end) {
    return race("wal.bin shrank from " + std::to_string(end) + " to " + std::to_string(now_len) +
                " bytes during replay: a peer checkpointed while this read-only view was being assembled");
  }
  BX_TRY(apply_wal_batch(dir, index, collected, saved, allow_skip));
  return last_good;
}

}  // namespace brindlex
