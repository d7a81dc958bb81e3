// The derived maps of an opened store (ext_to_int, field_presence) are built
// when a call first needs them: searches that need neither build neither,
// concurrent first uses share one build, and every write path, fold,
// checkpoint and reopen sees the maps a full rebuild gives.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/open_store.h"
#include "api/query_methods.h"
#include "api/teardown.h"
#include "api/write_methods.h"
#include "index/external_id.h"
#include "index/insert_delete.h"
#include "index/record_readers.h"
#include "index/republish.h"
#include "index_test_util.h"
#include "storage/snapshot_loader.h"
#include "store_handle_fixture.h"

namespace brindlex {
namespace {

using test::open_ok;
using test::TempDir;

void add_ok(const Brindlex& h, std::string_view id, std::string_view content, std::string_view metadata) {
  Result<void, PendingException> r = add_document(h, id, content, std::nullopt, metadata, std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error().message;
}

// 40 documents: "kind" on every third as a string, "n" on every other as a
// number, and none at all on every fifth.
void write_store(const std::string& dir) {
  Brindlex h = open_ok(dir);
  for (int i = 0; i < 40; ++i) {
    std::string meta = "{}";
    if (i % 5 != 0) {
      meta = "{";
      if (i % 3 == 0) meta += R"("kind":"k)" + std::to_string(i % 2) + "\"";
      if (i % 2 == 0) meta += std::string(meta.size() > 1 ? "," : "") + R"("n":)" + std::to_string(i);
      meta += "}";
    }
    add_ok(h, "doc" + std::to_string(i), "common words " + std::to_string(i), meta);
  }
  ASSERT_TRUE(persist_store(h).ok());
  close_handle(std::move(h));
}

std::vector<std::string> bm25_ids(const Brindlex& h, std::optional<std::string_view> filter) {
  Result<std::vector<SearchResultRow>, PendingException> rows =
      store_search_bm25(h, filter, {.query = "common", .result = {.limit = 100}});
  EXPECT_TRUE(rows.ok()) << rows.error().message;
  std::vector<std::string> ids;
  if (rows.ok()) {
    for (const SearchResultRow& row : *rows) ids.push_back(row.id);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

struct BuiltState {
  bool core_ids, core_presence, base_ids, base_presence, names;
  bool operator==(const BuiltState&) const = default;
};

BuiltState built_state(const Brindlex& h) {
  std::shared_lock<IndexLock> hold(h.index->index_lock);
  const CoreIndex& core = h.index->core;
  const Shared<PublishedView> view = h.index->published_view_cell.load();
  const BaseSegment& base = *view->base;
  return {core.ext_to_int.built(), core.field_presence.built(), base.ext_to_int.built(),
          base.side->field_presence.built(), core.field_names.built() || view->delta->field_names.built()};
}

// ext_to_int as the stored ids of the live rows give it.
std::map<uint64_t, Row> ids_oracle(const CoreIndex& core) {
  std::map<uint64_t, Row> out;
  core.valid.for_each([&](Row r) { out[external_id_hash(read_external_id(core, r))] = r; });
  return out;
}

std::map<uint64_t, Row> sorted(const ExtToIntMap& map) { return {map.begin(), map.end()}; }

// Presence over the live rows, fields without a live row left out.
std::map<std::string, std::vector<Row>> live_presence(const FieldRowSetMap& presence, const RowSet& valid) {
  std::map<std::string, std::vector<Row>> out;
  for (const auto& [field, rows] : presence) {
    RowSet live = rows & valid;
    if (!live.empty()) out[field] = live.to_vector();
  }
  return out;
}

// The core's maps and its published base's against a full rebuild of the
// core, on a copy of its maps that the rebuild replaces.
void expect_maps_as_rebuilt(const Brindlex& h) {
  std::lock_guard<IndexLock> hold(h.index->index_lock);
  CoreIndex& core = h.index->core;
  const auto ids = sorted(core.ext_to_int);
  const auto presence = live_presence(core.field_presence, core.valid);
  const FieldNameSet names = *core.field_names;
  EXPECT_EQ(ids, ids_oracle(core));
  rebuild_field_name_set(core);
  EXPECT_EQ(names, *core.field_names);
  rebuild_field_presence_map(core);
  EXPECT_EQ(presence, live_presence(core.field_presence, core.valid));
  rebuild_id_hash_map(core);
  EXPECT_EQ(ids, sorted(core.ext_to_int));

  const Shared<PublishedView> view = h.index->published_view_cell.load();
  RowSet base_live = view->base->valid - view->delta->deleted_since_fold;
  std::map<uint64_t, Row> in_view;
  for (const auto& [hash, row] : view->base->ext_to_int) {
    if (base_live.contains(row)) in_view[hash] = row;
  }
  for (const auto& [hash, row] : view->delta->ext_to_int) {
    if (view->is_live(row)) in_view[hash] = row;
  }
  EXPECT_EQ(in_view, ids);
}

TEST(DeferredDerivedMaps, ReadOnlyOpenThatOnlySearchesBuildsNone) {
  TempDir dir;
  write_store(dir.path());
  Brindlex h = open_ok(dir.path(), {.open_readonly_wal = true});
  EXPECT_EQ(built_state(h), (BuiltState{false, false, false, false, false}));

  // Term searches, with and without a filter on values, need neither map.
  EXPECT_EQ(bm25_ids(h, std::nullopt).size(), 40u);
  EXPECT_EQ(bm25_ids(h, R"({"kind":"k1"})"),
            (std::vector<std::string>{"doc21", "doc27", "doc3", "doc33", "doc39", "doc9"}));
  EXPECT_EQ(bm25_ids(h, R"({"n":{"$gte":36}})"), (std::vector<std::string>{"doc36", "doc38"}));
  Result<uint64_t, PendingException> count = store_count(h);
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count, 40u);
  EXPECT_EQ(built_state(h), (BuiltState{false, false, false, false, false}));

  // An id filter over the view builds the id map the core shares.
  EXPECT_EQ(bm25_ids(h, R"({"id":"doc7"})"), std::vector<std::string>{"doc7"});
  EXPECT_EQ(built_state(h), (BuiltState{true, false, true, false, false}));
  // A null test builds presence: documents 0, 5, ..., 35 and every one with
  // "n" alone lack "kind".
  std::vector<std::string> without_kind;
  for (int i = 0; i < 40; ++i) {
    if (i % 5 == 0 || i % 3 != 0) without_kind.push_back("doc" + std::to_string(i));
  }
  std::sort(without_kind.begin(), without_kind.end());
  EXPECT_EQ(bm25_ids(h, R"({"kind":null})"), without_kind);
  EXPECT_EQ(built_state(h), (BuiltState{true, true, true, true, false}));
  close_handle(std::move(h));
}

TEST(DeferredDerivedMaps, FirstUseFromManyThreadsSharesOneBuild) {
  TempDir dir;
  write_store(dir.path());
  for (bool under_lock : {true, false}) {
    Brindlex h = open_ok(dir.path(), {.open_readonly_wal = true});
    constexpr int kThreads = 8;
    std::vector<const void*> ids_seen(kThreads);
    std::vector<const void*> presence_seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        if (under_lock) {
          // Lookups by id and presence tests over the CoreIndex.
          Result<std::optional<std::string>, PendingException> got =
              store_get_content(h, "doc" + std::to_string(t), std::nullopt);
          EXPECT_TRUE(got.ok() && *got == "common words " + std::to_string(t));
          Result<bool, PendingException> any = store_exists(h, R"({"kind":null})");
          EXPECT_TRUE(any.ok() && *any);
          std::shared_lock<IndexLock> hold(h.index->index_lock);
          ids_seen[t] = &h.index->core.ext_to_int.get();
          presence_seen[t] = &h.index->core.field_presence.get();
        } else {
          // The same over the pinned view, which takes no index lock.
          // The 24 documents without "n", doc1 among them.
          EXPECT_EQ(bm25_ids(h, R"({"$or":[{"id":"doc1"},{"n":null}]})").size(), 24u);
          const Shared<PublishedView> view = h.index->published_view_cell.load();
          ids_seen[t] = &view->base->ext_to_int.get();
          presence_seen[t] = &view->base->side->field_presence.get();
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(std::set<const void*>(ids_seen.begin(), ids_seen.end()).size(), 1u) << under_lock;
    EXPECT_EQ(std::set<const void*>(presence_seen.begin(), presence_seen.end()).size(), 1u) << under_lock;
    // The base shares the one build with the core.
    EXPECT_EQ(built_state(h), (BuiltState{true, true, true, true, false})) << under_lock;
    expect_maps_as_rebuilt(h);
    close_handle(std::move(h));
  }
}

// Opens the store, runs `body` on the handle, compares the maps with a full
// rebuild and closes it.
template <class Body>
void session(const std::string& dir, bool read_only, Body&& body) {
  Brindlex h = open_ok(dir, {.open_readonly_wal = read_only});
  body(h);
  expect_maps_as_rebuilt(h);
  close_handle(std::move(h));
}

std::map<uint64_t, Row> stored_id_map(const std::string& dir) {
  Result<std::optional<LoadedSnapshot>> loaded =
      load_snapshot(dir + "/" + std::string(kSnapshotFile), false, IdMapLoad::kKeep);
  EXPECT_TRUE(loaded.ok() && loaded->has_value());
  if (!loaded.ok() || !loaded->has_value()) return {};
  return sorted((*loaded)->data.ext_to_int);
}

// Each write path first after a fresh open, then folds, checkpoints and
// reopens, each compared with a full rebuild.
TEST(DeferredDerivedMaps, WritePathsAfterOpenSeeTheMaps) {
  TempDir dir;
  write_store(dir.path());
  session(dir.path(), false, [](const Brindlex& h) {
    // An add of a present id keeps the old document.
    add_ok(h, "doc4", "replaced", R"({"kind":"new"})");
    Result<std::optional<std::string>, PendingException> kept = store_get_content(h, "doc4", std::nullopt);
    ASSERT_TRUE(kept.ok());
    EXPECT_EQ(*kept, "common words 4");
    EXPECT_EQ(bm25_ids(h, R"({"kind":"new"})"), std::vector<std::string>{});
  });
  session(dir.path(), false, [](const Brindlex& h) {
    ASSERT_TRUE(delete_document(h, "doc3").ok());
    Result<std::optional<std::string>, PendingException> gone = store_get_content(h, "doc3", std::nullopt);
    ASSERT_TRUE(gone.ok());
    EXPECT_FALSE(gone->has_value());
  });
  session(dir.path(), false, [](const Brindlex& h) {
    Result<std::vector<RetrievedRecord>, PendingException> got =
        store_retrieve_items(h, R"({"$or":[{"id":"doc9"},{"_id":"doc3"}]})", std::nullopt);
    ASSERT_TRUE(got.ok());
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].id, "doc9");
    Result<uint64_t, PendingException> deleted = delete_by_filter(h, R"({"kind":null,"n":{"$lt":10}})");
    ASSERT_TRUE(deleted.ok());
    EXPECT_EQ(*deleted, 3u);  // 2, 4 and 8
  });
  std::map<uint64_t, Row> stored;
  session(dir.path(), false, [&](const Brindlex& h) {
    AggregateRequest request;
    request.filter_json = R"({"kind":{"$ne":null}})";
    request.group_by_field = "kind";
    Result<std::string, PendingException> groups = store_aggregate_unique(h, request);
    ASSERT_TRUE(groups.ok()) << groups.error().message;
    EXPECT_NE(groups->find("k0"), std::string::npos);
    // Enough writes for folds of the base that the open published.
    for (int i = 40; i < 700; ++i) {
      add_ok(h, "doc" + std::to_string(i), "more words", i % 4 == 0 ? R"({"late":true})" : "{}");
      if (i % 7 == 0) {
        ASSERT_TRUE(delete_document(h, "doc" + std::to_string(i - 30)).ok());
      }
    }
    expect_maps_as_rebuilt(h);
    {
      std::lock_guard<IndexLock> hold(h.index->index_lock);
      fold_and_publish(*h.index);
    }
    expect_maps_as_rebuilt(h);
    ASSERT_TRUE(persist_store(h).ok());
    std::shared_lock<IndexLock> hold(h.index->index_lock);
    stored = ids_oracle(h.index->core);
  });
  EXPECT_EQ(stored_id_map(dir.path()), stored);
  // A checkpoint of a store that no call has read stores the same map.
  session(dir.path(), false, [](const Brindlex& h) { ASSERT_TRUE(persist_store(h).ok()); });
  EXPECT_EQ(stored_id_map(dir.path()), stored);
  session(dir.path(), true, [](const Brindlex&) {});
}

}  // namespace
}  // namespace brindlex
