#include "index/republish.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <string>

#include "index/insert_delete.h"
#include "index/text.h"
#include "index_test_util.h"
#include "view_image.h"

namespace brindlex {
namespace {

using test::core_image;
using test::TempDir;
using test::view_image;

// An index store with chosen fold settings.
struct Store : test::IndexStore {
  explicit Store(double fold_balance = 4.0, uint64_t fold_min_delta = 256)
      : IndexStore({.fold_balance = fold_balance, .fold_min_delta = fold_min_delta}) {}

  void add(const std::string& id, const std::string& content = "", const std::string& metadata = "{}",
           std::optional<std::string> title = std::nullopt) {
    insert({id, content, title, metadata, nullptr});
  }
  // Republishes and answers whether it folded.
  bool republish_folds() {
    const BaseSegment* before = view()->base.get();
    publish();
    return view()->base.get() != before;
  }
};

std::string doc_id(int i) { return "doc-" + std::to_string(i); }

TEST(BuildFullViewTest, BaseCopiesTheIndexAndSharesPostings) {
  Store s;
  s.add("a", "red fox", R"({"n":1,"c":"x","o":{}})", "Title");
  s.add("b", "blue fox");
  delete_by_external_id(s.core(), "b");
  Shared<PublishedView> view = build_full_view(s.core());
  const BaseSegment& base = *view->base;
  const CoreIndex& core = s.core();
  EXPECT_EQ(base.valid, core.valid);
  EXPECT_EQ(base.deleted, core.deleted);
  EXPECT_EQ(base.doc_offsets, core.doc_offsets);
  EXPECT_EQ(base.doc_lengths, core.doc_lengths);
  EXPECT_EQ(base.doc_length_sum, core.doc_length_sum);
  EXPECT_EQ(base.next_doc_offset, core.next_doc_offset);
  EXPECT_TRUE(base.ext_to_int.get() == core.ext_to_int.get());
  EXPECT_EQ(base.field_bsi, core.field_bsi);
  EXPECT_EQ(base.side->other_values, core.other_values);
  EXPECT_EQ(base.side->field_presence, core.field_presence);
  EXPECT_EQ(base.side->field_name_generation, core.field_name_generation);
  EXPECT_EQ(base.side->typed_value_keys, core.typed_value_keys);
  EXPECT_TRUE(base.doc_lengths_complete);
  EXPECT_TRUE(base.tf_postings_complete);
  // Posting row sets, lists, term texts and value keys are shared, not copied.
  auto core_fox = core.text[TextField::Body].postings.find("fox");
  auto base_fox = base.text[TextField::Body].postings.find("fox");
  EXPECT_EQ(base_fox->first.get(), core_fox->first.get());
  EXPECT_EQ(base_fox->second.get(), core_fox->second.get());
  EXPECT_EQ(base.text[TextField::Body].tf_postings.find("fox")->second.get(),
            core.text[TextField::Body].tf_postings.find("fox")->second.get());
  EXPECT_EQ(base.field_values.at("c").find("x")->second.get(), core.field_values.at("c").find("x")->second.get());
  // The delta is empty and starts at the next row.
  const DeltaSegment& delta = *view->delta;
  EXPECT_EQ(delta.row_base, 2u);
  EXPECT_EQ(delta.typed_value_keys, 1u);
  EXPECT_EQ(delta.field_names.get(), core.field_names.get());
  EXPECT_TRUE(delta.valid.empty() && delta.deleted_since_fold.empty() && delta.text[TextField::Body].postings.empty());
}

// The first view of a handle holds the index's own maps; the writer's first
// change of a map copies that map for the index, sharing its row sets, and
// the view goes on seeing the maps as they were.
TEST(OpenIndexHandlePartsTest, FirstViewSharesTheMapsUntilTheWriterChangesThem) {
  TempDir dir;
  CoreIndex opened = test::open_fresh(dir);
  ASSERT_TRUE(insert_document(opened, {"a", "red fox", "Title", R"({"c":"x"})", nullptr}, true).ok());
  std::shared_ptr<IndexHandleParts> parts = open_index_handle_parts(std::move(opened), 4.0, 256);
  CoreIndex& core = parts->core;
  Shared<PublishedView> first = parts->published_view_cell.load();
  const BaseSegment& base = *first->base;
  EXPECT_TRUE(base.text[TextField::Body].postings.shares_with(core.text[TextField::Body].postings));
  EXPECT_TRUE(base.text[TextField::Title].postings.shares_with(core.text[TextField::Title].postings));
  EXPECT_TRUE(base.text[TextField::Body].tf_postings.shares_with(core.text[TextField::Body].tf_postings));
  EXPECT_TRUE(base.text[TextField::Title].tf_postings.shares_with(core.text[TextField::Title].tf_postings));
  EXPECT_TRUE(base.field_values.shares_with(core.field_values));
  EXPECT_TRUE(base.ext_to_int.shares_with(core.ext_to_int));

  ASSERT_TRUE(insert_document(core, {"b", "blue fox", std::nullopt, R"({"c":"y"})", nullptr}, true).ok());
  EXPECT_FALSE(base.text[TextField::Body].postings.shares_with(core.text[TextField::Body].postings));
  EXPECT_FALSE(base.text[TextField::Body].tf_postings.shares_with(core.text[TextField::Body].tf_postings));
  EXPECT_FALSE(base.field_values.shares_with(core.field_values));
  EXPECT_FALSE(base.ext_to_int.shares_with(core.ext_to_int));
  // No title: the title maps are still the same.
  EXPECT_TRUE(base.text[TextField::Title].postings.shares_with(core.text[TextField::Title].postings));
  EXPECT_EQ(base.text[TextField::Body].postings.size(), 2u);
  EXPECT_FALSE(base.text[TextField::Body].postings.contains("blue"));
  EXPECT_EQ(*base.text[TextField::Body].postings.find("fox")->second, (RowSet{0}));
  EXPECT_EQ(*core.text[TextField::Body].postings.find("fox")->second, (RowSet{0, 1}));
  EXPECT_EQ(*base.text[TextField::Body].tf_postings.find("fox")->second, TfList({1}));
  EXPECT_EQ(base.field_values.at("c").size(), 1u);
  EXPECT_EQ(core.field_values.at("c").size(), 2u);
  EXPECT_EQ(base.ext_to_int.size(), 1u);
  EXPECT_EQ(core.ext_to_int.size(), 2u);
  // A row set the change did not touch is still one object.
  EXPECT_EQ(base.text[TextField::Body].postings.find("red")->second.get(),
            core.text[TextField::Body].postings.find("red")->second.get());
}

TEST(FoldTest, FoldResetsTheDeltaAndRecordsItsCost) {
  Store s;
  s.add("a", "one");
  s.parts->publish_cost_since_fold_us = 77;
  fold_and_publish(*s.parts);
  EXPECT_GE(s.parts->last_fold_cost_us.load(), 1u);  // at least 1, even when faster
  EXPECT_EQ(s.parts->publish_cost_since_fold_us.load(), 0u);
  const DeltaSegment& live = s.core().delta;
  EXPECT_EQ(live.row_base, 1u);
  EXPECT_TRUE(live.doc_offsets.empty() && live.valid.empty() && live.text[TextField::Body].postings.empty());
  EXPECT_EQ(live.field_names.get(), s.core().field_names.get());
  Shared<PublishedView> view = s.view();
  EXPECT_EQ(view->delta->row_base, 1u);
  EXPECT_NE(view->delta.get(), &live);  // two separate empty deltas
  EXPECT_EQ(view->base->valid, (RowSet{0}));
}

TEST(FoldTest, IncrementalPublicationSharesTheBaseAndPublishesTheDelta) {
  Store s(4.0, 1000);
  s.add("a", "one");
  const BaseSegment* base = s.view()->base.get();
  EXPECT_FALSE(s.republish_folds());
  Shared<PublishedView> view = s.view();
  EXPECT_EQ(view->base.get(), base);
  EXPECT_EQ(view->delta->valid, (RowSet{0}));
  EXPECT_NE(view->delta.get(), &s.core().delta);
  EXPECT_EQ(test::raw_view_image(*view).rows,
            test::raw_view_image({view->base, std::make_shared<DeltaSegment>(s.core().delta)}).rows);
}

// A publication gives the live delta to the new view; the delta of the view
// it replaces takes over as the live delta, with the changes since done to it
// again, unless a reader still holds it (then the live delta is a copy), or
// more changes came than the journal keeps. Every way the next live delta
// equals the one published, and nothing reaches a published delta.
TEST(FoldTest, TheLiveDeltaAfterAPublicationEqualsThePublishedOne) {
  struct Case {
    bool pin_previous;
    int adds_per_publication;
  };
  for (Case c : {Case{false, 1}, Case{true, 1}, Case{false, 3}, Case{false, 40}, Case{true, 40}}) {
    SCOPED_TRACE(std::to_string(c.pin_previous) + " " + std::to_string(c.adds_per_publication));
    Store s(1000.0, 100'000);
    s.add("seed", "common", R"({"n":0})");
    fold_and_publish(*s.parts);  // the field is known; the cost rule needs 1000 x the fold's cost
    std::vector<std::pair<Shared<PublishedView>, test::RawViewImage>> pinned;
    int next = 0;
    for (int publication = 0; publication < 4; ++publication) {
      if (c.pin_previous) pinned.emplace_back(s.view(), test::raw_view_image(*s.view()));
      for (int i = 0; i < c.adds_per_publication; ++i, ++next) {
        s.add(doc_id(next), "w" + std::to_string(next % 5) + " common", R"({"n":)" + std::to_string(next) + "}");
      }
      delete_by_external_id(s.core(), doc_id(next / 2));
      ASSERT_FALSE(s.republish_folds());
      Shared<PublishedView> view = s.view();
      EXPECT_EQ(test::raw_view_image(*view),
                test::raw_view_image({view->base, std::make_shared<DeltaSegment>(s.core().delta)}));
      EXPECT_EQ(test::view_image(*view), test::core_image(s.core()));
    }
    for (const auto& [view, image] : pinned) EXPECT_EQ(test::raw_view_image(*view), image);
  }
}

// With no reader holding them, a publication's replaced delta takes over as
// the live delta, and a fold hands the index's structures to the new base
// and takes back the replaced base's, both brought up to date in place. (Were
// either refused, copies would answer alike, only slower.)
TEST(FoldTest, UnheldStructuresAreTakenOverInsteadOfCopied) {
  Store s(1000.0, 100'000);
  s.add("a", "term");
  fold_and_publish(*s.parts);
  const RowSet* base_rows = s.view()->base->text[TextField::Body].postings.find("term")->second.get();
  const TfList* base_tf = s.view()->base->text[TextField::Body].tf_postings.find("term")->second.get();

  s.add("b", "term");
  EXPECT_FALSE(s.republish_folds());
  const RowSet* published_rows = s.view()->delta->text[TextField::Body].postings.find("term")->second.get();
  s.add("c", "term term");
  EXPECT_FALSE(s.republish_folds());
  const DeltaSegment& live = s.core().delta;
  EXPECT_EQ(live.text[TextField::Body].postings.find("term")->second.get(), published_rows);
  EXPECT_EQ(*live.text[TextField::Body].postings.find("term")->second, (RowSet{1, 2}));

  s.add("d", "term", R"({"new":1})");  // a new field name: the next republish folds
  delete_by_external_id(s.core(), "a");
  EXPECT_TRUE(s.republish_folds());
  const CoreIndex& core = s.core();
  EXPECT_EQ(core.text[TextField::Body].postings.find("term")->second.get(), base_rows);
  EXPECT_EQ(core.text[TextField::Body].tf_postings.find("term")->second.get(), base_tf);
  EXPECT_EQ(*core.text[TextField::Body].postings.find("term")->second, (RowSet{0, 1, 2, 3}));
  EXPECT_EQ(*core.text[TextField::Body].tf_postings.find("term")->second, (TfList{1, 1, 2, 1}));
}

// A term first met since the fold is held once by the index and the new
// base after the next fold; one whose rows go on past the delta's (the
// fold's own insert, not posted to the delta yet) keeps a set and a list of
// its own. Either way the index's next change of it leaves the base as it was.
TEST(FoldTest, TermsNewSinceTheFoldAreSharedWithTheNewBase) {
  Store s(1000.0, 100'000);
  s.add("a", "old");
  fold_and_publish(*s.parts);
  s.add("b", "fresh again");
  EXPECT_FALSE(s.republish_folds());
  s.add("c", "again again", R"({"new":1})");  // a new field name: the next republish folds
  ASSERT_TRUE(s.republish_folds());

  const BaseSegment& base = *s.view()->base;
  const CoreIndex& core = s.core();
  const TextFieldIndex<SharedMap>& core_body = core.text[TextField::Body];
  const TextFieldIndex<SharedMap>& base_body = base.text[TextField::Body];
  EXPECT_EQ(core_body.postings.find("fresh")->second.get(), base_body.postings.find("fresh")->second.get());
  EXPECT_EQ(core_body.tf_postings.find("fresh")->second.get(), base_body.tf_postings.find("fresh")->second.get());
  EXPECT_NE(core_body.postings.find("again")->second.get(), base_body.postings.find("again")->second.get());
  EXPECT_EQ(*core_body.postings.find("again")->second, (RowSet{1, 2}));
  EXPECT_EQ(*core_body.tf_postings.find("again")->second, (TfList{1, 2}));
  EXPECT_EQ(core_image(core), view_image(*s.view()));

  s.add("d", "fresh");
  EXPECT_EQ(*core_body.postings.find("fresh")->second, (RowSet{1, 3}));
  EXPECT_EQ(*core_body.tf_postings.find("fresh")->second, (TfList{1, 1}));
  EXPECT_EQ(*base_body.postings.find("fresh")->second, (RowSet{1}));
  EXPECT_EQ(*base_body.tf_postings.find("fresh")->second, (TfList{1}));
}

// While a fold is due, inserts that publish nothing in between (a replay, a
// large batch) keep their terms for it only up to a bound; past it they are
// let go, and the fold takes the new base's structures from the index.
TEST(FoldTest, TermsLetGoWhileAFoldIsDueReachTheFoldedIndex) {
  Store s(1000.0, 100'000);
  s.add("a", "old");
  fold_and_publish(*s.parts);
  std::string words;
  const size_t per_doc = DeltaJournal::kMaxUnpostedTermsForFold / 4 + 1;
  for (size_t i = 0; i < per_doc; ++i) words += "w" + std::to_string(i) + " ";
  // Posted to the live delta at once (no fold due yet), so that the delta
  // already holds every term of the documents whose terms are let go.
  s.add("first", words);
  const DeltaJournal& journal = s.core().delta_journal;
  EXPECT_TRUE(journal.unposted.empty());
  for (int i = 0; i < 256; ++i) s.add(doc_id(i), "filler old");
  ASSERT_TRUE(fold_due_by_size(s.core()));
  for (int d = 0; d < 5; ++d) {
    s.add("big-" + std::to_string(d), words + (d % 2 ? "old" : "odd odd"));
    EXPECT_LE(journal.unposted_terms, DeltaJournal::kMaxUnpostedTermsForFold);
  }
  EXPECT_TRUE(journal.unposted_dropped);
  ASSERT_TRUE(s.republish_folds());
  EXPECT_FALSE(s.core().delta_journal.unposted_dropped);
  EXPECT_EQ(core_image(s.core()), view_image(*s.view()));
  const TextFieldIndex<SharedMap>& body = s.view()->base->text[TextField::Body];
  EXPECT_EQ(body.postings.find("w7")->second->cardinality(), 6u);
  EXPECT_EQ(*body.tf_postings.find("odd")->second, (TfList{2, 2, 2}));

  // The index goes on from the folded structures as from caught-up ones.
  s.add("after", "w7 odd");
  EXPECT_FALSE(s.republish_folds());
  EXPECT_EQ(core_image(s.core()), view_image(*s.view()));
}

// While the index has at most 66,048 rows, T is 256: the republish of the
// 256th row added since a fold folds. fold_min_delta is raised so that the
// cost rule (which at a first fold would fold at the same moment) stays out.
TEST(FoldRuleTest, SizeRuleFoldsAtTheT_thAddedRow) {
  Store s(4.0, 100'000);
  for (int i = 0; i < 255; ++i) {
    s.add(doc_id(i), "w");
    ASSERT_FALSE(s.republish_folds()) << i;
  }
  s.add(doc_id(255), "w");
  EXPECT_TRUE(s.republish_folds());
  EXPECT_EQ(s.core().delta.row_base, 256u);
}

TEST(FoldRuleTest, SizeRuleFollowsTheSquareRootOfTheRowCount) {
  Store s(4.0, 100'000);
  // 90,000 rows: T = floor(sqrt(90,000 + n)) = 300 for the next rows.
  s.core().doc_offsets.resize(90'000);
  s.core().doc_lengths.resize(90'000);
  fold_and_publish(*s.parts);
  for (int i = 0; i < 299; ++i) {
    s.add(doc_id(i));
    ASSERT_FALSE(s.republish_folds()) << i;
  }
  s.add(doc_id(299));
  EXPECT_TRUE(s.republish_folds());
}

TEST(FoldRuleTest, DeletesSinceTheFoldFoldAtT) {
  Store s;
  for (int i = 0; i < 300; ++i) s.add(doc_id(i), "w");
  fold_and_publish(*s.parts);
  for (int i = 0; i < 255; ++i) {
    delete_by_external_id(s.core(), doc_id(i));
    ASSERT_FALSE(s.republish_folds()) << i;
  }
  delete_by_external_id(s.core(), doc_id(255));
  EXPECT_TRUE(s.republish_folds());
}

TEST(FoldRuleTest, ANewFieldNameFolds) {
  Store s(1000.0, 100'000);
  s.add("a", "", R"({"f":1})");
  EXPECT_TRUE(s.republish_folds());  // the first view was built without "f"
  s.add("b", "", R"({"f":2})");
  EXPECT_FALSE(s.republish_folds());
  s.add("c", "", R"({"g":2})");
  EXPECT_TRUE(s.republish_folds());
}

// Before the first fold last_fold_cost_us is 0, so the threshold is 0 and the
// cost rule folds once fold_min_delta rows were added.
TEST(FoldRuleTest, CostRuleBeforeTheFirstFold) {
  Store s(4.0, 10);
  for (int i = 0; i < 9; ++i) {
    s.add(doc_id(i));
    ASSERT_FALSE(s.republish_folds()) << i;
  }
  s.add(doc_id(9));
  EXPECT_TRUE(s.republish_folds());
}

TEST(FoldRuleTest, CostRuleNeedsBalanceTimesTheLastFold) {
  Store s(1000.0, 1);
  s.add("a");
  s.parts->last_fold_cost_us = 5'000;
  s.parts->publish_cost_since_fold_us = 4'999'999;
  EXPECT_FALSE(s.republish_folds());
  EXPECT_GE(s.parts->publish_cost_since_fold_us.load(), 4'999'999u);
  s.parts->last_fold_cost_us = 5'000;
  s.parts->publish_cost_since_fold_us = 5'000'000;
  s.add("b");
  EXPECT_TRUE(s.republish_folds());
  EXPECT_EQ(s.parts->publish_cost_since_fold_us.load(), 0u);
}

// The threshold's float-to-integer conversion saturates: a NaN balance gives
// 0 (fold once fold_min_delta rows were added), an infinite product never
// reaches.
TEST(FoldRuleTest, ThresholdConversionSaturates) {
  {
    Store s(std::numeric_limits<double>::quiet_NaN(), 2);
    s.parts->last_fold_cost_us = 1'000;
    s.add("a");
    EXPECT_FALSE(s.republish_folds());
    s.add("b");
    EXPECT_TRUE(s.republish_folds());
  }
  {
    Store s(std::numeric_limits<double>::infinity(), 1);
    s.parts->last_fold_cost_us = UINT64_MAX;
    s.parts->publish_cost_since_fold_us = UINT64_MAX - 1;
    s.add("a");
    EXPECT_FALSE(s.republish_folds());
  }
}

TEST(ViewTest, PinnedViewKeepsADeletedRowLive) {
  Store s(4.0, 1000);
  s.add("a", "word");
  s.republish_folds();
  Shared<PublishedView> before = s.view();
  delete_by_external_id(s.core(), "a");
  s.republish_folds();
  EXPECT_TRUE(before->is_live(0));
  EXPECT_FALSE(s.view()->is_live(0));
}

struct LiveDoc {
  std::string content;
  std::string title;
};

// An independent check of the CoreIndex: the postings, frequencies and
// lengths that the live documents' own terms give.
void expect_core_matches_documents(const CoreIndex& core, const std::map<std::string, LiveDoc>& live_docs) {
  std::map<std::string, std::map<Row, uint32_t>> body, title;
  std::map<Row, uint32_t> lengths;
  for (const auto& [id, doc] : live_docs) {
    Row r = core.ext_to_int.at(external_id_hash(id));
    std::vector<std::string> body_terms = tokenize(doc.content), title_terms = tokenize(doc.title);
    lengths[r] = static_cast<uint32_t>(body_terms.size() + title_terms.size());
    for (const std::string& t : body_terms) ++body[t][r];
    for (const std::string& t : title_terms) ++title[t][r];
  }
  test::IndexImage image = core_image(core);
  EXPECT_EQ(image.body, body);
  EXPECT_EQ(image.title, title);
  EXPECT_EQ(image.lengths, lengths);
  EXPECT_EQ(image.live.size(), live_docs.size());
}

struct RandomCase {
  double fold_balance;
  uint64_t fold_min_delta;
  uint32_t seed;
  // Each step republishes with probability 1 / publish_one_in: rarely, runs of
  // inserts outgrow the journal and folds take many waiting terms.
  uint32_t publish_one_in = 3;
};

class RandomizedDifferentialTest : public ::testing::TestWithParam<RandomCase> {};

// Random adds (some of ids already present), deletes (some of absent ids),
// metadata with recurring and new fields, explicit folds and republications
// in batches: after each republication the current view answers as the
// CoreIndex does, and every view pinned along the way still answers as it
// did when it was pinned.
TEST_P(RandomizedDifferentialTest, ViewsAnswerAsTheIndexAndNeverChange) {
  const RandomCase param = GetParam();
  Store s(param.fold_balance, param.fold_min_delta);
  std::mt19937 rng(param.seed);
  const std::vector<std::string> words = {"alpha", "beta",  "gamma",  "delta", "eps", "zeta", "eta",     "theta",
                                          "iota",  "kappa", "lambda", "mu",    "nu",  "xi",   "omicron", "pi"};
  const std::vector<std::string> fields = {"color", "size", "tags", "flag", "note"};
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  auto random_text = [&](size_t max_words) {
    std::string text;
    size_t n = pick(max_words + 1);
    for (size_t i = 0; i < n; ++i) text += words[pick(words.size())] + " ";
    return text;
  };
  auto random_value = [&]() -> std::string {
    switch (pick(7)) {
      case 0: return "\"" + words[pick(4)] + "\"";
      case 1: return std::to_string(static_cast<int>(pick(50)) - 10);
      case 2: return std::to_string(pick(100)) + ".5";
      case 3: return pick(2) ? "true" : "false";
      case 4: return "null";
      case 5: return "[\"" + words[pick(4)] + "\"," + std::to_string(pick(9)) + "]";
      default: return "{\"x\":1}";
    }
  };
  std::map<std::string, LiveDoc> live_docs;
  // The same changes, never published: however the store republishes and
  // folds, its CoreIndex must hold exactly what this one holds.
  TempDir oracle_dir;
  CoreIndex oracle = test::open_fresh(oracle_dir);
  struct Pinned {
    Shared<PublishedView> view;
    test::IndexImage image;
    test::RawViewImage raw;
  };
  std::vector<Pinned> pinned;
  int new_fields = 0;
  for (int step = 0; step < 1500; ++step) {
    size_t op = pick(100);
    if (op < 60) {
      std::string id = doc_id(static_cast<int>(pick(400)));
      std::string content = random_text(12);
      std::string metadata = "{";
      size_t nf = pick(4);
      for (size_t f = 0; f < nf; ++f) {
        std::string field = pick(40) == 0 ? "new" + std::to_string(new_fields++) : fields[pick(fields.size())];
        metadata += (f ? "," : "") + ("\"" + field + "\":") + random_value();
      }
      metadata += "}";
      std::optional<std::string> title;
      if (pick(3) != 0) title = random_text(3);
      s.add(id, content, metadata, title);
      ASSERT_TRUE(insert_document(oracle, {id, content, title, metadata, nullptr}, true).ok());
      live_docs.emplace(id, LiveDoc{content, title.value_or("")});
    } else if (op < 85) {
      std::string id = doc_id(static_cast<int>(pick(450)));
      delete_by_external_id(s.core(), id);
      delete_by_external_id(oracle, id);
      live_docs.erase(id);
    } else if (op < 88) {
      fold_and_publish(*s.parts);
    }
    if (pick(param.publish_one_in) == 0) {
      republish(*s.parts);
      Shared<PublishedView> view = s.view();
      test::IndexImage image = view_image(*view);
      ASSERT_EQ(image, core_image(s.core())) << "step " << step;
      ASSERT_EQ(test::raw_core_image(s.core()), test::raw_core_image(oracle)) << "step " << step;
      if (pick(20) == 0) pinned.push_back({view, std::move(image), test::raw_view_image(*view)});
    }
  }
  republish(*s.parts);
  EXPECT_EQ(view_image(*s.view()), core_image(s.core()));
  expect_core_matches_documents(s.core(), live_docs);
  ASSERT_FALSE(pinned.empty());
  for (const Pinned& p : pinned) {
    EXPECT_EQ(view_image(*p.view), p.image);
    EXPECT_EQ(test::raw_view_image(*p.view), p.raw);
  }
}

INSTANTIATE_TEST_SUITE_P(FoldSettings, RandomizedDifferentialTest,
                         ::testing::Values(RandomCase{4.0, 256, 1}, RandomCase{0.05, 8, 2}, RandomCase{1000.0, 1, 3},
                                           RandomCase{4.0, 3, 4}, RandomCase{4.0, 16, 5, 60}),
                         [](const ::testing::TestParamInfo<RandomCase>& info) {
                           return "seed" + std::to_string(info.param.seed);
                         });

}  // namespace
}  // namespace brindlex
