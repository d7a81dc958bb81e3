// The query lexer and parser: any bytes lex into UTF-8 tokens with sane
// boosts and parse, under either default operator, into a well-formed tree
// whose terms are index tokens.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/utf8.h"
#include "fuzz_util.h"
#include "search/query.h"
#include "search/query_lexer.h"
#include "search/query_parser.h"

using namespace brindlex;

namespace {

// The minimum counts bytes, not characters, so a single two-byte character passes.
void check_term_text(const std::string& text) {
  fuzz::check(text.size() >= 2 && is_valid_utf8(text), "a query term that is not an index token");
}

// Walks the tree from depth 0 at the root, adding one for each Bool entered. The depth is tested
// before descending, so this recursion is bounded too. A node that is neither term, phrase nor
// Bool gets only the depth check.
void check_tree(const QueryNode& node, uint32_t depth) {
  fuzz::check(depth <= 2 * kMaxQueryDepth + 8, "a query tree deeper than the parser's limit");
  if (const QueryTerm* term = node.term()) {
    check_term_text(term->text);
  } else if (const QueryPhrase* phrase = node.phrase()) {
    fuzz::check(!phrase->words.empty(), "a phrase without words");
    for (const std::string& w : phrase->words) check_term_text(w);
  } else if (const QueryBool* b = node.bool_node()) {
    fuzz::check(!b->clauses.empty(), "a Bool without clauses");
    for (const QueryClause& c : b->clauses) check_tree(c.node, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view query = fuzz::as_text(data, size);
  for (const QueryToken& token : lex_query(query)) {
    fuzz::check(is_valid_utf8(token.text), "a token text that is not UTF-8");
    if (token.kind == QueryTokenKind::Boost) {
      // Zero and infinity are accepted. Other token kinds are not held to this, since their boost
      // is not examined.
      fuzz::check(!std::isnan(token.boost) && token.boost >= 0.0f, "a negative or NaN boost");
    }
  }
  // The raw query is parsed afresh for each default operator; the tokens lexed above are not
  // reused.
  for (Occur occur : {Occur::Should, Occur::Must}) {
    const QueryNode tree = parse_query(query, occur);
    check_tree(tree, 0);
    std::vector<WeightedTerm> terms;
    // The flattened terms get the same test as those in the tree, so collecting them must not
    // yield text that is no index token. The list is new for each operator.
    collect_query_terms(tree, false, 1.0f, terms);
    for (const WeightedTerm& t : terms) check_term_text(t.text);
    (void)query_has_phrase(tree);
  }
  return 0;
}
