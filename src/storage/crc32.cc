// The table kernels, the processor probe, the tier choice and the state. The
// carry-less multiply kernels live in crc32_clmul.cc.
#include "storage/crc32.h"

#include <array>

#include "common/endian.h"

namespace brindlex {
namespace {

using Crc32Tables = std::array<std::array<uint32_t, 256>, 16>;

// T0 is the byte table of the reflected polynomial; Tk advances Tk-1 by one
// more zero byte, so Tk[b] is the register contribution of byte b followed by
// k further bytes.
constexpr Crc32Tables make_tables() {
  Crc32Tables t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t r = i;
    for (int bit = 0; bit < 8; ++bit) r = (r >> 1) ^ ((r & 1) ? kCrc32ReflectedPolynomial : 0);
    t[0][i] = r;
  }
  for (size_t k = 1; k < t.size(); ++k) {
    for (size_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
  }
  return t;
}

constexpr Crc32Tables kTables = make_tables();

// The contribution of the eight bytes of `word` (byte i read as bit 8i up)
// followed by `later` further bytes: T(later+7)[b0] ^ ... ^ T(later)[b7].
uint32_t slice8(uint64_t word, size_t later) {
  uint32_t r = 0;
  for (size_t i = 0; i < 8; ++i) r ^= kTables[later + 7 - i][(word >> (8 * i)) & 0xFF];
  return r;
}

uint32_t step8(uint32_t reg, const uint8_t* p) { return slice8(load_u64_le(p) ^ reg, 0); }

uint32_t step16(uint32_t reg, const uint8_t* p) {
  return slice8(load_u64_le(p) ^ reg, 8) ^ slice8(load_u64_le(p + 8), 0);
}

uint32_t bytewise(uint32_t reg, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) reg = (reg >> 8) ^ kTables[0][(reg ^ p[i]) & 0xFF];
  return reg;
}

}  // namespace

uint32_t crc32_update_plain(uint32_t crc, std::span<const uint8_t> bytes) {
  const uint8_t* p = bytes.data();
  size_t n = bytes.size();
  uint32_t reg = ~crc;
  for (; n >= 8; p += 8, n -= 8) reg = step8(reg, p);
  return ~bytewise(reg, p, n);
}

uint32_t crc32_update_table(uint32_t crc, std::span<const uint8_t> bytes) {
  const uint8_t* p = bytes.data();
  size_t n = bytes.size();
  uint32_t reg = ~crc;
  for (; n >= 64; p += 64, n -= 64) {
    reg = step16(reg, p);
    reg = step16(reg, p + 16);
    reg = step16(reg, p + 32);
    reg = step16(reg, p + 48);
  }
  for (; n >= 16; p += 16, n -= 16) reg = step16(reg, p);
  return ~bytewise(reg, p, n);
}

const Crc32CpuFeatures& crc32_cpu_features() {
  // libgcc reports the AVX families only when the operating system saves
  // their registers, so a reported feature is one this process may use.
  static const Crc32CpuFeatures features = [] {
    __builtin_cpu_init();
    Crc32CpuFeatures f;
    f.pclmulqdq = __builtin_cpu_supports("pclmul");
    f.ssse3 = __builtin_cpu_supports("ssse3");
    f.sse41 = __builtin_cpu_supports("sse4.1");
    f.avx2 = __builtin_cpu_supports("avx2");
    f.avx512f = __builtin_cpu_supports("avx512f");
    f.vpclmulqdq = __builtin_cpu_supports("vpclmulqdq");
    return f;
  }();
  return features;
}

Crc32Tier crc32_choose_tier(const Crc32CpuFeatures& f) {
  if (!(f.pclmulqdq && f.ssse3 && f.sse41)) return Crc32Tier::Table;
  // The 512-bit kernel hands 256 to 2047 bytes to the 256-bit one, so it
  // needs AVX2 too. Every AVX-512F processor has it; checking keeps one that
  // did not off an illegal instruction.
  if (f.avx512f && f.avx2 && f.vpclmulqdq) return Crc32Tier::Clmul512;
  if (f.avx2 && f.vpclmulqdq) return Crc32Tier::Clmul256;
  return Crc32Tier::Clmul128;
}

void Crc32State::update(std::span<const uint8_t> bytes) {
  switch (tier) {
    case Crc32Tier::Table: crc = crc32_update_table(crc, bytes); return;
    case Crc32Tier::Clmul128: crc = crc32_update_clmul128(crc, bytes); return;
    case Crc32Tier::Clmul256: crc = crc32_update_clmul256(crc, bytes); return;
    case Crc32Tier::Clmul512: crc = crc32_update_clmul512(crc, bytes); return;
  }
}

Crc32State crc32_state_new() { return Crc32State{0, crc32_choose_tier(crc32_cpu_features())}; }

uint32_t crc32(std::span<const uint8_t> bytes) {
  Crc32State state = crc32_state_new();
  state.update(bytes);
  return state.value();
}

}  // namespace brindlex
