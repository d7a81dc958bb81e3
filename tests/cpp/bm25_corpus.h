// Test corpora for the BM25 scorers: documents as token lists, the postings,
// counts and lengths built from them, and a reference score computed straight
// from the documents with the formula written out literally in 32-bit floats.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "common/row_set.h"
#include "index/segments.h"
#include "search/bm25.h"

namespace brindlex::bm25_test {

struct Doc {
  std::vector<std::string> title;
  std::vector<std::string> body;
};

inline uint16_t count_of(const std::vector<std::string>& words, const std::string& token) {
  uint32_t n = 0;
  for (const std::string& w : words) n += w == token ? 1 : 0;
  return static_cast<uint16_t>(std::min<uint32_t>(n, 65535));
}

// One field's postings and counts of a run of documents numbered from `first`.
inline void index_field(const std::vector<std::vector<std::string>>& fields, Row first, PostingMap& postings,
                        TfPostingMap& tf) {
  std::map<std::string, std::pair<RowSet, TfList>> terms;
  for (size_t i = 0; i < fields.size(); ++i) {
    std::map<std::string, uint16_t> counts;
    for (const std::string& w : fields[i]) counts[w] = count_of(fields[i], w);
    for (const auto& [w, c] : counts) {
      terms[w].first.add(first + static_cast<Row>(i));
      terms[w].second.push_back(c);
    }
  }
  for (auto& [w, entry] : terms) {
    postings.emplace(make_shared_text(w), std::make_shared<RowSet>(std::move(entry.first)));
    tf.emplace(make_shared_text(w), std::make_shared<TfList>(std::move(entry.second)));
  }
}

// The maps and lengths of one segment over docs[begin, end), rows from `begin`.
struct SegmentImage {
  PostingMap title_postings, body_postings;
  TfPostingMap title_tf, body_tf;
  std::vector<uint32_t> lengths;
};

inline SegmentImage build_segment(const std::vector<Doc>& docs, size_t begin, size_t end) {
  SegmentImage s;
  std::vector<std::vector<std::string>> titles, bodies;
  for (size_t i = begin; i < end; ++i) {
    titles.push_back(docs[i].title);
    bodies.push_back(docs[i].body);
    s.lengths.push_back(static_cast<uint32_t>(docs[i].title.size() + docs[i].body.size()));
  }
  index_field(titles, static_cast<Row>(begin), s.title_postings, s.title_tf);
  index_field(bodies, static_cast<Row>(begin), s.body_postings, s.body_tf);
  return s;
}

inline const RowSet* find_rows(const PostingMap& m, const std::string& t) {
  auto it = m.find(std::string_view(t));
  return it == m.end() ? nullptr : it->second.get();
}

// The scorer terms of a query over one segment, as the drivers build them: df
// counts only the live rows, N is the number of live rows.
inline std::vector<Bm25Term> make_terms(const SegmentImage& s, const std::vector<std::string>& tokens,
                                        const RowSet& live) {
  auto field = [&](const PostingMap& p, const TfPostingMap& tf, const std::string& t) {
    Bm25Field f = bm25_field(p, tf, t);
    uint64_t df = f.postings == nullptr ? 0 : f.postings->and_cardinality(live);
    f.weight = bm25_idf(live.cardinality(), df);
    return f;
  };
  std::vector<Bm25Term> terms;
  for (const std::string& t : tokens) {
    terms.push_back(Bm25Term{field(s.title_postings, s.title_tf, t), field(s.body_postings, s.body_tf, t)});
  }
  return terms;
}

// The candidates: rows holding every token (any token with match_any), live.
inline RowSet candidates_of(const SegmentImage& s, const std::vector<std::string>& tokens, const RowSet& live,
                            bool match_any) {
  RowSet c;
  for (size_t i = 0; i < tokens.size(); ++i) {
    RowSet term;
    if (const RowSet* r = find_rows(s.title_postings, tokens[i])) term |= *r;
    if (const RowSet* r = find_rows(s.body_postings, tokens[i])) term |= *r;
    if (i == 0) {
      c = term;
    } else if (match_any) {
      c |= term;
    } else {
      c &= term;
    }
  }
  return c & live;
}

inline uint64_t sum_lengths(const std::vector<uint32_t>& lengths, const RowSet& live) {
  uint64_t total = 0;
  live.for_each([&](Row r) { total += lengths[r]; });
  return total;
}

// BM25 of row `row` written out from the documents: N, df, counts and the
// average length are counted over the live documents themselves.
inline float reference_score(const std::vector<Doc>& docs, const std::vector<uint32_t>& lengths,
                             const std::vector<bool>& live, Row row, const std::vector<std::string>& tokens) {
  uint64_t n = 0, total = 0;
  for (size_t i = 0; i < docs.size(); ++i) {
    if (live[i]) {
      ++n;
      total += lengths[i];
    }
  }
  auto idf = [&](bool title, const std::string& t) {
    uint64_t df = 0;
    for (size_t i = 0; i < docs.size(); ++i) {
      if (live[i] && count_of(title ? docs[i].title : docs[i].body, t) > 0) ++df;
    }
    if (n == 0 || df == 0) return 0.0f;
    uint64_t m = df < n ? df : n;
    return logf((static_cast<float>(n - m) + 0.5f) / (static_cast<float>(m) + 0.5f) + 1.0f);
  };
  float avgdl = static_cast<float>(total) / static_cast<float>(n > 0 ? n : 1);
  if (avgdl < 1.0f) avgdl = 1.0f;
  uint32_t dl = lengths[row] == 0 ? 1 : lengths[row];
  float k = ((static_cast<float>(dl) / avgdl) * 0.75f + 0.25f) * 1.2f;
  float score = 0.0f;
  for (const std::string& t : tokens) {
    for (bool title : {true, false}) {
      uint16_t tf = count_of(title ? docs[row].title : docs[row].body, t);
      if (tf == 0) continue;
      float f = static_cast<float>(tf);
      score += ((2.2f * f) * idf(title, t)) / (f + k);
    }
  }
  return score;
}

// Documents of random words from a vocabulary of `vocab` words ("w0", ...).
// With equal_lengths every title has 2 words and every body 5, so many rows
// tie; otherwise lengths vary from 0 to 3 and 0 to 12.
inline std::vector<Doc> random_docs(std::mt19937& rng, size_t count, int vocab, bool equal_lengths) {
  auto words = [&](size_t n) {
    std::vector<std::string> w(n);
    for (std::string& s : w) s = "w" + std::to_string(rng() % vocab);
    return w;
  };
  std::vector<Doc> docs(count);
  for (Doc& d : docs) {
    d.title = words(equal_lengths ? 2 : rng() % 4);
    d.body = words(equal_lengths ? 5 : rng() % 13);
  }
  return docs;
}

inline uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

}  // namespace brindlex::bm25_test
