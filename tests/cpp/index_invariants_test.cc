/*
 * Breaks a small index in one place at a time and checks that check_index_invariants names the
 * damage. The Store fixture leaves rows on both sides of a fold, because the check has two scopes:
 * a whole walk, and a narrower one over the changes since the fold that misses some damage
 * confined to the base. An empty string from the check means that the invariants hold. Where
 * BRINDLEX_DCHECK is on, a death test also shows that republishing or folding a broken index stops
 * the process.
 */
#include "index/index_invariants.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "index/insert_delete.h"
#include "index/republish.h"
#include "index_test_util.h"

namespace brindlex {
namespace {

// A handle's index parts over a fresh store holding three documents, the
// first two folded into the base and the third in the live delta.
struct Store {
  // The fold must come after the first two documents and before the third: it puts rows 0 and 1 in
  // the base and leaves row 2 in the live delta, and the expected messages depend on that split.
  Store() {
    parts = open_index_handle_parts(test::open_fresh(dir), 4.0, 256);
    add("a", "red fox", R"({"colour":"red","n":1})");
    add("b", "blue fox jumps", R"({"colour":"blue","n":2})");
    fold_and_publish(*parts);
    add("c", "green fox", R"({"colour":"green"})");
    republish(*parts);
  }
  CoreIndex& core() { return parts->core; }
  // Inserts without publishing, so the constructor decides when to fold or republish. A failed
  // assertion leaves only this function, not the test.
  void add(std::string_view id, std::string_view content, std::string_view metadata) {
    Status s = insert_document(core(), {id, content, std::nullopt, metadata}, true);
    ASSERT_TRUE(s.ok()) << s.error().to_string();
  }

  // Declared before the parts so that the directory exists when they are opened and outlives them
  // on destruction.
  test::TempDir dir;
  std::shared_ptr<IndexHandleParts> parts;
};

TEST(IndexInvariantsTest, AnIndexChangedThroughTheWriterKeepsThemAll) {
  Store s;
  EXPECT_EQ(check_index_invariants(s.core(), InvariantScope::kWhole), "");
  // "b" is row 1 in the base, so the delete changes a row that was there before the fold, and both
  // scopes must still accept the result.
  delete_by_external_id(s.core(), "b");
  republish(*s.parts);
  EXPECT_EQ(check_index_invariants(s.core(), InvariantScope::kChangesSinceFold), "");
  EXPECT_EQ(check_index_invariants(s.core(), InvariantScope::kWhole), "");
}

// Each broken invariant named by the check, in full and as a publication
// checks it (nullptr: only a whole walk sees it).
TEST(IndexInvariantsTest, EachBrokenInvariantIsNamed) {
  // A way to break the index, and the fragment each scope's answer must contain; a nullptr for the
  // narrower scope means that it must answer with an empty string.
  struct Case {
    std::function<void(CoreIndex&)> breaks;
    const char* whole;
    const char* changes;
  };
  const char* lacks_id = "ext_to_int lacks the id hash of a live row (at 2)";
  const char* wrong_ids = "ext_to_int differs from the stored ids of the live rows";
  // The store has rows 0 to 2, all live: row 7 was never allocated, deleting row 0 behind the
  // writer's back makes it both valid and deleted, and one extra hash gives four entries for three
  // live rows.
  const Case cases[] = {
      {[](CoreIndex& c) { c.slot_capacity = c.doc_offsets.size(); }, "slot_capacity is not above the row count",
       "slot_capacity is not above the row count"},
      {[](CoreIndex& c) { c.deleted.add(0); }, "a row is both valid and deleted", "a row is both valid and deleted"},
      {[](CoreIndex& c) { c.deleted.add(7); }, "a valid or deleted row was never allocated (at 7)",
       "a valid or deleted row was never allocated (at 7)"},
      {[](CoreIndex& c) { c.ext_to_int.mut()[12345] = 1; }, "ext_to_int has more entries than live rows",
       "ext_to_int has more entries than live rows"},
      {[](CoreIndex& c) { c.ext_to_int.mut().erase(external_id_hash("a")); }, wrong_ids, nullptr},
      // Row 2 ("c") is in the live delta, row 0 ("a") in the base.
      {[](CoreIndex& c) { c.ext_to_int.mut()[external_id_hash("c")] = 0; }, wrong_ids, lacks_id},
      {[](CoreIndex& c) { c.ext_to_int.mut()[external_id_hash("a")] = 1; }, wrong_ids, nullptr},
      {[](CoreIndex& c) { ++c.doc_length_sum; }, "doc_length_sum is not the sum", nullptr},
      {[](CoreIndex& c) { c.doc_lengths.push_back(1); }, "doc_lengths has not one length per row",
       "doc_lengths has not one length per row"},
      {[](CoreIndex& c) { c.field_names = std::make_shared<FieldNameSet>(); }, "field_names lacks the field",
       "field_names lacks the field"},
      {[](CoreIndex& c) { c.field_presence.mut().erase("colour"); }, "field_presence differs", nullptr},
      // "jumps" is only in the base.
      {[](CoreIndex& c) {
         TfPostingMap& tf = c.text[TextField::Body].tf_postings.mut();
         // Only row 1 holds "jumps", so the second frequency makes the list longer than the row
         // set. The term is absent from the delta, so the narrower scope has no cause to look at
         // it.
         make_mut(tf.find("jumps")->second).push_back(1);
       },
       "the frequency list of a term is not as long as its row set: jumps", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.whole);
    // A fresh store for each case keeps one breakage from hiding or causing the next.
    Store s;
    c.breaks(s.core());
    const std::string whole = check_index_invariants(s.core(), InvariantScope::kWhole);
    // Searches for a fragment because the answer may carry more detail, such as the row or the
    // term.
    EXPECT_NE(whole.find(c.whole), std::string::npos) << whole;
    const std::string changes = check_index_invariants(s.core(), InvariantScope::kChangesSinceFold);
    if (c.changes == nullptr) {
      EXPECT_EQ(changes, "");
    } else {
      EXPECT_NE(changes.find(c.changes), std::string::npos) << changes;
    }
  }
}

#if BRINDLEX_DCHECK
TEST(IndexInvariantsDeathTest, APublicationOfABrokenIndexStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Store s;
  // Row 2 is live, so marking it deleted breaks the index in the delta, where a publication looks.
  s.core().deleted.add(2);
  EXPECT_DEATH(republish(*s.parts), "index invariant broken: a row is both valid and deleted");
  // The first death ran in a child process, so this store is still there, unpublished and broken,
  // for the fold to meet.
  EXPECT_DEATH(fold_and_publish(*s.parts), "index invariant broken: a row is both valid and deleted");
}
#endif

}  // namespace
}  // namespace brindlex
