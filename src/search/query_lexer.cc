#include "search/query_lexer.h"

#include <charconv>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace brindlex {
namespace {

// One character of the query: a Unicode scalar value and its byte length.
// An ill-formed byte is a character of its own (length 1) that reads as
// U+FFFD, so scanning always advances.
struct Char {
  char32_t cp;
  size_t len;
  bool valid;
};

constexpr char32_t kReplacement = 0xFFFD;
constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

Char decode_at(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) return {b0, 1, true};
  size_t len;
  char32_t cp;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {kReplacement, 1, false};
  }
  if (s.size() - i < len) return {kReplacement, 1, false};
  for (size_t k = 1; k < len; ++k) {
    unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) return {kReplacement, 1, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are ill-formed.
  if (cp < min || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
    return {kReplacement, 1, false};
  }
  return {cp, len, true};
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool ends_word(char32_t c) { return is_white_space(c) || c == '"' || c == '(' || c == ')' || c == '^'; }

void append_char(std::string& out, std::string_view s, size_t i, const Char& c) {
  if (c.valid) {
    out.append(s.substr(i, c.len));
  } else {
    out.append(kReplacementUtf8);
  }
}

// The boost literal: ASCII digits and dots, parsed in full as the nearest
// 32-bit float (from_chars is locale-independent). Out of range means the
// nearest float is +infinity when the integer part has a non-zero digit
// (the value is at least 1), else 0.
std::optional<float> parse_boost(std::string_view run) {
  float value = 0.0f;
  auto [ptr, ec] = std::from_chars(run.data(), run.data() + run.size(), value);
  if (ptr != run.data() + run.size()) return std::nullopt;
  if (ec == std::errc()) return value;
  if (ec != std::errc::result_out_of_range) return std::nullopt;
  for (char c : run) {
    if (c == '.') break;
    if (c != '0') return std::numeric_limits<float>::infinity();
  }
  return 0.0f;
}

QueryToken simple(QueryTokenKind kind) { return QueryToken{kind, 0.0f, QueryField::Any, {}}; }

QueryToken text_token(QueryTokenKind kind, std::string text) {
  return QueryToken{kind, 0.0f, QueryField::Any, std::move(text)};
}

// Copies bytes, replacing each ill-formed byte by U+FFFD.
std::string lossy_copy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    Char c = decode_at(bytes, i);
    append_char(out, bytes, i, c);
    i += c.len;
  }
  return out;
}

// Emits the tokens of one word: an operator, a field prefix with its rest,
// or the word itself.
void classify_word(std::string_view word, std::vector<QueryToken>& out) {
  if (word == "AND" || word == "OR" || word == "NOT") {
    out.push_back(simple(word == "AND"  ? QueryTokenKind::And
                         : word == "OR" ? QueryTokenKind::Or
                                        : QueryTokenKind::Not));
    return;
  }
  size_t colon = word.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    std::string_view prefix = word.substr(0, colon);
    QueryField field = QueryField::Any;
    if (ascii_iequals(prefix, "title")) field = QueryField::Title;
    if (ascii_iequals(prefix, "body")) field = QueryField::Body;
    if (field != QueryField::Any) {
      out.push_back(QueryToken{QueryTokenKind::Field, 0.0f, field, {}});
      std::string_view rest = word.substr(colon + 1);
      if (!rest.empty()) out.push_back(text_token(QueryTokenKind::Word, lossy_copy(rest)));
      return;
    }
  }
  out.push_back(text_token(QueryTokenKind::Word, lossy_copy(word)));
}

// Whether a sign before position i is an operator: something other than
// whitespace or ")" follows it.
bool starts_operand(std::string_view q, size_t i) {
  return i < q.size() && !is_white_space(decode_at(q, i).cp) && q[i] != ')';
}

// A phrase from just after its opening quote to the next unescaped quote
// (consumed) or the end; a backslash takes the next character literally,
// and a final backslash stays. Returns the position after the phrase.
size_t lex_phrase(std::string_view q, size_t i, std::vector<QueryToken>& out) {
  std::string text;
  while (i < q.size()) {
    Char c = decode_at(q, i);
    if (c.cp == '"') {
      i += 1;
      break;
    }
    if (c.cp == '\\' && i + 1 < q.size()) {
      i += 1;
      c = decode_at(q, i);
    }
    append_char(text, q, i, c);
    i += c.len;
  }
  out.push_back(text_token(QueryTokenKind::Phrase, std::move(text)));
  return i;
}

// The run of ASCII digits and dots after a caret: a Boost when it parses,
// nothing otherwise. Returns the position after the run.
size_t lex_boost(std::string_view q, size_t i, std::vector<QueryToken>& out) {
  size_t end = i;
  while (end < q.size() && ((q[end] >= '0' && q[end] <= '9') || q[end] == '.')) ++end;
  if (end > i) {
    if (std::optional<float> value = parse_boost(q.substr(i, end - i))) {
      out.push_back(QueryToken{QueryTokenKind::Boost, *value, QueryField::Any, {}});
    }
  }
  return end;
}

// A word from position i up to whitespace, a quote, a parenthesis, a caret
// or the end. Returns the position after it.
size_t lex_word(std::string_view q, size_t i, std::vector<QueryToken>& out) {
  size_t start = i;
  i += decode_at(q, i).len;
  while (i < q.size()) {
    Char c = decode_at(q, i);
    if (ends_word(c.cp)) break;
    i += c.len;
  }
  classify_word(q.substr(start, i - start), out);
  return i;
}

}  // namespace

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

std::vector<QueryToken> lex_query(std::string_view q) {
  std::vector<QueryToken> out;
  // True at the start and after whitespace, "(" or a sign operator: where a
  // sign can be an operator.
  bool token_start = true;
  size_t i = 0;
  while (i < q.size()) {
    Char c = decode_at(q, i);
    bool start = false;
    if (is_white_space(c.cp)) {
      i += c.len;
      start = true;
    } else if (c.cp == '"') {
      i = lex_phrase(q, i + 1, out);
    } else if (c.cp == '(' || c.cp == ')') {
      out.push_back(simple(c.cp == '(' ? QueryTokenKind::LParen : QueryTokenKind::RParen));
      i += 1;
      start = c.cp == '(';
    } else if ((c.cp == '+' || c.cp == '-') && token_start && starts_operand(q, i + 1)) {
      out.push_back(simple(c.cp == '+' ? QueryTokenKind::Must : QueryTokenKind::MustNot));
      i += 1;
      start = true;
    } else if (c.cp == '^') {
      i = lex_boost(q, i + 1, out);
    } else {
      i = lex_word(q, i, out);
    }
    token_start = start;
  }
  return out;
}

}  // namespace brindlex
