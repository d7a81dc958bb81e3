#include "search/query_eval.h"

#include <algorithm>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "index/text.h"
#include "search/candidates.h"

namespace brindlex {
namespace {

// The postings a scope reads: the title's unless Body, the body's unless
// Title; null where the field is out of scope or does not hold the text.
struct ScopedPostings {
  Shared<RowSet> title;
  Shared<RowSet> body;
};

// Index: CoreIndex, BaseSegment or DeltaSegment, which name their postings
// and live rows alike.
template <class Index>
ScopedPostings scoped_postings(const Index& index, std::string_view text, QueryField field) {
  return {field != QueryField::Body ? PostingsRef(index.text[TextField::Title].postings).find(text) : nullptr,
          field != QueryField::Title ? PostingsRef(index.text[TextField::Body].postings).find(text) : nullptr};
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

// Whether the row's texts hold the phrase (of two words or more): the title
// first unless the field is Body, then, unless the field is Title, the
// content, read only when the title did not hold it.
bool phrase_in_texts(const QueryPhrase& phrase, Row row, const PhraseReaders& readers) {
  if (phrase.field != QueryField::Body) {
    if (contains_phrase(readers.title(row), phrase.words)) return true;
    if (phrase.field == QueryField::Title) return false;
  }
  return contains_phrase(readers.content(row), phrase.words);
}

// How an evaluation answers a Phrase node.
enum class PhraseMode {
  kVerified,    // against the stored texts, through the readers
  kUnverified,  // a superset without reading texts (eval_query_unverified)
  kRefused,     // an invariant failure (eval_bool_postings)
};

template <class Index>
class TreeEvaluator {
 public:
  // `readers` is used by kVerified alone.
  TreeEvaluator(const Index& index, PhraseMode mode, const PhraseReaders* readers)
      : index_(index), mode_(mode), readers_(readers) {}

  // `negated`: the node lies under an odd number of MustNot clauses.
  RowSet eval(const QueryNode& node, bool negated = false) const {
    switch (node.kind()) {
      case QueryNodeKind::Term: return term_rows(index_, node.term()->text, node.term()->field);
      case QueryNodeKind::Phrase: return eval_phrase(*node.phrase(), negated);
      case QueryNodeKind::Bool: return eval_bool(*node.bool_node(), negated);
      case QueryNodeKind::Empty: break;
    }
    return RowSet();
  }

 private:
  RowSet eval_phrase(const QueryPhrase& phrase, bool negated) const {
    if (mode_ == PhraseMode::kRefused) {
      throw std::logic_error("eval_bool_postings is only used for no-phrase fast-path queries");
    }
    const std::vector<std::string>& words = phrase.words;
    // Unverified, a negated phrase answers nothing, so that what its
    // MustNot clause removes is a subset of the verified removal.
    if (mode_ == PhraseMode::kUnverified && negated && words.size() > 1) return RowSet();
    RowSet acc = term_rows(index_, words.front(), phrase.field);
    for (size_t i = 1; i < words.size() && !acc.empty(); ++i) {
      intersect_term_rows(acc, index_, words[i], phrase.field);
    }
    if (acc.empty() || words.size() == 1 || mode_ == PhraseMode::kUnverified) return acc;

    std::vector<Row> kept;
    acc.for_each([&](Row row) {
      if (phrase_in_texts(phrase, row, *readers_)) kept.push_back(row);
    });
    return RowSet::from_sorted(kept.data(), kept.size());
  }

  RowSet eval_bool(const QueryBool& node, bool negated) const {
    RowSet acc;
    bool has_must = false;
    for (const QueryClause& clause : node.clauses) {
      if (clause.occur != Occur::Must) continue;
      RowSet rows = eval(clause.node, negated);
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
        RowSet rows = eval(clause.node, negated);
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
      acc -= eval(clause.node, !negated);
    }
    return acc;
  }

  const Index& index_;
  PhraseMode mode_;
  const PhraseReaders* readers_;
};

// Term-row membership of one row, by lookups instead of set operations.
template <class Index>
bool term_holds_row(const Index& index, std::string_view text, QueryField field, Row row) {
  const ScopedPostings p = scoped_postings(index, text, field);
  return ((p.title != nullptr && p.title->contains(row)) || (p.body != nullptr && p.body->contains(row))) &&
         index.valid.contains(row);
}

// Whether the tree's answer over the index holds one row: the set algebra of
// TreeEvaluator applied to that row alone, every answer lying within the
// live rows.
template <class Index>
class RowMatcher {
 public:
  RowMatcher(const Index& index, const PhraseReaders& readers) : index_(index), readers_(readers) {}

  bool matches(const QueryNode& node, Row row) const {
    switch (node.kind()) {
      case QueryNodeKind::Term: return term_holds_row(index_, node.term()->text, node.term()->field, row);
      case QueryNodeKind::Phrase: return phrase_matches(*node.phrase(), row);
      case QueryNodeKind::Bool: return bool_matches(*node.bool_node(), row);
      case QueryNodeKind::Empty: break;
    }
    return false;
  }

 private:
  bool phrase_matches(const QueryPhrase& phrase, Row row) const {
    for (const std::string& word : phrase.words) {
      if (!term_holds_row(index_, word, phrase.field, row)) return false;
    }
    return phrase.words.size() == 1 || phrase_in_texts(phrase, row, readers_);
  }

  bool bool_matches(const QueryBool& node, Row row) const {
    auto any_clause = [&](Occur occur) {
      return std::any_of(node.clauses.begin(), node.clauses.end(),
                         [&](const QueryClause& c) { return c.occur == occur && matches(c.node, row); });
    };
    bool has_must = false;
    bool has_should = false;
    for (const QueryClause& clause : node.clauses) {
      if (clause.occur == Occur::Must) {
        has_must = true;
        if (!matches(clause.node, row)) return false;
      }
      has_should |= clause.occur == Occur::Should;
    }
    // Should clauses decide only without Must; with neither, every live row.
    if (!has_must && !(has_should ? any_clause(Occur::Should) : index_.valid.contains(row))) return false;
    return !any_clause(Occur::MustNot);
  }

  const Index& index_;
  const PhraseReaders& readers_;
};

template <class Index>
RowSet eval_with_readers(const Index& index, const QueryNode& node, RowTextReader title, RowTextReader content) {
  const PhraseReaders readers{title, content};
  return TreeEvaluator<Index>(index, PhraseMode::kVerified, &readers).eval(node);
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
  core.lock.assert_held();
  return eval_query_node(core, node, row_title_closure(core), row_content_closure(core));
}

RowSet eval_query_node(const CoreIndex& core, const QueryNode& node, RowTextReader title, RowTextReader content) {
  core.lock.assert_held();
  return eval_with_readers(core, node, title, content);
}

RowSet eval_query_node(const BaseSegment& base, const QueryNode& node, RowTextReader title, RowTextReader content) {
  return eval_with_readers(base, node, title, content);
}

RowSet eval_query_node(const DeltaSegment& delta, const QueryNode& node, RowTextReader title, RowTextReader content) {
  return eval_with_readers(delta, node, title, content);
}

RowSet eval_bool_postings(const BaseSegment& base, const QueryNode& node) {
  return TreeEvaluator<BaseSegment>(base, PhraseMode::kRefused, nullptr).eval(node);
}

RowSet eval_bool_postings(const DeltaSegment& delta, const QueryNode& node) {
  return TreeEvaluator<DeltaSegment>(delta, PhraseMode::kRefused, nullptr).eval(node);
}

RowSet eval_query_unverified(const BaseSegment& base, const QueryNode& node) {
  return TreeEvaluator<BaseSegment>(base, PhraseMode::kUnverified, nullptr).eval(node);
}

RowSet eval_query_unverified(const DeltaSegment& delta, const QueryNode& node) {
  return TreeEvaluator<DeltaSegment>(delta, PhraseMode::kUnverified, nullptr).eval(node);
}

bool query_matches_row(const BaseSegment& base, const QueryNode& node, Row row, RowTextReader title,
                       RowTextReader content) {
  const PhraseReaders readers{title, content};
  return RowMatcher<BaseSegment>(base, readers).matches(node, row);
}

bool query_matches_row(const DeltaSegment& delta, const QueryNode& node, Row row, RowTextReader title,
                       RowTextReader content) {
  const PhraseReaders readers{title, content};
  return RowMatcher<DeltaSegment>(delta, readers).matches(node, row);
}

Result<RowSet, BudgetExceeded> run_budgeted_query_a(const CoreIndex& core, const QueryNode& node, uint64_t limit) {
  core.lock.assert_held();
  return run_budgeted(core, core, node, limit);
}

Result<RowSet, BudgetExceeded> run_budgeted_query_b(const BaseSegment& base, const CoreIndex& core,
                                                    const QueryNode& node, uint64_t limit) {
  core.lock.assert_held();
  return run_budgeted(base, core, node, limit);
}

Result<RowSet, BudgetExceeded> run_budgeted_query_c(const DeltaSegment& delta, const CoreIndex& core,
                                                    const QueryNode& node, uint64_t limit) {
  core.lock.assert_held();
  return run_budgeted(delta, core, node, limit);
}

}  // namespace brindlex
