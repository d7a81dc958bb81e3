// The key of an external id and its quoted form in messages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace brindlex {

inline constexpr uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
inline constexpr uint64_t kFnvPrime = 0x100000001b3ULL;

// FNV-1a 64 over the id's bytes: the key of `ext_to_int`, stored in snapshots,
// so it is fixed (unlike the in-memory map hash).
inline uint64_t external_id_hash(std::string_view id) {
  uint64_t h = kFnvOffsetBasis;
  for (unsigned char c : id) {
    h ^= c;
    h *= kFnvPrime;
  }
  return h;
}

// The id between double quotes, with a backslash before every backslash and
// double quote, \t \r \n \0 for those four characters, and \u{hex} (lower-case)
// for every other control, non-printable or grapheme-extending character.
std::string quote_external_id(std::string_view id);

// "hash_id collision: external id {} hashes to the same 64-bit value as an
// already-indexed id", with the id quoted.
std::string hash_collision_message(std::string_view id);

}  // namespace brindlex
