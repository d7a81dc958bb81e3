/*
 * Checks that term counts prepared for a batch on several threads match a plain recount, and that
 * inserting with them stores the same index as counting during the insert. Both tests draw
 * documents from a corpus built with a fixed seed, so each thread count works on identical input.
 * The first compares terms, their order, counts and lengths with a recount made from tokenize. The
 * second replays the same batches into a fresh directory per thread count, flattens each finished
 * index into one string and compares it with the string of the first, inline-counted run.
 */
#include "index/batch_terms.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "index/core_index.h"
#include "index/insert_delete.h"
#include "index/text.h"
#include "index_test_util.h"

namespace brindlex {
namespace {

using test::TempDir;

// Texts with markup, compounds, folding, several scripts, repeats, empty
// ones, and one term repeated past what a frequency holds.
struct Corpus {
  // Parallel vectors: position i in each of them belongs to document i.
  std::vector<std::string> ids, contents;
  std::vector<std::optional<std::string>> titles;
  std::vector<std::string> metadata;

  // Needs n above 3, because ids are taken modulo n - 3.
  explicit Corpus(size_t n) {
    std::mt19937 rng(11);
    const std::vector<std::string> words = {"alpha", "Beta", "gamma-2", "x86/64", "<b>bold</b>", "Ünïcödé", "日本語",
                                            "ß", "e.g", "v1.2.3", "naïve", "CAFÉ", "a", "zz", "ΣΊΣΥΦΟΣ", "🙂ok",
                                            "<a href='x'>", "", "w1", "w2", "w3"};
    for (size_t i = 0; i < n; ++i) {
      std::string content;
      // The piece count is 0 to 299, so a document can come out empty. About one piece in five is
      // a word from w0 to w2999.
      for (int k = static_cast<int>(rng() % 300); k > 0; --k) {
        content += rng() % 5 == 0 ? "w" + std::to_string(rng() % 3000) : words[rng() % words.size()];
        content += " .,-"[rng() % 4];
      }
      // The middle document is replaced by 70,000 repeats, more than a 16-bit count can hold.
      if (i == n / 2) {
        content.clear();
        for (int k = 0; k < 70'000; ++k) content += "same ";
      }
      // With n = 2000 the divisor is 1997, so documents 1997, 1998 and 1999 reuse d0, d1 and d2.
      ids.push_back("d" + std::to_string(i % (n - 3)));  // a few repeated ids
      contents.push_back(std::move(content));
      // An absent title and an empty one are separate cases here, and inputs passes that
      // difference on.
      switch (rng() % 3) {
        case 0: titles.emplace_back(); break;
        case 1: titles.emplace_back(""); break;
        default: titles.emplace_back(words[rng() % words.size()] + " Title " + words[rng() % words.size()]);
      }
      metadata.push_back("{\"n\":" + std::to_string(i % 7) + "}");
    }
  }

  // Covers documents from up to but not including to. The title views point into this corpus, so
  // it must outlive the returned inputs.
  std::vector<DocumentInput> inputs(size_t from, size_t to) const {
    std::vector<DocumentInput> docs;
    for (size_t i = from; i < to; ++i) {
      std::optional<std::string_view> title;
      if (titles[i]) title = *titles[i];
      docs.push_back({ids[i], contents[i], title, metadata[i]});
    }
    return docs;
  }
};

// The distinct terms of a text in first-occurrence order with their counts,
// from tokenize, saturating at 65,535.
std::vector<std::pair<std::string, uint16_t>> oracle_counts(std::string_view text) {
  std::vector<std::pair<std::string, uint16_t>> out;
  std::map<std::string, size_t> at;
  for (const std::string& t : tokenize(text)) {
    // out.size() is the slot a new term is about to take; for a term already seen, try_emplace
    // keeps the earlier slot. Tokens b, a, b give (b, 2), (a, 1).
    auto [it, inserted] = at.try_emplace(t, out.size());
    if (inserted) out.emplace_back(t, 0);
    // Without this stop, 70,000 repeats would wrap to 4,464.
    if (out[it->second].second != UINT16_MAX) ++out[it->second].second;
  }
  return out;
}

// Keeps the order of the terms, so comparing the result with oracle_counts checks first-occurrence
// order as well as counts.
std::vector<std::pair<std::string, uint16_t>> as_pairs(std::span<const CountedTerm> terms) {
  std::vector<std::pair<std::string, uint16_t>> out;
  for (const CountedTerm& t : terms) out.emplace_back(std::string(t.term), t.count);
  return out;
}

TEST(BatchTermsTest, CountsMatchTokenizeForEveryThreadCount) {
  const Corpus corpus(1200);
  const std::vector<DocumentInput> docs = corpus.inputs(0, corpus.ids.size());
  for (unsigned threads : {1u, 3u, 8u, 64u}) {
    const BatchTerms counted = BatchTerms::count(docs, threads);
    ASSERT_EQ(counted.size(), docs.size());
    for (size_t i = 0; i < docs.size(); ++i) {
      const DocumentTerms& d = counted[i];
      ASSERT_EQ(as_pairs(d.body), oracle_counts(docs[i].content)) << "doc " << i << " threads " << threads;
      // An absent title is expected to count like an empty one.
      const std::string_view title = docs[i].title.value_or("");
      ASSERT_EQ(as_pairs(d.title), oracle_counts(title)) << "doc " << i;
      // The length counts every token, repeats included, and so is not capped where a term's count
      // saturates.
      const uint64_t length = tokenize(docs[i].content).size() + tokenize(title).size();
      ASSERT_EQ(d.length, static_cast<uint32_t>(length)) << "doc " << i;
    }
  }
  EXPECT_EQ(BatchTerms::count({}, 4).size(), 0u);
}

// Everything a store keeps of an index, in an order of its own: the
// snapshot lists hash maps in the order of their slots, which depends on
// where each table was allocated, so the maps are listed sorted; then the
// used bytes of every data file.
std::string_view key_text(const SharedText& key) { return *key; }
// Must be declared before append_sorted: for a std::string key, argument-dependent lookup searches
// only namespace std and would not find it later.
std::string_view key_text(const std::string& key) { return key; }

template <class Map, class Put>
void append_sorted(std::string& out, const Map& map, Put&& put) {
  // Holds pointers to the map's own values, so nothing is copied and the map must not change
  // during the call.
  std::map<std::string, const typename Map::mapped_type*> sorted;
  for (const auto& [key, value] : map) sorted.emplace(std::string(key_text(key)), &value);
  for (const auto& [key, value] : sorted) {
    out += key;
    out += '\0';
    // put must append to the same out, since the value's text belongs between the key's zero byte
    // and the newline.
    put(*value);
    out += '\n';
  }
}

void append_rows(std::string& out, const RowSet& rows) {
  for (Row r : rows.to_vector()) out += std::to_string(r) + ",";
}

std::string store_bytes(const CoreIndex& core) {
  std::string out;
  auto rows = [&](const Shared<RowSet>& set) { append_rows(out, *set); };
  auto frequencies = [&](const Shared<TfList>& list) {
    for (uint16_t f : *list) out += std::to_string(f) + ",";
  };
  append_sorted(out, core.body_postings, rows);
  append_sorted(out, core.title_postings, rows);
  append_sorted(out, core.body_tf_postings, frequencies);
  append_sorted(out, core.title_tf_postings, frequencies);
  // Two levels: each field's value is itself a hash map, so it is sorted by a nested call.
  append_sorted(out, core.field_values, [&](const ValueKeyMap& keys) { append_sorted(out, keys, rows); });
  append_sorted(out, core.other_values, [&](const RowSet& set) { append_rows(out, set); });
  // Copied into an ordered map because the iteration order of ext_to_int is not part of what is
  // compared.
  std::map<uint64_t, Row> ids(core.ext_to_int.begin(), core.ext_to_int.end());
  for (const auto& [h, r] : ids) out += std::to_string(h) + ":" + std::to_string(r) + ",";
  append_rows(out, core.valid);
  for (uint64_t o : core.doc_offsets) out += std::to_string(o) + ",";
  for (uint32_t l : core.doc_lengths) out += std::to_string(l) + ",";
  out += std::to_string(core.doc_length_sum) + "," + std::to_string(core.next_doc_offset);
  const DataFiles& fs = core.files;
  // Takes only the used prefix of each file, so bytes mapped beyond it cannot make equal indexes
  // differ.
  out.append(reinterpret_cast<const char*>(fs.docs.map.data()), core.next_doc_offset);
  out.append(reinterpret_cast<const char*>(fs.ids.map.data()), core.ids_used_len);
  out.append(reinterpret_cast<const char*>(fs.titles.map.data()), core.titles_used_len);
  out.append(reinterpret_cast<const char*>(fs.metadata.map.data()), core.metadata_used_len);
  for (const DataFile* f : {&fs.ids_offsets, &fs.titles_offsets, &fs.meta_offsets}) {
    // Offset files are compared at 8 bytes per entry of doc_offsets; 2,000 entries give 16,000
    // bytes.
    out.append(reinterpret_cast<const char*>(f->map.data()), core.doc_offsets.size() * 8);
  }
  return out;
}

// The same batches inserted with terms counted inline and counted on 1, 4
// and 7 threads give the same index and the same bytes.
TEST(BatchTermsTest, ThreadedCountingWritesTheSameIndex) {
  const Corpus corpus(2000);
  // Neighbouring cuts bound batches of 1, 7, 992, 400 and 600 documents. The 70,000-repeat
  // document, number 1000, opens the fourth, and the repeated ids arrive in the last, long after
  // their first use.
  const size_t cuts[] = {0, 1, 8, 1000, 1400, corpus.ids.size()};
  std::string want;
  for (int threads : {0, 1, 4, 7}) {  // 0: counted inline by the insert
    // Declared before core, so core is destroyed first and the directory outlives it.
    TempDir dir;
    CoreIndex core = test::open_fresh(dir);
    for (size_t c = 0; c + 1 < std::size(cuts); ++c) {
      const std::vector<DocumentInput> docs = corpus.inputs(cuts[c], cuts[c + 1]);
      // For 0 the batch is still counted on one thread, but the insert gets a null pointer and
      // counts the terms itself.
      const BatchTerms counted = BatchTerms::count(docs, threads == 0 ? 1 : threads);
      const BatchInsert done = insert_documents(core, docs, true, threads == 0 ? nullptr : &counted);
      ASSERT_TRUE(done.status.ok()) << done.status.error().to_string();
      ASSERT_EQ(done.done, docs.size());
    }
    const std::string bytes = store_bytes(core);
    // Only the first pass, the inline one, finds want empty; its bytes become the baseline for the
    // threaded passes.
    if (want.empty()) {
      want = bytes;
      // The three repeated ids leave 1,997 valid rows out of 2,000 documents.
      EXPECT_EQ(core.valid.cardinality(), corpus.ids.size() - 3);
    } else {
      // Comparing inside EXPECT_TRUE keeps a mismatch from printing both very long strings.
      EXPECT_TRUE(bytes == want) << "threads " << threads;
    }
  }
}

}  // namespace
}  // namespace brindlex
