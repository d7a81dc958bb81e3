#include "common/row_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace brindlex {
namespace {

// Set algebra against std::set on random members.
TEST(RowSetTest, AlgebraMatchesStdSet) {
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    std::set<Row> a, b;
    RowSet ra, rb;
    for (int i = 0; i < 3000; ++i) {
      Row x = rng() % 200000, y = rng() % 200000;
      a.insert(x);
      ra.add(x);
      b.insert(y);
      rb.add(y);
    }
    std::vector<Row> u, n, d;
    std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(u));
    std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(n));
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(d));
    EXPECT_EQ((ra | rb).to_vector(), u);
    EXPECT_EQ((ra & rb).to_vector(), n);
    EXPECT_EQ((ra - rb).to_vector(), d);
    EXPECT_EQ(ra.and_cardinality(rb), n.size());
    EXPECT_EQ(ra.intersects(rb), !n.empty());

    std::vector<Row> desc;
    ra.for_each_desc([&](Row r) { desc.push_back(r); });
    EXPECT_EQ(desc, std::vector<Row>(a.rbegin(), a.rend()));

    uint64_t pos = 0;
    for (Row r : a) EXPECT_EQ(ra.position(r), pos++);
  }
}

// add() appends to the last container directly when the row falls in it.
// Adds that mostly ascend, with repeats, steps back, runs past the list limit
// of 4096 (dense rounds turn chunks into bitsets), removes that leave spare
// list room, ranges (run containers) and new chunks, against std::set. The
// validating decoder of the portable form checks every container's order
// and cardinality.
TEST(RowSetTest, AddInTheLastChunkMatchesStdSet) {
  std::mt19937 rng(11);
  for (int round = 0; round < 40; ++round) {
    std::set<Row> expect;
    RowSet set;
    Row at = static_cast<Row>(rng() % 70000);
    for (int i = 0; i < 20000; ++i) {
      if (i % 7000 == 6999) at += 65536;
      const uint32_t pick = rng() % 1000;
      if (pick < 800) {
        at += 1 + rng() % (round % 2 == 0 ? 4 : 40);
      } else if (pick < 900) {
        at -= std::min<Row>(at, rng() % 300);
      } else if (pick < 990 && !expect.empty()) {
        const Row gone = *expect.rbegin() - std::min<Row>(*expect.rbegin(), rng() % 50);
        expect.erase(gone);
        set.remove(gone);
        continue;
      } else if (pick < 995) {
        const Row hi = at + 1 + rng() % 100;
        for (Row r = at; r < hi; ++r) expect.insert(r);
        set.add_range(at, hi);
        at = hi;
        continue;
      }
      expect.insert(at);
      set.add(at);
    }
    ASSERT_EQ(set.to_vector(), std::vector<Row>(expect.begin(), expect.end()));
    ASSERT_EQ(set.cardinality(), expect.size());
    std::string bytes;
    set.encode_portable(bytes);
    Result<RowSet, std::string> decoded = RowSet::decode_portable(bytes);
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    EXPECT_EQ(*decoded, set);
  }
}

// Sets of up to kInlineRows rows live in the object, larger ones in a
// bitmap (raw() is null while inline). The differential tests below build
// every set in both forms where it fits inline, and check each operation
// against a sorted vector and brute force.
constexpr size_t kInline = RowSet::kInlineRows;
using Rows = std::vector<Row>;

Rows random_rows(std::mt19937& rng, size_t n) {
  // Spans from one list to many chunks, and the ends of the row space.
  static constexpr uint64_t kSpans[] = {16, 1000, 1 << 18, uint64_t{1} << 32};
  const uint64_t span = kSpans[rng() % 4];
  const uint64_t base = rng() % 2 == 0 ? 0 : (uint64_t{1} << 32) - span;
  std::set<Row> rows;
  while (rows.size() < std::min<uint64_t>(n, span)) rows.insert(static_cast<Row>(base + rng() % span));
  return Rows(rows.begin(), rows.end());
}

// The rows in bitmap form: built past the inline limit, then cut back. No
// rows have none: an emptied bitmap is freed.
RowSet bitmap_form(const Rows& rows) {
  RowSet s = RowSet::from_sorted(rows.data(), rows.size());
  Rows extra;
  for (Row r = 7; extra.size() <= kInline; r += 70001) {
    if (!std::binary_search(rows.begin(), rows.end(), r)) extra.push_back(r);
  }
  for (Row r : extra) s.add(r);
  for (Row r : extra) s.remove(r);
  EXPECT_EQ(s.raw() == nullptr, rows.empty());
  return s;
}

// The same rows as from_sorted, as random-order adds, and in bitmap form.
std::vector<RowSet> forms_of(const Rows& rows, std::mt19937& rng) {
  std::vector<RowSet> forms;
  forms.push_back(RowSet::from_sorted(rows.data(), rows.size()));
  Rows shuffled = rows;
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  RowSet added;
  for (Row r : shuffled) added.add(r);
  forms.push_back(std::move(added));
  forms.push_back(bitmap_form(rows));
  for (size_t i = 0; i < 2; ++i) EXPECT_EQ(forms[i].raw() == nullptr, rows.size() <= kInline) << rows.size();
  return forms;
}

// CRoaring's own portable serialisation of a bitmap of the rows.
std::string croaring_portable(const Rows& rows) {
  roaring_bitmap_t* bm = roaring_bitmap_of_ptr(rows.size(), rows.data());
  std::string out(roaring_bitmap_portable_size_in_bytes(bm), '\0');
  roaring_bitmap_portable_serialize(bm, out.data());
  roaring_bitmap_free(bm);
  return out;
}

// Rows to look up: every member, its neighbours, the ends, random rows.
Rows probes_of(const Rows& rows, std::mt19937& rng) {
  Rows probes = {0, 1, 65535, 65536, UINT32_MAX - 1, UINT32_MAX, static_cast<Row>(rng())};
  for (Row r : rows) {
    probes.insert(probes.end(), {r - 1, r, r + 1});
  }
  return probes;
}

void check_against(const RowSet& s, const Rows& rows, std::mt19937& rng) {
  ASSERT_EQ(s.to_vector(), rows);
  EXPECT_EQ(s.cardinality(), rows.size());
  EXPECT_EQ(s.empty(), rows.empty());
  EXPECT_EQ(s.min(), rows.empty() ? std::nullopt : std::optional<Row>(rows.front()));
  EXPECT_EQ(s.max(), rows.empty() ? std::nullopt : std::optional<Row>(rows.back()));
  if (s.raw() == nullptr) {
    EXPECT_EQ(s.memory_bytes(), 0u);
  }

  Rows seen, desc;
  s.for_each([&](Row r) { seen.push_back(r); });
  EXPECT_EQ(seen, rows);
  s.for_each_desc([&](Row r) { desc.push_back(r); });
  EXPECT_EQ(desc, Rows(rows.rbegin(), rows.rend()));
  // A walk stops when f answers false.
  const size_t stop = rows.empty() ? 0 : rng() % rows.size();
  size_t calls = 0, desc_calls = 0;
  s.for_each([&](Row) { return ++calls <= stop; });
  s.for_each_desc([&](Row) { return ++desc_calls <= stop; });
  EXPECT_EQ(calls, std::min(rows.size(), stop + 1));
  EXPECT_EQ(desc_calls, calls);

  const Rows probes = probes_of(rows, rng);
  for (Row p : probes) {
    const auto at = std::lower_bound(rows.begin(), rows.end(), p);
    const bool member = at != rows.end() && *at == p;
    EXPECT_EQ(s.contains(p), member) << p;
    EXPECT_EQ(s.rank(p), static_cast<uint64_t>(std::upper_bound(rows.begin(), rows.end(), p) - rows.begin()));
    EXPECT_EQ(s.position(p), member ? std::optional<uint64_t>(at - rows.begin()) : std::nullopt) << p;
  }
  for (uint64_t i : {uint64_t{0}, uint64_t{rows.size()}, uint64_t{rows.size()} + 1, uint64_t{1} << 33}) {
    EXPECT_EQ(s.select(i), i < rows.size() ? std::optional<Row>(rows[i]) : std::nullopt) << i;
  }
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(s.select(i), rows[i]);

  // The cursor walks the members; seek goes to the first member >= the row
  // from wherever the cursor stands, forwards or back.
  RowSet::Cursor c(s);
  for (Row r : rows) {
    ASSERT_TRUE(c.valid());
    EXPECT_EQ(c.value(), r);
    c.next();
  }
  EXPECT_FALSE(c.valid());
  for (int k = 0; k < 6; ++k) {
    const Row p = probes[rng() % probes.size()];
    c.seek(p);
    const auto at = std::lower_bound(rows.begin(), rows.end(), p);
    ASSERT_EQ(c.valid(), at != rows.end()) << p;
    if (c.valid()) {
      EXPECT_EQ(c.value(), *at);
    }
  }

  // The same bytes as CRoaring writes, whatever the form; decoding goes
  // inline when the rows fit.
  std::string bytes = "ab";
  s.encode_portable(bytes);
  ASSERT_EQ(bytes.substr(2), croaring_portable(rows));
  EXPECT_EQ(s.portable_size(), bytes.size() - 2);
  Result<RowSet, std::string> back = RowSet::decode_portable(std::string_view(bytes).substr(2));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->to_vector(), rows);
  EXPECT_EQ(back->raw() == nullptr, rows.size() <= kInline);

  // Copies are equal; a moved-from set is empty.
  RowSet copy(s);
  EXPECT_EQ(copy, s);
  RowSet assigned;
  assigned = copy;
  RowSet moved(std::move(copy));
  EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(copy.to_vector(), Rows());
  EXPECT_EQ(moved.to_vector(), rows);
  assigned = std::move(moved);
  EXPECT_TRUE(moved.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(assigned.to_vector(), rows);
}

// The chunk API against the rows grouped by their high 16 bits.
void check_chunks(const RowSet& s, const Rows& rows, std::mt19937& rng) {
  std::vector<std::pair<uint16_t, std::vector<uint16_t>>> chunks;
  for (Row r : rows) {
    if (chunks.empty() || chunks.back().first != (r >> 16)) chunks.push_back({static_cast<uint16_t>(r >> 16), {}});
    chunks.back().second.push_back(static_cast<uint16_t>(r));
  }
  ASSERT_EQ(s.chunk_count(), chunks.size());
  std::vector<uint64_t> scratch(RowSet::kChunkWords);
  for (size_t i = 0; i < chunks.size(); ++i) {
    const auto& [key, lows] = chunks[i];
    EXPECT_EQ(s.chunk_key(i), key);
    EXPECT_EQ(s.find_chunk(key), i);
    EXPECT_EQ(s.chunk_cardinality(i), lows.size());
    std::vector<uint16_t> values(lows.size() + 1, 7);
    EXPECT_EQ(s.chunk_values(i, values.data()), lows.size());
    values.pop_back();
    EXPECT_EQ(values, lows);
    // The word and probe checks cost a chunk's worth of words: the first
    // chunks and the last one serve.
    if (i >= 3 && i + 1 != chunks.size()) continue;

    std::vector<uint64_t> want(RowSet::kChunkWords, 0);
    for (uint16_t v : lows) want[v >> 6] |= uint64_t{1} << (v & 63);
    for (uint64_t blocks : {~uint64_t{0}, uint64_t{1} << (lows[0] >> 10), uint64_t{rng()}}) {
      std::fill(scratch.begin(), scratch.end(), 0xA5A5A5A5A5A5A5A5ULL);
      const uint64_t* words = s.chunk_words(i, scratch.data(), blocks);
      for (size_t w = 0; w < RowSet::kChunkWords; ++w) {
        if ((blocks >> (w / RowSet::kChunkBlockWords)) & 1) {
          ASSERT_EQ(words[w], want[w]) << w;
        }
      }
    }

    std::set<uint16_t> probe_set(lows.begin(), lows.end());
    for (int k = 0; k < 5; ++k)
      probe_set.insert({static_cast<uint16_t>(rng()), static_cast<uint16_t>(lows[k % lows.size()] + 1)});
    const std::vector<uint16_t> probes(probe_set.begin(), probe_set.end());
    std::vector<uint8_t> member(probes.size(), 7);
    size_t want_members = 0;
    const size_t members = s.chunk_contains(i, probes.data(), probes.size(), member.data());
    for (size_t j = 0; j < probes.size(); ++j) {
      const bool in = std::binary_search(lows.begin(), lows.end(), probes[j]);
      EXPECT_EQ(member[j], in ? 1 : 0) << probes[j];
      want_members += in;
    }
    EXPECT_EQ(members, want_members);
  }
  for (uint16_t key : {uint16_t{0}, uint16_t{1}, uint16_t{0xFFFF}, static_cast<uint16_t>(rng())}) {
    const auto at = std::find_if(chunks.begin(), chunks.end(), [key](const auto& c) { return c.first == key; });
    EXPECT_EQ(s.find_chunk(key), at == chunks.end() ? std::nullopt : std::optional<size_t>(at - chunks.begin()));
  }

  // Appending the chunks, by words and by values, rebuilds the set.
  RowSet from_words, from_values;
  for (const auto& [key, lows] : chunks) {
    std::vector<uint64_t> words(RowSet::kChunkWords, 0);
    for (uint16_t v : lows) words[v >> 6] |= uint64_t{1} << (v & 63);
    from_words.append_chunk(key, words.data());
    from_values.append_chunk_values(key, lows.data(), lows.size());
  }
  EXPECT_EQ(from_words.to_vector(), rows);
  EXPECT_EQ(from_values.to_vector(), rows);
  EXPECT_EQ(from_values.raw() == nullptr, rows.size() <= kInline);
}

// Sizes around the inline limit and beyond it.
size_t random_size(std::mt19937& rng) {
  static constexpr size_t kLarge[] = {20, 300, 5000};
  return rng() % 4 != 0 ? rng() % (kInline + 3) : kLarge[rng() % 3];
}

TEST(RowSetFormsTest, EveryOperationMatchesTheRows) {
  std::mt19937 rng(21);
  for (int round = 0; round < 300; ++round) {
    const Rows rows = random_rows(rng, random_size(rng));
    SCOPED_TRACE(testing::Message() << "round " << round << ", " << rows.size() << " rows");
    for (const RowSet& s : forms_of(rows, rng)) {
      check_against(s, rows, rng);
      check_chunks(s, rows, rng);
    }
  }
}

// Algebra over every pair of forms, against std:: set algorithms. b is
// drawn partly from a's rows, so that subsets and equal sets come up.
TEST(RowSetFormsTest, AlgebraMatchesTheRowsAcrossForms) {
  std::mt19937 rng(22);
  for (int round = 0; round < 300; ++round) {
    const Rows a = random_rows(rng, random_size(rng));
    std::set<Row> b_rows;
    for (Row r : a) {
      if (rng() % 3 != 0) b_rows.insert(r);
    }
    const Rows extra = random_rows(rng, rng() % 3 == 0 ? 0 : random_size(rng) % (kInline + 1));
    b_rows.insert(extra.begin(), extra.end());
    if (round % 5 == 0) b_rows = std::set<Row>(a.begin(), a.end());
    const Rows b(b_rows.begin(), b_rows.end());
    SCOPED_TRACE(testing::Message() << "round " << round << ", " << a.size() << " and " << b.size() << " rows");

    Rows u, n, d;
    std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(u));
    std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(n));
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(d));
    const std::vector<RowSet> as = forms_of(a, rng), bs = forms_of(b, rng);
    for (const RowSet& x : as) {
      for (const RowSet& y : bs) {
        EXPECT_EQ((x | y).to_vector(), u);
        EXPECT_EQ((x & y).to_vector(), n);
        EXPECT_EQ((x - y).to_vector(), d);
        RowSet in_place = x;
        EXPECT_EQ((in_place |= y).to_vector(), u);
        in_place = x;
        EXPECT_EQ((in_place &= y).to_vector(), n);
        in_place = x;
        EXPECT_EQ((in_place -= y).to_vector(), d);
        EXPECT_EQ(x.and_cardinality(y), n.size());
        EXPECT_EQ(x.intersects(y), !n.empty());
        EXPECT_EQ(x.is_subset_of(y), n == a);
        EXPECT_EQ(y.is_subset_of(x), n == b);
        EXPECT_EQ(x == y, a == b);
      }
      for (const RowSet& y : as) EXPECT_EQ(x, y);
      // Against itself (through a reference: `self |= self` is a warning).
      RowSet self = x;
      const RowSet& same = self;
      self |= same;
      self &= same;
      EXPECT_EQ(self.to_vector(), a);
      self -= same;
      EXPECT_TRUE(self.empty());
    }
  }
}

// Mutations walking sets back and forth across the inline limit: appends
// (the insert path), adds anywhere, repeats, removes, small ranges, clears.
TEST(RowSetFormsTest, MutationsAcrossTheInlineLimit) {
  std::mt19937 rng(23);
  for (int round = 0; round < 200; ++round) {
    std::set<Row> expect;
    RowSet s;
    const Row span = round % 2 == 0 ? 40 : UINT32_MAX;
    for (int step = 0; step < 60; ++step) {
      const Row r = static_cast<Row>(rng() % span);
      const Row top = expect.empty() ? 0 : *expect.rbegin();
      switch (rng() % 9) {
        case 0:
        case 1:
          if (top < UINT32_MAX) {
            expect.insert(top + 1 + rng() % 3);
            s.add(*expect.rbegin());
          }
          break;
        case 2:
          expect.insert(r);
          s.add(r);
          break;
        case 3: EXPECT_EQ(s.add_checked(r), expect.insert(r).second); break;
        case 4:
          if (!expect.empty()) {
            const Row gone = *std::next(expect.begin(), rng() % expect.size());
            expect.erase(gone);
            s.remove(gone);
          }
          break;
        case 5: EXPECT_EQ(s.remove_checked(r), expect.erase(r) == 1); break;
        case 6: {
          const uint64_t hi = std::min<uint64_t>(uint64_t{r} + rng() % (kInline + 2), uint64_t{1} << 32);
          for (uint64_t x = r; x < hi; ++x) expect.insert(static_cast<Row>(x));
          s.add_range(r, hi);
          break;
        }
        case 7:
          if (expect.size() > kInline + 2) {
            expect.clear();
            s.clear();
          }
          break;
        default:
          // A repeat of the largest row.
          if (!expect.empty()) s.add(top);
      }
      ASSERT_EQ(s.to_vector(), Rows(expect.begin(), expect.end())) << "round " << round << " step " << step;
    }
    const Rows rows(expect.begin(), expect.end());
    check_against(s, rows, rng);
    check_chunks(s, rows, rng);
  }
}

// Ascending runs added to every form of a set: runs above its largest row
// (the insert path, which fills the last list in one pass, past the list
// limit of 4096 and across chunks) and runs that overlap it or repeat rows.
TEST(RowSetFormsTest, AddAscendingMatchesTheRows) {
  std::mt19937 rng(29);
  for (int round = 0; round < 20; ++round) {
    const Rows start = random_rows(rng, random_size(rng));
    for (RowSet& s : forms_of(start, rng)) {
      std::set<Row> expect(start.begin(), start.end());
      for (int step = 0; step < 6; ++step) {
        const uint64_t top = expect.empty() ? 0 : uint64_t{*expect.rbegin()} + 1;
        const bool above = rng() % 3 != 0 && top < (uint64_t{1} << 32);
        const uint64_t from = above ? top : rng() % (uint64_t{1} << 32);
        const size_t n = rng() % 6 == 0 ? 5000 : rng() % 40;
        const uint64_t stride = 1 + rng() % (rng() % 2 == 0 ? 3 : 3000);
        Rows run;
        for (uint64_t r = from; run.size() < n && r < (uint64_t{1} << 32); r += stride) {
          run.push_back(static_cast<Row>(r));
          if (rng() % 8 == 0) run.push_back(static_cast<Row>(r));  // a repeat
        }
        expect.insert(run.begin(), run.end());
        s.add_ascending(run);
        ASSERT_EQ(s.to_vector(), Rows(expect.begin(), expect.end())) << "round " << round << " step " << step;
      }
      const Rows rows(expect.begin(), expect.end());
      check_against(s, rows, rng);
      check_chunks(s, rows, rng);
    }
  }
}

// Where each way of making a set leaves it; an append out of key order
// aborts in both forms.
TEST(RowSetFormsTest, FormsFollowTheInlineLimit) {
  std::vector<Row> rows(kInline + 1);
  for (size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<Row>(i * 70000);
  for (size_t n : {size_t{0}, size_t{1}, kInline, kInline + 1}) {
    SCOPED_TRACE(n);
    const bool inline_form = n <= kInline;
    EXPECT_EQ(RowSet::from_sorted(rows.data(), n).raw() == nullptr, inline_form);
    EXPECT_EQ(RowSet::range(9, 9 + n).raw() == nullptr, inline_form);
    RowSet appended;
    for (size_t i = 0; i < n; ++i) appended.add(rows[i]);
    EXPECT_EQ(appended.raw() == nullptr, inline_form);
    EXPECT_EQ(RowSet::from_sorted(rows.data(), n) | RowSet(), appended);
    // Algebra of two bitmaps answers inline when the result fits.
    EXPECT_EQ((RowSet::range(0, 1000) & bitmap_form(Rows(rows.begin(), rows.begin() + n))).raw(), nullptr);
  }

  const uint16_t low[] = {3};
  RowSet small{(Row{4} << 16) | 1};
  EXPECT_DEATH(small.append_chunk_values(4, low, 1), "");
  EXPECT_DEATH(small.append_chunk_values(3, low, 1), "");
  small.append_chunk_values(5, low, 1);
  EXPECT_EQ(small.to_vector(), (Rows{(Row{4} << 16) | 1, (Row{5} << 16) | 3}));
}

// Every way of emptying a bitmap gives its memory back: an empty set holds
// no heap memory, whatever it held before.
TEST(RowSetFormsTest, EmptiedSetsHoldNoBitmap) {
  const RowSet wide = RowSet::range(0, 5000);
  const RowSet other = RowSet::range(10000, 20000);
  struct Case {
    const char* name;
    std::function<void(RowSet&)> empty_it;
  };
  const std::vector<Case> cases = {
      {"remove",
       [](RowSet& s) {
         for (Row r : s.to_vector()) s.remove(r);
       }},
      {"remove_checked",
       [](RowSet& s) {
         for (Row r = 0; r < 5000; ++r) EXPECT_TRUE(s.remove_checked(r));
       }},
      {"and with a disjoint bitmap", [&](RowSet& s) { s &= other; }},
      {"and with an empty set", [](RowSet& s) { s &= RowSet(); }},
      {"minus a superset bitmap", [](RowSet& s) { s -= RowSet::range(0, 9000); }},
      {"minus itself",
       [](RowSet& s) {
         const RowSet& same = s;
         s -= same;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RowSet s = wide;
    ASSERT_NE(s.raw(), nullptr);
    c.empty_it(s);
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(s.raw(), nullptr);
    EXPECT_EQ(s.memory_bytes(), 0u);
    EXPECT_EQ(s, RowSet());
    s.add(7);
    EXPECT_EQ(s.to_vector(), Rows{7});
  }
  // A removal that leaves members keeps the set as it was.
  RowSet kept = wide;
  kept.remove(0);
  EXPECT_EQ(kept.cardinality(), 4999u);
}

TEST(RowSetTest, EmptyAndMovedFromSetsBehave) {
  RowSet empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.cardinality(), 0u);
  EXPECT_FALSE(empty.min().has_value());
  EXPECT_FALSE(empty.position(0).has_value());
  RowSet a{1, 2, 3};
  RowSet b = std::move(a);
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(a, RowSet());
  EXPECT_EQ(b.cardinality(), 3u);
  EXPECT_EQ(RowSet::range(5, 8).to_vector(), (std::vector<Row>{5, 6, 7}));
  EXPECT_EQ(RowSet::range(UINT32_MAX, uint64_t{1} << 32).max(), UINT32_MAX);
}

// A set holding every container form in several chunks: a short list (0), a
// bitset (1), a full chunk (2), runs (3), a list of exactly 4096 and a bitset
// of 4097 members (4, 6), the first and last row of a chunk (5), and rows up
// to 2^32 - 1 (0xFFFF). Chunk 7 stays empty.
RowSet mixed_set(std::mt19937& rng) {
  RowSet s;
  const auto at = [](uint32_t key, uint32_t low) { return (key << 16) | low; };
  for (int i = 0; i < 100; ++i) s.add(at(0, rng() % 65536));
  for (int i = 0; i < 30000; ++i) s.add(at(1, rng() % 65536));
  s.add_range(uint64_t{2} << 16, uint64_t{3} << 16);
  for (uint32_t lo = 17; lo < 60000; lo += 5000) s.add_range(at(3, lo), at(3, lo + 1 + rng() % 3000));
  for (uint32_t low = 0; s.chunk_count() < 5 || s.chunk_cardinality(4) < 4096; low += 16) s.add(at(4, low));
  s.add(at(5, 0));
  s.add(at(5, 65535));
  for (uint32_t low = 0; s.chunk_count() < 7 || s.chunk_cardinality(6) < 4097; low += 13) s.add(at(6, low));
  s.add_range(uint64_t{UINT32_MAX} - 70, uint64_t{1} << 32);
  return s;
}

// The low values of the members of chunk `key`, from the member list.
std::vector<uint16_t> members_of_chunk(const RowSet& s, uint16_t key) {
  std::vector<uint16_t> out;
  for (Row r : s.to_vector()) {
    if ((r >> 16) == key) out.push_back(static_cast<uint16_t>(r & 0xFFFF));
  }
  return out;
}

TEST(RowSetChunkTest, ChunksReadBackTheMembers) {
  std::mt19937 rng(3);
  const RowSet s = mixed_set(rng);
  ASSERT_EQ(s.chunk_count(), 8u);
  const uint8_t* forms = s.raw()->high_low_container.typecodes;
  EXPECT_EQ(forms[0], ARRAY_CONTAINER_TYPE_CODE);
  EXPECT_EQ(forms[1], BITSET_CONTAINER_TYPE_CODE);
  EXPECT_EQ(forms[2], RUN_CONTAINER_TYPE_CODE);
  EXPECT_EQ(forms[3], RUN_CONTAINER_TYPE_CODE);
  EXPECT_EQ(forms[4], ARRAY_CONTAINER_TYPE_CODE);
  EXPECT_EQ(forms[6], BITSET_CONTAINER_TYPE_CODE);
  EXPECT_EQ(RowSet().chunk_count(), 0u);
  EXPECT_FALSE(RowSet().find_chunk(0).has_value());
  EXPECT_FALSE(s.find_chunk(7).has_value());
  EXPECT_FALSE(s.find_chunk(0xFFFE).has_value());
  std::vector<uint64_t> scratch(RowSet::kChunkWords);
  for (size_t i = 0; i < s.chunk_count(); ++i) {
    const uint16_t key = s.chunk_key(i);
    SCOPED_TRACE(key);
    const std::vector<uint16_t> expected = members_of_chunk(s, key);
    EXPECT_EQ(s.find_chunk(key), i);
    EXPECT_EQ(s.chunk_cardinality(i), expected.size());

    std::vector<uint16_t> values(expected.size());
    EXPECT_EQ(s.chunk_values(i, values.data()), expected.size());
    EXPECT_EQ(values, expected);

    // Scratch starts as garbage: every selected word must be written.
    const uint64_t masks[] = {~uint64_t{0}, 1, uint64_t{1} << 63, 0x00F0'0000'0000'0F01ULL,
                              rng() | (uint64_t{rng()} << 32)};
    for (uint64_t blocks : masks) {
      std::fill(scratch.begin(), scratch.end(), 0xA5A5A5A5A5A5A5A5ULL);
      const uint64_t* words = s.chunk_words(i, scratch.data(), blocks);
      std::vector<uint64_t> want(RowSet::kChunkWords, 0);
      for (uint16_t v : expected) want[v >> 6] |= uint64_t{1} << (v & 63);
      for (size_t w = 0; w < RowSet::kChunkWords; ++w) {
        if ((blocks >> (w / RowSet::kChunkBlockWords)) & 1) {
          ASSERT_EQ(words[w], want[w]) << w << " " << blocks;
        }
      }
    }
  }
}

TEST(RowSetChunkTest, AppendedChunksRebuildTheSet) {
  std::mt19937 rng(4);
  const RowSet s = mixed_set(rng);
  RowSet from_words, from_values;
  std::vector<uint64_t> scratch(RowSet::kChunkWords);
  for (size_t i = 0; i < s.chunk_count(); ++i) {
    const uint16_t key = s.chunk_key(i);
    from_words.append_chunk(key, s.chunk_words(i, scratch.data()));
    std::vector<uint16_t> values(s.chunk_cardinality(i));
    s.chunk_values(i, values.data());
    from_values.append_chunk_values(key, values.data(), values.size());
  }
  for (const RowSet* built : {&from_words, &from_values}) {
    EXPECT_EQ(*built, s);
    EXPECT_EQ(built->to_vector(), s.to_vector());
    // The validating decoder rejects containers of the wrong form or count.
    std::string bytes;
    built->encode_portable(bytes);
    auto decoded = RowSet::decode_portable(bytes);
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    EXPECT_EQ(*decoded, s);
  }

  // Empty chunks add nothing; appending follows members already present.
  const std::vector<uint64_t> zeros(RowSet::kChunkWords, 0);
  RowSet t{5, 70000};
  t.append_chunk(2, zeros.data());
  t.append_chunk_values(3, nullptr, 0);
  EXPECT_EQ(t.chunk_count(), 2u);
  const uint16_t low[] = {0, 9, 65535};
  t.append_chunk_values(4, low, 3);
  EXPECT_EQ(t.to_vector(), (std::vector<Row>{5, 70000, 4u << 16, (4u << 16) + 9, (5u << 16) - 1}));
  EXPECT_DEATH(t.append_chunk_values(4, low, 3), "");
  EXPECT_DEATH(t.append_chunk(1, s.chunk_words(0, scratch.data())), "");
}

TEST(RowSetChunkTest, ChunkContainsAgreesWithContains) {
  std::mt19937 rng(5);
  const RowSet s = mixed_set(rng);
  // Short and long probe lists, so that lists are both searched and spread.
  for (size_t n : {size_t{1}, size_t{7}, size_t{200}, size_t{3000}}) {
    for (size_t i = 0; i < s.chunk_count(); ++i) {
      const uint16_t key = s.chunk_key(i);
      const std::vector<uint16_t> members = members_of_chunk(s, key);
      std::set<uint16_t> probe_set = {0, 65535};
      while (probe_set.size() < n) {
        probe_set.insert(rng() % 2 == 0 ? members[rng() % members.size()] : static_cast<uint16_t>(rng()));
      }
      const std::vector<uint16_t> probes(probe_set.begin(), probe_set.end());
      std::vector<uint8_t> member(probes.size(), 7);
      const size_t count = s.chunk_contains(i, probes.data(), probes.size(), member.data());
      size_t want_count = 0;
      for (size_t j = 0; j < probes.size(); ++j) {
        const bool want = s.contains((Row{key} << 16) | probes[j]);
        ASSERT_EQ(member[j], want ? 1 : 0) << key << " " << probes[j] << " of " << n;
        want_count += want;
      }
      EXPECT_EQ(count, want_count);
    }
  }
}

// Against a count that uses no popcount instruction.
TEST(RowSetChunkTest, CountBitsAgreesWithPlainCount) {
  std::mt19937_64 rng(6);
  std::vector<uint64_t> words(RowSet::kChunkWords);
  for (uint64_t& w : words) w = rng() & rng();
  words[0] = 0;
  words[1] = ~uint64_t{0};
  for (size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{16}, size_t{1000}, RowSet::kChunkWords}) {
    uint64_t want = 0;
    for (size_t i = 0; i < n; ++i) {
      for (uint64_t w = words[i]; w != 0; w &= w - 1) ++want;
    }
    EXPECT_EQ(RowSet::count_bits(words.data(), n), want) << n;
  }
}

}  // namespace
}  // namespace brindlex
