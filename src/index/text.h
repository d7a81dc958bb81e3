// The one text analysis of the system: markup blanking, folding, word matching
// and compound grouping turn a text into index terms, identically for
// documents and queries, so a query term matches an indexed term exactly when
// their bytes are equal. Also the helpers of fuzzy matching and highlighting:
// `fold_text`, `keep_alnum` and `bounded_levenshtein`.
//
// One unit per concern, all reached through this header: folding
// (text_fold.h), words and markup (text_words.h) and the edit distance
// (text_distance.h); here the term pipeline, compound grouping and the phrase
// test, whose ASCII fast path is text_phrase.h. The byte classes and the
// compound rule that they all follow are text_rules.h.
//
// A term is folded UTF-8, at least 2 bytes long. Input texts are valid UTF-8;
// an ill-formed byte reads as U+FFFD. Every function here is pure and may run
// on any thread at once.
#pragma once

#include <absl/functional/function_ref.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/hash.h"
#include "index/text_distance.h"
#include "index/text_fold.h"
#include "index/text_words.h"

namespace brindlex {

// Receives each emitted term; the bytes are valid only during the call.
using TermSink = absl::FunctionRef<void(std::string_view term)>;

// The compound rule for one group of words of the folded text `folded`, each
// joined to the next by exactly one "-", "." or "/": one word is emitted when
// at least 2 bytes long; several words are emitted as one concatenation when
// any holds an ASCII digit, else each word of at least 2 bytes on its own.
void emit_compound(std::string_view folded, std::span<const TextSpan> group, TermSink sink);

// The pipeline: blank markup, fold, match words, group compounds; calls the
// sink once per emitted term in text order.
void for_each_term(std::string_view text, TermSink sink);

// Every emitted term as an owned string, in text order, repeats kept.
std::vector<std::string> tokenize(std::string_view text);

// Per emitted term: token_counter + 1 and the term's count + 1, both
// saturating (a new term enters with 1). Both keep what they already hold.
void tokenize_term_counts(std::string_view text, uint32_t& token_counter, StringMap<uint16_t>& counts);

// counter + 1, saturating, per emitted term.
void count_terms(std::string_view text, uint32_t& counter);

// The sink of `contains_phrase`: a ring of the last n terms, compared with the
// phrase once n terms have been seen. The slot buffers are reused.
struct PhraseWindow {
  explicit PhraseWindow(const std::vector<std::string>& phrase_terms)
      : slots(phrase_terms.size()), phrase(&phrase_terms) {}

  std::vector<std::string> slots;
  size_t position = 0;
  uint64_t pushed = 0;
  bool found = false;
  const std::vector<std::string>* phrase;
};

void push_phrase_window(PhraseWindow& window, std::string_view term);

// Whether the terms of `text` hold the phrase's terms consecutively and in
// order; false for an empty text or an empty phrase. Callers obtain the
// phrase's terms with `tokenize`. A plain ASCII text without "<" and a phrase
// of ASCII terms without digits are decided in one pass over the bytes,
// without copying or folding.
bool contains_phrase(std::string_view text, const std::vector<std::string>& phrase);

}  // namespace brindlex
