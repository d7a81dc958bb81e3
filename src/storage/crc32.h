// CRC-32, the one checksum of the store: polynomial 0x04C11DB7 processed
// bit-reflected (0xEDB88320), register starting at 0xFFFFFFFF, result
// complemented. "123456789" gives 0xCBF43926, no bytes give 0. Files store it
// as u32 little-endian.
//
// A checksum in progress is carried as the finished CRC of the bytes so far
// (0 before the first byte): every update complements the value, runs the
// register over the new bytes and complements again, so updates compose
// however the input is split, and every kernel below continues any other.
//
// Small records use `crc32_update_plain` in line; long streams use a
// `Crc32State`, whose tier is the fastest kernel this processor runs. Every
// kernel returns the same value; the tiers differ only in speed.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace brindlex {

inline constexpr uint32_t kCrc32ReflectedPolynomial = 0xEDB88320u;

// Kernels in order of speed; a processor that runs a tier runs every lower one.
enum class Crc32Tier : uint8_t { Table, Clmul128, Clmul256, Clmul512 };

// The processor features the tier choice depends on.
struct Crc32CpuFeatures {
  bool pclmulqdq = false;
  bool ssse3 = false;
  bool sse41 = false;
  bool avx2 = false;
  bool avx512f = false;
  bool vpclmulqdq = false;
};

// This processor's features (usable by the operating system), probed on the
// first call and cached for the life of the process. Safe from any thread.
const Crc32CpuFeatures& crc32_cpu_features();

// The fastest tier whose kernel `features` can run.
Crc32Tier crc32_choose_tier(const Crc32CpuFeatures& features);

// Each kernel takes a running value and returns it advanced over `bytes`
// (any length; no bytes return `crc` unchanged). None allocates.
//
// Slice-by-8 over the lookup tables: for short records and callers that read
// a file in pieces of their own.
uint32_t crc32_update_plain(uint32_t crc, std::span<const uint8_t> bytes);
// Slice-by-16 over the lookup tables; runs on any processor.
uint32_t crc32_update_table(uint32_t crc, std::span<const uint8_t> bytes);
// Carry-less multiply folding. REQUIRES: the processor runs the kernel's tier
// (crc32_choose_tier of its features is that tier or a higher one).
uint32_t crc32_update_clmul128(uint32_t crc, std::span<const uint8_t> bytes);
uint32_t crc32_update_clmul256(uint32_t crc, std::span<const uint8_t> bytes);
uint32_t crc32_update_clmul512(uint32_t crc, std::span<const uint8_t> bytes);

namespace crc32_detail {
inline std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
}  // namespace crc32_detail

inline uint32_t crc32_update_plain(uint32_t crc, std::string_view bytes) {
  return crc32_update_plain(crc, crc32_detail::as_bytes(bytes));
}

// A checksum in progress over a stream. Owns nothing; copy it freely, use a
// copy from one thread at a time.
struct Crc32State {
  uint32_t crc = 0;
  Crc32Tier tier = Crc32Tier::Table;

  // Advances `crc` over `bytes` with the kernel of `tier`.
  void update(std::span<const uint8_t> bytes);
  void update(std::string_view bytes) { update(crc32_detail::as_bytes(bytes)); }

  uint32_t value() const { return crc; }
};

// A state with running value 0 and the tier this processor runs fastest.
Crc32State crc32_state_new();

// The CRC of `bytes` in one call.
uint32_t crc32(std::span<const uint8_t> bytes);
inline uint32_t crc32(std::string_view bytes) { return crc32(crc32_detail::as_bytes(bytes)); }

}  // namespace brindlex
