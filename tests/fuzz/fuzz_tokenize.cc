// The tokenizer: the pipeline's terms, its counting forms and the phrase
// test agree with each other on any bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/hash.h"
#include "common/utf8.h"
#include "fuzz_util.h"
#include "index/text.h"

using namespace brindlex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const std::vector<std::string> terms = tokenize(text);
  for (const std::string& t : terms) {
    fuzz::check(t.size() >= 2, "a term shorter than 2 bytes");
    fuzz::check(is_valid_utf8(t), "a term that is not UTF-8");
  }

  size_t seen = 0;
  // Compares term by term in order. Testing seen against the size first keeps terms[seen] in range
  // if the callback runs too often; the check after the loop catches the opposite case.
  for_each_term(text, [&](std::string_view t) {
    fuzz::check(seen < terms.size() && terms[seen] == t, "for_each_term differs from tokenize");
    ++seen;
  });
  fuzz::check(seen == terms.size(), "for_each_term emitted fewer terms");

  uint32_t counted = 0;
  count_terms(text, counted);
  fuzz::check(counted == terms.size(), "count_terms differs from tokenize");

  uint32_t tokens = 0;
  StringMap<uint16_t> counts;
  tokenize_term_counts(text, tokens, counts);
  uint64_t total = 0;
  // Repeated terms share one map entry, so the counts are summed: a term seen twice and another
  // seen once give 3, the length of the token list, though the map holds 2 entries.
  for (const auto& entry : counts) total += entry.second;
  fuzz::check(tokens == terms.size() && total == terms.size(), "term counts differ from tokenize");

  // Every run of consecutive terms is a phrase of the text.
  if (!terms.empty()) {
    // Both moduli keep the run inside the list and at least one term long. With 5 terms and
    // leading bytes 7 and 4, from is 2 and len is 1 + 4 % 3 = 2, giving terms 2 and 3. A one-byte
    // input has no second byte to read, so len is 1.
    const size_t from = data[0] % terms.size();
    const size_t len = 1 + (size > 1 ? data[1] : 0) % (terms.size() - from);
    const std::vector<std::string> phrase(terms.begin() + from, terms.begin() + from + len);
    fuzz::check(contains_phrase(text, phrase), "a run of the text's terms is not found as a phrase");
  }
  // Holds for every input, including one that yields no terms.
  fuzz::check(!contains_phrase(text, {}), "the empty phrase was found");
  return 0;
}
