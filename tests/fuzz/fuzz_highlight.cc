// Highlights: any content and query give either no snippet or one with a
// highlighted word and no bracket outside its tags; the HTML escape agrees with a plain table.
// Input: two setting bytes (fuzzy distance, window), the query, a NUL, the
// content.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "index/text.h"
#include "search/highlight.h"

using namespace brindlex;

namespace {

std::string escape_oracle(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint64_t fuzzy = data[0] % 3;
  const uint64_t window = data[1];
  const std::string_view rest = fuzz::as_text(data + 2, size - 2);
  const size_t nul = rest.find('\0');
  const std::string_view query = nul == std::string_view::npos ? rest : rest.substr(0, nul);
  const std::string_view content = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);

  std::string escaped;
  html_escape(content, escaped);
  fuzz::check(escaped == escape_oracle(content), "html_escape differs from the table");

  (void)count_words(content);
  const std::vector<std::string> tokens = tokenize(query);
  const std::optional<std::string> snippet = make_highlight(content, tokens, fuzzy, window);
  if (snippet) {
    fuzz::check(!tokens.empty(), "a snippet for a query without tokens");
    fuzz::check(snippet->find("<em>") != std::string::npos, "a snippet without a highlighted word");
    std::string bare = *snippet;
    for (std::string_view tag : {std::string_view("<em>"), std::string_view("</em>")}) {
      for (size_t at = bare.find(tag); at != std::string::npos; at = bare.find(tag, at)) bare.erase(at, tag.size());
    }
    fuzz::check(bare.find_first_of("<>") == std::string::npos, "an unescaped bracket in a snippet");
  }
  return 0;
}
