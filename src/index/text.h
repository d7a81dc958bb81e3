// The one text analysis of the system: markup blanking, folding, word matching
// and compound grouping turn a text into index terms, identically for
// documents and queries, so a query term matches an indexed term exactly when
// their bytes are equal. Also the helpers of fuzzy matching and highlighting:
// `fold_text`, `keep_alnum` and `bounded_levenshtein`.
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

namespace brindlex {

// Receives each emitted term; the bytes are valid only during the call.
using TermSink = absl::FunctionRef<void(std::string_view term)>;

// Byte offsets [start, end) into a text: a word (one match of
// `word_token_regex`) or a tag (one match of `html_tag_regex`).
struct TextSpan {
  size_t start;
  size_t end;
};

// The folded form: an all-ASCII text with "A" to "Z" lower-cased; any other
// text canonically decomposed (Hangul included), every mark (Mn, Mc, Me)
// dropped and each remaining character replaced by its full unconditional
// lower-case mapping, character by character.
std::string fold_text(std::string_view text);

// The leftmost match of `html_tag_regex` "<[^>]*>" starting at or after
// `from`, or {npos, npos} when there is none.
TextSpan find_html_tag(std::string_view text, size_t from);

// The leftmost match of `word_token_regex` "[\p{L}\p{N}]+" (a maximal run of
// letters and numbers by General Category) at or after `from`, or
// {npos, npos}.
TextSpan find_word_token(std::string_view text, size_t from);

// `blank_markup`: without a "<" in the text, the text itself (no copy);
// otherwise every match of `html_tag_regex` replaced by one space, built in
// `storage`, which the answer then views.
std::string_view blank_markup(std::string_view text, std::string& storage);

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
void tokenize_term_counts(std::string_view text, uint32_t& token_counter,
                          StringMap<uint16_t>& counts);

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

// Whether the edit distance between a and b, counted in Unicode scalar values
// (insertion, deletion and substitution cost 1 each), is at most `bound`.
bool bounded_levenshtein(std::string_view a, std::string_view b, uint64_t bound);

// `fold_text` of the text, keeping only the characters that are Alphabetic or
// numeric (General Category Nd, Nl, No).
std::string keep_alnum(std::string_view text);

}  // namespace brindlex
