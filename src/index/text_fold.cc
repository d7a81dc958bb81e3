/*
 * Folds a text into a string it owns, then can filter that string in place, reading ahead of where
 * it writes.
 */
#include "index/text_fold.h"

namespace brindlex {

using text_internal::fold_into;
using text_internal::is_ascii_alnum;
using text_internal::StringRoom;

std::string fold_text(std::string_view text) {
  std::string out;
  StringRoom room{out};
  // fold_into leaves spare room at the end of the string; the length it returns cuts that off.
  out.resize(fold_into(text, room));
  return out;
}

std::string keep_alnum(std::string_view text) {
  std::string out = fold_text(text);
  const char* p = out.data();
  const char* const end = p + out.size();
  size_t w = 0;
  while (p < end) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x80) {
      if (is_ascii_alnum(c)) out[w++] = static_cast<char>(c);
      ++p;
      continue;
    }
    const Utf8Char ch = decode_utf8(p, end);
    if (is_alphabetic(ch.code_point) || is_numeric(ch.code_point)) {
      // The ranges can overlap: in "-ß" two bytes move from offset 1 to 0. w never passes p, so
      // unread bytes stay intact.
      std::memmove(out.data() + w, p, ch.length);
      w += ch.length;
    }
    p += ch.length;
  }
  out.resize(w);
  return out;
}

}  // namespace brindlex
