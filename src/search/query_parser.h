// The BX-Q1 parser: a recursive descent over the lexer's tokens that never
// fails. Malformed input yields the tree of what could be read; input that
// yields nothing is the Empty node. Words and phrases are cut into index
// tokens with the indexing tokeniser, so every term is a posting key.
//
// Grammar, loosest first: OR-separated operands; an operand is clause runs
// joined by AND, AND NOT or NOT; a clause run is adjacent clauses; a clause
// is "+"/"-" prefixes, an optional field, a primary and an optional boost.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "search/query.h"
#include "search/query_lexer.h"

namespace brindlex {

// Parenthesised groups nested deeper than this are replaced by Empty, which
// also bounds the parser's recursion.
inline constexpr uint32_t kMaxQueryDepth = 128;

struct QueryParser {
  std::vector<QueryToken> tokens;
  size_t pos = 0;                       // index of the next unread token
  uint32_t depth = 0;                   // current parenthesis nesting
  Occur default_occur = Occur::Should;  // for clauses written without "+" or "-"
};

// Entry point: parses as much as the grammar takes. Tokens from an
// unmatched closing parenthesis on are left unread.
QueryNode parse_or(QueryParser& parser);
QueryNode parse_and(QueryParser& parser);
QueryNode parse_clauses(QueryParser& parser);

// Gives a parenthesised group the field written before it: Terms and
// Phrases of field Any take it; a field written inside the group wins.
QueryNode apply_field_scope(QueryNode node, QueryField field);

// Appends the node's terms that lie under an even number of MustNot clauses,
// phrase words included, in tree order with repeats; each weight is
// `weight` times the boosts on the path. Start with (tree, false, 1.0f).
void collect_query_terms(const QueryNode& node, bool negated, float weight, std::vector<WeightedTerm>& out);

// Whether any Phrase node stands in the tree, whatever the occur above it.
bool query_has_phrase(const QueryNode& node);

// Must when `default_operator` is "and" in any letter case, Should otherwise.
Occur default_occur_for(std::optional<std::string_view> default_operator);

// lex_query, then parse_or over the tokens; no token gives Empty.
QueryNode parse_query(std::string_view query, Occur default_occur);

}  // namespace brindlex
