// The BX-Q1 lexer: cuts a query string into a flat token list. It never
// fails; characters that form no token are dropped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "search/query.h"

namespace brindlex {

enum class QueryTokenKind : uint8_t {
  LParen = 0,
  RParen = 1,
  And = 2,
  Or = 3,
  Not = 4,
  Must = 5,
  MustNot = 6,
  Boost = 7,
  Field = 8,
  Word = 9,
  Phrase = 10,
};

struct QueryToken {
  QueryTokenKind kind = QueryTokenKind::Word;
  // Boost: the value, never negative or NaN, possibly 0 or +infinity.
  float boost = 0.0f;
  // Field: Title or Body.
  QueryField field = QueryField::Any;
  // Word and Phrase: UTF-8 text (a Phrase's quotes removed, escapes resolved).
  std::string text;
};

// The tokens of a query, in text order. Ill-formed UTF-8 in the query reads
// as U+FFFD, one per offending byte, so every token text is valid UTF-8.
std::vector<QueryToken> lex_query(std::string_view query);

// Whether `text` equals the lower-case ASCII `lower` once its letters A to Z
// are lowered; field prefixes and the default operator are compared so.
bool ascii_iequals(std::string_view text, std::string_view lower);

}  // namespace brindlex
