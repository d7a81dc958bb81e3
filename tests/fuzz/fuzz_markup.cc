// Markup blanking and the word and tag searches: blank_markup equals a plain
// replacement of every "<[^>]*>" by one space, and the word spans are
// ordered, disjoint runs of the text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_util.h"
#include "index/text.h"

using namespace brindlex;

namespace {

// A '<' with no '>' after it is copied like any other character, so "a<b>c<d" becomes "a c<d". The
// search for '>' passes over further '<' characters, so "<<b>" gives a single space.
std::string blank_oracle(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '<') {
      const size_t close = text.find('>', i + 1);
      if (close != std::string_view::npos) {
        out.push_back(' ');
        i = close + 1;
        continue;
      }
    }
    out.push_back(text[i++]);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  std::string storage;
  const std::string_view blanked = blank_markup(text, storage);
  fuzz::check(blanked == blank_oracle(text), "blank_markup differs from the plain replacement");

  const TextSpan tag = find_html_tag(text, 0);
  const size_t open = text.find('<');
  // Looking only at the first '<' is enough: if no '>' follows it, none follows a later one
  // either. A missing '<' carries npos into close, so both cases without a tag share one branch.
  // For "a<b>c" the expected span is 1 to 4, end exclusive.
  const size_t close = open == std::string_view::npos ? open : text.find('>', open);
  if (close == std::string_view::npos) {
    fuzz::check(tag.start == std::string_view::npos, "a tag without its closing bracket");
  } else {
    fuzz::check(tag.start == open && tag.end == close + 1, "the first tag is not the leftmost match");
  }

  size_t from = 0;
  while (true) {
    const TextSpan word = find_word_token(blanked, from);
    if (word.start == std::string_view::npos) break;
    // Requiring a non-empty span that starts at or after from also guarantees progress, so the
    // loop ends.
    fuzz::check(word.start >= from && word.start < word.end && word.end <= blanked.size(), "a word span out of order");
    from = word.end;
  }
  return 0;
}
