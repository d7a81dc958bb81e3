// Fixed-width little-endian encoding, the byte order of every file and
// record the engine writes. The engine is built for little-endian hosts only
// (checked here), so a load or store is a plain copy and an array of such
// values may be copied as one block.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace brindlex {

static_assert(std::endian::native == std::endian::little, "fixed-width fields are copied as host values");

inline uint16_t load_u16_le(const void* p) {
  uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline uint32_t load_u32_le(const void* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline uint64_t load_u64_le(const void* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store_u16_le(void* p, uint16_t v) { std::memcpy(p, &v, sizeof v); }
inline void store_u32_le(void* p, uint32_t v) { std::memcpy(p, &v, sizeof v); }
inline void store_u64_le(void* p, uint64_t v) { std::memcpy(p, &v, sizeof v); }

// Any fixed-width value of 1, 2, 4 or 8 bytes (an integer, an enum or an
// IEEE float), by its bit pattern.
template <class T>
  requires std::is_trivially_copyable_v<T>
inline void store_le(void* p, T v) {
  if constexpr (sizeof(T) == 1) {
    std::memcpy(p, &v, 1);
  } else if constexpr (sizeof(T) == 2) {
    store_u16_le(p, std::bit_cast<uint16_t>(v));
  } else if constexpr (sizeof(T) == 4) {
    store_u32_le(p, std::bit_cast<uint32_t>(v));
  } else {
    static_assert(sizeof(T) == 8);
    store_u64_le(p, std::bit_cast<uint64_t>(v));
  }
}
template <class T>
  requires std::is_trivially_copyable_v<T>
inline T load_le(const void* p) {
  if constexpr (sizeof(T) == 1) {
    T v;
    std::memcpy(&v, p, 1);
    return v;
  } else if constexpr (sizeof(T) == 2) {
    return std::bit_cast<T>(load_u16_le(p));
  } else if constexpr (sizeof(T) == 4) {
    return std::bit_cast<T>(load_u32_le(p));
  } else {
    static_assert(sizeof(T) == 8);
    return std::bit_cast<T>(load_u64_le(p));
  }
}

}  // namespace brindlex
