// Helpers of the fuzz targets: scratch directories, whole-file writes, the
// part format of inputs that stand for several files, and the one way a
// target reports a broken invariant.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../cpp/test_support.h"
#include "common/file.h"

namespace brindlex::fuzz {

// A broken invariant: the message on standard error, then abort, which the
// fuzzer records as a crash with the input that caused it.
[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
  std::abort();
}

inline void check(bool holds, const char* what) {
  if (!holds) fail(what);
}

// A fresh directory, in memory when /dev/shm exists, removed with its
// contents at the end of the scope.
struct ScratchDir : test::TempDir {
  ScratchDir() : TempDir({"/dev/shm", "/tmp"}) {}
};

// Creates or truncates the file and writes the bytes.
inline void write_file(const std::string& path, std::string_view bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) fail("cannot create a scratch file");
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) fail("short write");
  std::fclose(f);
}

// An input that stands for several files: a flags byte whose bit i says
// whether part i is present, then each present part as a u32 little-endian
// length and that many bytes. A length past the end takes the rest; parts
// after the end are empty.
inline std::vector<std::optional<std::string_view>> split_parts(const uint8_t* data, size_t size, size_t count) {
  std::vector<std::optional<std::string_view>> parts(count);
  if (size == 0) return parts;
  const uint8_t flags = data[0];
  size_t at = 1;
  for (size_t i = 0; i < count; ++i) {
    if ((flags & (1u << i)) == 0) continue;
    uint32_t len = 0;
    for (int b = 0; b < 4; ++b) {
      if (at < size) len |= static_cast<uint32_t>(data[at++]) << (8 * b);
    }
    const size_t take = len < size - at ? len : size - at;
    parts[i] = std::string_view(reinterpret_cast<const char*>(data) + at, take);
    at += take;
  }
  return parts;
}

// The inverse of split_parts, for seeds.
inline std::string join_parts(const std::vector<std::optional<std::string>>& parts) {
  uint8_t flags = 0;
  std::string body;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (!parts[i]) continue;
    flags |= static_cast<uint8_t>(1u << i);
    const uint32_t len = static_cast<uint32_t>(parts[i]->size());
    for (int b = 0; b < 4; ++b) body.push_back(static_cast<char>(len >> (8 * b)));
    body += *parts[i];
  }
  return std::string(1, static_cast<char>(flags)) + body;
}

inline std::string_view as_text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace brindlex::fuzz
