/*
 * Scores a query on the CoreIndex while the caller holds its lock. Tokens become per-field
 * postings, these are combined into candidate rows, and a filter may narrow them before the idf
 * weights are set. Complete stored counts and lengths lead to the postings scorer; otherwise a
 * bounded choice of rows is read and tokenised again. Terms keep the order of their tokens
 * throughout, since the counts made from the texts are matched to terms by index. The postings
 * behind the terms stay in a vector that must live as long as they do.
 */
#include "search/search_bm25_core.h"

#include <algorithm>
#include <utility>

#include "common/hash.h"
#include "common/saturating.h"
#include "index/filter_eval.h"
#include "index/record_readers.h"
#include "index/settings.h"
#include "index/text.h"
#include "search/candidates.h"
#include "search/weighted_bm25.h"

namespace brindlex {
namespace {

// The counts of one row's texts, filled by the word sinks of the tokeniser.
struct RowTally {
  const StringMap<uint32_t>& token_index;  // token text -> its index
  uint16_t* title_counts;                  // one per token
  uint16_t* body_counts;
  uint32_t title_words = 0;
  uint32_t body_words = 0;
};

// Counts each word towards the row's length, but towards a term only when it is a query token. A
// term count stops at 65535 instead of wrapping to 0, which would make the most frequent term look
// absent.
void tally_word(const StringMap<uint32_t>& token_index, uint16_t* counts, uint32_t& words, std::string_view word) {
  saturating_increment(words);
  auto it = token_index.find(word);
  if (it != token_index.end() && counts[it->second] < UINT16_MAX) ++counts[it->second];
}

// The sink for a row's title.
void tally_fallback_token_a(RowTally& tally, std::string_view word) {
  tally_word(tally.token_index, tally.title_counts, tally.title_words, word);
}

// The sink for a row's content.
void tally_fallback_token_b(RowTally& tally, std::string_view word) {
  tally_word(tally.token_index, tally.body_counts, tally.body_words, word);
}

// The rows the re-tokenising path scores: all of a small set, ascending;
// of a larger one the best `keep` by prescore (descending, ties to the
// larger row: the ranking order of hits), in no particular order.
std::vector<Row> rows_to_retokenize(const RowSet& rows, std::span<const Bm25Term> terms, uint64_t k) {
  const uint64_t size = rows.cardinality();
  if (size <= kRetokenizeAllMaxRows) return rows.to_vector();

  std::vector<ScoredHit> prescored;
  prescored.reserve(static_cast<size_t>(size));
  // The entries start at score 0 in ascending row order, which the cursor in `add_idf` depends on.
  rows.for_each([&](Row r) { prescored.push_back({r, 0.0f}); });
  // Per row the idf values are added in token order, title before body.
  auto add_idf = [&](const Bm25Field& field) {
    // The weights must already be set by `set_bm25_idf`; a field without postings or with weight 0
    // adds nothing.
    if (field.postings == nullptr || field.weight == 0.0f) return;
    // One forward cursor suffices because both sequences ascend, and it stays in bounds because
    // the intersection holds no row outside `rows`. A row with a token of title weight 1.5 and
    // body weight 0.5 gets 2.0 from it.
    size_t at = 0;
    (*field.postings & rows).for_each([&](Row r) {
      while (prescored[at].row < r) ++at;
      prescored[at].score += field.weight;
    });
  };
  for (const Bm25Term& term : terms) {
    add_idf(term.title);
    add_idf(term.body);
  }
  uint64_t per_hit;
  // A product past 64 bits becomes the maximum, and the minimum with `size` below then keeps all
  // rows; a wrapped product could keep far too few.
  if (__builtin_mul_overflow(kRetokenizeKeepPerHit, k, &per_hit)) per_hit = UINT64_MAX;
  const uint64_t keep = std::min(size, std::max(kRetokenizeMinKeep, per_hit));
  if (keep < size) {
    // The selection must put the best `keep` entries first, as the resize drops the rest.
    select_top_hits(prescored, static_cast<size_t>(keep));
    prescored.resize(static_cast<size_t>(keep));
  }
  std::vector<Row> out;
  out.reserve(prescored.size());
  for (const ScoredHit& h : prescored) out.push_back(h.row);
  return out;
}

// Scores rows from the counts of their stored texts, against the source's
// average length while the CoreIndex's lengths are complete, else against
// the scored rows' own. With `max_result_bytes` a row whose stored title and
// content weigh more than it ends the call before its texts are read.
Result<std::vector<ScoredHit>, BudgetExceeded> score_by_retokenizing_rows(
    const CoreIndex& core, const ScoringSource& source, std::span<const std::string> tokens,
    std::span<const Bm25Term> terms, std::span<const Row> rows, std::optional<uint64_t> max_result_bytes) {
  const size_t t = tokens.size();
  StringMap<uint32_t> token_index;
  for (size_t i = 0; i < t; ++i) token_index.emplace(tokens[i], static_cast<uint32_t>(i));

  // Per scored row: t title counts, then t body counts; and its length.
  std::vector<uint16_t> counts(rows.size() * 2 * t, 0);
  // Lengths are kept per row because the fallback average needs all of them before any row can be
  // scored.
  std::vector<uint32_t> lengths(rows.size());
  for (size_t j = 0; j < rows.size(); ++j) {
    const Row r = rows[j];
    if (max_result_bytes) {
      const RecordSizes sizes = record_sizes(core, r, true);
      // The limit applies to each row alone, with no running total. A title of 10 bytes and
      // content of 90 weigh 400, so a limit of 400 passes and 399 ends the call.
      if (text_weight(weight_add(sizes.title, sizes.content)) > *max_result_bytes) {
        return BudgetExceeded{kSearchBudgetExceeded};
      }
    }
    const std::string title = read_title(core, r);
    const BorrowedText content = borrow_content(core, r);
    // With t = 2, row j = 1 starts at index 4: title counts at 4 and 5, body counts at 6 and 7.
    // The vector is never resized after this, so the pointers in the tally hold.
    uint16_t* row_counts = &counts[j * 2 * t];
    RowTally tally{token_index, row_counts, row_counts + t};
    for_each_term(title, [&](std::string_view word) { tally_fallback_token_a(tally, word); });
    for_each_term(content.view(), [&](std::string_view word) { tally_fallback_token_b(tally, word); });
    // A row without words counts as length 1, which also keeps the fallback average from being
    // built on zeros.
    lengths[j] = std::max<uint32_t>(saturating_add(tally.title_words, tally.body_words), 1);
  }

  float avgdl;
  if (core.doc_lengths_complete && source.n() > 0) {
    avgdl = source.avgdl();
  } else {
    uint64_t total = 0;
    for (uint32_t dl : lengths) total = weight_add(total, dl);
    avgdl = bm25_avgdl(total, rows.size());
  }

  std::vector<ScoredHit> hits;
  hits.reserve(rows.size());
  for (size_t j = 0; j < rows.size(); ++j) {
    const uint16_t* row_counts = &counts[j * 2 * t];
    // Term i reads the count of token i, so `terms` and `tokens` must run in parallel.
    auto count_of = [&](size_t i, bool title) -> uint32_t { return row_counts[title ? i : t + i]; };
    hits.push_back({rows[j], bm25_sum_row(terms, bm25_length_factor(lengths[j], avgdl), count_of)});
  }
  return hits;
}

}  // namespace

Bm25Settings read_bm25_settings() { return {enable_wand(), disable_tf_postings()}; }

// Looks up each token's title and body postings and keeps them in `held`, which must outlive the
// returned terms. Clearing it first ends the use of terms built on it earlier. A token found in
// neither field still gets a term, so that term i stays token i.
std::vector<Bm25Term> bm25_terms(const ScoringSource& source, std::span<const std::string> tokens,
                                 std::vector<TermPostings>& held) {
  held.clear();
  // Two entries per token are reserved up front, so no `emplace_back` moves entries that earlier
  // fields were built from.
  held.reserve(2 * tokens.size());
  std::vector<Bm25Term> terms;
  terms.reserve(tokens.size());
  for (const std::string& token : tokens) {
    const Bm25Field title = bm25_field(held.emplace_back(source.lookup(TextField::Title, token)));
    const Bm25Field body = bm25_field(held.emplace_back(source.lookup(TextField::Body, token)));
    terms.push_back({title, body});
  }
  return terms;
}

// Weighs title and body separately, each by its own document frequency against the source's N. A
// filter therefore does not alter the weights.
void set_bm25_idf(std::span<Bm25Term> terms, const ScoringSource& source) {
  auto set = [&](Bm25Field& field) {
    if (field.postings != nullptr) field.weight = bm25_idf(source.n(), source.document_frequency(*field.postings));
  };
  for (Bm25Term& term : terms) {
    set(term.title);
    set(term.body);
  }
}

// A token matches a row through either field. With token a in title {1, 2} and body {5}, and token
// b in {2, 5}, all tokens give {2, 5} and any token gives {1, 2, 5}. Requires at least one term,
// as the first is read unchecked.
RowSet bm25_term_candidates(const ScoringSource& source, std::span<const Bm25Term> terms, bool match_any) {
  auto term_rows = [](const Bm25Term& term) {
    if (term.title.postings == nullptr) return term.body.postings != nullptr ? *term.body.postings : RowSet();
    if (term.body.postings == nullptr) return *term.title.postings;
    return *term.title.postings | *term.body.postings;
  };
  RowSet c = term_rows(terms[0]);
  for (size_t i = 1; i < terms.size(); ++i) {
    if (match_any) {
      if (terms[i].title.postings != nullptr) c |= *terms[i].title.postings;
      if (terms[i].body.postings != nullptr) c |= *terms[i].body.postings;
    } else {
      // An intersection that is already empty cannot grow again, so the remaining unions are
      // skipped.
      if (c.empty()) break;
      c &= term_rows(terms[i]);
    }
  }
  // Postings may still list deleted rows; this step drops them.
  c &= source.live();
  return c;
}

Result<std::vector<ScoredHit>, BudgetExceeded> search_bm25_core_index(const CoreIndex& core, std::string_view query,
                                                                      const FilterValue* filter, uint64_t k,
                                                                      bool match_any,
                                                                      std::optional<uint64_t> max_result_bytes,
                                                                      const Bm25Settings& settings) {
  core.lock.assert_held();
  const std::vector<std::string> tokens = unique_tokens(query);
  const ScoringSource source = ScoringSource::core(core);
  std::vector<TermPostings> held;
  std::vector<Bm25Term> terms = bm25_terms(source, tokens, held);

  RowSet rows;
  if (!terms.empty()) rows = bm25_term_candidates(source, terms, match_any);
  // Without terms the filter runs with no candidate set and supplies the rows itself. With neither
  // terms nor filter, `rows` stays empty and the answer is no hits.
  if (filter != nullptr) rows = eval_filter_bitmap(core, *filter, terms.empty() ? nullptr : &rows);
  if (rows.empty()) return std::vector<ScoredHit>{};
  // A window of 0 is raised to 1 here.
  if (terms.empty()) return term_less_answer(rows, std::max<uint64_t>(k, 1));

  // Set after the empty check, so that a query without candidates skips the frequency counts, and
  // before the branch, since both scorers use the weights.
  set_bm25_idf(terms, source);
  if (core.tf_postings_complete && core.doc_lengths_complete && !settings.disable_tf_postings) {
    return top_k_bm25(rows, terms, k, source.n(), source.total_length(), source.doc_length(), settings.enable_wand);
  }
  // Here k only bounds how many rows are read again. The hits come back unranked and may outnumber
  // k, so the caller has to rank and cut them.
  const std::vector<Row> scored = rows_to_retokenize(rows, terms, k);
  return score_by_retokenizing_rows(core, source, tokens, terms, scored, max_result_bytes);
}

}  // namespace brindlex
