// Helpers of the query evaluation, weighted BM25 and search_query tests: an
// index store that publishes after every change, the documents it holds
// kept beside it as term lists, and references computed from those lists
// alone: the rows a query tree matches and the weighted BM25 score of a row,
// the formula written out in 32-bit floats.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/row_set.h"
#include "index/insert_delete.h"
#include "index/published_view.h"
#include "index/republish.h"
#include "index/text.h"
#include "index_test_util.h"
#include "search/query.h"
#include "search/query_parser.h"
#include "search/ranking.h"

namespace brindlex::test {

struct StoredDoc {
  std::string id;
  std::string content;
  std::string title;
  std::vector<std::string> title_terms;
  std::vector<std::string> body_terms;
  bool live = true;
};

// An index store whose every change is published while `auto_publish` is
// set, incrementally (the fold rules of republish do not trigger for the
// small stores of these tests unless a new metadata field appears); fold()
// folds.
class QueryStore : public IndexStore {
 public:
  // Without `tf_postings` the index keeps no term frequencies, as a store
  // loaded from a legacy snapshot.
  explicit QueryStore(bool tf_postings = true)
      : IndexStore({.fold_balance = 4.0, .fold_min_delta = UINT64_MAX, .tf_postings = tf_postings}) {}

  Row add(const std::string& id, const std::string& content, const std::string& title = "",
          const std::string& metadata = "{}") {
    const Row row = insert({id, content, title, metadata, nullptr});
    if (auto_publish) publish();
    docs.resize(row + 1);
    docs[row] = StoredDoc{id, content, title, tokenize(title), tokenize(content), true};
    return row;
  }

  void remove(const std::string& id) {
    delete_by_external_id(core(), id);
    if (auto_publish) publish();
    for (StoredDoc& d : docs) {
      if (d.id == id) d.live = false;
    }
  }

  std::vector<StoredDoc> docs;  // by row
  bool auto_publish = true;
};

inline bool holds(const std::vector<std::string>& terms, const std::string& t) {
  return std::find(terms.begin(), terms.end(), t) != terms.end();
}

inline bool holds_run(const std::vector<std::string>& terms, const std::vector<std::string>& words) {
  return std::search(terms.begin(), terms.end(), words.begin(), words.end()) != terms.end();
}

// Whether the live document matches the node, by the meaning of each kind.
inline bool reference_match(const QueryNode& node, const StoredDoc& d, const std::vector<StoredDoc>& docs) {
  auto in_scope = [&](QueryField f, auto&& test) {
    return (f != QueryField::Body && test(d.title_terms)) || (f != QueryField::Title && test(d.body_terms));
  };
  if (const QueryTerm* t = node.term()) {
    return in_scope(t->field, [&](const auto& terms) { return holds(terms, t->text); });
  }
  if (const QueryPhrase* p = node.phrase()) {
    if (p->words.size() == 1) return in_scope(p->field, [&](const auto& terms) { return holds(terms, p->words[0]); });
    return in_scope(p->field, [&](const auto& terms) { return holds_run(terms, p->words); });
  }
  if (const QueryBool* b = node.bool_node()) {
    bool has_must = false, has_should = false, any_should = false;
    for (const QueryClause& c : b->clauses) {
      const bool m = reference_match(c.node, d, docs);
      if (c.occur == Occur::Must) {
        has_must = true;
        if (!m) return false;
      } else if (c.occur == Occur::Should) {
        has_should = true;
        any_should = any_should || m;
      } else if (m) {
        return false;
      }
    }
    return has_must || !has_should || any_should;
  }
  return false;
}

inline RowSet reference_rows(const QueryNode& node, const std::vector<StoredDoc>& docs) {
  RowSet rows;
  for (size_t r = 0; r < docs.size(); ++r) {
    if (docs[r].live && reference_match(node, docs[r], docs)) rows.add(static_cast<Row>(r));
  }
  return rows;
}

struct ReferenceEntry {
  QueryField field;
  std::string text;
  float weight;
};

// The collected terms merged by a linear scan, in order of first occurrence.
inline std::vector<ReferenceEntry> reference_entries(const QueryNode& node) {
  std::vector<WeightedTerm> terms;
  collect_query_terms(node, false, 1.0f, terms);
  std::vector<ReferenceEntry> out;
  for (const WeightedTerm& t : terms) {
    auto it = std::find_if(out.begin(), out.end(),
                           [&](const ReferenceEntry& e) { return e.field == t.field && e.text == t.text; });
    if (it == out.end()) {
      out.push_back({t.field, t.text, 0.0f});
      it = out.end() - 1;
    }
    it->weight += t.weight;
  }
  return out;
}

// Weighted BM25 of one row counted from the live documents themselves.
inline float reference_score(const std::vector<StoredDoc>& docs, Row row, const std::vector<ReferenceEntry>& entries,
                             float title_boost, float body_boost) {
  uint64_t n = 0, total = 0;
  for (const StoredDoc& d : docs) {
    if (!d.live) continue;
    ++n;
    total += d.title_terms.size() + d.body_terms.size();
  }
  auto count = [](const std::vector<std::string>& terms, const std::string& t) {
    return static_cast<uint32_t>(std::count(terms.begin(), terms.end(), t));
  };
  auto idf = [&](bool title, const std::string& t) {
    uint64_t df = 0;
    for (const StoredDoc& d : docs) df += d.live && count(title ? d.title_terms : d.body_terms, t) > 0 ? 1 : 0;
    if (n == 0 || df == 0) return 0.0f;
    const uint64_t m = std::min(n, df);
    return logf((static_cast<float>(n - m) + 0.5f) / (static_cast<float>(m) + 0.5f) + 1.0f);
  };
  float avgdl = static_cast<float>(total) / static_cast<float>(std::max<uint64_t>(n, 1));
  if (avgdl < 1.0f) avgdl = 1.0f;
  const StoredDoc& d = docs[row];
  uint32_t dl = static_cast<uint32_t>(d.title_terms.size() + d.body_terms.size());
  if (dl == 0) dl = 1;
  const float k = ((static_cast<float>(dl) / avgdl) * 0.75f + 0.25f) * 1.2f;
  float score = 0.0f;
  for (const ReferenceEntry& e : entries) {
    for (bool title : {true, false}) {
      if (e.field == (title ? QueryField::Body : QueryField::Title)) continue;
      const uint32_t tf = count(title ? d.title_terms : d.body_terms, e.text);
      if (tf == 0) continue;
      const float w = (e.weight * (title ? title_boost : body_boost)) * idf(title, e.text);
      const float f = static_cast<float>(tf);
      score += ((2.2f * f) * w) / (f + k);
    }
  }
  return score;
}

// Random texts over six words, and random queries over them using every
// construct of the language: prefixes, fields, phrases, groups, boosts and
// the three operators.
inline const char* const kWords[] = {"ant", "bee", "cat", "dog", "elk", "fox"};

inline std::string random_words(std::mt19937& rng, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += std::string(i ? " " : "") + kWords[rng() % 6];
  return out;
}

inline std::string random_query(std::mt19937& rng, int depth) {
  static const char* const kJoins[] = {" ", " ", " AND ", " OR ", " NOT ", " AND NOT "};
  static const char* const kPrefixes[] = {"", "", "", "+", "-"};
  static const char* const kFields[] = {"", "", "", "title:", "body:"};
  std::string q;
  const int clauses = 1 + static_cast<int>(rng() % 3);
  for (int i = 0; i < clauses; ++i) {
    if (i > 0) q += kJoins[rng() % 6];
    q += kPrefixes[rng() % 5];
    q += kFields[rng() % 5];
    const uint32_t kind = rng() % 10;
    if (kind < 5 || (kind >= 8 && depth >= 3)) {
      q += kWords[rng() % 6];
    } else if (kind < 8) {
      q += "\"" + random_words(rng, 1 + rng() % 3) + "\"";
    } else {
      q += "(" + random_query(rng, depth + 1) + ")";
    }
    if (rng() % 6 == 0) q += "^2";
  }
  return q;
}

inline uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

}  // namespace brindlex::test
