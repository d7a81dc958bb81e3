// Writes the seed corpus of every fuzz target under the directory given as
// the only argument, one subdirectory per target (named as the target
// without its "fuzz_" prefix). The file seeds come from a small store that
// the engine itself writes: documents added, deleted and persisted, more
// added after the checkpoint, and vacuums stopped at their failpoints (the
// journal of each stage also as the vacuum's writer gives it); the older
// snapshot layouts are re-encoded from its snapshot. The text seeds
// are the texts that store was fed.
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "api/maintenance.h"
#include "api/open_store.h"
#include "api/teardown.h"
#include "api/write_methods.h"
#include "common/file.h"
#include "common/row_set.h"
#include "fuzz_util.h"
#include "storage/record_codec.h"
#include "storage/snapshot_loader.h"
#include "storage/snapshot_writer.h"
#include "storage/store_identity.h"
#include "storage/wal.h"
#include "vacuum/journal.h"

using namespace brindlex;

namespace {

struct Doc {
  const char* id;
  const char* title;
  const char* content;
  const char* metadata;
};

const Doc kDocs[] = {
    {"doc-1", "Getting started", "The quick brown fox jumps over the lazy dog. Version 2.0-beta ships today.",
     R"({"n":1,"s":"x","b":true,"tags":["red","blue"],"f":1.5})"},
    {"doc-2", "Markup", "<p>Some <b>bold</b> text &amp; an <a href=\"x\">anchor</a></p> end",
     R"({"n":2,"s":"y","b":false,"nested":{"k":[1,2,{"d":null}]}})"},
    {"doc-3", nullptr, "Straße, Œuvre, ÉCOLE, ﬁne, Ⅻ, 한국어 텍스트, 東京, Ωμέγα, naïve café",
     R"({"n":-3.25e2,"big":9007199254740993,"s":"\u00e9\u0000\ud83d\ude00"})"},
    {"doc-4", "Compounds", "e-mail x.y/z 3.14 1-2-3 a-b wi-fi co-op U.S.A. v1.2.3",
     R"({"tags":[1,2.5,"1",true,null]})"},
    {"doc-5", "Deleted", "this one is deleted before the checkpoint", R"({"n":5})"},
};
const Doc kLater[] = {
    {"doc-6", "After", "written after the checkpoint, found in the log", R"({"n":6,"s":"x","new":"v"})"},
    {"doc-7", nullptr, "another logged document with   white\tspace\nand lines", "{}"},
};

const char* const kFilters[] = {
    R"({"n":1})",
    R"({"n":{"$gt":1,"$lte":6}})",
    R"({"s":{"$in":["x","y"]},"b":true})",
    R"({"$or":[{"tags":"red"},{"n":{"$lt":0}}]})",
    R"({"$and":[{"n":{"$exists":true}},{"$not":{"s":"x"}}]})",
    R"({"tags":{"$nin":["blue",1]},"z":null})",
    R"({"id":"doc-1"})",
    R"({"big":9007199254740993,"f":{"$ne":1.5}})",
    R"({"s":{"$not":{"$eq":"y"}},"n":{"$gte":-325}})",
};

const char* const kQueries[] = {
    "quick brown",
    "\"lazy dog\" OR fox^2",
    "title:started AND NOT body:markup",
    "+fox -dog (brown OR red)^0.5",
    "body:\"white space\" title:(after OR compounds)",
    "e-mail 3.14 Straße 東京",
    "((a AND b) OR (c NOT d)) e^1e9",
};

class Seeds {
 public:
  explicit Seeds(std::string root) : root_(std::move(root)) { ::mkdir(root_.c_str(), 0755); }
  void add(const std::string& target, std::string_view bytes) {
    const std::string dir = root_ + "/" + target;
    ::mkdir(dir.c_str(), 0755);
    fuzz::write_file(dir + "/seed-" + std::to_string(++count_), bytes);
  }

 private:
  std::string root_;
  size_t count_ = 0;
};

void must(bool ok, const char* what) {
  if (!ok) fuzz::fail(what);
}

void add_docs(const Brindlex& handle, std::span<const Doc> docs) {
  for (const Doc& d : docs) {
    std::optional<std::string_view> title;
    if (d.title != nullptr) title = d.title;
    must(add_document(handle, d.id, d.content, title, std::string_view(d.metadata), std::nullopt).ok(), "add");
  }
}

// The framed records of a log and their payloads.
std::vector<std::string> wal_payloads(std::string_view wal) {
  std::vector<std::string> out;
  while (std::optional<WalFrameHeader> h = decode_wal_frame_header(wal)) {
    if (wal.size() < kWalFrameHeaderBytes + h->payload_len) break;
    out.emplace_back(wal.substr(kWalFrameHeaderBytes, h->payload_len));
    wal.remove_prefix(kWalFrameHeaderBytes + h->payload_len);
  }
  return out;
}

std::string encode_elements(const SnapshotData& snapshot, size_t elements) {
  std::string out;
  StringSink sink(out);
  must(write_snapshot_elements(sink, snapshot_view_of(snapshot), elements).ok(), "encode a snapshot");
  return out;
}

SnapshotData load(const std::string& path) {
  Result<std::optional<LoadedSnapshot>> loaded = load_snapshot(path, false);
  must(loaded.ok() && loaded->has_value(), "load the snapshot");
  return std::move((*loaded)->data);
}

void put_u64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

void put_row_set(std::string& out, const RowSet& set) {
  std::string bytes;
  set.encode_portable(bytes);
  put_u64(out, bytes.size());
  out += bytes;
}

// The oldest layout: the second layout's elements with a numeric index of the
// oldest form (32 slices, u32 keys) for the field "n" over the live rows.
std::string encode_v1(const std::string& snapshot_path) {
  SnapshotData without_numeric = load(snapshot_path);
  without_numeric.field_bsi.clear();
  const std::string v2 = encode_elements(without_numeric, kSnapshotV2Elements);
  SnapshotData tail_only = load(snapshot_path);
  tail_only.text[TextField::Body].postings.clear();
  tail_only.text[TextField::Title].postings.clear();
  tail_only.field_values.clear();
  tail_only.field_bsi.clear();
  // The four empty maps of elements 0 to 3 are 8 bytes each.
  const size_t tail_len = encode_elements(tail_only, kSnapshotV2Elements).size() - 32;
  const size_t prefix_len = v2.size() - tail_len - 8;
  std::string out = v2.substr(0, prefix_len);
  put_u64(out, 1);
  put_u64(out, 1);
  out += "n";
  for (int slice = 0; slice < 32; ++slice) put_row_set(out, slice % 3 == 0 ? without_numeric.valid : RowSet());
  put_row_set(out, without_numeric.valid);
  out += std::string("\x00\x00\x80\x3f\x00\x00\xc0\x40\x1e", 9);
  out += v2.substr(prefix_len + 8);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
    return 2;
  }
  Seeds seeds(argv[1]);
  fuzz::ScratchDir store;
  const std::string& dir = store.path();
  const auto file = [&](std::string_view name) {
    Result<std::string> bytes = read_file(store.file(name));
    must(bytes.ok(), "read a store file");
    return std::move(bytes).value();
  };

  // The store: a checkpoint over five documents (one deleted), then two more
  // and a delete in the log only.
  Result<Brindlex, PendingException> opened = open_store(dir, {.wal_sync_interval_ms = 0});
  must(opened.ok(), "open the store");
  add_docs(*opened, kDocs);
  must(delete_document(*opened, "doc-5").ok(), "delete");
  must(persist_store(*opened).ok(), "persist");
  const std::string snapshot = file("snapshot.bin");
  const std::string integrity = file(kIntegrityFile);
  const std::string store_id = file(kStoreIdFile);
  const std::string witness = file(kSnapshotWitnessFile);
  add_docs(*opened, kLater);
  must(delete_document(*opened, "doc-2").ok(), "delete");
  close_handle(std::move(opened).value());
  const std::string wal = file(kWalFile);

  // Log, records and their legacy form (bare payloads one after another).
  seeds.add("wal_replay", wal);
  std::string legacy;
  for (const std::string& payload : wal_payloads(wal)) {
    seeds.add("record", payload);
    legacy += payload;
  }
  seeds.add("wal_replay", legacy);

  // Snapshot in every layout; its row sets.
  seeds.add("snapshot", snapshot);
  const SnapshotData data = load(store.file("snapshot.bin"));
  for (size_t elements : {kSnapshotV4Elements, kSnapshotV3Elements, kSnapshotV2Elements}) {
    seeds.add("snapshot", encode_elements(data, elements));
  }
  seeds.add("snapshot", encode_v1(store.file("snapshot.bin")));
  for (const RowSet* set : {&data.valid, &data.deleted}) {
    std::string bytes;
    set->encode_portable(bytes);
    seeds.add("row_set", bytes);
  }
  size_t postings = 0;
  for (const auto& entry : data.text[TextField::Body].postings) {
    if (++postings > 4) break;
    std::string bytes;
    entry.second->encode_portable(bytes);
    seeds.add("row_set", bytes);
  }
  std::string dense_bytes;
  RowSet::range(0, 70000).encode_portable(dense_bytes);
  seeds.add("row_set", dense_bytes);

  // Manifest and sidecars.
  seeds.add("integrity", integrity);
  seeds.add("identity", fuzz::join_parts({store_id, witness, snapshot, integrity}));
  seeds.add("identity", fuzz::join_parts({store_id, witness, snapshot, std::nullopt}));
  seeds.add("identity", fuzz::join_parts({store_id, std::nullopt, std::nullopt, std::nullopt}));

  // Vacuums stopped at each failpoint leave their journal and intent behind.
  for (uint8_t stage = 0; stage <= static_cast<uint8_t>(VacuumStage::WalReset); ++stage) {
    const std::string name(vacuum_failpoint_name(static_cast<VacuumStage>(stage)));
    ::setenv(kVacuumFailStageSetting, name.c_str(), 1);
    Result<Brindlex, PendingException> again = open_store(dir, {.wal_sync_interval_ms = 0});
    if (!again.ok()) continue;
    (void)vacuum_store(*again);
    close_handle(std::move(again).value());
    ::unsetenv(kVacuumFailStageSetting);
    std::optional<std::string> journal, intent;
    if (vacuum_file_exists(store.file(kVacuumJournalFile))) journal = file(kVacuumJournalFile);
    if (vacuum_file_exists(store.file(kVacuumIntentFile))) intent = file(kVacuumIntentFile);
    if (!journal) continue;
    seeds.add("vacuum_journal", fuzz::join_parts({journal, intent, std::nullopt, file("snapshot.bin")}));
    seeds.add("json", *journal);
    // The next open rolls the vacuum forward or back.
  }
  ::unsetenv(kVacuumFailStageSetting);
  // The journal of every stage as the vacuum writes it, the intent beside it
  // from the stage that writes it on.
  VacuumJournal record{.created_at_epoch_ms = 1, .original_capacity = 2000, .desired_capacity = 1006};
  for (uint8_t stage = 0; stage <= static_cast<uint8_t>(VacuumStage::WalReset); ++stage) {
    record.stage = static_cast<VacuumStage>(stage);
    std::optional<std::string> intent;
    if (record.stage >= VacuumStage::CommitIntentWritten) intent = std::string(kVacuumIntentContent);
    seeds.add("vacuum_journal", fuzz::join_parts({vacuum_journal_json(record), intent, std::nullopt, snapshot}));
  }

  // Texts.
  size_t n = 0;
  for (std::span<const Doc> docs : {std::span<const Doc>(kDocs), std::span<const Doc>(kLater)}) {
    for (const Doc& d : docs) {
      seeds.add("json", d.metadata);
      seeds.add("json_scan", std::string("\0\0", 2) + d.metadata);
      seeds.add("tokenize", d.content);
      seeds.add("fold", std::string("\x02\x05", 2) + d.content);
      seeds.add("markup", d.content);
      if (d.title != nullptr) seeds.add("tokenize", d.title);
      const std::string query = kQueries[n++ % std::size(kQueries)];
      seeds.add("highlight", std::string("\x01\x06", 2) + query + std::string(1, '\0') + d.content);
    }
  }
  for (const char* f : kFilters) {
    seeds.add("filter", f);
    seeds.add("json", f);
    seeds.add("json_scan", std::string("\x01\x03", 2) + f);
  }
  for (const char* q : kQueries) seeds.add("query", q);
  return 0;
}
