#include "search/query_eval.h"

#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "index/text.h"
#include "search/candidates.h"

namespace brindlex {
namespace {

const RowSet* find_postings(const PostingMap& map, std::string_view text) {
  auto it = map.find(text);
  return it == map.end() ? nullptr : it->second.get();
}

// The postings a scope reads: the title's unless Body, the body's unless
// Title; null where the field is out of scope or does not hold the text.
struct ScopedPostings {
  const RowSet* title;
  const RowSet* body;
};

// Index: CoreIndex, BaseSegment or DeltaSegment, which name their postings
// and live rows alike.
template <class Index>
ScopedPostings scoped_postings(const Index& index, std::string_view text, QueryField field) {
  return {field != QueryField::Body ? find_postings(index.title_postings, text) : nullptr,
          field != QueryField::Title ? find_postings(index.body_postings, text) : nullptr};
}

// The rows whose scoped fields hold the text, within the live rows.
RowSet term_rows(const CoreIndex& core, std::string_view text, QueryField field) {
  return term_docs(core, field, text);
}

template <class Segment>
RowSet term_rows(const Segment& index, std::string_view text, QueryField field) {
  const ScopedPostings p = scoped_postings(index, text, field);
  if (p.title != nullptr && p.body != nullptr) {
    RowSet rows = *p.title | *p.body;
    rows &= index.valid;
    return rows;
  }
  if (p.title != nullptr) return *p.title & index.valid;
  if (p.body != nullptr) return *p.body & index.valid;
  return RowSet();
}

// acc ∩ the term rows of the text; acc already lies within the live rows, so
// the postings are intersected with it directly.
template <class Index>
void intersect_term_rows(RowSet& acc, const Index& index, std::string_view text, QueryField field) {
  const ScopedPostings p = scoped_postings(index, text, field);
  if (p.title != nullptr && p.body != nullptr) {
    RowSet rows = acc & *p.title;
    rows |= acc & *p.body;
    acc = std::move(rows);
  } else if (p.title != nullptr) {
    acc &= *p.title;
  } else if (p.body != nullptr) {
    acc &= *p.body;
  } else {
    acc.clear();
  }
}

// The readers of phrase verification.
struct PhraseReaders {
  RowTextReader title;
  RowTextReader content;
};

template <class Index>
class TreeEvaluator {
 public:
  // Without readers the tree must hold no Phrase node.
  TreeEvaluator(const Index& index, const PhraseReaders* readers) : index_(index), readers_(readers) {}

  RowSet eval(const QueryNode& node) const {
    switch (node.kind()) {
      case QueryNodeKind::Term:
        return term_rows(index_, node.term()->text, node.term()->field);
      case QueryNodeKind::Phrase:
        return eval_phrase(*node.phrase());
      case QueryNodeKind::Bool:
        return eval_bool(*node.bool_node());
      case QueryNodeKind::Empty:
        break;
    }
    return RowSet();
  }

 private:
  RowSet eval_phrase(const QueryPhrase& phrase) const {
    if (readers_ == nullptr) {
      throw std::logic_error("eval_bool_postings is only used for no-phrase fast-path queries");
    }
    const std::vector<std::string>& words = phrase.words;
    RowSet acc = term_rows(index_, words.front(), phrase.field);
    for (size_t i = 1; i < words.size() && !acc.empty(); ++i) {
      intersect_term_rows(acc, index_, words[i], phrase.field);
    }
    if (acc.empty() || words.size() == 1) return acc;

    // The content is read only when the title does not hold the phrase, and
    // never for a phrase scoped to the title.
    std::vector<Row> kept;
    acc.for_each([&](Row row) {
      if (phrase.field != QueryField::Body) {
        if (contains_phrase(readers_->title(row), words)) {
          kept.push_back(row);
          return;
        }
        if (phrase.field == QueryField::Title) return;
      }
      if (contains_phrase(readers_->content(row), words)) kept.push_back(row);
    });
    return RowSet::from_sorted(kept.data(), kept.size());
  }

  RowSet eval_bool(const QueryBool& node) const {
    RowSet acc;
    bool has_must = false;
    for (const QueryClause& clause : node.clauses) {
      if (clause.occur != Occur::Must) continue;
      RowSet rows = eval(clause.node);
      if (has_must) {
        acc &= rows;
      } else {
        acc = std::move(rows);
        has_must = true;
      }
      if (acc.empty()) return acc;
    }
    // With a Must clause the Should clauses only weigh in scoring.
    if (!has_must) {
      bool has_should = false;
      for (const QueryClause& clause : node.clauses) {
        if (clause.occur != Occur::Should) continue;
        RowSet rows = eval(clause.node);
        if (has_should) {
          acc |= rows;
        } else {
          acc = std::move(rows);
          has_should = true;
        }
      }
      if (!has_should) acc = index_.valid;
    }
    for (const QueryClause& clause : node.clauses) {
      if (clause.occur != Occur::MustNot) continue;
      if (acc.empty()) break;
      acc -= eval(clause.node);
    }
    return acc;
  }

  const Index& index_;
  const PhraseReaders* readers_;
};

template <class Index>
RowSet eval_with_readers(const Index& index, const QueryNode& node, RowTextReader title, RowTextReader content) {
  const PhraseReaders readers{title, content};
  return TreeEvaluator<Index>(index, &readers).eval(node);
}

template <class Index>
Result<RowSet, BudgetExceeded> run_budgeted(const Index& index, const CoreIndex& core, const QueryNode& node,
                                            uint64_t limit) {
  BudgetedTextReaders readers(core, limit);
  RowSet rows = eval_with_readers(
      index, node, [&readers](Row row) { return readers.budgeted_title_reader(row); },
      [&readers](Row row) { return readers.budgeted_content_reader(row); });
  if (readers.over_budget()) return BudgetExceeded{kSearchBudgetExceeded};
  return rows;
}

}  // namespace

bool BudgetedTextReaders::admit(uint64_t stored_length) {
  if (text_weight(stored_length) <= limit_) return true;
  over_budget_ = true;
  return false;
}

std::string BudgetedTextReaders::budgeted_title_reader(Row row) {
  if (over_budget_ || !admit(record_sizes(core_, row, false).title)) return std::string();
  return read_title(core_, row);
}

std::string BudgetedTextReaders::budgeted_content_reader(Row row) {
  if (over_budget_ || !admit(record_sizes(core_, row, true).content)) return std::string();
  return read_content(core_, row);
}

RowSet eval_query_candidates(const CoreIndex& core, const QueryNode& node) {
  return eval_query_node(core, node, row_title_closure(core), row_content_closure(core));
}

RowSet eval_query_node(const CoreIndex& core, const QueryNode& node, RowTextReader title, RowTextReader content) {
  return eval_with_readers(core, node, title, content);
}

RowSet eval_query_node(const BaseSegment& base, const QueryNode& node, RowTextReader title,
                       RowTextReader content) {
  return eval_with_readers(base, node, title, content);
}

RowSet eval_query_node(const DeltaSegment& delta, const QueryNode& node, RowTextReader title,
                       RowTextReader content) {
  return eval_with_readers(delta, node, title, content);
}

RowSet eval_bool_postings(const BaseSegment& base, const QueryNode& node) {
  return TreeEvaluator<BaseSegment>(base, nullptr).eval(node);
}

RowSet eval_bool_postings(const DeltaSegment& delta, const QueryNode& node) {
  return TreeEvaluator<DeltaSegment>(delta, nullptr).eval(node);
}

Result<RowSet, BudgetExceeded> run_budgeted_query_a(const CoreIndex& core, const QueryNode& node, uint64_t limit) {
  return run_budgeted(core, core, node, limit);
}

Result<RowSet, BudgetExceeded> run_budgeted_query_b(const BaseSegment& base, const CoreIndex& core,
                                                    const QueryNode& node, uint64_t limit) {
  return run_budgeted(base, core, node, limit);
}

Result<RowSet, BudgetExceeded> run_budgeted_query_c(const DeltaSegment& delta, const CoreIndex& core,
                                                    const QueryNode& node, uint64_t limit) {
  return run_budgeted(delta, core, node, limit);
}

}  // namespace brindlex
