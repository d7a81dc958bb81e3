// The edit distance of fuzzy matching, over Unicode scalar values.
#pragma once

#include <cstdint>
#include <string_view>

namespace brindlex {

// Whether the edit distance between a and b, counted in Unicode scalar values
// (insertion, deletion and substitution cost 1 each), is at most `bound`.
bool bounded_levenshtein(std::string_view a, std::string_view b, uint64_t bound);

}  // namespace brindlex
