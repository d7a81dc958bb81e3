// Folding and the fuzzy-match helpers: folded texts are UTF-8 whatever the
// input, and the bounded edit distance agrees with the full dynamic program
// over code points.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/utf8.h"
#include "fuzz_util.h"
#include "index/text.h"

using namespace brindlex;

namespace {

// Relies on next_code_point moving pos forward on each call; the loop ends once pos reaches the
// end of s.
std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  size_t pos = 0;
  while (pos < s.size()) out.push_back(next_code_point(s, pos));
  return out;
}

// Keeps one row of the table instead of the whole matrix: after pass i, row[j] is the distance
// between the first i code points of a and the first j of b.
uint64_t edit_distance(const std::vector<char32_t>& a, const std::vector<char32_t>& b) {
  std::vector<uint64_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    uint64_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      // Saved before the overwrite, because the next column needs the previous pass's value here
      // as its diagonal.
      const uint64_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = up;
    }
  }
  return row[b.size()];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const std::string folded = fold_text(text);
  fuzz::check(is_valid_utf8(folded), "fold_text gave invalid UTF-8");
  const std::string alnum = keep_alnum(text);
  fuzz::check(is_valid_utf8(alnum), "keep_alnum gave invalid UTF-8");

  // The two setting bytes were also part of the text folded above; here they give a bound of 0 to
  // 5 and the split point.
  if (size < 2) return 0;
  const uint64_t bound = data[0] % 6;
  const std::string_view rest = text.substr(2);
  // At most 255 bytes go to a and 512 to b, which keeps the quadratic table small.
  const size_t cut = std::min<size_t>(data[1], rest.size());
  const std::string_view a = rest.substr(0, cut);
  const std::string_view b = rest.substr(cut, 512);
  // The cut can land inside a multi-byte character, so such inputs are dropped before the
  // comparison over code points.
  if (!is_valid_utf8(a) || !is_valid_utf8(b)) return 0;
  const bool within = edit_distance(code_points(a), code_points(b)) <= bound;
  fuzz::check(bounded_levenshtein(a, b, bound) == within, "bounded_levenshtein differs from the full distance");
  return 0;
}
