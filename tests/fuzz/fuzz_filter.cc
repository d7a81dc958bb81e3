// The filter parser and evaluation: any text either fails with one of the two
// message forms or is a filter that evaluates, over a small store of typed
// metadata, to the same rows from the writer's index as from the published
// segments, and to a subset of the given candidates.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/file.h"
#include "fuzz_util.h"
#include "index/data_files.h"
#include "index/filter.h"
#include "index/filter_eval.h"
#include "index/insert_delete.h"
#include "index/published_view.h"
#include "index/republish.h"

using namespace brindlex;

namespace {

// Documents in the base (folded) and in the delta, and one deleted row, so
// that every index kind takes part.
constexpr const char* kFolded[][2] = {
    {"a1", R"({"n":1,"s":"x","b":true,"tags":["red","blue"],"f":1.5})"},
    {"a2", R"({"n":2,"s":"y","b":false,"tags":["red"],"nested":{"k":1}})"},
    {"a3", R"({"n":-3,"s":"x","z":null,"big":9007199254740993})"},
    {"a4", R"({"n":1e300,"s":"","tags":[1,2.5,"1"],"e":[]})"},
};
constexpr const char* kDelta[][2] = {
    {"b1", R"({"n":7,"s":"y","b":true,"new":"v"})"},
    {"b2", R"({"n":2,"tags":["blue",true,null]})"},
    {"b3", R"({"s":"x","n":"2"})"},
};

struct Store {
  std::unique_ptr<fuzz::ScratchDir> dir = std::make_unique<fuzz::ScratchDir>();
  std::shared_ptr<IndexHandleParts> parts;

  Store() {
    if (!open_data_files(dir->path(), nullptr).ok()) fuzz::fail("cannot create the data files");
    Result<CoreIndex> core = open_core_index(dir->path(), false);
    if (!core.ok()) fuzz::fail("cannot open the index");
    parts = open_index_handle_parts(std::move(core).value(), 1000.0, 1'000'000);
    for (const auto& doc : kFolded) add(doc[0], doc[1]);
    delete_by_external_id(parts->core, "a2");
    fold_and_publish(*parts);
    for (const auto& doc : kDelta) add(doc[0], doc[1]);
    delete_by_external_id(parts->core, "a3");
    republish(*parts);
  }
  void add(const char* id, const char* metadata) {
    if (!insert_document(parts->core, {id, "some text", std::nullopt, metadata, nullptr}, true).ok()) {
      fuzz::fail("cannot insert a document");
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Store store;
  Result<FilterValue, std::string> filter = parse_filter(fuzz::as_text(data, size));
  if (!filter.ok()) {
    const std::string& m = filter.error();
    fuzz::check(m.rfind("Invalid Filter JSON: ", 0) == 0 || m.rfind("Invalid filter: ", 0) == 0,
                "a refusal in neither message form");
    return 0;
  }
  const CoreIndex& core = store.parts->core;
  const RowSet from_core = eval_filter_bitmap(core, *filter);
  fuzz::check((from_core - core.valid).empty(), "the filter selected a row that is not live");
  const Shared<PublishedView> view = store.parts->published_view_cell.load();
  const RowSet from_view = eval_filter_segments(*view->base, *view->delta, *filter);
  fuzz::check(from_core == from_view, "the writer's index and the segments disagree");

  // Candidates are live rows.
  RowSet even;
  for (Row r = 0; r < 8; r += 2) even.add(r);
  const RowSet candidates = even & core.valid;
  const RowSet narrowed = eval_filter_bitmap(core, *filter, &candidates);
  fuzz::check((narrowed - candidates).empty(), "a result outside the candidates");
  fuzz::check(narrowed == (from_core & candidates), "evaluation over candidates differs from the intersection");
  return 0;
}
