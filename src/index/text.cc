#include "index/text.h"

#include <cstddef>
#include <utility>

namespace brindlex {
namespace {

bool is_word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_joiner(char c) { return c == '-' || c == '.' || c == '/'; }

void emit_group(const std::vector<std::string>& parts, std::vector<std::string>& out) {
  bool digit = false;
  for (const std::string& p : parts) {
    for (char c : p) digit = digit || (c >= '0' && c <= '9');
  }
  if (parts.size() >= 2 && digit) {
    std::string joined;
    for (const std::string& p : parts) joined += p;
    out.push_back(std::move(joined));
    return;
  }
  for (const std::string& p : parts) {
    if (p.size() >= 2) out.push_back(p);
  }
}

}  // namespace

std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> out;
  std::vector<std::string> group;
  size_t prev_end = 0;
  size_t i = 0;
  while (i < text.size()) {
    if (!is_word_byte(text[i])) {
      ++i;
      continue;
    }
    size_t start = i;
    std::string word;
    while (i < text.size() && is_word_byte(text[i])) {
      char c = text[i++];
      word += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    bool joins = !group.empty() && start == prev_end + 1 && is_joiner(text[prev_end]);
    if (!joins) {
      emit_group(group, out);
      group.clear();
    }
    group.push_back(std::move(word));
    prev_end = i;
  }
  emit_group(group, out);
  return out;
}

}  // namespace brindlex
