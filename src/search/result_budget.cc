/*
 * Builds the rows a search returns and can hold their total weight to a limit. Weights saturate
 * and come from text bytes, JSON structure and a fixed share per row. The budgeted builder first
 * checks a hit on stored lengths, then on the word count if a highlight is wanted, and charges the
 * finished row's real size last. Text is borrowed from the index while core.lock is held and
 * copied into the rows.
 */
#include "search/result_budget.h"

#include <algorithm>

#include "common/json_scan.h"
#include "common/saturating.h"
#include "common/utf8.h"
#include "index/record_readers.h"
#include "search/highlight.h"

namespace brindlex {
namespace {

constexpr std::string_view kEmptyMetadata = "{}";

uint64_t stored_length(const CoreIndex& core, RecordKind kind, Row row, uint64_t fallback) {
  const std::optional<std::string_view> record = borrow_record(core, kind, row);
  return record ? record->size() : fallback;
}

}  // namespace

// Saturation keeps a huge sum at the top of the range, where any lower limit refuses it, instead
// of wrapping to a small weight that would pass.
uint64_t weight_add(uint64_t a, uint64_t b) { return saturating_add(a, b); }

uint64_t weight_mul(uint64_t a, uint64_t b) { return saturating_mul(a, b); }

bool ResultBudget::charge(uint64_t weight) {
  if (!fits(weight)) return false;
  used += weight;
  return true;
}

uint64_t metadata_weight(std::string_view bytes) { return metadata_weight(bytes.size(), scan_json_counts(bytes, 0)); }

uint64_t metadata_weight(uint64_t bytes, const JsonScanCounts& counts) {
  const uint64_t structure = weight_add(weight_add(weight_mul(counts.commas, kMetadataCommaWeight),
                                                   weight_mul(counts.containers, kMetadataOpenBracketWeight)),
                                        weight_mul(counts.colons, kMetadataColonWeight));
  // The larger of the two weights, not their sum: many short values are charged for their
  // structure, one long string for its bytes.
  return std::max(text_weight(bytes), structure);
}

RecordSizes record_sizes(const CoreIndex& core, Row row, bool with_content) {
  core.lock.assert_held();
  RecordSizes sizes;
  sizes.id = stored_length(core, RecordKind::Id, row, 0);
  sizes.title = stored_length(core, RecordKind::Title, row, 0);
  sizes.metadata = stored_length(core, RecordKind::Metadata, row, kEmptyMetadata.size());
  if (with_content) sizes.content = stored_length(core, RecordKind::Content, row, 0);
  return sizes;
}

std::string_view borrow_metadata(const CoreIndex& core, Row row) {
  core.lock.assert_held();
  return borrow_record(core, RecordKind::Metadata, row).value_or(kEmptyMetadata);
}

BorrowedText borrow_content(const CoreIndex& core, Row row) {
  core.lock.assert_held();
  const std::optional<std::string_view> record = borrow_record(core, RecordKind::Content, row);
  if (!record) return BorrowedText();
  // Well-formed content is wrapped as the borrowed view; only ill-formed bytes pay for a decoded
  // string.
  if (is_valid_utf8(*record)) return BorrowedText(*record);
  return BorrowedText(decode_utf8_lossy(*record));
}

std::vector<SearchResultRow> materialize_hits(const CoreIndex& core, std::span<const ScoredHit> hits,
                                              bool return_content, bool highlight,
                                              std::span<const std::string> highlight_terms, uint64_t fuzzy_dist,
                                              uint64_t highlight_window) {
  core.lock.assert_held();
  std::vector<SearchResultRow> rows;
  rows.reserve(hits.size());
  for (const ScoredHit& hit : hits) {
    SearchResultRow& row = rows.emplace_back();
    row.id = read_external_id(core, hit.row);
    row.score = hit.score;
    row.title = read_title(core, hit.row);
    row.metadata_json = read_metadata(core, hit.row);
    // One read serves both uses; with highlight alone the content is borrowed but not returned.
    if (return_content || highlight) {
      const BorrowedText content = borrow_content(core, hit.row);
      if (highlight) row.highlight = make_highlight(content.view(), highlight_terms, fuzzy_dist, highlight_window);
      if (return_content) row.content.emplace(content.view());
    }
  }
  return rows;
}

Result<std::vector<SearchResultRow>, BudgetExceeded> materialize_hits_within_budget(
    const CoreIndex& core, std::span<const ScoredHit> hits, bool return_content, bool highlight,
    std::span<const std::string> highlight_terms, uint64_t fuzzy_dist, uint64_t highlight_window, uint64_t limit) {
  core.lock.assert_held();
  const BudgetExceeded refused{kSearchBudgetExceeded};
  const bool needs_content = return_content || highlight;
  ResultBudget budget{limit};
  std::vector<SearchResultRow> rows;
  // Every row weighs at least kRowWeight, so a small budget reserves little.
  rows.reserve(static_cast<size_t>(std::min<uint64_t>(hits.size(), limit / kRowWeight)));
  for (const ScoredHit& hit : hits) {
    const uint64_t remaining = budget.remaining();

    // Refuse on the stored lengths before any text is copied.
    const RecordSizes sizes = record_sizes(core, hit.row, needs_content);
    // Content counts in full here even when only the highlight needs it, though the final charge
    // then leaves it out: with 30 bytes of id and title, 1000 of content and an 80-byte snippet,
    // 1030 text bytes are checked and 110 charged.
    const uint64_t pre =
        weight_add(weight_add(text_weight(weight_add(weight_add(sizes.id, sizes.title), sizes.content)),
                              metadata_weight(borrow_metadata(core, hit.row))),
                   kRowWeight);
    if (pre > remaining) return refused;

    BorrowedText content;
    if (needs_content) content = borrow_content(core, hit.row);
    std::optional<std::string> snippet;
    if (highlight) {
      // Charged per word in advance, however short the snippet turns out.
      const uint64_t words = count_words(content.view());
      // This only gates the work of make_highlight; nothing is added to the budget, and the
      // snippet is later charged by its actual bytes.
      if (weight_add(pre, weight_mul(kHighlightWordWeight, words)) > remaining) return refused;
      snippet = make_highlight(content.view(), highlight_terms, fuzzy_dist, highlight_window);
    }

    SearchResultRow row;
    row.id = read_external_id(core, hit.row);
    row.score = hit.score;
    row.title = read_title(core, hit.row);
    row.metadata_json = read_metadata(core, hit.row);
    // Measured again on the text in hand, since repaired content can be longer than stored: one
    // ill-formed byte may become the three of U+FFFD.
    uint64_t text_bytes = weight_add(row.id.size(), row.title.size());
    if (return_content) text_bytes = weight_add(text_bytes, content.view().size());
    if (snippet) text_bytes = weight_add(text_bytes, snippet->size());
    const uint64_t charge =
        weight_add(weight_add(text_weight(text_bytes), metadata_weight(row.metadata_json)), kRowWeight);
    // A refusal discards the rows built so far, so the caller gets the whole list or none of it.
    if (!budget.charge(charge)) return refused;

    // Content is copied only once its weight is accepted, and the snippet is moved out only after
    // its size was counted.
    if (return_content) row.content.emplace(content.view());
    row.highlight = std::move(snippet);
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace brindlex
