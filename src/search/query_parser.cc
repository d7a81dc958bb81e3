/*
 * Turns the lexer's tokens into a query tree and walks finished trees. parse_query lexes and calls
 * parse_or, which descends through parse_and and parse_clauses and is entered again by way of
 * parse_group at a parenthesis. They share one QueryParser whose pos only moves forward. An
 * operand that yields nothing comes back as an Empty node, mostly dropped on the way up, and a
 * lone operand is usually passed up without a Bool around it.
 */
#include "search/query_parser.h"

#include <string>
#include <utility>

#include "index/text.h"

namespace brindlex {
namespace {

const QueryToken* peek(const QueryParser& p) { return p.pos < p.tokens.size() ? &p.tokens[p.pos] : nullptr; }

bool next_is(const QueryParser& p, QueryTokenKind kind) {
  const QueryToken* t = peek(p);
  return t != nullptr && t->kind == kind;
}

QueryNode make_bool(std::vector<QueryClause> clauses) { return QueryBool{1.0f, std::move(clauses)}; }

// Overwrites the boost the node already has. In (cat^2)^3 the group unwraps to the term itself,
// which ends at 3; in (cat^2 dog)^3 the 3 goes on the Bool, so cat weighs 6 once
// collect_query_terms multiplies along the path.
void set_boost(QueryNode& node, float boost) {
  if (QueryTerm* t = node.term()) t->boost = boost;
  if (QueryPhrase* ph = node.phrase()) ph->boost = boost;
  if (QueryBool* b = node.bool_node()) b->boost = boost;
}

// Consumes a group nested too deep: up to and including its matching
// closing parenthesis, or to the end. The opening one is already consumed.
void skip_group(QueryParser& p) {
  uint64_t open = 1;
  while (open > 0 && p.pos < p.tokens.size()) {
    QueryTokenKind kind = p.tokens[p.pos++].kind;
    if (kind == QueryTokenKind::LParen) ++open;
    if (kind == QueryTokenKind::RParen) --open;
  }
}

QueryNode parse_group(QueryParser& p, QueryField field) {
  ++p.pos;
  QueryNode node;
  // With depth at 128 the next group would be the 129th level, so it is skipped and node stays
  // Empty.
  if (p.depth + 1 > kMaxQueryDepth) {
    skip_group(p);
  } else {
    ++p.depth;
    node = parse_or(p);
    // parse_or stops only at a closing parenthesis or the end of the tokens, so a missing one is
    // tolerated here.
    if (next_is(p, QueryTokenKind::RParen)) ++p.pos;
    --p.depth;
  }
  return apply_field_scope(std::move(node), field);
}

QueryNode parse_phrase(std::string_view text, QueryField field) {
  std::vector<std::string> words = tokenize(text);
  if (words.empty()) return QueryNode();
  return QueryPhrase{field, 1.0f, std::move(words)};
}

// A word may hold several index tokens. They become clauses of one Bool under the default occur,
// so a boost after the word lands on the Bool and covers them together.
QueryNode parse_word(std::string_view text, QueryField field, Occur default_occur) {
  std::vector<std::string> toks = tokenize(text);
  if (toks.empty()) return QueryNode();
  if (toks.size() == 1) return QueryTerm{field, 1.0f, std::move(toks[0])};
  std::vector<QueryClause> clauses;
  clauses.reserve(toks.size());
  for (std::string& tok : toks) {
    clauses.push_back(QueryClause{default_occur, QueryTerm{field, 1.0f, std::move(tok)}});
  }
  return make_bool(std::move(clauses));
}

QueryNode parse_primary(QueryParser& p, QueryField field) {
  const QueryToken* t = peek(p);
  if (t == nullptr) return QueryNode();
  switch (t->kind) {
    case QueryTokenKind::LParen: return parse_group(p, field);
    case QueryTokenKind::Phrase: ++p.pos; return parse_phrase(t->text, field);
    case QueryTokenKind::Word: ++p.pos; return parse_word(t->text, field, p.default_occur);
    default: return QueryNode();
  }
}

// In title:(cat body:dog) cat takes title while dog keeps body.
void scope_in_place(QueryNode& node, QueryField field) {
  if (QueryTerm* t = node.term()) {
    if (t->field == QueryField::Any) t->field = field;
  } else if (QueryPhrase* ph = node.phrase()) {
    if (ph->field == QueryField::Any) ph->field = field;
  } else if (QueryBool* b = node.bool_node()) {
    for (QueryClause& clause : b->clauses) scope_in_place(clause.node, field);
  }
}

}  // namespace

QueryNode parse_or(QueryParser& p) {
  std::vector<QueryNode> operands;
  operands.push_back(parse_and(p));
  while (next_is(p, QueryTokenKind::Or)) {
    ++p.pos;
    operands.push_back(parse_and(p));
  }
  std::vector<QueryClause> clauses;
  for (QueryNode& node : operands) {
    if (!node.is_empty()) clauses.push_back(QueryClause{Occur::Should, std::move(node)});
  }
  if (clauses.empty()) return QueryNode();
  if (clauses.size() == 1) return std::move(clauses[0].node);
  return make_bool(std::move(clauses));
}

QueryNode parse_and(QueryParser& p) {
  std::vector<QueryClause> clauses;
  QueryNode first = parse_clauses(p);
  if (!first.is_empty()) clauses.push_back(QueryClause{Occur::Must, std::move(first)});
  while (const QueryToken* t = peek(p)) {
    Occur occur;
    if (t->kind == QueryTokenKind::And) {
      ++p.pos;
      occur = Occur::Must;
      // AND NOT is read as one operator. A further NOT makes parse_clauses return Empty and then
      // starts its own turn of the loop, so cat AND NOT NOT dog still excludes dog.
      if (next_is(p, QueryTokenKind::Not)) {
        ++p.pos;
        occur = Occur::MustNot;
      }
    } else if (t->kind == QueryTokenKind::Not) {
      ++p.pos;
      occur = Occur::MustNot;
    } else {
      break;
    }
    QueryNode node = parse_clauses(p);
    if (!node.is_empty()) clauses.push_back(QueryClause{occur, std::move(node)});
  }
  if (clauses.empty()) return QueryNode();
  // A lone MustNot stays wrapped in a Bool, since its node by itself would lose the exclusion: NOT
  // cat would turn into cat.
  if (clauses.size() == 1 && clauses[0].occur == Occur::Must) return std::move(clauses[0].node);
  return make_bool(std::move(clauses));
}

QueryNode parse_clauses(QueryParser& p) {
  std::vector<QueryClause> clauses;
  // Each turn consumes at least one token, so the loop ends: signs, a field, a primary and a boost
  // are taken below, and the four kinds not taken here break out first.
  while (const QueryToken* t = peek(p)) {
    if (t->kind == QueryTokenKind::RParen || t->kind == QueryTokenKind::And || t->kind == QueryTokenKind::Or ||
        t->kind == QueryTokenKind::Not) {
      break;
    }
    std::optional<Occur> prefix;
    for (; (t = peek(p)) != nullptr; ++p.pos) {
      if (t->kind == QueryTokenKind::Must) {
        // A minus outranks a plus in either order, so +-cat and -+cat both exclude.
        if (prefix != Occur::MustNot) prefix = Occur::Must;
      } else if (t->kind == QueryTokenKind::MustNot) {
        prefix = Occur::MustNot;
      } else {
        break;
      }
    }
    QueryField field = QueryField::Any;
    if (next_is(p, QueryTokenKind::Field)) field = p.tokens[p.pos++].field;
    QueryNode node = parse_primary(p, field);
    if (next_is(p, QueryTokenKind::Boost)) {
      float boost = p.tokens[p.pos++].boost;
      if (!node.is_empty()) set_boost(node, boost);
    }
    // A signed clause is kept even when its node is Empty, as in +title: with nothing after the
    // colon; the unwrapping test after the loop leaves it in a Bool for the same reason.
    if (prefix || !node.is_empty()) {
      clauses.push_back(QueryClause{prefix.value_or(p.default_occur), std::move(node)});
    }
  }
  if (clauses.empty()) return QueryNode();
  if (clauses.size() == 1 && clauses[0].occur != Occur::MustNot && !clauses[0].node.is_empty()) {
    return std::move(clauses[0].node);
  }
  return make_bool(std::move(clauses));
}

QueryNode apply_field_scope(QueryNode node, QueryField field) {
  if (field != QueryField::Any) scope_in_place(node, field);
  return node;
}

void collect_query_terms(const QueryNode& node, bool negated, float weight, std::vector<WeightedTerm>& out) {
  if (const QueryTerm* t = node.term()) {
    if (!negated) out.push_back(WeightedTerm{t->text, t->field, weight * t->boost});
  } else if (const QueryPhrase* ph = node.phrase()) {
    if (negated) return;
    float w = weight * ph->boost;
    for (const std::string& word : ph->words) out.push_back(WeightedTerm{word, ph->field, w});
  } else if (const QueryBool* b = node.bool_node()) {
    float w = weight * b->boost;
    for (const QueryClause& clause : b->clauses) {
      // Each MustNot flips the flag, so in -(-cat) the term lies under two of them and is
      // collected.
      collect_query_terms(clause.node, negated != (clause.occur == Occur::MustNot), w, out);
    }
  }
}

bool query_has_phrase(const QueryNode& node) {
  if (node.phrase() != nullptr) return true;
  if (const QueryBool* b = node.bool_node()) {
    for (const QueryClause& clause : b->clauses) {
      if (query_has_phrase(clause.node)) return true;
    }
  }
  return false;
}

Occur default_occur_for(std::optional<std::string_view> default_operator) {
  return default_operator && ascii_iequals(*default_operator, "and") ? Occur::Must : Occur::Should;
}

QueryNode parse_query(std::string_view query, Occur default_occur) {
  std::vector<QueryToken> tokens = lex_query(query);
  if (tokens.empty()) return QueryNode();
  QueryParser parser{std::move(tokens), 0, 0, default_occur};
  return parse_or(parser);
}

}  // namespace brindlex
