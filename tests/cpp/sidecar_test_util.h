// Helpers of the sidecar tests (integrity manifest, store identity): an
// independent CRC-32 oracle, little-endian fields built byte by byte without
// the engine's encoding helpers, and whole-file reads and writes.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>

#include "common/file.h"

namespace brindlex::test {

inline uint32_t zcrc(std::string_view bytes) {
  return static_cast<uint32_t>(::crc32_z(0, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

// Appends the `width` low bytes of `v`, least significant first.
inline void put_le(std::string& out, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

inline void write_bytes(const std::string& path, std::string_view bytes) {
  Result<File> f = File::open(path, {.write = true, .create = true, .truncate = true});
  ASSERT_TRUE(f.ok()) << f.error().to_string();
  ASSERT_TRUE(f->write_all_at(bytes.data(), bytes.size(), 0).ok());
}

inline std::string read_bytes(const std::string& path) {
  Result<std::string> s = read_file(path);
  EXPECT_TRUE(s.ok()) << path << ": " << s.error().to_string();
  return s.ok() ? *s : std::string();
}

inline std::string random_text(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

}  // namespace brindlex::test
