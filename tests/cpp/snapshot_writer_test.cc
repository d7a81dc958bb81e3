#include "storage/snapshot_writer.h"

#include <gtest/gtest.h>

#include <bit>
#include <cerrno>
#include <memory>
#include <string>

#include "common/file.h"
#include "index/external_id.h"
#include "index/insert_delete.h"
#include "index/republish.h"
#include "index_test_util.h"
#include "snapshot_test_bytes.h"
#include "storage/snapshot_loader.h"

namespace brindlex {
namespace {

using test::Bytes;
using test::load_ok;
using test::shared_rows;
using test::shared_tf;

std::string encode(const SnapshotView& view) {
  std::string out;
  StringSink sink(out);
  EXPECT_TRUE(write_snapshot_data(sink, view).ok());
  return out;
}

// The 17 elements of a CoreIndex as a decoded snapshot holds them.
SnapshotData image_of(const CoreIndex& core) {
  SnapshotData s;
  assign_image(core, s);
  s.typed_value_keys = core.typed_value_keys;
  return s;
}

std::shared_ptr<IndexHandleParts> handle_of(CoreIndex core) {
  return open_index_handle_parts(std::move(core), 1000.0, 1'000'000);
}

// A store through the real insert and delete: text and titles with repeated
// terms, metadata of every kind (text, integers, fractions, booleans, null,
// arrays, objects, a field left out of the indexes), and deleted rows.
std::shared_ptr<IndexHandleParts> sample_store(const test::TempDir& dir) {
  CoreIndex core = test::open_fresh(dir);
  const StringSet skip{"secret"};
  struct Doc {
    const char* id;
    const char* content;
    const char* title;
    const char* metadata;
    bool skip;
  };
  const Doc docs[] = {
      {"a", "red apple red pear", "Fruit", R"({"color":"red","n":3,"f":-1.5,"ok":true,"tags":["x","y"]})", false},
      {"b", "green apple", "", R"({"color":"green","n":7,"none":null,"obj":{"k":1}})", false},
      {"c", "blue plum plum plum", "Plums", R"({"n":-0.0,"ok":false,"secret":"hidden"})", true},
      {"d", "yellow pear", "Pear", R"({"color":"yellow","f":2.25e10})", false},
  };
  for (const Doc& d : docs) {
    DocumentInput input{d.id, d.content, d.title, d.metadata, d.skip ? &skip : nullptr};
    Status inserted = insert_document(core, input, false);
    EXPECT_TRUE(inserted.ok()) << inserted.error().to_string();
  }
  delete_by_external_id(core, "b");
  return handle_of(std::move(core));
}

// A fresh store is 148 bytes: ten empty maps and lists, two empty row sets,
// four zero lengths and the typed-keys flag 1.
TEST(SnapshotWriterTest, EmptyStoreBytes) {
  test::TempDir dir;
  auto handle = handle_of(test::open_fresh(dir));
  const std::string path = dir.file(kSnapshotTmpFile);
  ASSERT_TRUE(write_snapshot_tmp(*handle, path).ok());
  Bytes want;
  want.empty().empty().empty().empty().row_set({}).row_set({}).empty().empty();
  want.u64(0).u64(0).u64(0).u64(0).empty().empty().empty().empty().u32(1);
  ASSERT_EQ(want.str().size(), 148u);
  EXPECT_EQ(read_file(path).value(), want.str());
}

// Every element, byte for byte, against the format table.
TEST(SnapshotWriterTest, ByteLayoutMatchesTheFormatTable) {
  SnapshotData s;
  s.text[TextField::Body].postings.emplace(make_shared_text("apple"), shared_rows({0, 2}));
  s.text[TextField::Title].postings.emplace(make_shared_text("fruit"), shared_rows({2}));
  ValueKeyMap colors;
  colors.emplace(make_shared_text("red"), shared_rows({0}));
  s.field_values.emplace("color", std::move(colors));
  BitSlicedIndex n;
  bsi_insert(n, 3, 2.0);
  s.field_bsi.emplace("n", n);
  s.valid = {0, 2, 3};
  s.deleted = {1};
  s.ext_to_int.emplace(0x1122334455667788ULL, 2);
  s.doc_offsets = {0, 17, 40, 90};
  s.next_doc_offset = 120;
  s.ids_used_len = 11;
  s.titles_used_len = 12;
  s.metadata_used_len = 13;
  s.doc_lengths = {5, 0, 7, 1};
  s.text[TextField::Body].tf_postings.emplace(make_shared_text("apple"), shared_tf({2, 1}));
  s.text[TextField::Title].tf_postings.emplace(make_shared_text("fruit"), shared_tf({65535}));
  s.other_values.emplace("tags", RowSet{0});
  s.typed_value_keys = 1;

  // The key of 2.0: its bit pattern with the sign bit set.
  const uint64_t key = std::bit_cast<uint64_t>(2.0) | (uint64_t{1} << 63);
  Bytes want;
  want.u64(1).text("apple").row_set({0, 2});
  want.u64(1).text("fruit").row_set({2});
  want.u64(1).text("color").u64(1).text("red").row_set({0});
  want.u64(1).text("n").u64(64);
  for (int bit = 0; bit < 64; ++bit)
    want.row_set((key >> bit) & 1 ? std::vector<uint32_t>{3} : std::vector<uint32_t>{});
  want.row_set({3}).u64(key).u64(key).u8(63);
  want.row_set({0, 2, 3}).row_set({1});
  want.u64(1).u64(0x1122334455667788ULL).u32(2);
  want.u64(4).u64(0).u64(17).u64(40).u64(90);
  want.u64(120).u64(11).u64(12).u64(13);
  want.u64(4).u32(5).u32(0).u32(7).u32(1);
  want.u64(1).text("apple").u64(2).u16(2).u16(1);
  want.u64(1).text("fruit").u64(1).u16(65535);
  want.u64(1).text("tags").row_set({0});
  want.u32(1);
  EXPECT_EQ(encode(snapshot_view_of(s)), want.str());
}

// Every structure of the index comes back equal, the term-frequency maps
// share their terms with the postings, and the open's install finds the
// lengths and frequencies usable.
TEST(SnapshotWriterTest, RoundTripsTheIndex) {
  test::TempDir dir;
  auto handle = sample_store(dir);
  const CoreIndex& core = handle->core;
  ASSERT_FALSE(core.deleted.empty());
  ASSERT_GE(core.field_bsi.size(), 2u);
  ASSERT_FALSE(core.other_values.empty());
  ASSERT_FALSE(core.text[TextField::Body].tf_postings.empty());
  ASSERT_EQ(core.typed_value_keys, 1u);

  const std::string path = dir.file(kSnapshotTmpFile);
  ASSERT_TRUE(write_snapshot_tmp(*handle, path).ok());
  LoadedSnapshot loaded = load_ok(path);
  test::expect_same_snapshot(loaded.data, image_of(core));
  for (const auto& [term, freqs] : loaded.data.text[TextField::Body].tf_postings) {
    EXPECT_EQ(term.get(), loaded.data.text[TextField::Body].postings.find(*term)->first.get()) << *term;
  }

  test::TempDir other;
  CoreIndex reopened = test::open_fresh(other);
  install_snapshot(reopened, std::move(loaded.data));
  EXPECT_TRUE(reopened.doc_lengths_complete);
  EXPECT_TRUE(reopened.tf_postings_complete);
  EXPECT_EQ(reopened.doc_length_sum, core.doc_length_sum);
}

// Lengths and frequencies the index cannot vouch for are written empty;
// everything else is written as it stands.
TEST(SnapshotWriterTest, EmptinessRules) {
  enum class Damage { LengthsIncomplete, LengthsShort, TfIncomplete };
  for (Damage damage : {Damage::LengthsIncomplete, Damage::LengthsShort, Damage::TfIncomplete}) {
    SCOPED_TRACE(static_cast<int>(damage));
    test::TempDir dir;
    auto handle = sample_store(dir);
    CoreIndex& core = handle->core;
    switch (damage) {
      case Damage::LengthsIncomplete: core.doc_lengths_complete = false; break;
      case Damage::LengthsShort: core.doc_lengths.pop_back(); break;
      case Damage::TfIncomplete: core.tf_postings_complete = false; break;
    }
    SnapshotData want = image_of(core);
    if (damage == Damage::TfIncomplete) {
      want.text[TextField::Body].tf_postings.clear();
      want.text[TextField::Title].tf_postings.clear();
    } else {
      want.doc_lengths.clear();
    }
    const std::string path = dir.file(kSnapshotTmpFile);
    ASSERT_TRUE(write_snapshot_tmp(*handle, path).ok());
    test::expect_same_snapshot(load_ok(path).data, want);
  }
}

int g_fail_errno = 0;
FileOp g_fail_op = FileOp::Write;

int fail_one_op(FileOp op, std::string_view) { return op == g_fail_op ? g_fail_errno : 0; }

// A hook that fails nothing and records whether a writer could take the
// index lock while the snapshot was being synced.
IndexHandleParts* g_locked_handle = nullptr;
int g_exclusive_taken = -1;
int g_shared_taken = -1;

int probe_lock_at_sync(FileOp op, std::string_view) {
  if (op != FileOp::Sync) return 0;
  g_exclusive_taken = g_locked_handle->index_lock.try_lock() ? 1 : 0;
  if (g_exclusive_taken == 1) g_locked_handle->index_lock.unlock();
  g_shared_taken = g_locked_handle->index_lock.try_lock_shared() ? 1 : 0;
  if (g_shared_taken == 1) g_locked_handle->index_lock.unlock_shared();
  return 0;
}

class SnapshotWriterFaultTest : public ::testing::Test {
 protected:
  void TearDown() override { set_fault_hook(nullptr); }

  Status write_failing(FileOp op, int error, const std::string& path, const SnapshotView& view) {
    g_fail_op = op;
    g_fail_errno = error;
    set_fault_hook(fail_one_op);
    Status written = write_snapshot_file(path, view);
    set_fault_hook(nullptr);
    return written;
  }

  test::TempDir dir_;
};

// The operating system's failure of every step is returned as it is: the
// open, a buffer write while the elements are encoded, the last buffer write.
TEST_F(SnapshotWriterFaultTest, FailuresOfEachStep) {
  SnapshotData large;
  large.doc_offsets.assign(kSnapshotWriteBufferBytes / 8 + 1000, 7);  // more than one buffer
  const SnapshotData small;
  const std::string path = dir_.file(kSnapshotTmpFile);

  Status opened = write_failing(FileOp::Create, EACCES, path, snapshot_view_of(small));
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().os_code(), EACCES);

  Status encoding = write_failing(FileOp::Write, EIO, path, snapshot_view_of(large));
  ASSERT_FALSE(encoding.ok());
  EXPECT_EQ(encoding.error().os_code(), EIO);
  EXPECT_EQ(encoding.error().to_string(), "Input/output error (os error 5)");

  Status last_buffer = write_failing(FileOp::Write, ENOSPC, path, snapshot_view_of(small));
  ASSERT_FALSE(last_buffer.ok());
  EXPECT_EQ(last_buffer.error().os_code(), ENOSPC);
  EXPECT_EQ(last_buffer.error().to_string(), "No space left on device (os error 28)");
}

// A failed sync returns the OS error and leaves a complete, loadable file.
TEST_F(SnapshotWriterFaultTest, FailedSyncLeavesACompleteFile) {
  auto handle = sample_store(dir_);
  const std::string path = dir_.file(kSnapshotTmpFile);
  g_fail_op = FileOp::Sync;
  g_fail_errno = EIO;
  set_fault_hook(fail_one_op);
  Status written = write_snapshot_tmp(*handle, path);
  set_fault_hook(nullptr);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().os_code(), EIO);
  test::expect_same_snapshot(load_ok(path).data, image_of(handle->core));
}

// The index lock is held shared through the sync: writers wait, readers go on.
TEST_F(SnapshotWriterFaultTest, HoldsTheIndexLockSharedUntilSynced) {
  auto handle = sample_store(dir_);
  g_locked_handle = handle.get();
  g_exclusive_taken = g_shared_taken = -1;
  set_fault_hook(probe_lock_at_sync);
  Status written = write_snapshot_tmp(*handle, dir_.file(kSnapshotTmpFile));
  set_fault_hook(nullptr);
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(g_exclusive_taken, 0);
  EXPECT_EQ(g_shared_taken, 1);
  // Released afterwards.
  EXPECT_TRUE(handle->index_lock.try_lock());
  handle->index_lock.unlock();
}

}  // namespace
}  // namespace brindlex
