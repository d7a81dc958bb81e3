#include "search/wand.h"

#include <algorithm>
#include <limits>

namespace brindlex {
namespace {

// A field's counts are looked up by position when its term's candidate rows
// number less than 1/8 of its postings; otherwise its postings are walked once.
constexpr uint64_t kLookupFactor = 8;

const RowSet kNoRows;

const RowSet& rows_or_empty(const RowSet* rows) { return rows == nullptr ? kNoRows : *rows; }

// The term's candidate rows: (title postings | body postings) & candidates.
RowSet term_candidates(const Bm25Term& term, const RowSet& candidates) {
  if (term.title.postings == nullptr) return rows_or_empty(term.body.postings) & candidates;
  if (term.body.postings == nullptr) return *term.title.postings & candidates;
  RowSet rows = *term.title.postings & candidates;
  rows |= *term.body.postings & candidates;
  return rows;
}

// 2.2 x idf of every field in which the term has postings at all, met by
// the candidates or not.
float upper_bound(const Bm25Term& term) {
  float title = term.title.postings != nullptr ? kBm25K1Plus1 * term.title.weight : 0.0f;
  float body = term.body.postings != nullptr ? kBm25K1Plus1 * term.body.weight : 0.0f;
  return title + body;
}

void read_counts(const Bm25Field& field, std::span<const Row> rows, uint16_t* out) {
  bool by_lookup = kLookupFactor * rows.size() < (field.postings == nullptr ? 0 : field.postings->cardinality());
  FieldCountReader(field, by_lookup).read(rows, out);
}

// The cursors' rows and counts, one slice per cursor.
struct CursorStore {
  std::vector<Row> rows;
  std::vector<uint16_t> title_tf;
  std::vector<uint16_t> body_tf;
};

// One cursor per term that has candidate rows, in term order.
std::vector<WandCursor> make_cursors(const RowSet& candidates, std::span<const Bm25Term> terms,
                                     CursorStore& store) {
  std::vector<RowSet> term_rows;
  term_rows.reserve(terms.size());
  size_t total = 0;
  for (const Bm25Term& term : terms) {
    term_rows.push_back(term_candidates(term, candidates));
    total += static_cast<size_t>(term_rows.back().cardinality());
  }
  store.rows.resize(total);
  store.title_tf.resize(total);
  store.body_tf.resize(total);

  std::vector<WandCursor> cursors;
  cursors.reserve(terms.size());
  size_t at = 0;
  for (size_t i = 0; i < terms.size(); ++i) {
    if (term_rows[i].empty()) continue;
    Row* rows = store.rows.data() + at;
    size_t len = 0;
    term_rows[i].for_each([&](Row r) { rows[len++] = r; });
    std::span<const Row> run(rows, len);
    read_counts(terms[i].title, run, store.title_tf.data() + at);
    read_counts(terms[i].body, run, store.body_tf.data() + at);
    cursors.push_back(WandCursor{rows, store.title_tf.data() + at, store.body_tf.data() + at, len, 0,
                                 upper_bound(terms[i]), static_cast<uint32_t>(i)});
    at += len;
  }
  return cursors;
}

// Keeps the best k hits and the threshold: the k-th best score once k hits
// are held, minus infinity before.
class TopK {
 public:
  explicit TopK(uint64_t k) : heap_(k), k_(k) {}

  float threshold() const { return threshold_; }

  void offer(ScoredHit hit) {
    // Below the threshold a hit cannot rank before the root.
    if (hit.score < threshold_) return;
    offer_hit(heap_, k_, hit);
    if (heap_.size() == k_) threshold_ = heap_.root().score;
  }

  std::vector<ScoredHit> ranked() && {
    std::vector<ScoredHit> hits = std::move(heap_).take_hits();
    sort_hits(hits);
    return hits;
  }

 private:
  HitHeap heap_;
  uint64_t k_;
  float threshold_ = -std::numeric_limits<float>::infinity();
};

// The score of the row that the first `on_row` cursors stand on. The counts
// of the other terms are 0, as the row is a candidate their rows lack.
float score_current(const Bm25Context& context, std::span<const WandCursor> on_row,
                    std::vector<uint16_t>& title_counts, std::vector<uint16_t>& body_counts) {
  for (const WandCursor& c : on_row) {
    title_counts[c.term] = c.title_tf[c.pos];
    body_counts[c.term] = c.body_tf[c.pos];
  }
  float k = bm25_length_factor(context.doc_length(on_row.front().current()), context.avgdl);
  float score = bm25_sum_row(context.terms, k, [&](size_t i, bool title) -> uint32_t {
    return title ? title_counts[i] : body_counts[i];
  });
  for (const WandCursor& c : on_row) title_counts[c.term] = body_counts[c.term] = 0;
  return score;
}

// The loop once a single cursor is left: its bound alone decides, so every
// remaining row is scored while the bound reaches the threshold.
void drain_last(const Bm25Context& context, WandCursor& c, TopK& top) {
  std::span<const Bm25Term> term = context.terms.subspan(c.term, 1);
  for (; c.pos < c.len && c.upper_bound >= top.threshold(); ++c.pos) {
    Row row = c.rows[c.pos];
    float k = bm25_length_factor(context.doc_length(row), context.avgdl);
    uint32_t title = c.title_tf[c.pos];
    uint32_t body = c.body_tf[c.pos];
    float score = bm25_sum_row(term, k, [&](size_t, bool in_title) { return in_title ? title : body; });
    top.offer(ScoredHit{row, score});
  }
}

}  // namespace

void sort_cursors_by_doc(std::span<WandCursor> cursors) {
  // Insertion sort: stable, and the few cursors are nearly sorted between steps.
  for (size_t i = 1; i < cursors.size(); ++i) {
    WandCursor c = cursors[i];
    size_t j = i;
    for (; j > 0 && cursors[j - 1].current() > c.current(); --j) cursors[j] = cursors[j - 1];
    cursors[j] = c;
  }
}

std::vector<ScoredHit> wand_top_k(const RowSet& candidates, const Bm25Context& context, uint64_t k) {
  CursorStore store;
  std::vector<WandCursor> cursors = make_cursors(candidates, context.terms, store);
  std::vector<uint16_t> title_counts(context.terms.size());
  std::vector<uint16_t> body_counts(context.terms.size());
  TopK top(k);
  for (;;) {
    std::erase_if(cursors, [](const WandCursor& c) { return c.pos >= c.len; });
    if (cursors.empty()) break;
    if (cursors.size() == 1) {
      drain_last(context, cursors.front(), top);
      break;
    }
    sort_cursors_by_doc(cursors);

    // The pivot: the first cursor at which the bounds summed so far reach the
    // threshold. No row below its row can reach it.
    float bound = 0.0f;
    size_t pivot = 0;
    while (pivot < cursors.size() && (bound += cursors[pivot].upper_bound) < top.threshold()) ++pivot;
    if (pivot == cursors.size()) break;

    Row p = cursors[pivot].current();
    if (cursors.front().current() == p) {
      // The cursors on p are the front ones, the pivot's followers included.
      size_t on_row = pivot + 1;
      while (on_row < cursors.size() && cursors[on_row].current() == p) ++on_row;
      std::span<const WandCursor> on(cursors.data(), on_row);
      top.offer(ScoredHit{p, score_current(context, on, title_counts, body_counts)});
      for (size_t i = 0; i < on_row; ++i) ++cursors[i].pos;
    } else {
      WandCursor& first = cursors.front();
      first.pos = static_cast<size_t>(std::lower_bound(first.rows + first.pos, first.rows + first.len, p) - first.rows);
    }
  }
  return std::move(top).ranked();
}

}  // namespace brindlex
