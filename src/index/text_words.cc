/*
 * Finds words and markup tags as byte offsets and blanks the tags. blank_markup walks the text
 * through find_html_tag, each search resuming where the last tag ended.
 */
#include "index/text_words.h"

namespace brindlex {

using text_internal::kNone;
using text_internal::WordScanner;

TextSpan find_html_tag(std::string_view text, size_t from) {
  const size_t open = text.find('<', from);
  if (open == kNone) return {kNone, kNone};
  // Without a ">" after this "<" no later "<" can be closed either.
  const size_t close = text.find('>', open + 1);
  if (close == kNone) return {kNone, kNone};
  return {open, close + 1};
}

TextSpan find_word_token(std::string_view text, size_t from) { return WordScanner(text, from).next(); }

std::string_view blank_markup(std::string_view text, std::string& storage) {
  if (text.find('<') == kNone) return text;
  storage.clear();
  storage.reserve(text.size());
  size_t pos = 0;
  for (TextSpan tag = find_html_tag(text, 0); tag.start != kNone; tag = find_html_tag(text, pos)) {
    storage.append(text.substr(pos, tag.start - pos));
    // Without the space, the words on either side of a tag would run together into one.
    storage.push_back(' ');
    pos = tag.end;
  }
  // Also copies an unclosed tag as it stands.
  storage.append(text.substr(pos));
  return storage;
}

}  // namespace brindlex
