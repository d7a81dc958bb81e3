// Temporary ASCII-only tokeniser so that the query units build before the
// real text analysis lands; it is replaced by the real unit on integration.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brindlex {

// Lower-cased ASCII letter-and-digit runs; runs joined by single "-", "." or
// "/" bytes form one concatenated term when any holds a digit, else each run
// of two or more bytes is a term.
std::vector<std::string> tokenize(std::string_view text);

}  // namespace brindlex
