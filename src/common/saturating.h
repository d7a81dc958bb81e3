// Unsigned arithmetic that stops at the type's bounds instead of wrapping.
// The type is the first operand's; the second converts to it.
#pragma once

#include <concepts>
#include <limits>
#include <type_traits>

namespace brindlex {

template <std::unsigned_integral T>
constexpr T saturating_add(T a, std::type_identity_t<T> b) {
  return b > std::numeric_limits<T>::max() - a ? std::numeric_limits<T>::max() : static_cast<T>(a + b);
}

template <std::unsigned_integral T>
constexpr T saturating_sub(T a, std::type_identity_t<T> b) {
  return b > a ? T{0} : static_cast<T>(a - b);
}

template <std::unsigned_integral T>
constexpr T saturating_mul(T a, std::type_identity_t<T> b) {
  T product;
  return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<T>::max() : product;
}

// value + 1, kept at the maximum.
template <std::unsigned_integral T>
constexpr void saturating_increment(T& value) {
  if (value != std::numeric_limits<T>::max()) ++value;
}

}  // namespace brindlex
