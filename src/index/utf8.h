// UTF-8 helpers for texts read back from the data files: validation, the
// standard lossy decoding (each maximal invalid subpart becomes one U+FFFD),
// and code-point iteration.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace brindlex {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Whether the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// Appends the bytes to out with every maximal invalid subpart replaced by
// U+FFFD; valid input is copied unchanged.
void append_utf8_lossy(std::string_view bytes, std::string& out);
std::string decode_utf8_lossy(std::string_view bytes);

// Decodes the code point at bytes[pos] and advances pos past it; an invalid
// subpart yields U+FFFD and is skipped as one unit. REQUIRES: pos < size.
char32_t next_code_point(std::string_view bytes, size_t& pos);

// Appends the UTF-8 encoding of a code point (a surrogate or a value past
// U+10FFFF is written as U+FFFD).
void append_code_point(char32_t cp, std::string& out);

}  // namespace brindlex
