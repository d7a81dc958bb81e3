// Fuzzy expansion over a large vocabulary: 1,000 query tokens at fuzzy_dist 2
// against one posting map of 200,000 word-like terms (syllables of a fixed
// seed, 2 to 16 letters, some with an accented letter), through the
// segment's length index as a search uses it. Half of the tokens are terms of
// the vocabulary with one or two edits, half are new words. The index is
// built once, as a base builds it on its first fuzzy search; the counter
// ms_per_1000 is the time of the 1,000 expansions. Goal: at least 20 times
// faster than a bounded edit distance to every term of the length window,
// which took 9,900 to 13,800 ms here (8.4 to 9.9 s of CPU); the walk over
// sorted groups takes 430 to 500 ms (about 0.42 s of CPU).
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "search/candidates.h"

namespace brindlex {
namespace {

constexpr size_t kVocabulary = 200'000;
constexpr size_t kTokens = 1'000;

std::string make_word(std::mt19937& rng) {
  static const char* const syllables[] = {"an", "ber", "ca", "de",  "el", "fo", "gra", "in", "ka", "lo",
                                          "mi", "ne",  "or", "pa",  "qu", "re", "st",  "ti", "un", "ve",
                                          "wo", "xy",  "za", "sch", "tr", "io", "é",   "ü",  "ou", "th"};
  std::string word;
  const int n = 1 + static_cast<int>(rng() % 6);
  for (int i = 0; i < n; ++i) word += syllables[rng() % std::size(syllables)];
  return word;
}

// One or two random edits of an ASCII-lettered word (a multi-byte letter may
// be cut; the token stays a byte string the expansion handles).
std::string edit_word(std::string word, std::mt19937& rng) {
  for (int e = 1 + static_cast<int>(rng() % 2); e > 0 && !word.empty(); --e) {
    const size_t at = rng() % word.size();
    const char c = static_cast<char>('a' + rng() % 26);
    switch (rng() % 3) {
      case 0: word[at] = c; break;
      case 1: word.insert(word.begin() + static_cast<ptrdiff_t>(at), c); break;
      default: word.erase(at, 1);
    }
  }
  return word;
}

struct FuzzyFixture {
  PostingMap postings;
  Shared<FuzzyLengthIndex> index;
  std::vector<std::string> tokens;

  FuzzyFixture() {
    std::mt19937 rng(24);
    std::vector<std::string> words;
    while (postings.size() < kVocabulary) {
      std::string w = make_word(rng);
      if (w.size() < 2) continue;
      auto [it, inserted] = postings.try_emplace(make_shared_text(w), std::make_shared<RowSet>());
      if (!inserted) continue;
      const_cast<RowSet&>(*it->second).add(static_cast<Row>(postings.size()));
      words.push_back(std::move(w));
    }
    index = build_fuzzy_length_index(PostingMap{}, postings);
    for (size_t i = 0; i < kTokens; ++i) {
      tokens.push_back(i % 2 == 0 ? edit_word(words[rng() % words.size()], rng) : make_word(rng));
    }
  }
};

void BM_FuzzyExpansion1000TermsDist2(benchmark::State& state) {
  static const FuzzyFixture* fixture = new FuzzyFixture();
  uint64_t rows = 0;
  double ms = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    rows = 0;
    for (const std::string& token : fixture->tokens) {
      rows += fuzzy_term_docs(token, 2, fixture->postings, &fixture->index->body_terms_by_length).get().cardinality();
    }
    ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["ms_per_1000"] = ms;
  state.counters["rows"] = static_cast<double>(rows);
}

BENCHMARK(BM_FuzzyExpansion1000TermsDist2)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace brindlex

BENCHMARK_MAIN();
