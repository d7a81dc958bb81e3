// Throughput of the tokeniser on one core: ASCII English documents (the apt
// corpus of BENCH_CORPUS, else the package descriptions of
// `apt-cache dumpavail`) and synthetic mixed-script documents (accented
// Latin, Greek, Cyrillic, CJK, Hangul). Heap allocations per document are
// reported for the operations that must not allocate per term.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "common/unicode.h"
#include "index/text.h"

namespace {

// Times term counting, per-document term maps, text folding, phrase search and bounded edit
// distance over two document sets, each built once on first use and then shared by reference. A
// BM_ function picks the set and hands it to an _over function, which checks that it is not empty,
// loops over it and reports the totals after the loop. Allocation figures come from this global
// counter, which the replaced operator new increments: a measured loop reads it before and after
// its pass and adds up the differences. The set must be fetched before the timing loop, or loading
// would count as work.
std::atomic<uint64_t> g_allocations{0};

}  // namespace

// Replaces the allocator for the whole program, so library and benchmark code are counted too; the
// default array and nothrow forms forward here. Over-aligned allocations go through other
// overloads and are not counted.
void* operator new(size_t size) {
  // Relaxed order is enough because the count guards no other data.
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like a failure here, so an empty request asks for
  // one byte.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// The replaced operator new allocates with malloc, so free is its match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
// The sized form needs its own replacement so that it also ends in free; the size is not needed
// for that.
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace brindlex {
namespace {

struct Document {
  std::string title, content;
};

// The value of the JSON string member `key` of one corpus line, unescaped.
// The corpus writer puts every member on the line's top level.
std::string json_member(const std::string& line, const std::string& key) {
  // Matches only the spelling with exactly one space after the colon. Quoted text inside a value
  // cannot match by accident, since its quotes carry a backslash before them.
  const std::string marker = "\"" + key + "\": \"";
  size_t i = line.find(marker);
  // A missing member and an empty one both give an empty string.
  if (i == std::string::npos) return {};
  i += marker.size();
  std::string out;
  while (i < line.size() && line[i] != '"') {
    if (line[i] != '\\') {
      out.push_back(line[i++]);
      continue;
    }
    const char e = line[i + 1];
    i += 2;
    switch (e) {
      case 'n': out.push_back('\n'); break;
      case 't': out.push_back('\t'); break;
      case 'r': out.push_back('\r'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'u': {
        char32_t cp = static_cast<char32_t>(std::stoul(line.substr(i, 4), nullptr, 16));
        i += 4;
        if (cp >= 0xD800 && cp < 0xDC00 && line.compare(i, 2, "\\u") == 0) {
          const auto low = static_cast<char32_t>(std::stoul(line.substr(i + 2, 4), nullptr, 16));
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          i += 6;
        }
        append_utf8(out, cp);
        break;
      }
      // The quote, the backslash and the slash stand for themselves.
      default: out.push_back(e);
    }
  }
  return out;
}

// The cast matters where char is signed: bytes from 0x80 up would be negative and pass the
// comparison.
bool is_ascii(const std::string& s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

std::vector<Document> corpus_documents() {
  const char* env = std::getenv("BENCH_CORPUS");
  // If the file cannot be opened, the first getline fails and the result is empty, which sends
  // ascii_documents to the apt records.
  std::ifstream in(env != nullptr ? env : "/tmp/bench-corpus/debian.jsonl");
  std::vector<Document> docs;
  std::string line;
  while (std::getline(in, line)) docs.push_back({json_member(line, "title"), json_member(line, "content")});
  return docs;
}

// One document per "Description:" field of the apt records (summary and any
// continuation lines).
std::vector<Document> apt_documents() {
  std::vector<Document> docs;
  FILE* pipe = popen("apt-cache dumpavail 2>/dev/null", "r");
  if (pipe == nullptr) return docs;
  char buf[1 << 16];
  bool in_description = false;
  while (std::fgets(buf, sizeof buf, pipe) != nullptr) {
    const std::string line = buf;
    // rfind with position 0 tests the prefix only. The prefix is 13 characters long, and fgets
    // keeps the newline, so the title ends with one.
    if (line.rfind("Description: ", 0) == 0) {
      docs.push_back({line.substr(13), {}});
      in_description = true;
    } else if (in_description && line.size() > 1 && line[0] == ' ') {
      // back() is valid because in_description is set only after a document was pushed.
      docs.back().content += line.substr(1);
    } else {
      // Any other line closes the description, so continuation lines of other fields are not
      // appended to it.
      in_description = false;
    }
  }
  pclose(pipe);
  return docs;
}

const std::vector<Document>& ascii_documents() {
  static const std::vector<Document> docs = [] {
    std::vector<Document> all = corpus_documents();
    if (all.empty()) all = apt_documents();
    std::vector<Document> ascii;
    for (Document& d : all) {
      // One byte outside ASCII in either field drops the whole document.
      if (is_ascii(d.title) && is_ascii(d.content)) ascii.push_back(std::move(d));
    }
    return ascii;
  }();
  return docs;
}

// Words drawn from the letters of five scripts, upper and lower case, in
// sentences of one script each, with digits, punctuation and the odd compound.
const std::vector<Document>& mixed_documents() {
  static const std::vector<Document> docs = [] {
    // Each letter is a string because most take several bytes in UTF-8.
    const std::vector<std::vector<std::string>> scripts = {
        {"a", "b", "c", "d", "e", "é", "è", "ê", "ë", "à", "ç", "ô", "ü", "ö",
         "ä", "ß", "ł", "ą", "ñ", "r", "s", "t", "É", "Ü", "Ö", "L", "M", "N"},
        {"α", "β", "γ", "δ", "ε", "ά", "έ", "ή", "ί", "ό", "ύ", "ώ", "λ", "μ",
         "ν", "ο", "π", "ρ", "σ", "τ", "Α", "Β", "Γ", "Δ", "Σ", "Ω", "ΐ"},
        {"а", "б", "в", "г", "д", "е", "ё", "ж", "з", "и", "й", "к", "л", "м",
         "н", "о", "п", "р", "с", "т", "А", "Б", "В", "Г", "Д", "Й", "Ё"},
        {"日", "本", "語", "中", "文", "字", "漢", "東", "京", "大", "学",
         "の", "は", "を", "に", "が", "カ", "タ", "ナ", "ガ", "パ"},
        {"한", "국", "어", "서", "울", "대", "학", "교", "가", "나", "다",
         "라", "마", "바", "사", "아", "자", "차", "카", "타", "파", "하"},
    };
    // The fixed seed and plain remainders give the same texts on every run and standard library,
    // which a distribution class would not promise. Adding or reordering a draw changes all text
    // after it.
    std::mt19937 rng(17);
    std::vector<Document> out;
    for (int d = 0; d < 4000; ++d) {
      std::string content;
      const int sentences = 5 + static_cast<int>(rng() % 10);
      for (int s = 0; s < sentences; ++s) {
        const auto& letters = scripts[rng() % scripts.size()];
        // True only for the row that starts with this character, so that row's first entry must
        // stay in place. Hangul words are separated by spaces like the alphabetic scripts.
        const bool cjk = letters[0] == "日";
        const int words = 4 + static_cast<int>(rng() % 12);
        for (int w = 0; w < words; ++w) {
          const int len = 1 + static_cast<int>(rng() % (cjk ? 4 : 9));
          for (int i = 0; i < len; ++i) content += letters[rng() % letters.size()];
          const unsigned r = rng() % 20;
          // Of 20 values, 0 joins two words with a hyphen, 1 puts a number between them, 2 a
          // comma, and the other 17 the script's usual separator.
          content += r == 0 ? "-" : r == 1 ? " 2024 " : r == 2 ? ", " : cjk ? "、" : " ";
        }
        content += cjk ? "。" : ". ";
      }
      out.push_back({"", std::move(content)});
    }
    return out;
  }();
  return docs;
}

// Only content counts; title bytes do not enter the throughput figure.
int64_t content_bytes(const std::vector<Document>& docs) {
  int64_t n = 0;
  for (const Document& d : docs) n += static_cast<int64_t>(d.content.size());
  return n;
}

// On false the caller must return before its loop; this also keeps report from dividing by zero
// documents.
bool require(benchmark::State& state, const std::vector<Document>& docs) {
  if (!docs.empty()) return true;
  state.SkipWithError("no corpus: neither BENCH_CORPUS nor apt-cache dumpavail gave documents");
  return false;
}

// Call it after the loop, when the iteration count is final. 8,000 allocations over 2 iterations
// of 4,000 documents give 1.0 per document.
void report(benchmark::State& state, const std::vector<Document>& docs, uint64_t allocations) {
  state.SetBytesProcessed(state.iterations() * content_bytes(docs));
  state.counters["allocs_per_doc"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations() * docs.size());
}

void count_terms_over(benchmark::State& state, const std::vector<Document>& docs) {
  if (!require(state, docs)) return;
  uint64_t allocations = 0;
  for (auto _ : state) {
    uint32_t total = 0;
    // Read inside the iteration, so that allocations made outside the pass stay out of the figure.
    const uint64_t before = g_allocations.load(std::memory_order_relaxed);
    for (const Document& d : docs) {
      uint32_t counter = 0;
      count_terms(d.content, counter);
      total += counter;
    }
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
    benchmark::DoNotOptimize(total);
  }
  report(state, docs, allocations);
}

// As the insert runs it: content, then title, one counter, a map each.
void term_counts_over(benchmark::State& state, const std::vector<Document>& docs) {
  if (!require(state, docs)) return;
  for (auto _ : state) {
    for (const Document& d : docs) {
      uint32_t counter = 0;
      // New maps for each document, so their growth and destruction are part of the timing.
      StringMap<uint16_t> content, title;
      tokenize_term_counts(d.content, counter, content);
      tokenize_term_counts(d.title, counter, title);
      benchmark::DoNotOptimize(counter);
    }
  }
  // Allocations are not measured here; the 0 is a placeholder, not a result.
  report(state, docs, 0);
}

void fold_over(benchmark::State& state, const std::vector<Document>& docs) {
  if (!require(state, docs)) return;
  for (auto _ : state) {
    for (const Document& d : docs) benchmark::DoNotOptimize(fold_text(d.content));
  }
  report(state, docs, 0);
}

// A phrase that no document holds, so every text is scanned to its end.
void contains_phrase_over(benchmark::State& state, const std::vector<Document>& docs) {
  if (!require(state, docs)) return;
  // Built before the first counter reading, so its own allocations are not charged to the search.
  const std::vector<std::string> phrase = {"the", "zzyzx"};
  uint64_t allocations = 0;
  for (auto _ : state) {
    const uint64_t before = g_allocations.load(std::memory_order_relaxed);
    for (const Document& d : docs) benchmark::DoNotOptimize(contains_phrase(d.content, phrase));
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
  }
  report(state, docs, allocations);
}

void BM_CountTermsAscii(benchmark::State& state) { count_terms_over(state, ascii_documents()); }
void BM_TokenizeTermCountsAscii(benchmark::State& state) { term_counts_over(state, ascii_documents()); }
void BM_FoldTextAscii(benchmark::State& state) { fold_over(state, ascii_documents()); }
void BM_ContainsPhraseAscii(benchmark::State& state) { contains_phrase_over(state, ascii_documents()); }
void BM_CountTermsMixed(benchmark::State& state) { count_terms_over(state, mixed_documents()); }
void BM_TokenizeTermCountsMixed(benchmark::State& state) { term_counts_over(state, mixed_documents()); }
void BM_FoldTextMixed(benchmark::State& state) { fold_over(state, mixed_documents()); }

// Fuzzy expansion: one query term against every distinct corpus term of a
// similar length, bound 2.
void BM_BoundedLevenshtein(benchmark::State& state) {
  const std::vector<Document>& docs = ascii_documents();
  if (!require(state, docs)) return;
  StringSet vocabulary;
  // The limit is checked between documents, so the last one may carry the set past 50,000.
  for (size_t i = 0; i < docs.size() && vocabulary.size() < 50000; ++i) {
    for_each_term(docs[i].content, [&](std::string_view t) { vocabulary.emplace(t); });
  }
  std::vector<std::string> candidates;
  for (const std::string& t : vocabulary) {
    // Filtering happens before the loop, leaving only the comparisons in the timing. The lengths
    // lie around the 7 letters of the query.
    if (t.size() >= 6 && t.size() <= 10) candidates.push_back(t);
  }
  for (auto _ : state) {
    size_t hits = 0;
    for (const std::string& t : candidates) hits += bounded_levenshtein("libaray", t, 2);
    benchmark::DoNotOptimize(hits);
  }
  // One item is one comparison, so the rate reads as terms compared per second.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(candidates.size()));
}

// Registration runs nothing yet. Documents are loaded when a benchmark first asks for them, so a
// filter that selects only the Mixed ones neither reads the corpus nor starts apt-cache.
BENCHMARK(BM_CountTermsAscii)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TokenizeTermCountsAscii)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FoldTextAscii)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ContainsPhraseAscii)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CountTermsMixed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TokenizeTermCountsMixed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FoldTextMixed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BoundedLevenshtein)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brindlex

BENCHMARK_MAIN();
