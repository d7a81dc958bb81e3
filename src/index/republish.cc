#include "index/republish.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "index/reclaim.h"
#include "index/settings.h"

namespace brindlex {
namespace {

using Clock = std::chrono::steady_clock;

// Whole microseconds since start, 0 if the clock reads earlier.
uint64_t elapsed_us(Clock::time_point start) {
  auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
  return elapsed > 0 ? static_cast<uint64_t>(elapsed) : 0;
}

// A delta starting at the index's next row. Rows number at most 2^32 - 1
// (kMaxRows), so the count fits the 32-bit row_base.
DeltaSegment empty_delta_at_next_row(const CoreIndex& core) {
  DeltaSegment delta = new_empty_delta_segment();
  delta.row_base = static_cast<Row>(core.doc_offsets.size());
  delta.typed_value_keys = core.typed_value_keys;
  delta.field_names = core.field_names;
  return delta;
}

bool fold_is_due(const IndexHandleParts& handle, const PublishedView& current) {
  const CoreIndex& core = handle.core;
  uint64_t rows = core.doc_offsets.size();
  uint64_t t = std::max<uint64_t>(256, saturating_f64_to_u64(std::floor(std::sqrt(static_cast<double>(rows)))));
  uint64_t added = core.delta.doc_offsets.size();
  if (added >= t || core.delta.deleted_since_fold.cardinality() >= t) return true;
  if (current.base->side->field_name_generation != core.field_name_generation) return true;
  double budget = static_cast<double>(handle.last_fold_cost_us.load(std::memory_order_relaxed)) * handle.fold_balance;
  uint64_t threshold = saturating_f64_to_u64(std::floor(budget));
  return handle.publish_cost_since_fold_us.load(std::memory_order_relaxed) >= threshold &&
         added >= handle.fold_min_delta;
}

void publish_delta(IndexHandleParts& handle, Shared<PublishedView> current) {
  Clock::time_point start = Clock::now();
  auto view = std::make_shared<PublishedView>();
  view->base = current->base;
  view->delta = std::make_shared<DeltaSegment>(handle.core.delta);
  current.reset();
  // The previous view lives on while a reader pins it; its delta goes with
  // it. Once it is gone the live delta's parts are unshared again.
  handle.published_view_cell.exchange(std::move(view));
  handle.publish_cost_since_fold_us.fetch_add(elapsed_us(start), std::memory_order_relaxed);
}

// A copy of a map of shared texts to shared parts, taking one more reference
// per entry. The entries' texts and reference counts lie scattered over the
// heap; fetching them a few entries ahead overlaps those cache misses, which
// dominate the copy of a large index.
template <class Map>
Map copy_shared_entries(const Map& source) {
  constexpr int kAhead = 16;
  Map copy;
  copy.reserve(source.size());
  auto ahead = source.begin();
  auto fetch = [&] {
    __builtin_prefetch(ahead->first.get());
    __builtin_prefetch(ahead->second.get());
    ++ahead;
  };
  for (int i = 0; i < kAhead && ahead != source.end(); ++i) fetch();
  for (const auto& entry : source) {
    if (ahead != source.end()) fetch();
    copy.emplace(entry.first, entry.second);
  }
  return copy;
}

FieldValueMap copy_field_values(const FieldValueMap& source) {
  FieldValueMap copy;
  copy.reserve(source.size());
  for (const auto& [field, keys] : source) copy.emplace(field, copy_shared_entries(keys));
  return copy;
}

}  // namespace

Shared<PublishedView> build_full_view(const CoreIndex& core) {
  auto base = std::make_shared<BaseSegment>();
  base->valid = core.valid;
  base->deleted = core.deleted;
  base->doc_offsets = core.doc_offsets;
  base->doc_lengths = core.doc_lengths;
  base->body_postings = copy_shared_entries(core.body_postings);
  base->title_postings = copy_shared_entries(core.title_postings);
  base->field_values = copy_field_values(core.field_values);
  base->field_bsi = core.field_bsi;
  base->body_tf_postings = copy_shared_entries(core.body_tf_postings);
  base->title_tf_postings = copy_shared_entries(core.title_tf_postings);
  base->ext_to_int = core.ext_to_int;
  base->side = std::make_unique<BaseSideRecord>(
      BaseSideRecord{core.other_values, core.field_presence, core.field_name_generation, core.typed_value_keys});
  base->doc_length_sum = core.doc_length_sum;
  base->next_doc_offset = core.next_doc_offset;
  base->doc_lengths_complete = core.doc_lengths_complete;
  base->tf_postings_complete = core.tf_postings_complete;

  auto view = std::make_shared<PublishedView>();
  view->base = std::move(base);
  view->delta = std::make_shared<DeltaSegment>(empty_delta_at_next_row(core));
  return view;
}

std::shared_ptr<IndexHandleParts> open_index_handle_parts(CoreIndex core, double fold_balance,
                                                          uint64_t fold_min_delta) {
  Shared<PublishedView> first = build_full_view(core);
  core.delta = empty_delta_at_next_row(core);
  return std::make_shared<IndexHandleParts>(std::move(core), std::move(first), fold_balance, fold_min_delta);
}

void republish(IndexHandleParts& handle) {
  Shared<PublishedView> current = handle.published_view_cell.load();
  if (fold_is_due(handle, *current)) {
    current.reset();
    fold_and_publish(handle);
  } else {
    publish_delta(handle, std::move(current));
  }
}

void fold_and_publish(IndexHandleParts& handle) {
  Clock::time_point start = Clock::now();
  CoreIndex& core = handle.core;
  Shared<PublishedView> previous = handle.published_view_cell.exchange(build_full_view(core));
  retire_view(std::move(previous));
  handle.last_fold_cost_us.store(std::max<uint64_t>(1, elapsed_us(start)), std::memory_order_relaxed);
  handle.publish_cost_since_fold_us.store(0, std::memory_order_relaxed);
  DeltaSegment retired = std::exchange(core.delta, empty_delta_at_next_row(core));
  retire_view(std::move(retired));
}

}  // namespace brindlex
