#include "index/stored_terms.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/file.h"
#include "index/insert_delete.h"
#include "index/republish.h"
#include "search/candidates.h"
#include "snapshot_test_bytes.h"
#include "storage/crc32.h"
#include "storage/snapshot_loader.h"
#include "storage/snapshot_writer.h"
#include "stored_store_util.h"
#include "wal_test_util.h"

namespace brindlex {
namespace {

using test::TempDir;

std::string random_words(std::mt19937& rng, size_t max_words, int vocab) {
  std::string text;
  for (size_t n = rng() % (max_words + 1); n > 0; --n)
    text += (text.empty() ? "w" : " w") + std::to_string(rng() % vocab);
  return text;
}

// The same changes done to two stores: `stored`, opened again from its
// snapshot when the test says so, and `plain`, which never leaves memory,
// so that its maps are the oracle of the other's.
struct TwinStores {
  test::IndexStore stored, plain;
  std::mt19937 rng{5};
  int next_id = 0;

  template <class F>
  void both(F&& f) {
    for (test::IndexStore* s : {&stored, &plain}) {
      std::lock_guard<IndexLock> hold(s->parts->index_lock);
      f(*s->parts);
    }
  }
  void add(int n) {
    for (int i = 0; i < n; ++i) {
      const std::string id = "r" + std::to_string(next_id++);
      const std::string title = random_words(rng, 3, 40);
      const std::string body = random_words(rng, 12, 400);
      both([&](IndexHandleParts& p) {
        Status s = insert_document(p.core, {id, body, title, "{}", nullptr}, true);
        EXPECT_TRUE(s.ok());
        republish(p);
      });
    }
  }
  void remove(int n) {
    for (int i = 0; i < n; ++i) {
      const std::string id = "r" + std::to_string(rng() % next_id);
      both([&](IndexHandleParts& p) {
        delete_by_external_id(p.core, id);
        republish(p);
      });
    }
  }
  void fold() {
    both([](IndexHandleParts& p) { fold_and_publish(p); });
  }
  void reopen() { test::reopen_from_snapshot(stored); }
};

std::string write_view(const CoreIndex& core, const std::string& path, bool copy) {
  SnapshotView view = snapshot_view_of(core);
  view.copy_stored_terms = copy;
  EXPECT_TRUE(write_snapshot_file(path, view).ok());
  return test::file_bytes(path);
}

// In every state of a store opened from its snapshot, a checkpoint that
// copies the stored terms writes the bytes of one that decodes and encodes
// them all again, and both load to the index of a store that never left
// memory.
TEST(StoredTerms, CopyingCheckpointMatchesTheFullEncodeInEveryState) {
  TwinStores s;
  auto check = [&](const std::string& state) {
    SCOPED_TRACE(state);
    std::shared_lock<IndexLock> hold(s.stored.parts->index_lock);
    const CoreIndex& core = s.stored.parts->core;
    const std::string copied = write_view(core, s.stored.dir.file("copied.bin"), true);
    const std::string encoded = write_view(core, s.stored.dir.file("encoded.bin"), false);
    EXPECT_EQ(copied, encoded);
    write_view(s.plain.parts->core, s.plain.dir.file("plain.bin"), true);
    LoadedSnapshot got = test::load_ok(s.stored.dir.file("copied.bin"));
    LoadedSnapshot want = test::load_ok(s.plain.dir.file("plain.bin"));
    test::expect_same_snapshot(got.data, want.data);
  };
  s.add(120);
  s.remove(10);
  check("never opened");
  s.reopen();
  check("opened");
  {
    // Searches decode some of the terms.
    std::shared_lock<IndexLock> hold(s.stored.parts->index_lock);
    for (int i = 0; i < 60; i += 3) {
      const std::string w = "w" + std::to_string(i);
      EXPECT_EQ(term_docs(s.stored.parts->core, QueryField::Any, w), term_docs(s.plain.parts->core, QueryField::Any, w))
          << w;
    }
  }
  check("opened and searched");
  s.add(30);
  s.remove(5);
  check("partly written");
  s.fold();
  check("folded");
  s.reopen();
  s.add(10);
  check("checkpointed and reopened");
}

// A stored row set, of a term or a field value, that the decoder would
// refuse makes the layout unreadable at the open, with the text of a load
// that decodes every set, whatever the witness says: no row of it is ever
// read.
TEST(StoredTerms, AnInvalidStoredSetFailsTheOpenAsTheDecodeDoes) {
  struct Fault {
    const char* name;
    std::vector<std::pair<size_t, char>> patch;  // offsets into the row set's bytes
  };
  // "bad" holds rows {1, 2, 3}: cookie, count 1, header (key 0, card 2),
  // offset, then the values 1, 2, 3 as u16 from byte 16.
  const Fault faults[] = {
      {"values out of order", {{16, 3}, {20, 1}}},
      {"unknown cookie", {{0, 0x7f}}},
      {"cardinality beyond the bytes", {{10, 0x40}}},
  };
  for (const auto& [fault, in_values] :
       {std::pair{faults[0], false}, {faults[1], false}, {faults[2], false}, {faults[0], true}, {faults[2], true}}) {
    SCOPED_TRACE(std::string(fault.name) + (in_values ? " in a field value" : " in a term"));
    TempDir dir;
    SnapshotData snapshot;
    snapshot.text[TextField::Body].postings.emplace(make_shared_text("good"), test::shared_rows({0}));
    if (in_values) {
      snapshot.field_values["color"].emplace(make_shared_text("red"), test::shared_rows({1, 2, 3}));
    } else {
      snapshot.text[TextField::Body].postings.emplace(make_shared_text("bad"), test::shared_rows({1, 2, 3}));
    }
    const std::string path = dir.file("snapshot.bin");
    ASSERT_TRUE(write_snapshot_file(path, snapshot_view_of(snapshot)).ok());
    std::string bytes = test::file_bytes(path);
    std::string set;
    RowSet{1, 2, 3}.encode_portable(set);
    const size_t at = bytes.find(set);
    ASSERT_NE(at, std::string::npos);
    for (const auto& [offset, value] : fault.patch) bytes[at + offset] = value;
    {
      Result<File> f = File::open(path, {.write = true, .truncate = true});
      ASSERT_TRUE(f.ok() && f->write_all(bytes.data(), bytes.size()).ok());
    }
    ASSERT_FALSE(RowSet::decode_portable(std::string_view(bytes).substr(at, set.size())).ok());
    Result<std::optional<LoadedSnapshot>> decoded = load_snapshot(path, true, IdMapLoad::kKeep, TermLoad::kDecode);
    Result<std::optional<LoadedSnapshot>> stored = load_snapshot(path, true, IdMapLoad::kKeep, TermLoad::kStored);
    ASSERT_FALSE(decoded.ok());
    ASSERT_FALSE(stored.ok());
    EXPECT_EQ(stored.error().to_string(), decoded.error().to_string());
    EXPECT_EQ(stored.error().to_string(), "snapshot.bin does not contain one complete known layout");
  }
}

// Terms t0 .. t699 of the body, term t holding the rows [t, t + 5000) (one
// chunk above 4096 members: a bitset of 8 KiB) and a list of as many t's,
// written as `path`.
constexpr int kLargeTerms = 700;
constexpr Row kLargeTermRows = 5000;
void write_large_terms(const std::string& path) {
  SnapshotData snapshot;
  for (int t = 0; t < kLargeTerms; ++t) {
    const std::string term = "t" + std::to_string(t);
    snapshot.text[TextField::Body].postings.emplace(make_shared_text(term),
                                                    std::make_shared<RowSet>(RowSet::range(t, t + kLargeTermRows)));
    snapshot.text[TextField::Body].tf_postings.emplace(
        make_shared_text(term), std::make_shared<TfList>(kLargeTermRows, static_cast<uint16_t>(t)));
  }
  ASSERT_TRUE(write_snapshot_file(path, snapshot_view_of(snapshot)).ok());
}

// A directory over terms whose sets and lists are larger than the caches
// hold: a loop over every term keeps the caches within their bound and
// still answers every term's own rows and counts.
TEST(StoredTerms, DecodedValuesStayWithinTheBound) {
  constexpr int kTerms = kLargeTerms;
  constexpr Row kRows = kLargeTermRows;
  TempDir dir;
  const std::string path = dir.file("snapshot.bin");
  write_large_terms(path);
  Result<std::optional<LoadedSnapshot>> loaded = load_snapshot(path, false, IdMapLoad::kKeep, TermLoad::kStored);
  ASSERT_TRUE(loaded.ok() && loaded->has_value());
  StoredPostings postings;
  StoredTfPostings tf;
  const Shared<StoredTerms> stored = (*loaded)->data.stored_terms[TextField::Body];
  ASSERT_TRUE(stored->frequencies_match());
  postings.attach(stored);
  tf.attach(stored);
  size_t most = 0;
  for (int round = 0; round < 2; ++round) {
    for (int t = 0; t < kTerms; ++t) {
      const std::string term = "t" + std::to_string(t);
      const Shared<RowSet> rows = postings.find_shared(term);
      const Shared<TfList> list = tf.find_shared(term);
      ASSERT_NE(rows, nullptr);
      ASSERT_NE(list, nullptr);
      ASSERT_EQ(*rows, RowSet::range(t, t + kRows));
      ASSERT_EQ(list->size(), kRows);
      ASSERT_EQ((*list)[kRows - 1], t);
      most = std::max(most, stored->decoded_bytes());
    }
  }
  EXPECT_LE(most, 2 * kMaxDecodedTermBytes);
  EXPECT_GT(most, kMaxDecodedTermBytes);  // the loop did reach the bound
  EXPECT_LT(stored->decoded_count(), size_t{2 * kTerms});
  EXPECT_EQ(postings.find_shared("t-1"), nullptr);
}

// The bytes of `path`'s mappings resident in this process, from
// /proc/self/smaps.
size_t resident_bytes_of(const std::string& path) {
  std::ifstream smaps("/proc/self/smaps");
  size_t kib = 0;
  bool in_path = false;
  for (std::string line; std::getline(smaps, line);) {
    const size_t space = line.find(' ');
    if (space != std::string::npos && line.find('-') < space) {  // a mapping's first line
      in_path = line.size() >= path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0;
    } else if (in_path && line.rfind("Rss:", 0) == 0) {
      kib += std::stoul(line.substr(4));
    }
  }
  return kib << 10;
}

// The open leaves none of the snapshot's pages resident, nor does a walk
// over every stored text, whatever the reads before it mapped.
TEST(StoredTerms, TheOpenAndAWalkLeaveNoneOfTheFileResident) {
  TempDir dir;
  const std::string path = dir.file("snapshot.bin");
  write_large_terms(path);
  constexpr size_t kFewPages = size_t{64} << 10;
  Result<std::optional<LoadedSnapshot>> loaded = load_snapshot(path, true, IdMapLoad::kKeep, TermLoad::kStored);
  ASSERT_TRUE(loaded.ok() && loaded->has_value());
  EXPECT_LE(resident_bytes_of(path), kFewPages);
  StoredPostings postings;
  StoredTfPostings tf;
  postings.attach((*loaded)->data.stored_terms[TextField::Body]);
  tf.attach((*loaded)->data.stored_terms[TextField::Body]);
  for (int t = 0; t < kLargeTerms; ++t) {
    const std::string term = "t" + std::to_string(t);
    ASSERT_NE(postings.find_shared(term), nullptr);
    ASSERT_NE(tf.find_shared(term), nullptr);
  }
  ASSERT_GT(resident_bytes_of(path), 8 * kFewPages);  // the reads did map the file
  size_t walked = 0;
  PostingsRef(postings).for_each_text([&](std::string_view) { ++walked; });
  EXPECT_EQ(walked, size_t{kLargeTerms});
  EXPECT_LE(resident_bytes_of(path), kFewPages);
}

// Threads that first use the same terms at once all answer the same rows;
// a term decoded once is shared by all of them.
TEST(StoredTerms, ManyThreadsFirstUseTheSameTerms) {
  TwinStores s;
  s.add(200);
  s.reopen();
  std::vector<std::string> terms;
  for (int i = 0; i < 400; ++i) terms.push_back("w" + std::to_string(i));
  const StoredPostings& postings = s.stored.parts->core.text[TextField::Body].postings;
  const PostingMap& want = s.plain.parts->core.text[TextField::Body].postings.changed();
  constexpr int kThreads = 8;
  std::vector<std::vector<Shared<RowSet>>> seen(kThreads);
  {
    std::shared_lock<IndexLock> hold(s.stored.parts->index_lock);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::vector<size_t> order(terms.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        if (t % 2 == 1) std::reverse(order.begin(), order.end());
        seen[t].resize(terms.size());
        for (size_t i : order) seen[t][i] = postings.find_shared(terms[i]);
      });
    }
    for (std::thread& thread : threads) thread.join();
  }
  for (size_t i = 0; i < terms.size(); ++i) {
    auto it = want.find(terms[i]);
    for (int t = 0; t < kThreads; ++t) {
      if (it == want.end()) {
        EXPECT_EQ(seen[t][i], nullptr) << terms[i];
        continue;
      }
      ASSERT_NE(seen[t][i], nullptr) << terms[i];
      EXPECT_EQ(*seen[t][i], *it->second) << terms[i];
      EXPECT_EQ(seen[t][i], seen[0][i]) << terms[i];
    }
  }
}

std::vector<std::pair<Row, float>> hits(const std::vector<ScoredHit>& scored) {
  std::vector<std::pair<Row, float>> out;
  for (const ScoredHit& h : scored) out.emplace_back(h.row, h.score);
  return out;
}

// Fuzzy expansion walks the stored terms as it walks the changed ones.
TEST(StoredTerms, FuzzyCandidatesOfAStoredBase) {
  TwinStores s;
  s.add(150);
  s.reopen();
  s.add(20);
  s.fold();
  const Shared<PublishedView> got = s.stored.parts->published_view_cell.load();
  const Shared<PublishedView> want = s.plain.parts->published_view_cell.load();
  for (const char* q : {"w1", "w12 w7", "w399 w3", "x"}) {
    for (uint64_t fuzzy : {0, 1, 2}) {
      CandidateQuery query;
      query.query = q;
      query.fuzzy_dist = fuzzy;
      EXPECT_EQ(hits(collect_term_candidates(*got->base, query)), hits(collect_term_candidates(*want->base, query)))
          << q << " " << fuzzy;
    }
  }
}

}  // namespace
}  // namespace brindlex
