#include "index/external_id.h"

#include <algorithm>
#include <cstdio>

#include "common/utf8.h"

namespace brindlex {
namespace {

struct CodePointRange {
  char32_t lo;
  char32_t hi;
};

#include "index/external_id_escapes.inc"

// Needs the ranges sorted by lo and not overlapping: upper_bound finds the first range that starts
// above cp, so only the one before it can hold cp. The first test avoids stepping back past the
// start of the array.
bool needs_escape(char32_t cp) {
  const CodePointRange* end = kEscapedRanges + std::size(kEscapedRanges);
  const CodePointRange* it =
      std::upper_bound(kEscapedRanges, end, cp, [](char32_t v, const CodePointRange& r) { return v < r.lo; });
  return it != kEscapedRanges && cp <= (it - 1)->hi;
}

}  // namespace

std::string quote_external_id(std::string_view id) {
  std::string out;
  out.reserve(id.size() + 2);
  out.push_back('"');
  size_t pos = 0;
  while (pos < id.size()) {
    char32_t cp = next_code_point(id, pos);
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (needs_escape(cp)) {
      char buf[16];
      int n = std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
      out.append(buf, static_cast<size_t>(n));
    } else {
      append_code_point(cp, out);
    }
  }
  out.push_back('"');
  return out;
}

std::string hash_collision_message(std::string_view id) {
  return "hash_id collision: external id " + quote_external_id(id) +
         " hashes to the same 64-bit value as an already-indexed id";
}

}  // namespace brindlex
