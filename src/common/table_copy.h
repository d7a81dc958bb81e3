// Copies of abseil hash tables, and tables built by inserting, that an
// allocation failure part way leaves destructible.
//
// abseil's own copy does not: it marks a slot full before it builds the
// element there, so an element whose copy fails leaves a full slot that
// holds nothing, which the half-built table's destructor then destroys; and
// a table whose growth failed is corrupt (abandon.h). Here the copy's table
// is sized first, and abandoned when that fails (an empty table owns nothing
// yet); each element is then copied outside the table and moved in, which
// neither allocates (the room is there) nor throws.
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

#include "common/abandon.h"

namespace brindlex {

// An abseil hash map or set (or any table with a hasher and reserve).
template <class T>
concept HashTable = requires(T& table, size_t n) {
  typename T::hasher;
  table.reserve(n);
};

// Room for n elements in an empty table; a failure abandons the table before
// it is rethrown, so that it can still be destroyed.
template <HashTable Table>
void reserve_empty_table(Table& table, size_t n) {
  try {
    table.reserve(n);
  } catch (const std::bad_alloc&) {
    abandon(table);
    throw;
  }
}

// A copy of `source` in which the values of a map are copy_value(value).
template <HashTable Table, class CopyValue>
Table copy_table(const Table& source, CopyValue&& copy_value) {
  using Key = typename Table::key_type;
  static_assert(std::is_nothrow_move_constructible_v<Key>);
  Table copy;
  reserve_empty_table(copy, source.size());
  for (const auto& entry : source) {
    if constexpr (requires { typename Table::mapped_type; }) {
      using Value = typename Table::mapped_type;
      static_assert(std::is_nothrow_move_constructible_v<Value>);
      Key key(entry.first);
      Value value = copy_value(entry.second);
      copy.emplace(std::move(key), std::move(value));
    } else {
      Key key(entry);
      copy.emplace(std::move(key));
    }
  }
  return copy;
}

template <HashTable Table>
Table copy_table(const Table& source) {
  return copy_table(source, [](const auto& value) { return value; });
}

// A table that fill(table) builds by inserting into it. A failed allocation
// may leave the table half grown, or holding a slot it never built: it is
// abandoned (what it held is leaked) before the failure is rethrown.
template <HashTable Table, class Fill>
Table filled_table(Fill&& fill) {
  Table table;
  try {
    fill(table);
  } catch (const std::bad_alloc&) {
    abandon(table);
    throw;
  }
  return table;
}

}  // namespace brindlex
