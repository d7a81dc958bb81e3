// The row-set decoder: any bytes either fail or decode into a set whose
// portable form has the announced size and decodes back into the same set,
// and whose iterations agree with its membership and count.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/row_set.h"
#include "fuzz_util.h"

using namespace brindlex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Result<RowSet, std::string> decoded = RowSet::decode_portable(fuzz::as_text(data, size));
  if (!decoded.ok()) {
    fuzz::check(!decoded.error().empty(), "a refusal without a text");
    return 0;
  }
  const RowSet& set = *decoded;
  std::string encoded;
  set.encode_portable(encoded);
  fuzz::check(encoded.size() == set.portable_size(), "portable_size differs from the encoding");
  Result<RowSet, std::string> again = RowSet::decode_portable(encoded);
  fuzz::check(again.ok(), "the encoding of a decoded set does not decode");
  fuzz::check(*again == set, "the set changed through its encoding");

  std::vector<Row> rows;
  set.for_each([&](Row r) -> bool {
    fuzz::check(rows.empty() || rows.back() < r, "rows not ascending");
    fuzz::check(set.contains(r), "an iterated row is not contained");
    rows.push_back(r);
    return rows.size() < 100000;
  });
  if (rows.size() < 100000) fuzz::check(rows.size() == set.cardinality(), "iteration differs from the count");
  if (!rows.empty()) {
    fuzz::check(set.min() == rows.front(), "min differs from the first row");
    const RowSet copy = RowSet::from_sorted(rows.data(), rows.size());
    if (rows.size() == set.cardinality()) fuzz::check(copy == set, "a rebuilt set differs");
  }
  return 0;
}
