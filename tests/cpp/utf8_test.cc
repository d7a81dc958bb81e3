#include "common/utf8.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

#include "index_test_util.h"

namespace brindlex {
namespace {

std::string to_hex(std::string_view s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Bytes drawn mostly from lead and continuation bytes and the edges of the
// well-formed ranges, so that every kind of invalid subpart occurs.
std::string random_bytes(std::mt19937& rng) {
  static const unsigned char pool[] = {'a',  0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xc1, 0xc2, 0xdf, 0xe0,
                                       0xe1, 0xec, 0xed, 0xee, 0xef, 0xf0, 0xf1, 0xf3, 0xf4, 0xf5, 0xff, 0x00, 'z'};
  std::string s(rng() % 12, '\0');
  for (char& c : s) c = static_cast<char>(pool[rng() % sizeof pool]);
  return s;
}

// Python's "replace" decoding substitutes maximal subparts, the standard
// lossy decoding, and its strict decoding reports the first fault (start,
// length, and "unexpected end of data" when incomplete): independent oracles.
TEST(Utf8Test, LossyDecodingAndFirstFaultMatchPython) {
  if (!test::have_python()) GTEST_SKIP() << "no /usr/bin/python3";
  test::TempDir dir;
  std::mt19937 rng(11);
  std::vector<std::string> inputs;
  for (int i = 0; i < 3000; ++i) inputs.push_back(random_bytes(rng));
  {
    std::ofstream in(dir.file("in.txt"));
    for (const std::string& s : inputs) in << to_hex(s) << "\n";
  }
  std::string cmd =
      "/usr/bin/python3 -c \"import sys\nfor l in open(sys.argv[1]):\n"
      "  b=bytes.fromhex(l.strip()); f='-'\n"
      "  try: b.decode()\n"
      "  except UnicodeDecodeError as e: f='%d %d %d'%(e.start,e.end-e.start,e.reason=='unexpected end of data')\n"
      "  print(b.decode('utf-8','replace').encode().hex(), f)\" " +
      dir.file("in.txt") + " > " + dir.file("out.txt");
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream out(dir.file("out.txt"));
  std::string line;
  for (const std::string& s : inputs) {
    ASSERT_TRUE(std::getline(out, line));
    const size_t space = line.find(' ');
    ASSERT_NE(space, std::string::npos);
    std::string decoded = decode_utf8_lossy(s);
    EXPECT_EQ(to_hex(decoded), line.substr(0, space)) << to_hex(s);
    std::string fault = "-";
    if (const size_t at = find_invalid_utf8(s); at != s.size()) {
      Utf8Subpart bad{};
      EXPECT_EQ(utf8_sequence_length(s.data() + at, s.size() - at, bad), 0u) << to_hex(s);
      fault = std::to_string(at) + " " + std::to_string(bad.length) + " " + (bad.incomplete ? "1" : "0");
    }
    EXPECT_EQ(fault, line.substr(space + 1)) << to_hex(s);
    EXPECT_EQ(is_valid_utf8(s), decoded == s) << to_hex(s);
    // Iterating code points and re-encoding them gives the same text.
    std::string rebuilt;
    for (size_t pos = 0; pos < s.size();) append_code_point(next_code_point(s, pos), rebuilt);
    EXPECT_EQ(rebuilt, decoded) << to_hex(s);
  }
}

TEST(Utf8Test, LongAsciiAndMixedRuns) {
  std::string ascii(1000, 'x');
  EXPECT_TRUE(is_valid_utf8(ascii));
  EXPECT_EQ(decode_utf8_lossy(ascii), ascii);
  std::string mixed = ascii + "\xc3\xa9" + ascii + "\xff" + ascii;
  EXPECT_FALSE(is_valid_utf8(mixed));
  EXPECT_EQ(decode_utf8_lossy(mixed), ascii + "\xc3\xa9" + ascii + "\xef\xbf\xbd" + ascii);
}

}  // namespace
}  // namespace brindlex
