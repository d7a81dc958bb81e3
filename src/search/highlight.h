// Highlight snippets: a run of at most `highlight_window` words of a row's
// content, placed around the words that match the query. The letters-and-
// digits core of each matched word is wrapped in "<em>" and "</em>", all other
// text is HTML-escaped, and "..." stands where the run stops short of the
// start or the end of the content.
//
// A word is a maximal run of characters that are not White_Space; the white
// space between words belongs to no word and is reproduced exactly.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace brindlex {

// Appends the text to out with "&", "<", ">", the double quote and "'"
// replaced by "&amp;", "&lt;", "&gt;", "&quot;" and "&#39;".
void html_escape(std::string_view text, std::string& out);

// The number of words of the content, split as make_highlight splits them.
uint64_t count_words(std::string_view content);

// The snippet of `content` for the query's tokens (`tokenize` of the query,
// in order, repeats kept), or nothing when no word matches. A word matches
// when its `keep_alnum` form equals the `keep_alnum` form of a token, or with
// `fuzzy_dist` > 0 lies within that edit distance of it. A
// `highlight_window` of 0 counts as 1.
std::optional<std::string> make_highlight(std::string_view content, std::span<const std::string> query_tokens,
                                          uint64_t fuzzy_dist, uint64_t highlight_window);

}  // namespace brindlex
