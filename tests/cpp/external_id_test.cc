/*
 * Checks the 64-bit hash of external ids, the quoted form in which an id is printed, and the
 * message for an id whose hash is already taken by another. The expected values are literals, so a
 * change to the hash or to the escaping shows up here.
 */
#include "index/external_id.h"

#include <gtest/gtest.h>

namespace brindlex {
namespace {

TEST(ExternalIdTest, Fnv1a64KnownValues) {
  EXPECT_EQ(external_id_hash(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(external_id_hash("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(external_id_hash("foobar"), 0x85944171f73967e8ULL);
  // A known collision, the fixture of every collision-path test.
  EXPECT_EQ(external_id_hash("id-6666ae66cda61770"), 0x40de40c6acdfcb96ULL);
  EXPECT_EQ(external_id_hash("id-d8e63d6df60d9015"), 0x40de40c6acdfcb96ULL);
}

TEST(ExternalIdTest, QuotedForm) {
  struct Case {
    std::string_view id;
    std::string_view quoted;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"doc-1", R"("doc-1")"},
      {"a\"b\\c'd", R"("a\"b\\c'd")"},
      {std::string_view("\t\r\n\0", 4), R"("\t\r\n\0")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      {"caf\xc3\xa9 ok", "\"caf\xc3\xa9 ok\""},                                 // é is printable, space stays
      {"e\xcc\x81", R"("e\u{301}")"},                                           // combining acute accent
      {"\xc2\xa0|\xe2\x80\x8b|\xe2\x80\xa8", R"("\u{a0}|\u{200b}|\u{2028}")"},  // Zs, Cf, Zl
      {"\xe2\x80\x8c", R"("\u{200c}")"},                                        // ZWNJ: grapheme-extending
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},                             // emoji: printable
      {"\xf3\xa0\x80\x81", R"("\u{e0001}")"},                                   // language tag: Cf
      {"\xf4\x8f\xbf\xbf", R"("\u{10ffff}")"},                                  // unassigned
      {"\xee\x80\x80", R"("\u{e000}")"},                                        // private use
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},                                     // U+FFFD is a symbol
  };
  for (const Case& c : cases) EXPECT_EQ(quote_external_id(c.id), c.quoted) << c.id;
}

TEST(ExternalIdTest, CollisionMessage) {
  EXPECT_EQ(hash_collision_message("id-d8e63d6df60d9015"),
            "hash_id collision: external id \"id-d8e63d6df60d9015\" hashes to the same 64-bit value as an "
            "already-indexed id");
}

}  // namespace
}  // namespace brindlex
