// The result-memory budget of a call (`max_result_bytes`) and the answer rows
// it is charged for.
//
// Weights are not plain bytes: every text byte weighs 4, every returned row
// 256, a metadata JSON text the larger of 4 per byte and 288 per comma, 256
// per colon and 128 per opening bracket outside its strings
// (`metadata_weight`), and a requested highlight 48 per word of the content,
// charged before the snippet is built. All weight arithmetic saturates at
// 2^64 - 1.
//
// The probes (`record_sizes`, `borrow_metadata`, `borrow_content`) let a row
// be refused before any of its texts is copied.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/io_error.h"
#include "common/json_scan.h"
#include "common/row_set.h"
#include "index/core_index.h"
#include "search/ranking.h"

namespace brindlex {

inline constexpr uint64_t kTextByteWeight = 4;
inline constexpr uint64_t kRowWeight = 256;
inline constexpr uint64_t kHighlightWordWeight = 48;
inline constexpr uint64_t kMetadataCommaWeight = 288;
inline constexpr uint64_t kMetadataColonWeight = 256;
inline constexpr uint64_t kMetadataOpenBracketWeight = 128;

inline constexpr std::string_view kSearchBudgetExceeded = "search result exceeds max_result_bytes";

// The budget failure of an operation; it carries the operation's message and
// no numbers.
struct BudgetExceeded {
  std::string_view message;
};

uint64_t weight_add(uint64_t a, uint64_t b);
uint64_t weight_mul(uint64_t a, uint64_t b);
// The weight of a text of `bytes` bytes: 4 per byte.
inline uint64_t text_weight(uint64_t bytes) { return weight_mul(bytes, kTextByteWeight); }

// The budget of one call, on one thread. Invariant: used <= limit.
struct ResultBudget {
  uint64_t limit = 0;
  uint64_t used = 0;

  uint64_t remaining() const { return used > limit ? 0 : limit - used; }
  bool fits(uint64_t weight) const { return weight <= remaining(); }
  // Charges the weight and answers true when it fits; charges nothing and
  // answers false otherwise.
  bool charge(uint64_t weight);
};

// max(4 * n, 288 * commas + 128 * opening brackets + 256 * colons), counting
// only outside string literals; an unterminated literal ends the count. Any
// bytes are accepted; nothing is parsed or validated.
uint64_t metadata_weight(std::string_view bytes);
// The same weight of a text of `bytes` bytes from its counts.
uint64_t metadata_weight(uint64_t bytes, const JsonScanCounts& counts);

// Stored byte lengths of a row's texts.
struct RecordSizes {
  uint64_t id = 0;
  uint64_t title = 0;
  uint64_t metadata = 0;
  uint64_t content = 0;
};

// The lengths the readers would return, from the length prefixes alone: 0 for
// a missing or damaged id, title or content, 2 (the length of "{}") for
// metadata. The content is probed only `with_content` (0 otherwise).
// REQUIRES: the index lock held (shared at least).
RecordSizes record_sizes(const CoreIndex& core, Row row, bool with_content);

// The stored metadata bytes in place, undecoded; "{}" where read_metadata
// would answer its default. Valid until the index next changes.
// REQUIRES: the index lock held.
std::string_view borrow_metadata(const CoreIndex& core, Row row);

// A text borrowed in place, or an owned copy where the stored bytes had to be
// repaired.
class BorrowedText {
 public:
  BorrowedText() = default;
  explicit BorrowedText(std::string_view borrowed) : borrowed_(borrowed) {}
  explicit BorrowedText(std::string owned) : owned_(std::move(owned)) {}

  std::string_view view() const { return owned_ ? std::string_view(*owned_) : borrowed_; }

 private:
  std::string_view borrowed_;
  std::optional<std::string> owned_;
};

// The stored content: in place when it is valid UTF-8, a lossily decoded copy
// otherwise, the empty text where read_content would answer its default.
// Valid until the index next changes. REQUIRES: the index lock held.
BorrowedText borrow_content(const CoreIndex& core, Row row);

// One answer of search, search_bm25 and search_query.
struct SearchResultRow {
  std::string id;
  float score = 0.0f;
  std::string title;
  std::string metadata_json;
  std::optional<std::string> content;    // with return_content
  std::optional<std::string> highlight;  // with highlight, when a snippet was found
};

// One answer of retrieve_items.
struct RetrievedRecord {
  std::string id;
  std::string content;
  std::string title;
  std::string metadata_json;
};

// Turns the hits, in answer order, into result rows without a budget: the
// rows of a call without `max_result_bytes`. The content is read only with
// `return_content` or `highlight`, and returned only with `return_content`.
// REQUIRES: the index lock held shared.
std::vector<SearchResultRow> materialize_hits(const CoreIndex& core, std::span<const ScoredHit> hits,
                                              bool return_content, bool highlight,
                                              std::span<const std::string> highlight_terms, uint64_t fuzzy_dist,
                                              uint64_t highlight_window);

// Turns the hits, in answer order, into result rows while charging a budget
// of `limit`. Each row is refused before its texts are copied when its probed
// sizes (plus 48 per content word with `highlight`) exceed what remains, and
// refused after reading when its charge does. A refusal discards every row
// and answers kSearchBudgetExceeded. The content read only for a highlight is
// neither returned nor charged after the read.
// REQUIRES: the index lock held shared.
Result<std::vector<SearchResultRow>, BudgetExceeded> materialize_hits_within_budget(
    const CoreIndex& core, std::span<const ScoredHit> hits, bool return_content, bool highlight,
    std::span<const std::string> highlight_terms, uint64_t fuzzy_dist, uint64_t highlight_window, uint64_t limit);

}  // namespace brindlex
