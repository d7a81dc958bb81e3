// The BX-Q1 query tree: terms and phrases scoped to a field and weighted by
// boosts, combined by boolean clauses. The parser builds it; query
// evaluation, scoring and highlighting read it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace brindlex {

// Which texts of a row a term or phrase is matched against.
enum class QueryField : uint8_t { Any = 0, Title = 1, Body = 2 };

// How a clause takes part in its Bool.
enum class Occur : uint8_t { Must = 0, Should = 1, MustNot = 2 };

enum class QueryNodeKind : uint8_t { Term = 0, Phrase = 1, Bool = 2, Empty = 3 };

struct QueryClause;

// One index token.
struct QueryTerm {
  QueryField field = QueryField::Any;
  float boost = 1.0f;
  std::string text;
};

// Index tokens that must stand consecutively and in order; at least one.
struct QueryPhrase {
  QueryField field = QueryField::Any;
  float boost = 1.0f;
  std::vector<std::string> words;
};

// At least one clause, in query order. A Bool has no field of its own.
struct QueryBool {
  float boost = 1.0f;
  std::vector<QueryClause> clauses;
};

// Matches nothing.
struct QueryEmpty {};

class QueryNode {
 public:
  // Defined below QueryClause: building the variant needs every alternative,
  // and so the vector's element type, complete.
  QueryNode();
  QueryNode(QueryTerm term);
  QueryNode(QueryPhrase phrase);
  QueryNode(QueryBool bool_node);

  // The alternatives are declared in kind-code order.
  QueryNodeKind kind() const { return static_cast<QueryNodeKind>(v_.index()); }
  bool is_empty() const { return kind() == QueryNodeKind::Empty; }

  // The node as the given kind, or nullptr when it is another kind.
  const QueryTerm* term() const { return std::get_if<QueryTerm>(&v_); }
  const QueryPhrase* phrase() const { return std::get_if<QueryPhrase>(&v_); }
  const QueryBool* bool_node() const { return std::get_if<QueryBool>(&v_); }
  QueryTerm* term() { return std::get_if<QueryTerm>(&v_); }
  QueryPhrase* phrase() { return std::get_if<QueryPhrase>(&v_); }
  QueryBool* bool_node() { return std::get_if<QueryBool>(&v_); }

 private:
  std::variant<QueryTerm, QueryPhrase, QueryBool, QueryEmpty> v_;
};

struct QueryClause {
  Occur occur = Occur::Should;
  QueryNode node;
};

inline QueryNode::QueryNode() : v_(QueryEmpty{}) {}
inline QueryNode::QueryNode(QueryTerm term) : v_(std::move(term)) {}
inline QueryNode::QueryNode(QueryPhrase phrase) : v_(std::move(phrase)) {}
inline QueryNode::QueryNode(QueryBool bool_node) : v_(std::move(bool_node)) {}

// A term or phrase word that scores: its weight is the product of the boosts
// on its path from the root.
struct WeightedTerm {
  std::string text;
  QueryField field = QueryField::Any;
  float weight = 1.0f;
};

}  // namespace brindlex
