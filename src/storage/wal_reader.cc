#include "storage/wal_reader.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "common/endian.h"
#include "common/saturating.h"
#include "storage/crc32.h"
#include "storage/wal_format.h"

namespace brindlex {

namespace {

constexpr size_t kReadBufferBytes = 8192;
// The scan for an intact record reads the rest of the log in pieces of this
// size, so that it needs no memory in proportion to the log.
constexpr size_t kScanPieceBytes = size_t{4} << 20;
constexpr size_t kZeroCheckBytes = size_t{64} << 10;
// The read budget of a legacy entry is the log's length plus this: a guard
// that refuses an absurd stored length before anything is allocated for it,
// while the end of the file stops every honest read first. The decoder
// charges the 4-byte tag against it too, which leaves end + 1020 bytes for
// the fields.
constexpr uint64_t kLegacyBudgetSlack = 1024;

constexpr std::string_view kIntactFollows =
    " \u2014 and an intact record follows it, so this is damage inside the log rather than an interrupted append";

// Reads up to n bytes at `at`, fewer only where the file ends.
Result<size_t> read_fully(const File& file, char* dst, size_t n, uint64_t at) {
  size_t got = 0;
  while (got < n) {
    BX_ASSIGN_OR_RETURN(const size_t k, file.read_at(dst + got, n - got, at + got));
    if (k == 0) break;
    got += k;
  }
  return got;
}

// A buffer of n bytes, or OutOfMemory: the scans that need one must fail
// rather than answer for bytes they did not read.
Result<std::unique_ptr<char[]>> scan_buffer(size_t n) {
  std::unique_ptr<char[]> bytes(new (std::nothrow) char[n]);
  if (bytes == nullptr) {
    return IoError(IoErrorKind::OutOfMemory,
                   "could not allocate " + std::to_string(n) + " bytes to scan " + std::string(kWalFile));
  }
  return bytes;
}

// What the n bytes at `at` hold against the CRC-32 `crc`.
enum class StoredCrc { Matches, Differs, FileEnded };

// Checks the n bytes at `at` against `crc`, read through `scratch`: memory
// bounded by the scratch, whatever n is.
Result<StoredCrc> check_stored_crc(const File& file, uint64_t at, uint64_t n, uint32_t crc, char* scratch,
                                   size_t scratch_len) {
  Crc32State state = crc32_state_new();
  while (n > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(n, scratch_len));
    BX_ASSIGN_OR_RETURN(const size_t got, read_fully(file, scratch, want, at));
    if (got < want) return StoredCrc::FileEnded;
    state.update(std::string_view(scratch, got));
    at += got;
    n -= got;
  }
  return state.value() == crc ? StoredCrc::Matches : StoredCrc::Differs;
}

Result<bool> intact_frame_in(const File& file, uint64_t from, uint64_t to) {
  if (from >= to) return false;
  BX_ASSIGN_OR_RETURN(std::unique_ptr<char[]> piece, scan_buffer(kScanPieceBytes));
  std::unique_ptr<char[]> scratch;  // for payloads that run past the piece
  uint64_t base = from;             // the file offset of piece[0]
  size_t held = 0;
  for (;;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kScanPieceBytes - held, to - base - held));
    BX_ASSIGN_OR_RETURN(const size_t got, read_fully(file, piece.get() + held, want, base + held));
    held += got;
    const bool last = got < want || base + held >= to;
    const std::string_view view(piece.get(), held);
    // Headers that start here and fit the piece; a later one is looked at
    // with the next piece.
    const size_t starts = held >= kWalFrameHeaderBytes ? held - kWalFrameHeaderBytes + 1 : 0;
    for (size_t i = view.find(kWalRecordMagic); i < starts; i = view.find(kWalRecordMagic, i + 1)) {
      const WalFrameHeader header = *decode_wal_frame_header(view.substr(i));
      const uint64_t payload_at = base + i + kWalFrameHeaderBytes;
      if (header.payload_len > to - payload_at) continue;
      if (i + kWalFrameHeaderBytes + header.payload_len <= held) {
        if (wal_payload_matches(header, view.substr(i + kWalFrameHeaderBytes, header.payload_len))) return true;
        continue;
      }
      if (scratch == nullptr) {
        BX_ASSIGN_OR_RETURN(scratch, scan_buffer(kZeroCheckBytes));
      }
      BX_ASSIGN_OR_RETURN(const StoredCrc stored, check_stored_crc(file, payload_at, header.payload_len,
                                                                   header.payload_crc, scratch.get(), kZeroCheckBytes));
      if (stored == StoredCrc::Matches) return true;
    }
    if (last) return false;
    const size_t keep = held - starts;
    std::memmove(piece.get(), piece.get() + starts, keep);
    base += starts;
    held = keep;
  }
}

// The offset of the first non-zero byte of [from, to) that the file holds,
// `to` when there is none.
Result<uint64_t> first_nonzero(const File& file, uint64_t from, uint64_t to) {
  BX_ASSIGN_OR_RETURN(std::unique_ptr<char[]> piece, scan_buffer(kZeroCheckBytes));
  while (from < to) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kZeroCheckBytes, to - from));
    BX_ASSIGN_OR_RETURN(const size_t got, read_fully(file, piece.get(), want, from));
    const char* const begin = piece.get();
    const char* const hit = std::find_if(begin, begin + got, [](char c) { return c != 0; });
    if (hit != begin + got) return from + static_cast<uint64_t>(hit - begin);
    if (got < want) break;
    from += got;
  }
  return to;
}

IoError end_of_file() { return IoError(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"); }

}  // namespace

// A buffered reader over the bytes [0, limit) of wal.bin, at a logical
// position that seek() sets. Reads at least as large as the buffer bypass
// it. The end of the file, or the limit, fails a read with UnexpectedEof
// "failed to fill whole buffer" after consuming what it delivered. Any other
// read failure is kept (failure()): the decoders above it may fold it into
// their own texts, and it must not pass for damage.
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
  // The first read failure other than the end of the file.
  const std::optional<IoError>& failure() const { return failure_; }

  // check_stored_crc of the n bytes at `at`, read from the file around the
  // buffer, which stays as it is. Nothing when a read failed: the failure
  // is kept.
  std::optional<StoredCrc> check_ahead(uint64_t at, uint64_t n, uint32_t crc, char* scratch, size_t scratch_len) {
    Result<StoredCrc> stored = check_stored_crc(file_, at, n, crc, scratch, scratch_len);
    if (stored.ok()) return *stored;
    if (!failure_) failure_ = std::move(stored).error();
    return std::nullopt;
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
    Result<size_t> got = file_.read_at(dst, want, file_pos_);
    if (!got.ok()) {
      if (!failure_) failure_ = got.error();
      return std::move(got).error();
    }
    file_pos_ += *got;
    return *got;
  }

  const File& file_;
  const uint64_t limit_;
  uint64_t file_pos_ = 0;  // the offset of the byte after the buffered window
  std::unique_ptr<char[]> buf_;
  std::optional<IoError> failure_;
};

namespace {

enum class RecordRead { Good, Damaged };

// Damage before it is classified: `scan_from` is where the search for an
// intact record after an incomplete one starts; nothing when the damage
// runs to the end of the log, so that nothing can follow it.
struct FoundDamage {
  std::string reason;
  bool complete = false;
  std::optional<uint64_t> scan_from;
};

FoundDamage incomplete(std::string reason, uint64_t at) { return {std::move(reason), false, at + 1}; }
FoundDamage complete(std::string reason) { return {std::move(reason), true, std::nullopt}; }
FoundDamage torn_to_end(std::string reason) { return {std::move(reason), false, std::nullopt}; }

// The entry that a run of zero bytes decodes to as a legacy entry: an Add
// whose texts are all empty, without title or skip list (30 bytes). An Add
// of an empty id with anything in it is a document like any other.
bool is_zero_record(const WalEntry& entry) {
  const auto* add = std::get_if<WalEntry::Add>(&entry.value);
  return add != nullptr && *add == WalEntry::Add{};
}

std::string zero_run_reason(uint64_t at) {
  return "zero bytes from byte " + std::to_string(at) + " to the end of the log";
}

std::string zeros_before_data_reason(uint64_t at, uint64_t data) {
  return "zero bytes from byte " + std::to_string(at) + " to byte " + std::to_string(data) +
         ", followed by non-zero bytes";
}

// A legacy entry: a bare payload, as long as its decoding consumes.
RecordRead read_legacy_entry(WalLogReader& reader, uint64_t at, uint64_t budget, WalEntry& entry, FoundDamage& damage) {
  RecordDecoder decoder(reader, budget);
  Status decoded = decode_record(decoder, entry);
  if (decoded.ok()) return RecordRead::Good;
  damage = incomplete(decoded.error().to_string(), at);
  return RecordRead::Damaged;
}

// The texts of a header cut short: by the end of the log (`truncated`), or by
// the end of the file met while reading it (`failed`, with the read error).
struct HeaderDamage {
  std::string_view truncated;
  std::string_view failed;
};

// Completes the header at `at` whose magic was just read, `remaining` bytes
// before the end of the log: `header` (of N bytes) gets the magic and the
// N - 4 bytes after it. False, with the damage, when the log or the file ends
// first, or when a read fails (the reader keeps that failure).
template <size_t N>
bool read_header(WalLogReader& reader, std::string_view magic, char (&header)[N], uint64_t remaining,
                 const HeaderDamage& texts, uint64_t at, FoundDamage& damage) {
  if (remaining < N) {
    damage = incomplete(std::string(texts.truncated), at);
    return false;
  }
  std::memcpy(header, magic.data(), kWalMagicBytes);
  Status read = reader.read_exact(header + kWalMagicBytes, N - kWalMagicBytes);
  if (read.ok()) return true;
  damage = incomplete(std::string(texts.failed) + read.error().to_string(), at);
  return false;
}

constexpr std::string_view kCrcMismatch = "v2 WAL record CRC mismatch (silent corruption)";
constexpr std::string_view kPayloadReadFailed = "failed to read v2 WAL payload: ";

// A frame at `at` whose magic was just read; `remaining` counts from the
// magic to the end of what the frame may occupy. A failed read is Damaged
// too: the reader keeps the failure, which its caller returns instead.
RecordRead read_frame(WalLogReader& reader, uint64_t at, uint64_t remaining, std::string& payload, WalEntry& entry,
                      FoundDamage& damage) {
  char header_bytes[kWalFrameHeaderBytes];
  if (!read_header(reader, kWalRecordMagic, header_bytes, remaining,
                   {"truncated v2 WAL record header", "failed to read v2 WAL header: "}, at, damage)) {
    return RecordRead::Damaged;
  }
  const WalFrameHeader header = *decode_wal_frame_header({header_bytes, sizeof header_bytes});
  const uint64_t after_header = remaining - kWalFrameHeaderBytes;
  // Checked before anything is allocated for the payload.
  if (header.payload_len > after_header) {
    damage = incomplete("v2 WAL record length " + std::to_string(header.payload_len) + " exceeds " +
                            std::to_string(after_header) + " remaining bytes",
                        at);
    return RecordRead::Damaged;
  }
  // Read in place when the reader's buffer holds the payload whole.
  std::string_view bytes;
  if (const char* p = reader.borrow(header.payload_len)) {
    bytes = {p, header.payload_len};
  } else {
    // A damaged length that still fits the log must not size an allocation:
    // a payload larger than the read buffer and than the memory earlier
    // payloads left has its checksum checked in bounded pieces first. One
    // that fits that memory needs no allocation and is read once.
    if (header.payload_len > std::max(payload.capacity(), kReadBufferBytes)) {
      const std::unique_ptr<char[]> scratch = std::make_unique_for_overwrite<char[]>(kZeroCheckBytes);
      const std::optional<StoredCrc> stored = reader.check_ahead(at + kWalFrameHeaderBytes, header.payload_len,
                                                                 header.payload_crc, scratch.get(), kZeroCheckBytes);
      if (stored == StoredCrc::Differs) {
        damage = complete(std::string(kCrcMismatch));
        return RecordRead::Damaged;
      }
      if (stored != StoredCrc::Matches) {
        const IoError failed = stored ? end_of_file() : *reader.failure();
        damage = incomplete(std::string(kPayloadReadFailed) + failed.to_string(), at);
        return RecordRead::Damaged;
      }
    }
    payload.resize(header.payload_len);
    if (Status read = reader.read_exact(payload.data(), payload.size()); !read.ok()) {
      damage = incomplete(std::string(kPayloadReadFailed) + read.error().to_string(), at);
      return RecordRead::Damaged;
    }
    bytes = payload;
  }
  // Also after the pre-check: these are the bytes that are decoded.
  if (!wal_payload_matches(header, bytes)) {
    damage = complete(std::string(kCrcMismatch));
    return RecordRead::Damaged;
  }
  if (Status decoded = decode_wal_record(bytes, entry); !decoded.ok()) {
    damage = complete("v2 WAL record failed to decode: " + decoded.error().to_string());
    return RecordRead::Damaged;
  }
  return RecordRead::Good;
}

}  // namespace

WalRecordReader::WalRecordReader(const File& file, uint64_t start, uint64_t end)
    : file_(file),
      end_(end),
      legacy_budget_(saturating_add(end, kLegacyBudgetSlack)),
      reader_(std::make_unique<WalLogReader>(file, end)) {
  reader_->seek(start);
}

WalRecordReader::~WalRecordReader() = default;

uint64_t WalRecordReader::position() const { return reader_->position(); }

namespace {

// Reads the batch whose magic was just read at `at`, every frame of it into
// `entries`, or finds its damage (a failed read is Damaged too, as for
// read_frame).
Result<RecordRead> read_batch(WalLogReader& reader, const File& file, uint64_t at, uint64_t end, std::string& payload,
                              std::vector<CollectedWalEntry>& entries, FoundDamage& damage) {
  const uint64_t remaining = end - at;
  char header_bytes[kWalBatchHeaderBytes];
  if (!read_header(reader, kWalBatchMagic, header_bytes, remaining,
                   {"truncated WAL batch header", "failed to read WAL batch header: "}, at, damage)) {
    return RecordRead::Damaged;
  }
  const std::optional<WalBatchHeader> batch = decode_wal_batch_header({header_bytes, sizeof header_bytes});
  if (!batch) {
    damage = complete("WAL batch header CRC mismatch (silent corruption)");
    return RecordRead::Damaged;
  }
  const uint64_t after_header = remaining - kWalBatchHeaderBytes;
  if (batch->bytes > after_header) {
    // The write of the batch never finished: every byte after the header
    // belongs to it, so nothing intact can follow.
    damage = torn_to_end("unfinished WAL batch of " + std::to_string(batch->records) + " records (" +
                         std::to_string(batch->bytes) + " bytes) with " + std::to_string(after_header) +
                         " bytes left in the log");
    return RecordRead::Damaged;
  }
  const uint64_t batch_end = at + kWalBatchHeaderBytes + batch->bytes;
  WalEntry entry;
  for (uint64_t p = reader.position(); p < batch_end; p = reader.position()) {
    char magic[kWalMagicBytes];
    Status read = p + kWalMagicBytes <= batch_end ? reader.read_exact(magic, sizeof magic)
                                                  : Status(IoError(IoErrorKind::UnexpectedEof, ""));
    if (read.ok() && starts_with_wal_magic({magic, sizeof magic})) {
      if (read_frame(reader, p, batch_end - p, payload, entry, damage) == RecordRead::Good) {
        entries.push_back({std::move(entry), p});
        continue;
      }
      damage.reason = "WAL batch record at byte " + std::to_string(p) + ": " + damage.reason;
      return RecordRead::Damaged;
    }
    if (reader.failure()) return RecordRead::Damaged;
    BX_ASSIGN_OR_RETURN(const uint64_t data, first_nonzero(file, p, end));
    if (data == end) {
      damage = torn_to_end(zero_run_reason(p));
    } else {
      damage = incomplete(
          "WAL batch at byte " + std::to_string(at) + " holds no v2 WAL record at byte " + std::to_string(p), p);
    }
    return RecordRead::Damaged;
  }
  if (entries.size() != batch->records) {
    damage = complete("WAL batch announces " + std::to_string(batch->records) + " records but holds " +
                      std::to_string(entries.size()));
    return RecordRead::Damaged;
  }
  return RecordRead::Good;
}

}  // namespace

Result<WalRead> WalRecordReader::next(std::vector<CollectedWalEntry>& entries, WalDamage& damage) {
  WalLogReader& reader = *reader_;
  const uint64_t at = reader.position();
  record_start_ = at;
  if (at >= end_) {
    entries.clear();
    return WalRead::End;
  }
  const uint64_t remaining = end_ - at;
  // A single record is decoded over the entry of the one before: assigning
  // to it costs less than building and destroying one per record.
  auto single = [&]() -> CollectedWalEntry& {
    entries.resize(1);
    entries.front().offset = at;
    return entries.front();
  };
  FoundDamage found;
  RecordRead read = RecordRead::Good;
  try {
    bool legacy = remaining < kWalMagicBytes;
    if (!legacy) {
      char magic[kWalMagicBytes];
      if (Status got = reader.read_exact(magic, sizeof magic); !got.ok()) {
        entries.clear();
        // The file became shorter while it was read.
        if (got.error().kind() == IoErrorKind::UnexpectedEof) return WalRead::End;
        return std::move(got).error();
      }
      const std::string_view word(magic, sizeof magic);
      if (starts_with_wal_magic(word)) {
        read = read_frame(reader, at, remaining, payload_, single().entry, found);
      } else if (starts_with_wal_batch_magic(word)) {
        entries.clear();
        BX_ASSIGN_OR_RETURN(read, read_batch(reader, file_, at, end_, payload_, entries, found));
      } else {
        reader.seek(at);
        legacy = true;
      }
    }
    if (legacy) {
      WalEntry& entry = single().entry;
      read = read_legacy_entry(reader, at, legacy_budget_, entry, found);
      if (read == RecordRead::Good && is_zero_record(entry)) {
        // Zero bytes are no record, whatever follows them (a file system may
        // extend a file with zeros before a crash; damage may zero it). Were
        // they one only when something follows, cutting what follows would
        // make the next replay drop them.
        BX_ASSIGN_OR_RETURN(const uint64_t data, first_nonzero(file_, reader.position(), end_));
        found = data == end_ ? torn_to_end(zero_run_reason(at)) : complete(zeros_before_data_reason(at, data));
        read = RecordRead::Damaged;
      }
    }
  } catch (const std::bad_alloc&) {
    // A record (its payload, its texts or a batch's entries) larger than the
    // memory left: an error of the replay, not damage of the log.
    entries.clear();
    return IoError(IoErrorKind::OutOfMemory, "out of memory while reading the " + std::string(kWalFile) +
                                                 " record at byte " + std::to_string(at));
  }
  if (read == RecordRead::Good) return WalRead::Entries;
  entries.clear();
  if (reader.failure()) return *reader.failure();
  if (!found.complete && found.scan_from) {
    BX_ASSIGN_OR_RETURN(const bool intact, intact_frame_in(file_, *found.scan_from, end_));
    if (intact) {
      found.reason += kIntactFollows;
      found.complete = true;
    }
  }
  damage = {std::move(found.reason), found.complete};
  return WalRead::Damaged;
}

Result<bool> intact_record_follows(const std::string& wal_path, uint64_t from, uint64_t to) {
  if (from >= to) return false;
  BX_ASSIGN_OR_RETURN(File file, File::open(wal_path, {}));
  return intact_frame_in(file, from, to);
}

}  // namespace brindlex
